// substring(), list slicing, size(), reverse() and vector.similarity.cosine().
// Strings are cut and counted by Unicode scalar values; lists are read
// through their JSON text and list results are 0x03 blobs.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/backends/default/functions/function_bodies.h"
#include "core/backends/default/functions/function_support.h"
#include "core/backends/default/functions/registry.h"
#include "core/backends/default/functions/stateful_functions.h"
#include "types/codec/property_codec.h"
#include "types/json_reader.h"
#include "types/runtime_blobs.h"
#include "types/text_bytes.h"

namespace dalq::sqlfn {
namespace {

FnResult<nlohmann::json> json_of(const SqliteValueRef& v) {
  auto text = value_json_text(v);
  if (!text.ok()) return make_err(text.error().to_string());
  return parse_json_text(*text);
}

// Byte offset of the character `n` characters into valid UTF-8 text (or the end).
size_t char_offset(std::string_view s, uint64_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

std::string reverse_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t end = s.size();
  while (end > 0) {
    size_t b = end - 1;
    while (b > 0 && (static_cast<uint8_t>(s[b]) & 0xC0) == 0x80) --b;
    out.append(s.substr(b, end - b));
    end = b;
  }
  return out;
}

// ---- substring ---------------------------------------------------------------

FnStatus substring_impl(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const int64_t start = DALQ_TRY(integer_arg_checked(arg_ref(argv, 1), "substring() start argument"));
  std::optional<int64_t> length;
  if (argc == 3) length = DALQ_TRY(integer_arg_checked(arg_ref(argv, 2), "substring() length argument"));
  const auto s = DALQ_TRY(string_arg_checked(arg_ref(argv, 0), "substring() first argument"));
  if (!s) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const std::string_view text(*s);
  const size_t from = char_offset(text, static_cast<uint64_t>(start));
  const std::string_view rest = text.substr(from);
  result_text(ctx, length ? rest.substr(0, char_offset(rest, static_cast<uint64_t>(*length))) : rest);
  return Unit{};
}

// ---- list slice -------------------------------------------------------------------

bool slice_flag_arg(const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Null: return false;
    case SqliteKind::Integer: return v.i != 0;
    case SqliteKind::Real: return v.f != 0.0;
    case SqliteKind::Text: return !(v.size == 1 && v.data[0] == '0');
    case SqliteKind::Blob: return v.size > 0;
  }
  return false;
}

struct SliceBound {
  bool null_result = false;
  std::optional<int64_t> index;
};

int64_t saturating_trunc(double d) {
  const double t = std::trunc(d);
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

FnResult<SliceBound> list_index_arg(const SqliteValueRef& v, bool present) {
  SliceBound out;
  if (!present) return out;
  if (v.kind == SqliteKind::Null) {
    out.null_result = true;
    return out;
  }
  if (v.kind == SqliteKind::Integer) {
    out.index = v.i;
    return out;
  }
  const nlohmann::json j = DALQ_TRY(json_of(v));
  if (j.is_string()) {
    if (auto i = parse_integer_text(trim_unicode_space(j.get_ref<const std::string&>()))) out.index = *i;
    else out.null_result = true;
  } else if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out.index = std::numeric_limits<int64_t>::max();
    } else {
      out.index = j.get<int64_t>();
    }
  } else if (j.is_number_float() && std::isfinite(j.get<double>())) {
    out.index = saturating_trunc(j.get<double>());
  } else {
    out.null_result = true;
  }
  return out;
}

FnStatus list_slice_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef list = arg_ref(argv, 0);
  if (list.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const nlohmann::json j = DALQ_TRY(json_of(list));
  if (!j.is_array()) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const SliceBound from = DALQ_TRY(list_index_arg(arg_ref(argv, 1), slice_flag_arg(arg_ref(argv, 3))));
  if (from.null_result) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const SliceBound to = DALQ_TRY(list_index_arg(arg_ref(argv, 2), slice_flag_arg(arg_ref(argv, 4))));
  if (to.null_result) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const int64_t n = static_cast<int64_t>(j.size());
  const auto clamp = [n](int64_t x) {
    if (x < 0) x = x < -n ? 0 : x + n;
    return std::min(std::max<int64_t>(x, 0), n);
  };
  const int64_t s = clamp(from.index.value_or(0));
  const int64_t e = clamp(to.index.value_or(n));
  std::vector<nlohmann::json> items;
  if (s < e) items.assign(j.begin() + s, j.begin() + e);
  result_blob(ctx, list_to_json_blob(items));
  return Unit{};
}

// ---- size, reverse ----------------------------------------------------------------

FnStatus size_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  if (v.kind == SqliteKind::Text) {  // a JSON string of the same characters
    DALQ_TRY(check_text_utf8(v));
    sqlite3_result_int64(ctx, static_cast<int64_t>(utf8_char_count(v.view())));
    return Unit{};
  }
  const nlohmann::json j = DALQ_TRY(json_of(v));
  if (j.is_array()) sqlite3_result_int64(ctx, static_cast<int64_t>(j.size()));
  else if (j.is_string()) sqlite3_result_int64(ctx, static_cast<int64_t>(utf8_char_count(j.get_ref<const std::string&>())));
  else sqlite3_result_null(ctx);
  return Unit{};
}

FnStatus reverse_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  if (v.kind == SqliteKind::Text) {
    DALQ_TRY(check_text_utf8(v));
    result_text(ctx, reverse_chars(v.view()));
    return Unit{};
  }
  nlohmann::json j = DALQ_TRY(json_of(v));
  if (j.is_array()) {
    std::vector<nlohmann::json> items(std::make_move_iterator(j.rbegin()), std::make_move_iterator(j.rend()));
    result_blob(ctx, list_to_json_blob(items));
  } else if (j.is_string()) {
    result_text(ctx, reverse_chars(j.get_ref<const std::string&>()));
  } else {
    sqlite3_result_null(ctx);
  }
  return Unit{};
}

// ---- split ------------------------------------------------------------------------

// The operands as SQLite's CAST(x AS TEXT) reads them: a number as its
// decimal text, a blob as its bytes. None for NULL.
std::optional<std::string_view> split_operand(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  const auto* p = sqlite3_value_text(v);
  const int n = sqlite3_value_bytes(v);
  return std::string_view(p ? reinterpret_cast<const char*>(p) : "", static_cast<size_t>(n));
}

// The parts of `text` between the occurrences of `delimiter`, cut as bytes
// (a NUL is a character like any other), each found after the last: "a,b,"
// gives "a", "b" and "". An empty delimiter leaves the text whole.
template <class Fn>
void for_each_part(std::string_view text, std::string_view delimiter, Fn&& part) {
  if (delimiter.empty()) {
    part(text);
    return;
  }
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(delimiter, at);
    if (next == std::string_view::npos) {
      part(text.substr(at));
      return;
    }
    part(text.substr(at, next - at));
    at = next + delimiter.size();
  }
}

FnStatus split_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto text = split_operand(argv[0]);
  const auto delimiter = split_operand(argv[1]);
  if (!text || !delimiter) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  std::vector<nlohmann::json> parts;
  for_each_part(*text, *delimiter, [&](std::string_view p) { parts.emplace_back(std::string(p)); });
  result_blob(ctx, list_to_json_blob(parts));
  return Unit{};
}

// split(text, delimiter)[i] for a constant i, without the list: the part
// itself (counted from the end when i is negative), or NULL past the ends.
FnStatus split_part_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto text = split_operand(argv[0]);
  const auto delimiter = split_operand(argv[1]);
  if (!text || !delimiter || sqlite3_value_type(argv[2]) != SQLITE_INTEGER) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  int64_t want = sqlite3_value_int64(argv[2]);
  if (want < 0) {
    int64_t count = 0;
    for_each_part(*text, *delimiter, [&](std::string_view) { ++count; });
    want += count;
  }
  std::optional<std::string_view> found;
  int64_t i = 0;
  for_each_part(*text, *delimiter, [&](std::string_view p) {
    if (i++ == want) found = p;
  });
  if (found) result_text(ctx, *found);
  else sqlite3_result_null(ctx);
  return Unit{};
}

// ---- list access by JSON text --------------------------------------------------------

// SQLite's JSON functions end a text at an escaped NUL. A list walked with
// json_each therefore carries each of its texts holding a NUL as a marked map
// ({"__dalq$type": "text", "text": ...}) that the element reader gives back
// as the whole text; a list text without an escaped NUL is walked as it is.
constexpr std::string_view kNulEscape = "\\u0000";
constexpr std::string_view kTextMarker = "text";

bool may_hold_nul_text(std::string_view json) { return json.find(kNulEscape) != std::string_view::npos; }

// The parsed list with its texts holding a NUL marked, as JSON text.
std::string marked_list_text(nlohmann::json list) {
  for (nlohmann::json& e : list) {
    if (!e.is_string() || e.get_ref<const std::string&>().find('\0') == std::string::npos) continue;
    nlohmann::json m = nlohmann::json::object();
    m[std::string(kTypeMarkerKey)] = kTextMarker;
    m[std::string(kTextMarker)] = std::move(e);
    e = std::move(m);
  }
  return list.dump();
}

// The whole text a marked element stands for, or nothing.
const std::string* marked_text(const nlohmann::json& e) {
  if (!e.is_object() || e.size() != 2) return nullptr;
  auto kind = e.find(kTypeMarkerKey);
  if (kind == e.end() || !kind->is_string() || kind->get_ref<const std::string&>() != kTextMarker) return nullptr;
  auto text = e.find(kTextMarker);
  return text != e.end() && text->is_string() ? &text->get_ref<const std::string&>() : nullptr;
}

// A JSON element as the SQL value json_each gives for it: null is NULL,
// Booleans are the Boolean blobs, numbers and strings are plain, lists and
// maps are JSON value blobs.
void result_json_element(sqlite3_context* ctx, const nlohmann::json& e) {
  switch (e.type()) {
    case nlohmann::json::value_t::null: sqlite3_result_null(ctx); return;
    case nlohmann::json::value_t::boolean: result_bool_blob(ctx, e.get<bool>()); return;
    case nlohmann::json::value_t::number_integer: sqlite3_result_int64(ctx, e.get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = e.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) sqlite3_result_int64(ctx, static_cast<int64_t>(u));
      else sqlite3_result_double(ctx, static_cast<double>(u));
      return;
    }
    case nlohmann::json::value_t::number_float: sqlite3_result_double(ctx, e.get<double>()); return;
    case nlohmann::json::value_t::string: result_text(ctx, e.get_ref<const std::string&>()); return;
    default: break;
  }
  if (const std::string* text = marked_text(e)) {
    result_text(ctx, *text);
    return;
  }
  if (auto temporal = marked_temporal_blob(e)) {
    result_blob(ctx, *temporal);
    return;
  }
  if (const nlohmann::json* path = marked_path_elements(e)) {
    std::string blob(1, static_cast<char>(tag::kPath));
    blob += path->dump();
    result_blob(ctx, blob);
    return;
  }
  std::string blob(1, static_cast<char>(tag::kJsonValue));
  blob += e.dump();
  result_blob(ctx, blob);
}

// The parsed JSON array of a JSON text; nothing for NULL, non-text values,
// malformed JSON and JSON that is not an array. A list nested deeper than the
// JSON reader goes is an error: taken for no list, it would answer null.
FnResult<std::optional<nlohmann::json>> json_array_of_text(const SqliteValueRef& v) {
  using Out = std::optional<nlohmann::json>;
  if (v.kind != SqliteKind::Text) return Out{};
  auto j = parse_json_text(v.view());
  if (!j.ok()) {
    if (json_nests_too_deeply(v.view())) return make_err(std::move(j).error());
    return Out{};
  }
  if (!j->is_array()) return Out{};
  return Out(std::move(j).value());
}

// (JSON text, index): the element at the index, negative indexes counting
// from the end; NULL outside the list, for a NULL index or when the first
// argument is no list. An index that is no integer is a type error: reading
// 'a' or 1.5 as a position would answer with some other element.
FnStatus list_index_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef idx = arg_ref(argv, 1);
  if (idx.kind != SqliteKind::Integer && idx.kind != SqliteKind::Null)
    return make_err(std::string("TypeError: a list index must be an integer"));
  auto list = DALQ_TRY(json_array_of_text(arg_ref(argv, 0)));
  if (!list || idx.kind != SqliteKind::Integer) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const int64_t n = static_cast<int64_t>(list->size());
  const int64_t i = idx.i < 0 ? n + idx.i : idx.i;
  if (i < 0 || i >= n) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  result_json_element(ctx, (*list)[static_cast<size_t>(i)]);
  return Unit{};
}

// The value a JSON list or map text stands for as an element: a JSON value
// blob, or the path a marked path element holds. NULL for anything else.
FnStatus json_element_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind != SqliteKind::Text) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  auto j = parse_json_text(v.view());
  if (!j.ok()) return make_err(std::move(j).error());
  result_json_element(ctx, *j);
  return Unit{};
}

// The JSON text of a value whose JSON form is a list; the JSON text null for
// anything else (NULL included). Comprehensions walk this text with
// json_each: a list gives one row per element, null one row whose key is NULL.
// A value whose JSON form is a list: that text and the list read from it.
struct ListValue {
  std::string text;
  nlohmann::json list;
};

// The list a value holds; nothing for NULL, for a value that is no list and
// for a list text that does not read. A list too deep to read is an error:
// taken as no list it would answer wrongly.
Result<std::optional<ListValue>, std::string> read_list_value(const SqliteValueRef& v) {
  if (v.kind == SqliteKind::Null) return std::optional<ListValue>{};
  auto text = value_json_text(v);
  if (!text.ok()) return make_err(text.error().to_string());
  size_t i = 0;
  while (i < text->size() && is_json_space((*text)[i])) ++i;
  if (i == text->size() || (*text)[i] != '[') return std::optional<ListValue>{};
  auto list = parse_json_text(*text);
  if (!list.ok()) {
    if (json_nests_too_deeply(*text)) return make_err(std::move(list).error());
    return std::optional<ListValue>{};
  }
  return std::optional<ListValue>{ListValue{std::move(text).value(), std::move(list).value()}};
}

FnStatus list_json_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto read = read_list_value(arg_ref(argv, 0));
  if (!read.ok()) return make_err(std::move(read).error());
  if (!read->has_value()) {
    result_text(ctx, "null");
    return Unit{};
  }
  ListValue& v = **read;
  if (may_hold_nul_text(v.text)) result_text(ctx, marked_list_text(std::move(v.list)));
  else result_text(ctx, v.text);
  return Unit{};
}

// The JSON text an UNWIND walks with json_each: the elements of a list, none
// for NULL, and for any other value a list holding that value alone. The
// value's kind decides, never its text: a text spelling a list or a table
// name is one element. A graph reference has no JSON form: it is one null
// element, which the UNWIND reads back from the value itself.
FnStatus unwind_json_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) {
    result_text(ctx, "[]");
    return Unit{};
  }
  const uint8_t t = v.kind == SqliteKind::Blob && v.size > 0 ? v.data[0] : 0;
  if (v.kind == SqliteKind::Blob && v.size > 0 &&
      (t == tag::kNodeRef || t == tag::kRelationshipRef || t == tag::kPathRef)) {
    result_text(ctx, "[null]");
    return Unit{};
  }
  const bool stored_list =
      t == tag::kGenericList || t == tag::kStringList || (t >= tag::kBoolList && t <= tag::kFloat64List);
  const bool list = v.kind == SqliteKind::Blob && v.size > 0 &&
                    (stored_list || json_list_payload(std::span<const uint8_t>(v.data, v.size)).has_value());
  std::string text;
  if (list) {
    auto j = value_json_text(v);
    if (!j.ok()) return make_err(j.error().to_string());
    text = std::move(j).value();
  } else {
    // As the element of a list literal (dalq_value_to_element_json): nodes,
    // relationships, paths and temporal values keep their kind.
    const bool marked =
        v.kind == SqliteKind::Blob && (t == tag::kPath || t == tag::kNode || t == tag::kRelationship || is_temporal_blob(v));
    auto e = marked ? render_element_json(v) : value_json_text(v);
    if (!e.ok()) return make_err(e.error().to_string());
    text = "[" + std::move(e).value() + "]";
  }
  if (!may_hold_nul_text(text)) {
    result_text(ctx, text);
    return Unit{};
  }
  auto parsed = parse_json_text(text);
  if (!parsed.ok()) return make_err(std::move(parsed).error());
  result_text(ctx, marked_list_text(std::move(parsed).value()));
  return Unit{};
}

// The JSON text of a list to walk with json_each, its texts holding a NUL
// marked; any other value as it is.
FnStatus list_walk_json_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind != SqliteKind::Text || !may_hold_nul_text(v.view())) {
    sqlite3_result_value(ctx, argv[0]);
    return Unit{};
  }
  auto list = parse_json_text(v.view());
  if (!list.ok() || !list->is_array()) sqlite3_result_value(ctx, argv[0]);
  else result_text(ctx, marked_list_text(std::move(list).value()));
  return Unit{};
}

// The members of JSON arrays (or objects), in argument order, as one array
// (object) text; the arguments are texts that json_array (json_object) made.
FnStatus json_concat_impl(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out;
  char close = ']';
  for (int i = 0; i < argc; ++i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    const std::string_view text(p ? p : "", p ? static_cast<size_t>(sqlite3_value_bytes(argv[i])) : 0);
    size_t lo = 0, hi = text.size();
    while (lo < hi && is_json_space(text[lo])) ++lo;
    while (hi > lo && is_json_space(text[hi - 1])) --hi;
    if (hi - lo < 2 || (text[lo] != '[' && text[lo] != '{'))
      return make_err(std::string("dalq_json_concat: argument is not a JSON array or object"));
    if (i == 0) {
      out += text[lo];
      close = text[lo] == '[' ? ']' : '}';
    }
    const std::string_view inner = text.substr(lo + 1, hi - lo - 2);
    if (inner.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    if (out.size() > 1) out += ',';
    out += inner;
  }
  if (out.empty()) out += '[';
  out += close;
  result_text(ctx, out);
  return Unit{};
}

// ---- cosine similarity ------------------------------------------------------------

constexpr const char* kCosinePrefix = "Invalid input for 'vector.similarity.cosine()': ";

// Built by fmt: GCC 12 takes `std::string(prefix) + "long literal"` at -O2 for
// a write past the string's inline buffer (-Warray-bounds) in some builds.
std::string cosine_arg_error(char label) {
  return fmt::format("{}Argument {} is not a valid vector for this similarity function.", kCosinePrefix, label);
}
std::string cosine_dim_error() {
  return fmt::format("{}The supplied vectors do not have the same number of dimensions.", kCosinePrefix);
}

// The parsed constant argument, kept as auxiliary data of argument 1.
struct CachedCosineArg {
  bool none = false;
  std::vector<double> v;
  double norm = 0;
};

void free_cached(void* p) { delete static_cast<CachedCosineArg*>(p); }

bool numbers_to_vector(const nlohmann::json& j, std::vector<double>& out) {
  if (!j.is_array()) return false;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_number()) return false;
    out.push_back(e.get<double>());
  }
  return true;
}

// The general route: nullopt for a null vector.
FnResult<std::optional<std::vector<double>>> cosine_vector_argument(const SqliteValueRef& v, char label) {
  using Out = std::optional<std::vector<double>>;
  std::vector<double> out;
  switch (v.kind) {
    case SqliteKind::Null: return Out{};
    case SqliteKind::Integer:
    case SqliteKind::Real: return make_err(cosine_arg_error(label));
    case SqliteKind::Text: {
      if (!is_valid_utf8(v.span())) return make_err(invalid_utf8_text());
      auto j = parse_json_text(v.view());
      if (!j.ok()) return make_err(cosine_arg_error(label));
      if (j->is_null()) return Out{};
      if (!numbers_to_vector(*j, out)) return make_err(cosine_arg_error(label));
      break;
    }
    case SqliteKind::Blob: {
      auto pv = decode_property_blob(v.span());
      if (pv.ok()) {
        bool ok = false;
        if (pv->kind() == ValueKind::Null) return Out{};
        if (pv->kind() == ValueKind::List) {
          const PropertyList& l = std::get<PropertyList>(pv->v);
          ok = true;
          if (const auto* g = std::get_if<std::vector<PropertyValue>>(&l.slots)) {
            for (const auto& e : *g) {
              if (e.kind() == ValueKind::Integer) out.push_back(static_cast<double>(std::get<int64_t>(e.v)));
              else if (e.kind() == ValueKind::Float) out.push_back(std::get<double>(e.v));
              else ok = false;
            }
          } else if (const auto* ints = std::get_if<std::vector<std::optional<int64_t>>>(&l.slots)) {
            for (const auto& e : *ints) {
              if (e) out.push_back(static_cast<double>(*e));
              else ok = false;
            }
          } else if (const auto* fl = std::get_if<std::vector<std::optional<double>>>(&l.slots)) {
            for (const auto& e : *fl) {
              if (e) out.push_back(*e);
              else ok = false;
            }
          } else {
            ok = false;
          }
        } else if (pv->kind() == ValueKind::Vector) {
          const VectorValue& vec = std::get<VectorValue>(pv->v);
          ok = true;
          auto cur = vector_value_iter(vec);
          while (auto c = vector_value_next(cur)) {
            const bool is_int = c->type == VectorCoordType::I8 || c->type == VectorCoordType::I16 ||
                                c->type == VectorCoordType::I32 || c->type == VectorCoordType::I64;
            out.push_back(is_int ? static_cast<double>(c->i) : c->f);
          }
        }
        if (!ok) return make_err(cosine_arg_error(label));
      } else {
        auto payload = DALQ_TRY(json_payload_of_blob(v.span()));
        if (!payload || !numbers_to_vector(*payload, out)) return make_err(cosine_arg_error(label));
      }
      break;
    }
  }
  for (double d : out) {
    if (!std::isfinite(d)) return make_err(cosine_arg_error(label));
  }
  return Out{std::move(out)};
}

FnResult<double> cosine_score(double dot, double sum_sq, double norm_b) {
  const double s = dot / (std::sqrt(sum_sq) * norm_b);
  if (!std::isfinite(s)) return make_err(std::string(kCosinePrefix) + "cosine score is not finite.");
  return std::clamp((s + 1.0) * 0.5, 0.0, 1.0);
}

struct Accum {
  double dot = 0;
  double sum_sq = 0;
};

// The text route over a JSON array text (starting at "[" after white space).
FnResult<Accum> cosine_text_route(std::string_view t, const std::vector<double>& b) {
  size_t i = 0;
  const auto skip = [&] {
    while (i < t.size() && is_json_space(t[i])) ++i;
  };
  skip();
  if (i >= t.size() || t[i] != '[') return make_err(cosine_arg_error('a'));
  ++i;
  skip();
  if (i < t.size() && t[i] == ']') return make_err(cosine_arg_error('a'));
  Accum acc;
  size_t n = 0;
  while (true) {
    const size_t start = i;
    while (i < t.size() && !is_json_space(t[i]) && t[i] != ',' && t[i] != ']') ++i;
    const std::string_view tok = t.substr(start, i - start);
    if (!is_json_number_token(tok)) return make_err(cosine_arg_error('a'));
    const auto d = parse_float_text(tok);
    if (!d || !std::isfinite(*d)) return make_err(cosine_arg_error('a'));
    if (n < b.size()) acc.dot += *d * b[n];
    acc.sum_sq += *d * *d;
    ++n;
    skip();
    if (i >= t.size()) return make_err(cosine_arg_error('a'));
    if (t[i] == ',') {
      if (n >= b.size()) return make_err(cosine_dim_error());
      ++i;
      skip();
      continue;
    }
    if (t[i] != ']') return make_err(cosine_arg_error('a'));
    ++i;
    skip();
    if (i != t.size()) return make_err(cosine_arg_error('a'));
    if (n < b.size()) return make_err(cosine_dim_error());
    return acc;
  }
}

// The typed-list route over a stored Int64 (0x37) or Float64 (0x38) list.
FnResult<Accum> cosine_typed_route(std::span<const uint8_t> blob, const std::vector<double>& b) {
  if (blob.size() <= 8) return make_err(cosine_arg_error('a'));
  const bool is_float = blob[0] == tag::kFloat64List;
  const uint32_t count = get_u32_le(blob.data() + 1);
  const uint32_t nulls = get_u32_le(blob.data() + 5);
  if (count != b.size()) return make_err(cosine_dim_error());
  if (count < 1 || count < nulls) return make_err(cosine_arg_error('a'));
  const size_t bitmap = nulls != 0 ? (static_cast<size_t>(count) + 7) / 8 : 0;
  if (blob.size() != 9 + bitmap + 8 * static_cast<size_t>(count)) return make_err(cosine_arg_error('a'));
  const uint8_t* bits = blob.data() + 9;
  const uint8_t* p = bits + bitmap;
  Accum acc;
  for (uint32_t i = 0; i < count; ++i, p += 8) {
    if (bitmap != 0 && ((bits[i / 8] >> (i % 8)) & 1) == 0) return make_err(cosine_arg_error('a'));
    const double d = is_float ? get_f64_le(p) : static_cast<double>(static_cast<int64_t>(get_u64_le(p)));
    if (!std::isfinite(d)) return make_err(cosine_arg_error('a'));
    acc.dot += d * b[i];
    acc.sum_sq += d * d;
  }
  return acc;
}

FnStatus cosine_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef a = arg_ref(argv, 0);
  if (a.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const auto* cached = static_cast<const CachedCosineArg*>(sqlite3_get_auxdata(ctx, 1));
  // A freshly parsed argument is used for this row and then handed to SQLite,
  // which keeps it for the next rows while the argument is constant.
  std::unique_ptr<CachedCosineArg> fresh;
  if (cached == nullptr) {
    auto vec = DALQ_TRY(cosine_vector_argument(arg_ref(argv, 1), 'b'));
    fresh = std::make_unique<CachedCosineArg>();
    if (!vec) {
      fresh->none = true;
    } else {
      double sum = 0;
      for (double d : *vec) sum += d * d;
      if (!(sum > 0) || !std::isfinite(sum)) return make_err(cosine_arg_error('b'));
      fresh->norm = std::sqrt(sum);
      fresh->v = std::move(*vec);
    }
    cached = fresh.get();
  }
  struct HandOver {
    sqlite3_context* ctx;
    std::unique_ptr<CachedCosineArg>& owned;
    ~HandOver() {
      if (owned) sqlite3_set_auxdata(ctx, 1, owned.release(), free_cached);
    }
  } hand_over{ctx, fresh};
  if (cached->none) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const std::vector<double>& b = cached->v;
  Accum acc;
  bool routed = false;
  if (a.kind == SqliteKind::Integer || a.kind == SqliteKind::Real) return make_err(cosine_arg_error('a'));
  if (a.kind == SqliteKind::Text) {
    DALQ_TRY(check_text_utf8(a));
    const std::string_view t = a.view();
    size_t k = 0;
    while (k < t.size() && is_json_space(t[k])) ++k;
    if (k < t.size() && t[k] == '[') {
      acc = DALQ_TRY(cosine_text_route(t, b));
      routed = true;
    }
  } else if (a.kind == SqliteKind::Blob && a.size > 0) {
    const uint8_t t0 = a.data[0];
    if (auto payload = json_list_payload(a.span())) {
      acc = DALQ_TRY(cosine_text_route(*payload, b));
      routed = true;
    } else if (t0 == tag::kInt64List || t0 == tag::kFloat64List) {
      acc = DALQ_TRY(cosine_typed_route(a.span(), b));
      routed = true;
    } else if (t0 == '[') {
      acc = DALQ_TRY(cosine_text_route(a.view(), b));
      routed = true;
    }
  }
  if (!routed) {
    auto vec = DALQ_TRY(cosine_vector_argument(a, 'a'));
    if (!vec) {
      sqlite3_result_null(ctx);
      return Unit{};
    }
    if (vec->size() != b.size()) return make_err(cosine_dim_error());
    for (size_t i = 0; i < vec->size(); ++i) {
      acc.dot += (*vec)[i] * b[i];
      acc.sum_sq += (*vec)[i] * (*vec)[i];
    }
  }
  if (!(acc.sum_sq > 0) || !std::isfinite(acc.sum_sq)) return make_err(cosine_arg_error('a'));
  const double score = DALQ_TRY(cosine_score(acc.dot, acc.sum_sq, cached->norm));
  sqlite3_result_double(ctx, score);
  return Unit{};
}

// ---- reduce(): lists held while they are folded ------------------------

// The lists reduce() folds, by handle, each element kept as the JSON text of
// a list holding it alone, which json_each reads as a comprehension reads
// the element: a fold reads each element once, however long the list. A
// fold releases its list at its end; a statement that fails on the way
// leaves its lists until the store is full, when the oldest go. Folds nest
// no deeper than expressions do, far below the store's size.
class HeldLists {
 public:
  int64_t hold(std::vector<std::string> elements) {
    const int64_t h = next_++;
    lists_.emplace(h, std::move(elements));
    while (lists_.size() > kMax) lists_.erase(lists_.begin());
    return h;
  }
  const std::vector<std::string>* find(int64_t h) const {
    auto it = lists_.find(h);
    return it == lists_.end() ? nullptr : &it->second;
  }
  void release(int64_t h) { lists_.erase(h); }

 private:
  static constexpr std::size_t kMax = 1024;
  std::map<int64_t, std::vector<std::string>> lists_;
  int64_t next_ = 1;
};

// Each of the four functions owns a reference to the connection's store.
using HeldStore = std::shared_ptr<HeldLists>;
HeldLists& held_lists(sqlite3_context* ctx) { return **static_cast<HeldStore*>(sqlite3_user_data(ctx)); }

// A list value held for a fold: its handle; NULL for null and for a value
// that is no list (the fold then gives null, as a comprehension over it does).
FnStatus list_hold_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto read = read_list_value(arg_ref(argv, 0));
  if (!read.ok()) return make_err(std::move(read).error());
  if (!read->has_value()) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  nlohmann::json& list = (*read)->list;
  std::vector<std::string> elements;
  elements.reserve(list.size());
  for (nlohmann::json& e : list) {
    nlohmann::json one = nlohmann::json::array();
    one.push_back(std::move(e));
    elements.push_back(marked_list_text(std::move(one)));
  }
  sqlite3_result_int64(ctx, held_lists(ctx).hold(std::move(elements)));
  return Unit{};
}

const std::vector<std::string>* held_list(sqlite3_context* ctx, sqlite3_value* handle) {
  if (sqlite3_value_type(handle) != SQLITE_INTEGER) return nullptr;
  return held_lists(ctx).find(sqlite3_value_int64(handle));
}

FnStatus list_held_size_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* list = held_list(ctx, argv[0]);
  if (list == nullptr) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  sqlite3_result_int64(ctx, static_cast<int64_t>(list->size()));
  return Unit{};
}

// The element at a position as a one-element JSON list; NULL past the end.
FnStatus list_held_json_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* list = held_list(ctx, argv[0]);
  if (list == nullptr && sqlite3_value_type(argv[0]) == SQLITE_INTEGER)
    return make_err(std::string("a list that reduce() folds is no longer held"));
  const int64_t i = sqlite3_value_int64(argv[1]);
  if (list == nullptr || sqlite3_value_type(argv[1]) != SQLITE_INTEGER || i < 0 ||
      i >= static_cast<int64_t>(list->size())) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  result_text(ctx, (*list)[static_cast<size_t>(i)]);
  return Unit{};
}

// Lets the list go; the fold's value passes through unchanged.
FnStatus list_release_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER) held_lists(ctx).release(sqlite3_value_int64(argv[0]));
  sqlite3_result_value(ctx, argv[1]);
  return Unit{};
}

// ---- map projections --------------------------------------------------

// The JSON object a map projection's .* starts from: a node's or a
// relationship's properties, or a map's entries.
FnResult<nlohmann::json> projected_object(const SqliteValueRef& v) {
  const std::string wrong = "TypeError: a map projection's .* reads a node, a relationship or a map";
  if (v.kind == SqliteKind::Blob && v.size > 0) {
    const uint8_t t = v.data[0];
    if (t == tag::kNodeRef || t == tag::kRelationshipRef)
      return make_err(std::string(
          "a map projection's .* of a node or relationship carried as a value is not supported yet; name its "
          "properties (n {.name, .age}) or project properties(n) before it is carried"));
    auto j = json_payload_of_blob(v.span());
    if (!j.ok()) return make_err(std::move(j).error());
    if (!*j || !(*j)->is_object()) return make_err(wrong);
    nlohmann::json& o = **j;
    if (t == tag::kNode || t == tag::kRelationship || is_typed_node(o) || is_typed_relationship(o)) {
      auto p = o.find("properties");
      if (p == o.end() || !p->is_object()) return nlohmann::json::object();
      return std::move(*p);
    }
    if (o.contains(kTypeMarkerKey)) return make_err(wrong);
    return std::move(o);
  }
  return make_err(wrong);
}

// (value, map): the entries of the map over the value's properties or
// entries; NULL for a null value. The map is the projection's own, a map
// value or its JSON text.
FnStatus map_merge_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef a = arg_ref(argv, 0);
  if (a.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  nlohmann::json out = DALQ_TRY(projected_object(a));
  const SqliteValueRef b = arg_ref(argv, 1);
  std::optional<nlohmann::json> extra;
  if (b.kind == SqliteKind::Text) {
    auto j = parse_json_text(b.view());
    if (!j.ok()) return make_err(std::move(j).error());
    extra = std::move(j).value();
  } else if (b.kind == SqliteKind::Blob) {
    auto j = json_payload_of_blob(b.span());
    if (!j.ok()) return make_err(std::move(j).error());
    extra = std::move(*j);
  }
  if (!extra || !extra->is_object()) return make_err(std::string("internal error: a map projection's entries are no map"));
  for (auto& [k, val] : extra->items()) out[k] = std::move(val);
  std::string blob(1, static_cast<char>(tag::kJsonValue));
  blob += out.dump();
  result_blob(ctx, blob);
  return Unit{};
}

}  // namespace

DALQ_SQL_BODY(fn_map_merge, map_merge_impl)

namespace {
DALQ_SQL_BODY(fn_list_hold, list_hold_impl)
DALQ_SQL_BODY(fn_list_held_size, list_held_size_impl)
DALQ_SQL_BODY(fn_list_held_json, list_held_json_impl)
DALQ_SQL_BODY(fn_list_release, list_release_impl)
}  // namespace

DALQ_SQL_BODY(fn_substring, substring_impl)
DALQ_SQL_BODY(fn_list_slice, list_slice_impl)
DALQ_SQL_BODY(fn_size, size_impl)
DALQ_SQL_BODY(fn_reverse, reverse_impl)
DALQ_SQL_BODY(fn_split, split_impl)
DALQ_SQL_BODY(fn_split_part, split_part_impl)
DALQ_SQL_BODY(fn_list_index, list_index_impl)
DALQ_SQL_BODY(fn_list_json, list_json_impl)
DALQ_SQL_BODY(fn_json_element, json_element_impl)
DALQ_SQL_BODY(fn_list_walk_json, list_walk_json_impl)
DALQ_SQL_BODY(fn_unwind_json, unwind_json_impl)
DALQ_SQL_BODY(fn_json_concat, json_concat_impl)
DALQ_SQL_BODY(fn_vector_similarity_cosine, cosine_impl)

}  // namespace dalq::sqlfn

namespace dalq {

Status<std::string> register_list_fold_functions(sqlite3* db) {
  auto store = std::make_shared<sqlfn::HeldLists>();
  struct Fn {
    const char* name;
    int args;
    void (*body)(sqlite3_context*, int, sqlite3_value**);
  };
  // Not deterministic: a hold of a constant list would otherwise be made
  // once for the statement and released by the first fold.
  static constexpr Fn kFns[] = {
      {"dalq_cypher_list_hold", 1, stop_checked<sqlfn::fn_list_hold>},
      {"dalq_cypher_list_held_size", 1, stop_checked<sqlfn::fn_list_held_size>},
      {"dalq_cypher_list_held_json", 2, stop_checked<sqlfn::fn_list_held_json>},
      {"dalq_cypher_list_release", 2, sqlfn::fn_list_release},  // frees: never skipped
  };
  for (const Fn& f : kFns) {
    // SQLite frees the reference when the function goes (and when the
    // registration fails).
    const int rc = sqlite3_create_function_v2(
        db, f.name, f.args, SQLITE_UTF8 | kSqlFnInnocuous, new sqlfn::HeldStore(store), f.body, nullptr, nullptr,
        [](void* p) { delete static_cast<sqlfn::HeldStore*>(p); });
    if (rc != SQLITE_OK) {
      const char* m = sqlite3_errmsg(db);
      return make_err(std::string(m != nullptr ? m : "function registration failed"));
    }
  }
  return Unit{};
}

}  // namespace dalq
