/*
 * Reads records of the Arrow C data interface into the library's own descriptions of types and
 * arrays. The schema comes first: its format strings become a tree of ArrowType nodes. An array
 * record is then checked against that tree and becomes a matching tree of ArrowData nodes, which
 * point to the producer's buffers instead of copying them. The type helpers answer what a layout
 * looks like, and both the import and the building of empty arrays rest on them.
 */
#include "core/arrow_data.h"

#include <charconv>
#include <fmt/format.h>

#include "types/text_bytes.h"

namespace dalq {

namespace {

// Deep enough for any real schema, shallow enough that the recursive
// import, validation and conversion stay far from the end of the stack.
constexpr int kMaxArrowDepth = 64;

// The default covers 'n'. parse_format lets only s, m, u and n through for the types whose names
// show a unit.
std::string unit_name(char u) {
  switch (u) {
    case 's': return "s";
    case 'm': return "ms";
    case 'u': return "us";
    default: return "ns";
  }
}

// Recurses through arrow_type_name, which comes back here for nested types. A nullable int32 field
// called item gives "item: int32"; one that is not nullable gives "item: int32 not null".
std::string field_text(const ArrowField& f) {
  return fmt::format("{}: {}{}", f.name, arrow_type_name(*f.type), f.nullable ? "" : " not null");
}

std::string children_text(const ArrowType& t) {
  std::string out;
  for (size_t i = 0; i < t.children.size(); ++i) {
    if (i) out += ", ";
    out += field_text(t.children[i]);
  }
  return out;
}

Err<std::string> bad_format(std::string_view format) {
  return make_err(fmt::format("Invalid or unsupported format string: '{}'", format));
}

// The whole text must be one number: "", "12x" and values beyond int32 fail. A minus sign is
// accepted, so callers that need a value of zero or more test for it themselves. After a failure
// out may already hold the digits read, so it must not be used.
bool parse_int(std::string_view s, int32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The type a format string names; nested types get their children later.
Result<std::shared_ptr<ArrowType>, std::string> parse_format(std::string_view f) {
  // Letter case matters: among the integers a capital means unsigned ('c' is Int8, 'C' is UInt8),
  // while for binary and text it means the large variant.
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return new_arrow_type(ArrowTypeId::Null);
      case 'b': return new_arrow_type(ArrowTypeId::Boolean);
      case 'c': return new_arrow_type(ArrowTypeId::Int8);
      case 'C': return new_arrow_type(ArrowTypeId::UInt8);
      case 's': return new_arrow_type(ArrowTypeId::Int16);
      case 'S': return new_arrow_type(ArrowTypeId::UInt16);
      case 'i': return new_arrow_type(ArrowTypeId::Int32);
      case 'I': return new_arrow_type(ArrowTypeId::UInt32);
      case 'l': return new_arrow_type(ArrowTypeId::Int64);
      case 'L': return new_arrow_type(ArrowTypeId::UInt64);
      case 'e': return new_arrow_type(ArrowTypeId::Float16);
      case 'f': return new_arrow_type(ArrowTypeId::Float32);
      case 'g': return new_arrow_type(ArrowTypeId::Float64);
      case 'z': return new_arrow_type(ArrowTypeId::Binary);
      case 'Z': return new_arrow_type(ArrowTypeId::LargeBinary);
      case 'u': return new_arrow_type(ArrowTypeId::Utf8);
      case 'U': return new_arrow_type(ArrowTypeId::LargeUtf8);
      default: return bad_format(f);
    }
  }
  if (f == "vz") return new_arrow_type(ArrowTypeId::BinaryView);
  if (f == "vu") return new_arrow_type(ArrowTypeId::Utf8View);
  // substr stops at the end of the text, so these prefix tests also hold for formats shorter than
  // the prefix. A width of 0 is accepted, a negative one is not.
  if (f.substr(0, 2) == "w:") {
    auto t = new_arrow_type(ArrowTypeId::FixedSizeBinary);
    if (!parse_int(f.substr(2), t->width) || t->width < 0) return bad_format(f);
    return t;
  }
  if (f.substr(0, 2) == "d:") {
    auto t = new_arrow_type(ArrowTypeId::Decimal);
    std::string_view rest = f.substr(2);
    std::vector<std::string_view> parts;
    // Splits at the commas and keeps empty parts, so "10," gives "10" and "", and the empty part
    // then fails in parse_int.
    for (size_t at = 0;;) {
      const size_t comma = rest.find(',', at);
      parts.push_back(rest.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    // Stands when the format gives no third part: "d:10,2" means precision 10, scale 2 and width
    // 128, while "d:10,2,256" replaces the width with 256.
    t->width = 128;
    if (parts.size() < 2 || parts.size() > 3 || !parse_int(parts[0], t->precision) ||
        !parse_int(parts[1], t->scale) || (parts.size() == 3 && !parse_int(parts[2], t->width)))
      return bad_format(f);
    if (t->width != 32 && t->width != 64 && t->width != 128 && t->width != 256) return bad_format(f);
    return t;
  }
  if (f == "tdD") return new_arrow_type(ArrowTypeId::Date32);
  if (f == "tdm") return new_arrow_type(ArrowTypeId::Date64);
  // The unit decides the storage: seconds and milliseconds take 32 bits, microseconds and
  // nanoseconds 64. The third letter is the unit itself.
  if (f == "tts" || f == "ttm") {
    auto t = new_arrow_type(ArrowTypeId::Time32);
    t->unit = f[2];
    return t;
  }
  if (f == "ttu" || f == "ttn") {
    auto t = new_arrow_type(ArrowTypeId::Time64);
    t->unit = f[2];
    return t;
  }
  // The colon is required, the time zone after it may be empty: "tsu:" has unit u and no zone,
  // "tsm:UTC" has unit m and zone UTC.
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':' && std::string_view("smun").find(f[2]) != std::string_view::npos) {
    auto t = new_arrow_type(ArrowTypeId::Timestamp);
    t->unit = f[2];
    t->timezone = std::string(f.substr(4));
    return t;
  }
  if (f.size() == 3 && f.substr(0, 2) == "tD" && std::string_view("smun").find(f[2]) != std::string_view::npos) {
    auto t = new_arrow_type(ArrowTypeId::Duration);
    t->unit = f[2];
    return t;
  }
  if (f == "tiM") return new_arrow_type(ArrowTypeId::IntervalMonths);
  if (f == "tiD") return new_arrow_type(ArrowTypeId::IntervalDayTime);
  if (f == "tin") return new_arrow_type(ArrowTypeId::IntervalMonthDayNano);
  if (f == "+l") return new_arrow_type(ArrowTypeId::List);
  if (f == "+L") return new_arrow_type(ArrowTypeId::LargeList);
  if (f == "+vl") return new_arrow_type(ArrowTypeId::ListView);
  if (f == "+vL") return new_arrow_type(ArrowTypeId::LargeListView);
  if (f == "+s") return new_arrow_type(ArrowTypeId::Struct);
  if (f == "+m") return new_arrow_type(ArrowTypeId::Map);
  if (f == "+r") return new_arrow_type(ArrowTypeId::RunEndEncoded);
  if (f.substr(0, 3) == "+w:") {
    auto t = new_arrow_type(ArrowTypeId::FixedSizeList);
    if (!parse_int(f.substr(3), t->width) || t->width < 0) return bad_format(f);
    return t;
  }
  if (f.substr(0, 4) == "+ud:" || f.substr(0, 4) == "+us:") {
    auto t = new_arrow_type(f[2] == 'd' ? ArrowTypeId::DenseUnion : ArrowTypeId::SparseUnion);
    std::string_view rest = f.substr(4);
    // "+us:0,5" gives the type ids 0 and 5, in the order of the children they belong to. An empty
    // list is a union without children. Each id must lie in 0..127, since it is stored in the
    // array as a signed byte.
    if (!rest.empty()) {
      for (size_t at = 0;;) {
        const size_t comma = rest.find(',', at);
        int32_t id = 0;
        if (!parse_int(rest.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at), id) ||
            id < 0 || id > 127)
          return bad_format(f);
        t->type_ids.push_back(id);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
    }
    return t;
  }
  return bad_format(f);
}

// Relies on the order of ArrowTypeId: the integer types must stand together, with Int8 first and
// UInt64 last. A type placed between them would be taken for a valid dictionary index.
bool is_integer_type(ArrowTypeId id) { return id >= ArrowTypeId::Int8 && id <= ArrowTypeId::UInt64; }

// Children a nested type must have (-1: any number).
int64_t expected_children(const ArrowType& t) {
  // A map's one child is its entries, a run-end encoded type has run ends and values, and a union
  // has one child for each type id in its format.
  switch (t.id) {
    case ArrowTypeId::List:
    case ArrowTypeId::LargeList:
    case ArrowTypeId::ListView:
    case ArrowTypeId::LargeListView:
    case ArrowTypeId::FixedSizeList:
    case ArrowTypeId::Map: return 1;
    case ArrowTypeId::RunEndEncoded: return 2;
    case ArrowTypeId::Struct: return -1;
    case ArrowTypeId::SparseUnion:
    case ArrowTypeId::DenseUnion: return static_cast<int64_t>(t.type_ids.size());
    default: return 0;
  }
}

// Builds the field for one schema record, calling itself for the children and the dictionary. The
// record is neither changed nor released, and the name is copied. The root has depth 0, so 64
// levels below it are accepted and the next is refused, which also ends the recursion on records
// that point back to themselves.
Result<ArrowField, std::string> import_schema_at(const ArrowSchema* s, int depth) {
  if (depth > kMaxArrowDepth) return make_err(std::string("ArrowSchema nesting is too deep"));
  if (!s->release) return make_err(std::string("Cannot import released ArrowSchema"));
  if (!s->format) return make_err(std::string("ArrowSchema struct has a null format string"));
  auto t = DALQ_TRY(parse_format(s->format));
  if (s->n_children < 0 || (s->n_children > 0 && !s->children))
    return make_err(std::string("ArrowSchema struct has an invalid children array"));
  // With -1 the count is left to the schema; otherwise a list ("+l") with two children, say, is
  // refused before any child is read.
  const int64_t want = expected_children(*t);
  if (want >= 0 && s->n_children != want)
    return make_err(fmt::format("Expected {} children for imported type {}, ArrowSchema struct has {}", want,
                                s->format, s->n_children));
  for (int64_t i = 0; i < s->n_children; ++i) {
    if (!s->children[i]) return make_err(std::string("ArrowSchema struct has a null child"));
    t->children.push_back(DALQ_TRY(import_schema_at(s->children[i], depth + 1)));
  }
  ArrowField field;
  field.name = s->name ? s->name : "";
  // Names become map keys of struct values and parts of messages.
  if (!is_valid_utf8(field.name)) return make_err(std::string("ArrowSchema name is not valid UTF-8"));
  field.nullable = (s->flags & ARROW_FLAG_NULLABLE) != 0;
  if (t->id == ArrowTypeId::Map) t->flag = (s->flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0;
  // In a dictionary-encoded column the record's own format names the index type, and the nested
  // schema names the values. Format "i" with a dictionary of format "u" becomes a Dictionary with
  // Int32 indices and Utf8 values. Only the type of the nested schema is kept; its name and
  // nullable flag are dropped.
  if (s->dictionary) {
    if (!is_integer_type(t->id))
      return make_err(fmt::format("Dictionary index type must be integer, got {}", arrow_type_name(*t)));
    auto dict = new_arrow_type(ArrowTypeId::Dictionary);
    dict->flag = (s->flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0;
    // t is given away here, so the integer check, which still needs it, has to come first.
    dict->index_type = std::move(t);
    dict->value_type = DALQ_TRY(import_schema_at(s->dictionary, depth + 1)).type;
    field.type = std::move(dict);
  } else {
    field.type = std::move(t);
  }
  return field;
}

// Buffers of the C data interface layout (-1: variadic, at least 3).
int64_t c_buffer_count(const ArrowType& t) {
  // Validity counts as a buffer where the type has it: Int32 has 2 (validity, values), Utf8 has 3
  // (validity, offsets, values), a struct only validity. A dictionary array stores its indices, so
  // its index type decides.
  switch (t.id) {
    case ArrowTypeId::Null:
    case ArrowTypeId::RunEndEncoded: return 0;
    case ArrowTypeId::Utf8:
    case ArrowTypeId::LargeUtf8:
    case ArrowTypeId::Binary:
    case ArrowTypeId::LargeBinary:
    case ArrowTypeId::ListView:
    case ArrowTypeId::LargeListView: return 3;
    // Validity, the views and a last buffer with the sizes of the data buffers are there in any
    // case; between them come as many data buffers as the producer needs.
    case ArrowTypeId::Utf8View:
    case ArrowTypeId::BinaryView: return -1;
    case ArrowTypeId::FixedSizeList:
    case ArrowTypeId::Struct:
    case ArrowTypeId::SparseUnion: return 1;
    case ArrowTypeId::Dictionary: return c_buffer_count(*t.index_type);
    default: return 2;
  }
}

// Buffers that must be present when the array has elements (index list).
bool needs_buffer(const ArrowType& t, size_t k) {
  // Buffer 0 is not asked for where it is a validity bitmap, because a missing bitmap means that
  // there are no nulls. In unions buffer 0 holds the type ids, so there it is needed, and a dense
  // union needs its offsets too.
  switch (t.id) {
    case ArrowTypeId::Null:
    case ArrowTypeId::RunEndEncoded:
    case ArrowTypeId::Struct:
    case ArrowTypeId::FixedSizeList: return false;
    case ArrowTypeId::SparseUnion: return k == 0;
    case ArrowTypeId::DenseUnion: return k <= 1;
    case ArrowTypeId::Utf8:
    case ArrowTypeId::LargeUtf8:
    case ArrowTypeId::Binary:
    case ArrowTypeId::LargeBinary: return k == 1;  // the values may be absent when every value is empty
    case ArrowTypeId::ListView:
    case ArrowTypeId::LargeListView: return k == 1 || k == 2;
    case ArrowTypeId::Utf8View:
    case ArrowTypeId::BinaryView: return k == 1;
    case ArrowTypeId::Dictionary: return needs_buffer(*t.index_type, k);
    default: return k == 1;
  }
}

using MutableData = std::shared_ptr<ArrowData>;

// Returns true when the sum does not fit; out then holds the wrapped value and must not be used.
bool add_overflows(int64_t a, int64_t b, int64_t& out) { return __builtin_add_overflow(a, b, &out); }

// Checks one array record against its type and builds the node for it, calling itself for the
// children and the dictionary. The counts are compared with the type before the pointer arrays are
// walked, so that the loops below run only over counts the type allows. Only counts and pointers
// are looked at here, not the bytes in the buffers.
Result<MutableData, std::string> import_array_at(const ArrowArray& a, const ArrowTypeRef& type, int depth) {
  if (depth > kMaxArrowDepth) return make_err(std::string("ArrowArray nesting is too deep"));
  const ArrowType& t = *type;
  if (a.length < 0 || a.offset < 0) return make_err(std::string("ArrowArray struct has a negative length or offset"));
  // One past the last position the array uses, counted from the start of its buffers: offset 2 and
  // length 3 give 5. The child checks below compare with this and not with the length.
  int64_t end = 0;
  if (add_overflows(a.offset, a.length, end)) return make_err(std::string("ArrowArray struct length and offset overflow"));
  // A count of -1 is valid and means that the producer has not counted the nulls.
  if (a.null_count < -1 || a.null_count > a.length)
    return make_err(fmt::format("ArrowArray struct has an invalid null count {}", a.null_count));
  const int64_t want_buffers = c_buffer_count(t);
  if (want_buffers >= 0 ? a.n_buffers != want_buffers : a.n_buffers < 3)
    return make_err(fmt::format("Expected {} buffers for imported type {}, ArrowArray struct has {}",
                                want_buffers >= 0 ? std::to_string(want_buffers) : std::string("at least 3"),
                                arrow_type_name(t), a.n_buffers));
  // expected_children gives -1 for a struct, so its count comes from the imported schema.
  const int64_t want_children = t.id == ArrowTypeId::Struct ? static_cast<int64_t>(t.children.size())
                                                           : expected_children(t);
  if (a.n_children != want_children)
    return make_err(fmt::format("Expected {} children for imported type {}, ArrowArray struct has {}", want_children,
                                arrow_type_name(t), a.n_children));
  // The dictionary pointer must be set exactly when the type is a Dictionary; one without the
  // other is refused in both directions.
  const bool dict = t.id == ArrowTypeId::Dictionary;
  if (dict != (a.dictionary != nullptr))
    return make_err(fmt::format("{} dictionary for imported type {}", dict ? "Missing" : "Unexpected",
                                arrow_type_name(t)));
  if (a.n_buffers > 0 && !a.buffers) return make_err(std::string("ArrowArray struct has a null buffers array"));
  if (a.n_children > 0 && !a.children) return make_err(std::string("ArrowArray struct has a null children array"));

  auto d = std::make_shared<ArrowData>();
  d->type = type;
  d->length = a.length;
  d->offset = a.offset;
  d->null_count = a.null_count;
  d->buffers.reserve(static_cast<size_t>(a.n_buffers));
  for (int64_t k = 0; k < a.n_buffers; ++k) d->buffers.push_back(static_cast<const uint8_t*>(a.buffers[k]));
  // Every element of this type is null, whatever count the record gave.
  if (t.id == ArrowTypeId::Null) d->null_count = a.length;
  // Without a bitmap nothing can be null: a positive count contradicts that and fails, and an
  // unknown count of -1 becomes 0. arrow_has_validity keeps unions out, whose buffer 0 is not a
  // bitmap.
  if (arrow_has_validity(t) && !d->buffers.empty() && !d->buffers[0]) {
    if (a.null_count > 0) return make_err(std::string("ArrowArray struct has nulls but no validity bitmap"));
    d->null_count = 0;
  }
  // An empty array may leave out its buffers, as the arrays from make_empty_arrow_array do.
  if (a.length > 0)
    for (size_t k = 0; k < d->buffers.size(); ++k)
      if (!d->buffers[k] && needs_buffer(t, k))
        return make_err(fmt::format("ArrowArray struct of type {} has a null buffer {}", arrow_type_name(t), k));

  for (int64_t i = 0; i < a.n_children; ++i) {
    const ArrowArray* c = a.children[i];
    if (!c) return make_err(std::string("ArrowArray struct has a null child"));
    // A null release marks a child that was released or moved away, whose pointers no longer
    // count. Child callbacks are not called here, since releasing the root record covers its
    // children.
    if (!c->release) return make_err(std::string("Cannot import released ArrowArray"));
    const ArrowTypeRef& ct = t.children[static_cast<size_t>(i)].type;
    d->children.push_back(DALQ_TRY(import_array_at(*c, ct, depth + 1)));
  }
  // Children read at the parent's positions must be long enough for them.
  if (t.id == ArrowTypeId::Struct || t.id == ArrowTypeId::SparseUnion) {
    // With a parent of offset 2 and length 3, end is 5, so each child needs a length of at least
    // 5. The child's own offset is applied on top and does not count here.
    for (size_t i = 0; i < d->children.size(); ++i)
      if (d->children[i]->length < end)
        return make_err(fmt::format("ArrowArray child {} of type {} is shorter than its parent", i, arrow_type_name(t)));
  }
  // Each list takes width elements of the child: offset 1, length 3 and width 4 give an end of 4
  // and a need of 16. An overflowing product is refused as too long for any child. children[0]
  // exists because the count was checked above.
  if (t.id == ArrowTypeId::FixedSizeList) {
    int64_t need = 0;
    if (__builtin_mul_overflow(end, static_cast<int64_t>(t.width), &need) || d->children[0]->length < need)
      return make_err(fmt::format("ArrowArray child of type {} is shorter than its parent", arrow_type_name(t)));
  }
  // The values are an array of their own, with their own length and offset, so they are not
  // compared with the length of the indices.
  if (dict) {
    if (!a.dictionary->release) return make_err(std::string("Cannot import released ArrowArray"));
    d->dictionary = DALQ_TRY(import_array_at(*a.dictionary, t.value_type, depth + 1));
  }
  return d;
}

// Buffers of the IPC layout, which empty arrays follow too.
size_t layout_buffer_count(const ArrowType& t) {
  // Views are listed apart because c_buffer_count gives -1 for them, which would become a huge
  // size_t. An empty view array has just validity and views, with no data buffers.
  switch (t.id) {
    case ArrowTypeId::Utf8View:
    case ArrowTypeId::BinaryView: return 2;
    case ArrowTypeId::Dictionary: return layout_buffer_count(*t.index_type);
    default: return static_cast<size_t>(c_buffer_count(t));
  }
}

// The record the library owns from the moment an import starts.
struct ImportedArrayOwner {
  // Zeroed at first, so an owner that was never filled has a null release and its destructor does
  // nothing.
  ArrowArray array{};
  ~ImportedArrayOwner() {
    if (array.release) array.release(&array);
  }
};

}  // namespace

// Returns a type that can still be changed: parse_format fills in width, unit and ids, and
// import_schema_at adds the children.
std::shared_ptr<ArrowType> new_arrow_type(ArrowTypeId id) {
  auto t = std::make_shared<ArrowType>();
  t->id = id;
  return t;
}

ArrowTypeRef arrow_type(ArrowTypeId id) { return new_arrow_type(id); }

// Builds the readable name used in the messages, with nested types spelled out in full. A Decimal
// with width 128, precision 10 and scale 2 gives "decimal128(10, 2)".
std::string arrow_type_name(const ArrowType& t) {
  switch (t.id) {
    case ArrowTypeId::Null: return "null";
    case ArrowTypeId::Boolean: return "bool";
    case ArrowTypeId::Int8: return "int8";
    case ArrowTypeId::Int16: return "int16";
    case ArrowTypeId::Int32: return "int32";
    case ArrowTypeId::Int64: return "int64";
    case ArrowTypeId::UInt8: return "uint8";
    case ArrowTypeId::UInt16: return "uint16";
    case ArrowTypeId::UInt32: return "uint32";
    case ArrowTypeId::UInt64: return "uint64";
    case ArrowTypeId::Float16: return "halffloat";
    case ArrowTypeId::Float32: return "float";
    case ArrowTypeId::Float64: return "double";
    case ArrowTypeId::Utf8: return "string";
    case ArrowTypeId::LargeUtf8: return "large_string";
    case ArrowTypeId::Binary: return "binary";
    case ArrowTypeId::LargeBinary: return "large_binary";
    case ArrowTypeId::Utf8View: return "string_view";
    case ArrowTypeId::BinaryView: return "binary_view";
    case ArrowTypeId::FixedSizeBinary: return fmt::format("fixed_size_binary[{}]", t.width);
    case ArrowTypeId::Decimal: return fmt::format("decimal{}({}, {})", t.width, t.precision, t.scale);
    case ArrowTypeId::Date32: return "date32[day]";
    case ArrowTypeId::Date64: return "date64[ms]";
    case ArrowTypeId::Time32: return fmt::format("time32[{}]", unit_name(t.unit));
    case ArrowTypeId::Time64: return fmt::format("time64[{}]", unit_name(t.unit));
    case ArrowTypeId::Timestamp:
      return t.timezone.empty() ? fmt::format("timestamp[{}]", unit_name(t.unit))
                                : fmt::format("timestamp[{}, tz={}]", unit_name(t.unit), t.timezone);
    case ArrowTypeId::Duration: return fmt::format("duration[{}]", unit_name(t.unit));
    case ArrowTypeId::IntervalMonths: return "month_interval";
    case ArrowTypeId::IntervalDayTime: return "day_time_interval";
    case ArrowTypeId::IntervalMonthDayNano: return "month_day_nano_interval";
    case ArrowTypeId::List: return fmt::format("list<{}>", children_text(t));
    case ArrowTypeId::LargeList: return fmt::format("large_list<{}>", children_text(t));
    case ArrowTypeId::ListView: return fmt::format("list_view<{}>", children_text(t));
    case ArrowTypeId::LargeListView: return fmt::format("large_list_view<{}>", children_text(t));
    case ArrowTypeId::FixedSizeList: return fmt::format("fixed_size_list<{}>[{}]", children_text(t), t.width);
    case ArrowTypeId::Struct: return fmt::format("struct<{}>", children_text(t));
    case ArrowTypeId::Map: {
      // The import checks that a map has one child, but not that this child is a struct of key and
      // value. Any other shape falls back to the plain list of children.
      const ArrowType* entries = t.children.empty() ? nullptr : t.children[0].type.get();
      if (entries && entries->id == ArrowTypeId::Struct && entries->children.size() == 2)
        return fmt::format("map<{}, {}{}>", arrow_type_name(*entries->children[0].type),
                           arrow_type_name(*entries->children[1].type), t.flag ? ", keys_sorted" : "");
      return fmt::format("map<{}>", children_text(t));
    }
    case ArrowTypeId::SparseUnion:
    case ArrowTypeId::DenseUnion: {
      std::string members;
      for (size_t i = 0; i < t.children.size(); ++i) {
        if (i) members += ", ";
        members += field_text(t.children[i]);
        // A member's type id follows its text, as in "a: int32=5".
        if (i < t.type_ids.size()) members += fmt::format("={}", t.type_ids[i]);
      }
      return fmt::format("{}_union<{}>", t.id == ArrowTypeId::DenseUnion ? "dense" : "sparse", members);
    }
    case ArrowTypeId::Dictionary:
      return fmt::format("dictionary<values={}, indices={}, ordered={}>", arrow_type_name(*t.value_type),
                         arrow_type_name(*t.index_type), t.flag ? 1 : 0);
    // "?" stands for a child not there yet, as in a type fresh from new_arrow_type.
    case ArrowTypeId::RunEndEncoded:
      return fmt::format("run_end_encoded<run_ends: {}, values: {}>",
                         t.children.size() > 0 ? arrow_type_name(*t.children[0].type) : "?",
                         t.children.size() > 1 ? arrow_type_name(*t.children[1].type) : "?");
  }
  return "unknown";
}

// Bytes one element takes in buffer 1, or 0 where no whole number of bytes is fixed, as for
// booleans (bits), offset-based text and nested types. A FixedSizeBinary of width 0 gives 0 as
// well. For views the 16 bytes are the view, not the text it refers to, and for a dictionary the
// width is that of an index.
int64_t arrow_fixed_width(const ArrowType& t) {
  switch (t.id) {
    case ArrowTypeId::Int8:
    case ArrowTypeId::UInt8: return 1;
    case ArrowTypeId::Int16:
    case ArrowTypeId::UInt16:
    case ArrowTypeId::Float16: return 2;
    case ArrowTypeId::Int32:
    case ArrowTypeId::UInt32:
    case ArrowTypeId::Float32:
    case ArrowTypeId::Date32:
    case ArrowTypeId::Time32:
    case ArrowTypeId::IntervalMonths: return 4;
    case ArrowTypeId::Int64:
    case ArrowTypeId::UInt64:
    case ArrowTypeId::Float64:
    case ArrowTypeId::Date64:
    case ArrowTypeId::Time64:
    case ArrowTypeId::Timestamp:
    case ArrowTypeId::Duration:
    case ArrowTypeId::IntervalDayTime: return 8;
    case ArrowTypeId::IntervalMonthDayNano:
    case ArrowTypeId::Utf8View:
    case ArrowTypeId::BinaryView: return 16;
    case ArrowTypeId::FixedSizeBinary: return t.width;
    // The decimal width is kept in bits: 128 gives 16 bytes.
    case ArrowTypeId::Decimal: return t.width / 8;
    case ArrowTypeId::Dictionary: return arrow_fixed_width(*t.index_type);
    default: return 0;
  }
}

// Tells whether buffer 0 is a validity bitmap. A union that answered true here would have its type
// ids read as null bits.
bool arrow_has_validity(const ArrowType& t) {
  switch (t.id) {
    case ArrowTypeId::Null:
    case ArrowTypeId::SparseUnion:
    case ArrowTypeId::DenseUnion:
    case ArrowTypeId::RunEndEncoded: return false;
    default: return true;
  }
}

// The schema stays with the caller, who still has to release it, on success as on failure.
Result<ArrowField, std::string> import_arrow_schema(const ArrowSchema* schema) {
  if (!schema) return make_err(std::string("ArrowSchema is null"));
  return import_schema_at(schema, 0);
}

// Takes over the record and returns the root of the checked tree. A null or already released
// record fails before anything is taken; any failure after the move has used up the record, so the
// caller must not count on having it still.
Result<ArrowDataRef, std::string> import_arrow_array(ArrowArray* array, const ArrowTypeRef& type) {
  if (!array) return make_err(std::string("ArrowArray is null"));
  if (!array->release) return make_err(std::string("Cannot import released ArrowArray"));
  // Allocated before the record is moved, so that running out of memory here leaves it with the
  // caller.
  auto owner = std::make_shared<ImportedArrayOwner>();
  owner->array = *array;
  // A moved record is marked released at its source, so that a host that
  // releases what it still holds never releases this one a second time.
  array->release = nullptr;
  // From here on the record is ours: a failure below releases it when
  // `owner` goes out of scope.
  auto d = DALQ_TRY(import_array_at(owner->array, type, 0));
  // Only the root gets the owner. The nodes below hold bare pointers into the same record, so
  // whoever keeps a child must keep the root as well.
  d->owner = std::move(owner);
  return ArrowDataRef(std::move(d));
}

// Builds the tree from the type alone, going down through children and dictionary values. Buffers
// get their places but stay null: three for Utf8, two for Utf8View. Length and offset are left at
// the defaults of ArrowData. The recursion goes as deep as the type, which for imported types
// kMaxArrowDepth limits.
ArrowDataRef make_empty_arrow_array(const ArrowTypeRef& type) {
  auto d = std::make_shared<ArrowData>();
  d->type = type;
  d->buffers.assign(layout_buffer_count(*type), nullptr);
  for (const ArrowField& c : type->children) d->children.push_back(make_empty_arrow_array(c.type));
  if (type->id == ArrowTypeId::Dictionary) d->dictionary = make_empty_arrow_array(type->value_type);
  return d;
}

}  // namespace dalq
