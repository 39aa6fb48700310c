#include "core/backends/default/runtime/bulk/rows.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <functional>
#include <string_view>

#include "core/arrow_bind_vtab.h"
#include "core/arrow_values.h"
#include "core/backends/default/dictionaries.h"
#include "core/bind_sources.h"
#include "core/bound_input.h"
#include "core/backends/default/sql/local_filters.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/staged/stage3/entry.h"
#include "core/backends/default/staged/stage3/rows.h"
#include "core/backends/default/staged/stage4/write_expr.h"
#include "core/engine/ir/arith_folding.h"
#include "core/engine/lower/literal_tests.h"
#include "core/kept_batches.h"
#include "core/label_groups.h"
#include "core/query_params.h"
#include "core/sqlite_handle.h"
#include "types/codec/property_codec.h"
#include "types/sql_quote.h"
#include "types/sqlite_value.h"

namespace dalq::bulk_rows {

namespace {

// The generic list of the values `value_of` gives the items (each a
// PropertyValue or none); none when any item has none. Literal rows,
// parameter rows and typed list constants all build their lists here.
template <class Items, class ValueOf>
std::optional<PropertyValue> generic_list(const Items& items, const ValueOf& value_of) {
  std::vector<PropertyValue> values;
  values.reserve(items.size());
  for (const auto& item : items) {
    std::optional<PropertyValue> v = value_of(item);
    if (!v) return std::nullopt;
    values.push_back(std::move(*v));
  }
  PropertyList l;
  l.slots = std::move(values);
  return PropertyValue(std::move(l));
}

// A plain element of a typed list constant as a value.
struct PlainValue {
  template <class T>
  std::optional<PropertyValue> operator()(const T& x) const {
    return PropertyValue(x);
  }
};

// A constant as a value of a generic list: scalars as they are, a typed
// list as a generic list of its elements.
PropertyValue generic_value(const PrimV& c) {
  switch (c.index()) {
    case 0: return PropertyValue();
    case 1: return PropertyValue(std::get<BoolV>(c).value);
    case 2: return PropertyValue(std::get<IntV>(c).value);
    case 3: return PropertyValue(std::get<FloatV>(c).value);
    case 4: return PropertyValue(std::get<StringV>(c).value);
    case 5: return *generic_list(std::get<BoolListV>(c).values, PlainValue{});
    case 6: return *generic_list(std::get<IntListV>(c).values, PlainValue{});
    case 7: return *generic_list(std::get<FloatListV>(c).values, PlainValue{});
    case 8: return *generic_list(std::get<StringListV>(c).values, PlainValue{});
  }
  return PropertyValue();
}

// A constant, or a list written item by item whose items are constants
// (lists may mix kinds and nest), every list a generic one.
std::optional<PropertyValue> generic_constant_value(const AnalyzedExpr& e) {
  if (const auto* list = std::get_if<ListE>(&e.v)) return generic_list(list->items, generic_constant_value);
  auto c = ir::fold_constant_expr(e);
  if (!c) return std::nullopt;
  if (const auto* f = std::get_if<FloatV>(&*c); f && !std::isfinite(f->value)) return std::nullopt;
  return generic_value(*c);
}

// A value a literal row map may hold, in the cell the row table keeps: a
// scalar constant in its stored form, a list of constants (of any kinds,
// nested or not) as a generic list, which the writes bring to its stored
// form as the staged pipeline brings the lists of its rows. Non-finite
// floats, maps and anything not constant are left to the staged pipeline.
std::optional<SqliteValue> literal_row_value(const AnalyzedExpr& e) {
  // Most values of literal rows are texts and numbers: their cells are made
  // here as the stored form makes them.
  if (const auto* c = std::get_if<ValueE>(&e.v)) {
    switch (c->value.index()) {
      case 0: return SqliteValue::null();
      case 2: return SqliteValue::integer(std::get<IntV>(c->value).value);
      case 3:
        if (const double d = std::get<FloatV>(c->value).value; std::isfinite(d)) return SqliteValue::real(d);
        return std::nullopt;
      case 4: return SqliteValue::text(std::get<StringV>(c->value).value);
      default: break;
    }
  }
  auto v = generic_constant_value(e);
  if (!v) return std::nullopt;
  auto stored = encode_property_value(*v);
  if (!stored) return std::nullopt;
  return std::move(stored).value();
}

// A Boolean's stored form: one byte, 0 or 1 (every other stored blob
// starts with a tag above 1).
bool is_boolean_cell(const SqliteValue& v) {
  return v.kind == SqliteKind::Blob && v.bytes.size() == 1 && static_cast<uint8_t>(v.bytes[0]) <= 1;
}

uint8_t kind_of(const SqliteValue& v) {
  switch (v.kind) {
    case SqliteKind::Null: return kNullKind;
    case SqliteKind::Integer:
    case SqliteKind::Real: return kNumberKind;
    case SqliteKind::Text: return kTextKind;
    case SqliteKind::Blob: return kOtherKind;
  }
  return kAnyKind;
}

uint8_t kind_of(const BoundCell& c) {
  switch (c.kind) {
    case BoundCell::Kind::Null: return kNullKind;
    case BoundCell::Kind::Int: return kNumberKind;
    case BoundCell::Kind::Float: return std::isfinite(c.f) ? kNumberKind : kOtherKind;
    case BoundCell::Kind::Text: return kTextKind;
    default: return kOtherKind;
  }
}

// A parameter's value as a value of a row: scalars as they are, a list (of
// any kinds, nested or not) as a generic list, as the literal of the value
// would give it; none for a map or a row batch, which the batches leave to
// the staged pipeline.
std::optional<PropertyValue> param_row_value(const QueryParamValue& v) {
  switch (v.kind()) {
    case QueryParamKind::Null: return PropertyValue();
    case QueryParamKind::Bool: return PropertyValue(std::get<bool>(v.v));
    case QueryParamKind::Int: return PropertyValue(std::get<int64_t>(v.v));
    case QueryParamKind::Float: return PropertyValue(std::get<double>(v.v));
    case QueryParamKind::String: return PropertyValue(std::get<std::string>(v.v));
    case QueryParamKind::List: return generic_list(std::get<QueryParamList>(v.v), param_row_value);
    default: return std::nullopt;
  }
}

// The stored cell of one value of a parameter row (its values were checked
// when the parameter was set: floats are finite).
std::optional<SqliteValue> param_row_cell(const QueryParamValue& v) {
  switch (v.kind()) {
    case QueryParamKind::Null: return SqliteValue::null();
    case QueryParamKind::Int: return SqliteValue::integer(std::get<int64_t>(v.v));
    case QueryParamKind::Float: return SqliteValue::real(std::get<double>(v.v));
    case QueryParamKind::String: return SqliteValue::text(std::get<std::string>(v.v));
    default: break;
  }
  auto pv = param_row_value(v);
  if (!pv) return std::nullopt;
  auto stored = encode_property_value(*pv);
  if (!stored) return std::nullopt;
  return std::move(stored).value();
}

// Fills the rows' table of fields, their kinds and the cells, from rows
// given as (key, value) entries: `each_row(r, put)` calls put(key, value) for
// every entry of row r, and returns false when the row is no map.
// `keys_of(add)` first lists every key a row holds, add(r, i, key) for the
// i-th key of row r. None when a row is no map, repeats a key, or holds a
// value the batches do not store.
template <class Value, class KeysOf, class EachRow, class Cell>
std::shared_ptr<const DecodedRows> decode_rows(size_t row_count, const KeysOf& keys_of, const EachRow& each_row,
                                               const Cell& cell_of) {
  auto out = std::make_shared<DecodedRows>();
  std::set<std::string> names;
  // Rows mostly hold the keys of the first row in its order: a key at its
  // place there is known without a search.
  std::vector<const std::string*> first;
  if (!keys_of([&](size_t r, size_t i, const std::string& k) {
        if (r == 0) first.push_back(&k);
        else if (i < first.size() && *first[i] == k) return;
        names.insert(k);
      }))
    return nullptr;
  out->fields.assign(names.begin(), names.end());
  const std::vector<std::string>& fields = out->fields;
  const size_t width = fields.size();
  out->row_count = row_count;
  out->own_cells.resize(row_count * width);
  std::vector<uint8_t> kinds(width, 0);
  std::vector<uint8_t> booleans(width, 1);
  std::vector<size_t> holders(width, 0);
  std::vector<size_t> seen_in_row(width, SIZE_MAX);
  for (size_t r = 0; r < row_count; ++r) {
    bool ok = true;
    // The fields are sorted, as the keys of a map are: the next key is
    // looked for first right after the last one.
    size_t next = 0;
    each_row(r, [&](const std::string& key, const Value& value) {
      if (!ok) return;
      size_t c = next;
      if (c >= width || fields[c] != key)
        c = static_cast<size_t>(std::lower_bound(fields.begin(), fields.end(), key) - fields.begin());
      next = c + 1;
      if (seen_in_row[c] == r) {
        ok = false;  // a key twice in one map
        return;
      }
      seen_in_row[c] = r;
      std::optional<SqliteValue> v = cell_of(value);
      if (!v) {
        ok = false;
        return;
      }
      kinds[c] |= kind_of(*v);
      if (v->kind == SqliteKind::Blob && !is_boolean_cell(*v)) booleans[c] = 0;
      ++holders[c];
      out->own_cells[r * width + c] = std::move(*v);
    });
    if (!ok) return nullptr;
  }
  out->cells = out->own_cells;
  for (size_t c = 0; c < width; ++c) {
    if (holders[c] > 0) out->kinds.emplace(fields[c], holders[c] < row_count ? (kinds[c] | kNullKind) : kinds[c]);
    if ((kinds[c] & kOtherKind) && booleans[c]) out->booleans.insert(fields[c]);
  }
  return out;
}

std::shared_ptr<const DecodedRows> decode_literal_rows(const ListE& list) {
  const auto keys_of = [&](const auto& add) {
    for (size_t r = 0; r < list.items.size(); ++r) {
      const auto* m = std::get_if<MapE>(&list.items[r].v);
      if (m == nullptr) return false;
      for (size_t i = 0; i < m->entries.size(); ++i) {
        if (!m->entries[i].value.get()) return false;
        add(r, i, m->entries[i].key);
      }
    }
    return true;
  };
  const auto each_row = [&](size_t r, const auto& put) {
    for (const PropertyEntry& pe : std::get<MapE>(list.items[r].v).entries) put(pe.key, *pe.value);
  };
  return decode_rows<AnalyzedExpr>(list.items.size(), keys_of, each_row,
                                   [](const AnalyzedExpr& e) { return literal_row_value(e); });
}

// Flat rows are read as they are: their cells, fields and kinds were made
// when the value was read.
std::shared_ptr<const DecodedRows> decode_flat_rows(const FlatRowsRef& rows) {
  auto out = std::make_shared<DecodedRows>();
  out->fields = rows->columns;
  out->cells = rows->cells;
  out->row_count = rows->row_count;
  out->cells_owner = rows;
  for (size_t c = 0; c < rows->columns.size(); ++c) {
    uint8_t kinds = 0;
    for (const SqliteKind k : {SqliteKind::Null, SqliteKind::Integer, SqliteKind::Real, SqliteKind::Text,
                               SqliteKind::Blob})
      if (rows->kinds[c] & (1u << static_cast<unsigned>(k))) kinds |= kind_of(SqliteValue{k, 0, 0.0, {}});
    out->kinds.emplace(rows->columns[c], kinds);
    if (kinds & kOtherKind) {
      const size_t width = rows->columns.size();
      bool booleans = true;
      for (size_t r = 0; booleans && r < rows->row_count; ++r) {
        const SqliteValue& v = rows->cells[r * width + c];
        booleans = v.kind != SqliteKind::Blob || is_boolean_cell(v);
      }
      if (booleans) out->booleans.insert(rows->columns[c]);
    }
  }
  return out;
}

std::shared_ptr<const DecodedRows> decode_param_rows(const QueryParamValue& value) {
  if (const auto* flat = std::get_if<FlatRowsRef>(&value.v)) return decode_flat_rows(*flat);
  const auto cell = [](const QueryParamValue& v) { return param_row_cell(v); };
  if (const auto* list = std::get_if<QueryParamList>(&value.v)) {
    const auto keys_of = [&](const auto& add) {
      for (size_t r = 0; r < list->size(); ++r) {
        const auto* m = std::get_if<QueryParamMap>(&(*list)[r].v);
        if (m == nullptr) return false;
        size_t i = 0;
        for (const auto& [k, v] : *m) add(r, i++, k);
      }
      return true;
    };
    const auto each_row = [&](size_t r, const auto& put) {
      for (const auto& [k, v] : std::get<QueryParamMap>((*list)[r].v)) put(k, v);
    };
    return decode_rows<QueryParamValue>(list->size(), keys_of, each_row, cell);
  }
  if (const auto* batch = std::get_if<RowBatchRef>(&value.v)) {
    const RowBatch empty;
    const RowBatch& b = *batch ? **batch : empty;
    const auto keys_of = [&](const auto& add) {
      for (size_t i = 0; i < b.columns.size(); ++i) add(0, i, b.columns[i]);
      return true;
    };
    const auto each_row = [&](size_t r, const auto& put) {
      const auto& row = b.rows[r];
      for (size_t c = 0; c < row.size() && c < b.columns.size(); ++c)
        if (const auto* v = std::get_if<QueryParamValue>(&row[c])) put(b.columns[c], *v);
    };
    return decode_rows<QueryParamValue>(b.rows.size(), keys_of, each_row, cell);
  }
  return nullptr;
}

thread_local RowsPlanningScope* active_scope = nullptr;

// Rows written by one INSERT of the rows table: a statement of this many
// rows is kept prepared, the last few rows go one statement each.
constexpr size_t kRowsPerInsert = 64;

// Without a kept table over the rows (a connection no open database owns),
// the rows are written into a plain table of that name through INSERTs of
// many rows each: the columns are the fields given (`at`: each one's place
// among the rows' fields, none for a field no row holds).
Status<std::string> fill_rows_table(sqlite3* db, const std::vector<std::string>& fields,
                                    const std::vector<std::optional<size_t>>& at, const DecodedRows& rows) {
  std::vector<std::string> quoted;
  for (const std::string& f : fields) quoted.push_back(quote_sql_ident(f));
  DALQ_TRY(ready_scratch_rows_table(db, kLiteralRowsSource, "__rowid INTEGER PRIMARY KEY", quoted));
  const size_t width = rows.fields.size();
  const size_t per_row = at.size() + 1;
  // At most 999 values per statement, what every SQLite build takes.
  const size_t many = std::max<size_t>(1, std::min(kRowsPerInsert, 999 / per_row));
  const auto insert_sql = [&](size_t n) {
    std::string one = "(?";
    for (size_t c = 0; c < at.size(); ++c) one += ", ?";
    one += ")";
    std::string sql = fmt::format("INSERT INTO {}(__rowid{}{}) VALUES ", kLiteralRowsSource, quoted.empty() ? "" : ", ",
                                  fmt::join(quoted, ", "));
    for (size_t r = 0; r < n; ++r) {
      if (r) sql += ", ";
      sql += one;
    }
    return sql;
  };
  for (size_t r = 0; r < rows.row_count;) {
    const size_t n = rows.row_count - r >= many ? many : 1;
    SqliteStatement st = DALQ_TRY(prepare_statement_sql(db, insert_sql(n)));
    int index = 1;
    for (size_t k = 0; k < n; ++k, ++r) {
      sqlite3_bind_int64(st.get(), index++, static_cast<sqlite3_int64>(r + 1));
      for (size_t c = 0; c < at.size(); ++c, ++index) {
        if (at[c]) bind_sqlite_value(st.get(), index, rows.cells[r * width + *at[c]].as_ref());
        else sqlite3_bind_null(st.get(), index);
      }
    }
    if (sqlite3_step(st.get()) != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  }
  return Unit{};
}

// Makes the rows readable as the view the batches read (the rows numbered by
// rowid from 1 in "__rowid", the fields given as columns): a table the
// connection keeps over the decoded rows themselves, read in place, its
// statements staying prepared from one run to the next.
NativeStepFn literal_rows_step(std::vector<std::string> fields, std::vector<std::optional<size_t>> at,
                               std::shared_ptr<const DecodedRows> rows) {
  return [fields = std::move(fields), at = std::move(at), rows = std::move(rows)](sqlite3* db) -> Status<std::string> {
    auto source = std::make_shared<BindSource>();
    source->kind = BindSource::Kind::Stored;
    source->columns = fields;
    source->column_map = at;
    // A table has at least one column.
    if (fields.empty()) {
      source->columns.emplace_back("__none");
      source->column_map.emplace_back(std::nullopt);
    }
    source->stored = rows->cells.data();
    source->stored_width = rows->fields.size();
    source->stored_rows = rows->row_count;
    source->stored_owner = rows;
    const std::vector<std::string> columns = source->columns;
    if (!DALQ_TRY(ready_scratch_rows_source(db, kLiteralRowsSource, columns, std::move(source))))
      DALQ_TRY(fill_rows_table(db, fields, at, *rows));
    std::string view = fmt::format("CREATE TEMP VIEW {} AS SELECT rowid AS \"__rowid\"", quote_sql_ident(kLiteralRows));
    for (const std::string& f : fields) view += fmt::format(", {0} AS {0}", quote_sql_ident(f));
    view += fmt::format(" FROM temp.{}", quote_sql_ident(kLiteralRowsSource));
    return ready_kept_view(db, kLiteralRows, view);
  };
}

thread_local BoundKindsScope* active_bound_kinds = nullptr;

}  // namespace

BoundKindsScope::BoundKindsScope(std::string name, std::shared_ptr<const FieldKinds> kinds)
    : outer_(active_bound_kinds), name_(std::move(name)), kinds_(std::move(kinds)) {
  active_bound_kinds = this;
}

BoundKindsScope::~BoundKindsScope() { active_bound_kinds = outer_; }

RowsPlanningScope::RowsPlanningScope(const QueryParams* params)
    : outer_(active_scope), params_(params ? params : (active_scope ? active_scope->params_ : nullptr)) {
  active_scope = this;
}

RowsPlanningScope::~RowsPlanningScope() { active_scope = outer_; }

RowsPlanningScope* RowsPlanningScope::current() { return active_scope; }

std::shared_ptr<const DecodedRows> RowsPlanningScope::rows_of(const ListE& list) {
  auto [it, fresh] = decoded_.try_emplace(&list);
  if (fresh) it->second = decode_literal_rows(list);
  return it->second;
}

std::shared_ptr<const DecodedRows> RowsPlanningScope::rows_of(const QueryParamValue& value) {
  auto [it, fresh] = decoded_.try_emplace(&value);
  if (fresh) it->second = decode_param_rows(value);
  return it->second;
}

namespace {

// Whether the rows table can name every field a column of its own: SQLite
// takes names that differ in ASCII case only (k and K) for one, and
// "__rowid" numbers the rows. Rows it cannot are read by the staged
// pipeline, whose columns of a row's keys never meet.
bool fields_have_own_columns(const std::vector<std::string>& fields) {
  std::set<std::string> folded;
  for (const std::string& f : fields) {
    std::string name = f;
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (name == "__rowid" || !folded.insert(std::move(name)).second) return false;
  }
  return true;
}

}  // namespace

std::optional<RowSource> row_source_of_unwind(const Clause& c, const RowAliases& aliases) {
  const auto* u = std::get_if<Clause::Unwind>(&c.v);
  if (u == nullptr) return std::nullopt;
  const auto known_rows = [&](std::shared_ptr<const DecodedRows> rows) -> std::optional<RowSource> {
    if (!rows || !fields_have_own_columns(rows->fields)) return std::nullopt;
    std::shared_ptr<const FieldKinds> kinds(rows, &rows->kinds);
    return RowSource{u->as_var, {}, std::move(rows), false, aliases, std::move(kinds)};
  };
  if (const auto* list = std::get_if<ListE>(&u->expr.v)) {
    if (RowsPlanningScope* scope = RowsPlanningScope::current()) return known_rows(scope->rows_of(*list));
    return known_rows(decode_literal_rows(*list));
  }
  if (const auto* p = std::get_if<ParameterE>(&u->expr.v)) {
    RowsPlanningScope* scope = RowsPlanningScope::current();
    const QueryParamValue* value = scope && scope->params() ? scope->params()->find(p->name) : nullptr;
    if (value == nullptr) return std::nullopt;
    return known_rows(scope->rows_of(*value));
  }
  auto name = lower::parse_bind_reference(u->expr);
  if (!name.ok()) return std::nullopt;
  std::shared_ptr<const FieldKinds> kinds;
  for (const BoundKindsScope* s = active_bound_kinds; s != nullptr && !kinds; s = s->outer_)
    if (s->name_ == name.value()) kinds = s->kinds_;
  return RowSource{u->as_var, name.value(), nullptr, false, aliases, std::move(kinds)};
}

KeysSeen::KeysSeen(size_t expected) {
  size_t capacity = 16;
  while (capacity < expected * 2) capacity *= 2;
  slots_.assign(capacity, 0);
  ends_.reserve(expected);
  hashes_.reserve(expected);
}

std::string_view KeysSeen::key(size_t k) const {
  const size_t from = k == 0 ? 0 : ends_[k - 1];
  return std::string_view(bytes_).substr(from, ends_[k] - from);
}

void KeysSeen::grow() {
  std::vector<uint32_t> slots(slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (size_t k = 0; k < hashes_.size(); ++k) {
    size_t at = hashes_[k] & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = static_cast<uint32_t>(k + 1);
  }
  slots_ = std::move(slots);
}

bool KeysSeen::fresh(char kind, std::string_view bytes) {
  const size_t from = bytes_.size();
  bytes_.push_back(kind);
  bytes_.append(bytes);
  const std::string_view candidate = std::string_view(bytes_).substr(from);
  const uint64_t h = std::hash<std::string_view>{}(candidate);
  const size_t mask = slots_.size() - 1;
  size_t at = h & mask;
  for (; slots_[at] != 0; at = (at + 1) & mask) {
    const size_t other = slots_[at] - 1;
    if (hashes_[other] == h && key(other) == candidate) {
      bytes_.resize(from);
      return false;
    }
  }
  slots_[at] = static_cast<uint32_t>(ends_.size() + 1);
  ends_.push_back(bytes_.size());
  hashes_.push_back(h);
  if (hashes_.size() * 2 > slots_.size()) grow();
  return true;
}

bool KeysSeen::fresh_integer(int64_t i) {
  return fresh('i', std::string_view(reinterpret_cast<const char*>(&i), sizeof i));
}

bool KeysSeen::fresh_real(double d) {
  if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    return fresh_integer(static_cast<int64_t>(d));
  const uint64_t bits = std::isnan(d) ? (std::signbit(d) ? ~uint64_t{0} : ~uint64_t{1}) : std::bit_cast<uint64_t>(d);
  return fresh('r', std::string_view(reinterpret_cast<const char*>(&bits), sizeof bits));
}

KeyUniqueness key_values_unique_in_rows(const RowSource& src, const std::string& field) {
  if (src.literal == nullptr) return KeyUniqueness::Undetermined;
  const DecodedRows& rows = *src.literal;
  const auto at = std::lower_bound(rows.fields.begin(), rows.fields.end(), field);
  if (at == rows.fields.end() || *at != field) return KeyUniqueness::Distinct;
  const size_t width = rows.fields.size();
  const size_t c = static_cast<size_t>(at - rows.fields.begin());
  KeysSeen seen(rows.row_count);
  for (size_t r = 0; r < rows.row_count; ++r) {
    const SqliteValue* v = &rows.cells[r * width + c];
    bool first = true;
    switch (v->kind) {
      case SqliteKind::Null: continue;
      case SqliteKind::Integer: first = seen.fresh_integer(v->i); break;
      case SqliteKind::Real: first = seen.fresh_real(v->f); break;
      case SqliteKind::Text: first = seen.fresh_text(v->bytes); break;
      case SqliteKind::Blob:
        // Lists compare element by element, not by their encoding.
        if (!v->bytes.empty() && static_cast<uint8_t>(v->bytes[0]) >= 0x30 &&
            static_cast<uint8_t>(v->bytes[0]) <= 0x38)
          return KeyUniqueness::Undetermined;
        first = seen.fresh_blob(v->bytes);
        break;
    }
    if (!first) return KeyUniqueness::Duplicates;
  }
  return KeyUniqueness::Distinct;
}

std::optional<std::vector<Clause>> without_row_prefix(const std::vector<Clause>& clauses, RowAliases& aliases) {
  if (clauses.size() < 3) return std::nullopt;
  const auto* u = std::get_if<Clause::Unwind>(&clauses[0].v);
  const auto* w = std::get_if<Clause::With>(&clauses[1].v);
  if (u == nullptr || w == nullptr || w->distinct || w->where_ || !w->order_by.empty() || w->skip || w->limit ||
      w->exprs.empty() || !row_source_of_unwind(clauses[0]))
    return std::nullopt;
  RowAliases out;
  // The row itself carried on under its own name (WITH r) changes nothing.
  const auto is_row = [&](const AnalyzedExpr& e) {
    const auto* v = std::get_if<VarE>(&e.v);
    return v != nullptr && v->name == u->as_var;
  };
  for (const AnalyzedExpr& item : w->exprs) {
    if (is_row(item)) continue;
    const auto* a = std::get_if<AliasE>(&item.v);
    if (a != nullptr && a->name == u->as_var && a->expr.get() && is_row(*a->expr)) continue;
    if (a == nullptr || !a->expr.get() || a->name == u->as_var) return std::nullopt;
    auto parts = property_access_parts(*a->expr);
    if (!parts || parts->first != u->as_var || lower::ascii_iequals(parts->second, "__rowid")) return std::nullopt;
    if (!out.emplace(a->name, parts->second).second) return std::nullopt;
  }
  aliases = std::move(out);
  std::vector<Clause> rest{clauses[0]};
  rest.insert(rest.end(), clauses.begin() + 2, clauses.end());
  return rest;
}

Result<BoundRowsNow, std::string> bound_rows_now(sqlite3* db, const std::string& name) {
  BoundRowsNow out;
  out.cells = DALQ_TRY(bound_cells_now(db, name));
  if (!out.cells) out.arrow = DALQ_TRY(bound_arrow_now(db, name));
  return out;
}

namespace {

// The storage class every value of an Arrow array of this type is read as,
// when one is (texts and integers that fit); none for any other type.
std::optional<SqliteKind> arrow_fixed_kind(ArrowTypeId id) {
  switch (id) {
    case ArrowTypeId::Utf8:
    case ArrowTypeId::LargeUtf8: return SqliteKind::Text;
    case ArrowTypeId::Int8:
    case ArrowTypeId::Int16:
    case ArrowTypeId::Int32:
    case ArrowTypeId::Int64:
    case ArrowTypeId::UInt8:
    case ArrowTypeId::UInt16:
    case ArrowTypeId::UInt32: return SqliteKind::Integer;
    default: return std::nullopt;
  }
}

// Whether the array may hold a null: a bitmap is read as it is, whatever
// null count the host gave.
bool arrow_may_hold_null(const ArrowData& a) {
  return a.type->id == ArrowTypeId::Null || a.null_count != 0 ||
         (arrow_has_validity(*a.type) && !a.buffers.empty() && a.buffers[0] != nullptr);
}

uint8_t arrow_column_kinds(const std::vector<ArrowDataRef>& chunks) {
  uint8_t kinds = 0;
  for (const ArrowDataRef& chunk : chunks) {
    if (chunk->length == 0) continue;
    if (arrow_may_hold_null(*chunk)) kinds |= kNullKind;
    if (chunk->type->id == ArrowTypeId::Null) continue;
    const auto kind = arrow_fixed_kind(chunk->type->id);
    if (!kind) return kAnyKind;
    kinds |= *kind == SqliteKind::Text ? kTextKind : kNumberKind;
  }
  return kinds;
}

}  // namespace

FieldKinds bound_row_kinds(const BoundRowsNow& rows) {
  FieldKinds out;
  if (rows.arrow) {
    const ArrowBacking& b = *rows.arrow;
    for (size_t c = 0; c < b.columns.size() && c < b.chunks.size(); ++c)
      out.emplace(b.columns[c], arrow_column_kinds(b.chunks[c]));
    return out;
  }
  if (!rows.cells) return out;
  const BindSource& cells = *rows.cells;
  const size_t width = cells.columns.size();
  std::vector<uint8_t> kinds(width, 0);
  for (size_t at = 0; at + width <= cells.cells.size(); at += width)
    for (size_t c = 0; c < width; ++c) kinds[c] |= kind_of(cells.cells[at + c]);
  for (size_t c = 0; c < width; ++c) out.emplace(cells.columns[c], kinds[c]);
  return out;
}

void count_bound_kinds(const BoundRowsNow& rows, const std::string& field,
                       const std::function<void(SqliteKind, int64_t)>& add) {
  if (rows.cells) {
    const BindSource& cells = *rows.cells;
    const auto at = std::find(cells.columns.begin(), cells.columns.end(), field);
    if (at == cells.columns.end()) return;
    const size_t width = cells.columns.size();
    for (size_t i = static_cast<size_t>(at - cells.columns.begin()); i < cells.cells.size(); i += width) {
      switch (cells.cells[i].kind) {
        case BoundCell::Kind::Null: add(SqliteKind::Null, 1); break;
        case BoundCell::Kind::Int: add(SqliteKind::Integer, 1); break;
        case BoundCell::Kind::Float: add(SqliteKind::Real, 1); break;
        case BoundCell::Kind::Text: add(SqliteKind::Text, 1); break;
        default: add(SqliteKind::Blob, 1); break;
      }
    }
    return;
  }
  if (!rows.arrow) return;
  const ArrowBacking& b = *rows.arrow;
  const auto at = std::find(b.columns.begin(), b.columns.end(), field);
  if (at == b.columns.end() || static_cast<size_t>(at - b.columns.begin()) >= b.chunks.size()) return;
  ArrowSqlValue value;
  for (const ArrowDataRef& chunk : b.chunks[static_cast<size_t>(at - b.columns.begin())]) {
    const auto kind = arrow_fixed_kind(chunk->type->id);
    if (kind && !arrow_may_hold_null(*chunk)) {
      add(*kind, chunk->length);
      continue;
    }
    // Value by value, as the table reads them.
    for (int64_t i = 0; i < chunk->length; ++i) {
      if (arrow_is_null(*chunk, i)) add(SqliteKind::Null, 1);
      else if (kind) add(*kind, 1);
      else if (arrow_value_to_sql_value(*chunk, i, value).ok()) add(value.kind, 1);
    }
  }
}

NativeStepFn bound_kinds_choice_step(std::string bind_name, FieldKinds planned, NativeStepFn fitted,
                                     NativeStepFn general) {
  return [bind_name = std::move(bind_name), planned = std::move(planned), fitted = std::move(fitted),
          general = std::move(general)](sqlite3* db) -> Status<std::string> {
    const auto rows = DALQ_TRY(bound_rows_now(db, bind_name));
    bool fits = static_cast<bool>(rows);
    if (fits) {
      for (const auto& [field, kinds] : bound_row_kinds(rows)) {
        // A column the planning did not see was planned as nulls.
        const auto it = planned.find(field);
        if ((kinds & ~(it == planned.end() ? kNullKind : it->second)) != 0) fits = false;
      }
    }
    return fits ? fitted(db) : general(db);
  };
}

std::string row_table_sql(const RowSource& src) {
  if (src.single_row) return "(SELECT 1 AS __rowid)";
  return src.literal ? std::string(kLiteralRows) : quote_sql_ident(bind_pad_view_name(src.bind_name));
}

// The steps that make the row table readable: the bound table must exist and
// the fields the statement reads become the columns of its pad view; literal
// rows are written into their table.
void push_row_source_steps(Program& p, const RowSource& src, const std::set<std::string>& field_set) {
  if (src.single_row) return;
  std::vector<std::string> fields(field_set.begin(), field_set.end());
  if (src.literal) {
    const std::vector<std::string>& have = src.literal->fields;
    std::vector<std::optional<size_t>> at;
    at.reserve(fields.size());
    for (const std::string& f : fields) {
      const auto it = std::lower_bound(have.begin(), have.end(), f);
      at.push_back(it != have.end() && *it == f ? std::optional<size_t>(static_cast<size_t>(it - have.begin()))
                                                 : std::nullopt);
    }
    p.emplace_back(op::NativeStep{literal_rows_step(std::move(fields), std::move(at), src.literal)});
    return;
  }
  p.emplace_back(op::EnsureBindSource{src.bind_name});
  p.emplace_back(op::NativeStep{staged::pad_view_step(src.bind_name, std::move(fields))});
}

// What the batch drops when it is done with its rows.
std::string row_source_cleanup_sql(const RowSource& src) {
  return src.literal ? fmt::format("DROP TABLE IF EXISTS temp.{};\n", kLiteralRowsSource) : std::string();
}

// The key of v.key (written as a name, or as a string in a SET target).
std::optional<std::string> property_key_of(const AnalyzedExpr& key) {
  if (const auto* k = std::get_if<VarE>(&key.v)) return k->name;
  if (const auto* s = std::get_if<ValueE>(&key.v))
    if (const auto* t = std::get_if<StringV>(&s->value)) return t->value;
  return std::nullopt;
}

// var.key, when the expression is exactly that.
std::optional<std::pair<std::string, std::string>> property_access_parts(const AnalyzedExpr& e) {
  const auto* g = std::get_if<GeneralOpE>(&e.v);
  if (g == nullptr) return std::nullopt;
  const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op);
  if (pa == nullptr || !pa->base.get() || !pa->key.get()) return std::nullopt;
  const auto* base = std::get_if<VarE>(&pa->base->v);
  if (base == nullptr) return std::nullopt;
  auto key = property_key_of(*pa->key);
  if (!key) return std::nullopt;
  return std::make_pair(base->name, *key);
}

std::optional<ValueSpec> value_spec_of(const AnalyzedExpr& e, const RowSource& src) {
  const auto field = [&](const std::string& name) {
    uint8_t kinds = kAnyKind;
    if (src.kinds) {
      const auto it = src.kinds->find(name);
      kinds = it == src.kinds->end() ? kNullKind : it->second;
    }
    const bool booleans = src.literal && src.literal->booleans.count(name) > 0;
    return ValueSpec{ValueSpec::RowField{name, kinds, booleans}};
  };
  if (const auto* v = std::get_if<VarE>(&e.v)) {
    if (auto it = src.aliases.find(v->name); it != src.aliases.end()) return field(it->second);
  }
  if (auto parts = property_access_parts(e)) {
    // "__rowid" numbers the rows of the row table.
    if (parts->first != src.row_var || lower::ascii_iequals(parts->second, "__rowid")) return std::nullopt;
    return field(parts->second);
  }
  if (auto c = ir::fold_constant_expr(e)) {
    // An infinity or NaN has no stored form: the staged pipeline refuses it.
    if (const auto* f = std::get_if<FloatV>(&*c); f && !std::isfinite(f->value)) return std::nullopt;
    auto stored = stored_constant_value(*c);
    if (!stored.ok()) return std::nullopt;
    const bool is_null = stored.value().kind == SqliteKind::Null;
    std::string sql = sql_stored_value_literal(stored.value());
    return ValueSpec{ValueSpec::Constant{std::move(sql), is_null, std::move(stored).value()}};
  }
  // toInteger(row.f) or toFloat(row.f): rows read from a text file hold
  // their numbers as texts, and the statement converts them as it writes.
  if (const auto* fn = std::get_if<FunctionE>(&e.v); fn != nullptr && !fn->distinct && fn->args.size() == 1) {
    const char* convert = lower::ascii_iequals(fn->name, "toInteger") ? "dalq_cypher_to_integer"
                          : lower::ascii_iequals(fn->name, "toFloat") ? "dalq_cypher_to_float"
                                                                       : nullptr;
    if (convert == nullptr) return std::nullopt;
    auto arg = value_spec_of(fn->args.front(), src);
    const auto* f = arg ? std::get_if<ValueSpec::RowField>(&arg->v) : nullptr;
    if (f == nullptr) return std::nullopt;
    return ValueSpec{ValueSpec::Sum{{fmt::format("{}(b.{})", convert, quote_sql_ident(f->field))}, {f->field}}};
  }
  // a + b + ...: the parts in order, each a row field or a constant.
  ValueSpec::Sum sum;
  bool parts_ok = true;
  const auto add_parts = [&](const auto& self, const AnalyzedExpr& x) -> void {
    if (!parts_ok) return;
    const AnalyzedExpr* left = nullptr;
    const AnalyzedExpr* right = nullptr;
    if (const auto* a = std::get_if<ArithmeticE>(&x.v); a && a->op.kind == ArithmeticOpKind::Plus && a->op.right) {
      left = a->op.left.get();
      right = a->op.right->get();
    } else if (const auto* g = std::get_if<GeneralOpE>(&x.v)) {
      if (const auto* p = std::get_if<GeneralOp::PlusPrime>(&g->op.op)) {
        left = p->left.get();
        right = p->right.get();
      }
    }
    if (left != nullptr && right != nullptr) {
      self(self, *left);
      self(self, *right);
      return;
    }
    // A part that is no + goes through the rules above (the whole
    // expression, when it is no +, is no sum).
    std::optional<ValueSpec> part;
    if (&x != &e) part = value_spec_of(x, src);
    if (!part) {
      parts_ok = false;
    } else if (const auto* f = std::get_if<ValueSpec::RowField>(&part->v)) {
      sum.operands.push_back("b." + quote_sql_ident(f->field));
      sum.fields.push_back(f->field);
    } else if (const auto* k = std::get_if<ValueSpec::Constant>(&part->v)) {
      sum.operands.push_back(k->sql);
    } else {
      parts_ok = false;
    }
  };
  add_parts(add_parts, e);
  if (!parts_ok || sum.fields.empty() || sum.operands.size() < 2) return std::nullopt;
  return ValueSpec{std::move(sum)};
}

// The value on the row alias b, in the form it is stored in (a list the row
// carries as a runtime value is brought to its canonical encoding, as the
// staged writes do).
std::string value_spec_sql(const ValueSpec& spec) {
  if (const auto* c = std::get_if<ValueSpec::Constant>(&spec.v)) return c->sql;
  if (const auto* k = std::get_if<ValueSpec::KeepExisting>(&spec.v))
    return staged::stage4_stored_value_sql("b." + quote_sql_ident(k->field));
  if (const auto* sum = std::get_if<ValueSpec::Sum>(&spec.v))
    return staged::stage4_stored_value_sql(sql_plus_chain(sum->operands));
  const auto& f = std::get<ValueSpec::RowField>(spec.v);
  // Numbers and texts of literal rows are stored as they are, and so are
  // Booleans of rows known now.
  if (stored_as_read(spec)) return "b." + quote_sql_ident(f.field);
  return staged::stage4_stored_value_sql("b." + quote_sql_ident(f.field));
}

bool stored_as_read(const ValueSpec& spec) {
  const auto* f = std::get_if<ValueSpec::RowField>(&spec.v);
  return f != nullptr && ((f->kinds & kOtherKind) == 0 || f->stored_as_read);
}

bool row_dependent(const ValueSpec& spec) { return !std::holds_alternative<ValueSpec::Constant>(spec.v); }

uint8_t value_kinds(const ValueSpec& spec) {
  if (const auto* f = std::get_if<ValueSpec::RowField>(&spec.v)) return f->kinds;
  if (const auto* c = std::get_if<ValueSpec::Constant>(&spec.v); c && c->stored) return kind_of(*c->stored);
  return kAnyKind;
}

void collect_fields(const ValueSpec& spec, std::set<std::string>& fields) {
  if (const auto* f = std::get_if<ValueSpec::RowField>(&spec.v)) fields.insert(f->field);
  if (const auto* k = std::get_if<ValueSpec::KeepExisting>(&spec.v)) fields.insert(k->field);
  if (const auto* sum = std::get_if<ValueSpec::Sum>(&spec.v)) fields.insert(sum->fields.begin(), sum->fields.end());
}

// coalesce(var.key, row.f): the keep-existing form of a SET of var.key.
std::optional<ValueSpec> keep_existing_of(const AnalyzedExpr& e, const std::string& var, const std::string& key,
                                          const RowSource& src) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  if (f == nullptr || f->distinct || f->args.size() != 2 || !lower::ascii_iequals(f->name, "coalesce"))
    return std::nullopt;
  auto own = property_access_parts(f->args[0]);
  if (!own || own->first != var || own->second != key) return std::nullopt;
  auto row = value_spec_of(f->args[1], src);
  if (!row || !std::holds_alternative<ValueSpec::RowField>(row->v)) return std::nullopt;
  return ValueSpec{ValueSpec::KeepExisting{std::get<ValueSpec::RowField>(row->v).field}};
}

// Drops the scratch tables a batch is about to create (or is done with).
std::string drop_tables_sql(std::initializer_list<std::string_view> tables) {
  std::string sql;
  for (std::string_view t : tables) sql += fmt::format("DROP TABLE IF EXISTS temp.{};\n", t);
  return sql;
}

// Equality of two stored values as the language compares them: numbers by
// value whatever their storage class, texts by their bytes, and blobs (lists,
// booleans, temporal values) through the language's equality, since a list
// of integers equals the same list of floats and a list holding a null
// equals nothing.
std::string same_value_sql(const std::string& a, const std::string& b) {
  return fmt::format(
      "(CASE WHEN typeof({0}) = 'blob' THEN typeof({1}) = 'blob' AND dalq_cypher_eq({0}, {1}) IS 1"
      " ELSE ((typeof({0}) IN ('integer', 'real') AND typeof({1}) IN ('integer', 'real')) OR typeof({0}) = typeof({1}))"
      " AND {0} = {1} END)",
      a, b);
}

// Looks the endpoint's label and keys up without adding them: false when one
// is missing, so that no node can match.
Result<bool, EngineError> resolve_endpoint(Database& db, const EndpointSpec& spec, ResolvedEndpoint& out) {
  out.spec = &spec;
  if (spec.label) {
    auto id = lookup_label_type_id(db.catalog, db.conn(), *spec.label);
    if (!id.ok()) return make_err(EngineError::internal(id.error()));
    if (!id.value()) return false;
    auto groups = label_groups_with_all_types(db.catalog, db.conn(), std::vector<int64_t>{*id.value()});
    if (!groups.ok()) return make_err(EngineError::internal(groups.error()));
    if (groups.value().empty()) return false;
    out.groups = groups.value();
  }
  for (const auto& [k, v] : spec.keys) {
    auto id = lookup_key_id(db.catalog, db.conn(), k);
    if (!id.ok()) return make_err(EngineError::internal(id.error()));
    if (!id.value()) return false;
    out.key_ids.push_back(*id.value());
  }
  if (!out.key_ids.empty()) out.text_index = DALQ_TRY(text_eq_index_for_key(db.conn(), out.key_ids.front()));
  return true;
}

Result<std::optional<std::string>, EngineError> text_eq_index_for_key(sqlite3* conn, int64_t key_id) {
  return text_eq_index_name(conn, key_id, true);
}

std::optional<KeyOrder> key_order_of(const ValueSpec& key, const std::set<std::string>& fields, std::string rows) {
  const auto* f = std::get_if<ValueSpec::RowField>(&key.v);
  if (f == nullptr) return std::nullopt;
  std::vector<std::string> carried;
  for (const std::string& field : fields) carried.push_back(quote_sql_ident(field));
  return KeyOrder{quote_sql_ident(f->field), std::move(carried), std::move(rows)};
}

// The rows lead, then the probe, then the node: with statistics of a small
// graph SQLite would otherwise walk every node and test each row against it.
namespace {

// One statement of a key probe: the index it reads, the test on the
// property row `np` names, and the test on the row that keeps the rows of
// its kind.
struct ProbeBranch {
  std::string hint;
  std::string cond;
  std::string row_test;
  bool ordered = true;  // whether it reads the rows in the key's order when there is one
};

std::vector<ProbeBranch> probe_branches(const KeyProbe& probe, std::string_view np) {
  const std::string k = "(" + probe.value_sql + ")";
  std::vector<ProbeBranch> out;
  if (probe.kinds & kNumberKind)
    out.push_back({"idx_np_key_num", fmt::format("typeof({0}.value) IN ('integer', 'real') AND {0}.value = {1}", np, k),
                   fmt::format("typeof({}) IN ('integer', 'real')", k)});
  if (probe.kinds & kTextKind)
    out.push_back(probe.text_index
                      ? ProbeBranch{quote_sql_ident(*probe.text_index),
                                    fmt::format("typeof({0}.value) = 'text' AND {0}.value = {1}", np, k),
                                    fmt::format("typeof({}) = 'text'", k)}
                      : ProbeBranch{"idx_np_key_txt12",
                                    fmt::format("typeof({0}.value) = 'text' AND substr({0}.value, 1, 12) = substr({1}, "
                                                "1, 12) AND {0}.value = {1}",
                                                np, k),
                                    fmt::format("typeof({}) = 'text'", k)});
  // Other values are probed through an index without them: their order
  // walks nothing. Their bytes do not tell equality ([1, 2] = [1.0, 2.0],
  // while [null, 1] equals nothing), so the language's equality decides.
  if (probe.kinds & kOtherKind)
    out.push_back({"idx_np_keyid_node",
                   fmt::format("typeof({0}.value) = 'blob' AND dalq_cypher_eq({0}.value, {1}) IS 1", np, k),
                   fmt::format("typeof({}) = 'blob'", k), false});
  return out;
}

std::string probe_groups_sql(const KeyProbe& probe, std::string_view n) {
  return probe.groups ? fmt::format(" AND {}.label_group_id IN ({})", n,
                                    join_ids_comma_space(*probe.groups, probe.groups->size()))
                      : std::string();
}

}  // namespace

std::string key_probe_sql(const KeyProbe& probe) {
  const std::string groups = probe_groups_sql(probe, "n");
  const KeyOrder* order = probe.order ? &*probe.order : nullptr;
  const uint8_t probed = probe.kinds & (kNumberKind | kTextKind | kOtherKind);
  std::string sql;
  std::string rows = probe.src;
  // Blobs are probed unordered: only numbers and texts need the copy.
  const bool sorted_copy = order && (probed & (kNumberKind | kTextKind)) != 0;
  if (sorted_copy) {
    const std::string k = "(" + probe.value_sql + ")";
    // Columns without a declared type: the values are copied as the rows
    // hold them, never converted by an affinity. The copy is filled by
    // SQLite's sorter and appended in key order; a subquery with ORDER BY
    // and LIMIT, which would keep the sorted rows apart from the join
    // without a table, sorts instead by putting each row into a b-tree at
    // its place (a descent and a page split now and then per row, about as
    // much as the probe itself).
    std::string declared = "__rowid INTEGER NOT NULL", columns = "__rowid", values = "b.__rowid";
    for (const std::string& c : order->carried) {
      declared += ", " + c;
      columns += ", " + c;
      values += ", b." + c;
    }
    // A probe of one kind copies the rows of its kind alone.
    std::string kind_test;
    if (probed == kNumberKind) kind_test = fmt::format("\nWHERE typeof({}) IN ('integer', 'real')", k);
    if (probed == kTextKind) kind_test = fmt::format("\nWHERE typeof({}) = 'text'", k);
    sql += drop_tables_sql({order->rows}) +
           fmt::format("CREATE TEMP TABLE {0}({1});\nINSERT INTO {0}({2})\nSELECT {3} FROM {4} AS b{5}\nORDER BY b.{6};\n",
                       order->rows, declared, columns, values, probe.src, kind_test, order->field);
    rows = order->rows;
  }
  for (const ProbeBranch& b : probe_branches(probe, "np"))
    sql += fmt::format(
        "{0}\nFROM {1} AS b\n"
        "CROSS JOIN node_property AS np INDEXED BY {2} ON np.key_id = {3} AND {4}\n"
        "{5}"
        "CROSS JOIN node AS n ON n.id = np.node_id{6}\n"
        "WHERE {7};\n",
        probe.head, b.ordered ? rows : probe.src, b.hint, probe.key_id, b.cond, probe.more, groups, b.row_test);
  if (sorted_copy) sql += drop_tables_sql({order->rows});
  return sql;
}

std::optional<InlineProbe> inline_key_probe(const KeyProbe& probe, std::string_view np, std::string_view n) {
  if (probe.order || !probe.more.empty()) return std::nullopt;
  const std::vector<ProbeBranch> branches = probe_branches(probe, np);
  if (branches.size() != 1) return std::nullopt;
  const ProbeBranch& b = branches.front();
  return InlineProbe{fmt::format("CROSS JOIN node_property AS {0} INDEXED BY {1} ON {0}.key_id = {2} AND {3}\n"
                                 "CROSS JOIN node AS {4} ON {4}.id = {0}.node_id{5}\n",
                                 np, b.hint, probe.key_id, b.cond, n, probe_groups_sql(probe, n)),
                     b.row_test};
}

std::optional<InlineProbe> inline_endpoint_probe(const ResolvedEndpoint& ep, std::string_view np, std::string_view n) {
  const EndpointSpec& spec = *ep.spec;
  if (spec.id_field || spec.keys.size() != 1) return std::nullopt;
  return inline_key_probe(KeyProbe{"", "", value_spec_sql(spec.keys.front().second), ep.key_ids.front(),
                                   ep.groups ? &*ep.groups : nullptr, {}, ep.text_index,
                                   value_kinds(spec.keys.front().second)},
                          np, n);
}

// By id, or through the index of the first key's kind of value, the other
// keys checked on the node, the label through its groups.
std::string endpoint_table_sql(const std::string& table, const ResolvedEndpoint& ep, const std::string& src, bool index,
                               bool with_value, bool keyed, bool key_order) {
  // Keyed, the table's key is (bind row, node): a row finds a node at most
  // once, and the rows arrive mostly in bind-row order, so the key is built
  // as the table fills instead of by a sort of every row afterwards.
  std::string sql = fmt::format(
      "DROP TABLE IF EXISTS temp.{0};\n"
      "CREATE TEMP TABLE {0}(__bind_rowid INTEGER NOT NULL, node_id INTEGER NOT NULL, label_group_id INTEGER NOT "
      "NULL{1}{2};\n",
      table, with_value ? ", value" : "", keyed ? ", PRIMARY KEY(__bind_rowid, node_id)) WITHOUT ROWID" : ")");
  const char* value_col = with_value ? ", value" : "";
  const EndpointSpec& spec = *ep.spec;
  if (spec.id_field) {
    const std::string f = "b." + quote_sql_ident(*spec.id_field);
    sql += fmt::format(
        "INSERT INTO {0}(__bind_rowid, node_id, label_group_id{3})\n"
        "SELECT b.__rowid, n.id, n.label_group_id{4}\nFROM {1} AS b\n"
        "CROSS JOIN node AS n ON n.id = (CASE WHEN typeof({2}) IN ('integer', 'real') THEN {2} END)\n"
        "ORDER BY b.__rowid;\n",
        table, src, f, value_col, with_value ? ", n.id" : "");
  } else {
    std::string rest;
    for (size_t i = 1; i < spec.keys.size(); ++i) {
      const std::string a = fmt::format("np{}", i);
      const std::string v = "(" + value_spec_sql(spec.keys[i].second) + ")";
      rest += fmt::format(
          "JOIN node_property AS {0} INDEXED BY sqlite_autoindex_node_property_1\n"
          "  ON {0}.node_id = np.node_id AND {0}.key_id = {1}\n AND {2}\n",
          a, ep.key_ids[i], same_value_sql(a + ".value", v));
    }
    std::optional<KeyOrder> order;
    if (key_order) {
      std::set<std::string> fields;
      collect_endpoint_fields(spec, fields);
      order = key_order_of(spec.keys.front().second, fields, table + "_rows");
    }
    sql += key_probe_sql(KeyProbe{
        fmt::format("INSERT INTO {0}(__bind_rowid, node_id, label_group_id{1})\n"
                    "SELECT b.__rowid, np.node_id, n.label_group_id{2}",
                    table, value_col, with_value ? ", np.value" : ""),
        src, value_spec_sql(spec.keys.front().second), ep.key_ids.front(), ep.groups ? &*ep.groups : nullptr, rest,
        ep.text_index, value_kinds(spec.keys.front().second), std::move(order)});
  }
  if (index && !keyed) sql += fmt::format("CREATE INDEX temp.{0}_bind_rowid ON {0}(__bind_rowid, node_id);\n", table);
  return sql;
}

void collect_endpoint_fields(const EndpointSpec& e, std::set<std::string>& fields) {
  if (e.id_field) fields.insert(*e.id_field);
  for (const auto& [k, v] : e.keys) collect_fields(v, fields);
}

}  // namespace dalq::bulk_rows
