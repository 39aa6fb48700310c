// Spatial values (points, planar geometries, geographic shapes) with their
// SRID, the little-endian EWKB subset they are stored as, and GeoJSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "types/result.h"
#include "types/value_errors.h"

namespace dalq {

struct SpatialPosition {
  double x = 0, y = 0, z = 0;
  bool has_z = false;  // Xyz when set, Xy otherwise

  static SpatialPosition xy(double x, double y) { return {x, y, 0, false}; }
  static SpatialPosition xyz(double x, double y, double z) { return {x, y, z, true}; }
  friend bool operator==(const SpatialPosition&, const SpatialPosition&) = default;
};

struct LineStringValue {
  std::vector<SpatialPosition> positions;
  friend bool operator==(const LineStringValue&, const LineStringValue&) = default;
};
struct LinearRingValue {
  std::vector<SpatialPosition> positions;
  friend bool operator==(const LinearRingValue&, const LinearRingValue&) = default;
};
struct PolygonValue {
  std::vector<LinearRingValue> rings;
  friend bool operator==(const PolygonValue&, const PolygonValue&) = default;
};
struct MultiPointValue {
  std::vector<SpatialPosition> positions;
  friend bool operator==(const MultiPointValue&, const MultiPointValue&) = default;
};
struct MultiLineStringValue {
  std::vector<LineStringValue> lines;
  friend bool operator==(const MultiLineStringValue&, const MultiLineStringValue&) = default;
};
struct MultiPolygonValue {
  std::vector<PolygonValue> polygons;
  friend bool operator==(const MultiPolygonValue&, const MultiPolygonValue&) = default;
};

struct SpatialShape;
struct GeometryCollectionValue {
  std::vector<SpatialShape> members;
  bool operator==(const GeometryCollectionValue& o) const;
};

// The alternative index is the EWKB base type minus 1.
struct SpatialShape {
  std::variant<SpatialPosition, LineStringValue, PolygonValue, MultiPointValue,
               MultiLineStringValue, MultiPolygonValue, GeometryCollectionValue>
      v;
  uint32_t base_type() const { return static_cast<uint32_t>(v.index()) + 1; }
  bool operator==(const SpatialShape& o) const { return v == o.v; }
};

inline bool GeometryCollectionValue::operator==(const GeometryCollectionValue& o) const {
  return members == o.members;
}

struct PointValue {
  uint32_t srid = 0;
  SpatialPosition position;
  friend bool operator==(const PointValue&, const PointValue&) = default;
};
struct GeometryValue {
  uint32_t srid = 0;
  SpatialShape shape;
  friend bool operator==(const GeometryValue& a, const GeometryValue& b) {
    return a.srid == b.srid && a.shape == b.shape;
  }
};
struct GeographyValue {
  uint32_t srid = 0;
  SpatialShape shape;
  friend bool operator==(const GeographyValue& a, const GeographyValue& b) {
    return a.srid == b.srid && a.shape == b.shape;
  }
};

inline constexpr uint8_t kPointTag = 0x20;
inline constexpr uint8_t kGeometryTag = 0x21;
inline constexpr uint8_t kGeographyTag = 0x22;

// Blob = tag + top-level EWKB record carrying the SRID.
Result<std::string, ValueError> encode_point_blob(const PointValue& v);
Result<std::string, ValueError> encode_geometry_blob(const GeometryValue& v);
Result<std::string, ValueError> encode_geography_blob(const GeographyValue& v);
Result<PointValue, PropertyCodecError> decode_point_blob(std::string_view blob);
Result<GeometryValue, PropertyCodecError> decode_geometry_blob(std::string_view blob);
Result<GeographyValue, PropertyCodecError> decode_geography_blob(std::string_view blob);

// Appends one EWKB record; the SRID is written only at top level.
Status<ValueError> write_ewkb_geometry(std::string& out, uint32_t base_type, uint32_t srid,
                                       const SpatialShape& shape, bool top_level);

struct EwkbCursor {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  int depth = 0;  // nesting of collection records, capped against deep blobs
};

// (shape, SRID) of a blob whose first byte must be `expected_tag`.
Result<std::pair<SpatialShape, uint32_t>, PropertyCodecError> read_ewkb_top_level(
    std::string_view blob, uint8_t expected_tag);
// One record; `srid_context` is the SRID inherited from the parent record.
// Returns the shape and the SRID the record carried (if any).
Result<std::pair<SpatialShape, std::optional<uint32_t>>, PropertyCodecError> read_ewkb_geometry(
    EwkbCursor& cur, bool top_level, std::optional<uint32_t> srid_context);

bool shape_has_z(const SpatialShape& shape);
Status<ValueError> check_same_dimension(const std::vector<SpatialPosition>& positions);

// Compact GeoJSON, members in ascending name order, SRID not rendered.
Result<std::string, ValueError> point_to_geojson_text(const PointValue& v);
Result<std::string, ValueError> geometry_to_geojson_text(const GeometryValue& v);
Result<std::string, ValueError> geography_to_geojson_text(const GeographyValue& v);
// Appending form used by the renderers and the sort key.
Status<ValueError> append_shape_geojson(std::string& out, const SpatialShape& shape);

}  // namespace dalq
