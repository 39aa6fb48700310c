// Local filters: the JOIN lines and conditions of one node or relationship
// predicate, checked as text where the layout matters and run on a small
// graph for what they select.
#include <gtest/gtest.h>

#include "core/backends/default/sql/local_filters.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/catalog_cache.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace local_filters_test {
namespace {

using O = ir::ResOperand;
using P = ir::ResPredicate;
using G = ir::Graph<ir::Slot>;
using ir::PropOp;

// Turns one predicate at a time into SQL with local_filter_sql, which appends JOIN lines to a
// string and may return a condition for the WHERE clause. The helpers build operands and
// predicates, emit() collects the join text, condition and error, and select() completes them to a
// query and lists the ids it finds. Tables of cases then check what is selected, the exact texts
// and the refusals. Tests that drop or create indexes do so on purpose between calls, because the
// index present decides which hint is written.
O nprop(std::string key) { return O::Prop{ir::GraphVarKind::Node, 0, std::move(key)}; }
O eprop(std::string key) { return O::Prop{ir::GraphVarKind::Edge, 0, std::move(key)}; }
O k(PrimV v) { return O::Const{std::move(v)}; }
// Wraps a graph function, such as the id of a node or the type of a relationship, as an expression
// operand; the expression node is boxed.
O graph(G g) { return O::Expr{ir::Box<ir::ResExpr>(ir::ResExpr{ir::ResExpr::Graph{std::move(g)}})}; }
// Without a right side the predicate suits the unary operators: null tests and existence tests.
P pred(O lhs, PropOp op, std::optional<O> rhs = std::nullopt) { return P{std::move(lhs), op, std::move(rhs)}; }
PrimV s(std::string v) { return StringV{std::move(v)}; }
PrimV i(int64_t v) { return IntV{v}; }
PrimV b(bool v) { return BoolV{v}; }

// U+D7FF is the last code point before the surrogates and U+E000 the first after them, so they are
// neighbours among the characters a text can hold. U+10FFFF has no successor. These are the edges
// at which the upper bound of a prefix search is hard to form.
const std::string kD7FF = "\xED\x9F\xBF";  // U+D7FF
const std::string kE000 = "\xEE\x80\x80";  // U+E000
const std::string kMax = "\xF4\x8F\xBF\xBF";  // U+10FFFF

// Nodes (key ids: name 1, age 2, flag 3):
//  1 Person: name 'Ann', age 30, flag true
//  2 Person: name 'Bob', age 41.5, flag false
//  3: name 'Annabel-Lee-Smith', age 'thirty', flag 1
//  4: name "a" U+D7FF "z"
//  5: no properties
//  6: name "a" U+E000, and "" as age
// Relationships: 1 KNOWS 1->2 {since: 'Ann-2001'}, 2 LIKES 2->1 {since: 'Bob-1999-long-text'}.
class LocalFilters : public ::testing::Test {
 protected:
  // The values mix kinds under one key to catch comparisons that cross them: age holds an integer,
  // a real and two texts, and the flag of node 3 is the number 1, not the Boolean true, which is
  // stored as the blob X'01'. Node 5 has no properties at all, so it shows the difference between
  // an unequal value and an absent one.
  void SetUp() override {
    h.exec(
        "INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age'), (3, 'flag'), (4, 'since');"
        "INSERT INTO label_type(id, type) VALUES (1, 'Person');"
        "INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1', '[\"Person\"]');"
        "INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0);"
        "INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 2), (3, 1), (4, 1), (5, 1), (6, 1);"
        "INSERT INTO node_property(node_id, key_id, value) VALUES"
        " (1, 1, 'Ann'), (1, 2, 30), (1, 3, X'01'),"
        " (2, 1, 'Bob'), (2, 2, 41.5), (2, 3, X'00'),"
        " (3, 1, 'Annabel-Lee-Smith'), (3, 2, 'thirty'), (3, 3, 1),"
        " (4, 1, 'a" + kD7FF + "z'), (6, 1, 'a" + kE000 + "'), (6, 2, '');"
        "INSERT INTO edge_type(id, type) VALUES (1, 'KNOWS'), (2, 'LIKES');"
        "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1), (2, 2, 1, 2);"
        "INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 4, 'Ann-2001'), (2, 4, 'Bob-1999-long-text');");
  }

  ReadEmitContext ctx() { return ReadEmitContext{h.db(), &cache, nullptr}; }

  // One emitted filter. An empty error means success; cond stays empty when the JOIN lines alone
  // do the filtering.
  struct Out {
    std::string from;
    std::optional<std::string> cond;
    std::string error;
  };
  // The alias is fixed so that the expected texts can name it. On an error the join text is kept
  // as it stood, which lets the tests check that a refused filter wrote nothing.
  Out emit(const P& p, const LocalFilterContext& lc) {
    Out o;
    auto r = local_filter_sql(ctx(), o.from, lc, "np0_0_0", p);
    if (!r) o.error = r.error().message;
    else o.cond = *r;
    return o;
  }
  Out node(const P& p) { return emit(p, node_ctx); }

  // Ids the predicate selects (a query over every node or relationship).
  std::string select(const P& p, bool edges = false) {
    // Builds the smallest query that fits the context: a CTE n with the column node_id for nodes,
    // the table edge as e with its column id for relationships. The names must agree with node_ctx
    // and edge_ctx below, or the emitted joins refer to unknown columns.
    Out o = edges ? emit(p, edge_ctx) : node(p);
    if (!o.error.empty()) return "error: " + o.error;
    const std::string sql = edges ? "SELECT e.id FROM edge e\n" + o.from
                                  : "WITH n AS (SELECT id AS node_id FROM node)\nSELECT n.node_id FROM n\n" + o.from;
    std::string ids;
    // WHERE is added only if a condition came back. The ids are not made distinct, so a join that
    // yields a node twice shows as a repeated id and fails the comparison.
    for (const auto& row : h.rows(sql + (o.cond ? "WHERE " + *o.cond + "\n" : "") + "ORDER BY 1"))
      ids += (ids.empty() ? "" : ",") + row[0].substr(2);
    return ids;
  }

  sqlgen_test::SqlHarness h;
  CatalogCache cache;
  // In order: the alias of the row source, its id column, the property table, and the column of
  // that table that refers back to the row. For nodes this yields np0_0_0.node_id = n.node_id in
  // the join.
  const LocalFilterContext node_ctx{"n", "node_id", "node_property", "node_id", ""};
  const LocalFilterContext edge_ctx{"e", "id", "edge_property", "edge_id", ""};
};

// The prefix cases lie around 12 characters, the length the text index covers: 'Annabel-Lee-' has
// exactly 12, and one more character needs a test beyond the indexed part. The prefix "a" U+D7FF
// has the exclusive upper bound "a" U+E000, which is the very name of node 6, so node 4 is
// selected and node 6 is not.
TEST_F(LocalFilters, PropertyComparisonsSelectByValueKind) {
  struct Case {
    const char* what;
    P p;
    std::string ids;
  };
  // SQLite sorts any text after any number. For age > 35 only 41.5 of node 2 qualifies, but
  // without a test of the value's type 'thirty' (node 3) and the empty text (node 6) would pass
  // too. In the other direction age >= 'a' selects only 'thirty', since the numbers are left out
  // and the empty text is smaller. Id 9 in the id list has no node and simply finds nothing.
  const std::vector<Case> cases = {
      {"text equality", pred(nprop("name"), PropOp::Eq, k(s("Ann"))), "1"},
      {"null literal selects nothing", pred(nprop("name"), PropOp::Eq, k(NullV{})), ""},
      {"number range skips text values", pred(nprop("age"), PropOp::Gt, k(i(35))), "2"},
      {"text range skips numbers", pred(nprop("age"), PropOp::Gte, k(s("a"))), "3"},
      {"boolean equality", pred(nprop("flag"), PropOp::Eq, k(b(true))), "1"},
      {"boolean order", pred(nprop("flag"), PropOp::Lt, k(b(true))), "2"},
      {"boolean order, inclusive", pred(nprop("flag"), PropOp::Gte, k(b(false))), "1,2"},
      // Values of another kind are unequal, not unknown: 1 <> true and
      // 'thirty' <> 30 hold; nodes without the property stay out.
      {"<> true", pred(nprop("flag"), PropOp::Ne, k(b(true))), "2,3"},
      {"<> number", pred(nprop("age"), PropOp::Ne, k(i(30))), "2,3,6"},
      {"<> text", pred(nprop("name"), PropOp::Ne, k(s("Ann"))), "2,3,4,6"},
      {"IN booleans", pred(nprop("flag"), PropOp::In, k(BoolListV{{false, true}})), "1,2"},
      {"IN numbers", pred(nprop("age"), PropOp::In, k(FloatListV{{30.0, 41.5}})), "1,2"},
      {"IN texts", pred(nprop("name"), PropOp::In, k(StringListV{{"Bob", "Ann"}})), "1,2"},
      {"IN empty list", pred(nprop("name"), PropOp::In, k(StringListV{})), ""},
      {"IN null", pred(nprop("name"), PropOp::In, k(NullV{})), ""},
      {"id IN null", pred(graph(G::NodeId{0}), PropOp::In, k(NullV{})), ""},
      {"STARTS WITH short", pred(nprop("name"), PropOp::StartsWith, k(s("Ann"))), "1,3"},
      {"STARTS WITH empty matches every text", pred(nprop("name"), PropOp::StartsWith, k(s(""))), "1,2,3,4,6"},
      {"STARTS WITH 12 characters", pred(nprop("name"), PropOp::StartsWith, k(s("Annabel-Lee-"))), "3"},
      {"STARTS WITH 13 characters", pred(nprop("name"), PropOp::StartsWith, k(s("Annabel-Lee-S"))), "3"},
      {"STARTS WITH longer than the value", pred(nprop("name"), PropOp::StartsWith, k(s("Annabel-Lee-Smithers"))), ""},
      {"STARTS WITH ending in U+D7FF", pred(nprop("name"), PropOp::StartsWith, k(s("a" + kD7FF))), "4"},
      {"STARTS WITH a number", pred(nprop("name"), PropOp::StartsWith, k(i(1))), ""},
      {"ENDS WITH", pred(nprop("name"), PropOp::EndsWith, k(s("ob"))), "2"},
      {"CONTAINS", pred(nprop("name"), PropOp::Contains, k(s("nab"))), "3"},
      {"IS NULL", pred(nprop("age"), PropOp::IsNull), "4,5"},
      {"IS NOT NULL", pred(nprop("age"), PropOp::IsNotNull), "1,2,3,6"},
      {"exists", pred(nprop("age"), PropOp::Exists), "1,2,3,6"},
      {"not exists", pred(nprop("age"), PropOp::NotExists), "4,5"},
      {"key never seen", pred(nprop("missing"), PropOp::Eq, k(s("x"))), ""},
      {"label test", pred(O::Label{0, "Person"}, PropOp::Eq, k(b(true))), "1,2"},
      {"label test = false", pred(O::Label{0, "Person"}, PropOp::Eq, k(b(false))), "3,4,5,6"},
      {"label test = null", pred(O::Label{0, "Person"}, PropOp::Eq, k(NullV{})), ""},
      {"id IN", pred(graph(G::NodeId{0}), PropOp::In, k(IntListV{{2, 5, 9}})), "2,5"},
      {"id IN empty", pred(graph(G::NodeId{0}), PropOp::In, k(IntListV{})), ""},
      {"id <=", pred(graph(G::NodeId{0}), PropOp::Lte, k(i(2))), "1,2"},
      {"id IS NULL", pred(graph(G::NodeId{0}), PropOp::IsNull), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(select(c.p), c.ids) << c.what;
}

// A type name the database has never seen is still a known text: "= unknown" selects nothing, but
// "<> unknown" must select both relationships and not turn into a comparison with null.
TEST_F(LocalFilters, RelationshipTypeAndPropertyFilters) {
  struct Case {
    const char* what;
    P p;
    std::string ids;
  };
  // 'Bob-1999-long' and 'Bob-1999-lonG' differ first in character 13, after the 12 that the prefix
  // index covers. The second must select nothing, so the rest of the text is compared as well, and
  // with regard to case. For type < 'L', KNOWS is smaller while LIKES is greater, being a longer
  // text with the same first letter.
  const std::vector<Case> cases = {
      {"type = known", pred(graph(G::EdgeType{0}), PropOp::Eq, k(s("KNOWS"))), "1"},
      {"type <> known", pred(graph(G::EdgeType{0}), PropOp::Ne, k(s("KNOWS"))), "2"},
      {"type = unknown", pred(graph(G::EdgeType{0}), PropOp::Eq, k(s("UNKNOWN"))), ""},
      {"type <> unknown", pred(graph(G::EdgeType{0}), PropOp::Ne, k(s("UNKNOWN"))), "1,2"},
      {"type IN", pred(graph(G::EdgeType{0}), PropOp::In, k(StringListV{{"UNKNOWN", "LIKES"}})), "2"},
      {"type IN unknown", pred(graph(G::EdgeType{0}), PropOp::In, k(StringListV{{"UNKNOWN"}})), ""},
      {"type IN null", pred(graph(G::EdgeType{0}), PropOp::In, k(NullV{})), ""},
      {"type <", pred(graph(G::EdgeType{0}), PropOp::Lt, k(s("L"))), "1"},
      {"type STARTS WITH", pred(graph(G::EdgeType{0}), PropOp::StartsWith, k(s("LI"))), "2"},
      {"type IS NULL", pred(graph(G::EdgeType{0}), PropOp::IsNull), ""},
      {"id =", pred(graph(G::EdgeId{0}), PropOp::Eq, k(i(2))), "2"},
      {"short prefix", pred(eprop("since"), PropOp::StartsWith, k(s("Ann-"))), "1"},
      {"long prefix", pred(eprop("since"), PropOp::StartsWith, k(s("Bob-1999-long"))), "2"},
      {"long prefix, other text", pred(eprop("since"), PropOp::StartsWith, k(s("Bob-1999-lonG"))), ""},
      {"equality", pred(eprop("since"), PropOp::Eq, k(s("Ann-2001"))), "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(select(c.p, true), c.ids) << c.what;
}

// Pins the exact layout of the joins, so a change to the emitted text must be repeated here even
// when the results stay the same.
TEST_F(LocalFilters, JoinTexts) {
  struct Case {
    const char* what;
    P p;
    std::string from;
    std::optional<std::string> cond;
  };
  // A file made before the index of whole texts: texts go through the
  // 12-character prefix index (the index's own form is checked below).
  h.exec("DROP INDEX idx_np_key_text");
  // Ends just before the key id; the cases append it, 2 for age for example, followed by their own
  // conditions.
  const std::string head = "  JOIN node_property np0_0_0 ON np0_0_0.node_id = n.node_id AND np0_0_0.key_id = ";
  const std::string hinted =
      "  JOIN node_property np0_0_0 INDEXED BY idx_np_key_txt12 ON np0_0_0.node_id = n.node_id AND np0_0_0.key_id = ";
  // Filters on a value sit in the ON clause of an inner join, so no condition is returned. The
  // null and absence tests need a LEFT JOIN, because a node without the property must survive the
  // join before the condition can pick it; IS NULL also accepts a stored null, NOT EXISTS only a
  // missing row. A prefix under 12 characters becomes a range, 'An' up to but excluding 'Ao', and
  // one of exactly 12 an equality. Repeated Booleans in a list are written once. A null literal
  // needs no join, just the condition 0.
  const std::vector<Case> cases = {
      {"number", pred(nprop("age"), PropOp::Lt, k(i(30))),
       head + "2 AND typeof(np0_0_0.value) IN ('integer','real') AND np0_0_0.value < 30\n", std::nullopt},
      {"text equality with the prefix index", pred(nprop("name"), PropOp::Eq, k(s("Ann"))),
       hinted + "1 AND typeof(np0_0_0.value) = 'text' AND np0_0_0.value = 'Ann' AND substr(np0_0_0.value, 1, 12) = "
                "substr('Ann', 1, 12)\n",
       std::nullopt},
      {"text comparison", pred(nprop("name"), PropOp::Gt, k(s("B"))),
       hinted + "1 AND typeof(np0_0_0.value) = 'text' AND np0_0_0.value > 'B'\n", std::nullopt},
      {"boolean", pred(nprop("flag"), PropOp::Eq, k(b(false))),
       head + "3 AND np0_0_0.value = X'00'\n", std::nullopt},
      {"IN texts", pred(nprop("name"), PropOp::In, k(StringListV{{"a", "b"}})),
       hinted + "1 AND typeof(np0_0_0.value) = 'text' AND np0_0_0.value IN ('a', 'b') AND substr(np0_0_0.value, 1, 12) "
                "IN (substr('a', 1, 12), substr('b', 1, 12))\n",
       std::nullopt},
      {"IN booleans", pred(nprop("flag"), PropOp::In, k(BoolListV{{false, true, false}})),
       head + "3 AND np0_0_0.value IN (X'01', X'00')\n", std::nullopt},
      {"IN empty", pred(nprop("flag"), PropOp::In, k(IntListV{})),
       "  JOIN node_property np0_0_0 ON np0_0_0.node_id = n.node_id AND 0\n", std::nullopt},
      {"STARTS WITH short", pred(nprop("name"), PropOp::StartsWith, k(s("An"))),
       hinted + "1 AND typeof(np0_0_0.value) = 'text' AND substr(np0_0_0.value,1,12) >= substr('An',1,12) AND "
                "substr(np0_0_0.value,1,12) <  substr('Ao',1,12)\n",
       std::nullopt},
      {"STARTS WITH 12", pred(nprop("name"), PropOp::StartsWith, k(s("abcdefghijkl"))),
       hinted + "1 AND typeof(np0_0_0.value) = 'text' AND substr(np0_0_0.value,1,12) = substr('abcdefghijkl',1,12)\n",
       std::nullopt},
      {"ENDS WITH", pred(nprop("name"), PropOp::EndsWith, k(s("x"))),
       head + "1 AND typeof(np0_0_0.value) = 'text' AND (" +
           sql_string_predicate("np0_0_0.value", SqlStringPredicate::EndsWith, "'x'") + ") = 1\n",
       std::nullopt},
      {"IS NULL",
       pred(nprop("age"), PropOp::IsNull),
       "  LEFT JOIN node_property np0_0_0 ON np0_0_0.node_id = n.node_id AND np0_0_0.key_id = 2\n",
       "(np0_0_0.key_id IS NULL OR np0_0_0.value IS NULL)"},
      {"NOT EXISTS", pred(nprop("age"), PropOp::NotExists),
       "  LEFT JOIN node_property np0_0_0 ON np0_0_0.node_id = n.node_id AND np0_0_0.key_id = 2\n",
       "np0_0_0.key_id IS NULL"},
      {"IS NOT NULL", pred(nprop("age"), PropOp::IsNotNull), head + "2 AND np0_0_0.value IS NOT NULL\n",
       std::nullopt},
      {"unknown key", pred(nprop("nope"), PropOp::Exists),
       "  JOIN node_property np0_0_0 ON np0_0_0.node_id = n.node_id AND np0_0_0.key_id = (SELECT id FROM key_dict "
       "WHERE name = 'nope')\n",
       std::nullopt},
      {"null literal", pred(nprop("age"), PropOp::Gte, k(NullV{})), "", "0"},
      {"label false", pred(O::Label{0, "Person"}, PropOp::Ne, k(b(true))), "",
       "NOT (" + sql_node_has_label("n.node_id", "Person") + ")"},
  };
  for (const auto& c : cases) {
    Out o = node(c.p);
    EXPECT_EQ(o.error, "") << c.what;
    EXPECT_EQ(o.from, c.from) << c.what;
    EXPECT_EQ(o.cond, c.cond) << c.what;
  }
  // The type name is resolved to its id while the text is made, so the filter is a plain
  // comparison on the relationship row and joins nothing.
  const P type_eq = pred(graph(G::EdgeType{0}), PropOp::Eq, k(s("LIKES")));
  Out t = emit(type_eq, edge_ctx);
  EXPECT_EQ(t.from, "");
  EXPECT_EQ(t.cond, std::optional<std::string>("e.type_id = 2"));
}

// Follows the choice of index for text equality through three states: an index registered for the
// key, the index over every key's whole texts, and the prefix index when that one is gone.
TEST_F(LocalFilters, FullEqualityIndexIsNamedAndUsable) {
  h.exec(
      "CREATE INDEX \"name full\" ON node_property(key_id, value, node_id) WHERE typeof(value) = 'text';"
      "INSERT INTO dalq_index_meta(kind, key_id, index_name) VALUES ('np_txt_full_eq', 1, 'name full');");
  // With true as the last argument the hint starts with a space, with false it does not; the later
  // expectations depend on this.
  const TextIndexHint hint = text_eq_index_hint(ctx(), "node_property", "name", true);
  EXPECT_EQ(hint.hint, " INDEXED BY \"name full\"");
  // The two flags say which comparison the hinted index supports. Under full_eq the join compares
  // the whole value only; under prefix12 it also needs the substr term, as in the join texts
  // above.
  EXPECT_TRUE(hint.full_eq);
  EXPECT_FALSE(hint.prefix12);
  // A key without its own index: the index of every key's whole texts, or
  // in a file made before it the prefix index.
  const TextIndexHint other = text_eq_index_hint(ctx(), "node_property", "age", false);
  EXPECT_EQ(other.hint, "INDEXED BY idx_np_key_text");
  EXPECT_TRUE(other.full_eq);
  EXPECT_FALSE(other.prefix12);
  // The index was created on node_property, so a relationship property gets no hint.
  EXPECT_EQ(text_eq_index_hint(ctx(), "edge_property", "since", true).hint, "");
  // '30' is a text here, so the join asks for text values and the number 30 of node 1 cannot
  // match.
  Out whole = node(pred(nprop("age"), PropOp::Eq, k(s("30"))));
  EXPECT_EQ(whole.from,
            "  JOIN node_property np0_0_0 INDEXED BY idx_np_key_text ON np0_0_0.node_id = n.node_id AND "
            "np0_0_0.key_id = 2 AND typeof(np0_0_0.value) = 'text' AND np0_0_0.value = '30'\n");
  // Only the index over every key is dropped. The key age falls back to the prefix index, while
  // name keeps the index registered for it, as the join below shows.
  h.exec("DROP INDEX idx_np_key_text");
  const TextIndexHint old_file = text_eq_index_hint(ctx(), "node_property", "age", false);
  EXPECT_EQ(old_file.hint, "INDEXED BY idx_np_key_txt12");
  EXPECT_TRUE(old_file.prefix12);

  Out o = node(pred(nprop("name"), PropOp::Eq, k(s("Ann"))));
  EXPECT_EQ(o.from,
            "  JOIN node_property np0_0_0 INDEXED BY \"name full\" ON np0_0_0.node_id = n.node_id AND np0_0_0.key_id = "
            "1 AND typeof(np0_0_0.value) = 'text' AND np0_0_0.value = 'Ann'\n");
  // Running the query proves more than the text does: SQLite refuses a statement whose INDEXED BY
  // index cannot serve it. The prefix and list filters must go on selecting the same nodes with
  // the new index in place.
  EXPECT_EQ(select(pred(nprop("name"), PropOp::Eq, k(s("Ann")))), "1");
  EXPECT_EQ(select(pred(nprop("name"), PropOp::StartsWith, k(s("Ann")))), "1,3");
  EXPECT_EQ(select(pred(nprop("name"), PropOp::In, k(StringListV{{"Bob"}}))), "2");
}

TEST_F(LocalFilters, BoundRowOperandsCompareWithinOneKind) {
  // The bound row b carries one value per row; the filter compares the stored
  // property with it.
  const P eq = pred(nprop("age"), PropOp::Eq, O{O::RowField{"x", "v"}});
  const P ne = pred(nprop("age"), PropOp::Ne, O{O::RowField{"x", "v"}});
  // Supplies the bound row as a one-row CTE b, whose column x__v is the name the filter gives to
  // the field v of x. The value is SQL text put in by the caller, so its kind is known only when
  // the query runs, not when the filter is emitted.
  auto run = [&](const P& p, const std::string& bound) {
    Out o = node(p);
    if (!o.error.empty()) return "error: " + o.error;
    std::string ids;
    for (const auto& row : h.rows("WITH n AS (SELECT id AS node_id FROM node), b AS (SELECT " + bound +
                                  " AS \"x__v\")\nSELECT n.node_id FROM n, b\n" + o.from + "ORDER BY 1"))
      ids += (ids.empty() ? "" : ",") + row[0].substr(2);
    return ids;
  };
  // The real 30.0 equals the integer 30 of node 1, as both are numbers.
  EXPECT_EQ(run(eq, "30.0"), "1");
  EXPECT_EQ(run(eq, "'thirty'"), "3");
  // 41.5, 'thirty' and the empty text all differ from 30, the same nodes as with a literal. A null
  // on the bound side makes the comparison unknown, so the next line selects nothing.
  EXPECT_EQ(run(ne, "30"), "2,3,6");
  EXPECT_EQ(run(ne, "NULL"), "");
  // Ordered comparisons with a bound row are refused while the text is made, so no query runs.
  EXPECT_EQ(node(pred(nprop("age"), PropOp::Lt, O{O::RowField{"x", "v"}})).error,
            "BindCol/RowField RHS only supported for '=' and '<>' in local property joins");
}

// The messages are compared word for word, so rewording an error means changing it here too.
TEST_F(LocalFilters, RefusedShapes) {
  struct Case {
    P p;
    bool edge;
    std::string error;
  };
  // The edge flag picks the context, and some shapes are refused only because of it: a node id is
  // looked for in the column node_id, while the relationship context offers id.
  const std::vector<Case> cases = {
      {pred(graph(G::NodeId{0}), PropOp::StartsWith, k(s("x"))), false,
       "String predicates are not valid for id(...) local filters"},
      {pred(nprop("name"), PropOp::In, k(s("x"))), false, "IN list must be homogeneous string/number/boolean"},
      {pred(nprop("name"), PropOp::In, nprop("age")), false,
       "IN with non-constant RHS (Prop/Label/RowField/BindCol/Expr) not supported in local filters"},
      {pred(nprop("flag"), PropOp::Eq, k(IntListV{{1}})), false, "Unsupported RHS for binary comparison"},
      {pred(nprop("flag"), PropOp::Eq, O{O::Label{0, "A"}}), false,
       "Label RHS not supported in local property join comparisons (yet)"},
      {pred(O::Label{0, "A"}, PropOp::Eq, k(i(1))), false, "Label predicate currently only supports Bool/Null const RHS"},
      {pred(O::Label{0, "A"}, PropOp::StartsWith, k(s("x"))), false,
       "Unsupported PropOp for Label access in local filters: StartsWith"},
      {pred(O::Label{0, "A"}, PropOp::IsNull), true, "Label local filter only supported in node contexts"},
      {pred(graph(G::EdgeType{0}), PropOp::Eq, k(s("A"))), false, "EdgeType local filter only supported in edge contexts"},
      {pred(graph(G::EdgeType{0}), PropOp::In, k(IntListV{{1}})), true, "type(r) IN requires a string-list RHS"},
      {pred(graph(G::NodeId{0}), PropOp::Eq, k(i(1))), true, "id(...) local filter expected row id column node_id, got id"},
      {pred(graph(G::Labels{0}), PropOp::Eq, k(i(1))), false, "unsupported local filter lhs: Expr(Graph(Labels { var: 0 }))"},
  };
  for (const auto& c : cases) {
    Out o = c.edge ? emit(c.p, edge_ctx) : node(c.p);
    EXPECT_EQ(o.error, c.error);
    // A refusal must come before any JOIN line is appended, so that the caller's text is unchanged
    // after an error.
    EXPECT_EQ(o.from, "") << c.error;
  }
}

// The bound is the smallest simple text above everything with the prefix: the last character is
// replaced by the next one, "ab" giving "ac". This works on characters and not on bytes, since
// raising a byte could produce invalid UTF-8, as 0x7F to 0x80 would. The order still agrees with
// SQLite's default comparison, because UTF-8 bytes sort like code points.
TEST(StartsWithUpperBound, NextScalarValue) {
  // U+10FFFF cannot be raised, so another one is appended instead, and the empty prefix gets a
  // single U+10FFFF as its bound. U+D7FF steps over the surrogates to U+E000. The last cases cross
  // from one encoded length to the next.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab", "ac"},
      {"", kMax},
      {"a" + kD7FF, "a" + kE000},
      {"x" + kMax, "x" + kMax + kMax},
      {"\xC3\xA9", "\xC3\xAA"},        // é -> ê
      {"\x7F", "\xC2\x80"},            // one byte to two
      {"\xEF\xBF\xBF", "\xF0\x90\x80\x80"},  // U+FFFF -> U+10000
  };
  for (const auto& [p, u] : cases) EXPECT_EQ(starts_with_upper_bound(p), u) << p;
}

}  // namespace
}  // namespace local_filters_test
}  // namespace dalq
