// Three-valued equality, ordering comparisons, boolean connectives, list
// quantifiers and the ORDER BY key.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/backends/default/functions/function_bodies.h"
#include "core/backends/default/functions/function_support.h"
#include "types/codec/property_codec.h"
#include "types/json_reader.h"
#include "types/runtime_blobs.h"
#include "types/sort_key.h"
#include "types/temporal/temporal_calendar.h"
#include "types/text_bytes.h"

namespace dalq::sqlfn {
namespace {

// ---- equality ----------------------------------------------------------------

struct PathElement {
  // When kind is not Other, kind and id alone settle equality and json stays null.
  PathElementId id;
  nlohmann::json json;  // when id.kind is Other
};

// One decoded side of an equality test. Only the fields that belong to k carry meaning; the rest
// keep their defaults. For Text and Raw, bytes is a view into the argument, so an operand must not
// outlive the value it was built from.
struct EqOperand {
  enum class K : uint8_t { Null, Integer, Float, Text, Bool, NaN, Node, Relationship, Path, Json, Raw };
  K k = K::Null;
  int64_t i = 0;  // Integer, Node and Relationship ids
  double f = 0;
  bool b = false;
  std::string_view bytes;  // Text, Raw
  nlohmann::json json;
  std::vector<PathElement> path;
};

// Consumes its input: elements of kind Other are moved out of the array, so the caller must not
// read elements afterwards.
void set_path_operand(EqOperand& o, nlohmann::json& elements) {
  o.k = EqOperand::K::Path;
  o.path.reserve(elements.size());
  for (auto& e : elements) {
    PathElement pe;
    // The id has to be read before the move below empties e.
    pe.id = path_element_id(e);
    if (pe.id.kind == PathElementId::Kind::Other) pe.json = std::move(e);
    o.path.push_back(std::move(pe));
  }
}

// Sorts a SQL value into one of the kinds of EqOperand. For blobs the order of tests matters:
// one-byte booleans, then tagged forms, then whatever has a JSON payload, and raw bytes as the
// last resort. A malformed text, entity or path is returned as an error instead of a kind that
// compares unequal.
FnResult<EqOperand> equality_operand(const SqliteValueRef& v) {
  EqOperand o;
  switch (v.kind) {
    case SqliteKind::Null: return o;
    case SqliteKind::Integer: o.k = EqOperand::K::Integer; o.i = v.i; return o;
    case SqliteKind::Real: o.k = EqOperand::K::Float; o.f = v.f; return o;
    case SqliteKind::Text:
      DALQ_TRY(check_text_utf8(v));
      o.k = EqOperand::K::Text;
      o.bytes = v.view();
      return o;
    case SqliteKind::Blob: break;
  }
  const auto bytes = v.span();
  // The size test is what tells a boolean from a longer blob whose first byte happens to be 0x00
  // or 0x01.
  if (bytes.size() == 1 && bytes[0] <= 0x01) {
    o.k = EqOperand::K::Bool;
    o.b = bytes[0] == 0x01;
    return o;
  }
  if (!bytes.empty()) {
    const uint8_t t = bytes[0];
    // NaN travels as a tagged blob because SQLite turns a NaN REAL into NULL.
    if (t == tag::kNaN) {
      o.k = EqOperand::K::NaN;
      return o;
    }
    // Just the id is kept, so two snapshots of node 7 with different properties are still equal.
    if (t == tag::kNode || t == tag::kRelationship) {
      o.k = t == tag::kNode ? EqOperand::K::Node : EqOperand::K::Relationship;
      o.i = DALQ_TRY(entity_json_id(bytes));
      return o;
    }
    // A reference (startNode(r) as a value) is the entity it names: equal
    // to that node taken out of a list, not to its id.
    if (t == tag::kNodeRef || t == tag::kRelationshipRef) {
      o.k = t == tag::kNodeRef ? EqOperand::K::Node : EqOperand::K::Relationship;
      o.i = DALQ_TRY(entity_ref_id(bytes));
      return o;
    }
    // The JSON text starts after the tag byte. Text that does not parse, or parses to something
    // other than an array, stops the comparison with an error.
    if (t == tag::kPath) {
      auto parsed = parse_json_text(as_text(bytes.subspan(1)));
      if (!parsed.ok()) return make_err(std::move(parsed).error());
      if (!parsed->is_array()) return make_err(std::string("path JSON payload must be an array"));
      set_path_operand(o, *parsed);
      return o;
    }
  }
  auto payload = DALQ_TRY(json_payload_of_blob(bytes));
  if (payload) {
    // A path marked as a list element is still that path.
    if (const nlohmann::json* marked = marked_path_elements(*payload)) {
      // marked points into the payload and is const, while set_path_operand moves elements out,
      // hence the copy.
      nlohmann::json elements = *marked;
      set_path_operand(o, elements);
      return o;
    }
    // So is a node or relationship taken out of a list or map.
    const bool node = is_typed_node(*payload);
    if (node || is_typed_relationship(*payload))
      if (auto id = entity_json_identity(*payload)) {
        // An object that looks like an entity but yields no identity is not rejected: it falls
        // through and is compared as ordinary JSON.
        o.k = node ? EqOperand::K::Node : EqOperand::K::Relationship;
        o.i = *id;
        return o;
      }
    o.k = EqOperand::K::Json;
    o.json = std::move(*payload);
    return o;
  }
  // No JSON form exists for this blob, so it equals another raw blob with exactly the same bytes
  // and nothing else.
  o.k = EqOperand::K::Raw;
  o.bytes = v.view();
  return o;
}

// nullopt is unknown.
std::optional<bool> operands_equal(const EqOperand& a, const EqOperand& b) {
  using K = EqOperand::K;
  // Null is tested before NaN, so null against NaN is unknown, while NaN against anything else is
  // false, itself included.
  if (a.k == K::Null || b.k == K::Null) return std::nullopt;
  if (a.k == K::NaN) return false;
  switch (b.k) {
    case K::Bool: return a.k == K::Bool && a.b == b.b;
    case K::Integer:
      if (a.k == K::Integer) return a.i == b.i;
      // Integer and float meet as doubles, so 1 equals 1.0. Two integers take the exact branch
      // above, since a double cannot tell 9007199254740993 from 9007199254740992.
      if (a.k == K::Float) return a.f == static_cast<double>(b.i);
      return false;
    case K::Float:
      if (a.k == K::Integer) return static_cast<double>(a.i) == b.f;
      if (a.k == K::Float) return a.f == b.f;
      return false;
    case K::Text: return a.k == K::Text && a.bytes == b.bytes;
    case K::Node:
    case K::Relationship: return a.k == b.k && a.i == b.i;
    case K::Path: {
      // Paths of different length are unequal without a look at their elements.
      if (a.k != K::Path || a.path.size() != b.path.size()) return false;
      bool unknown = false;
      for (size_t n = 0; n < a.path.size(); ++n) {
        const PathElement& x = a.path[n];
        const PathElement& y = b.path[n];
        if (x.id.kind != y.id.kind) return false;
        // Nodes and relationships are settled by id. Elements of kind Other go on to a JSON
        // comparison, which may be unknown.
        if (x.id.kind != PathElementId::Kind::Other) {
          if (x.id.id != y.id.id) return false;
          continue;
        }
        const auto r = json_value_equals(x.json, y.json);
        // An unknown element does not end the loop, because a later mismatch still makes the whole
        // path unequal. Unknown is the answer only when no element is known to differ.
        if (!r) unknown = true;
        else if (!*r) return false;
      }
      if (unknown) return std::nullopt;
      return true;
    }
    case K::Json:
      if (a.k != K::Json) return false;
      // May itself be unknown, and that is passed on unchanged.
      return json_value_equals(a.json, b.json);
    case K::Raw: return a.k == K::Raw && a.bytes == b.bytes;
    case K::NaN: return false;
    case K::Null: break;
  }
  return std::nullopt;
}

bool is_plain_number(const SqliteValueRef& v) { return v.kind == SqliteKind::Integer || v.kind == SqliteKind::Real; }
double plain_double(const SqliteValueRef& v) { return v.kind == SqliteKind::Integer ? static_cast<double>(v.i) : v.f; }

// The equality behind =, <> and IN. nullopt means unknown and is kept apart from an error, which
// ends the call.
FnResult<std::optional<bool>> cypher_equals(const SqliteValueRef& a, const SqliteValueRef& b) {
  // Plain scalars are compared without building operands: the common case.
  if (a.kind == SqliteKind::Integer && b.kind == SqliteKind::Integer) return std::optional<bool>(a.i == b.i);
  // At least one side is REAL here, as the integer pair has already returned.
  if (is_plain_number(a) && is_plain_number(b)) {
    // An INTEGER meets a REAL as a float; an infinity equals itself.
    return std::optional<bool>(plain_double(a) == plain_double(b));
  }
  // Both sides are decoded before any comparison, so a malformed argument is an error even when
  // the other side is null.
  const EqOperand x = DALQ_TRY(equality_operand(a));
  const EqOperand y = DALQ_TRY(equality_operand(b));
  return operands_equal(x, y);
}

// Gives integer 1 or 0, not the one-byte boolean blob that the connectives further down read.
FnStatus eq_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto r = DALQ_TRY(cypher_equals(arg_ref(argv, 0), arg_ref(argv, 1)));
  if (r) sqlite3_result_int(ctx, *r ? 1 : 0);
  else sqlite3_result_null(ctx);
  return Unit{};
}

// Negates a known answer and leaves unknown as NULL. Since NaN equals nothing, NaN <> NaN gives 1.
FnStatus ne_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto r = DALQ_TRY(cypher_equals(arg_ref(argv, 0), arg_ref(argv, 1)));
  if (r) sqlite3_result_int(ctx, *r ? 0 : 1);
  else sqlite3_result_null(ctx);
  return Unit{};
}

// ---- list membership -------------------------------------------------------------

// A JSON list element as the SQL value json_each gives for it.
SqliteValue json_element_value(const nlohmann::json& e) {
  // Elements must come out in the same forms as column values, because cypher_equals picks its
  // rules from the SQL kind and the blob tag.
  switch (e.type()) {
    case nlohmann::json::value_t::null: return SqliteValue::null();
    case nlohmann::json::value_t::boolean: return SqliteValue::blob(bool_blob(e.get<bool>()));
    case nlohmann::json::value_t::number_integer: return SqliteValue::integer(e.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = e.get<uint64_t>();
      // nlohmann stores parsed non-negative integers as unsigned. Those up to 9223372036854775807
      // stay integers; 9223372036854775808 no longer fits int64_t and becomes a REAL.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return SqliteValue::integer(static_cast<int64_t>(u));
      return SqliteValue::real(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return SqliteValue::real(e.get<double>());
    case nlohmann::json::value_t::string: return SqliteValue::text(e.get<std::string>());
    default: break;
  }
  // Arrays and objects arrive here. A marked temporal value has to become its blob first, or it
  // would be compared as a plain JSON object.
  if (auto temporal = marked_temporal_blob(e)) return SqliteValue::blob(std::move(*temporal));
  // The tag byte makes this a JSON value blob, so equality_operand can still recognise a marked
  // path or a typed node or relationship inside it.
  return SqliteValue::blob(std::string(1, static_cast<char>(tag::kJsonValue)) + e.dump());
}

// x IN list: 1 when an element equals x, NULL when none does but some
// comparison is unknown, else 0. A NULL list, or one whose JSON form is not an
// array, gives NULL. A text that is itself a JSON array or object is read as
// that JSON; any other value through its JSON rendering.
FnStatus in_list_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef x = arg_ref(argv, 0);
  const SqliteValueRef l = arg_ref(argv, 1);
  if (l.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  std::optional<nlohmann::json> list;
  // The text '[1,2]' is used as a list. The text '5' also parses, but it is neither array nor
  // object, so it is left to the JSON rendering below.
  if (l.kind == SqliteKind::Text) {
    auto j = parse_json_text(l.view());
    if (j.ok() && (j->is_array() || j->is_object())) list = std::move(j).value();
  }
  if (!list) {
    auto text = value_json_text(l);
    if (!text.ok()) return make_err(text.error().to_string());
    auto j = parse_json_text(*text);
    if (j.ok()) list = std::move(j).value();
    // A list too deep to read is an error, not a list the value is not in.
    else if (json_nests_too_deeply(*text)) return make_err(std::move(j).error());
  }
  // Covers objects, scalars and renderings that did not parse.
  if (!list || !list->is_array()) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  bool unknown = false;
  // The first match wins even after an unknown: 3 IN [1,null,3] gives 1, 3 IN [1,null] gives NULL
  // and 3 IN [1,2] gives 0. An empty list runs no comparison, so even null IN [] gives 0.
  for (const auto& e : *list) {
    const SqliteValue v = json_element_value(e);
    const auto r = DALQ_TRY(cypher_equals(x, v.as_ref()));
    if (!r) unknown = true;
    else if (*r) {
      sqlite3_result_int(ctx, 1);
      return Unit{};
    }
  }
  if (unknown) sqlite3_result_null(ctx);
  else sqlite3_result_int(ctx, 0);
  return Unit{};
}

// ---- ordering ----------------------------------------------------------------

struct OrdOperand {
  // Values are ordered within one kind, with Integer and Float sharing one number line.
  // NotOrderable takes the rest, such as maps, entities, paths and durations.
  enum class K : uint8_t {
    Null, Integer, Float, Text, Bool, NaN, Date, LocalTime, ZonedTime, LocalDateTime, ZonedDateTime, List,
    NotOrderable
  };
  K k = K::Null;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string_view text;  // into the argument or into the parsed JSON (stable)
  // A date keeps its day in k1 and a time its nanoseconds. Date-times use both, day in k1 and
  // nanoseconds in k2, so k1 must be compared first.
  int64_t k1 = 0, k2 = 0;  // temporal keys
  std::vector<OrdOperand> list;
};

bool has_identity_member(const nlohmann::json& e) {
  return e.is_object() && (e.contains("identity") || e.contains("id"));
}

// Builds operands recursively for nested lists. Strings are viewed, not copied, so j must stay
// alive and unmodified as long as the result is in use.
OrdOperand json_to_order_value(const nlohmann::json& j) {
  OrdOperand o;
  using K = OrdOperand::K;
  switch (j.type()) {
    case nlohmann::json::value_t::null: return o;
    case nlohmann::json::value_t::boolean: o.k = K::Bool; o.b = j.get<bool>(); return o;
    case nlohmann::json::value_t::number_integer: o.k = K::Integer; o.i = j.get<int64_t>(); return o;
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      // The same limit as in json_element_value: anything above the int64_t maximum is ordered as
      // a float.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        o.k = K::Integer;
        o.i = static_cast<int64_t>(u);
      } else {
        o.k = K::Float;
        o.f = static_cast<double>(u);
      }
      return o;
    }
    case nlohmann::json::value_t::number_float: o.k = K::Float; o.f = j.get<double>(); return o;
    case nlohmann::json::value_t::string:
      o.k = K::Text;
      o.text = j.get_ref<const std::string&>();
      return o;
    case nlohmann::json::value_t::array: {
      // A serialised path (node, rel, node, ...) is not orderable.
      if (j.size() > 2 && j.size() % 2 == 1) {
        // Only odd lengths from three up get this test, and one element without an identity or id
        // member is enough to keep the array an ordinary list.
        bool all_entities = true;
        for (const auto& e : j) all_entities = all_entities && has_identity_member(e);
        if (all_entities) {
          o.k = K::NotOrderable;
          return o;
        }
      }
      o.k = K::List;
      o.list.reserve(j.size());
      for (const auto& e : j) o.list.push_back(json_to_order_value(e));
      return o;
    }
    default: o.k = K::NotOrderable; return o;
  }
}

// `doc` keeps the parsed JSON alive for the text views of list elements.
FnResult<OrdOperand> ordering_operand(const SqliteValueRef& v, nlohmann::json& doc) {
  // Starts as Null, which is what a SQL NULL returns.
  OrdOperand o;
  using K = OrdOperand::K;
  switch (v.kind) {
    case SqliteKind::Null: return o;
    case SqliteKind::Integer: o.k = K::Integer; o.i = v.i; return o;
    case SqliteKind::Real: o.k = K::Float; o.f = v.f; return o;
    case SqliteKind::Text:
      DALQ_TRY(check_text_utf8(v));
      o.k = K::Text;
      o.text = v.view();
      return o;
    case SqliteKind::Blob: break;
  }
  const auto bytes = v.span();
  // From here on an early return means not orderable, unless a branch below sets another kind.
  o.k = K::NotOrderable;
  if (bytes.empty()) return o;
  const uint8_t t = bytes[0];
  if (bytes.size() == 1 && t <= 0x01) {
    o.k = K::Bool;
    o.b = t == 0x01;
    return o;
  }
  if (t == tag::kNaN) {
    o.k = K::NaN;
    return o;
  }
  // This range test relies on the temporal tags being contiguous from kDate to kDuration.
  if (t >= tag::kDate && t <= tag::kDuration) {
    auto pv = decode_property_blob(bytes);
    if (!pv.ok()) return make_err(pv.error().to_string());
    switch (pv->kind()) {
      case ValueKind::Date: o.k = K::Date; o.k1 = epoch_day(std::get<DateValue>(pv->v)); break;
      case ValueKind::LocalTime: o.k = K::LocalTime; o.k1 = nanos_of_day(std::get<LocalTimeValue>(pv->v)); break;
      // Zoned times are keyed by their UTC time, so 12:00+02:00 and 11:00+01:00 both stand for
      // 10:00 UTC and compare as equal.
      case ValueKind::ZonedTime: o.k = K::ZonedTime; o.k1 = utc_nanos_of_day(std::get<ZonedTimeValue>(pv->v)); break;
      case ValueKind::LocalDateTime: {
        const DayNanos dn = local_day_nanos(std::get<LocalDateTimeValue>(pv->v));
        o.k = K::LocalDateTime;
        o.k1 = dn.day;
        o.k2 = dn.nanos;
        break;
      }
      case ValueKind::ZonedDateTime: {
        // As with zoned times, the key is the UTC instant, so the offset can move the value to
        // another day.
        const DayNanos dn = utc_day_nanos(std::get<ZonedDateTimeValue>(pv->v));
        o.k = K::ZonedDateTime;
        o.k1 = dn.day;
        o.k2 = dn.nanos;
        break;
      }
      default: break;  // durations are not orderable
    }
    return o;
  }
  if (t == tag::kJsonValue || t == tag::kGenericList || t == tag::kStringList ||
      (t >= tag::kBoolList && t <= tag::kFloat64List)) {
    auto payload = DALQ_TRY(json_payload_of_blob(bytes));
    if (!payload) return o;
    // The payload moves into the caller's doc before any operand is built, because the text views
    // would dangle once the local payload is destroyed.
    doc = std::move(*payload);
    return json_to_order_value(doc);
  }
  return o;
}

// Needs a total order. With a NaN both tests fail and the result would be 0, which is why doubles
// are compared separately instead of through here.
template <class T>
int three_way(const T& x, const T& y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

// -1, 0, 1, or nullopt for incomparable.
std::optional<int> cypher_compare(const OrdOperand& a, const OrdOperand& b) {
  using K = OrdOperand::K;
  const auto num = [](const OrdOperand& o) { return o.k == K::Integer ? static_cast<double>(o.i) : o.f; };
  if ((a.k == K::Integer || a.k == K::Float) && (b.k == K::Integer || b.k == K::Float)) {
    // Integers are compared without conversion, so large neighbours that round to the same double
    // keep their order.
    if (a.k == K::Integer && b.k == K::Integer) return three_way(a.i, b.i);
    const double x = num(a), y = num(b);
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    // Neither less, greater nor equal: for doubles that means a NaN is involved.
    return std::nullopt;
  }
  // Past the numbers, different kinds have no order between them, so a date against a date-time or
  // a text against a boolean is unknown.
  if (a.k != b.k) return std::nullopt;
  switch (a.k) {
    case K::Bool: return three_way(a.b, b.b);
    case K::Text: {
      const int c = a.text.compare(b.text);  // char_traits<char> compares as unsigned bytes
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case K::Date:
    case K::LocalTime:
    case K::ZonedTime: return three_way(a.k1, b.k1);
    case K::LocalDateTime:
    case K::ZonedDateTime: {
      const int c = three_way(a.k1, b.k1);
      return c != 0 ? c : three_way(a.k2, b.k2);
    }
    case K::List: {
      // Lexicographic: the first differing pair decides, and a list that is a prefix of the other
      // comes first. [1,9] is below [2,0], [1] is below [1,0], and [1,null] against [1,2] is
      // unknown. [1,null] against [2,null] is still -1, as the nulls are not reached.
      const size_t n = std::min(a.list.size(), b.list.size());
      for (size_t i = 0; i < n; ++i) {
        const auto c = cypher_compare(a.list[i], b.list[i]);
        if (!c) return std::nullopt;
        if (*c != 0) return c;
      }
      return three_way(a.list.size(), b.list.size());
    }
    default: return std::nullopt;
  }
}

// One body for all four ordering operators; operation_of(ctx) says which. It first brings the pair
// down to -1, 0, 1 or unknown, and applies the operator at the end.
FnStatus order_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int op = operation_of(ctx);
  const SqliteValueRef av = arg_ref(argv, 0), bv = arg_ref(argv, 1);
  std::optional<int> c;
  if (av.kind == SqliteKind::Integer && bv.kind == SqliteKind::Integer) {
    c = three_way(av.i, bv.i);  // the hot path: no operand building
  } else if (is_plain_number(av) && is_plain_number(bv)) {
    const double x = plain_double(av), y = plain_double(bv);
    c = x < y ? -1 : (x > y ? 1 : 0);  // SQLite never hands over a NaN REAL
  } else {
    // Declared before the operands because their text views may point into these documents.
    nlohmann::json da, db;
    const OrdOperand a = DALQ_TRY(ordering_operand(av, da));
    const OrdOperand b = DALQ_TRY(ordering_operand(bv, db));
    using K = OrdOperand::K;
    const auto numeric = [](K k) { return k == K::Integer || k == K::Float || k == K::NaN; };
    // Null goes first, so null against NaN is NULL and not 0.
    if (a.k == K::Null || b.k == K::Null) {
      sqlite3_result_null(ctx);
      return Unit{};
    }
    // NaN is handled before the operator is looked at, so all four give the same answer: 0 against
    // a number or another NaN, NULL against any other kind. NaN >= NaN is 0 and NaN < 'a' is NULL.
    if (a.k == K::NaN || b.k == K::NaN) {
      const OrdOperand& other = a.k == K::NaN ? b : a;
      if (a.k == K::NaN ? numeric(other.k) : (other.k == K::Integer || other.k == K::Float)) {
        sqlite3_result_int(ctx, 0);
      } else {
        sqlite3_result_null(ctx);
      }
      return Unit{};
    }
    c = cypher_compare(a, b);
  }
  if (!c) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  // Operation 0 is <, 1 is <=, 2 is > and anything else is >=.
  bool r = false;
  switch (op) {
    case 0: r = *c < 0; break;
    case 1: r = *c <= 0; break;
    case 2: r = *c > 0; break;
    default: r = *c >= 0; break;
  }
  sqlite3_result_int(ctx, r ? 1 : 0);
  return Unit{};
}

// ---- booleans ----------------------------------------------------------------

enum class Tri : uint8_t { False, True, Unknown };

// Reads just the one-byte blobs 0x00 and 0x01 as booleans. Everything else counts as unknown,
// including NULL and the integer 1, so a comparison's integer result must be turned into a boolean
// blob before it gets here.
Tri ternary_bool_arg(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_BLOB || sqlite3_value_bytes(v) != 1) return Tri::Unknown;
  const auto* p = static_cast<const uint8_t*>(sqlite3_value_blob(v));
  if (p[0] == 0x00) return Tri::False;
  if (p[0] == 0x01) return Tri::True;
  return Tri::Unknown;
}

// Writes the same blob form that ternary_bool_arg reads, so connectives can be nested.
void result_tri(sqlite3_context* ctx, Tri t) {
  if (t == Tri::Unknown) sqlite3_result_null(ctx);
  else result_bool_blob(ctx, t == Tri::True);
}

// One false settles the result even when the other side is unknown: false AND null is false, true
// AND null is NULL.
FnStatus and_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const Tri a = ternary_bool_arg(argv[0]), b = ternary_bool_arg(argv[1]);
  if (a == Tri::False || b == Tri::False) result_tri(ctx, Tri::False);
  else if (a == Tri::True && b == Tri::True) result_tri(ctx, Tri::True);
  else result_tri(ctx, Tri::Unknown);
  return Unit{};
}

// The mirror of and_impl: one true is decisive, so true OR null is true and false OR null is NULL.
FnStatus or_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const Tri a = ternary_bool_arg(argv[0]), b = ternary_bool_arg(argv[1]);
  if (a == Tri::True || b == Tri::True) result_tri(ctx, Tri::True);
  else if (a == Tri::False && b == Tri::False) result_tri(ctx, Tri::False);
  else result_tri(ctx, Tri::Unknown);
  return Unit{};
}

// Neither side can decide alone here, so a single unknown makes the result unknown.
FnStatus xor_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const Tri a = ternary_bool_arg(argv[0]), b = ternary_bool_arg(argv[1]);
  if (a == Tri::Unknown || b == Tri::Unknown) result_tri(ctx, Tri::Unknown);
  else result_tri(ctx, a != b ? Tri::True : Tri::False);
  return Unit{};
}

// Unknown stays unknown; only a known value is flipped.
FnStatus not_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const Tri a = ternary_bool_arg(argv[0]);
  result_tri(ctx, a == Tri::Unknown ? Tri::Unknown : (a == Tri::True ? Tri::False : Tri::True));
  return Unit{};
}

// Takes the list of a predicate's results, one per element, and folds it into one boolean by
// counting. NULL, or a value whose JSON is no array, gives NULL.
FnStatus quantifier_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  auto text = value_json_text(v);
  if (!text.ok()) return make_err(text.error().to_string());
  auto parsed = parse_json_text(*text);
  // Stricter than in_list_impl: any rendering that does not parse is an error here.
  if (!parsed.ok()) return make_err(std::move(parsed).error());
  if (!parsed->is_array()) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  size_t trues = 0, falses = 0, unknowns = 0;
  for (const auto& e : *parsed) {
    // An element that is not a JSON boolean, null among them, counts as unknown.
    if (e.is_boolean()) (e.get<bool>() ? trues : falses)++;
    else unknowns++;
  }
  Tri r = Tri::Unknown;
  switch (operation_of(ctx)) {
    // Holds when no element is false. One false outweighs any unknowns, and an empty list gives
    // true.
    case 0: r = falses ? Tri::False : unknowns ? Tri::Unknown : Tri::True; break;
    // Holds when at least one element is true. An empty list gives false.
    case 1: r = trues ? Tri::True : unknowns ? Tri::Unknown : Tri::False; break;
    // Holds when exactly one element is true. Two trues refute it whatever the unknowns are, but
    // one true beside an unknown stays unknown, since the unknown could be a second true. An empty
    // list gives false.
    default: r = trues >= 2 ? Tri::False : unknowns ? Tri::Unknown : (trues == 1 ? Tri::True : Tri::False); break;
  }
  result_tri(ctx, r);
  return Unit{};
}

// Turns a value into a byte string for ORDER BY to compare. Text that is not valid UTF-8 is
// refused before any key is built.
FnStatus sort_key_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  DALQ_TRY(check_text_utf8(v));
  // Called once per row of a sort: one buffer per thread serves every
  // key (SQLite copies the result); a large one is not kept.
  thread_local std::string key;
  // The key is appended, so the previous row's bytes must go first; clear() keeps the capacity for
  // reuse.
  key.clear();
  auto st = append_cypher_sort_key(key, v);
  if (st.ok()) result_blob(ctx, key);
  // Runs after the result has been handed over and before the error return, so an oversized buffer
  // is released on both outcomes. Above 65536 bytes the swap with a temporary frees the memory,
  // which clear() would not do.
  if (key.capacity() > (size_t{1} << 16)) std::string().swap(key);
  if (!st.ok()) return make_err(st.error().to_string());
  return Unit{};
}

}  // namespace

// Of these bodies, order_impl and quantifier_impl depend on operation_of, so the functions
// registered for them must carry the matching operation number. The others do not read it.
DALQ_SQL_BODY(fn_eq, eq_impl)
DALQ_SQL_BODY(fn_ne, ne_impl)
DALQ_SQL_BODY(fn_order, order_impl)
DALQ_SQL_BODY(fn_bool_and, and_impl)
DALQ_SQL_BODY(fn_bool_or, or_impl)
DALQ_SQL_BODY(fn_bool_xor, xor_impl)
DALQ_SQL_BODY(fn_bool_not, not_impl)
DALQ_SQL_BODY(fn_quantifier, quantifier_impl)
DALQ_SQL_BODY(fn_in_list, in_list_impl)
DALQ_SQL_BODY(fn_sort_key, sort_key_impl)

}  // namespace dalq::sqlfn
