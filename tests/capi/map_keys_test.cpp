// A map key reads its own entry whatever its name: keys that equal the names
// the engine uses inside its SQL (the columns of SQLite's JSON table
// functions, the suffixes of its binds columns) are ordinary keys, for every
// kind of map (literal, parameter, UNWIND row, bound row, stored value) and in
// every place a statement reads them.
#include <cstring>

#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

// The keys that once read something else, and an ordinary one.
const char* const kKeys[] = {"value", "key", "type", "atom", "id", "parent", "fullkey", "path", "__value", "__self",
                             "other"};
constexpr int kKeyCount = static_cast<int>(std::size(kKeys));

// "{value: 1, key: 2, ...}" with each key's position (from 1) as its value,
// each value run through `wrap` ("{}" stands for the number).
std::string map_text(const std::string& wrap = "{}") {
  std::string out = "{";
  for (int i = 0; i < kKeyCount; ++i) {
    std::string v = wrap;
    v.replace(v.find("{}"), 2, std::to_string(i + 1));
    out += (i ? ", " : "") + std::string(kKeys[i]) + ": " + v;
  }
  return out + "}";
}
// "m.value, m.key, ..." over the base text.
std::string reads(const std::string& base) {
  std::string out;
  for (int i = 0; i < kKeyCount; ++i) out += (i ? ", " : "") + base + "." + kKeys[i];
  return out;
}
// [[1, 2, ..., n]] repeated `rows` times.
json numbered_rows(int rows = 1) {
  json row = json::array();
  for (int i = 0; i < kKeyCount; ++i) row.push_back(i + 1);
  json out = json::array();
  for (int r = 0; r < rows; ++r) out.push_back(row);
  return out;
}

class MapKeys : public WriteDb {};
DALQ_WRITE_SUITE(MapKeys);

TEST_P(MapKeys, EveryKeyReadsItsEntry) {
  const std::string m = map_text();
  ASSERT_EQ(run("CREATE (:Src " + m + ")"), "");
  const std::vector<std::string> texts = {
      // RETURN only, and a literal map after WITH (Stage 5).
      "RETURN " + reads(m),
      "WITH " + m + " AS m RETURN " + reads("m"),
      "WITH " + m + " AS m WITH m RETURN " + reads("m"),
      // UNWIND rows, read directly, after WITH, and in a comprehension.
      "UNWIND [" + m + "] AS m RETURN " + reads("m"),
      "UNWIND [" + m + "] AS m WITH m RETURN " + reads("m"),
      "UNWIND [" + m + "] AS r WITH [x IN [r] | x] AS l UNWIND l AS m RETURN " + reads("m"),
      // Maps built from stored values: in the read SELECT and after WITH.
      "MATCH (s:Src) RETURN " + reads("properties(s)"),
      "MATCH (s:Src) WITH properties(s) AS m RETURN " + reads("m"),
      "MATCH (s:Src) WITH " + map_text("s.other - 11 + {}") + " AS m RETURN " + reads("m"),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rows(text), numbered_rows());
  }
}

// Keys as parameters bring them: a map, a list of maps and row maps.
TEST_P(MapKeys, ParameterMapsAndRows) {
  DalqQueryParams* params = dalq_query_params_new();
  std::string m = "{";
  for (int i = 0; i < kKeyCount; ++i) m += (i ? ", " : "") + json(kKeys[i]).dump() + ": " + std::to_string(i + 1);
  m += "}";
  const std::string list = "[" + m + "]";
  ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>("m"), 1,
                                       reinterpret_cast<const uint8_t*>(m.data()), m.size(), nullptr),
            DALQ_OK);
  ASSERT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>("l"), 1,
                                       reinterpret_cast<const uint8_t*>(list.data()), list.size(), nullptr),
            DALQ_OK);
  DalqStrView cols[kKeyCount];
  DalqCell cells[kKeyCount] = {};
  uint8_t present[kKeyCount];
  for (int i = 0; i < kKeyCount; ++i) {
    cols[i] = {reinterpret_cast<const uint8_t*>(kKeys[i]), std::strlen(kKeys[i])};
    cells[i].type = DALQ_CELL_INT;
    cells[i].int_value = i + 1;
    present[i] = 1;
  }
  char* err = nullptr;
  ASSERT_EQ(dalq_query_params_set_row_map_columns(params, reinterpret_cast<const uint8_t*>("rows"), 4, 1, cols,
                                                  kKeyCount, cells, present, &err),
            DALQ_OK)
      << take_err(err);
  for (const std::string& text : {"RETURN " + reads("$m"), "WITH $m AS m RETURN " + reads("m"),
                                  "UNWIND $l AS m RETURN " + reads("m"), "UNWIND $rows AS m RETURN " + reads("m"),
                                  "UNWIND $rows AS m WITH m RETURN " + reads("m")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rows(text, params), numbered_rows());
  }
  // Written as properties.
  EXPECT_EQ(run("UNWIND $rows AS m CREATE (:P " + map_text() + ")", params), "");
  dalq_query_params_free(params);
}

// Rows of a bound table whose columns carry these names. A bound row stands
// for itself by its row number, so the columns "value", "__value" and
// "__self" cannot be read by name yet; the others can.
TEST_P(MapKeys, BoundTableColumns) {
  std::vector<DalqStrView> cols;
  std::vector<DalqCell> cells;
  std::string reads_text;
  json expected = json::array();
  for (int i = 0; i < kKeyCount; ++i) {
    const std::string k = kKeys[i];
    if (k == "value" || k == "__value" || k == "__self") continue;
    cols.push_back({reinterpret_cast<const uint8_t*>(kKeys[i]), k.size()});
    DalqCell c{};
    c.type = DALQ_CELL_INT;
    c.int_value = i + 1;
    cells.push_back(c);
    reads_text += (reads_text.empty() ? "" : ", ") + ("m." + k);
    expected.push_back(i + 1);
  }
  char* err = nullptr;
  ASSERT_EQ(dalq_bind_cells(db_, "t", cols.data(), cols.size(), cells.data(), 1, &err), DALQ_OK) << take_err(err);
  for (const std::string& text : {"UNWIND BIND('t') AS m RETURN " + reads_text,
                                  "UNWIND BIND('t') AS m CREATE (:B) RETURN " + reads_text}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rows(text), json::array({expected}));
  }
}

// The same keys drive writes, lookups and filters (Stage 3 and 4).
TEST_P(MapKeys, KeysInWritesLookupsAndFilters) {
  const std::string m = map_text();
  std::string props;  // "p0: m.value, p1: m.key, ..."
  for (int i = 0; i < kKeyCount; ++i) props += (i ? ", " : "") + ("p" + std::to_string(i)) + ": m." + kKeys[i];
  ASSERT_EQ(run("UNWIND [" + m + "] AS m CREATE (:W {" + props + "})"), "");
  std::string back;
  for (int i = 0; i < kKeyCount; ++i) back += (i ? ", " : "") + ("w.p" + std::to_string(i));
  EXPECT_EQ(rows("MATCH (w:W) RETURN " + back), numbered_rows());
  ASSERT_EQ(run("UNWIND range(1, 12) AS i CREATE (:N {i: i})"), "");
  for (int i = 0; i < kKeyCount; ++i) {
    const std::string k = kKeys[i];
    const json one = json::array({json::array({i + 1})});
    for (const std::string& text :
         {"UNWIND [" + m + "] AS m MATCH (n:N {i: m." + k + "}) RETURN n.i",
          "UNWIND [" + m + "] AS m MATCH (n:N) WHERE n.i = m." + k + " RETURN n.i",
          "WITH " + m + " AS m MATCH (n:N) WHERE n.i = m." + k + " RETURN n.i",
          "UNWIND [" + m + "] AS m WITH m WHERE m." + k + " = " + std::to_string(i + 1) + " RETURN m." + k,
          "UNWIND [" + m + "] AS m MATCH (n:N {i: m." + k + "}) CREATE (:Hit {v: m." + k + "}) RETURN n.i"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(rows(text), one);
    }
  }
  EXPECT_EQ(rows("MATCH (h:Hit) RETURN count(*), sum(h.v)"), json::parse("[[11, 66]]"));
}

}  // namespace
}  // namespace capi_test
