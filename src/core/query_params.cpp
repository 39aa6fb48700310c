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
        (void)k;
        DALQ_TRY(validate_query_param_value(e));
      }
      break;
    case QueryParamKind::RowBatch: {
      const auto& batch = std::get<RowBatchRef>(value.v);
      if (!batch) break;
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
      e = DALQ_TRY(literal_of(*v));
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

 private:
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
};

}  // namespace

Result<QueryParamValue, std::string> json_text_to_param_value(std::string_view text) {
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
