// Temporal SQL functions: constructors, components, arithmetic, truncation,
// durations between values and the clocks, on a library connection.
#include "functions_fixture.h"
#include "types/platform.h"

using namespace fn_test;

namespace {

// Turns a temporal blob into its ISO text, since eval would otherwise print it as hex. Rows that
// expect NULL or an error call the function bare, so the outcome comes from that function and not
// from the display call.
#define SHOW(expr) "dalq_value_to_display_text(" expr ")"

// SHOW checks what a value says, tag_of which kind of value it is. The text alone can leave the
// type open, so tests check the leading tag byte of some results separately.
class TemporalFunctions : public FunctionsTest {
 protected:
  // The first byte of a result blob, as two hex digits.
  std::string tag_of(const std::string& expr) { return eval("hex(substr(" + expr + ", 1, 1))"); }
};

// Kind and field names ignore case, as 'LOCALTIME' and 'YEAR' show. A null value gives NULL, but a
// null kind or a null field name is an error, because then there is nothing to construct.
TEST_F(TemporalFunctions, ConstructorsFromTextAndFields) {
  // Fields left out of a date map start at their lowest value, so a year alone gives January 1. A
  // datetime passed to the date constructor keeps only its date part. The map form needs a kind
  // and then complete pairs, so both 'date', 'year' and an empty call are refused. The epoch
  // functions differ in scale: fromepoch takes seconds and nanoseconds, so (0, 5) ends in
  // .000000005, while 1500 milliseconds is 1.5 seconds.
  const Case cases[] = {
      {SHOW(DATE("2024-01-15")), "text:2024-01-15"},
      {SHOW("dalq_cypher_temporal_from_string('LOCALTIME', '12:30')"), "text:12:30"},
      {"dalq_cypher_temporal_from_string('date', NULL)", "NULL"},
      {"dalq_cypher_temporal_from_string(NULL, '2024-01-01')", "error:TypeError: temporal constructor kind cannot be null"},
      {"dalq_cypher_temporal_from_string(5, '2024-01-01')", "error:TypeError: temporal constructor kind must be a string"},
      {"dalq_cypher_temporal_from_string('week', '2024-01-01')", "error:unknown temporal constructor kind 'week'"},
      {SHOW("dalq_cypher_temporal_from_string('date', " DT("2024-03-01T10:00Z") ")"), "text:2024-03-01"},
      {SHOW("dalq_cypher_temporal_from_map('date', 'year', 2024, 'month', 2, 'day', 29)"), "text:2024-02-29"},
      {SHOW("dalq_cypher_temporal_from_map('date', 'YEAR', 2024)"), "text:2024-01-01"},
      {"dalq_cypher_temporal_from_map('date', 'year')",
       "error:temporal map constructor expects a kind followed by key/value pairs"},
      {"dalq_cypher_temporal_from_map()", "error:temporal map constructor expects a kind followed by key/value pairs"},
      {"dalq_cypher_temporal_from_map('date', NULL, 1)", "error:temporal constructor field name cannot be null"},
      {SHOW("dalq_cypher_temporal_from_map('duration', 'days', 3, 'hours', 2)"), "text:P3DT2H"},
      {SHOW("dalq_cypher_datetime_fromepoch(0, 5)"), "text:1970-01-01T00:00:00.000000005Z"},
      {SHOW("dalq_cypher_datetime_fromepochmillis(1500)"), "text:1970-01-01T00:00:01.5Z"},
      {"dalq_cypher_datetime_fromepoch(NULL, 5)", "NULL"},
      {"dalq_cypher_datetime_fromepoch(1, NULL)", "NULL"},
      {"dalq_cypher_datetime_fromepoch(1.5, 0)", "error:TypeError: datetime.fromepoch() seconds must be an integer"},
      {"dalq_cypher_datetime_fromepochmillis('x')",
       "error:TypeError: datetime.fromepochmillis() milliseconds must be an integer"},
  };
  EXPECT_CASES(cases);
  // The tag byte is written in hex: 10 for a date, 14 for a datetime, 15 for a duration. Code that
  // reads stored blobs depends on these bytes, so a change here is a change of the value format.
  EXPECT_EQ(tag_of(DATE("2024-01-15")), "text:10");
  EXPECT_EQ(tag_of("dalq_cypher_datetime_fromepochmillis(0)"), "text:14");
  EXPECT_EQ(tag_of(DUR("P1D")), "text:15");
}

// A component the type lacks, such as the hour of a date, gives NULL, and so does a component of a
// plain number. Arithmetic is stricter: adding two dates is an error, and only a null operand
// gives NULL.
TEST_F(TemporalFunctions, ComponentsArithmeticAndBetween) {
  // Month arithmetic clamps to the end of the month: January 31 plus P1M is February 29, as 2024
  // is a leap year. The 'between' unit splits January 1 to March 15 into two months and 14 days,
  // while 'inDays' counts 31 + 29 + 14 = 74 days. The unit is checked before the operands, so
  // 'inWeeks' with 1 and 2 reports the unit, not the numbers.
  const Case cases[] = {
      {"dalq_cypher_temporal_component(" DATE("2024-03-05") ", 'year')", "int:2024"},
      {"dalq_cypher_temporal_component(" DATE("2024-03-05") ", 'month')", "int:3"},
      {"dalq_cypher_temporal_component(" DT("2024-03-05T10:00[Europe/Paris]") ", 'timezone')", "text:Europe/Paris"},
      {"dalq_cypher_temporal_component(" DATE("2024-03-05") ", 'hour')", "NULL"},
      {"dalq_cypher_temporal_component(" DATE("2024-03-05") ", NULL)", "NULL"},
      {"dalq_cypher_temporal_component(NULL, 'year')", "NULL"},
      {"dalq_cypher_temporal_component(5, 'year')", "NULL"},
      {"dalq_cypher_temporal_component(" DUR("P1DT2H") ", 'hours')", "int:2"},
      {SHOW("dalq_cypher_temporal_add(" DATE("2024-01-31") ", " DUR("P1M") ")"), "text:2024-02-29"},
      {SHOW("dalq_cypher_temporal_sub(" DATE("2024-03-01") ", " DUR("P1D") ")"), "text:2024-02-29"},
      {SHOW("dalq_cypher_temporal_mul(" DUR("P1D") ", 3)"), "text:P3D"},
      {SHOW("dalq_cypher_temporal_div(" DUR("P2D") ", 2)"), "text:P1D"},
      {"dalq_cypher_temporal_add(" DATE("2024-01-31") ", NULL)", "NULL"},
      {"dalq_cypher_temporal_add(" DATE("2024-01-31") ", " DATE("2024-01-31") ")",
       "error:unsupported temporal arithmetic operands"},
      {SHOW("dalq_cypher_duration_between('between', " DATE("2024-01-01") ", " DATE("2024-03-15") ")"),
       "text:P2M14D"},
      {SHOW("dalq_cypher_duration_between('inDays', " DATE("2024-01-01") ", " DATE("2024-03-15") ")"), "text:P74D"},
      {"dalq_cypher_duration_between('between', " DATE("2024-01-01") ", NULL)", "NULL"},
      {"dalq_cypher_duration_between(NULL, 1, 2)", "error:TypeError: duration between unit cannot be null"},
      {"dalq_cypher_duration_between('inWeeks', 1, 2)", "error:unknown duration between unit 'inWeeks'"},
      {"dalq_cypher_duration_between('between', 1, " DATE("2024-01-01") ")",
       "error:duration between arguments must be temporal values"},
  };
  EXPECT_CASES(cases);
  // Adding a duration to a date must give a date again, not a datetime at midnight.
  EXPECT_EQ(tag_of("dalq_cypher_temporal_add(" DATE("2024-01-31") ", " DUR("P1M") ")"), "text:10");
  // Only the core of the message is fixed here, so text around it may change without breaking the
  // test.
  const std::string div0 = eval("dalq_cypher_temporal_div(" DUR("P1D") ", 0)");
  EXPECT_NE(div0.find("duration division by zero"), std::string::npos) << div0;
}

// The arguments are kind, unit, input and then optional field pairs. A null unit or input gives
// NULL, but a null field name or a key without its value is an error.
TEST_F(TemporalFunctions, Truncation) {
  // Field pairs apply after truncation: cutting March 15 to the year gives January 1, and 'day', 5
  // then makes it January 5. In the other order the day would be cut away again. Units ignore
  // case, and 'duration' is refused as a kind because the result must be an instant.
  const Case cases[] = {
      {SHOW("dalq_cypher_temporal_truncate('date', 'month', " DATE("2024-03-15") ")"), "text:2024-03-01"},
      {SHOW("dalq_cypher_temporal_truncate('date', 'DAY', " DATE("2024-03-15") ")"), "text:2024-03-15"},
      {SHOW("dalq_cypher_temporal_truncate('date', 'year', " DATE("2024-03-15") ", 'day', 5)"), "text:2024-01-05"},
      {SHOW("dalq_cypher_temporal_truncate('localdatetime', 'hour', "
            "dalq_cypher_temporal_from_string('localdatetime', '2024-03-15T10:45:12'))"),
       "text:2024-03-15T10:00"},
      {"dalq_cypher_temporal_truncate('date', 'fortnight', " DATE("2024-03-15") ")",
       "error:unsupported temporal truncate unit 'fortnight'"},
      {"dalq_cypher_temporal_truncate('date', NULL, " DATE("2024-03-15") ")", "NULL"},
      {"dalq_cypher_temporal_truncate('date', 'day', NULL)", "NULL"},
      {"dalq_cypher_temporal_truncate('duration', 'day', " DATE("2024-03-15") ")",
       "error:duration.truncate() is not a temporal truncate function"},
      {"dalq_cypher_temporal_truncate('date', 'day')",
       "error:temporal truncate expects kind, unit, input, and key/value pairs"},
      {"dalq_cypher_temporal_truncate('date', 'day', " DATE("2024-03-15") ", 'day')",
       "error:temporal truncate expects kind, unit, input, and key/value pairs"},
      {"dalq_cypher_temporal_truncate('date', 'day', " DATE("2024-03-15") ", NULL, 1)",
       "error:temporal truncate field name cannot be null"},
  };
  EXPECT_CASES(cases);
}

// The function does not read a clock itself: the caller passes epoch milliseconds and, if wanted,
// a time zone. A null in either place gives NULL, while a fraction such as 1.5 is an error.
TEST_F(TemporalFunctions, CurrentValuesFromClockReadings) {
  // In the last row 3600000 ms is 01:00 UTC, and the +02:00 offset moves it to 03:00 local time.
  const Case cases[] = {
      {"dalq_cypher_temporal_current('date', NULL)", "NULL"},
      {"dalq_cypher_temporal_current('date', 0, NULL)", "NULL"},
      {"dalq_cypher_temporal_current('duration', 0)",
       "error:TypeError: current temporal constructor kind must be an instant type"},
      {"dalq_cypher_temporal_current('date')",
       "error:current temporal constructor expects kind, epoch milliseconds, and optional timezone"},
      {"dalq_cypher_temporal_current('date', 1.5)", "error:TypeError: current temporal epochMillis must be an integer"},
      {"dalq_cypher_temporal_current('week', 0)", "error:unknown temporal constructor kind 'week'"},
      {SHOW("dalq_cypher_temporal_current('DATETIME', 0, 'UTC')"), "text:1970-01-01T00:00Z[UTC]"},
      {SHOW("dalq_cypher_temporal_current('localtime', 3600000, '+02:00')"), "text:03:00"},
  };
  EXPECT_CASES(cases);
  EXPECT_EQ(tag_of("dalq_cypher_temporal_current('DATETIME', 0, 'UTC')"), "text:14");
  // Only the failure itself is required for an unknown zone; the wording is left open.
  EXPECT_EQ(eval("dalq_cypher_temporal_current('datetime', 0, 'Not/AZone')").rfind("error:", 0), 0u);

  // Generated SQL passes the clock tables' readings; every call of a
  // statement (and of a transaction) sees the one reading its table holds.
  exec("CREATE TEMP TABLE __dalq_stmt_clock(epoch_millis INTEGER NOT NULL)");
  // 86400000 ms is exactly one day, so this table gives January 2 and the transaction table,
  // holding 0, gives January 1. With different readings, the dates below show which table was
  // used.
  exec("INSERT INTO temp.__dalq_stmt_clock VALUES (86400000)");
  exec("CREATE TEMP TABLE __dalq_tx_clock(epoch_millis INTEGER NOT NULL)");
  exec("INSERT INTO temp.__dalq_tx_clock VALUES (0)");
  EXPECT_EQ(eval(SHOW("dalq_cypher_temporal_current('date', "
                      "(SELECT epoch_millis FROM temp.__dalq_stmt_clock LIMIT 1), 'UTC')")),
            "text:1970-01-02");
  EXPECT_EQ(eval(SHOW("dalq_cypher_temporal_current('date', "
                      "(SELECT epoch_millis FROM temp.__dalq_tx_clock LIMIT 1), 'UTC')")),
            "text:1970-01-01");
  // Three input rows must give one distinct datetime, since they all take the same reading. The
  // text starts with SELECT, so eval runs it as a full statement.
  EXPECT_EQ(eval("SELECT count(DISTINCT dalq_cypher_temporal_current('datetime', "
                 "(SELECT epoch_millis FROM temp.__dalq_stmt_clock LIMIT 1), 'UTC')) FROM "
                 "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3)"),
            "int:1");
}

TEST_F(TemporalFunctions, RealtimeClockReadsTheWallClock) {
  const int64_t before = *dalq::wall_clock_epoch_millis();
  const int64_t now = core_test::int_of(conn(), "SELECT dalq_cypher_realtime_millis()");
  const int64_t after = *dalq::wall_clock_epoch_millis();
  // Both bounds are inclusive because the three readings can fall in the same millisecond.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
