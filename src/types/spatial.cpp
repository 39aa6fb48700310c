/*
 * Converts spatial values to and from their stored blobs, one tag byte followed by an EWKB record,
 * and renders them as GeoJSON. Encoding goes through encode_tagged into write_ewkb_geometry, and
 * decoding through read_ewkb_top_level into read_ewkb_geometry; both recurse for nested shapes.
 * The decoder moves one cursor forward through the blob and accepts only little-endian records
 * with an SRID at the top and no bytes left over. append_shape_geojson works on the decoded shape
 * and also supplies the sort key with its text. Several switches use the variant index, so the
 * order of the shape alternatives matters.
 */
#include "types/spatial.h"

#include <cmath>

#include "types/json_writer.h"
#include "types/text_bytes.h"

namespace dalq {

namespace {

// These flags sit in the high bits of the EWKB type word, and the low byte holds the base type 1
// to 7. A top-level 3D point has the word 0xA0000001: Z, SRID and type 1.
constexpr uint32_t kFlagZ = 0x80000000u;
constexpr uint32_t kFlagM = 0x40000000u;
constexpr uint32_t kFlagSrid = 0x20000000u;
// Collections nested deeper than this are refused rather than recursed into.
constexpr int kMaxEwkbDepth = 128;

// The caller's z decides whether the third coordinate is written, not p.has_z. It must match the Z
// flag in the header of the same record, or a reader would lose its place.
void put_position(std::string& out, const SpatialPosition& p, bool z) {
  put_f64_le(out, p.x);
  put_f64_le(out, p.y);
  if (z) put_f64_le(out, p.z);
}

const SpatialPosition* first_position(const SpatialShape& s);

const SpatialPosition* first_of(const std::vector<SpatialPosition>& ps) {
  return ps.empty() ? nullptr : &ps.front();
}

const SpatialPosition* first_of_polygon(const PolygonValue& p) {
  // The first position of the whole polygon: a leading empty ring must not
  // hide the dimension of the positions that are written after it.
  for (const auto& ring : p.rings)
    if (!ring.positions.empty()) return &ring.positions.front();
  return nullptr;
}

// Finds the position that stands for the dimension of the whole shape, or null when there is none.
// For nested kinds only the first child is looked at, since each child record carries its own Z
// flag.
const SpatialPosition* first_position(const SpatialShape& s) {
  return std::visit(
      [](const auto& v) -> const SpatialPosition* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SpatialPosition>) {
          return &v;
        } else if constexpr (std::is_same_v<T, LineStringValue> || std::is_same_v<T, MultiPointValue>) {
          return first_of(v.positions);
        } else if constexpr (std::is_same_v<T, PolygonValue>) {
          return first_of_polygon(v);
        } else if constexpr (std::is_same_v<T, MultiLineStringValue>) {
          return v.lines.empty() ? nullptr : first_of(v.lines.front().positions);
        } else if constexpr (std::is_same_v<T, MultiPolygonValue>) {
          return v.polygons.empty() ? nullptr : first_of_polygon(v.polygons.front());
        } else {
          return v.members.empty() ? nullptr : first_position(v.members.front());
        }
      },
      s.v);
}

// Writes the byte order mark 0x01 and the type word, then the SRID for the top-level record only.
// Nested records leave it out, and read_ewkb_geometry lets them inherit the parent's.
void put_header(std::string& out, uint32_t base_type, bool z, bool top_level, uint32_t srid) {
  put_u8(out, 0x01);
  uint32_t word = base_type;
  if (z) word |= kFlagZ;
  if (top_level) word |= kFlagSrid;
  put_u32_le(out, word);
  if (top_level) put_u32_le(out, srid);
}

// Has no failing path, which is why callers that have checked dimensions beforehand may drop its
// status.
Status<ValueError> put_ring_positions(std::string& out, const std::vector<SpatialPosition>& ps, bool z) {
  put_u32_le(out, static_cast<uint32_t>(ps.size()));
  for (const auto& p : ps) put_position(out, p, z);
  return Unit{};
}

// Compares the positions of all rings with the first one found, because one Z flag covers the
// whole polygon. A polygon without positions passes.
Status<ValueError> check_polygon(const PolygonValue& p) {
  const SpatialPosition* first = first_of_polygon(p);
  if (!first) return Unit{};
  for (const auto& ring : p.rings)
    for (const auto& pos : ring.positions)
      if (pos.has_z != first->has_z)
        return make_err(ValueError::invalid_spatial("all positions must have the same dimension"));
  return Unit{};
}

void put_polygon_body(std::string& out, const PolygonValue& p, bool z) {
  put_u32_le(out, static_cast<uint32_t>(p.rings.size()));
  for (const auto& ring : p.rings) (void)put_ring_positions(out, ring.positions, z);
}

}  // namespace

// A shape without positions counts as 2D.
bool shape_has_z(const SpatialShape& shape) {
  const SpatialPosition* p = first_position(shape);
  return p != nullptr && p->has_z;
}

// An empty vector passes: the loop body, and with it front(), is never reached.
Status<ValueError> check_same_dimension(const std::vector<SpatialPosition>& positions) {
  for (const auto& p : positions)
    if (p.has_z != positions.front().has_z)
      return make_err(ValueError::invalid_spatial("all positions must have the same dimension"));
  return Unit{};
}

// Appends one record and calls itself for the members of a collection. On failure the output may
// hold part of the value; encode_tagged builds into a local string, so a partial blob does not
// reach its callers.
Status<ValueError> write_ewkb_geometry(std::string& out, uint32_t base_type, uint32_t srid,
                                       const SpatialShape& shape, bool top_level) {
  // For the multi kinds and collections this flag describes the first child only. The decoder
  // reads no coordinates with it there and goes by each child's own flag.
  const bool z = shape_has_z(shape);
  switch (shape.v.index()) {
    case 0: {
      put_header(out, base_type, z, top_level, srid);
      put_position(out, std::get<SpatialPosition>(shape.v), z);
      return Unit{};
    }
    case 1: {
      const auto& ls = std::get<LineStringValue>(shape.v);
      // Checked before the header is written, because one Z flag fixes the size of each position:
      // 16 bytes without Z and 24 with it.
      DALQ_TRY(check_same_dimension(ls.positions));
      put_header(out, base_type, z, top_level, srid);
      return put_ring_positions(out, ls.positions, z);
    }
    case 2: {
      const auto& pg = std::get<PolygonValue>(shape.v);
      DALQ_TRY(check_polygon(pg));
      put_header(out, base_type, z, top_level, srid);
      put_polygon_body(out, pg, z);
      return Unit{};
    }
    case 3: {
      const auto& mp = std::get<MultiPointValue>(shape.v);
      DALQ_TRY(check_same_dimension(mp.positions));
      put_header(out, base_type, z, top_level, srid);
      put_u32_le(out, static_cast<uint32_t>(mp.positions.size()));
      for (const auto& p : mp.positions) {
        // Each point is a full record with its own byte order mark and type word: 5 bytes, then 16
        // or 24 bytes of coordinates.
        put_header(out, 1, p.has_z, false, 0);
        put_position(out, p, p.has_z);
      }
      return Unit{};
    }
    case 4: {
      const auto& ml = std::get<MultiLineStringValue>(shape.v);
      for (const auto& l : ml.lines) DALQ_TRY(check_same_dimension(l.positions));
      put_header(out, base_type, z, top_level, srid);
      put_u32_le(out, static_cast<uint32_t>(ml.lines.size()));
      for (const auto& l : ml.lines) {
        // An empty line has no position to ask and is written as 2D.
        const bool lz = !l.positions.empty() && l.positions.front().has_z;
        put_header(out, 2, lz, false, 0);
        (void)put_ring_positions(out, l.positions, lz);
      }
      return Unit{};
    }
    case 5: {
      const auto& mpg = std::get<MultiPolygonValue>(shape.v);
      // Each polygon is checked on its own, so one polygon may be 2D and its neighbour 3D.
      for (const auto& p : mpg.polygons) DALQ_TRY(check_polygon(p));
      put_header(out, base_type, z, top_level, srid);
      put_u32_le(out, static_cast<uint32_t>(mpg.polygons.size()));
      for (const auto& p : mpg.polygons) {
        const SpatialPosition* f = first_of_polygon(p);
        const bool pz = f != nullptr && f->has_z;
        put_header(out, 3, pz, false, 0);
        put_polygon_body(out, p, pz);
      }
      return Unit{};
    }
    default: {
      const auto& gc = std::get<GeometryCollectionValue>(shape.v);
      put_header(out, base_type, z, top_level, srid);
      put_u32_le(out, static_cast<uint32_t>(gc.members.size()));
      // Members are written without an SRID, so the 0 passed here never reaches the output. Their
      // dimensions are not compared with each other.
      for (const auto& m : gc.members) DALQ_TRY(write_ewkb_geometry(out, m.base_type(), 0, m, false));
      return Unit{};
    }
  }
}

namespace {

// The tag byte comes first, then a top-level record. A 2D point takes 1 + 1 + 4 + 4 + 16 = 26
// bytes, which fits the reserved 32.
Result<std::string, ValueError> encode_tagged(uint8_t tag, uint32_t srid, const SpatialShape& shape) {
  std::string out;
  out.reserve(32);
  put_u8(out, tag);
  DALQ_TRY(write_ewkb_geometry(out, shape.base_type(), srid, shape, true));
  return out;
}

using CodecErr = PropertyCodecError;

// The position never passes the size, so the subtraction cannot wrap. On a short read the cursor
// stays where it is.
Result<uint32_t, CodecErr> read_u32(EwkbCursor& c) {
  if (c.size - c.pos < 4) return make_err(CodecErr::truncated());
  const uint32_t v = get_u32_le(c.data + c.pos);
  c.pos += 4;
  return v;
}

// Takes 16 or 24 bytes depending on the Z flag of the enclosing record and stores that flag on the
// position, which is how the dimension survives into re-encoding.
Result<SpatialPosition, CodecErr> read_position(EwkbCursor& c, bool z) {
  const size_t need = z ? 24 : 16;
  if (c.size - c.pos < need) return make_err(CodecErr::truncated());
  SpatialPosition p;
  p.x = get_f64_le(c.data + c.pos);
  p.y = get_f64_le(c.data + c.pos + 8);
  if (z) p.z = get_f64_le(c.data + c.pos + 16);
  p.has_z = z;
  c.pos += need;
  return p;
}

// Room to reserve for `count` items of at least `min_size` bytes each: never
// more than the remaining bytes can hold, so a forged count cannot allocate.
size_t bounded(const EwkbCursor& c, uint32_t count, size_t min_size) {
  // With 40 bytes left and 16 per position, a count of 1,000,000 reserves room for 2.
  const size_t fit = (c.size - c.pos) / min_size;
  return count < fit ? count : fit;
}

Result<std::vector<SpatialPosition>, CodecErr> read_positions(EwkbCursor& c, bool z) {
  const uint32_t n = DALQ_TRY(read_u32(c));
  std::vector<SpatialPosition> ps;
  ps.reserve(bounded(c, n, z ? 24 : 16));
  // The loop still runs to the stored count, not to the reserved room. A count larger than the
  // data ends in a truncated error at the first position that does not fit.
  for (uint32_t i = 0; i < n; ++i) ps.push_back(DALQ_TRY(read_position(c, z)));
  return ps;
}

Result<PolygonValue, CodecErr> read_polygon(EwkbCursor& c, bool z) {
  const uint32_t n = DALQ_TRY(read_u32(c));
  PolygonValue pg;
  // A ring takes at least the 4 bytes of its own position count.
  pg.rings.reserve(bounded(c, n, 4));
  for (uint32_t i = 0; i < n; ++i) pg.rings.push_back(LinearRingValue{DALQ_TRY(read_positions(c, z))});
  return pg;
}

}  // namespace

// Reads one record at the cursor and returns the shape with the SRID found in that record, if
// there was one. srid_context is the SRID in force in the parent. After an error the cursor is
// left mid-record and should not be reused.
Result<std::pair<SpatialShape, std::optional<uint32_t>>, PropertyCodecError> read_ewkb_geometry(
    EwkbCursor& c, bool top_level, std::optional<uint32_t> srid_context) {
  // Guards the direct read of the byte order mark on the next line.
  if (c.pos >= c.size) return make_err(CodecErr::truncated());
  if (c.data[c.pos] != 0x01) return make_err(CodecErr::non_canonical("only little-endian EWKB is canonical"));
  ++c.pos;
  const uint32_t word = DALQ_TRY(read_u32(c));
  // Refused before any coordinates are read: an M value would add 8 bytes per position, which
  // read_position does not account for.
  if (word & kFlagM) {
    return make_err(CodecErr::invalid_spatial("M dimensions are not supported in the initial subset"));
  }
  std::optional<uint32_t> srid;
  // The SRID follows the type word directly, so it has to be consumed before the body whether or
  // not the record is nested.
  if (word & kFlagSrid) {
    srid = DALQ_TRY(read_u32(c));
  } else if (top_level) {
    return make_err(CodecErr::non_canonical("top-level spatial value must include SRID"));
  }
  // A nested record may repeat the SRID, but only with the value already in force.
  if (!top_level && srid && srid_context && *srid != *srid_context) {
    return make_err(CodecErr::invalid_spatial("nested geometry SRID must match parent"));
  }
  // A record's own SRID takes over for its children; without one, the inherited value is passed
  // on.
  const std::optional<uint32_t> ctx = srid ? srid : srid_context;
  const bool z = (word & kFlagZ) != 0;
  const uint32_t base = word & 0xFFu;
  SpatialShape shape;
  switch (base) {
    case 1: shape.v = DALQ_TRY(read_position(c, z)); break;
    case 2: shape.v = LineStringValue{DALQ_TRY(read_positions(c, z))}; break;
    case 3: shape.v = DALQ_TRY(read_polygon(c, z)); break;
    case 4:
    case 5:
    case 6:
    case 7: {
      // The depth is 0 at the top, so 128 nested container levels are accepted and the next one is
      // refused before its children are read. This bounds the recursion, which the input would
      // otherwise control.
      if (c.depth >= kMaxEwkbDepth) return make_err(CodecErr::invalid_spatial("geometry nesting too deep"));
      const uint32_t n = DALQ_TRY(read_u32(c));
      // A child record is at least 5 bytes (byte order and type word).
      const size_t room = bounded(c, n, 5);
      ++c.depth;
      // One accumulator per container kind, of which only the one matching the base type is filled
      // and moved into the shape.
      MultiPointValue mp;
      MultiLineStringValue ml;
      MultiPolygonValue mpg;
      GeometryCollectionValue gc;
      if (base == 4) mp.positions.reserve(room);
      if (base == 5) ml.lines.reserve(room);
      if (base == 6) mpg.polygons.reserve(room);
      if (base == 7) gc.members.reserve(room);
      for (uint32_t i = 0; i < n; ++i) {
        // The child reads its own header, so its dimension may differ from the parent's flag.
        auto child = DALQ_TRY(read_ewkb_geometry(c, false, ctx));
        SpatialShape& s = child.first;
        switch (base) {
          case 4:
            // Any kind of record parses as a child, so the kind is checked afterwards by variant
            // index: 0 is a point, 1 a line string and 2 a polygon. Collections take any member.
            if (s.v.index() != 0) return make_err(CodecErr::invalid_spatial("multipoint child must be point"));
            mp.positions.push_back(std::get<SpatialPosition>(s.v));
            break;
          case 5:
            if (s.v.index() != 1) {
              return make_err(CodecErr::invalid_spatial("multilinestring child must be linestring"));
            }
            ml.lines.push_back(std::move(std::get<LineStringValue>(s.v)));
            break;
          case 6:
            if (s.v.index() != 2) return make_err(CodecErr::invalid_spatial("multipolygon child must be polygon"));
            mpg.polygons.push_back(std::move(std::get<PolygonValue>(s.v)));
            break;
          default: gc.members.push_back(std::move(s)); break;
        }
      }
      // Siblings must not add to the depth, so it is restored once the children are done. Error
      // returns skip this, which is harmless because read_ewkb_top_level makes a new cursor for
      // each blob.
      --c.depth;
      if (base == 4) shape.v = std::move(mp);
      else if (base == 5) shape.v = std::move(ml);
      else if (base == 6) shape.v = std::move(mpg);
      else shape.v = std::move(gc);
      break;
    }
    default:
      return make_err(CodecErr::invalid_spatial("unsupported EWKB base type " + std::to_string(base)));
  }
  return std::make_pair(std::move(shape), srid);
}

// Decodes a whole blob: the tag must be the expected one, and the record must end exactly where
// the blob does.
Result<std::pair<SpatialShape, uint32_t>, PropertyCodecError> read_ewkb_top_level(std::string_view blob,
                                                                                  uint8_t expected_tag) {
  if (blob.empty()) return make_err(CodecErr::empty_input());
  const auto tag = static_cast<uint8_t>(blob[0]);
  if (tag != expected_tag) return make_err(CodecErr::unexpected_tag(tag, "spatial top-level tag"));
  // The position starts at 1, past the tag byte, and the depth at 0.
  EwkbCursor c{reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), 1, 0};
  auto rec = DALQ_TRY(read_ewkb_geometry(c, true, std::nullopt));
  if (c.pos != c.size) return make_err(CodecErr::non_canonical("trailing bytes after spatial value"));
  // A top-level record without an SRID has already been refused, so the fallback 0 is not used.
  return std::make_pair(std::move(rec.first), rec.second.value_or(0));
}

Result<std::string, ValueError> encode_point_blob(const PointValue& v) {
  return encode_tagged(kPointTag, v.srid, SpatialShape{v.position});
}
Result<std::string, ValueError> encode_geometry_blob(const GeometryValue& v) {
  return encode_tagged(kGeometryTag, v.srid, v.shape);
}
Result<std::string, ValueError> encode_geography_blob(const GeographyValue& v) {
  return encode_tagged(kGeographyTag, v.srid, v.shape);
}

// The tag alone does not prove the shape, since the record carries its own base type. A point tag
// in front of a line string is rejected here, while geometry and geography accept any supported
// shape.
Result<PointValue, PropertyCodecError> decode_point_blob(std::string_view blob) {
  auto r = DALQ_TRY(read_ewkb_top_level(blob, kPointTag));
  if (r.first.v.index() != 0) return make_err(CodecErr::invalid_spatial("point tag must decode to point shape"));
  return PointValue{r.second, std::get<SpatialPosition>(r.first.v)};
}
Result<GeometryValue, PropertyCodecError> decode_geometry_blob(std::string_view blob) {
  auto r = DALQ_TRY(read_ewkb_top_level(blob, kGeometryTag));
  return GeometryValue{r.second, std::move(r.first)};
}
Result<GeographyValue, PropertyCodecError> decode_geography_blob(std::string_view blob) {
  auto r = DALQ_TRY(read_ewkb_top_level(blob, kGeographyTag));
  return GeographyValue{r.second, std::move(r.first)};
}

// ---- GeoJSON ----

namespace {

// JSON has no notation for NaN or infinity, so such a coordinate fails the whole rendering.
Status<ValueError> put_coord(std::string& out, double d) {
  if (!std::isfinite(d)) return make_err(ValueError::invalid_spatial("spatial coordinates must be finite"));
  append_json_float(out, d);
  return Unit{};
}

Status<ValueError> put_pos(std::string& out, const SpatialPosition& p) {
  out.push_back('[');
  DALQ_TRY(put_coord(out, p.x));
  out.push_back(',');
  DALQ_TRY(put_coord(out, p.y));
  // The position's own flag is used here, not the shape's, so a 2D position gives [x,y] and a 3D
  // one [x,y,z].
  if (p.has_z) {
    out.push_back(',');
    DALQ_TRY(put_coord(out, p.z));
  }
  out.push_back(']');
  return Unit{};
}

Status<ValueError> put_pos_list(std::string& out, const std::vector<SpatialPosition>& ps) {
  out.push_back('[');
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out.push_back(',');
    DALQ_TRY(put_pos(out, ps[i]));
  }
  out.push_back(']');
  return Unit{};
}

// One array per ring, each an array of positions. An empty polygon gives [].
Status<ValueError> put_polygon(std::string& out, const PolygonValue& p) {
  out.push_back('[');
  for (size_t i = 0; i < p.rings.size(); ++i) {
    if (i) out.push_back(',');
    DALQ_TRY(put_pos_list(out, p.rings[i].positions));
  }
  out.push_back(']');
  return Unit{};
}

// Closes the object opened by the caller. "type" goes last, which keeps the member names in
// alphabetical order after "coordinates" or "geometries". The name is appended without escaping,
// so it must be a plain literal.
void close_with_type(std::string& out, const char* type) {
  out.append(",\"type\":\"");
  out.append(type);
  out.append("\"}");
}

}  // namespace

// Appends the text of one shape. The member order is fixed, so equal shapes give equal bytes,
// which put_shape_key relies on when it uses this text as a key. The SRID is not part of a shape
// and does not appear. After an error the output holds the text written so far.
Status<ValueError> append_shape_geojson(std::string& out, const SpatialShape& shape) {
  switch (shape.v.index()) {
    case 0:
      out.append("{\"coordinates\":");
      DALQ_TRY(put_pos(out, std::get<SpatialPosition>(shape.v)));
      close_with_type(out, "Point");
      return Unit{};
    case 1:
      out.append("{\"coordinates\":");
      DALQ_TRY(put_pos_list(out, std::get<LineStringValue>(shape.v).positions));
      close_with_type(out, "LineString");
      return Unit{};
    case 2:
      out.append("{\"coordinates\":");
      DALQ_TRY(put_polygon(out, std::get<PolygonValue>(shape.v)));
      close_with_type(out, "Polygon");
      return Unit{};
    case 3:
      out.append("{\"coordinates\":");
      // The same array form as for a line string; only the type name tells the two apart.
      DALQ_TRY(put_pos_list(out, std::get<MultiPointValue>(shape.v).positions));
      close_with_type(out, "MultiPoint");
      return Unit{};
    case 4: {
      const auto& lines = std::get<MultiLineStringValue>(shape.v).lines;
      out.append("{\"coordinates\":[");
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back(',');
        DALQ_TRY(put_pos_list(out, lines[i].positions));
      }
      out.push_back(']');
      close_with_type(out, "MultiLineString");
      return Unit{};
    }
    case 5: {
      const auto& polys = std::get<MultiPolygonValue>(shape.v).polygons;
      out.append("{\"coordinates\":[");
      for (size_t i = 0; i < polys.size(); ++i) {
        if (i) out.push_back(',');
        DALQ_TRY(put_polygon(out, polys[i]));
      }
      out.push_back(']');
      close_with_type(out, "MultiPolygon");
      return Unit{};
    }
    // Collections have no coordinates of their own. Each member is rendered as a complete object
    // with its own type, so nesting carries through the recursion.
    default: {
      const auto& members = std::get<GeometryCollectionValue>(shape.v).members;
      out.append("{\"geometries\":[");
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        DALQ_TRY(append_shape_geojson(out, members[i]));
      }
      out.push_back(']');
      close_with_type(out, "GeometryCollection");
      return Unit{};
    }
  }
}

// The text is built in a local string, so on an error the caller receives the error and no partial
// text. The two functions below work the same way.
Result<std::string, ValueError> point_to_geojson_text(const PointValue& v) {
  std::string out;
  DALQ_TRY(append_shape_geojson(out, SpatialShape{v.position}));
  return out;
}
Result<std::string, ValueError> geometry_to_geojson_text(const GeometryValue& v) {
  std::string out;
  DALQ_TRY(append_shape_geojson(out, v.shape));
  return out;
}
Result<std::string, ValueError> geography_to_geojson_text(const GeographyValue& v) {
  std::string out;
  DALQ_TRY(append_shape_geojson(out, v.shape));
  return out;
}

}  // namespace dalq
