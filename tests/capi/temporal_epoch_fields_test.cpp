// datetime({epochSeconds: s}) and datetime({epochMillis: ms}): an instant
// from the epoch, with sub-second fields added and a timezone to show it in,
// folded from literals and computed from row values alike; calendar fields
// beside it are refused.
#include "capi/write_fixture.h"

namespace capi_test {
namespace temporal_epoch_fields_test {
namespace {

using nlohmann::json;

class TemporalEpochFields : public WriteDb {};
DALQ_WRITE_SUITE(TemporalEpochFields);

struct EpochCase {
  const char* fields;  // the map's entries
  const char* text;    // toString of the datetime, worked out by hand
};

const EpochCase kCases[] = {
    {"epochSeconds: 0", "1970-01-01T00:00Z"},
    {"epochSeconds: 1700000000", "2023-11-14T22:13:20Z"},
    {"epochSeconds: -86400", "1969-12-31T00:00Z"},
    {"epochSeconds: 1700000000, nanosecond: 5", "2023-11-14T22:13:20.000000005Z"},
    {"epochSeconds: 0, millisecond: 1500", "1970-01-01T00:00:01.5Z"},
    {"epochSeconds: 59, millisecond: 999, microsecond: 999, nanosecond: 1000", "1970-01-01T00:01Z"},
    {"epochMillis: -1", "1969-12-31T23:59:59.999Z"},
    {"epochMillis: 1500, nanosecond: 7", "1970-01-01T00:00:01.500000007Z"},
    {"epochMillis: 237821673987", "1977-07-15T13:34:33.987Z"},
    {"epochSeconds: 0, timezone: '+05:30'", "1970-01-01T05:30+05:30"},
    {"epochSeconds: 0, timezone: 'Europe/Paris'", "1970-01-01T01:00+01:00[Europe/Paris]"},
    {"epochSeconds: 1700000000, timezone: 'America/New_York'", "2023-11-14T17:13:20-05:00[America/New_York]"},
};

TEST_P(TemporalEpochFields, LiteralAndComputedFieldsGiveTheInstant) {
  for (const EpochCase& c : kCases) {
    SCOPED_TRACE(c.fields);
    // Folded from literals.
    EXPECT_EQ(rows(std::string("RETURN toString(datetime({") + c.fields + "})) AS t"), json::array({{c.text}}));
    // The same fields read from a row at run time.
    EXPECT_EQ(rows(std::string("WITH {") + c.fields + "} AS m RETURN toString(datetime(m)) AS t"),
              json::array({{c.text}}));
  }
  // The field's value from a property, stored, and equal to datetime.fromepoch.
  ASSERT_EQ(run("UNWIND [0, 1700000000] AS s CREATE (:E {s: s, at: datetime({epochSeconds: s})})"), "");
  EXPECT_EQ(rows("MATCH (e:E) RETURN e.s, e.at = datetime.fromepoch(e.s, 0), "
                 "datetime({epochSeconds: e.s, millisecond: 1}) > e.at ORDER BY e.s"),
            json::parse(R"([[0, true, true], [1700000000, true, true]])"));
  DalqQueryParams* params = dalq_query_params_new();
  char* err = nullptr;
  ASSERT_EQ(dalq_query_params_set_i64(params, reinterpret_cast<const uint8_t*>("ms"), 2, -1, &err), DALQ_OK);
  EXPECT_EQ(rows("RETURN toString(datetime({epochMillis: $ms}))", params),
            json::parse(R"([["1969-12-31T23:59:59.999Z"]])"));
  dalq_query_params_free(params);
}

TEST_P(TemporalEpochFields, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"datetime({epochSeconds: 1, year: 2000})",
       "Invalid query: temporal constructor field 'year' cannot be combined with 'epochSeconds'"},
      {"datetime({epochMillis: 1, hour: 3})",
       "Invalid query: temporal constructor field 'hour' cannot be combined with 'epochMillis'"},
      {"datetime({epochSeconds: 1, epochMillis: 2})",
       "Invalid query: temporal constructor fields 'epochSeconds' and 'epochMillis' cannot be combined"},
      {"datetime({epochSeconds: 1.5})", "Invalid query: temporal constructor field 'epochSeconds' must be an integer"},
      {"datetime({epochSeconds: 'x'})", "Invalid query: temporal constructor field 'epochSeconds' must be an integer"},
      {"datetime({epochSeconds: 1, nanosecond: -1})",
       "Invalid query: temporal constructor field 'nanosecond' is outside u32 range"},
      // Only datetime reads an instant: the other kinds still need their year.
      {"localdatetime({epochSeconds: 1})", "Invalid query: temporal constructor missing required field 'year'"},
      {"date({epochSeconds: 1})", "Invalid query: temporal constructor missing required field 'year'"},
  };
  for (const auto& [call, error] : cases) {
    SCOPED_TRACE(call);
    EXPECT_EQ(run(std::string("RETURN ") + call + " AS v"), error);
  }
  EXPECT_EQ(message(run("RETURN datetime({epochSeconds: 9223372036854775807})")).substr(0, 15), "Invalid query: ");
}

}  // namespace
}  // namespace temporal_epoch_fields_test
}  // namespace capi_test
