// Shared frame of the write tests: a file database opened through the C
// interface, every test run twice (small-write fast path switched off, and
// the switch unset) because both settings must give the same store.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {

// The fast-path switch: "0" switches it off, nullptr leaves it unset.
class WriteDb : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (GetParam() != nullptr) setenv("DALQ_SMALL_WRITE_FAST_PATH", GetParam(), 1);
    else unsetenv("DALQ_SMALL_WRITE_FAST_PATH");
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  }
  void TearDown() override {
    if (db_) dalq_close(db_);
    unsetenv("DALQ_SMALL_WRITE_FAST_PATH");
  }

  // The compact EXPLAIN text of a statement (its SQL and SQLite's plans).
  std::string explain_text(const std::string& cypher) { return compact_explain(db_, cypher); }


  // Runs a text to its end: "" on success, else the error text.
  std::string run(const std::string& cypher, DalqQueryParams* params = nullptr) {
    DalqExecOptions opts{0, 0, params, 0};
    char* err = nullptr;
    if (dalq_run_with_options(db_, cypher.c_str(), &opts, &err) == DALQ_OK) return {};
    std::string e = take_err(err);
    return e.empty() ? "failed without a message" : e;
  }

  // The message of a failure without its frame: a statement that fails while
  // a batch runs reports "SQLite execute_batch failed: <message>" followed by
  // the SQL.
  static std::string message(const std::string& e) {
    static const std::string kBatch = "SQLite execute_batch failed: ";
    std::string m = e.rfind(kBatch, 0) == 0 ? e.substr(kBatch.size()) : e;
    return m.substr(0, m.find('\n'));
  }

  // The one result table of a text as JSON rows; on failure the JSON string
  // "error: <text>", so that a comparison shows the engine's message.
  nlohmann::json rows(const std::string& cypher, DalqQueryParams* params = nullptr) {
    DalqExecOptions opts{0, 0, params, 0};
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, cypher.c_str(), &opts, &t, &err) != DALQ_OK)
      return "error: " + take_err(err);
    uint8_t* p = nullptr;
    size_t len = 0;
    const int rc = dalq_table_json_rows_malloc(t, 1, &p, &len, &err);
    dalq_table_close(t);
    if (rc != DALQ_OK) return "error: " + take_err(err);
    nlohmann::json j = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(p), len), nullptr, false);
    dalq_free(p, len);
    return j;
  }

  // The rows as a sorted array, for results whose row order is open.
  nlohmann::json sorted_rows(const std::string& cypher, DalqQueryParams* params = nullptr) {
    nlohmann::json j = rows(cypher, params);
    if (j.is_array()) std::sort(j.begin(), j.end());
    return j;
  }

  // Everything a write may change, as one text per table: the graph, its
  // statistics, the node id sequence, the dictionaries and the label groups
  // (a failed statement adds no name).
  std::vector<std::string> snapshot() const {
    std::vector<std::string> out;
    const RawDb db = raw();
    for (const char* sql : {
             "SELECT group_concat(id || ':' || label_group_id, ',') FROM (SELECT * FROM node ORDER BY id)",
             "SELECT group_concat(id || ':' || from_node || ':' || to_node || ':' || type_id, ',') FROM "
             "(SELECT * FROM edge ORDER BY id)",
             "SELECT group_concat(node_id || ':' || key_id || ':' || quote(value), ',') FROM "
             "(SELECT * FROM node_property ORDER BY node_id, key_id)",
             "SELECT group_concat(edge_id || ':' || key_id || ':' || quote(value), ',') FROM "
             "(SELECT * FROM edge_property ORDER BY edge_id, key_id)",
             "SELECT group_concat(label_id || ':' || owner_count, ',') FROM graph_shape_node_scope",
             "SELECT group_concat(label_id || ':' || key_id || ':' || present_count, ',') FROM "
             "graph_shape_node_property",
             "SELECT group_concat(type_id || ':' || owner_count, ',') FROM graph_shape_edge_scope",
             "SELECT group_concat(type_id || ':' || key_id || ':' || present_count, ',') FROM "
             "graph_shape_edge_property",
             "SELECT seq FROM sqlite_sequence WHERE name = 'node'",
             "SELECT group_concat(id || ':' || name, ',') FROM (SELECT * FROM key_dict ORDER BY id)",
             "SELECT group_concat(id || ':' || type, ',') FROM (SELECT * FROM label_type ORDER BY id)",
             "SELECT group_concat(id || ':' || type, ',') FROM (SELECT * FROM edge_type ORDER BY id)",
             "SELECT group_concat(id || ':' || signature, ',') FROM (SELECT * FROM label_group ORDER BY id)",
             "SELECT count(*) FROM label_group_member",
         })
      out.push_back(db.text_value(sql));
    return out;
  }

  // A plain connection to the same file for looking at the stored rows.
  RawDb raw() const { return RawDb(path_.str()); }
  int64_t count(const std::string& table) const { return raw().int_value("SELECT count(*) FROM " + table); }

  // refused_as_listed for an outcome of rows() (an error comes as the JSON
  // string "error: <text>") or of run() (the error text, "" on success).
  static bool refused(const Refusals& list, const std::string& text, const nlohmann::json& outcome) {
    if (!outcome.is_string()) return false;
    const std::string s = outcome.get<std::string>();
    return refused_as_listed(list, text, s.rfind("error: ", 0) == 0 ? s.substr(7) : s);
  }
  static bool refused(const Refusals& list, const std::string& text, const std::string& outcome) {
    return refused_as_listed(list, text, outcome);
  }

  // The graph-shape statistics as stored and as recounted from the graph by
  // the counting rule, one "key|count" text per row in key order.
  struct ShapeRows {
    std::vector<std::string> stored, recounted;
  };
  ShapeRows shape(const char* family) const {
    static const char* kLabels = "LEFT JOIN label_group_member m ON m.group_id = n.label_group_id";
    static const char* kEnds =
        "JOIN node s ON s.id = e.from_node JOIN node t ON t.id = e.to_node "
        "LEFT JOIN label_group_member sm ON sm.group_id = s.label_group_id "
        "LEFT JOIN label_group_member tm ON tm.group_id = t.label_group_id";
    static const char* kTag = "(CASE WHEN typeof(p.value) = 'blob' THEN hex(substr(p.value, 1, 1)) ELSE '' END)";
    const std::string f = family;
    std::string stored, recount;
    if (f == "node_scope") {
      stored = "SELECT label_id || '|' || owner_count FROM graph_shape_node_scope";
      recount = std::string("SELECT COALESCE(m.type_id, 0) || '|' || count(*) FROM node n ") + kLabels +
                " GROUP BY COALESCE(m.type_id, 0)";
    } else if (f == "node_property") {
      stored = "SELECT label_id || '|' || key_id || '|' || storage_class || '|' || tag || '|' || present_count "
               "FROM graph_shape_node_property";
      recount = std::string("SELECT COALESCE(m.type_id, 0) || '|' || p.key_id || '|' || typeof(p.value) || '|' || ") +
                kTag + " || '|' || count(*) FROM node_property p JOIN node n ON n.id = p.node_id " + kLabels +
                " GROUP BY COALESCE(m.type_id, 0), p.key_id, typeof(p.value), " + kTag;
    } else if (f == "edge_scope") {
      stored = "SELECT type_id || '|' || source_label_id || '|' || target_label_id || '|' || owner_count "
               "FROM graph_shape_edge_scope";
      recount = std::string("SELECT e.type_id || '|' || COALESCE(sm.type_id, 0) || '|' || COALESCE(tm.type_id, 0) "
                            "|| '|' || count(*) FROM edge e ") +
                kEnds + " GROUP BY e.type_id, COALESCE(sm.type_id, 0), COALESCE(tm.type_id, 0)";
    } else {
      stored = "SELECT type_id || '|' || source_label_id || '|' || target_label_id || '|' || key_id || '|' || "
               "storage_class || '|' || tag || '|' || present_count FROM graph_shape_edge_property";
      recount = std::string("SELECT e.type_id || '|' || COALESCE(sm.type_id, 0) || '|' || COALESCE(tm.type_id, 0) "
                            "|| '|' || p.key_id || '|' || typeof(p.value) || '|' || ") +
                kTag + " || '|' || count(*) FROM edge_property p JOIN edge e ON e.id = p.edge_id " + kEnds +
                " GROUP BY e.type_id, COALESCE(sm.type_id, 0), COALESCE(tm.type_id, 0), p.key_id, "
                "typeof(p.value), " + kTag;
    }
    RawDb db = raw();
    ShapeRows out{db.texts(stored), db.texts(recount)};
    std::sort(out.stored.begin(), out.stored.end());
    std::sort(out.recounted.begin(), out.recounted.end());
    return out;
  }
  // Every family of the statistics equals its recount.
  void expect_shape_exact(const std::string& context) const {
    for (const char* family : {"node_scope", "node_property", "edge_scope", "edge_property"}) {
      const ShapeRows r = shape(family);
      EXPECT_EQ(r.stored, r.recounted) << family << " after " << context;
    }
  }

  ScratchPath path_{"write"};
  DalqDatabase* db_ = nullptr;
};

inline std::string write_mode_name(const ::testing::TestParamInfo<const char*>& info) {
  return info.param == nullptr ? "SwitchUnset" : "FastPathOff";
}

}  // namespace capi_test

// Instantiates a WriteDb-derived suite for both settings of the switch.
#define DALQ_WRITE_SUITE(Suite) \
  INSTANTIATE_TEST_SUITE_P(FastPath, Suite, ::testing::Values("0", nullptr), capi_test::write_mode_name)
