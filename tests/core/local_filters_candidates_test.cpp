// The node-filter CTE of a filtered node pattern: index join, candidate
// subquery or union of alternatives, as text where the shape matters and run
// over a small graph for the nodes it keeps.
#include <gtest/gtest.h>

#include "core/backends/default/sql/index_candidates.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/catalog_cache.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace local_filters_candidates_test {
namespace {

using O = ir::ResOperand;
using F = ir::ResFilter;
using ir::PropOp;

// Builds small filter trees, has emit_node_candidates_cte turn them into the CTE n0f, and checks
// either its text or the nodes it keeps from the label set n0. The one-letter helpers make the
// trees and their literals; cte() emits the text, keep() runs it, and check_cases() puts one table
// of filters through keep(). Several tests call check_cases() with different indexes present, so a
// choice of index that changes the result shows up. The tests of the texts add and drop indexes as
// they go, so their statements depend on their order.
F p(std::string key, PropOp op, PrimV v) {
  return F::Pred{ir::ResPredicate{O::Prop{ir::GraphVarKind::Node, 0, std::move(key)}, op, O{O::Const{std::move(v)}}}};
}
// Leaves the right side empty, for operators such as IsNull and Exists that take no operand.
F p_on(std::string key, PropOp op) {
  return F::Pred{ir::ResPredicate{O::Prop{ir::GraphVarKind::Node, 0, std::move(key)}, op, std::nullopt}};
}
F all(std::vector<F> items) { return F::And{std::move(items)}; }
F any(std::vector<F> items) { return F::Or{std::move(items)}; }
PrimV s(std::string v) { return StringV{std::move(v)}; }
PrimV i(int64_t v) { return IntV{v}; }

// Key ids: name 1, age 2, flag 3. Node 1 has no label; nodes 2 to 5 are
// Person (label group 2), the label set "n0" of the tests.
//  1: name 'Bob', flag true
//  2: name 'Bob', age 30, flag true
//  3: name 'Carl', age 35.5, flag false
//  4: name 'Ann', age 'x'
//  5: name 'Dan', age 45, flag true
class Candidates : public ::testing::Test {
 protected:
  // The key ids are fixed because the expected texts spell them out, as in key_id = 2 for age.
  // Booleans are stored as one-byte blobs, which keeps them apart from the numbers 0 and 1. Node 1
  // sits in group 1 and so outside n0, although its name and flag match several of the filters.
  void SetUp() override {
    h.exec(
        "INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age'), (3, 'flag');"
        "INSERT INTO label_type(id, type) VALUES (1, 'Person');"
        "INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1', '[\"Person\"]');"
        "INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0);"
        "INSERT INTO node(id, label_group_id) VALUES (1, 1), (2, 2), (3, 2), (4, 2), (5, 2);"
        "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, 'Bob'), (1, 3, X'01'),"
        " (2, 1, 'Bob'), (2, 2, 30), (2, 3, X'01'), (3, 1, 'Carl'), (3, 2, 35.5), (3, 3, X'00'),"
        " (4, 1, 'Ann'), (4, 2, 'x'), (5, 1, 'Dan'), (5, 2, 45), (5, 3, X'01');");
  }

  // Contexts made during one test share its catalog cache. The tests still expect an index dropped
  // or created between two calls to show in the next text.
  ReadEmitContext ctx() { return ReadEmitContext{h.db(), &cache, nullptr}; }

  std::string cte(const F& f, std::optional<int64_t> limit = std::nullopt) {
    std::string out;
    auto r = emit_node_candidates_cte(ctx(), out, 0, f, limit);
    if (!r) return "error: " + r.error().message;
    if (!*r) return out.empty() ? "<none>" : "<none, but wrote text>";
    return out;
  }

  // Ids of the nodes the CTE keeps.
  std::string keep(const F& f, std::optional<int64_t> limit = std::nullopt) {
    const std::string c = cte(f, limit);
    // Anything but a CTE is handed back as it is; it then differs from the expected ids and the
    // failure message shows the error or refusal itself.
    if (c.rfind("n0f AS (", 0) != 0) return c;
    std::string ids;
    // The emitted CTE refers to n0, so n0 is defined in front of it, here as the nodes of label
    // group 2. The rows are not made distinct: a node kept twice would appear as "2,2" and fail
    // the comparison. The first two characters of a cell are cut off to leave the bare id.
    for (const auto& row : h.rows("WITH n0 AS (\nSELECT id AS node_id\nFROM node\nWHERE label_group_id IN (2)\n\n),\n" +
                                  c + "SELECT node_id FROM n0f ORDER BY 1"))
      ids += (ids.empty() ? "" : ",") + row[0].substr(2);
    return ids;
  }

  // Holds the results that must be the same whichever index serves the filter; a new case here is
  // run under all the index setups that call it.
  void check_cases() {
    struct Case {
      const char* what;
      F f;
      std::string ids;
    };
    // For the number range 30 <= age < 40, node 2 (30) and node 3 (35.5) pass, node 5 (45) is too
    // large, and node 4 holds the text 'x', which is no number. The mixed bounds keep nothing
    // because one value cannot be text and number at once. The null test is empty because nodes 2
    // to 5 all have an age, and node 1, which has none, is not in n0.
    const std::vector<Case> cases = {
        {"text equality", p("name", PropOp::Eq, s("Bob")), "2"},
        // Every predicate on the key holds, not only the one the index answers.
        {"equality and a bound", all({p("name", PropOp::Eq, s("Bob")), p("name", PropOp::Gt, s("C"))}), ""},
        {"bound and equality", all({p("name", PropOp::Gt, s("B")), p("name", PropOp::Eq, s("Carl"))}), "3"},
        {"two equalities", all({p("name", PropOp::Eq, s("Bob")), p("name", PropOp::Eq, s("Carl"))}), ""},
        {"IN and a bound", all({p("name", PropOp::In, StringListV{{"Ann", "Bob"}}), p("name", PropOp::Gte, s("B"))}),
         "2"},
        {"number equality and IN", all({p("age", PropOp::Eq, i(30)), p("age", PropOp::In, FloatListV{{35.5}})}), ""},
        {"number range", all({p("age", PropOp::Gte, i(30)), p("age", PropOp::Lt, i(40))}), "2,3"},
        {"number range and equality",
         all({p("age", PropOp::Gte, i(30)), p("age", PropOp::Lt, i(40)), p("age", PropOp::Eq, FloatV{35.5})}), "3"},
        {"text range", all({p("name", PropOp::Gte, s("B")), p("name", PropOp::Lt, s("D"))}), "2,3"},
        {"text IN", p("name", PropOp::In, StringListV{{"Ann", "Bob"}}), "2,4"},
        {"text IN empty", p("name", PropOp::In, StringListV{}), ""},
        {"Boolean equality", p("flag", PropOp::Eq, BoolV{true}), "2,5"},
        {"two Boolean equalities", all({p("flag", PropOp::Eq, BoolV{true}), p("flag", PropOp::Eq, BoolV{false})}), ""},
        {"Boolean IN", p("flag", PropOp::In, BoolListV{{false}}), "3"},
        {"Boolean bound", p("flag", PropOp::Gt, BoolV{false}), "2,5"},
        {"IN null", p("name", PropOp::In, NullV{}), ""},
        {"number IN", p("age", PropOp::In, IntListV{{30, 45}}), "2,5"},
        {"mixed bounds", all({p("age", PropOp::Gt, s("a")), p("age", PropOp::Lt, i(100))}), ""},
        {"alternatives", any({p("name", PropOp::Eq, s("Bob")), p("age", PropOp::Eq, i(45))}), "2,5"},
        {"two keys", all({p("name", PropOp::StartsWith, s("C")), p("age", PropOp::Gt, i(30))}), "3"},
        {"null test", p_on("age", PropOp::IsNull), ""},
        {"exists", p_on("flag", PropOp::Exists), "2,3,5"},
        {"key never seen", p("nick", PropOp::Eq, s("x")), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(keep(c.f), c.ids) << c.what;
  }

  sqlgen_test::SqlHarness h;
  CatalogCache cache;
};

TEST_F(Candidates, KeepsTheMatchingNodes) { check_cases(); }

TEST_F(Candidates, KeepsTheMatchingNodesWithAFullEqualityIndex) {
  // The index is found through its row in dalq_index_meta, which ties it to key 1. Its name holds
  // a space, so a text that names it must quote it.
  h.exec(
      "CREATE INDEX \"name full\" ON node_property(key_id, value, node_id) WHERE typeof(value) = 'text';"
      "INSERT INTO dalq_index_meta(kind, key_id, index_name) VALUES ('np_txt_full_eq', 1, 'name full');");
  check_cases();
}

// A file made before the index of whole texts reads texts through the
// 12-character prefix index.
TEST_F(Candidates, KeepsTheMatchingNodesThroughThePrefixIndex) {
  // Texts that agree in their first 12 characters now share an index entry, so the results hold
  // only if the whole value is compared too.
  h.exec("DROP INDEX idx_np_key_text");
  check_cases();
}

// The typeof tests look redundant but matter: SQLite uses a partial index only when the query's
// conditions imply the index's own WHERE clause, and a statement whose INDEXED BY index cannot be
// used fails to prepare.
TEST_F(Candidates, IndexJoinTexts) {
  const std::string head = "n0f AS (\n  SELECT n0.node_id\n  FROM n0\n  JOIN (\n    ";
  // Through the index of every key's whole texts: no prefix test.
  EXPECT_EQ(cte(p("name", PropOp::Eq, s("Ann"))),
            head +
                "SELECT node_id FROM node_property INDEXED BY idx_np_key_text WHERE key_id = 1 AND "
                "typeof(node_property.value) = 'text' AND typeof(node_property.value) = 'text' AND "
                "node_property.value = 'Ann'\n  ) np ON np.node_id = n0.node_id\n)\n");
  // A file made before it: the prefix index.
  h.exec("DROP INDEX idx_np_key_text");
  // Fits only texts without a row limit, since LIMIT goes in front of the last parenthesis.
  const std::string tail = "\n  ) np ON np.node_id = n0.node_id\n)\n";
  // The substr term finds the index entries and the full comparison decides. 'Annabel-Lee-S' and
  // 'Annabel-Lee-Smith' have the same first 12 characters and would pass the first term alike.
  EXPECT_EQ(cte(p("name", PropOp::Eq, s("Ann"))),
            head +
                "SELECT node_id FROM node_property INDEXED BY idx_np_key_txt12 WHERE key_id = 1 AND "
                "typeof(node_property.value) = 'text' AND substr(node_property.value,1,12) = substr('Ann',1,12) AND "
                "typeof(node_property.value) = 'text' AND node_property.value = 'Ann'" +
                tail);
  EXPECT_EQ(cte(all({p("age", PropOp::Gte, i(30)), p("age", PropOp::Lt, i(40))}), 5),
            head +
                "SELECT node_id FROM node_property INDEXED BY idx_np_key_num WHERE key_id = 2 AND "
                "typeof(node_property.value) IN ('integer','real') AND typeof(node_property.value) IN "
                "('integer','real') AND node_property.value >= 30 AND typeof(node_property.value) IN "
                "('integer','real') AND node_property.value < 40\n  ) np ON np.node_id = n0.node_id\n  LIMIT 5\n)\n");
  // The strict bound > 'B' becomes >= on the prefix, and the exact test follows it. A strict
  // prefix test would lose rows: 'abcdefghijklm' is greater than 'abcdefghijkl', yet their
  // 12-character prefixes are equal.
  EXPECT_EQ(cte(all({p("name", PropOp::Gt, s("B")), p("name", PropOp::Lte, s("C"))})),
            head +
                "SELECT node_id FROM node_property INDEXED BY idx_np_key_txt12 WHERE key_id = 1 AND "
                "typeof(node_property.value) = 'text' AND substr(node_property.value,1,12) >= substr('B',1,12) AND "
                "typeof(node_property.value) = 'text' AND node_property.value > 'B' AND "
                "substr(node_property.value,1,12) <= substr('C',1,12) AND typeof(node_property.value) = 'text' AND "
                "node_property.value <= 'C'" +
                tail);
  // A second predicate on the key is re-applied to the same property row.
  EXPECT_EQ(cte(all({p("name", PropOp::Eq, s("Bob")), p("name", PropOp::Gt, s("C"))})),
            head +
                "SELECT node_id FROM node_property INDEXED BY idx_np_key_txt12 WHERE key_id = 1 AND "
                "typeof(node_property.value) = 'text' AND substr(node_property.value,1,12) = substr('Bob',1,12) AND "
                "typeof(node_property.value) = 'text' AND node_property.value = 'Bob' AND "
                "typeof(node_property.value) = 'text' AND node_property.value > 'C'" +
                tail);

  h.exec(
      "CREATE INDEX \"name full\" ON node_property(key_id, value, node_id) WHERE typeof(value) = 'text';"
      "INSERT INTO dalq_index_meta(kind, key_id, index_name) VALUES ('np_txt_full_eq', 1, 'name full');");
  // The index registered for the key replaces the prefix index, and the substr terms go with it
  // because whole texts are indexed.
  EXPECT_EQ(cte(p("name", PropOp::Eq, s("Ann"))),
            head +
                "SELECT node_id FROM node_property INDEXED BY \"name full\" WHERE key_id = 1 AND "
                "typeof(node_property.value) = 'text' AND typeof(node_property.value) = 'text' AND "
                "node_property.value = 'Ann'" +
                tail);
}

TEST_F(Candidates, CandidateSubqueryAndUnionTexts) {
  // A Boolean filter reads the key's rows through idx_np_keyid_node, tests the value there, and
  // only then joins the label set.
  EXPECT_EQ(cte(p("flag", PropOp::Eq, BoolV{true})),
            "n0f AS (\n  SELECT cand.node_id\n  FROM (\n    SELECT node_id\n    FROM node_property INDEXED BY "
            "idx_np_keyid_node\n    WHERE key_id = 3\n      AND " +
                sql_blob_value_eq("node_property", "X'01'") +
                "\n  ) AS cand\n  JOIN n0 ON n0.node_id = cand.node_id\n)\n");
  // Text and number bounds together are no index join.
  EXPECT_EQ(cte(all({p("age", PropOp::Gt, s("a")), p("age", PropOp::Lt, i(100))}), 2),
            "n0f AS (\n  SELECT cand.node_id\n  FROM (\n    SELECT node_id\n    FROM node_property INDEXED BY "
            "idx_np_keyid_node\n    WHERE key_id = 2\n      AND typeof(value) = 'text'\n      AND value > 'a'\n      "
            "AND typeof(value) IN ('integer','real') AND value < 100\n  ) AS cand\n  JOIN n0 ON n0.node_id = "
            "cand.node_id\n  LIMIT 2\n)\n");
  // Each alternative becomes a branch of its own, told apart by the middle number of the join
  // alias. Only the start, the second branch and the end are compared.
  const std::string u = cte(any({p("name", PropOp::Eq, s("a")), p("age", PropOp::Eq, i(3))}), 4);
  EXPECT_EQ(u.rfind("n0f AS (\n  SELECT n0.node_id\n  FROM n0\n  JOIN node_property np0_0_0", 0), 0u) << u;
  EXPECT_NE(u.find("  UNION\n  SELECT n0.node_id\n  FROM n0\n  JOIN node_property np0_1_0"), std::string::npos) << u;
  // The last 12 characters are exactly the limit line and the closing parenthesis, so one limit
  // covers the whole union.
  EXPECT_EQ(u.substr(u.size() - 12), "  LIMIT 4\n)\n");
}

TEST_F(Candidates, NegationsAreLeftToTheCaller) {
  EXPECT_EQ(cte(F::Not{ir::Box<F>(p("name", PropOp::Eq, s("a")))}), "<none>");
  // One negated alternative makes the emitter decline the whole disjunction. A union without that
  // branch would miss nodes that match only through it.
  EXPECT_EQ(cte(any({p("age", PropOp::Eq, i(1)), F::Not{ir::Box<F>(p("name", PropOp::Eq, s("a")))}})), "<none>");
}

TEST_F(Candidates, RowLimitCountsNodesOfTheLabelSet) {
  // Node 1 carries the flag but is not in the label set; a limit taken
  // before the join with the label set would lose the rows behind it.
  EXPECT_EQ(keep(p("flag", PropOp::Eq, BoolV{true}), 1), "2");
  EXPECT_EQ(keep(p("name", PropOp::Eq, s("Bob")), 1), "2");
  // Nodes 2 and 5 both match and the limit does not say which one stays, so only the length of the
  // one-digit id is checked.
  EXPECT_EQ(keep(any({p("name", PropOp::Eq, s("Bob")), p("age", PropOp::Eq, i(45))}), 1).size(), 1u);
}

}  // namespace
}  // namespace local_filters_candidates_test
}  // namespace dalq
