/*
 * Checks the spatial codec and the GeoJSON writer that share its shapes. A value is encoded as a
 * tag byte followed by an EWKB record, decoded again and compared with the original. Writing
 * refuses positions of mixed dimension within one record, and reading refuses records that are cut
 * short, nested too deep or not in canonical form, each with its own message. Coordinates that are
 * not finite can be stored and read back, but they stop the GeoJSON output.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "types/codec/property_codec.h"
#include "types/spatial.h"
#include "value_test_util.h"

namespace dalq {
namespace {

using testing::blob_ref;
using testing::decode_error;
using testing::hex_bytes;
using testing::spaced_hex;

SpatialPosition xy(double x, double y) { return SpatialPosition::xy(x, y); }
SpatialPosition xyz(double x, double y, double z) { return SpatialPosition::xyz(x, y, z); }

TEST(Spatial, PointBytesAndGeoJson) {
  const PointValue p{4326, xy(1.0, 2.0)};
  auto blob = encode_point_blob(p);
  ASSERT_TRUE(blob.ok());
  // Tag 20, then 01 for little-endian. The type word 01000020 is 0x20000001, a point with the SRID
  // flag, and E6100000 is 0x10E6, or 4326. The coordinates 1.0 and 2.0 follow as doubles.
  EXPECT_EQ(spaced_hex(*blob), spaced_hex(hex_bytes("20 01 01000020 E6100000 000000000000F03F 0000000000000040")));
  auto back = decode_point_blob(*blob);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  EXPECT_EQ(*point_to_geojson_text(p), "{\"coordinates\":[1.0,2.0],\"type\":\"Point\"}");

  const PointValue p3{0, xyz(1, 2, 3.5)};
  auto blob3 = encode_point_blob(p3);
  ASSERT_TRUE(blob3.ok());
  // These five bytes are the byte order and the type word 0xA0000001: the Z flag 0x80000000, the
  // SRID flag 0x20000000 and type 1.
  EXPECT_EQ(spaced_hex(blob3->substr(1, 5)), "01 01 00 00 A0");
  // Tag, byte order, type word, SRID and three doubles make 34 bytes. The SRID takes its four
  // bytes even though it is 0.
  EXPECT_EQ(blob3->size(), 1u + 1 + 4 + 4 + 24);
  EXPECT_EQ(*decode_point_blob(*blob3), p3);
  EXPECT_EQ(*point_to_geojson_text(p3), "{\"coordinates\":[1.0,2.0,3.5],\"type\":\"Point\"}");
}

TEST(Spatial, EveryShapeRoundTripsThroughTheCodec) {
  const LineStringValue line{{xy(0, 0), xy(1, 1)}};
  const PolygonValue square{{LinearRingValue{{xy(0, 0), xy(1, 0), xy(1, 1), xy(0, 0)}},
                             LinearRingValue{{xy(0.2, 0.2), xy(0.3, 0.2), xy(0.2, 0.2)}}}};
  const std::vector<SpatialShape> shapes = {
      SpatialShape{xy(3, 4)},
      SpatialShape{line},
      SpatialShape{LineStringValue{}},
      SpatialShape{square},
      SpatialShape{MultiPointValue{{xyz(1, 2, 3), xyz(4, 5, 6)}}},
      SpatialShape{MultiLineStringValue{{line, LineStringValue{{xyz(0, 0, 1), xyz(2, 2, 2)}}}}},
      SpatialShape{MultiPolygonValue{{square, square}}},
      // Members of a collection are records of their own and may differ in dimension.
      SpatialShape{GeometryCollectionValue{{SpatialShape{xy(1, 2)}, SpatialShape{xyz(1, 2, 3)},
                                            SpatialShape{GeometryCollectionValue{{SpatialShape{line}}}}}}},
      SpatialShape{GeometryCollectionValue{}},
  };
  // Each shape is stored both as a geometry and as a geography. The decoded value must compare
  // equal, so its kind, SRID and shape all have to survive.
  for (const auto& s : shapes) {
    const PropertyValue geom(GeometryValue{3857, s});
    const PropertyValue geog(GeographyValue{4326, s});
    for (const auto& v : {geom, geog}) {
      auto enc = encode_property_value(v);
      ASSERT_TRUE(enc.ok()) << enc.error().to_string();
      auto dec = decode_property_value(enc->as_ref());
      ASSERT_TRUE(dec.ok()) << dec.error().to_string();
      EXPECT_EQ(*dec, v) << spaced_hex(enc->bytes);
    }
  }
  // An empty line string: count 0 and no Z flag.
  auto empty = encode_geometry_blob(GeometryValue{0, SpatialShape{LineStringValue{}}});
  ASSERT_TRUE(empty.ok());
  // The word 02000020 is type 2 with the SRID flag. Four bytes of SRID and four of count follow,
  // and without a position there is no dimension to flag.
  EXPECT_EQ(spaced_hex(*empty), "21 01 02 00 00 20 00 00 00 00 00 00 00 00");
}

TEST(Spatial, MixedDimensionsAreRefusedOnWriting) {
  // One Z flag in the header speaks for the whole record, so a reader could not tell 16-byte
  // positions from 24-byte ones. In the last case the mix lies inside one line string, which being
  // a member of a collection does not excuse.
  const std::vector<SpatialShape> shapes = {
      SpatialShape{LineStringValue{{xy(0, 0), xyz(1, 1, 1)}}},
      SpatialShape{PolygonValue{{LinearRingValue{{xy(0, 0), xy(1, 1)}}, LinearRingValue{{xyz(0, 0, 0)}}}}},
      SpatialShape{MultiPointValue{{xyz(0, 0, 0), xy(1, 1)}}},
      SpatialShape{GeometryCollectionValue{{SpatialShape{LineStringValue{{xyz(0, 0, 0), xy(1, 1)}}}}}},
  };
  for (const auto& s : shapes) {
    auto r = encode_property_value(PropertyValue(GeometryValue{0, s}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "invalid spatial value: all positions must have the same dimension");
  }
}

TEST(Spatial, LeadingEmptyRingDoesNotHideTheDimension) {
  // The Z flag follows the first position of the polygon, wherever it is, so
  // the positions written agree with the header.
  const GeometryValue v{0, SpatialShape{PolygonValue{{LinearRingValue{}, LinearRingValue{{xyz(1, 2, 3)}}}}}};
  // If the flag came from the empty first ring, the reader would take 16 bytes for a position that
  // was written as 24.
  auto enc = encode_geometry_blob(v);
  ASSERT_TRUE(enc.ok());
  auto dec = decode_geometry_blob(*enc);
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  EXPECT_EQ(*dec, v);
}

// Child point record without SRID: 01 01000000 x y.
const char* kChildPoint = "01 01000000 000000000000F03F 0000000000000040";

TEST(Spatial, RecordsOutsideTheSubsetAreRefused) {
  struct Case {
    std::string hex;
    const char* message;
  };
  // These are the doubles 1.0 and 2.0 in little-endian order.
  const std::string pt = "000000000000F03F 0000000000000040";
  // Each record departs from the accepted form in one way. Byte order 00 is big-endian, 01000060
  // adds the M flag 0x40000000 to the SRID flag, and the last child carries SRID 0x10E7 under a
  // parent with 0x10E6. FFFFFFFF is a count of 4294967295, for which a reader that reserved room
  // before reading would ask for gigabytes.
  const Case cases[] = {
      {"20 01 01000000 " + pt, "non-canonical encoding: top-level spatial value must include SRID"},
      {"20 00 01000020 E6100000 " + pt, "non-canonical encoding: only little-endian EWKB is canonical"},
      {"20 01 01000060 E6100000 " + pt, "invalid spatial value: M dimensions are not supported in the initial subset"},
      {"20 01 01000020 E6100000 " + pt + " 00", "non-canonical encoding: trailing bytes after spatial value"},
      {"20 01 01000020 E6100000 000000000000F03F", "truncated input"},
      {"20 01 0100", "truncated input"},
      {"20", "truncated input"},
      {"21 01 08000020 E6100000", "invalid spatial value: unsupported EWKB base type 8"},
      {"20 01 02000020 E6100000 00000000", "invalid spatial value: point tag must decode to point shape"},
      // Counts beyond the bytes present end in truncation.
      {"21 01 02000020 E6100000 FFFFFFFF", "truncated input"},
      {"21 01 03000020 E6100000 FFFFFFFF 00000000", "truncated input"},
      {"21 01 07000020 E6100000 FFFFFFFF", "truncated input"},
      {"21 01 04000020 E6100000 FFFFFFFF " + std::string(kChildPoint), "truncated input"},
      // Multi-shapes and their children.
      {"21 01 04000020 E6100000 01000000 01 02000000 00000000", "invalid spatial value: multipoint child must be point"},
      {"21 01 05000020 E6100000 01000000 " + std::string(kChildPoint),
       "invalid spatial value: multilinestring child must be linestring"},
      {"21 01 06000020 E6100000 01000000 " + std::string(kChildPoint),
       "invalid spatial value: multipolygon child must be polygon"},
      {"21 01 04000020 E6100000 01000000 01 01000020 E7100000 " + pt,
       "invalid spatial value: nested geometry SRID must match parent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(hex_bytes(c.hex)), c.message) << c.hex;
  }
  // The tag is compared before the record is read: the bytes after it are too short for a record,
  // yet the error is about the tag and not about truncation.
  auto wrong_tag = read_ewkb_top_level(hex_bytes("21 01"), kPointTag);
  ASSERT_FALSE(wrong_tag.ok());
  EXPECT_EQ(wrong_tag.error().to_string(), "unexpected tag 0x21, expected spatial top-level tag");
}

TEST(Spatial, ChildRecordsMayRepeatTheParentSrid) {
  const std::string pt = "000000000000F03F 0000000000000040";
  // The first child leaves its SRID out and the second repeats the parent's, 0x10E6. Both must
  // decode to the same value, which has a single SRID at the top.
  for (const std::string& child : {"01 01000000 " + pt, "01 01000020 E6100000 " + pt}) {
    auto r = decode_geometry_blob(hex_bytes("21 01 04000020 E6100000 01000000 " + child));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->srid, 4326u);
    EXPECT_EQ(r->shape, SpatialShape{MultiPointValue{{xy(1, 2)}}});
  }
}

TEST(Spatial, DeeplyNestedCollectionsAreRefusedNotRecursed) {
  // A collection with SRID 0 and one member. Each pass of the loop adds the nine bytes of another
  // collection with one member, so the depth grows by one each time.
  std::string blob = hex_bytes("21 01 07000020 00000000 01000000");
  for (int i = 0; i < 5000; ++i) blob += hex_bytes("01 07000000 01000000");
  // The innermost collection promises a member that is not there, so the depth limit has to act
  // before the reader reaches the end; otherwise the message would be about truncated input.
  EXPECT_EQ(decode_error(blob), "invalid spatial value: geometry nesting too deep");
}

TEST(Spatial, GeoJsonOfEveryShape) {
  const LineStringValue line{{xy(0, 0), xy(1, 0.5)}};
  const PolygonValue poly{{LinearRingValue{{xy(0, 0), xy(1, 0), xy(0, 0)}}}};
  struct Case {
    SpatialShape shape;
    const char* json;
  };
  // The keys come out in alphabetical order, so "type" follows "coordinates" or "geometries".
  // Numbers follow the house layout: whole values keep ".0", 1e20 has no exponent and -0.0 keeps
  // its sign.
  const Case cases[] = {
      {SpatialShape{line}, R"({"coordinates":[[0.0,0.0],[1.0,0.5]],"type":"LineString"})"},
      {SpatialShape{poly}, R"({"coordinates":[[[0.0,0.0],[1.0,0.0],[0.0,0.0]]],"type":"Polygon"})"},
      {SpatialShape{MultiPointValue{{xy(1e20, -0.0)}}},
       R"({"coordinates":[[100000000000000000000.0,-0.0]],"type":"MultiPoint"})"},
      {SpatialShape{MultiLineStringValue{{line}}},
       R"({"coordinates":[[[0.0,0.0],[1.0,0.5]]],"type":"MultiLineString"})"},
      {SpatialShape{MultiPolygonValue{{poly}}},
       R"({"coordinates":[[[[0.0,0.0],[1.0,0.0],[0.0,0.0]]]],"type":"MultiPolygon"})"},
      {SpatialShape{GeometryCollectionValue{{SpatialShape{xy(1, 2)}, SpatialShape{line}}}},
       R"({"geometries":[{"coordinates":[1.0,2.0],"type":"Point"},{"coordinates":[[0.0,0.0],[1.0,0.5]],"type":"LineString"}],"type":"GeometryCollection"})"},
  };
  for (const auto& c : cases) {
    auto g = geometry_to_geojson_text(GeometryValue{4326, c.shape});
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, c.json);
    // The SRID is 1 here and 4326 above, yet the text is the same, because GeoJSON output does not
    // carry it.
    EXPECT_EQ(*geography_to_geojson_text(GeographyValue{1, c.shape}), c.json);
  }
}

TEST(Spatial, NonFiniteCoordinatesStoreButDoNotRender) {
  const PointValue p{4326, xy(std::nan(""), 1)};
  auto enc = encode_property_value(PropertyValue(p));
  ASSERT_TRUE(enc.ok());
  auto dec = decode_property_value(enc->as_ref());
  ASSERT_TRUE(dec.ok());
  // NaN differs from itself, so comparing the whole point with p would fail even after a perfect
  // round trip. The coordinate is tested alone.
  EXPECT_TRUE(std::isnan(std::get<PointValue>(dec->v).position.x));
  // JSON has no number for NaN, so the writer must return an error rather than text that no parser
  // would accept.
  auto g = point_to_geojson_text(p);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().to_string(), "invalid spatial value: spatial coordinates must be finite");
}

}  // namespace
}  // namespace dalq
