// The lower bound of the benchmark: the same workloads written by hand in SQL
// on a plain relational layout (node, edge and property tables with the
// indexes each read needs), through the SQLite C API in the same process, as
// an expert would: every read statement is prepared once and reused, with its
// arguments bound, so no text is parsed per call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dalq_bench_graph.h"
#include "dalq_bench_outcome.h"

namespace dalq_bench {

class SqlBaseline {
 public:
  SqlBaseline() = default;
  SqlBaseline(const SqlBaseline&) = delete;
  SqlBaseline& operator=(const SqlBaseline&) = delete;
  ~SqlBaseline();

  // Opens (creating) the file with the layout; "" on success, else the message.
  std::string open(const std::string& path);
  sqlite3* conn() const { return db_; }

  Outcome load_people(const SocialGraph& g);
  Outcome load_knows(const SocialGraph& g);

  // Runs one SELECT text prepared afresh (the parse-per-call case), collecting its rows.
  Outcome query(const std::string& sql);
  // Runs a SELECT prepared on first use and kept: reset, its text arguments
  // bound as ?1, ?2, ..., stepped; rows are appended to `out`.
  Outcome run_prepared(const std::string& sql, const std::vector<std::string>& args, Outcome& out);
  Outcome run_prepared(const std::string& sql, const std::vector<std::string>& args = {});
  // One node with three properties (i: integer, name and city: texts), in
  // its own transaction or in whatever transaction is open.
  Outcome insert_item(int64_t i, const std::string& name, const std::string& city);
  // The same rows as one text of literal INSERTs, new for every node, as a
  // host that writes its values into the SQL runs it: parsed each time.
  Outcome insert_item_literal(int64_t i, const std::string& name, const std::string& city);
  Outcome exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> prepared_;
  sqlite3_stmt* item_node_ = nullptr;
  sqlite3_stmt* item_prop_ = nullptr;
};

// The single CREATE's rows written by hand into a copy of the engine's own
// file: the node row and its three property rows, as the engine writes
// them, with the label group and the key ids looked up once and every
// statement prepared once. The rows of the engine's graph-shape statistics
// are left out, so this is the stricter baseline for a write on the same
// layout (the plain layout above has fewer indexes per property row).
class SameLayoutItems {
 public:
  SameLayoutItems() = default;
  SameLayoutItems(const SameLayoutItems&) = delete;
  SameLayoutItems& operator=(const SameLayoutItems&) = delete;
  ~SameLayoutItems();

  // Copies the engine's file `from` (with its log, through SQLite's backup)
  // to `to`, opens the copy with the engine's connection settings and finds
  // the Item label group and the keys i, name and city, which the engine's
  // own CREATEs made; "" on success, else the message.
  std::string open(const std::string& from, const std::string& to);
  // One node with three properties, in its own transaction or in whatever
  // transaction is open, as insert_item above.
  Outcome insert_item(int64_t i, const std::string& name, const std::string& city);
  Outcome exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* node_ = nullptr;
  sqlite3_stmt* prop_ = nullptr;
  int64_t keys_[3] = {0, 0, 0};
};

// The SQL of each read workload on the baseline layout; ?1 is the person's name.
extern const char* const kSqlPointLookup;
extern const char* const kSqlAgeFilterCount;
extern const char* const kSqlOrderLimit;
extern const char* const kSqlOneHop;
extern const char* const kSqlTwoHopDistinct;
extern const char* const kSqlGroupByCity;
extern const char* const kSqlGroupByCityOrdered;
extern const char* const kSqlAgeAggregates;
extern const char* const kSqlAgeRangeAggregates;
extern const char* const kSqlGroupByAgeOver30;
extern const char* const kSqlAllNamesAges;
// The number of persons whose name ends with "7".
extern const char* const kSqlNameEndsWithCount;
// For each person the list of twice each of age and age + 1 that is over 30.
extern const char* const kSqlAgeListWalk;
// The sum of the ages, and of age + x for x from 0 to 9 per person.
extern const char* const kSqlAgeSum;
extern const char* const kSqlAgeTenSum;
extern const char* const kSqlKnowsAnyoneCount;
extern const char* const kSqlKnowsPerPerson;
extern const char* const kSqlCountKnows;
extern const char* const kSqlKnowsPairs;
// Walks of one to three KNOWS from the person named ?1, each relationship
// at most once per walk: their number, and (one to two hops) the names at
// their ends.
extern const char* const kSqlKnows1to3Count;
extern const char* const kSqlKnows1to2Names;
// From the same person: the distinct names one to three hops away, sorted;
// the length and end name of each walk of one to two hops; each such walk
// as JSON.
extern const char* const kSqlKnows1to3DistinctNames;
extern const char* const kSqlKnows1to2LengthNames;
extern const char* const kSqlKnows1to2Paths;
// The age of the start of every walk of two KNOWS from any person.
extern const char* const kSqlUnanchoredTwoHopAges;
extern const char* const kSqlUnanchoredTwoHopAgesFirst10;
// The number of walks of one or two relationships, either way, anywhere.
extern const char* const kSqlDegreeCount;
// The names of the persons whom the person named ?1 knows, or one NULL when
// there are none (OPTIONAL MATCH as a LEFT JOIN).
extern const char* const kSqlOptionalOneHop;
// The KNOWS relationship between the persons named ?1 and ?2.
extern const char* const kSqlKnowsBetween;
// The point lookup with the name written into the text (for the
// distinct-texts workload, which parses every call on purpose).
std::string sql_point_lookup_text(const std::string& name);

}  // namespace dalq_bench
