// Shared frame of the bulk write tests: rows written as JSON and handed over
// as a Cypher list literal or as bound cells, the road a statement takes as
// its explain trace shows it, and two stores side by side (one with the
// small-write fast path switched off, one with the switch unset) that run
// every statement and must come out with the same graph and the same
// graph-shape statistics, each equal to its recount.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "capi/write_fixture.h"

namespace capi_test {

// A JSON list of flat maps as a Cypher list literal.
std::string cypher_list(const nlohmann::json& rows);

// Binds `rows` (flat JSON maps) under `name` as cells, one column per name
// of `columns`: a string as text, an integer, a float, a boolean, a list or
// map as a JSON cell, null (or a missing key) as null.
void bind_json_rows(DalqDatabase* db, const char* name, const std::vector<std::string>& columns,
                    const nlohmann::json& rows);

// The same, one column per key of the first row.
void bind_json_rows(DalqDatabase* db, const char* name, const nlohmann::json& rows);

// A $rows parameter holding `rows`; the caller frees it.
DalqQueryParams* rows_param(const nlohmann::json& rows);

// Whether an explain trace shows a fast path: a batch names its scratch
// tables, a native step shows no SQL step at all.
bool plan_on_fast_path(const std::string& plan);

// One store of a side-by-side pair.
class Store {
 public:
  explicit Store(const char* stem) : path_(stem) {
    char* err = nullptr;
    if (dalq_open(path_.c_str(), &db_, &err) != DALQ_OK) ADD_FAILURE() << take_err(err);
  }
  ~Store() {
    if (db_) dalq_close(db_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  DalqDatabase* db() const { return db_; }

  // "" on success, else the failure's first line without the batch frame.
  std::string run(const std::string& text, DalqQueryParams* params = nullptr) const {
    DalqExecOptions opts{0, 0, params, 0};
    char* err = nullptr;
    if (dalq_run_with_options(db_, text.c_str(), &opts, &err) == DALQ_OK) return {};
    std::string e = take_err(err);
    static const std::string kBatch = "SQLite execute_batch failed: ";
    if (e.rfind(kBatch, 0) == 0) e = e.substr(kBatch.size());
    e = e.substr(0, e.find('\n'));
    return e.empty() ? "failed without a message" : e;
  }

  // SQL on the file itself, beside the open database: "" or SQLite's message.
  std::string raw_exec(const std::string& sql) const { return RawDb(path_.str()).exec(sql); }

  // Everything a statement may change, by name rather than dictionary id,
  // the statistics included.
  std::vector<std::string> dump() const {
    RawDb raw(path_.str());
    std::vector<std::string> out;
    const char* queries[] = {
        "SELECT 'node|' || n.id || '|' || COALESCE((SELECT group_concat(t.type, ':') FROM label_group_member m "
        "JOIN label_type t ON t.id = m.type_id WHERE m.group_id = n.label_group_id), '') FROM node n ORDER BY n.id",
        "SELECT 'edge|' || e.id || '|' || e.from_node || '|' || e.to_node || '|' || t.type FROM edge e "
        "JOIN edge_type t ON t.id = e.type_id ORDER BY e.id",
        "SELECT 'np|' || p.node_id || '|' || k.name || '|' || typeof(p.value) || '|' || quote(p.value) "
        "FROM node_property p JOIN key_dict k ON k.id = p.key_id ORDER BY p.node_id, k.name",
        "SELECT 'ep|' || p.edge_id || '|' || k.name || '|' || typeof(p.value) || '|' || quote(p.value) "
        "FROM edge_property p JOIN key_dict k ON k.id = p.key_id ORDER BY p.edge_id, k.name",
        "SELECT 'nscope|' || COALESCE(l.type, '') || '|' || s.owner_count FROM graph_shape_node_scope s "
        "LEFT JOIN label_type l ON l.id = s.label_id ORDER BY 1",
        "SELECT 'nprop|' || COALESCE(l.type, '') || '|' || k.name || '|' || s.storage_class || '|' || s.tag || '|' "
        "|| s.present_count FROM graph_shape_node_property s JOIN key_dict k ON k.id = s.key_id "
        "LEFT JOIN label_type l ON l.id = s.label_id ORDER BY 1",
        "SELECT 'scope|' || t.type || '|' || COALESCE(sl.type, '') || '|' || COALESCE(tl.type, '') || '|' || "
        "s.owner_count FROM graph_shape_edge_scope s JOIN edge_type t ON t.id = s.type_id "
        "LEFT JOIN label_type sl ON sl.id = s.source_label_id LEFT JOIN label_type tl ON tl.id = s.target_label_id "
        "ORDER BY 1",
        "SELECT 'eprop|' || t.type || '|' || COALESCE(sl.type, '') || '|' || COALESCE(tl.type, '') || '|' || k.name "
        "|| '|' || s.storage_class || '|' || s.tag || '|' || s.present_count FROM graph_shape_edge_property s "
        "JOIN edge_type t ON t.id = s.type_id JOIN key_dict k ON k.id = s.key_id "
        "LEFT JOIN label_type sl ON sl.id = s.source_label_id LEFT JOIN label_type tl ON tl.id = s.target_label_id "
        "ORDER BY 1",
    };
    for (const char* q : queries)
      for (std::string& row : raw.texts(q)) out.push_back(std::move(row));
    return out;
  }

  // The statistics as stored and as recounted from the graph, all four
  // families, one "key|count" text per row in key order.
  std::pair<std::vector<std::string>, std::vector<std::string>> shape() const {
    RawDb raw(path_.str());
    const std::string labels = "LEFT JOIN label_group_member m ON m.group_id = n.label_group_id";
    const std::string ends =
        " JOIN node s ON s.id = e.from_node JOIN node t ON t.id = e.to_node "
        "LEFT JOIN label_group_member sm ON sm.group_id = s.label_group_id "
        "LEFT JOIN label_group_member tm ON tm.group_id = t.label_group_id";
    const std::string tag = "(CASE WHEN typeof(p.value) = 'blob' THEN hex(substr(p.value, 1, 1)) ELSE '' END)";
    auto stored = raw.texts(
        "SELECT 'n|' || label_id || '|' || owner_count FROM graph_shape_node_scope UNION ALL "
        "SELECT 'np|' || label_id || '|' || key_id || '|' || storage_class || '|' || tag || '|' || present_count "
        "FROM graph_shape_node_property UNION ALL "
        "SELECT 'e|' || type_id || '|' || source_label_id || '|' || target_label_id || '|' || owner_count "
        "FROM graph_shape_edge_scope UNION ALL "
        "SELECT 'ep|' || type_id || '|' || source_label_id || '|' || target_label_id || '|' || key_id || '|' || "
        "storage_class || '|' || tag || '|' || present_count FROM graph_shape_edge_property");
    auto recount = raw.texts(
        "SELECT 'n|' || COALESCE(m.type_id, 0) || '|' || count(*) FROM node n " + labels +
        " GROUP BY COALESCE(m.type_id, 0) UNION ALL "
        "SELECT 'np|' || COALESCE(m.type_id, 0) || '|' || p.key_id || '|' || typeof(p.value) || '|' || " + tag +
        " || '|' || count(*) FROM node_property p JOIN node n ON n.id = p.node_id " + labels +
        " GROUP BY COALESCE(m.type_id, 0), p.key_id, typeof(p.value), " + tag + " UNION ALL "
        "SELECT 'e|' || e.type_id || '|' || COALESCE(sm.type_id, 0) || '|' || COALESCE(tm.type_id, 0) || '|' || "
        "count(*) FROM edge e" + ends + " GROUP BY e.type_id, COALESCE(sm.type_id, 0), COALESCE(tm.type_id, 0) "
        "UNION ALL SELECT 'ep|' || e.type_id || '|' || COALESCE(sm.type_id, 0) || '|' || COALESCE(tm.type_id, 0) || "
        "'|' || p.key_id || '|' || typeof(p.value) || '|' || " + tag + " || '|' || count(*) FROM edge_property p "
        "JOIN edge e ON e.id = p.edge_id" + ends + " GROUP BY e.type_id, COALESCE(sm.type_id, 0), "
        "COALESCE(tm.type_id, 0), p.key_id, typeof(p.value), " + tag);
    std::sort(stored.begin(), stored.end());
    std::sort(recount.begin(), recount.end());
    return {stored, recount};
  }

 private:
  ScratchPath path_;
  DalqDatabase* db_ = nullptr;
};

// Two stores, each statement run on both roads and compared.
class BothRoads : public ::testing::Test {
 protected:
  // Runs a statement on both stores, each on its road, and compares; with
  // `rows`, the statement reads them as its $rows parameter.
  void both(const std::string& text, const std::string& want_error = "", const nlohmann::json* rows = nullptr) {
    SCOPED_TRACE(text);
    std::string staged_out, fast_out;
    {
      ScopedEnv off("DALQ_SMALL_WRITE_FAST_PATH", "0");
      staged_out = run_on(staged_, text, rows);
    }
    {
      ScopedEnv unset("DALQ_SMALL_WRITE_FAST_PATH", nullptr);
      fast_out = run_on(fast_, text, rows);
    }
    EXPECT_EQ(staged_out, want_error);
    EXPECT_EQ(fast_out, want_error);
    EXPECT_EQ(fast_.dump(), staged_.dump());
    for (const Store* s : {&staged_, &fast_}) {
      const auto [stored, recount] = s->shape();
      EXPECT_EQ(stored, recount) << (s == &fast_ ? "fast" : "staged") << " statistics";
    }
  }

  // Setup that both stores run the same way.
  void setup(const std::string& text) {
    ScopedEnv off("DALQ_SMALL_WRITE_FAST_PATH", "0");
    ASSERT_EQ(staged_.run(text), "");
    ASSERT_EQ(fast_.run(text), "");
  }

  // The same rows bound as cells in both stores.
  void bind_both(const char* name, const nlohmann::json& rows) {
    bind_json_rows(staged_.db(), name, rows);
    bind_json_rows(fast_.db(), name, rows);
  }

  Store staged_{"roads_staged"}, fast_{"roads_fast"};

 private:
  static std::string run_on(const Store& s, const std::string& text, const nlohmann::json* rows) {
    if (rows == nullptr) return s.run(text);
    DalqQueryParams* params = rows_param(*rows);
    const std::string out = s.run(text, params);
    dalq_query_params_free(params);
    return out;
  }
};

}  // namespace capi_test
