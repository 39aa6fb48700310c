// Stage 3 scalar expression lowering: every text is evaluated on an in-memory
// database with the schema and the SQL functions, and its value compared.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/backends/default/staged/stage3/expr.h"
#include "core/backends/default/staged/stage3/unwind.h"
#include "res_expr_builders.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace stage3_expr_lowering_test {
namespace {

using namespace res_expr_build;
using E = ir::ResExpr;
using Op = ir::IRBinOp;
using sqlgen_test::SqlHarness;

// T cannot be deduced from the argument, so callers name the kind, as in un<E::Size>(x). It fits
// kinds that are built from one boxed operand; the operand is moved into the box, which then owns
// it.
template <class T>
E un(E a) {
  return E{T{ir::Box<E>(std::move(a))}};
}
E split(E x, E d) { return E{E::Split{ir::Box<E>(std::move(x)), ir::Box<E>(std::move(d))}}; }
E at(E x, E k) { return E{E::ListAccess{ir::Box<E>(std::move(x)), ir::Box<E>(std::move(k))}}; }

// Slots: 0 x (bound to 5), 1 nothing bound, 2 it (comprehension variable).
Stage3ExprContext context() {
  // A slot number is an index into scalar_names, so var(2) means "it". The order of the names must
  // stay in step with the var() calls in the cases below.
  Stage3ExprContext ctx;
  ctx.scalar_names = {"x", "unbound", "it"};
  return ctx;
}

// Maps a scalar name to the SQL text that yields it. "unbound" has a slot but no entry here, which
// is what the unbound scalar error case relies on. "it" has a misleading entry on purpose: the
// comprehension must read its own element, and would not give [4,6] if it took the text
// 'shadowed'.
Stage3ColumnMap columns() { return {{"x", "(SELECT 5)"}, {"it", "'shadowed'"}}; }

// The expected text carries a type tag before the value: i: integer, t: text, b: bytes in hex, j:
// a list or map as JSON, and a bare NULL. A Boolean is the single byte 01 or 00, so b:01 and i:1
// are different results.
struct ValueCase {
  const char* name;
  E expr;
  const char* expected;
};

TEST(Stage3ExprLowering, ValuesOfTheExpressionKinds) {
  SqlHarness h;
  // Subscripts and keys() read key names through the statement's name table.
  h.exec("CREATE TEMP TABLE IF NOT EXISTS \"__dalq_stage3_key_names\"(id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
  // The filter it > 1 drops 1 from [1,2,3], and the projection it * 2 turns the remaining 2 and 3
  // into 4 and 6. The name "it" given here and slot 2 in the two inner expressions must mean the
  // same variable.
  const E comprehension = E{E::ListComprehension{"it", ir::Box<E>(list({i(1), i(2), i(3)})),
                                                 ir::Box<E>(bin(Op::Gt, var(2), i(1))),
                                                 ir::Box<E>(bin(Op::Mul, var(2), i(2)))}};
  // Filter and projection are both optional. Without them the result is the source itself, and a
  // NULL source has to stay NULL rather than become an empty list.
  const E over_null = E{E::ListComprehension{"it", ir::Box<E>(null_()), std::nullopt, std::nullopt}};
  // The missing test operand makes this a searched CASE. A NULL condition is not true, so the
  // first arm is passed over and the second one answers.
  const E case_searched =
      E{E::Case{std::nullopt, {{null_(), s("null arm")}, {b(true), s("true arm")}}, ir::Box<E>(s("else"))}};
  // With a test operand the arms are compared by equality. NULL equals nothing, not even NULL, so
  // the arm that looks like a match is skipped and the else value comes out.
  const E case_simple = E{E::Case{ir::Box<E>(null_()), {{null_(), s("matched")}}, ir::Box<E>(s("else"))}};
  // NULL takes part in three-valued logic: false AND null is false and true OR null is true
  // because one side settles the answer, while true AND null and true XOR null stay NULL. For
  // range(), a zero step gives NULL but a step that leads away from the end gives an empty list.
  // Wrong operand types in head() and size() give NULL rather than an error.
  const std::vector<ValueCase> cases = {
      {"three-operand addition", bin(Op::Add, bin(Op::Add, i(1), i(2)), i(3)), "i:6"},
      {"addition inside subtraction", bin(Op::Sub, bin(Op::Add, i(1), i(2)), i(3)), "i:0"},
      {"modulo", bin(Op::Mod, i(7), i(3)), "i:1"},
      {"concat", bin(Op::Concat, s("a"), s("b")), "t:ab"},
      {"scalar variable", bin(Op::Mul, var(0), i(2)), "i:10"},
      {"true AND null", bin(Op::And, b(true), null_()), "NULL"},
      {"false AND null", bin(Op::And, b(false), null_()), "b:00"},
      {"true OR null", bin(Op::Or, b(true), null_()), "b:01"},
      {"true XOR null", bin(Op::Xor, b(true), null_()), "NULL"},
      {"comparison feeds AND", bin(Op::And, bin(Op::Lt, i(1), i(2)), b(true)), "b:01"},
      // A comparison used as a value is a Boolean, not the integer 1.
      {"comparison as value", bin(Op::Gt, i(2), i(1)), "b:01"},
      {"IN as value", bin(Op::In, i(2), list({i(1), i(2)})), "b:01"},
      {"STARTS WITH", bin(Op::StartsWith, s("abc"), s("ab")), "b:01"},
      {"IS NULL of null", un<E::IsNull>(null_()), "b:01"},
      {"IS NOT NULL of null", un<E::IsNotNull>(null_()), "b:00"},
      {"searched CASE skips a NULL arm", case_searched, "t:true arm"},
      {"CASE with a NULL test matches nothing", case_simple, "t:else"},
      {"comprehension filters and maps in order", comprehension, "j:[4,6]"},
      {"comprehension over NULL is NULL", over_null, "NULL"},
      {"head of empty", un<E::Head>(list({})), "NULL"},
      {"last", un<E::Last>(list({i(1), i(2), i(3)})), "i:3"},
      {"head Boolean", un<E::Head>(list({b(true)})), "b:01"},
      {"head nested list", un<E::Head>(list({list({i(1), i(2)})})), "j:[1,2]"},
      {"head of non-list", un<E::Head>(i(5)), "NULL"},
      {"range zero step", range(i(1), i(10), i(0)), "NULL"},
      {"range not reaching", range(i(5), i(1), i(1)), "j:[]"},
      {"range step 2", range(i(1), i(5), i(2)), "j:[1,3,5]"},
      {"range descending", range(i(5), i(1), i(-2)), "j:[5,3,1]"},
      {"split trailing delimiter", split(s("a,b,"), s(",")), "j:[\"a\",\"b\",\"\"]"},
      {"split empty delimiter", split(s("abc"), s("")), "j:[\"abc\"]"},
      {"split NULL", split(null_(), s(",")), "NULL"},
      {"size text", un<E::Size>(s("abc")), "i:3"},
      {"size list", un<E::Size>(list({i(1), i(2)})), "i:2"},
      {"size number", un<E::Size>(i(5)), "NULL"},
      {"keys of map", un<E::Keys>(map({{"b", i(1)}, {"a", i(2)}})), "j:[\"a\",\"b\"]"},
      {"map member", at(map({{"a", i(1)}}), s("a")), "i:1"},
      {"negative list index", at(list({i(1), i(2), i(3)}), i(-1)), "i:3"},
      // A text index is a type error (tests/capi/sqlexpr_values_test.cpp).
      {"list indexed by null", at(list({i(1), i(2)}), null_()), "NULL"},
      {"single one true", un<E::Single>(list({b(true), b(false)})), "b:01"},
      {"single two true", un<E::Single>(list({b(true), b(true)})), "b:00"},
      {"all with null", un<E::All>(list({b(true), null_()})), "NULL"},
      {"reverse", un<E::Reverse>(list({i(1), i(2), i(3)})), "j:[3,2,1]"},
      {"list of mixed values", list({i(1), f(2.5), s("a"), b(true), null_()}), "j:[1,2.5,\"a\",true,null]"},
      {"map value", map({{"k", s("v")}, {"n", list({i(1)})}}), "j:{\"k\":\"v\",\"n\":[1]}"},
      {"ceil", un<E::Ceil>(f(1.2)), "i:2"},
      {"integer list constant is the stored list", un<E::Size>(c(IntListV{{1, 2, 3}})), "i:3"},
  };
  const auto ctx = context();
  const auto cols = columns();
  for (const auto& tc : cases) {
    // The lowered text is a complete scalar expression: names are already replaced by the SQL from
    // cols, so eval() can run it with no table around it.
    auto sql = stage3_unwind_expr_sql(ctx, cols, tc.expr);
    // A failed lowering has no text to dereference on the next line, hence ASSERT here. A wrong
    // value only records a failure through EXPECT, and the remaining cases still run.
    ASSERT_TRUE(sql.ok()) << tc.name << ": " << sql.error().message;
    EXPECT_EQ(h.eval(*sql), tc.expected) << tc.name << "\n" << *sql;
  }
}

// The answer must take nested operands into account: keys() inside an addition and a subscript
// inside a list both need the table, though the outer expression does not.
TEST(Stage3ExprLowering, KeyNameTableNeeds) {
  using G = ir::Graph<ir::Slot>;
  // The same property access is tried with and without key ids. With them no name table is needed;
  // without them the expression does need it.
  const E prop = E{E::Graph{G{G::Prop{ir::GraphVarKind::Node, 0, "age"}}}};
  struct Case {
    E expr;
    bool have_key_ids;
    bool expected;
  };
  const std::vector<Case> cases = {
      {bin(Op::Add, i(1), un<E::Keys>(map({}))), true, true},
      {list({at(list({i(1)}), i(0))}), true, true},
      {E{E::Graph{G{G::Keys{ir::GraphVarKind::Node, 0}}}}, true, true},
      {prop, false, true},
      {prop, true, false},
      {bin(Op::Add, i(1), var(0)), false, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(stage3_expr_needs_key_names(tc.expr, tc.have_key_ids), tc.expected);
}

// Guards against two opposite mistakes: writing a random number into the text at lowering time,
// which would make the two texts differ, and evaluating the call once for the whole statement.
TEST(Stage3ExprLowering, RandIsOneTextWithFreshValues) {
  SqlHarness h;
  auto a = stage3_unwind_expr_sql(context(), columns(), E{E::Rand{}});
  auto z = stage3_unwind_expr_sql(context(), columns(), E{E::Rand{}});
  ASSERT_TRUE(a.ok() && z.ok());
  EXPECT_EQ(*a, *z);
  // The inner query supplies three rows and the expression is evaluated beside each of them. Three
  // distinct values are expected; a value computed once and reused would count as 1.
  auto r = h.rows("SELECT COUNT(DISTINCT v) FROM (SELECT " + *a + " AS v FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3))");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], "i:3");
}

// The predicate form yields SQL truth values, integer 1 or 0 or NULL, where the value form of the
// same comparison yields the Boolean byte b:01. The two forms are therefore not interchangeable in
// the expected texts.
TEST(Stage3ExprLowering, ConditionFormIsATruthValue) {
  SqlHarness h;
  struct Case {
    E expr;
    const char* expected;
  };
  // A value that is not a Boolean gives NULL, so a text used as a condition selects no row instead
  // of being converted to a number.
  const std::vector<Case> cases = {
      {bin(Op::Eq, i(1), i(1)), "i:1"},
      {bin(Op::And, b(true), b(false)), "i:0"},
      {bin(Op::Eq, i(1), null_()), "NULL"},
      {s("not a boolean"), "NULL"},
  };
  for (const auto& tc : cases) {
    auto sql = stage3_predicate_sql(context(), columns(), tc.expr);
    ASSERT_TRUE(sql.ok());
    EXPECT_EQ(h.eval(*sql), tc.expected) << *sql;
  }
}

// A field of a literal map row is read from the JSON value blob that holds
// the row, not from its raw bytes (which are no JSON text).
TEST(Stage3ExprLowering, RowFieldsOfLiteralMapRows) {
  // The row is built by the literal lowering itself, so the test covers writing the value and
  // reading its fields back as a pair.
  SqlHarness h;
  auto row = stage3_literal_value_sql(
      map({{"a", i(1)}, {"flag", b(true)}, {"inner", map({{"b", s("x")}})}, {"xs", list({i(1), i(2)})}}));
  ASSERT_TRUE(row.ok()) << row.error().message;
  // r__value holds the whole row and r__fa holds field a alone, with __f between the row alias and
  // the field name. The text in r__fa differs from the 1 stored in the row, which shows which of
  // the two was read.
  const Stage3ColumnMap cols = {{"r__value", *row}, {"r__fa", "'from column'"}};
  struct Case {
    const char* field;
    const char* expected;
  };
  // Fields without a column of their own are taken out of r__value and keep their types: flag
  // returns as a Boolean byte and inner as a map. A missing key gives NULL, not an error. The
  // field name "value" stands for the whole row; the map has no key of that name.
  const std::vector<Case> cases = {
      {"a", "t:from column"},  // a column that carries the field wins
      {"flag", "b:01"},
      {"inner", "j:{\"b\":\"x\"}"},
      {"xs", "j:[1,2]"},
      {"missing", "NULL"},
      {"value", ("j:{\"a\":1,\"flag\":true,\"inner\":{\"b\":\"x\"},\"xs\":[1,2]}")},
  };
  for (const auto& tc : cases) {
    auto sql = stage3_unwind_expr_sql(context(), cols, E{E::RowField{"r", tc.field}});
    ASSERT_TRUE(sql.ok()) << tc.field << ": " << sql.error().message;
    EXPECT_EQ(h.eval(*sql), tc.expected) << tc.field << "\n" << *sql;
  }
  // An UNWIND alias holds its element under its own name.
  auto under_alias = stage3_unwind_expr_sql(context(), {{"u", *row}}, E{E::RowField{"u", "inner"}});
  ASSERT_TRUE(under_alias.ok());
  EXPECT_EQ(h.eval(*under_alias), "j:{\"b\":\"x\"}");
}

TEST(Stage3ExprLowering, ErrorsNameTheShape) {
  struct Case {
    const char* name;
    E expr;
    EngineError::Kind kind;
    const char* message;
  };
  // Correlated with a node the row does not carry.
  ir::IRExistsPatternT<ir::Slot> unbound;
  // The element refers to node slot 0, but the context used for this case has no read shape and no
  // column for that node.
  unbound.elements.push_back(ir::IRPatternElemT<ir::Slot>::Node{
      std::string("a"), ir::IRPatternCorrelationT<ir::Slot>{"a", ir::GraphVarKind::Node, 0}, {}, {}});
  // The pattern is moved into the box, so the local variable must not be used after this line.
  const E pattern_count = E{E::PatternCount{ir::Box<ir::IRExistsPatternT<ir::Slot>>(std::move(unbound))}};
  const E properties = E{E::Graph{ir::Graph<ir::Slot>{ir::Graph<ir::Slot>::Properties{ir::GraphVarKind::Node, 0}}}};
  // context() has three names, so var(7) fails the bounds check, while var(1) passes it and fails
  // later because its name has no column. The list case shows that a child's error is passed up
  // unchanged, with no text about the list around it.
  const std::vector<Case> cases = {
      {"slot beyond the environment", var(7), EngineError::Kind::InvalidQuery,
       "unsupported Stage3 shape: dynamic UNWIND expression var id out of bounds"},
      {"unbound scalar", var(1), EngineError::Kind::InvalidQuery,
       "dynamic UNWIND expression cannot reference scalar alias 'unbound' in this Stage3 path"},
      {"unresolved row field", E{E::RowField{"r", "a"}}, EngineError::Kind::InvalidQuery,
       "dynamic UNWIND expression cannot resolve row field 'r.a' in this Stage3 path"},
      {"pattern count", pattern_count, EngineError::Kind::InvalidQuery,
       "unsupported Stage3 shape: pattern counts are not supported in Stage3 UNWIND expression lowering"},
      {"runtime reference without read shape", E{E::RuntimeNodeRef{0}}, EngineError::Kind::InvalidQuery,
       "unsupported Stage3 shape: runtime graph ref requires a read shape"},
      // The first failing child ends the lowering.
      {"error inside a list", list({i(1), var(7)}), EngineError::Kind::InvalidQuery,
       "unsupported Stage3 shape: dynamic UNWIND expression var id out of bounds"},
  };
  for (const auto& tc : cases) {
    // These contexts carry no read shape, which the runtime reference case depends on.
    auto sql = stage3_unwind_expr_sql(context(), columns(), tc.expr);
    ASSERT_FALSE(sql.ok()) << tc.name;
    EXPECT_EQ(sql.error().kind, tc.kind) << tc.name;
    // The whole message is compared, so a change of wording in the lowering has to be made here
    // too.
    EXPECT_EQ(sql.error().message, tc.message) << tc.name;
  }
  Stage3ExprContext with_shape = context();
  // Node slot 0 now exists under the name n and is bound by the pattern. What remains to be
  // rejected is the properties expression itself, and the message shows that.
  with_shape.read_shape = Stage3ShapeVars{{"n"}, {}, {0}, {}};
  auto props = stage3_unwind_expr_sql(with_shape, columns(), properties);
  ASSERT_FALSE(props.ok());
  EXPECT_EQ(props.error().message,
            "unsupported Stage3 shape: dynamic UNWIND expression uses a graph expression shape that is not "
            "available in Stage3");
}

// Graph values over a small graph: node 1 {name: 'Ann', age: 3}, node 2,
// relationship 1 from 1 to 2 {since: 2020}.
class Stage3GraphValues : public ::testing::Test {
 protected:
  // Google Test builds a new fixture object for each test, so each starts from a database of its
  // own and changes do not carry over. The name table is filled from key_dict and so has to come
  // after the insert into it.
  void SetUp() override {
    h.exec(
        "INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age'), (3, 'since');"
        "INSERT INTO edge_type(id, type) VALUES (1, 'KNOWS');"
        "INSERT INTO node(id, label_group_id) VALUES (1, 1), (2, 1);"
        "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, 'Ann'), (1, 2, 3);"
        "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1);"
        "INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 3, 2020);"
        "CREATE TEMP TABLE IF NOT EXISTS \"__dalq_stage3_key_names\"(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
        "INSERT INTO \"__dalq_stage3_key_names\"(id, name) SELECT id, name FROM key_dict;");
    ctx.scalar_names = {"v"};
    // Node slots are 0 n and 1 m, and relationship slot 0 is r. The last two lists hold the slots
    // bound by pattern elements: node 0 and relationship 0. Leaving m out sets up the case of a
    // variable outside the pattern.
    ctx.read_shape = Stage3ShapeVars{{"n", "m"}, {"r"}, {0}, {0}};
    // The context keeps a pointer to the fixture's map, not a copy. Copies of ctx made in the
    // tests point to the same map, so it must outlive them.
    ctx.key_ids = &key_ids;
  }
  SqlHarness h;
  // These ids repeat the rows that SetUp inserts into key_dict. If the two drift apart, a property
  // is looked up under the wrong key.
  std::map<std::string, int64_t, std::less<>> key_ids{{"name", 1}, {"age", 2}, {"since", 3}};
  Stage3ExprContext ctx;
  // The ids are SQL texts, here constants: n is the node with the properties and r the one
  // relationship. m has no column.
  Stage3ColumnMap cols{{"n__id", "1"}, {"r__id", "1"}};
};

TEST_F(Stage3GraphValues, AccessorsAndReferences) {
  using G = ir::Graph<ir::Slot>;
  auto graph = [](G g) { return E{E::Graph{std::move(g)}}; };
  const E node_ref = E{E::RuntimeNodeRef{0}};
  const E rel_ref = E{E::RuntimeEdgeRef{0}};
  struct Case {
    const char* name;
    E expr;
    const char* expected;
  };
  // The relationship runs from node 1 to node 2, so its end node is 2 and the age of its start
  // node is 3. keys() sorts by name: name was inserted before age but comes second. A node
  // reference is the byte 80 followed by the id as digits, so id 1 reads 8031, 31 being the
  // character '1' in hex.
  const std::vector<Case> cases = {
      {"node id", graph(G::NodeId{0}), "i:1"},
      {"property by resolved key", graph(G::Prop{ir::GraphVarKind::Node, 0, "name"}), "t:Ann"},
      {"relationship property", graph(G::Prop{ir::GraphVarKind::Edge, 0, "since"}), "i:2020"},
      {"key unknown to the dictionary", graph(G::Prop{ir::GraphVarKind::Node, 0, "nope"}), "NULL"},
      {"end node", graph(G::EndNodeId{0}), "i:2"},
      {"start node property", graph(G::StartNodeProp{0, "age"}), "i:3"},
      {"keys sorted", graph(G::Keys{ir::GraphVarKind::Node, 0}), "j:[\"age\",\"name\"]"},
      {"keys of a node reference", un<E::Keys>(node_ref), "j:[\"age\",\"name\"]"},
      {"subscript of a node reference", at(node_ref, s("name")), "t:Ann"},
      {"subscript of a relationship reference", at(rel_ref, s("since")), "i:2020"},
      {"dynamic access of a relationship reference",
       E{E::DynamicPropertyAccess{ir::Box<E>(E{rel_ref}), "since"}}, "i:2020"},
      {"keys of a relationship reference", un<E::Keys>(rel_ref), "j:[\"since\"]"},
      {"node reference", node_ref, "b:8031"},
      // Not bound by a pattern element and without a column: no entity.
      {"variable outside the pattern", E{E::RuntimeNodeRef{1}}, "NULL"},
  };
  for (const auto& tc : cases) {
    auto sql = stage3_unwind_expr_sql(ctx, cols, tc.expr);
    ASSERT_TRUE(sql.ok()) << tc.name << ": " << sql.error().message;
    EXPECT_EQ(h.eval(*sql), tc.expected) << tc.name << "\n" << *sql;
  }
}

TEST_F(Stage3GraphValues, EntityIdsOfValues) {
  struct Case {
    // Kind 0 asks for a node and kind 1 for a relationship. Kind 3 is neither and has to give
    // NULL.
    uint8_t kind;
    const char* value;
    const char* expected;
  };
  // Two encodings are read. A reference is a tag byte, 80 for a node or 81 for a relationship,
  // followed by the id in digits. A full entity is the byte 03 followed by JSON whose type must
  // agree with the kind asked for. NULL and plain text give NULL too, so the expression can run
  // over a column of mixed values.
  const std::vector<Case> cases = {
      {0, "CAST(X'80' || CAST('7' AS BLOB) AS BLOB)", "i:7"},
      // A relationship reference is no node, and must not fail the statement.
      {0, "CAST(X'81' || CAST('7' AS BLOB) AS BLOB)", "NULL"},
      {1, "CAST(X'81' || CAST('7' AS BLOB) AS BLOB)", "i:7"},
      {1, "CAST(X'80' || CAST('7' AS BLOB) AS BLOB)", "NULL"},
      {0, "CAST(X'03' || CAST('{\"__dalq$type\":\"node\",\"identity\":4}' AS BLOB) AS BLOB)", "i:4"},
      {1, "CAST(X'03' || CAST('{\"__dalq$type\":\"node\",\"identity\":4}' AS BLOB) AS BLOB)", "NULL"},
      {0, "NULL", "NULL"},
      {0, "'plain text'", "NULL"},
      {3, "CAST(X'80' || CAST('7' AS BLOB) AS BLOB)", "NULL"},
  };
  for (const auto& tc : cases) {
    const std::string sql = entity_id_of_value_sql(tc.kind, tc.value);
    // The kind is converted to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(h.eval(sql), tc.expected) << int(tc.kind) << " " << tc.value << "\n" << sql;
  }
}

TEST_F(Stage3GraphValues, GraphReferenceErrors) {
  struct Case {
    // Each case holds its own copy of the context, so the changed read shape of one case does not
    // reach the others.
    Stage3ExprContext ctx;
    E expr;
    const char* message;
  };
  Stage3ExprContext anon = ctx;
  // An empty name marks an anonymous pattern element. Slot 0 still exists, so the error concerns
  // the missing name and not the bounds.
  anon.read_shape->node_names[0] = "";
  // The fixture's shape has two nodes and one relationship, so node slot 5 and relationship slot 1
  // are both out of bounds; relationship slot 1 is just one past the end.
  const std::vector<Case> cases = {
      {ctx, E{E::RuntimeNodeRef{5}}, "unsupported Stage3 shape: runtime graph ref var id out of bounds"},
      {ctx, E{E::RuntimeEdgeRef{1}}, "unsupported Stage3 shape: runtime graph ref var id out of bounds"},
      {anon, E{E::RuntimeNodeRef{0}}, "unsupported Stage3 shape: runtime graph ref points at an anonymous alias"},
  };
  for (const auto& tc : cases) {
    auto sql = stage3_unwind_expr_sql(tc.ctx, cols, tc.expr);
    ASSERT_FALSE(sql.ok());
    EXPECT_EQ(sql.error().message, tc.message);
  }
}

}  // namespace
}  // namespace stage3_expr_lowering_test
}  // namespace dalq
