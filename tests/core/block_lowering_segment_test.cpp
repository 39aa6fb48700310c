// Lowering of write blocks into hybrid segments: CREATE records, computed
// property values, UNWIND sources, drivers, binds variables and the scope a
// block hands to the next.
#include <gtest/gtest.h>

#include "block_lowering_support.h"

namespace dalq::block_test {
namespace {

// The single segment of a one-block statement.
HybridSegment one(const std::string& text) {
  // Neither failure macro leaves the function, so the size check below also guards the index into
  // segments. A statement that lowers to two blocks is reported with its count and yields an empty
  // segment.
  Lowered l = lower_all(text);
  if (l.error) ADD_FAILURE() << text << ": " << l.error->message;
  if (l.segments.size() != 1) {
    ADD_FAILURE() << text << ": " << l.segments.size() << " segments";
    return {};
  }
  return l.segments[0];
}

// Returns the text "no error" when lowering succeeds, so a statement that should have been refused
// shows up as a plain string mismatch and the empty error is not dereferenced.
std::string error_of(const std::string& text) {
  Lowered l = lower_all(text);
  return l.error ? l.error->message : std::string("no error");
}

// The records come out with both nodes ahead of the relationship, although the pattern writes the
// relationship between them, so its endpoints are already listed when it refers to them. Literal
// values print with "=".
TEST(BlockCreate, NodesRelationshipsLabelsAndProperties) {
  HybridSegment s = one("CREATE (a:Person {name: 'x', age: 3})-[:KNOWS {since: 2020}]->(b:Person) RETURN a, b");
  EXPECT_EQ(creates_text(s),
            "node Named(a) [Person] {name=StringV(\"x\"), age=IntV(3)}\n"
            "node Named(b) [Person] {}\n"
            "rel Named(a)-[:KNOWS {since=IntV(2020)}]->Named(b)\n");
  EXPECT_EQ(join(s.node_names), "a,b");
  // The created nodes are bound here because RETURN names them. A CREATE without RETURN lists its
  // node in node_names but binds nothing, as BlockDriver's seed case shows.
  EXPECT_EQ(bind_vars_text(s), "0:a,1:b");
  ASSERT_TRUE(s.projection.has_value());
  EXPECT_FALSE(s.projection->is_with);
  EXPECT_TRUE(s.node_patterns.empty());
}

// The whole record text is compared, so a surplus record fails too. In the MATCH case a is printed
// as Existing and has no node record of its own; only the new b does. Unnamed nodes are numbered
// from 0 in pattern order.
TEST(BlockCreate, ElementRules) {
  struct Case {
    const char* text;
    const char* creates;
  };
  for (const Case& c : {
           // Right to left is stored from the second endpoint to the first.
           Case{"CREATE (a)<-[:T]-(b)", "node Named(a) [] {}\nnode Named(b) [] {}\nrel Named(b)-[:T {}]->Named(a)\n"},
           // A repeated new variable merges labels and equal literals.
           Case{"CREATE (a:A {x: 1}), (a:B {x: 1})", "node Named(a) [A,B] {x=IntV(1)}\n"},
           Case{"CREATE (a:Person {name: 'x'}), (a)-[r:KNOWS]->(b)",
                "node Named(a) [Person] {name=StringV(\"x\")}\nnode Named(b) [] {}\nrel Named(a)-[r:KNOWS {}]->Named(b)\n"},
           // A null value creates no property; literal arithmetic is folded.
           Case{"CREATE (n {x: null, y: 1 + 2})", "node Named(n) [] {y=IntV(3)}\n"},
           Case{"CREATE (), (:L)", "node Anon(0) [] {}\nnode Anon(1) [L] {}\n"},
           // Of several types the first is used.
           Case{"MATCH (a) CREATE (a)-[:R]->(b)", "node Named(b) [] {}\nrel Existing(a)-[:R {}]->Named(b)\n"},
       })
    EXPECT_EQ(creates_text(one(c.text)), c.creates) << c.text;
}

// Repeating a property on one new node is accepted only for equal literals, as in ElementRules.
// Unequal literals clash, and as soon as one side is computed the two cannot be compared during
// lowering, so literal with dynamic and dynamic with dynamic are both refused.
TEST(BlockCreate, RefusedShapes) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {
           Case{"CREATE (a)-[:T]-(b)", "CREATE only supports directed relationships (-> or <-)"},
           Case{"CREATE (a)-[:T*1..2]->(b)", "CREATE does not support variable-length relationships"},
           Case{"CREATE (a)-[]->(b)", "CREATE relationship type is missing"},
           Case{"CREATE (a {x: 1}), (a {x: 2})", "CREATE repeats property 'x' with conflicting literal values"},
           Case{"MATCH (n) CREATE (a {x: 1}), (a {x: n.v})",
                "CREATE repeats property 'x' as both literal and dynamic on the same node"},
           Case{"MATCH (n) CREATE (a {x: n.v}), (a {x: n.w})", "CREATE repeats dynamic property 'x' on the same node"},
           Case{"MATCH (n) CREATE (m {v: y})", "undefined variable 'y'"},
           Case{"MATCH (n) CREATE (m {v: y.name})", "undefined variable 'y'"},
       })
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
  // Functions outside the small dynamic language are refused with the expression.
  EXPECT_EQ(error_of("UNWIND ['a'] AS s CREATE (m {v: nosuch(s)})"), "unsupported dynamic expr: nosuch(s)");
  // The unsupported call sits inside a CASE branch, and the message must name that inner call and
  // not the whole CASE expression.
  EXPECT_EQ(error_of("UNWIND ['a'] AS s CREATE (m {v: CASE WHEN s = 'a' THEN nosuch(s) ELSE 2 END})"),
            "unsupported dynamic expr: nosuch(s)");
}

// Computed values print with ":=", literals with "=". Var(0) is the value slot of the UNWIND
// alias, so x + 1 becomes an Add of Var(0) and 1. Negation has no form of its own: -x is lowered
// as 0 - x. A range() without a step gets the constant 1 filled in, and toLower and LOWER give the
// same result.
TEST(BlockCreate, ComputedValuesAreResolvedToSlots) {
  struct Case {
    const char* text;
    const char* creates;
  };
  for (const Case& c : {
           Case{"UNWIND [1, 2] AS x CREATE (m {v: x + 1})",
                "node Named(m) [] {v:=Binary(Add, Var(0), Const(IntV(1)))}\n"},
           Case{"UNWIND [1] AS x CREATE (m {v: -x})", "node Named(m) [] {v:=Binary(Sub, Const(IntV(0)), Var(0))}\n"},
           // range() is a list value, kept for Stage 4 to store as a list.
           Case{"UNWIND [3] AS k CREATE (m {r: range(1, k), s: range(k, 1, -1)})",
                "node Named(m) [] {r:=Range(Const(IntV(1)), Var(0), Const(IntV(1))), s:=Range(Var(0), Const(IntV(1)), "
                "Const(IntV(-1)))}\n"},
           Case{"UNWIND [{name: 'a'}] AS row CREATE (m {v: row.name})",
                "node Named(m) [] {v:=RowField { alias: \"row\", field: \"name\" }}\n"},
           Case{"UNWIND ['a'] AS s CREATE (m {v: toLower(s), w: LOWER(s), t: substring(s, 1)})",
                "node Named(m) [] {v:=Lower(Var(0)), w:=Lower(Var(0)), t:=Substring { value: Var(0), start: "
                "Const(IntV(1)), length: None }}\n"},
       })
    EXPECT_EQ(creates_text(one(c.text)), c.creates) << c.text;

  // A node's property is a node property; the node itself is never stored.
  HybridSegment s = one("MATCH (n) CREATE (m {w: n.name})");
  // Graph variables and values are numbered apart: var 0 here is the node slot of n, not a value
  // slot.
  EXPECT_EQ(creates_text(s), "node Named(m) [] {w:=Graph(Prop { kind: Node, var: 0, key: \"name\" })}\n");
  // The valid w next to it does not help: one property that would hold a node refuses the whole
  // statement.
  EXPECT_EQ(error_of("MATCH (n) CREATE (m {v: n, w: n.name})"),
            "property 'v' cannot hold a node: property values are primitive values or lists of them");
}

TEST(BlockDriver, SeedUnwindOrMatchedNode) {
  // Nothing is matched or unwound, so the block runs from a seed row. The created n takes a node
  // slot, but no variable is bound.
  HybridSegment seed = one("CREATE (n:Person {name: 'a'})");
  EXPECT_EQ(join(seed.node_names), "n");
  EXPECT_EQ(bind_vars_text(seed), "");

  HybridSegment unwind = one("UNWIND [1, 2] AS x CREATE (n {v: x})");
  // The UNWIND takes node slot 0 under the name __unwind, which moves the created n to slot 1. The
  // alias x is kept separately in value_names, so code must not look for it among the nodes.
  EXPECT_EQ(join(unwind.node_names), "__unwind,n");
  EXPECT_EQ(join(unwind.value_names), "x");

  // The first named MATCH node drives; then the node part, then relationships.
  HybridSegment m = one("MATCH (a)-[r]->(b) RETURN b, r");
  // The returned order b, r does not decide the bind order. a comes first although RETURN does not
  // mention it, then b with its slot, then the relationship, which is printed with "*" in place of
  // a node slot.
  EXPECT_EQ(bind_vars_text(m), "0:a,1:b,*:r");
  EXPECT_TRUE(m.writes.empty());
}

TEST(BlockDriver, EndpointsOfReturnedRelationshipProperties) {
  // The unnamed start node gets an endpoint column so r's row stays tied to it.
  HybridSegment s = one("MATCH ()-[r:T]->(b:B) RETURN r.w");
  // b is the first named node and leads the list even though its slot is 1. The unnamed start node
  // keeps slot 0 and is added last under a generated name.
  EXPECT_EQ(bind_vars_text(s), "1:b,*:r,0:__b0_from");
}

// Covers how a source is classified: a short constant range is spelled out as a list, a long one
// stays a Range, and a scalar becomes a one-element list. null gives an empty list and so no rows,
// while 'rows' is a single value and BIND('rows') stays a bare Const that names a row source.
TEST(BlockUnwind, Sources) {
  struct Case {
    const char* unwind;
    const char* source;
  };
  // Bounds are inclusive: range(0, 10, 4) gives 0, 4, 8 and stops because 12 passes 10, and
  // range(3, 1) is empty because the default step is 1. Two cases sit at the 64-bit limits.
  // Stepping by 2 past 9223372036854775807 would overflow, so the walk has to end before that
  // addition. In the range starting at -9223372036854775807, end minus start does not fit a signed
  // 64-bit integer, so the length cannot be found by plain signed subtraction.
  for (const Case& c : {
           Case{"range(1, 3)", "0 List([Const(IntV(1)), Const(IntV(2)), Const(IntV(3))])"},
           Case{"RANGE(1, 2)", "0 List([Const(IntV(1)), Const(IntV(2))])"},
           Case{"range(3, 1)", "0 List([])"},
           Case{"range(3, 1, -1)", "0 List([Const(IntV(3)), Const(IntV(2)), Const(IntV(1))])"},
           Case{"range(0, 10, 4)", "0 List([Const(IntV(0)), Const(IntV(4)), Const(IntV(8))])"},
           Case{"range(9223372036854775805, 9223372036854775807, 2)",
                "0 List([Const(IntV(9223372036854775805)), Const(IntV(9223372036854775807))])"},
           // A long range is generated at run time, not spelled out here.
           Case{"range(1, 10000000000)", "0 Range(Const(IntV(1)), Const(IntV(10000000000)), Const(IntV(1)))"},
           Case{"range(-9223372036854775807, 9223372036854775807, 1)",
                "0 Range(Const(IntV(-9223372036854775807)), Const(IntV(9223372036854775807)), Const(IntV(1)))"},
           // Zero divided by zero written out (the front end refuses the all-integer form).
           Case{"[0.0/0, 0/0.0, (1.0 - 1)/(2 - 2), 1/0.5]",
                "0 List([RuntimeNan, RuntimeNan, RuntimeNan, Const(FloatV(2.0))])"},
           // A text is a value like any other: one row holding it.
           Case{"'rows'", "0 List([Const(StringV(\"rows\"))])"},
           Case{"5", "0 List([Const(IntV(5))])"},
           Case{"null", "0 List([])"},
           Case{"BIND('rows')", "0 Const(StringV(\"rows\"))"},
       }) {
    // The CREATE stores a constant, so the source is the only thing that differs between cases.
    // The leading 0 in each expected text is the value slot of i, the only value in the block.
    std::string text = std::string("UNWIND ") + c.unwind + " AS i CREATE (n {v: 1})";
    EXPECT_EQ(unwind_text(one(text)), c.source) << text;
  }
}

TEST(BlockUnwind, RowSourcesAndCarriedBounds) {
  HybridSegment s = one("UNWIND BIND('t') AS r CREATE (n {k: r.k})");
  ASSERT_EQ(s.row_sources.size(), 1u);
  EXPECT_EQ(s.row_sources.at("r"), "t");

  // A bound that reads a carried value is resolved against the value names.
  Lowered l = lower_all("WITH 3 AS x UNWIND range(1, x) AS i CREATE (n {v: i})");
  // The message is streamed only when the assertion fails, and then l.error is set, so
  // dereferencing it here is fine. The other assertions of this form rely on the same thing.
  ASSERT_FALSE(l.error) << l.error->message;
  ASSERT_EQ(l.segments.size(), 2u);
  // Carried values take their slots before the block's own, so x is 0 and i is 1. In the text
  // below, the leading 1 is therefore i's slot and Var(0) is the bound x. Because x is not a
  // constant here, the range stays a Range instead of being spelled out.
  EXPECT_EQ(join(l.segments[1].value_names), "x,i");
  EXPECT_EQ(unwind_text(l.segments[1]), "1 Range(Const(IntV(1)), Var(0), Const(IntV(1)))");

  // The row source survives a WITH that carries its alias.
  Lowered c = lower_all("UNWIND BIND('t') AS r WITH r MATCH (n) RETURN n");
  ASSERT_FALSE(c.error) << c.error->message;
  // scopes[0] is what the first block hands to the second. The alias must appear both as a carried
  // value and in row_sources; with the value alone, the next block would no longer know which
  // source r came from.
  EXPECT_EQ(c.scopes[0].row_sources.at("r"), "t");
  EXPECT_EQ(join(c.scopes[0].carried_values), "r");
}

// A zero step could never reach the end bound, so it is refused while lowering and not left to run
// time. The second case shows that a list element must resolve when the UNWIND is lowered.
TEST(BlockUnwind, Errors) {
  EXPECT_EQ(error_of("UNWIND range(1, 2, 0) AS i CREATE (n)"), "range() step must not be 0");
  EXPECT_EQ(error_of("UNWIND [1, y] AS i CREATE (n)"), "UNWIND literal list cannot resolve variable 'y'");
}

// a and b name the same node, yet each alias gets its own slot. The next block can then treat them
// as two existing endpoints and create a relationship from the node to itself. Nodes travel in
// node_slots, which is why carried_values stays empty.
TEST(BlockScopeCarry, WithKeepsEveryAliasOfANode) {
  Lowered l = lower_all("MATCH (a:A) WITH a, a AS b CREATE (a)-[:R]->(b) RETURN a, b");
  ASSERT_FALSE(l.error) << l.error->message;
  ASSERT_EQ(l.segments.size(), 2u);
  const BlockScope& after = l.scopes[0];
  EXPECT_EQ(after.node_slots.count("a"), 1u);
  EXPECT_EQ(after.node_slots.count("b"), 1u);
  EXPECT_NE(after.node_slots.at("a"), after.node_slots.at("b"));
  EXPECT_TRUE(after.carried_values.empty());
  const HybridSegment& s = l.segments[1];
  EXPECT_EQ(creates_text(s), "rel Existing(a)-[:R {}]->Existing(b)\n");
  EXPECT_EQ(bind_vars_text(s), "0:a,1:b");
}

// Three things pass through the WITH differently: m carries the node n under a new name, y carries
// a value, and n.z is needed only for the sort. The sort key must not appear in carried_values,
// where it would shift slots that later blocks rely on.
TEST(BlockScopeCarry, ValuesAndHiddenOrderColumns) {
  Lowered l = lower_all("MATCH (n) WITH n AS m, n.x AS y ORDER BY n.z CREATE (m)-[:R]->(k {v: y}) RETURN k");
  ASSERT_FALSE(l.error) << l.error->message;
  EXPECT_EQ(join(l.scopes[0].carried_values), "y");
  EXPECT_EQ(l.scopes[0].node_slots.count("m"), 1u);
  // y is the only carried value, so it resolves to Var(0). m already exists and gets no node
  // record, just its place as the relationship's start.
  EXPECT_EQ(creates_text(l.segments[1]),
            "node Named(k) [] {v:=Var(0)}\nrel Existing(m)-[:R {}]->Named(k)\n");
}

// RETURN 1 AS one reads no variable, so nothing in the projection says what to bind. The block
// still needs one row for each carried pair of nodes, and binding both n and o provides that.
TEST(BlockScopeCarry, ProjectionRoadAfterWith) {
  Lowered l = lower_all("MATCH (n), (o) WITH n, o RETURN 1 AS one");
  ASSERT_FALSE(l.error) << l.error->message;
  ASSERT_EQ(l.segments.size(), 2u);
  const HybridSegment& s = l.segments[1];
  EXPECT_TRUE(s.writes.empty());
  EXPECT_TRUE(s.unwind_sources.empty());
  EXPECT_EQ(join(s.node_names), "n,o");
  EXPECT_EQ(bind_vars_text(s), "0:n,1:o");  // none mentioned: every carried node
}

// The condition compares a node of this MATCH with one from the earlier block, so it does not
// belong to a single node's filter. The two searches look only for the slot and key of each side
// and leave the rest of the printed form free.
TEST(BlockScopeCarry, WhereOverACarriedVariableBecomesTheGlobalFilter) {
  Lowered l = lower_all("MATCH (a) WITH a MATCH (b) WHERE b.x = a.x CREATE (a)-[:R]->(b)");
  ASSERT_FALSE(l.error) << l.error->message;
  const HybridSegment& s = l.segments[1];
  ASSERT_TRUE(s.global_filter.has_value());
  const std::string f = ir::to_text(*s.global_filter);
  // b is the MATCH's node 0, a the carried node 1.
  EXPECT_NE(f.find("var: 0, key: \"x\""), std::string::npos) << f;
  EXPECT_NE(f.find("var: 1, key: \"x\""), std::string::npos) << f;
}

// The kinds (0 to 12) of the resolved SET items of a one-block statement and
// the variants of its delete targets, one letter each (n, r, p, e).
std::string write_kinds(const HybridSegment& s) {
  // Gives one entry for each write, separated by commas, in the order the segment holds them. A
  // SET or REMOVE item prints its kind number; a delete prints its mode and then its targets.
  std::string out;
  for (const auto& w : s.writes) {
    if (!out.empty()) out += ",";
    if (const auto* set = std::get_if<lower::WriteOp::Set>(&w.v)) {
      out += std::to_string(set->item.kind());
    } else if (const auto* d = std::get_if<lower::WriteOp::Delete>(&w.v)) {
      out += d->detach ? "detach:" : "delete:";
      // The letter is picked by the position of the alternative inside the target variant: 0 is n,
      // 1 is r, 2 is p and 3 is e. Reordering the variant would silently mislabel targets, and a
      // fifth alternative would append the string's terminating null character, so the two have to
      // change together.
      for (const auto& t : d->targets) out += "nrpe"[t.v.index()];
    } else {
      // Write kinds other than SET items and deletes are marked and not skipped, so an unexpected
      // write still changes the compared text.
      out += "?";
    }
  }
  return out;
}

TEST(BlockSet, ItemKindsAndTargets) {
  struct Case {
    const char* text;
    const char* kinds;
  };
  for (const Case& c : {
           Case{"MATCH (n)-[r]->() SET n.x = 1, r.y = 2", "0,8"},
           Case{"MATCH (n)-[r]->() SET n += {a: 1}, r += {a: 1}, n = {a: 1}, r = {a: 1}", "2,9,4,11"},
           Case{"MATCH (n)-[r]->(m) SET n += m, r = m, n = r", "3,12,5"},
           Case{"MATCH (n) SET n:A:B REMOVE n:C, n.k", "6,7,0"},
           // A node taken from a collected list is a node again after the WITH.
           Case{"MATCH (n) WITH collect(n)[0] AS v SET v.k = 1", "0"},
           Case{"MATCH p = (n)-[r]->(m) DELETE r, n DETACH DELETE p, m", "delete:rn,detach:pn"},
           Case{"MATCH (n) WITH collect(n) AS ns DETACH DELETE ns[0]", "detach:e"},
       })
  {
    // A WITH splits some of these statements into two segments, and the write is in the last one.
    // The assertion comes first because back() on an empty vector would be undefined.
    Lowered l = lower_all(c.text);
    ASSERT_FALSE(l.error) << c.text << ": " << l.error->message;
    EXPECT_EQ(write_kinds(l.segments.back()), c.kinds) << c.text;
  }
}

// The same kind of mistake is worded by where it is found. labels(r) is an undefined variable when
// r was not matched, but a type error when r is a relationship. An unknown name in SET and one in
// DELETE also give different texts. DELETE refuses n.name and rand() alike, since neither can
// yield a graph element.
TEST(BlockSet, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"MATCH ()-[r]->() SET r:L", "'r' is not a node variable"},
           Case{"MATCH (n) SET n.x = n", "Bare graph variable 'n' not allowed as scalar SET RHS (use a property or id())"},
           Case{"MATCH (n) SET x.k = 1", "undefined variable 'x'"},
           Case{"MATCH (n) SET n.x = labels(r)", "undefined variable 'r'"},
           Case{"MATCH (n)-[r]->() SET n.x = labels(r)", "labels() requires a node variable, got relationship 'r'"},
           Case{"MATCH (n) SET n.x = coalesce()", "coalesce() expects at least 1 argument"},
           Case{"MATCH p = (n)-->() SET n.x = length(n)", "Unknown path var 'n' in length()"},
           Case{"MATCH (n) DELETE x", "DELETE unknown variable 'x' (not a node, edge, path, or carried value alias in scope)"},
           Case{"MATCH (n) DELETE n.name", "DELETE/DETACH DELETE expects a node, relationship, or path-valued expression"},
           Case{"MATCH (n) DELETE rand()", "DELETE/DETACH DELETE expects a node, relationship, or path-valued expression"},
       })
    EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// MERGE refuses a null property value, whereas CREATE simply leaves such a property out. Names in
// ON CREATE are checked as well and have their own message, different from the one SET gives.
TEST(BlockGate, MergePatternsOutsideTheSupportedShapes) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"MERGE (a)-[:T*1..2]->(b)", "CreatingVarLength: MERGE cannot create a relationship of variable length"},
           Case{"MERGE (a)-[]->(b)", "Relationship type is required in MERGE (e.g. [:CAMEO])"},
           Case{"MERGE (a)-[:T]->(b)<-[:U]-(c)", "MERGE multi-hop supports only single-hop right-directed relationships"},
           Case{"MERGE (n) ON CREATE SET x.p = 1", "unknown variable 'x' in ON CREATE / ON MATCH"},
           Case{"MERGE (n {k: null})", "MERGE cannot use a null value for property 'k'"},
       })
    EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace dalq::block_test

namespace dalq::block_test {
namespace {

// The helper accepts only a one-segment statement, so the test also shows that this WITH does not
// start a block of its own. The RETURN items are rewritten in terms of the MATCH: x becomes the
// read of n.name, and m, an alias of n, becomes node 0 under its final name "node". is_with is
// false because the remaining projection is the RETURN.
TEST(BlockProjection, FusedWithIsFoldedIntoTheReturn) {
  HybridSegment s = one("MATCH (n) WITH n.name AS x, n AS m RETURN x, m AS node");
  ASSERT_TRUE(s.projection.has_value());
  ASSERT_EQ(s.projection->items.size(), 2u);
  EXPECT_EQ(ir::to_text(s.projection->items[0]), "NodeProperty { var: 0, key: \"name\", alias: \"x\" }");
  EXPECT_EQ(ir::to_text(s.projection->items[1]), "Node { var: 0, alias: \"node\" }");
  EXPECT_FALSE(s.projection->is_with);
}

}  // namespace
}  // namespace dalq::block_test
