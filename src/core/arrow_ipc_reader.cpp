// Reading an Arrow IPC file image. Nothing in the file is trusted: the
// footer and every message are verified as flatbuffers (from aligned
// copies), every buffer must lie inside its message body, and the arrays are
// validated as a full Arrow validation would (lengths, null counts against
// the bitmaps, offsets, UTF-8, child lengths, dictionary indices) before any
// of them is handed out, so later reads never leave their buffers.
#include <cstring>
#include <arrow_ipc_generated.h>

#include <bit>
#include <fmt/format.h>
#include <map>

#include "core/arrow_ipc.h"
#include "types/text_bytes.h"

namespace dalq {

namespace ipc = dalq::arrow_ipc;

namespace {

// Turns a file image into arrays that point into a single shared copy of it. The footer at the end
// is read first and gives the schema, from which the column types and the dictionary ids are
// built. Dictionary batches are loaded next, because dictionary columns look up their values while
// they are being checked, and record batches follow in footer order. For each batch a loader walks
// the column types recursively, and cursors over the flat lists of nodes and buffers advance with
// it. The first error abandons the whole read, so no partly loaded contents are returned.
constexpr int kMaxDepth = 64;
using Image = std::vector<uint8_t>;

Err<std::string> fail(std::string m) { return make_err(std::move(m)); }

int32_t load_i32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A flatbuffer copied to 8-byte aligned memory and verified.
template <class Root>
Result<const Root*, std::string> verified_root(const uint8_t* p, size_t n, std::vector<uint64_t>& store,
                                               const char* what) {
  // Rounds up to whole 64-bit words, so 13 bytes take two words and the last three bytes are zero.
  // The returned root points into this store, which must therefore outlive it and must not be
  // reassigned while the root is in use.
  store.assign((n + 7) / 8, 0);
  if (n > 0) std::memcpy(store.data(), p, n);
  const auto* buf = reinterpret_cast<const uint8_t*>(store.data());
  flatbuffers::Verifier verifier(buf, n, kMaxDepth, 1000000);
  // The verifier is given the true length n, not the padded one, so the padding never counts as
  // file content. The depth and table limits bound the work a deeply nested or heavily shared
  // buffer can cause.
  if (!verifier.VerifyBuffer<Root>(nullptr)) return fail(fmt::format("invalid {} flatbuffer", what));
  return flatbuffers::GetRoot<Root>(buf);
}

char unit_char(ipc::TimeUnit u) {
  switch (u) {
    case ipc::TimeUnit::Second: return 's';
    case ipc::TimeUnit::Millisecond: return 'm';
    case ipc::TimeUnit::Microsecond: return 'u';
    // Nanoseconds share the default, so an enum value outside the listed ones also reads as 'n';
    // verifying a flatbuffer does not check enum ranges.
    default: return 'n';
  }
}

// Also used for dictionary index types, so an index can only be one of these eight integer types.
// The dictionary check in the batch loader relies on that.
Result<std::shared_ptr<ArrowType>, std::string> int_type(const ipc::Int* t) {
  if (!t) return fail("Int type without parameters");
  const bool s = t->is_signed();
  switch (t->bit_width()) {
    case 8: return new_arrow_type(s ? ArrowTypeId::Int8 : ArrowTypeId::UInt8);
    case 16: return new_arrow_type(s ? ArrowTypeId::Int16 : ArrowTypeId::UInt16);
    case 32: return new_arrow_type(s ? ArrowTypeId::Int32 : ArrowTypeId::UInt32);
    case 64: return new_arrow_type(s ? ArrowTypeId::Int64 : ArrowTypeId::UInt64);
    default: return fail(fmt::format("unsupported integer bit width {}", t->bit_width()));
  }
}

// Builds the type tree from the schema's fields and gathers the dictionary ids met at any depth.
// One reader has to serve the whole schema, since duplicate ids are detected across all its
// fields.
struct SchemaReader {
  // Dictionary id -> the value type its batches hold.
  std::map<int64_t, ArrowTypeRef> dictionary_types;

  // Builds the field depth first: its own type, then its children, then the check on their number,
  // and last the dictionary wrapper. The depth limit bounds the recursion here, and the top-level
  // fields start at 0.
  Result<ArrowField, std::string> field(const ipc::Field* f, int depth) {
    if (!f) return fail("null field");
    if (depth > kMaxDepth) return fail("schema nesting is too deep");
    ArrowField out;
    out.name = f->name() ? f->name()->str() : "";
    // Names become column names, map keys and parts of messages.
    if (!is_valid_utf8(out.name)) return fail("field name is not valid UTF-8");
    out.nullable = f->nullable();
    auto t = DALQ_TRY(type_of(f));
    const auto* kids = f->children();
    const size_t n = kids ? kids->size() : 0;
    for (size_t i = 0; i < n; ++i) t->children.push_back(DALQ_TRY(field(kids->Get(static_cast<flatbuffers::uoffset_t>(i)), depth + 1)));
    DALQ_TRY(check_children(*t, f));
    // For a dictionary-encoded field the schema describes the values, and only this entry tells
    // that the column stores indices. So t, children included, becomes the value type and a new
    // Dictionary type wraps it.
    if (const ipc::DictionaryEncoding* d = f->dictionary()) {
      auto dict = new_arrow_type(ArrowTypeId::Dictionary);
      // Without an index type the indices are signed 32-bit integers.
      dict->index_type = d->index_type() ? DALQ_TRY(int_type(d->index_type())) : new_arrow_type(ArrowTypeId::Int32);
      dict->flag = d->is_ordered();
      dict->value_type = std::move(t);
      // The map shares the very type object that the field holds. Its address later serves as the
      // key that leads from a column's value type back to the dictionary id, so the type must not
      // be copied into a new object.
      if (!dictionary_types.emplace(d->id(), dict->value_type).second)
        return fail(fmt::format("dictionary id {} is used by two fields", d->id()));
      out.type = std::move(dict);
    } else {
      out.type = std::move(t);
    }
    return out;
  }

  // Loading indexes children[0] of lists and maps without looking, and pairs union codes with
  // children by position; both depend on the counts enforced here.
  static Status<std::string> check_children(const ArrowType& t, const ipc::Field* f) {
    size_t want = 0;
    switch (t.id) {
      case ArrowTypeId::List:
      case ArrowTypeId::LargeList:
      case ArrowTypeId::ListView:
      case ArrowTypeId::LargeListView:
      case ArrowTypeId::FixedSizeList:
      case ArrowTypeId::Map: want = 1; break;
      case ArrowTypeId::RunEndEncoded: want = 2; break;
      // A struct may have any number of members, including none, so there is no count to compare.
      case ArrowTypeId::Struct: return Unit{};
      case ArrowTypeId::SparseUnion:
      case ArrowTypeId::DenseUnion: want = t.type_ids.size(); break;
      default: want = 0; break;
    }
    if (t.children.size() != want)
      return fail(fmt::format("field \"{}\" of type {} has {} children, expected {}",
                              f->name() ? f->name()->str() : "", arrow_type_name(t), t.children.size(), want));
    return Unit{};
  }

  // Gives the type without its children, which the caller appends afterwards. The returned object
  // is still mutable for that reason and becomes const once it is stored in a field.
  static Result<std::shared_ptr<ArrowType>, std::string> type_of(const ipc::Field* f) {
    switch (f->type_type()) {
      case ipc::Type::Null: return new_arrow_type(ArrowTypeId::Null);
      case ipc::Type::Int: return int_type(f->type_as_Int());
      case ipc::Type::FloatingPoint: {
        const auto* p = f->type_as_FloatingPoint();
        if (!p) return fail("FloatingPoint type without parameters");
        switch (p->precision()) {
          case ipc::Precision::Half: return new_arrow_type(ArrowTypeId::Float16);
          case ipc::Precision::Single: return new_arrow_type(ArrowTypeId::Float32);
          case ipc::Precision::Double: return new_arrow_type(ArrowTypeId::Float64);
        }
        return fail("unknown floating point precision");
      }
      case ipc::Type::Binary: return new_arrow_type(ArrowTypeId::Binary);
      case ipc::Type::Utf8: return new_arrow_type(ArrowTypeId::Utf8);
      case ipc::Type::Bool: return new_arrow_type(ArrowTypeId::Boolean);
      case ipc::Type::Decimal: {
        const auto* p = f->type_as_Decimal();
        if (!p) return fail("Decimal type without parameters");
        const int32_t w = p->bit_width();
        if (w != 32 && w != 64 && w != 128 && w != 256) return fail(fmt::format("unsupported decimal bit width {}", w));
        auto t = new_arrow_type(ArrowTypeId::Decimal);
        t->width = w;
        t->precision = p->precision();
        t->scale = p->scale();
        return t;
      }
      case ipc::Type::Date: {
        const auto* p = f->type_as_Date();
        if (!p) return fail("Date type without parameters");
        return new_arrow_type(p->unit() == ipc::DateUnit::Day ? ArrowTypeId::Date32 : ArrowTypeId::Date64);
      }
      case ipc::Type::Time: {
        const auto* p = f->type_as_Time();
        if (!p) return fail("Time type without parameters");
        const char u = unit_char(p->unit());
        // Seconds and milliseconds must be declared as 32 bits wide, microseconds and nanoseconds
        // as 64. The check matters because the value width used later follows from the type chosen
        // here, not from the declared number.
        const bool wide = u == 'u' || u == 'n';
        if (p->bit_width() != (wide ? 64 : 32)) return fail(fmt::format("invalid time bit width {}", p->bit_width()));
        auto t = new_arrow_type(wide ? ArrowTypeId::Time64 : ArrowTypeId::Time32);
        t->unit = u;
        return t;
      }
      case ipc::Type::Timestamp: {
        const auto* p = f->type_as_Timestamp();
        if (!p) return fail("Timestamp type without parameters");
        auto t = new_arrow_type(ArrowTypeId::Timestamp);
        t->unit = unit_char(p->unit());
        if (p->timezone()) t->timezone = p->timezone()->str();
        return t;
      }
      case ipc::Type::Interval: {
        const auto* p = f->type_as_Interval();
        if (!p) return fail("Interval type without parameters");
        switch (p->unit()) {
          case ipc::IntervalUnit::YearMonth: return new_arrow_type(ArrowTypeId::IntervalMonths);
          case ipc::IntervalUnit::DayTime: return new_arrow_type(ArrowTypeId::IntervalDayTime);
          case ipc::IntervalUnit::MonthDayNano: return new_arrow_type(ArrowTypeId::IntervalMonthDayNano);
        }
        return fail("unknown interval unit");
      }
      case ipc::Type::List: return new_arrow_type(ArrowTypeId::List);
      case ipc::Type::Struct_: return new_arrow_type(ArrowTypeId::Struct);
      case ipc::Type::Union: {
        const auto* p = f->type_as_Union();
        if (!p) return fail("Union type without parameters");
        auto t = new_arrow_type(p->mode() == ipc::UnionMode::Dense ? ArrowTypeId::DenseUnion : ArrowTypeId::SparseUnion);
        const size_t n = f->children() ? f->children()->size() : 0;
        // Without explicit ids, each member's code is its position: three children get 0, 1 and 2.
        // Explicit ids are limited to 0 to 127 because the codes in the array are signed bytes.
        if (p->type_ids()) {
          for (int32_t id : *p->type_ids()) {
            if (id < 0 || id > 127) return fail(fmt::format("invalid union type id {}", id));
            t->type_ids.push_back(id);
          }
        } else {
          for (size_t i = 0; i < n; ++i) t->type_ids.push_back(static_cast<int32_t>(i));
        }
        return t;
      }
      case ipc::Type::FixedSizeBinary: {
        const auto* p = f->type_as_FixedSizeBinary();
        if (!p || p->byte_width() < 0) return fail("invalid FixedSizeBinary type");
        auto t = new_arrow_type(ArrowTypeId::FixedSizeBinary);
        t->width = p->byte_width();
        return t;
      }
      case ipc::Type::FixedSizeList: {
        const auto* p = f->type_as_FixedSizeList();
        if (!p || p->list_size() < 0) return fail("invalid FixedSizeList type");
        auto t = new_arrow_type(ArrowTypeId::FixedSizeList);
        t->width = p->list_size();
        return t;
      }
      case ipc::Type::Map: {
        auto t = new_arrow_type(ArrowTypeId::Map);
        if (const auto* p = f->type_as_Map()) t->flag = p->keys_sorted();
        return t;
      }
      case ipc::Type::Duration: {
        auto t = new_arrow_type(ArrowTypeId::Duration);
        const auto* p = f->type_as_Duration();
        // A missing parameter table is read as milliseconds here instead of being refused as it is
        // for timestamps.
        t->unit = p ? unit_char(p->unit()) : 'm';
        return t;
      }
      case ipc::Type::LargeBinary: return new_arrow_type(ArrowTypeId::LargeBinary);
      case ipc::Type::LargeUtf8: return new_arrow_type(ArrowTypeId::LargeUtf8);
      case ipc::Type::LargeList: return new_arrow_type(ArrowTypeId::LargeList);
      case ipc::Type::RunEndEncoded: return new_arrow_type(ArrowTypeId::RunEndEncoded);
      case ipc::Type::BinaryView: return new_arrow_type(ArrowTypeId::BinaryView);
      case ipc::Type::Utf8View: return new_arrow_type(ArrowTypeId::Utf8View);
      case ipc::Type::ListView: return new_arrow_type(ArrowTypeId::ListView);
      case ipc::Type::LargeListView: return new_arrow_type(ArrowTypeId::LargeListView);
      case ipc::Type::NONE: break;
    }
    // Reached for NONE and for type numbers the switch does not list, which a verified flatbuffer
    // can still contain.
    return fail(fmt::format("unsupported Arrow type id {}", static_cast<int>(f->type_type())));
  }
};

// Returns true on overflow, in which case out holds the wrapped product and must not be used.
bool mul_overflows(int64_t a, int64_t b, int64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// Counts whole bytes by popcount and the remaining bits one by one, so stray bits past the length
// are ignored. For length 10 and bytes 0xFF, 0x01 it finds 8 + 1 valid bits and returns 1.
int64_t count_nulls(const uint8_t* bits, int64_t length) {
  int64_t valid = 0;
  const int64_t full = length / 8;
  for (int64_t i = 0; i < full; ++i) valid += std::popcount(static_cast<unsigned>(bits[i]));
  for (int64_t i = full * 8; i < length; ++i) valid += arrow_bit(bits, i) ? 1 : 0;
  return length - valid;
}

// Loads the arrays of one record batch body, consuming field nodes and
// buffers in the format's depth-first order, validating as it goes.
struct BatchLoader {
  const ipc::RecordBatch* batch;
  const uint8_t* body;
  int64_t body_len;
  bool v4_unions;  // V4 unions carry a validity buffer of their own
  // Points at the file reader's map of dictionaries loaded so far. A dictionary whose values
  // themselves contain dictionary columns can thus only use those whose batches came earlier.
  const std::map<int64_t, ArrowDataRef>* dictionaries;
  const std::map<const ArrowType*, int64_t>* dictionary_ids;
  // The three cursors run across all columns of the batch, so one loader must load them in schema
  // order. Skipping a node or buffer would shift everything after it to the wrong array.
  size_t node_at = 0;
  size_t buffer_at = 0;
  size_t variadic_at = 0;

  struct Buf {
    const uint8_t* p = nullptr;
    int64_t len = 0;
  };

  // Takes the next buffer and checks its range against the body. The end is computed with an
  // overflow check, since a huge offset plus length could otherwise wrap around to a value that
  // seems to fit.
  Result<Buf, std::string> buffer() {
    const auto* bufs = batch->buffers();
    if (!bufs || buffer_at >= bufs->size()) return fail("record batch has too few buffers");
    const ipc::Buffer* b = bufs->Get(static_cast<flatbuffers::uoffset_t>(buffer_at++));
    int64_t end = 0;
    if (b->offset() < 0 || b->length() < 0 || __builtin_add_overflow(b->offset(), b->length(), &end) || end > body_len)
      return fail(fmt::format("buffer {} [{}, +{}) lies outside the message body of {} bytes", buffer_at - 1, b->offset(),
                              b->length(), body_len));
    // An empty buffer becomes a null pointer. Callers must compare the length with what they need
    // before they read; a buffer of no bytes passes only when none are needed.
    return Buf{b->length() > 0 ? body + b->offset() : nullptr, b->length()};
  }

  // Accepts buffers longer than needed, since the format pads them.
  static Status<std::string> need(const Buf& b, int64_t bytes, const ArrowType& t, const char* what) {
    if (b.len < bytes)
      return fail(fmt::format("{} buffer of a {} array holds {} bytes, {} needed", what, arrow_type_name(t), b.len, bytes));
    return Unit{};
  }

  // Offsets buffer of `length` elements of width w: monotone, non-negative,
  // the last at most `limit`; returns the last offset.
  static Result<int64_t, std::string> check_offsets(const Buf& b, int64_t length, int w, int64_t limit,
                                                    const ArrowType& t) {
    // An array without elements may leave out its offsets buffer entirely; otherwise even a length
    // of 0 needs one offset.
    if (length == 0 && b.len == 0) return int64_t{0};
    int64_t need_bytes = 0;
    if (mul_overflows(length + 1, w, need_bytes)) return fail("offsets buffer size overflows");
    DALQ_TRY(need(b, need_bytes, t, "offsets"));
    // The first offset may be above zero. With offsets 0, 3, 5 of width 4, length 2 needs 12
    // bytes, and the limit must be at least 5. Because the sequence never decreases, checking the
    // first against zero and the last against the limit bounds all those between.
    int64_t prev = w == 4 ? arrow_load<int32_t>(b.p, 0) : arrow_load<int64_t>(b.p, 0);
    if (prev < 0) return fail(fmt::format("negative offset in a {} array", arrow_type_name(t)));
    for (int64_t i = 1; i <= length; ++i) {
      const int64_t o = w == 4 ? arrow_load<int32_t>(b.p, i) : arrow_load<int64_t>(b.p, i);
      if (o < prev) return fail(fmt::format("offsets of a {} array decrease at {}", arrow_type_name(t), i));
      prev = o;
    }
    if (prev > limit)
      return fail(fmt::format("offsets of a {} array end at {}, beyond {}", arrow_type_name(t), prev, limit));
    return prev;
  }

  // Loads one node and, through recursion, its children. The order of the calls to buffer() and
  // load() is the format's order: this node's buffers first, then each child with all of its own,
  // so it must not be rearranged.
  Result<ArrowDataRef, std::string> load(const ArrowTypeRef& type, int depth) {
    if (depth > kMaxDepth) return fail("array nesting is too deep");
    const ArrowType& t = *type;
    const auto* nodes = batch->nodes();
    if (!nodes || node_at >= nodes->size()) return fail("record batch has too few field nodes");
    const ipc::FieldNode* node = nodes->Get(static_cast<flatbuffers::uoffset_t>(node_at++));
    const int64_t length = node->length();
    const int64_t null_count = node->null_count();
    // Establishes 0 <= null_count <= length, which the code below relies on: a positive null count
    // implies a positive length and so a bitmap of at least one byte.
    if (length < 0 || null_count < 0 || null_count > length)
      return fail(fmt::format("field node with length {} and null count {}", length, null_count));

    auto d = std::make_shared<ArrowData>();
    d->type = type;
    d->length = length;
    d->null_count = null_count;
    // A dictionary column stores its indices like a plain integer array, so its buffers follow the
    // index type. Error messages and the validity test still use the column's own type.
    const ArrowType& layout = t.id == ArrowTypeId::Dictionary ? *t.index_type : t;

    // The buffer is taken and its contents dropped, so that the next one taken is the type ids.
    if (v4_unions && (t.id == ArrowTypeId::SparseUnion || t.id == ArrowTypeId::DenseUnion)) DALQ_TRY(buffer());
    if (arrow_has_validity(t)) {
      const Buf v = DALQ_TRY(buffer());
      // The bitmap has already been consumed from the list, but its bytes are not looked at: a
      // null pointer means no nulls, and an empty buffer is accepted in this case.
      if (null_count == 0) {
        d->buffers.push_back(nullptr);
      } else {
        DALQ_TRY(need(v, (length + 7) / 8, t, "validity"));
        const int64_t nulls = count_nulls(v.p, length);
        if (nulls != null_count)
          return fail(fmt::format("null count {} of a {} array does not match its validity bitmap ({})", null_count,
                                  arrow_type_name(t), nulls));
        d->buffers.push_back(v.p);
      }
    } else if (t.id == ArrowTypeId::Null) {
      // Each element of this type is null whatever count the node gives, so the length replaces
      // it.
      d->null_count = length;
    }

    switch (layout.id) {
      case ArrowTypeId::Null:
      case ArrowTypeId::Struct:
      case ArrowTypeId::FixedSizeList:
      case ArrowTypeId::RunEndEncoded: break;
      case ArrowTypeId::Boolean: {
        const Buf b = DALQ_TRY(buffer());
        DALQ_TRY(need(b, (length + 7) / 8, t, "values"));
        d->buffers.push_back(b.p);
        break;
      }
      case ArrowTypeId::Utf8:
      case ArrowTypeId::Binary:
      case ArrowTypeId::LargeUtf8:
      case ArrowTypeId::LargeBinary: {
        // Offsets are 32-bit for the plain variants and 64-bit for the large ones.
        const int w = layout.id == ArrowTypeId::Utf8 || layout.id == ArrowTypeId::Binary ? 4 : 8;
        const Buf offs = DALQ_TRY(buffer());
        const Buf data = DALQ_TRY(buffer());
        DALQ_TRY(check_offsets(offs, length, w, data.len, t));
        if (layout.id == ArrowTypeId::Utf8 || layout.id == ArrowTypeId::LargeUtf8) {
          // Each element is checked by itself, since a character split across two elements would
          // be valid in the joined bytes but not in either string. The offsets were checked before
          // this loop, so the spans lie inside the data buffer. Null slots with a non-empty span
          // are checked as well.
          for (int64_t i = 0; i < length; ++i) {
            const int64_t s = w == 4 ? arrow_load<int32_t>(offs.p, i) : arrow_load<int64_t>(offs.p, i);
            const int64_t e = w == 4 ? arrow_load<int32_t>(offs.p, i + 1) : arrow_load<int64_t>(offs.p, i + 1);
            if (e > s && !is_valid_utf8(std::span<const uint8_t>(data.p + s, static_cast<size_t>(e - s))))
              return fail(fmt::format("invalid UTF-8 in element {} of a {} array", i, arrow_type_name(t)));
          }
        }
        d->buffers.push_back(offs.p);
        d->buffers.push_back(data.p);
        break;
      }
      case ArrowTypeId::Utf8View:
      case ArrowTypeId::BinaryView: {
        const Buf views = DALQ_TRY(buffer());
        DALQ_TRY(need(views, length * 16, t, "views"));
        d->buffers.push_back(views.p);
        const auto* counts = batch->variadic_buffer_counts();
        if (!counts || variadic_at >= counts->size()) return fail("record batch has too few variadic buffer counts");
        // How many data buffers follow a view array cannot be told from its type, so it comes from
        // a separate list with one entry per view array. An overstated count ends in an error when
        // the buffers run out.
        const int64_t n = counts->Get(static_cast<flatbuffers::uoffset_t>(variadic_at++));
        if (n < 0) return fail("negative variadic buffer count");
        for (int64_t k = 0; k < n; ++k) d->buffers.push_back(DALQ_TRY(buffer()).p);
        break;
      }
      case ArrowTypeId::List:
      case ArrowTypeId::LargeList:
      case ArrowTypeId::Map: {
        const Buf offs = DALQ_TRY(buffer());
        // The child is loaded before the offsets are checked because its length is their limit.
        // For a map, the child is its single entries array.
        auto child = DALQ_TRY(load(t.children[0].type, depth + 1));
        DALQ_TRY(check_offsets(offs, length, layout.id == ArrowTypeId::LargeList ? 8 : 4, child->length, t));
        d->buffers.push_back(offs.p);
        d->children.push_back(std::move(child));
        // Returns directly, as the generic child loop below would load the child a second time and
        // advance the cursors too far.
        return finish(d);
      }
      case ArrowTypeId::ListView:
      case ArrowTypeId::LargeListView: {
        const int w = layout.id == ArrowTypeId::LargeListView ? 8 : 4;
        const Buf offs = DALQ_TRY(buffer());
        const Buf sizes = DALQ_TRY(buffer());
        DALQ_TRY(need(offs, length * w, t, "offsets"));
        DALQ_TRY(need(sizes, length * w, t, "sizes"));
        auto child = DALQ_TRY(load(t.children[0].type, depth + 1));
        for (int64_t i = 0; i < length; ++i) {
          const int64_t o = w == 4 ? arrow_load<int32_t>(offs.p, i) : arrow_load<int64_t>(offs.p, i);
          const int64_t s = w == 4 ? arrow_load<int32_t>(sizes.p, i) : arrow_load<int64_t>(sizes.p, i);
          // Unlike plain list offsets, these may come in any order and overlap, so each element is
          // checked alone. Comparing against length minus size avoids overflow in o + s: with a
          // child of 10, offset 7 and size 3 pass, while offset 8 and size 3 fail.
          if (o < 0 || s < 0 || o > child->length - s) return fail("list view element outside its child array");
        }
        d->buffers.push_back(offs.p);
        d->buffers.push_back(sizes.p);
        d->children.push_back(std::move(child));
        return finish(d);
      }
      case ArrowTypeId::SparseUnion:
      case ArrowTypeId::DenseUnion: {
        const Buf types = DALQ_TRY(buffer());
        DALQ_TRY(need(types, length, t, "type ids"));
        d->buffers.push_back(types.p);
        Buf offs;
        if (layout.id == ArrowTypeId::DenseUnion) {
          offs = DALQ_TRY(buffer());
          DALQ_TRY(need(offs, length * 4, t, "offsets"));
          d->buffers.push_back(offs.p);
        }
        break;
      }
      // Covers the fixed-width types, including the index buffer of a dictionary column. The byte
      // count is multiplied with an overflow check so a huge length cannot wrap to a small
      // requirement.
      default: {
        const int64_t w = arrow_fixed_width(layout);
        const Buf b = DALQ_TRY(buffer());
        int64_t bytes = 0;
        if (mul_overflows(length, w, bytes)) return fail("values buffer size overflows");
        DALQ_TRY(need(b, bytes, t, "values"));
        d->buffers.push_back(b.p);
        break;
      }
    }

    // Dictionary columns are left out because any nested arrays belong to the dictionary's values
    // and arrive in its own batch. Types without children pass through the loop untouched.
    if (t.id != ArrowTypeId::Dictionary)
      for (const ArrowField& c : t.children) d->children.push_back(DALQ_TRY(load(c.type, depth + 1)));
    if (t.id == ArrowTypeId::Struct || t.id == ArrowTypeId::SparseUnion) {
      // Struct and sparse union elements use the same index in each child, so a shorter child
      // would be read past its end. A longer one is allowed.
      for (const auto& c : d->children)
        if (c->length < length) return fail(fmt::format("child of a {} array is shorter than it", arrow_type_name(t)));
    }
    if (t.id == ArrowTypeId::FixedSizeList) {
      int64_t need_len = 0;
      // Element i covers child positions i * width up to (i + 1) * width, so 4 lists of size 3
      // need at least 12 child elements.
      if (mul_overflows(length, t.width, need_len) || d->children[0]->length < need_len)
        return fail(fmt::format("child of a {} array is shorter than it", arrow_type_name(t)));
    }
    // Must follow the loading of the children, as dense offsets are compared with their lengths.
    if (t.id == ArrowTypeId::SparseUnion || t.id == ArrowTypeId::DenseUnion) DALQ_TRY(check_union(*d));
    return finish(d);
  }

  // Maps each element's code to a child position through type_ids: with ids 5 and 7, code 7
  // selects child 1 and code 6 is refused. Sparse unions need no offset check here, since the
  // caller has already compared the child lengths.
  static Status<std::string> check_union(const ArrowData& d) {
    const ArrowType& t = *d.type;
    const bool dense = t.id == ArrowTypeId::DenseUnion;
    for (int64_t i = 0; i < d.length; ++i) {
      const int8_t code = arrow_load<int8_t>(d.buffers[0], i);
      size_t child = t.type_ids.size();
      for (size_t k = 0; k < t.type_ids.size(); ++k)
        if (t.type_ids[k] == code) child = k;
      if (child == t.type_ids.size()) return fail(fmt::format("invalid union type code {}", code));
      if (dense) {
        const int32_t o = arrow_load<int32_t>(d.buffers[1], i);
        if (o < 0 || o >= d.children[child]->length) return fail("dense union offset outside its child array");
      }
    }
    return Unit{};
  }

  // Last step for each loaded node. Other types pass straight through; a dictionary column gets
  // its values attached and its indices checked against their number.
  Result<ArrowDataRef, std::string> finish(std::shared_ptr<ArrowData>& d) {
    const ArrowType& t = *d->type;
    if (t.id == ArrowTypeId::Dictionary) {
      // Goes from the value type's address to the id, then from the id to the loaded array. Either
      // lookup can miss, for example when the file has no batch for that id, and both misses end
      // in the same error.
      const auto id_it = dictionary_ids->find(t.value_type.get());
      const auto dict_it = id_it == dictionary_ids->end() ? dictionaries->end() : dictionaries->find(id_it->second);
      if (dict_it == dictionaries->end())
        return fail(fmt::format("no dictionary batch for a field of type {}", arrow_type_name(t)));
      d->dictionary = dict_it->second;
      const int64_t n = d->dictionary->length;
      for (int64_t i = 0; i < d->length; ++i) {
        // The index under a null is never followed, so its value does not matter and is not
        // checked.
        if (arrow_is_null(*d, i)) continue;
        int64_t k = 0;
        switch (t.index_type->id) {
          case ArrowTypeId::Int8: k = arrow_load<int8_t>(d->buffers[1], i); break;
          case ArrowTypeId::Int16: k = arrow_load<int16_t>(d->buffers[1], i); break;
          case ArrowTypeId::Int32: k = arrow_load<int32_t>(d->buffers[1], i); break;
          case ArrowTypeId::UInt8: k = arrow_load<uint8_t>(d->buffers[1], i); break;
          case ArrowTypeId::UInt16: k = arrow_load<uint16_t>(d->buffers[1], i); break;
          case ArrowTypeId::UInt32: k = arrow_load<uint32_t>(d->buffers[1], i); break;
          // Serves both 64-bit index types. A negative Int64 read as unsigned is above INT64_MAX,
          // so it becomes -1 and fails the range test just as an oversized UInt64 does.
          default: {
            const uint64_t u = arrow_load<uint64_t>(d->buffers[1], i);
            k = u > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(u);
            break;
          }
        }
        if (k < 0 || k >= n) return fail(fmt::format("dictionary index {} outside a dictionary of {}", k, n));
      }
    }
    return ArrowDataRef(d);
  }

  // To be called after the last column. Leftover nodes or buffers mean that the batch was laid out
  // for a different schema, even if each array passed its own checks.
  Status<std::string> all_consumed() const {
    const size_t nodes = batch->nodes() ? batch->nodes()->size() : 0;
    const size_t buffers = batch->buffers() ? batch->buffers()->size() : 0;
    if (node_at != nodes) return fail(fmt::format("record batch has {} field nodes, the schema uses {}", nodes, node_at));
    if (buffers != buffer_at)
      return fail(fmt::format("record batch has {} buffers, the schema uses {}", buffers, buffer_at));
    return Unit{};
  }
};

struct FileReader {
  // Shared with the arrays, which keep the image alive after this reader is gone.
  std::shared_ptr<const Image> image;
  // Points into footer_store, and the lists of blocks are read through it, so the store must stay
  // unchanged for as long as batches are being read.
  const ipc::Footer* footer = nullptr;
  std::vector<uint64_t> footer_store;
  int64_t data_end = 0;  // where the footer starts
  std::vector<ArrowField> fields;
  std::map<int64_t, ArrowTypeRef> dictionary_types;
  std::map<const ArrowType*, int64_t> dictionary_ids;
  std::map<int64_t, ArrowDataRef> dictionaries;
  bool v4 = false;

  // Must succeed before any other method is used: it sets the footer, the end of the data area and
  // the dictionary maps they depend on.
  Status<std::string> open() {
    const Image& img = *image;
    const int64_t size = static_cast<int64_t>(img.size());
    // The smallest frame is the leading magic padded to 8 bytes, a 4-byte footer length and the
    // 6-byte trailing magic, 18 bytes in all.
    if (size < 8 + 4 + 6) return fail("file is too small to be an Arrow IPC file");
    if (std::memcmp(img.data(), kArrowIpcMagic.data(), 6) != 0) return fail("missing the leading ARROW1 magic");
    if (std::memcmp(img.data() + size - 6, kArrowIpcMagic.data(), 6) != 0) return fail("missing the trailing ARROW1 magic");
    const int32_t footer_len = load_i32(img.data() + size - 10);
    if (footer_len <= 0 || footer_len > size - 18)
      return fail(fmt::format("footer length {} does not fit a file of {} bytes", footer_len, size));
    // The footer sits right before its length field. In a file of 1000 bytes with a footer of 300,
    // the length is read at 990 and the footer starts at 690; blocks may not reach beyond that
    // point.
    data_end = size - 10 - footer_len;
    footer = DALQ_TRY(verified_root<ipc::Footer>(img.data() + data_end, static_cast<size_t>(footer_len), footer_store,
                                                 "footer"));
    if (footer->version() < ipc::MetadataVersion::V4)
      return fail("metadata versions before V4 are not supported");
    v4 = footer->version() == ipc::MetadataVersion::V4;
    const ipc::Schema* schema = footer->schema();
    if (!schema) return fail("footer has no schema");
    if (schema->endianness() != ipc::Endianness::Little) return fail("big-endian files are not supported");
    SchemaReader sr;
    if (schema->fields())
      for (const ipc::Field* f : *schema->fields()) fields.push_back(DALQ_TRY(sr.field(f, 0)));
    dictionary_types = std::move(sr.dictionary_types);
    // Inverts the map by type address. The addresses stay valid because dictionary_types holds a
    // reference to each type.
    for (const auto& [id, type] : dictionary_types) dictionary_ids.emplace(type.get(), id);
    return Unit{};
  }

  // Keeps the verified metadata together with the memory it points into; the body is not copied
  // and lies in the file image.
  struct Message {
    const ipc::Message* msg = nullptr;
    std::vector<uint64_t> store;
    const uint8_t* body = nullptr;
    int64_t body_len = 0;
  };

  Status<std::string> read_message(const ipc::Block* block_at, Message& m) {
    const Image& img = *image;
    // The footer's blocks may lie at any alignment in a damaged file: copy
    // the struct out instead of reading it in place.
    ipc::Block block_copy;
    std::memcpy(static_cast<void*>(&block_copy), static_cast<const void*>(block_at), sizeof block_copy);
    const ipc::Block* block = &block_copy;
    const int64_t offset = block->offset();
    const int64_t meta = block->meta_data_length();
    int64_t meta_end = 0;
    // Offsets below 8 would overlap the leading magic and its padding. At least 8 bytes of
    // metadata are required because the prefix may be two 32-bit words, both read before the
    // message length is known.
    if (offset < 8 || meta < 8 || __builtin_add_overflow(offset, meta, &meta_end) || meta_end > data_end)
      return fail(fmt::format("block at {} with metadata of {} bytes lies outside the file", offset, meta));
    const uint8_t* p = img.data() + offset;
    int64_t prefix = 4;
    int32_t len = load_i32(p);
    // A first word of -1 is the continuation marker, and the length comes after it; older streams
    // begin with the length itself. A block at 8 with 200 bytes of metadata thus leaves at most
    // 192 for the message, and its body starts at 208.
    if (len == -1) {
      prefix = 8;
      len = load_i32(p + 4);
    }
    if (len <= 0 || prefix + len > meta)
      return fail(fmt::format("message length {} does not fit its block of {} bytes", len, meta));
    m.msg = DALQ_TRY(verified_root<ipc::Message>(p + prefix, static_cast<size_t>(len), m.store, "message"));
    if (m.msg->version() < ipc::MetadataVersion::V4) return fail("metadata versions before V4 are not supported");
    const int64_t body_len = m.msg->body_length();
    int64_t body_end = 0;
    if (body_len < 0 || __builtin_add_overflow(meta_end, body_len, &body_end) || body_end > data_end)
      return fail(fmt::format("message body of {} bytes at {} lies outside the file", body_len, meta_end));
    m.body = img.data() + meta_end;
    m.body_len = body_len;
    return Unit{};
  }

  // Serves record batches with all column types and dictionary batches with a single value type.
  // Each call makes a new loader, so its cursors start at zero.
  Result<std::vector<ArrowDataRef>, std::string> load_batch(const ipc::RecordBatch* batch, const Message& m,
                                                            const std::vector<ArrowTypeRef>& types) {
    if (!batch) return fail("message has no record batch");
    if (batch->compression()) return fail("compressed bodies are not supported");
    if (batch->length() < 0) return fail("negative record batch length");
    BatchLoader loader{batch, m.body, m.body_len, v4, &dictionaries, &dictionary_ids};
    std::vector<ArrowDataRef> arrays;
    arrays.reserve(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      auto a = DALQ_TRY(loader.load(types[i], 0));
      // Compares only the top-level arrays, as nested ones may rightly have other lengths.
      if (a->length != batch->length())
        return fail(fmt::format("column {} has {} rows, the batch {}", i, a->length, batch->length()));
      arrays.push_back(std::move(a));
    }
    DALQ_TRY(loader.all_consumed());
    // Only the roots get the owner, so a child array kept on its own does not hold the image. The
    // cast is sound because the loader created these objects as non-const, and they have not been
    // handed out yet.
    for (auto& a : arrays) std::const_pointer_cast<ArrowData>(a)->owner = image;
    return arrays;
  }

  // Loads the dictionaries in footer order and adds each one to the map at once, so later batches
  // can refer to it. An id may appear only once, which lets all record batches share the same
  // dictionary array.
  Status<std::string> read_dictionaries() {
    const auto* blocks = footer->dictionaries();
    if (!blocks) return Unit{};
    for (const ipc::Block* block : *blocks) {
      Message m;
      DALQ_TRY(read_message(block, m));
      const ipc::DictionaryBatch* db = m.msg->header_as_DictionaryBatch();
      if (!db) return fail("dictionary block does not hold a dictionary batch");
      const auto type_it = dictionary_types.find(db->id());
      if (type_it == dictionary_types.end()) return fail(fmt::format("dictionary batch for unknown id {}", db->id()));
      if (db->is_delta()) return fail("delta dictionary batches are not supported");
      if (dictionaries.count(db->id())) return fail(fmt::format("dictionary {} is replaced in a file", db->id()));
      auto arrays = DALQ_TRY(load_batch(db->data(), m, {type_it->second}));
      dictionaries.emplace(db->id(), std::move(arrays[0]));
    }
    return Unit{};
  }
};

}  // namespace

Result<ArrowIpcContents, std::string> read_arrow_ipc_file(std::string_view bytes) {
  if (bytes.empty()) return fail("Arrow IPC file is empty");
  FileReader r;
  // The copy frees the arrays from the lifetime of the caller's bytes.
  r.image = std::make_shared<const Image>(bytes.begin(), bytes.end());
  if (auto st = r.open(); !st.ok()) return fail("failed to read Arrow IPC file metadata: " + st.error());
  if (r.fields.empty()) return fail("Arrow IPC file has no columns");

  ArrowIpcContents out;
  std::vector<ArrowTypeRef> types;
  for (const ArrowField& f : r.fields) {
    out.columns.push_back(f.name);
    types.push_back(f.type);
  }
  out.chunks.resize(r.fields.size());
  const auto* blocks = r.footer->record_batches();
  // Dictionaries are read only when there are record batches to use them; a file with a schema
  // alone skips both steps.
  if (blocks && blocks->size() > 0) {
    if (auto st = r.read_dictionaries(); !st.ok()) return fail("failed to read Arrow IPC record batch: " + st.error());
    for (const ipc::Block* block : *blocks) {
      FileReader::Message m;
      // The lambda gives DALQ_TRY a place to return to, so errors from reading and from loading
      // both receive the same prefix below.
      auto arrays = [&]() -> Result<std::vector<ArrowDataRef>, std::string> {
        DALQ_TRY(r.read_message(block, m));
        return r.load_batch(m.msg->header_as_RecordBatch(), m, types);
      }();
      if (!arrays.ok()) return fail("failed to read Arrow IPC record batch: " + arrays.error());
      if (arrays->size() != r.fields.size())
        return fail(fmt::format("Arrow IPC record batch column count {} does not match schema column count {}",
                                arrays->size(), r.fields.size()));
      for (size_t i = 0; i < arrays->size(); ++i) out.chunks[i].push_back(std::move((*arrays)[i]));
    }
  }
  // Each column ends up with at least one chunk, an empty array of its type when the file has no
  // batches, so the type can still be taken from a chunk.
  for (size_t i = 0; i < out.chunks.size(); ++i)
    if (out.chunks[i].empty()) out.chunks[i].push_back(make_empty_arrow_array(types[i]));
  // Moved only now, because the loops above still use the number of fields.
  out.fields = std::move(r.fields);
  return out;
}

}  // namespace dalq
