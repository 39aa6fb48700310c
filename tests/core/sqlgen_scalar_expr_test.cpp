// The read-path value emitter, evaluated over a small graph.
#include <gtest/gtest.h>

#include "core/backends/default/sql/scalar_expr.h"
#include "core/backends/default/sql/sql_literals.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace sqlgen_scalar_expr_test {
namespace {

using E = ir::SymExpr;
using G = ir::Graph<ir::SymVar>;

// Wraps one primitive value as a constant expression. With var, bin, prop and unary below it keeps
// the trees in the tests short, since each IR node is a variant inside an E.
E c(PrimV v) { return E{E::Const{std::move(v)}}; }
E var(std::string n) { return E{E::Var{std::move(n)}}; }
// Both operands are moved into boxes the Binary node owns, so a tree is built from the leaves up
// and an operand cannot be reused afterwards unless the caller passed a copy.
E bin(ir::IRBinOp op, E l, E r) { return E{E::Binary{op, ir::Box<E>(std::move(l)), ir::Box<E>(std::move(r))}}; }
// The kind is fixed to Node, so this helper cannot express a property read on the relationship r.
E prop(std::string v, std::string k) { return E{E::Graph{G{G::Prop{ir::GraphVarKind::Node, std::move(v), std::move(k)}}}}; }
// T cannot be deduced from the argument, so callers name it, as in unary<E::Size>(x). It fits
// those alternatives of E that are built from a single boxed operand.
template <class T>
E unary(E a) {
  return E{T{ir::Box<E>(std::move(a))}};
}

// Node a = 1 (Person, name Ann, age 30, tags [1, 2] stored as a typed list),
// node b = 2 (no labels, name Bob), relationship r = 1 KNOWS a -> b.
class SqlgenScalar : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stored form of the list is produced by the same literal builder the product code offers,
    // then pasted into the INSERT below, so the tests read a typed list and not plain JSON text.
    const std::string tags = sql_canonical_property_literal(IntListV{{1, 2}})->sql;
    // Node 2 points at label group 1, which this script does not insert and which the tests read
    // as the empty label set. Node 1 uses group 2, whose labels_json is ["Person"].
    h.exec(
        "INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age'), (3, 'tags');"
        "INSERT INTO label_type(id, type) VALUES (1, 'Person');"
        "INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1', '[\"Person\"]');"
        "INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0);"
        "INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 1);"
        "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, 'Ann'), (1, 2, 30), (1, 3, " +
        tags +
        "), (2, 1, 'Bob');"
        "INSERT INTO edge_type(id, type) VALUES (1, 'KNOWS');"
        "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1);");
    // The position in each list is the number used elsewhere: a is node 0, b is node 1, r is
    // relationship 0. eval_sql, the path binding and the NodeId{1} aggregate argument depend on
    // this order.
    scope.node_vars = {"a", "b"};
    scope.rel_vars = {"r"};
    scope.node_aliases = &aliases;
  }

  // Evaluates the expression over the one row (a, r, b).
  std::string eval(const E& e) {
    // A failed emission comes back as text, so it shows up as a readable mismatch in EXPECT_EQ
    // instead of a dereferenced error.
    auto sql = scalar_expr_sql_inner(e, scope);
    if (!sql) return "error: " + sql.error().message;
    return eval_sql(*sql);
  }
  // Supplies the FROM clause the emitted expressions expect: the node aliases come from the scope,
  // and relationship 0 is e0 with its type row e0t. Fixing a to 1 and b to 2 leaves edge 1 as the
  // one joined row. The result carries a kind prefix: i: integer, r: real, t: text, b: blob in
  // hex, j: JSON value, or plain NULL.
  std::string eval_sql(const std::string& sql) {
    const std::string a = scope.node_alias(0), b = scope.node_alias(1);
    auto rows = h.rows("SELECT " + sql + " FROM (SELECT 1 AS node_id) " + a + " JOIN edge e0 ON e0.from_node = " + a +
                       ".node_id JOIN edge_type e0t ON e0t.id = e0.type_id JOIN (SELECT 2 AS node_id) " + b +
                       " ON " + b + ".node_id = e0.to_node");
    // Guards the read of rows[0] below and makes an expression that multiplies or drops rows
    // visible as a mismatch.
    if (rows.size() != 1) return "<rows: " + std::to_string(rows.size()) + ">";
    return rows[0][0];
  }

  sqlgen_test::SqlHarness h;
  // Declared before scope, which is given its address in SetUp. Members are destroyed in reverse
  // order, so the allocator outlives the scope.
  TableAliasAllocator aliases;
  ReadExprScope scope;
};

TEST_F(SqlgenScalar, ListFunctionsReadTheValuesJsonForm) {
  // size(), head(), last() and reverse() work on texts, literal lists and
  // stored typed lists alike.
  struct Case {
    E expr;
    const char* out;
  };
  // The expected prefix matters as much as the value: head of a Boolean list is the blob b:01, and
  // a reversed list is a JSON value while a reversed text stays text. Over [false, true], any is
  // true, all is false, and single is true because exactly one element is true.
  const Case cases[] = {
      {unary<E::Size>(c(StringV{"Ann"})), "i:3"},
      {unary<E::Size>(c(IntListV{{1, 2}})), "i:2"},
      {unary<E::Size>(prop("a", "tags")), "i:2"},
      {unary<E::Size>(E{E::List{{c(IntV{1}), c(IntV{2}), c(IntV{3})}}}), "i:3"},
      {unary<E::Size>(c(NullV{})), "NULL"},
      {unary<E::Head>(prop("a", "tags")), "i:1"},
      {unary<E::Last>(c(IntListV{{1, 2, 7}})), "i:7"},
      {unary<E::Head>(c(BoolListV{{true}})), "b:01"},
      {unary<E::Reverse>(c(StringV{"abc"})), "t:cba"},
      {unary<E::Reverse>(prop("a", "tags")), "j:[2,1]"},
      {unary<E::Any>(c(BoolListV{{false, true}})), "b:01"},
      {unary<E::All>(c(BoolListV{{false, true}})), "b:00"},
      {unary<E::Single>(c(BoolListV{{false, true}})), "b:01"},
  };
  for (const auto& k : cases) EXPECT_EQ(eval(k.expr), k.out);
}

TEST_F(SqlgenScalar, ArithmeticAndComparisons) {
  const E sum4 = bin(ir::IRBinOp::Add, bin(ir::IRBinOp::Add, bin(ir::IRBinOp::Add, c(IntV{1}), c(IntV{2})), c(IntV{3})),
                     c(IntV{4}));
  // The SQL text is checked as well as the value, because nested two-operand calls would also give
  // 10 and hide a chain that was not flattened.
  auto sql = scalar_expr_sql_inner(sum4, scope);
  ASSERT_TRUE(sql.ok());
  // A chain of + is one call with every operand pasted once.
  EXPECT_EQ(*sql, "dalq_cypher_plus_chain(1, 2, 3, 4)");
  EXPECT_EQ(eval(sum4), "i:10");
  EXPECT_EQ(eval(bin(ir::IRBinOp::Sub, bin(ir::IRBinOp::Add, c(IntV{1}), c(IntV{2})), c(IntV{5}))), "i:-2");
  // Comparisons give the stored Boolean, never an SQL integer.
  EXPECT_EQ(eval(bin(ir::IRBinOp::Eq, prop("a", "age"), c(IntV{30}))), "b:01");
  EXPECT_EQ(eval(bin(ir::IRBinOp::Gt, prop("a", "age"), c(IntV{40}))), "b:00");
  // A key the node lacks reads as NULL, and NULL = 30 is unknown, so the result is NULL and not
  // b:00.
  EXPECT_EQ(eval(bin(ir::IRBinOp::Eq, prop("a", "missing"), c(IntV{30}))), "NULL");
  EXPECT_EQ(eval(bin(ir::IRBinOp::Add, prop("a", "name"), c(StringV{"!"}))), "t:Ann!");
  EXPECT_EQ(eval(bin(ir::IRBinOp::In, c(IntV{2}), prop("a", "tags"))), "b:01");
}

TEST_F(SqlgenScalar, CaseForms) {
  // With a subject present, the first half of each arm is a value compared with it: age 30 equals
  // 30, so the arm's result "thirty" wins over the else value.
  E::Case simple{ir::Box<E>(prop("a", "age")), {}, ir::Box<E>(c(StringV{"other"}))};
  simple.arms.emplace_back(c(IntV{30}), c(StringV{"thirty"}));
  EXPECT_EQ(eval(E{simple}), "t:thirty");
  // Without a subject, the first half of each arm is a condition. Here 30 < 10 is false, so the
  // else value "no" is returned.
  E::Case searched{std::nullopt, {}, ir::Box<E>(c(StringV{"no"}))};
  searched.arms.emplace_back(bin(ir::IRBinOp::Lt, prop("a", "age"), c(IntV{10})), c(StringV{"young"}));
  EXPECT_EQ(eval(E{searched}), "t:no");
}

TEST_F(SqlgenScalar, GraphAccessorsAndVariables) {
  // A bare entity variable evaluates to its id. Inside a list literal the same kind of variable
  // becomes a whole entity object, as the list test below shows.
  EXPECT_EQ(eval(var("a")), "i:1");
  EXPECT_EQ(eval(var("r")), "i:1");
  EXPECT_EQ(eval(E{E::Graph{G{G::EdgeType{"r"}}}}), "t:KNOWS");
  EXPECT_EQ(eval(E{E::Graph{G{G::HasLabel{"a", "Person"}}}}), "b:01");
  EXPECT_EQ(eval(E{E::Graph{G{G::HasLabel{"b", "Person"}}}}), "b:00");
  EXPECT_EQ(eval(E{E::Graph{G{G::Labels{"a"}}}}), "j:[\"Person\"]");
  // The read goes through the relationship: r ends at node 2, whose name is Bob.
  EXPECT_EQ(eval(E{E::Graph{G{G::EndNodeProp{"r", "name"}}}}), "t:Bob");
  EXPECT_EQ(eval(E{E::Graph{G{G::Properties{ir::GraphVarKind::Node, "b"}}}}), "j:{\"name\":\"Bob\"}");
  EXPECT_EQ(eval(E{E::Graph{G{G::KeyValueStrings{ir::GraphVarKind::Node, "b"}}}}), "j:[\"name->Bob\"]");
  EXPECT_EQ(eval(unary<E::Type>(E{E::RuntimeEdgeRef{"r"}})), "t:KNOWS");
  EXPECT_EQ(eval(E{E::DynamicPropertyAccess{ir::Box<E>(E{E::RuntimeNodeRef{"b"}}), "name"}}), "t:Bob");
  // A graph accessor on an unknown variable is an error, unlike a bare unknown name, which is
  // emitted as a quoted identifier.
  auto err = scalar_expr_sql_inner(E{E::Graph{G{G::NodeId{"zz"}}}}, scope);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "id(node): unknown node variable zz");
  // An unknown name is a column of the surrounding query.
  EXPECT_EQ(*scalar_expr_sql_inner(var("x\"y"), scope), "\"x\"\"y\"");
}

TEST_F(SqlgenScalar, ListAndMapLiteralsNestEntitiesAsJson) {
  const E list{E::List{{c(IntV{1}), c(StringV{"a"}), var("b")}}};
  const std::string out = eval(list);
  // The comparison is on exact text, so the order of the object's keys counts: here the type
  // marker stands last, while the collected node in the aggregate test has it first.
  EXPECT_EQ(out,
            "j:[1,\"a\",{\"elementId\":\"2\",\"identity\":2,\"labels\":[],\"properties\":{\"name\":\"Bob\"},"
            "\"__dalq$type\":\"node\"}]");
  E::Map m;
  m.entries.emplace_back("k", c(BoolV{true}));
  m.entries.emplace_back("l", c(IntListV{{1}}));
  // Nested values take their JSON form: the Boolean is the word true and not a blob, and the list
  // is a plain array.
  EXPECT_EQ(eval(E{m}), "j:{\"k\":true,\"l\":[1]}");
}

TEST_F(SqlgenScalar, PathsAndAggregates) {
  // The binding lists nodes 0 and 1 and relationship 0, that is a, r, b. The name p maps to 0, the
  // same number passed to the path builders below. Each test gets a new fixture, so the change to
  // scope does not leak.
  scope.path_bindings.push_back(lower::PathBinding{0, {0, 1}, {0}, {-1}});
  scope.path_vars["p"] = 0;
  EXPECT_EQ(eval(E{E::Graph{G{G::PathLength{"p"}}}}), "i:1");
  // substr from 2 drops the tag byte in front of the JSON text. The value has three elements
  // (node, relationship, node) although the path length is 1.
  EXPECT_EQ(eval_sql("json_array_length(CAST(substr(" + *path_value_sql(0, scope) + ", 2) AS TEXT))"), "i:3");
  EXPECT_EQ(eval_sql("json_extract(CAST(substr(" + *path_rels_sql(0, scope) + ", 2) AS TEXT), '$[0].type')"),
            "t:KNOWS");
  EXPECT_EQ(eval_sql("json_extract(CAST(substr(" + *path_nodes_sql(0, scope) + ", 2) AS TEXT), '$[1].identity')"),
            "i:2");

  // The third field is the percentile fraction, which the percentile item below fills, and the
  // fourth is the DISTINCT flag.
  ir::AggItem count_star{ir::AggKind::Count, ir::AggArg{ir::AggArg::Star{}}, std::nullopt, false, "c"};
  EXPECT_EQ(*agg_call_sql(count_star, scope), "COUNT(*)");
  ir::AggItem collect_b{ir::AggKind::Collect, ir::AggArg{ir::AggArg::NodeId{1}}, std::nullopt, false, "c"};
  EXPECT_EQ(eval_sql("dalq_value_to_json_text(" + *agg_call_sql(collect_b, scope) + ")"),
            "t:[{\"__dalq$type\":\"node\",\"elementId\":\"2\",\"identity\":2,\"labels\":[],\"properties\":"
            "{\"name\":\"Bob\"}}]");
  // One row means every percentile is that row's value, so age 30 comes back, but as the real
  // r:30.
  ir::AggItem pct{ir::AggKind::PercentileCont, ir::AggArg{ir::AggArg::Expr{prop("a", "age")}}, c(FloatV{0.5}), false,
                  "p"};
  EXPECT_EQ(eval_sql(*agg_call_sql(pct, scope)), "r:30");
  pct.distinct = true;
  EXPECT_EQ(agg_call_sql(pct, scope).error().message,
            "DISTINCT percentile aggregates should be rejected during lowering");
  ir::AggItem mx{ir::AggKind::Max, ir::AggArg{ir::AggArg::Expr{prop("a", "name")}}, std::nullopt, false, "m"};
  EXPECT_EQ(eval_sql(*agg_call_sql(mx, scope)), "t:Ann");
}

TEST_F(SqlgenScalar, SingleSegmentNameReadsItsRelationshipList) {
  // The name rs resolves to the segment's node list in r0 while this is the sole segment. Once a
  // second segment is pushed, rs falls back to a quoted column name.
  scope.segments.push_back(ReadVarlenSegment{0, 1, 1, 0, "rs", 0});
  auto sql = scalar_expr_sql_inner(var("rs"), scope);
  ASSERT_TRUE(sql.ok());
  EXPECT_NE(sql->find("r0.nodes"), std::string::npos);
  scope.segments.push_back(ReadVarlenSegment{0, 1, 1, 0, "rt", 1});
  EXPECT_EQ(*scalar_expr_sql_inner(var("rs"), scope), "\"rs\"");
}

}  // namespace
}  // namespace sqlgen_scalar_expr_test
}  // namespace dalq
