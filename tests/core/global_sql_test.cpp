// Global filter emitters: expressions and predicates over several pattern
// variables, reading properties through the SELECT's gf joins. Run over every
// pair of nodes (a, b) of a small graph.
#include <gtest/gtest.h>

#include "core/backends/default/sql/global_pred.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace global_sql_test {
namespace {

using E = ir::ResExpr;
using G = ir::Graph<ir::Slot>;
using O = ir::ResOperand;
using F = ir::ResFilter;
using ir::PropOp;

// The short builders from here to no() put the IR together by value, so the case tables below read
// much like the expressions they stand for.
E c(PrimV v) { return E{E::Const{std::move(v)}}; }
E g(G x) { return E{E::Graph{std::move(x)}}; }
// The slot v is the index of a pattern variable, not a database id: 0 is a and 1 is b.
E nprop(ir::Slot v, std::string k) { return g(G::Prop{ir::GraphVarKind::Node, v, std::move(k)}); }
// Expressions are recursive, so operands sit in a Box and are moved in rather than copied.
E bin(ir::IRBinOp op, E l, E r) { return E{E::Binary{op, ir::Box<E>(std::move(l)), ir::Box<E>(std::move(r))}}; }
// T is the node type and must be named at the call, as in unary<E::IsNull>(x), because it cannot
// be deduced from the argument.
template <class T>
E unary(E a) {
  return E{T{ir::Box<E>(std::move(a))}};
}
// Passing Edge as kind makes v an index into the relationships instead of the nodes, so slot 0 can
// mean either a or r.
O oprop(ir::Slot v, std::string k, ir::GraphVarKind kind = ir::GraphVarKind::Node) {
  return O::Prop{kind, v, std::move(k)};
}
O ok(PrimV v) { return O::Const{std::move(v)}; }
// Wraps a full expression as one side of a predicate, which is how a.x + b.y gets compared with a
// number.
O oexpr(E e) { return O::Expr{ir::Box<E>(std::move(e))}; }
// The right side is left out for tests such as IsNull and Exists. The refusal cases also leave it
// out for operators that need one.
F pred(O l, PropOp op, std::optional<O> r = std::nullopt) {
  return F::Pred{ir::ResPredicate{std::move(l), op, std::move(r)}};
}
// An empty list is allowed here and in any(); such a group stands for no condition at all.
F all(std::vector<F> items) { return F::And{std::move(items)}; }
F any(std::vector<F> items) { return F::Or{std::move(items)}; }
F no(F f) { return F::Not{ir::Box<F>(std::move(f))}; }

// Nodes 1 :Person {x: 5, name: 'Ann', flag: true}, 2 :Robot {y: 7, name:
// 'Bob'}, 3 :Person:Robot {x: 1}; relationship 1 KNOWS 1->2 {w: 2.5}.
// Pattern: (a = node 0)-[r = relationship 0]->(b = node 1).
class GlobalSql : public ::testing::Test {
 protected:
  void SetUp() override {
    h.exec(
        "INSERT INTO key_dict(id, name) VALUES (1, 'x'), (2, 'y'), (3, 'name'), (4, 'flag'), (5, 'w');"
        "INSERT INTO label_type(id, type) VALUES (1, 'Person'), (2, 'Robot');"
        "INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1', '[\"Person\"]'),"
        " (3, '2', '[\"Robot\"]'), (4, '1,2', '[\"Person\",\"Robot\"]');"
        "INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0), (3, 2, 0), (4, 1, 0), (4, 2, 1);"
        "INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 3), (3, 4);"
        "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, 5), (1, 3, 'Ann'), (1, 4, X'01'),"
        " (2, 2, 7), (2, 3, 'Bob'), (3, 1, 1);"
        "INSERT INTO edge_type(id, type) VALUES (1, 'KNOWS');"
        "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1);"
        "INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 5, 2.5);");
    // Only these variables exist for the emitters. The refusal tests use indexes such as 4, 5 and
    // 9 because they are outside these lists.
    scope.node_ids = {0, 1};
    scope.rel_ids = {0};
    // The scope holds a plain pointer to the fixture's allocator, and the SQL written by hand
    // below takes its aliases from that same object. If the two differed, the emitted text would
    // name tables missing from the FROM clause.
    scope.node_aliases = &aliases;
    a = aliases.alias_for_index(0);
    b = aliases.alias_for_index(1);
    struct Join {
      std::string map_key, alias, table, owner, entity;
      int key_id;
    };
    // The map key is n or e, the variable index and the property name, and must match what the
    // emitters look up. The last number is the id given in key_dict above. The entry for n:0:x
    // becomes a LEFT JOIN of node_property as gf_ax on a's node id and key_id = 1.
    const std::vector<Join> joins = {
        {"n:0:x", "gf_ax", "node_property", "node_id", a + ".node_id", 1},
        {"n:0:name", "gf_aname", "node_property", "node_id", a + ".node_id", 3},
        {"n:0:flag", "gf_aflag", "node_property", "node_id", a + ".node_id", 4},
        {"n:1:name", "gf_bname", "node_property", "node_id", b + ".node_id", 3},
        {"n:1:x", "gf_bx", "node_property", "node_id", b + ".node_id", 1},
        {"n:1:y", "gf_by", "node_property", "node_id", b + ".node_id", 2},
        {"e:0:w", "gf_rw", "edge_property", "edge_id", "e0.id", 5},
    };
    // One loop fills both the scope and the SQL, so an alias the emitters may use is present in
    // the FROM clause too. LEFT JOIN keeps pairs whose property is missing, with a NULL value, as
    // IS NULL needs.
    for (const auto& j : joins) {
      scope.gf_joins.emplace(j.map_key, j.alias);
      join_sql += "LEFT JOIN " + j.table + " " + j.alias + " ON " + j.alias + "." + j.owner + " = " + j.entity +
                  " AND " + j.alias + ".key_id = " + std::to_string(j.key_id) + "\n";
    }
  }

  // The cross join gives nine pairs for three nodes. The relationship matches only the pair 1-2,
  // so e0, e0t and gf_rw are NULL on the other eight. The names e0 and e0t are those the emitters
  // write, and join_sql comes last because gf_rw refers to e0.id.
  std::string rows_from() {
    return "FROM (SELECT id AS node_id FROM node) " + a + " CROSS JOIN (SELECT id AS node_id FROM node) " + b +
           "\nLEFT JOIN edge e0 ON e0.from_node = " + a + ".node_id AND e0.to_node = " + b +
           ".node_id\nLEFT JOIN edge_type e0t ON e0t.id = e0.type_id\n" + join_sql;
  }

  // The pairs "a-b" the filter keeps.
  std::string keep(const F& f) {
    auto w = global_pred_sql(f, scope);
    if (!w) return "error: " + w.error().message;
    std::string out;
    // An empty filter text means no condition, so WHERE is left out and all nine pairs stay. The
    // harness puts a two-character type tag such as "i:" before a value, and substr(2) drops it.
    for (const auto& r : h.rows("SELECT " + a + ".node_id, " + b + ".node_id " + rows_from() +
                                (w->empty() ? "" : "WHERE " + *w + "\n") + "ORDER BY 1, 2"))
      out += (out.empty() ? "" : ",") + r[0].substr(2) + "-" + r[1].substr(2);
    return out;
  }

  // The value on the row a = 1, b = 2 (joined by relationship 1).
  std::string eval(const E& e) {
    auto x = global_ir_expr_sql(e, scope);
    if (!x) return "error: " + x.error().message;
    auto r = h.rows("SELECT " + *x + " " + rows_from() + "WHERE " + a + ".node_id = 1 AND " + b + ".node_id = 2");
    // A result such as "i:5" or "b:01" keeps the harness's type tag, so a boolean cannot pass for
    // an integer. Anything but exactly one row gives "<rows>", which also catches a join that
    // multiplies rows.
    return r.size() == 1 ? r[0][0] : "<rows>";
  }

  sqlgen_test::SqlHarness h;
  TableAliasAllocator aliases;
  GlobalExprScope scope;
  // a and b are the SQL aliases of the two node variables, and join_sql gathers the LEFT JOIN
  // lines built in SetUp.
  std::string a, b, join_sql;
};

TEST_F(GlobalSql, PredicatesKeepTheRightRows) {
  // Only 1-2 passes > 10: 5 + 7 is 12, while 3-2 gives 1 + 7 = 8. The other pairs lack x or y, so
  // their sum is NULL and the row is dropped.
  const E sum = bin(ir::IRBinOp::Add, nprop(0, "x"), nprop(1, "y"));
  struct Case {
    const char* what;
    F f;
    std::string pairs;
  };
  // A missing property makes a comparison NULL, which keeps the row out: a.x <> b.x holds only for
  // 1-3 and 3-1, as node 2 has no x. A label test is never NULL in this way, so label = false
  // keeps node 2. NOT around an empty group adds no condition, leaving just the b.y test.
  const std::vector<Case> cases = {
      {"a.x + b.y > 10", pred(oexpr(sum), PropOp::Gt, ok(IntV{10})), "1-2"},
      {"a:Person AND NOT a:Robot",
       all({pred(O::Label{0, "Person"}, PropOp::IsNotNull), no(pred(O::Label{0, "Robot"}, PropOp::Eq, ok(BoolV{true})))}),
       "1-1,1-2,1-3"},
      {"label = false", pred(O::Label{1, "Person"}, PropOp::Eq, ok(BoolV{false})), "1-2,2-2,3-2"},
      {"a.x IN [1, 2]", pred(oprop(0, "x"), PropOp::In, ok(IntListV{{1, 2}})), "3-1,3-2,3-3"},
      {"a.flag IN [true]", pred(oprop(0, "flag"), PropOp::In, ok(BoolListV{{true}})), "1-1,1-2,1-3"},
      {"a.x = b.x", pred(oprop(0, "x"), PropOp::Eq, oprop(1, "x")), "1-1,3-3"},
      {"a.x <> b.x", pred(oprop(0, "x"), PropOp::Ne, oprop(1, "x")), "1-3,3-1"},
      // Values of different kinds are unequal (as in the local filters).
      {"a.name <> b.x", pred(oprop(0, "name"), PropOp::Ne, oprop(1, "x")), "1-1,1-3,2-1,2-3"},
      {"a.name STARTS WITH 'A'", pred(oprop(0, "name"), PropOp::StartsWith, ok(StringV{"A"})), "1-1,1-2,1-3"},
      {"a.name IS NULL", pred(oprop(0, "name"), PropOp::IsNull), "3-1,3-2,3-3"},
      {"exists(b.y)", pred(oprop(1, "y"), PropOp::Exists), "1-2,2-2,3-2"},
      {"a.x = 1 OR b.y = 7",
       any({pred(oprop(0, "x"), PropOp::Eq, ok(IntV{1})), pred(oprop(1, "y"), PropOp::Eq, ok(IntV{7}))}),
       "1-2,2-2,3-1,3-2,3-3"},
      {"r.w > 2", pred(oprop(0, "w", ir::GraphVarKind::Edge), PropOp::Gt, ok(FloatV{2.0})), "1-2"},
      {"NOT of nothing", all({no(all({})), pred(oprop(1, "y"), PropOp::IsNotNull)}), "1-2,2-2,3-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(keep(c.f), c.pairs) << c.what;
}

TEST_F(GlobalSql, PredicateTexts) {
  // Taken from the label helper itself, so the cases fix how label tests are combined and negated,
  // not how one is written.
  const std::string t1 = sql_node_has_label(a + ".node_id", "Person");
  const std::string t2 = sql_node_has_label(a + ".node_id", "Robot");
  struct Case {
    F f;
    std::string sql;
  };
  // Empty groups vanish, even under NOT, and a group with one remaining item is written without
  // parentheses. If nothing remains, the text is empty and the caller must leave out WHERE.
  // Constants are written inline: a quote is doubled, giving 'it''s', and true becomes the blob
  // X'01', the form in which flags are stored.
  const std::vector<Case> cases = {
      {all({pred(O::Label{0, "Person"}, PropOp::Exists), no(pred(O::Label{0, "Robot"}, PropOp::Exists))}),
       "(" + t1 + " AND NOT (" + t2 + "))"},
      {pred(O::Label{0, "Person"}, PropOp::Ne, ok(BoolV{true})), "NOT (" + t1 + ")"},
      {all({all({}), any({}), no(all({}))}), ""},
      {any({all({}), pred(oprop(0, "x"), PropOp::IsNull)}), "gf_ax.value IS NULL"},
      {pred(oprop(0, "x"), PropOp::In, ok(IntListV{{1, 2}})), "gf_ax.value IN (1, 2)"},
      {pred(oprop(0, "flag"), PropOp::In, ok(BoolListV{{true}})), "gf_aflag.value IN (X'01')"},
      {pred(oprop(0, "name"), PropOp::In, ok(StringListV{{"it's"}})), "gf_aname.value IN ('it''s')"},
      {pred(oprop(1, "y"), PropOp::NotExists), "(gf_by.value) IS NULL"},
  };
  for (const auto& c : cases) {
    auto r = global_pred_sql(c.f, scope);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.sql);
  }
  // Properties come from the gf joins only, never from subselects.
  auto sum = global_pred_sql(
      pred(oexpr(bin(ir::IRBinOp::Add, nprop(0, "x"), nprop(1, "y"))), PropOp::Gt, ok(IntV{10})), scope);
  // Checked by fragments, so the exact form of the addition may change as long as both joins are
  // read.
  ASSERT_TRUE(sum.ok());
  EXPECT_NE(sum->find("gf_ax.value"), std::string::npos);
  EXPECT_NE(sum->find("gf_by.value"), std::string::npos);
  EXPECT_EQ(sum->find("SELECT"), std::string::npos) << *sum;
}

TEST_F(GlobalSql, OperandTexts) {
  struct Case {
    O o;
    std::string sql;
  };
  // A row variable's own value can be asked for by "__self", "__value" or no field name, and all
  // of them read the column row__value; another field such as f reads row__f. The b in those texts
  // is a literal SQL alias, while the label case uses the fixture's b.
  const std::vector<Case> cases = {
      {oprop(0, "w", ir::GraphVarKind::Edge), "gf_rw.value"},
      {O::RowField{"row", "__self"}, "b.\"row__value\""},
      {O::RowField{"row", ""}, "b.\"row__value\""},
      {O::RowField{"row", "__value"}, "b.\"row__value\""},
      {O::RowField{"row", "f"}, "b.\"row__f\""},
      {O::BindCol{"col"}, "b.\"col\""},
      {ok(StringV{"a"}), "'a'"},
      {ok(BoolV{false}), "X'00'"},
      {O::Label{1, "Robot"}, sql_node_has_label(b + ".node_id", "Robot")},
  };
  for (const auto& c : cases) {
    auto r = global_access_expr(c.o, scope);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.sql);
  }
  // The type is read from the joined edge_type row, which is why rows_from must provide e0t.
  auto t = global_graph_access_sql(G::EdgeType{0}, scope);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "e0t.type");
  auto p = global_ir_expr_sql(nprop(1, "y"), scope);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "gf_by.value");
  auto n = global_ir_expr_sql(E{E::IfNull{ir::Box<E>(nprop(0, "name")), ir::Box<E>(c(StringV{"none"}))}}, scope);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, "COALESCE(gf_aname.value, 'none')");
  // As a value, the null test is turned into a boolean blob; the filter in PredicateTexts writes
  // the bare IS NULL because WHERE needs only a condition.
  auto is_null = global_ir_expr_sql(unary<E::IsNull>(nprop(0, "x")), scope);
  ASSERT_TRUE(is_null.ok());
  EXPECT_EQ(*is_null, "(CASE WHEN (gf_ax.value) IS NULL THEN X'01' ELSE X'00' END)");
}

TEST_F(GlobalSql, ExpressionValues) {
  E::Map m;
  m.entries.emplace_back("k", nprop(1, "y"));
  struct Case {
    const char* what;
    E e;
    std::string value;
  };
  // All cases run on the pair 1-2: a.x is 5, a.name 'Ann', a.flag true, b.y 7, b.name 'Bob', r.w
  // 2.5, and b.x is missing. So a.x + r.w is 7.5, and the coalesce falls through to 'Bob'. Inside
  // a list the flag's blob becomes JSON true. A comparison with the missing b.x stays NULL, and 5
  // < 6 XOR true is false.
  const std::vector<Case> cases = {
      {"IS NULL of a missing property", unary<E::IsNull>(nprop(1, "x")), "b:01"},
      {"IS NULL of a present property", unary<E::IsNull>(nprop(0, "x")), "b:00"},
      {"IS NOT NULL of null is false, not null", unary<E::IsNotNull>(c(NullV{})), "b:00"},
      {"list of properties", E{E::List{{nprop(0, "x"), c(StringV{"k"}), nprop(0, "flag")}}}, "j:[5,\"k\",true]"},
      {"map", E{m}, "j:{\"k\":7}"},
      {"size of a text property", unary<E::Size>(nprop(0, "name")), "i:3"},
      {"node and relationship properties", bin(ir::IRBinOp::Add, nprop(0, "x"), g(G::Prop{ir::GraphVarKind::Edge, 0, "w"})),
       "r:7.5"},
      {"IN inside an expression", bin(ir::IRBinOp::In, nprop(0, "x"), E{E::List{{c(IntV{4}), c(IntV{5})}}}), "b:01"},
      {"relationship type", g(G::EdgeType{0}), "t:KNOWS"},
      {"node id", g(G::NodeId{1}), "i:2"},
      {"coalesce", E{E::IfNull{ir::Box<E>(nprop(1, "x")), ir::Box<E>(nprop(1, "name"))}}, "t:Bob"},
      // Comparisons and connectives inside an expression are boolean values.
      {"comparison as a value", bin(ir::IRBinOp::Lt, nprop(0, "x"), c(IntV{6})), "b:01"},
      {"comparison with a missing property", bin(ir::IRBinOp::Gt, nprop(1, "x"), c(IntV{6})), "NULL"},
      {"XOR of comparisons", bin(ir::IRBinOp::Xor, bin(ir::IRBinOp::Lt, nprop(0, "x"), c(IntV{6})), c(BoolV{true})),
       "b:00"},
  };
  for (const auto& cs : cases) EXPECT_EQ(eval(cs.e), cs.value) << cs.what;
}

// A shape these emitters cannot write must come back as an error with a precise message, never as
// SQL that would run and give wrong rows.
TEST_F(GlobalSql, RefusedShapesAreInternalErrors) {
  E::ListComprehension lc{"v", ir::Box<E>(c(IntListV{{1}})), std::nullopt, std::nullopt};
  struct Case {
    Result<std::string, EngineError> r;
    std::string error;
  };
  std::vector<Case> cases;
  // The emitter runs at once and its result is stored, so the loop at the end only compares. filt
  // does the same for filters.
  auto expr = [&](E e, std::string err) { cases.push_back({global_ir_expr_sql(e, scope), std::move(err)}); };
  auto filt = [&](F f, std::string err) { cases.push_back({global_pred_sql(f, scope), std::move(err)}); };
  expr(E{E::Var{3}}, "global_ir_expr_sql: scalar Var(3) is not supported in read/global filter SQL");
  expr(E{E::RuntimeNodeRef{0}}, "runtime refs are only supported in the staged hybrid pipeline");
  expr(E{lc}, "global_ir_expr_sql: list comprehensions are not supported in read/global filter SQL");
  // Variable 5 is unknown, so this fails on the variable. The next case has a known variable but
  // no join for its key, which gives a different message. It also shows that an error inside a
  // nested expression comes out unchanged.
  expr(nprop(5, "x"), "global_ir_expr_sql: node-kind var 5 not in node_ids for key x");
  expr(unary<E::Abs>(nprop(0, "zz")), "global_ir_expr_sql: missing gf join for n:0:zz");
  expr(g(G::NodeId{9}), "global_ir_expr_sql: NodeId(9) not in node_ids");
  expr(g(G::StartNodeProp{4, "x"}), "global_ir_expr_sql: StartNodeProp(4,x) not in edge_ids");
  expr(g(G::Keys{ir::GraphVarKind::Edge, 2}), "global_ir_expr_sql: Keys(edge,2) not in edge_ids");
  // The same two mistakes made through a predicate operand carry the prefix global_access_expr,
  // which tells the two paths apart.
  filt(pred(oprop(4, "w", ir::GraphVarKind::Edge), PropOp::Eq, ok(IntV{1})),
       "global_access_expr: edge-kind var 4 not in edge_ids for key w");
  filt(pred(oprop(0, "zz"), PropOp::Eq, ok(IntV{1})), "global_access_expr: missing gf join for n:0:zz");
  filt(pred(O::Label{7, "A"}, PropOp::Exists), "global_pred_sql: Label(var=7, ...) but var not in node_ids");
  filt(pred(O::Label{0, "A"}, PropOp::Eq, ok(IntV{1})),
       "global_pred_sql: Label comparison only supports Bool RHS right now");
  filt(pred(O::Label{0, "A"}, PropOp::Lt, ok(BoolV{true})), "global_pred_sql: unsupported PropOp for Label: Lt");
  filt(pred(oprop(0, "x"), PropOp::In, oprop(1, "x")),
       "Global IN: non-const RHS (prop/rowfield/bind/expr) not supported");
  // The missing right side is found while emitting, with one message for comparisons and another
  // for string predicates.
  filt(pred(oprop(0, "x"), PropOp::Eq), "binary op requires rhs");
  filt(pred(oprop(0, "x"), PropOp::Contains), "string predicate requires rhs");
  filt(F::ExistsSubquery{ir::IRExistsSubqueryT<ir::Slot>{}},
       "full EXISTS subqueries must be routed to staged semi-apply before read SQL emission");
  for (const auto& cs : cases) {
    // ASSERT stops before error() is read from a successful result, and prints the SQL that was
    // produced by mistake.
    ASSERT_FALSE(cs.r.ok()) << cs.error << " -> " << *cs.r;
    EXPECT_EQ(cs.r.error().kind, EngineError::Kind::Internal) << cs.error;
    EXPECT_EQ(cs.r.error().message, cs.error);
  }
}

}  // namespace
}  // namespace global_sql_test
}  // namespace dalq
