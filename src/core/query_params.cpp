#include "core/query_params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "types/json_reader.h"
#include "types/text_bytes.h"

#include "ql/analyzer/analyzed_tree.h"
#include "ql/analyzer/expr_children.h"

namespace dalq {

namespace {

const char kNonFinite[] = "floating point query parameters must be finite";
const char kRowWidth[] = "query parameter row batch row width does not match column count";

// A map key names columns of the tables rows are read through and members
// of JSON paths, and SQL ends such a name at a NUL: a key holding one would
// be read as another key. Refused where the host hands it over.
Status<std::string> check_map_key(std::string_view key) {
  if (key.find('\0') == std::string_view::npos) return Unit{};
  return make_err(fmt::format("query parameter map key '{}' holds a NUL character, which map keys cannot hold",
                              nul_escaped(key)));
}

}  // namespace


Status<std::string> validate_query_param_value(const QueryParamValue& value) {
  switch (value.kind()) {
    case QueryParamKind::Float:
      if (!std::isfinite(std::get<double>(value.v))) return make_err(std::string(kNonFinite));
      break;
    case QueryParamKind::List:
      for (const auto& e : std::get<QueryParamList>(value.v)) DALQ_TRY(validate_query_param_value(e));
      break;
    case QueryParamKind::Map:
      for (const auto& [k, e] : std::get<QueryParamMap>(value.v)) {
        DALQ_TRY(check_map_key(k));
        DALQ_TRY(validate_query_param_value(e));
      }
      break;
    case QueryParamKind::FlatRows:
      for (const std::string& k : std::get<FlatRowsRef>(value.v)->columns) DALQ_TRY(check_map_key(k));
      break;
    case QueryParamKind::RowBatch: {
      const auto& batch = std::get<RowBatchRef>(value.v);
      if (!batch) break;
      for (const std::string& k : batch->columns) DALQ_TRY(check_map_key(k));
      for (const auto& row : batch->rows) {
        if (row.size() != batch->columns.size()) return make_err(std::string(kRowWidth));
        for (const auto& cell : row) {
          if (const auto* v = std::get_if<QueryParamValue>(&cell)) DALQ_TRY(validate_query_param_value(*v));
        }
      }
      break;
    }
    default:
      break;
  }
  return Unit{};
}

namespace {

// The first entry whose name is not below `name`.
template <class Entries>
auto entry_at(Entries& entries, std::string_view name) {
  return std::lower_bound(entries.begin(), entries.end(), name,
                          [](const auto& e, std::string_view n) { return std::string_view(e.first) < n; });
}

// The few parameters of a usual statement fit the first block.
constexpr size_t kFirstBlock = 4;

}  // namespace

Status<std::string> QueryParams::set(std::string name, QueryParamValue value) {
  DALQ_TRY(validate_query_param_value(value));
  // A statement that holds this map keeps the values it started with.
  if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
  if (map_->capacity() == 0) map_->reserve(kFirstBlock);
  auto at = entry_at(*map_, name);
  if (at != map_->end() && at->first == name) at->second = std::move(value);
  else map_->emplace(at, std::move(name), std::move(value));
  return Unit{};
}

void QueryParams::set_text(std::string_view name, std::string_view text) {
  if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
  if (map_->capacity() == 0) map_->reserve(kFirstBlock);
  auto at = entry_at(*map_, name);
  if (at == map_->end() || at->first != name) {
    map_->emplace(at, std::string(name), QueryParamValue(std::string(text)));
  } else if (auto* held = std::get_if<std::string>(&at->second.v)) {
    held->assign(text);
  } else {
    at->second = std::string(text);
  }
}

const QueryParamValue* QueryParams::find(std::string_view name) const {
  // The few names of a usual statement are compared one by one (length
  // first); more are searched in their order.
  if (map_->size() <= kFirstBlock) {
    for (const auto& [key, value] : *map_)
      if (std::string_view(key) == name) return &value;
    return nullptr;
  }
  auto at = entry_at(*map_, name);
  return at == map_->end() || at->first != name ? nullptr : &at->second;
}

namespace {

Result<AnalyzedExpr, std::string> literal_of(const QueryParamValue& value);

template <class T, class ListV>
bool all_of_kind(const QueryParamList& list, ListV& out) {
  for (const auto& e : list)
    if (!std::holds_alternative<T>(e.v)) return false;
  for (const auto& e : list) out.values.push_back(std::get<T>(e.v));
  return true;
}

// A cell of flat rows as the literal of the value it was read from.
AnalyzedExpr flat_cell_literal(const SqliteValue& cell) {
  switch (cell.kind) {
    case SqliteKind::Null: break;
    case SqliteKind::Integer: return AnalyzedExpr(ValueE{IntV{cell.i}});
    case SqliteKind::Real: return AnalyzedExpr(ValueE{FloatV{cell.f}});
    case SqliteKind::Text: return AnalyzedExpr(ValueE{StringV{cell.bytes}});
    case SqliteKind::Blob: return AnalyzedExpr(ValueE{BoolV{cell.bytes == std::string_view("\x01", 1)}});
  }
  return AnalyzedExpr(ValueE{NullV{}});
}

Result<AnalyzedExpr, std::string> literal_of(const QueryParamValue& value) {
  switch (value.kind()) {
    case QueryParamKind::Null:
      return AnalyzedExpr(ValueE{NullV{}});
    case QueryParamKind::Bool:
      return AnalyzedExpr(ValueE{BoolV{std::get<bool>(value.v)}});
    case QueryParamKind::Int:
      return AnalyzedExpr(ValueE{IntV{std::get<int64_t>(value.v)}});
    case QueryParamKind::Float:
      return AnalyzedExpr(ValueE{FloatV{std::get<double>(value.v)}});
    case QueryParamKind::String:
      return AnalyzedExpr(ValueE{StringV{std::get<std::string>(value.v)}});
    case QueryParamKind::List: {
      const auto& list = std::get<QueryParamList>(value.v);
      if (list.empty()) return AnalyzedExpr(ListE{});
      {
        BoolListV b;
        if (all_of_kind<bool>(list, b)) return AnalyzedExpr(ValueE{std::move(b)});
        IntListV i;
        if (all_of_kind<int64_t>(list, i)) return AnalyzedExpr(ValueE{std::move(i)});
        FloatListV f;
        if (all_of_kind<double>(list, f)) return AnalyzedExpr(ValueE{std::move(f)});
        StringListV s;
        if (all_of_kind<std::string>(list, s)) return AnalyzedExpr(ValueE{std::move(s)});
      }
      ListE out;
      out.items.reserve(list.size());
      for (const auto& e : list) out.items.push_back(DALQ_TRY(literal_of(e)));
      return AnalyzedExpr(std::move(out));
    }
    case QueryParamKind::Map: {
      MapE out;
      for (const auto& [k, e] : std::get<QueryParamMap>(value.v))
        out.entries.push_back(PropertyEntry{k, ExprBox(DALQ_TRY(literal_of(e)))});
      return AnalyzedExpr(std::move(out));
    }
    case QueryParamKind::RowBatch: {
      ListE out;
      const auto& batch = std::get<RowBatchRef>(value.v);
      if (!batch) return AnalyzedExpr(std::move(out));
      out.items.reserve(batch->rows.size());
      for (const auto& row : batch->rows) {
        MapE m;
        for (size_t c = 0; c < row.size() && c < batch->columns.size(); ++c) {
          const auto* v = std::get_if<QueryParamValue>(&row[c]);
          if (!v) continue;  // a missing key is no entry, not a null entry
          m.entries.push_back(PropertyEntry{batch->columns[c], ExprBox(DALQ_TRY(literal_of(*v)))});
        }
        out.items.push_back(AnalyzedExpr(std::move(m)));
      }
      return AnalyzedExpr(std::move(out));
    }
    case QueryParamKind::FlatRows: {
      const FlatRows& rows = *std::get<FlatRowsRef>(value.v);
      const size_t width = rows.columns.size();
      ListE out;
      out.items.reserve(rows.row_count);
      auto lacking = rows.lacking.begin();
      for (size_t r = 0; r < rows.row_count; ++r) {
        MapE m;
        for (size_t c = 0; c < width; ++c) {
          const size_t at = r * width + c;
          if (lacking != rows.lacking.end() && *lacking == at) {
            ++lacking;  // a missing key is no entry, not a null entry
            continue;
          }
          m.entries.push_back(PropertyEntry{rows.columns[c], ExprBox(flat_cell_literal(rows.cells[at]))});
        }
        out.items.push_back(AnalyzedExpr(std::move(m)));
      }
      return AnalyzedExpr(std::move(out));
    }
  }
  return AnalyzedExpr(ValueE{NullV{}});
}

std::string missing_message(const std::string& name) { return "missing query parameter $" + name; }

// Walks every expression of a statement and replaces parameter references.
// The values were checked when they were set (QueryParams::set), so they
// are written as they are.
class Binder {
 public:
  Binder(const QueryParams& params, const AnalyzedExpr* keep) : params_(params), keep_(keep) {}

  Status<std::string> expr(AnalyzedExpr& e) {
    if (&e == keep_) return Unit{};
    if (auto* p = std::get_if<ParameterE>(&e.v)) {
      const QueryParamValue* v = params_.find(p->name);
      if (!v) return make_err(missing_message(p->name));
      auto name = std::make_shared<const std::string>(p->name);
      e = DALQ_TRY(literal_of(*v));
      if (auto* x = std::get_if<ValueE>(&e.v)) x->parameter = std::move(name);
      else if (auto* l = std::get_if<ListE>(&e.v)) l->parameter = std::move(name);
      else if (auto* m = std::get_if<MapE>(&e.v)) m->parameter = std::move(name);
      return Unit{};
    }
    Status<std::string> st = Unit{};
    for_each_child_expr(e, Visit{*this, st});
    return st;
  }

  Status<std::string> statement(AnalyzedStatement& stmt) {
    Status<std::string> st = Unit{};
    for_each_statement_expr(stmt, Visit{*this, st});
    return st;
  }

 private:
  // Stops at the first error; property maps come whole (see properties()).
  struct Visit {
    Binder& b;
    Status<std::string>& st;
    void operator()(AnalyzedExpr& e) const {
      if (st.ok()) st = b.expr(e);
    }
    void operator()(PropertyMap& m) const {
      if (st.ok()) st = b.properties(m);
    }
  };

  // A map given as $name in a pattern arrives as one marker entry; it is
  // replaced by the entries of the map parameter.
  Status<std::string> properties(PropertyMap& m) {
    if (m.size() == 1 && m[0].key == parameter_properties_key()) {
      const auto* p = std::get_if<ParameterE>(&m[0].value->v);
      if (!p)
        return make_err(
            std::string("internal error: pattern property parameter marker did not contain a parameter"));
      const QueryParamValue* v = params_.find(p->name);
      if (!v) return make_err(missing_message(p->name));
      const auto* map = std::get_if<QueryParamMap>(&v->v);
      if (!map)
        return make_err(fmt::format("query parameter ${} used as pattern properties must be a map", p->name));
      PropertyMap out;
      out.reserve(map->size());
      for (const auto& [k, e] : *map) out.push_back(PropertyEntry{k, ExprBox(DALQ_TRY(literal_of(e)))});
      m = std::move(out);
      return Unit{};
    }
    for (auto& en : m) DALQ_TRY(expr(*en.value));
    return Unit{};
  }

  const QueryParams& params_;
  const AnalyzedExpr* keep_;
};

}  // namespace

Result<AnalyzedExpr, std::string> query_param_to_literal_expr(const QueryParamValue& value) {
  DALQ_TRY(validate_query_param_value(value));
  return literal_of(value);
}

Status<std::string> bind_params_into_statement(AnalyzedStatement& stmt, const QueryParams& params,
                                               const AnalyzedExpr* keep) {
  return Binder(params, keep).statement(stmt);
}

Status<std::string> bind_param_expr(AnalyzedExpr& e, const QueryParams& params) {
  return Binder(params, nullptr).expr(e);
}

}  // namespace dalq

namespace dalq {

Result<QueryParamValue, std::string> json_to_param_value(const nlohmann::json& j) {
  using J = nlohmann::json;
  switch (j.type()) {
    case J::value_t::null: return QueryParamValue(QueryParamNull{});
    case J::value_t::boolean: return QueryParamValue(j.get<bool>());
    case J::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return make_err(std::string("JSON integer does not fit Cypher INTEGER"));
      return QueryParamValue(static_cast<int64_t>(u));
    }
    case J::value_t::number_integer: return QueryParamValue(j.get<int64_t>());
    case J::value_t::number_float: {
      const double d = j.get<double>();
      if (!std::isfinite(d)) return make_err(std::string("JSON floating point value must be finite"));
      return QueryParamValue(d);
    }
    case J::value_t::string: return QueryParamValue(j.get_ref<const std::string&>());
    case J::value_t::array: {
      QueryParamList out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(DALQ_TRY(json_to_param_value(e)));
      return QueryParamValue(std::move(out));
    }
    case J::value_t::object: {
      QueryParamMap out;
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = DALQ_TRY(json_to_param_value(it.value()));
      return QueryParamValue(std::move(out));
    }
    default: return make_err(std::string("JSON value cannot be a query parameter"));
  }
}

namespace {

// Reads JSON text straight into a parameter value, without a tree of the
// JSON library in between. It takes exactly what the JSON reader takes, with
// the same values; on anything else (malformed text, a value that does not
// convert, a number it does not read itself) it gives up, and the caller
// takes the reader's road, which words the error.
class JsonParamReader {
 public:
  explicit JsonParamReader(std::string_view text)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), end_(p_ + text.size()) {}

  bool read(QueryParamValue& out) {
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

  // A non-empty list of maps whose values are all scalars, into columns;
  // false on anything else (an empty list, a row that is no map, a list or
  // map as a value, or what read() gives up on): the caller then reads the
  // text again with read().
  bool read_flat_rows(FlatRows& out) {
    skip_space();
    if (p_ == end_ || *p_ != '[') return false;
    ++p_;
    skip_space();
    if (p_ == end_ || *p_ == ']') return false;
    for (;;) {
      const uint8_t* row_start = p_;
      if (!flat_row(out)) return false;
      // The first row tells roughly how many follow: the cells are reserved
      // once (room never written is never touched).
      if (out.row_count == 1) {
        const size_t row_bytes = static_cast<size_t>(p_ - row_start) + 1;
        const size_t more = static_cast<size_t>(end_ - p_) / row_bytes;
        out.cells.reserve((1 + more + more / 2 + 16) * out.columns.size());
      }
      const int next = after_item(']');
      if (next < 0) return false;
      if (next > 0) break;
    }
    skip_space();
    if (p_ != end_) return false;
    // Rows lacking a key are null there; their cells, in order.
    const size_t width = out.columns.size();
    out.lacking.reserve(lacking_.size());
    for (const auto& [row, column] : lacking_) out.lacking.push_back(row * width + column);
    std::sort(out.lacking.begin(), out.lacking.end());
    return true;
  }

 private:
  // After an item of a list or map: 1 at its `close`, 0 at a comma (each
  // read past, with the space after a comma), -1 at anything else.
  int after_item(uint8_t close) {
    skip_space();
    if (p_ == end_) return -1;
    const uint8_t c = *p_++;
    if (c == close) return 1;
    if (c != ',') return -1;
    skip_space();
    return 0;
  }

  // One map of the rows (p_ at its opening brace) into the next row of cells.
  bool flat_row(FlatRows& out) {
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    const size_t r = out.row_count++;
    out.cells.resize(out.cells.size() + out.columns.size());
    size_t held = 0;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (size_t i = 0;; ++i) {
        if (p_ == end_ || *p_ != '"') return false;
        // Rows mostly hold the keys of the row before in its order: such a
        // key is compared in place, not read out.
        size_t c = i < hints_.size() ? hints_[i] : SIZE_MAX;
        if (c >= out.columns.size() || !key_in_place(out.columns[c], plain_[c])) {
          key_.clear();
          if (!string(key_)) return false;
          if (c >= out.columns.size() || out.columns[c] != key_) c = column_of(out, r);
        }
        skip_space();
        if (p_ == end_ || *p_++ != ':') return false;
        if (i < hints_.size()) hints_[i] = c;
        else hints_.push_back(c);
        // A repeated key keeps its last value.
        if (set_in_row_[c] != r + 1) {
          set_in_row_[c] = r + 1;
          ++held;
        }
        SqliteValue& cell = out.cells[r * out.columns.size() + c];
        skip_space();
        if (!scalar(cell)) return false;
        out.kinds[c] |= static_cast<uint8_t>(1u << static_cast<unsigned>(cell.kind));
        const int next = after_item('}');
        if (next < 0) return false;
        if (next > 0) break;
      }
    }
    if (held < out.columns.size()) {
      for (size_t c = 0; c < out.columns.size(); ++c)
        if (set_in_row_[c] != r + 1) {
          lacking_.emplace_back(r, c);
          out.kinds[c] |= kNullBit;
        }
    }
    return true;
  }

  // Whether the string at p_ is `column` as it is (a column whose bytes read
  // as themselves inside quotes: no quote, backslash or control byte), read
  // past it when it is.
  bool key_in_place(const std::string& column, bool plain) {
    const size_t n = column.size();
    if (!plain || static_cast<size_t>(end_ - p_) < n + 2 || p_[n + 1] != '"' ||
        std::memcmp(p_ + 1, column.data(), n) != 0)
      return false;
    p_ += n + 2;
    return true;
  }

  // The column of key_ (row r being read): found among the columns, or added
  // in its place, the rows read so far lacking it.
  size_t column_of(FlatRows& out, size_t r) {
    auto& cols = out.columns;
    const auto at = std::lower_bound(cols.begin(), cols.end(), key_);
    const size_t c = static_cast<size_t>(at - cols.begin());
    if (at != cols.end() && *at == key_) return c;
    const size_t width = cols.size();
    cols.insert(at, key_);
    std::vector<SqliteValue> cells;
    cells.reserve(std::max(out.cells.capacity() / std::max<size_t>(width, 1) * (width + 1), (r + 1) * (width + 1)));
    cells.resize((r + 1) * (width + 1));
    for (size_t row = 0; row <= r; ++row)
      for (size_t k = 0; k < width; ++k) cells[row * (width + 1) + k + (k >= c)] = std::move(out.cells[row * width + k]);
    out.cells = std::move(cells);
    out.kinds.insert(out.kinds.begin() + static_cast<std::ptrdiff_t>(c), r > 0 ? kNullBit : 0);
    set_in_row_.insert(set_in_row_.begin() + static_cast<std::ptrdiff_t>(c), 0);
    const bool plain = std::none_of(key_.begin(), key_.end(), [](char ch) {
      return ch == '"' || ch == '\\' || static_cast<uint8_t>(ch) < 0x20;
    });
    plain_.insert(plain_.begin() + static_cast<std::ptrdiff_t>(c), plain);
    for (size_t& h : hints_)
      if (h != SIZE_MAX && h >= c) ++h;
    for (auto& [row, column] : lacking_)
      if (column >= c) ++column;
    for (size_t row = 0; row < r; ++row) lacking_.emplace_back(row, c);
    return c;
  }

  // A null, boolean, number or text into its stored cell.
  bool scalar(SqliteValue& cell) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        cell = SqliteValue::text({});
        return string(cell.bytes);
      case 't':
        cell = SqliteValue::blob(std::string(1, '\x01'));
        return literal("true");
      case 'f':
        cell = SqliteValue::blob(std::string(1, '\x00'));
        return literal("false");
      case 'n':
        cell = SqliteValue::null();
        return literal("null");
      case '[':
      case '{': return false;
      default: {
        QueryParamValue n;
        if (!number(n)) return false;
        if (const auto* i = std::get_if<int64_t>(&n.v)) cell = SqliteValue::integer(*i);
        else cell = SqliteValue::real(std::get<double>(n.v));
        return true;
      }
    }
  }

  static constexpr uint8_t kNullBit = 1u << static_cast<unsigned>(SqliteKind::Null);

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool value(QueryParamValue& out, int depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out.v = std::move(s);
        return true;
      }
      case 't':
        out.v = true;
        return literal("true");
      case 'f':
        out.v = false;
        return literal("false");
      case 'n':
        out.v = QueryParamNull{};
        return literal("null");
      default: return number(out);
    }
  }

  // The items of an array or object (p_ at its opening bracket) up to
  // `close`, each read by `item`, comma-separated.
  template <class Item>
  bool items(int depth, uint8_t close, const Item& item) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      skip_space();
      if (p_ == end_) return false;
      const uint8_t c = *p_++;
      if (c == close) return true;
      if (c != ',') return false;
    }
  }

  bool array(QueryParamValue& out, int depth) {
    QueryParamList list;
    if (!items(depth, ']', [&] { return value(list.emplace_back(), depth); })) return false;
    out.v = std::move(list);
    return true;
  }

  bool object(QueryParamValue& out, int depth) {
    QueryParamMap map;
    std::string key;
    const auto entry = [&] {
      skip_space();
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_++ != ':') return false;
      // A repeated key keeps its last value.
      if (!value(map.try_emplace(std::move(key)).first->second, depth)) return false;
      key.clear();
      return true;
    };
    if (!items(depth, '}', entry)) return false;
    out.v = std::move(map);
    return true;
  }

  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      out = out * 16 + d;
    }
    return true;
  }

  // The escape after a backslash (p_ past the backslash).
  bool escape(std::string& s) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': s += '"'; return true;
      case '\\': s += '\\'; return true;
      case '/': s += '/'; return true;
      case 'b': s += '\b'; return true;
      case 'f': s += '\f'; return true;
      case 'n': s += '\n'; return true;
      case 'r': s += '\r'; return true;
      case 't': s += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate: the low one must follow as \uXXXX.
      uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(s, cp);
    return true;
  }

  // A string (p_ at its opening quote) into `s`: well-formed UTF-8 without
  // control characters. (What an escape adds is well-formed and starts a
  // character, so the whole is well-formed when the bytes read as they are
  // are.)
  bool string(std::string& s) {
    ++p_;
    bool wide = false;
    for (;;) {
      const uint8_t* run = p_;
      for (; p_ != end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\'; ++p_) wide |= *p_ >= 0x80;
      s.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_ || *p_ < 0x20) return false;
      if (*p_++ == '"') return !wide || is_valid_utf8(s);
      if (!escape(s)) return false;
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer as long as
  // it fits (the reader reads a larger one as a float), a float otherwise.
  bool number(QueryParamValue& out) {
    const uint8_t* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) return false;
    uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) {
        const uint64_t d = *p_++ - '0';
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        else magnitude = magnitude * 10 + d;
      }
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (integral && !overflow) {
      if (!negative) {
        // Above INT64_MAX the value is no INTEGER: the reader's road refuses it.
        if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
        out.v = static_cast<int64_t>(magnitude);
        return true;
      }
      if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out.v = static_cast<int64_t>(0 - magnitude);
        return true;
      }
    }
    double d = 0;
    const auto [at, ec] = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
    // Out of range (or not all read): left to the reader.
    if (ec != std::errc() || at != reinterpret_cast<const char*>(p_) || !std::isfinite(d)) return false;
    out.v = d;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  // Reading flat rows: the key being read, the column of each place of the
  // last row's keys, per column the last row that set it (+ 1), and the
  // (row, column) of each key a row lacks.
  std::string key_;
  std::vector<size_t> hints_;
  std::vector<size_t> set_in_row_;
  std::vector<uint8_t> plain_;  // per column: whether its bytes read as themselves in a JSON string
  std::vector<std::pair<size_t, size_t>> lacking_;
};

}  // namespace

Result<QueryParamValue, std::string> json_text_to_param_value(std::string_view text, bool flat_rows) {
  if (flat_rows) {
    auto rows = std::make_shared<FlatRows>();
    if (JsonParamReader(text).read_flat_rows(*rows)) return QueryParamValue(FlatRowsRef(std::move(rows)));
  }
  QueryParamValue v;
  if (JsonParamReader(text).read(v)) return v;
  auto parsed = parse_json_text(text);
  if (!parsed.ok()) return make_err(std::move(parsed).error());
  return json_to_param_value(*parsed);
}

std::optional<std::string> utf8_error_description(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII, the common case, eight bytes at a time.
    uint64_t word;
    if (n - i >= 8 && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Length of the longest prefix of a valid sequence: the bytes that are in error.
    size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const uint8_t c = s[i + k];
      const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace dalq
