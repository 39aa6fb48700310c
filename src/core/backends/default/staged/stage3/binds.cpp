/*
 * Builds the names and SQL text of binds tables and answers lookups on their columns. A
 * BindsSchema gathers columns in insertion order, one per name; stage3_binds_schema fills it, and
 * binds_table_ddl turns such a column list into a temporary table keyed by "__rn". Lookups that
 * find nothing give nullptr or nullopt rather than an error, so callers must test the result. The
 * expression walk at the end collects the row fields that decide which extra columns a block
 * needs.
 */
#include "core/backends/default/staged/stage3/binds.h"

#include <fmt/format.h>

#include <charconv>

#include "core/engine/ir/expr_children.h"
#include "core/backends/default/staged/stage3/names.h"
#include "types/sql_quote.h"

namespace dalq::staged {

const char* sql_type_name(SqlType t) {
  switch (t) {
    case SqlType::Integer: return "INTEGER";
    case SqlType::Real: return "REAL";
    case SqlType::Text: return "TEXT";
    case SqlType::Blob: return "BLOB";
    case SqlType::Numeric: return "NUMERIC";
  }
  return "BLOB";
}

std::string typed_null_sql(SqlType t) { return fmt::format("CAST(NULL AS {})", sql_type_name(t)); }

bool BindsSchema::has(const std::string& name) const { return find(name) != nullptr; }

// The pointer refers into columns, so a later add may reallocate the vector and leave it dangling.
const BindsColumn* BindsSchema::find(const std::string& name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

BindsColumn* BindsSchema::find(const std::string& name) {
  for (auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

bool BindsSchema::add(const std::string& name, SqlType type, std::uint8_t may_be_null) {
  // The first add of a name wins: its type and null flag stay. stage3_binds_schema relies on this
  // when an entity alias adds its id column as nullable and the later pass over the variables adds
  // it again with flag 0.
  if (has(name)) return false;
  columns.push_back(BindsColumn{name, may_be_null, type});
  return true;
}

std::optional<std::uint8_t> BindsSchema::alias_kind(const std::string& name) const {
  auto it = alias_kinds.find(name);
  if (it == alias_kinds.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> BindsSchema::names() const {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

std::optional<std::int64_t> StageContext::key_id(const std::string& name) const {
  auto it = key_ids.find(name);
  if (it == key_ids.end()) return std::nullopt;
  return it->second;
}
std::optional<std::int64_t> StageContext::label_id(const std::string& name) const {
  auto it = label_ids.find(name);
  if (it == label_ids.end()) return std::nullopt;
  return it->second;
}
std::optional<std::int64_t> StageContext::rel_type_id(const std::string& name) const {
  auto it = rel_type_ids.find(name);
  if (it == rel_type_ids.end()) return std::nullopt;
  return it->second;
}

std::string binds_table_ddl(std::string_view table, const std::vector<BindsColumn>& columns) {
  // WITHOUT ROWID needs a primary key, and there SQLite does not number an INTEGER PRIMARY KEY by
  // itself: each INSERT must supply "__rn".
  std::string cols = quote_sql_ident("__rn") + " INTEGER PRIMARY KEY";
  for (const auto& c : columns) {
    cols += ",\n  ";
    cols += quote_ident_normalized(c.name);
    cols += ' ';
    cols += sql_type_name(c.sql_type);
  }
  const std::string t = quote_ident_normalized(table);
  return fmt::format("DROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0}(\n  {1}\n) WITHOUT ROWID;\n", t, cols);
}

std::string numbered_name(std::uint64_t& counter, std::string_view prefix) {
  std::string name = fmt::format("{}_{}", prefix, counter);
  ++counter;
  return name;
}

namespace {

// One pair of surrounding double quotes removed, doubled inner quotes undone.
std::string strip_one_quote_pair(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string out;
    std::string_view inner = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // Skips the second quote of a doubled pair, so the inner text a""b becomes a"b.
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return out;
  }
  return std::string(s);
}

}  // namespace

// Counts up a numbered name and suffixes others: "__binds_7" gives "__binds_8", "people" gives
// "people_with".
std::string next_binds_table_name(std::string_view current) {
  const std::string name = strip_one_quote_pair(current);
  constexpr std::string_view prefix = "__binds_";
  if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // std::from_chars takes no leading plus, so it is dropped first: "__binds_+7" also gives
    // "__binds_8".
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    bool digits = !rest.empty();
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    std::uint64_t n = 0;
    if (digits) {
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      // A number too large for 64 bits, or the largest one, whose successor would wrap to 0, falls
      // through to the suffix.
      if (ec == std::errc() && p == rest.data() + rest.size() && n != UINT64_MAX)
        return fmt::format("__binds_{}", n + 1);
    }
  }
  return name + "_with";
}

template <class V>
void expr_row_fields(const ir::IRExprT<V>& e, RowFieldRefs& out) {
  if (const auto* rf = e.template as<typename ir::IRExprT<V>::RowField>()) {
    // Sets drop repeated reads, and out is only added to, so one map can gather several
    // expressions.
    out[rf->alias].insert(rf->field);
    return;
  }
  ir::for_each_expr_child(e, [&](const ir::IRExprT<V>& child) { expr_row_fields(child, out); });
}

template void expr_row_fields<ir::Slot>(const ir::ResExpr&, RowFieldRefs&);
template void expr_row_fields<ir::SymVar>(const ir::SymExpr&, RowFieldRefs&);

}  // namespace dalq::staged
