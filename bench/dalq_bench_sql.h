// The lower bound of the benchmark: the same workloads written by hand in SQL
// on a plain relational layout (node, edge and property tables with the
// obvious indexes), through the SQLite C API in the same process.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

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

  // Runs one SELECT text (prepared afresh), collecting its rows.
  Outcome query(const std::string& sql);
  // Runs a SELECT prepared once and kept (the statement-cache hit case).
  Outcome query_cached(const std::string& sql);
  // One node with one integer property "i", in its own transaction or in
  // whatever transaction is open.
  Outcome insert_item(int64_t i);
  Outcome exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* cached_ = nullptr;
  std::string cached_sql_;
  sqlite3_stmt* item_node_ = nullptr;
  sqlite3_stmt* item_prop_ = nullptr;
};

// The SQL of each read workload on the baseline layout.
std::string sql_point_lookup(const std::string& name);
std::string sql_age_filter_count();
std::string sql_order_limit();
std::string sql_one_hop(const std::string& name);
std::string sql_two_hop_distinct(const std::string& name);
std::string sql_group_by_city();

}  // namespace dalq_bench
