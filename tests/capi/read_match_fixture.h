// A small social graph written straight into the schema tables, read back
// through the C interface: rows come out as parsed JSON so that entity values
// are compared as JSON, never as text.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {

// A read of a table of cases and the rows it gives, as JSON text in the
// order read.
struct ReadCase {
  const char* text;
  const char* expected;
};

struct QueryResult {
  std::vector<std::string> columns;
  nlohmann::json rows = nlohmann::json::array();
  std::string error;  // empty on success
};

// Persons Ann(25) Bob(35) Carl(40, also Admin) Dora(31) Eve(no age), the
// Company Acme; KNOWS Ann->Bob (since 2010), Bob->Carl (2015), Carl->Ann,
// Bob->Dora (2020); WORKS_AT Ann->Acme, Bob->Acme. score holds one value of
// each kind: Ann 1, Bob 2.5, Carl 'x', Dora true.
class ReadMatchGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      DalqDatabase* fresh = nullptr;
      char* err = nullptr;
      ASSERT_EQ(dalq_open(path_.c_str(), &fresh, &err), DALQ_OK) << take_err(err);
      dalq_close(fresh);
    }
    {
      RawDb raw(path_.str());
      const std::string e = raw.exec(R"SQL(
        INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age'), (3, 'since'), (4, 'score');
        INSERT INTO label_type(id, type) VALUES (1, 'Person'), (2, 'Company'), (3, 'Admin');
        INSERT INTO label_group(id, signature, labels_json) VALUES
          (2, '1', '["Person"]'), (3, '2', '["Company"]'), (4, '1,3', '["Person","Admin"]');
        INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0), (3, 2, 0), (4, 1, 0), (4, 3, 1);
        INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 2), (3, 4), (4, 2), (5, 2), (6, 3);
        INSERT INTO node_property(node_id, key_id, value) VALUES
          (1, 1, 'Ann'), (1, 2, 25), (1, 4, 1),
          (2, 1, 'Bob'), (2, 2, 35), (2, 4, 2.5),
          (3, 1, 'Carl'), (3, 2, 40), (3, 4, 'x'),
          (4, 1, 'Dora'), (4, 2, 31), (4, 4, X'01'),
          (5, 1, 'Eve'),
          (6, 1, 'Acme');
        INSERT INTO edge_type(id, type) VALUES (1, 'KNOWS'), (2, 'WORKS_AT');
        INSERT INTO edge(id, from_node, to_node, type_id) VALUES
          (1, 1, 2, 1), (2, 2, 3, 1), (3, 3, 1, 1), (4, 2, 4, 1), (5, 1, 6, 2), (6, 2, 6, 2);
        INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 3, 2010), (2, 3, 2015), (4, 3, 2020);
        -- The graph-shape statistics every write keeps (reads answer from them).
        INSERT INTO graph_shape_node_scope(label_id, owner_count)
          SELECT coalesce(m.type_id, 0), count(*) FROM node AS n
          LEFT JOIN label_group_member AS m ON m.group_id = n.label_group_id GROUP BY 1;
        INSERT INTO graph_shape_node_property(label_id, key_id, storage_class, tag, present_count)
          SELECT coalesce(m.type_id, 0), p.key_id, typeof(p.value),
                 CASE WHEN typeof(p.value) = 'blob' THEN hex(substr(p.value, 1, 1)) ELSE '' END, count(*)
          FROM node AS n LEFT JOIN label_group_member AS m ON m.group_id = n.label_group_id
          JOIN node_property AS p ON p.node_id = n.id GROUP BY 1, 2, 3, 4;
        INSERT INTO graph_shape_edge_scope(type_id, source_label_id, target_label_id, owner_count)
          SELECT e.type_id, coalesce(sm.type_id, 0), coalesce(tm.type_id, 0), count(*) FROM edge AS e
          JOIN node AS s ON s.id = e.from_node JOIN node AS t ON t.id = e.to_node
          LEFT JOIN label_group_member AS sm ON sm.group_id = s.label_group_id
          LEFT JOIN label_group_member AS tm ON tm.group_id = t.label_group_id GROUP BY 1, 2, 3;
      )SQL");
      ASSERT_EQ(e, "");
    }
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  }
  void TearDown() override {
    if (db_) dalq_close(db_);
  }

  QueryResult query(const std::string& cypher) {
    QueryResult out;
    DalqResultTable* table = nullptr;
    char* err = nullptr;
    if (dalq_exec_one(db_, cypher.c_str(), &table, &err) != DALQ_OK) {
      out.error = take_err(err);
      return out;
    }
    for (size_t i = 0; i < dalq_table_column_count(table); ++i) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      dalq_table_column_name(table, i, &p, &n);
      out.columns.emplace_back(reinterpret_cast<const char*>(p), n);
    }
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (dalq_table_json_rows_malloc(table, 1, &buf, &len, &err) != DALQ_OK) {
      out.error = take_err(err);
    } else {
      out.rows = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(buf), len));
      dalq_free(buf, len);
    }
    dalq_table_close(table);
    return out;
  }

  // Each read succeeds with its rows.
  void run_cases(std::span<const ReadCase> cases) {
    for (const ReadCase& c : cases) {
      SCOPED_TRACE(c.text);
      const QueryResult r = query(c.text);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.rows, nlohmann::json::parse(c.expected));
    }
  }
  void run_cases(std::initializer_list<ReadCase> cases) { run_cases(std::span(cases.begin(), cases.size())); }

  // Rows of a query that must succeed.
  nlohmann::json rows(const std::string& cypher) {
    QueryResult r = query(cypher);
    EXPECT_EQ(r.error, "") << cypher;
    return r.rows;
  }

  // The rows, or the JSON string "error: <text>" (for tables of cases).
  nlohmann::json outcome(const std::string& cypher) {
    QueryResult r = query(cypher);
    if (!r.error.empty()) return "error: " + r.error;
    return r.rows;
  }

  ScratchPath path_{"read_match"};
  DalqDatabase* db_ = nullptr;
};

// Rows in a fixed order, for results whose order the query leaves open.
inline nlohmann::json sorted_rows(nlohmann::json rows) {
  std::vector<nlohmann::json> v(rows.begin(), rows.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
  return nlohmann::json(v);
}

}  // namespace capi_test
