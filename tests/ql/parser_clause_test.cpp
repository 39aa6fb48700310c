// Patterns, reading and updating clauses, projections and query bodies.
#include "parser_test_util.h"

namespace dalq::test {
namespace {

// The query in front of any UNION in the first statement. The result refers into s, so the caller
// must keep the statements alive; an empty vector or a statement that is not a query throws.
const ParsedSingleQuery& first_query(const std::vector<ParsedStatement>& s) {
  return std::get<ParsedRegularQuery>(std::get<StmtQuery>(s.at(0).value).query.value).first;
}
// For queries without WITH parts; on a multi-part query std::get throws.
const ParsedSinglePartQuery& single(const std::vector<ParsedStatement>& s) {
  return std::get<ParsedSinglePartQuery>(first_query(s).value);
}
// The pattern of "MATCH <pattern> RETURN 1".
std::vector<ParsedPathPattern> match_pattern(const std::string& p) {
  // The pattern is wrapped in the smallest complete query, since a MATCH without a RETURN does not
  // parse.
  auto s = parse_ok("MATCH " + p + " RETURN 1");
  // An empty result lets a size check in the caller fail in the ordinary way, where reading
  // statement 0 would throw.
  if (s.empty()) return {};
  // Copied out, because the statements are local and end with this function.
  return std::get<ParsedMatch>(single(s).reading.at(0).value).pattern;
}
// Throws when the element is wrapped in parentheses, which is stored as a boxed element and not as
// a chain.
const ParsedPatternChain& chain_of(const ParsedPathPattern& p) {
  return std::get<ParsedPatternChain>(p.element.value);
}

// Five nodes in one pattern cover the ways the parts combine: all three, none, a parameter in
// place of the map, a label without a name, and keywords used as name and label.
TEST(Patterns, NodePatterns) {
  auto p = match_pattern("(n:A:B {x: 1}), (), (m $props), (:Person), (match:return)");
  ASSERT_EQ(p.size(), 5u);
  const auto& n = chain_of(p[0]).first;
  EXPECT_EQ(n.variable->text, "n");
  ASSERT_TRUE(n.labels);
  EXPECT_EQ(n.labels->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ParsedPropertiesMap>(n.properties->value));
  // Absent parts stay unset; an empty node is not given empty lists.
  const auto& e = chain_of(p[1]).first;
  EXPECT_FALSE(e.variable || e.labels || e.properties);
  EXPECT_EQ(std::get<ParsedPropertiesParam>(chain_of(p[2]).first.properties->value).name.text, "props");
  EXPECT_FALSE(chain_of(p[3]).first.variable);
  EXPECT_EQ(chain_of(p[4]).first.variable->text, "match");
  EXPECT_EQ(chain_of(p[4]).first.labels->at(0).text, "return");
}

struct DirCase {
  const char* pattern;
  RelationshipDirection dir;
};

// Arrow heads at both ends are a direction of their own and are not folded into the undirected
// form. The last case uses the long dash and the angle bracket from outside ASCII, which must read
// like their plain counterparts.
TEST(Patterns, RelationshipDirections) {
  for (const auto& c : {DirCase{"(a)-->(b)", RelationshipDirection::Right},
                        DirCase{"(a)<--(b)", RelationshipDirection::Left},
                        DirCase{"(a)--(b)", RelationshipDirection::Undirected},
                        DirCase{"(a)<-->(b)", RelationshipDirection::Both},
                        DirCase{"(a)<-[r]-(b)", RelationshipDirection::Left},
                        DirCase{"(a)\u2014[r]\u2014\u27E9(b)", RelationshipDirection::Right}}) {
    auto p = match_pattern(c.pattern);
    ASSERT_EQ(p.size(), 1u) << c.pattern;
    ASSERT_EQ(chain_of(p[0]).links.size(), 1u) << c.pattern;
    EXPECT_EQ(chain_of(p[0]).links[0].relationship.direction, c.dir) << c.pattern;
  }
}

TEST(Patterns, RelationshipDetailAndRanges) {
  // The colon before a second type is optional: "KNOWS|LIKES" and ":A|:B" both give two types.
  auto types = match_pattern("(a)-[r:KNOWS|LIKES]->(b), (a)-[:A|:B]-(b)");
  const auto& d0 = *chain_of(types[0]).links[0].relationship.detail;
  EXPECT_EQ(d0.variable->text, "r");
  EXPECT_EQ(d0.types->size(), 2u);
  EXPECT_EQ(chain_of(types[1]).links[0].relationship.detail->types->at(1).text, "B");

  // The dots are recorded beside the bounds because the bounds alone are ambiguous: "*2" and
  // "*2.." both have just a lower bound, but the first is a fixed length and the second is open
  // upwards.
  struct RangeCase {
    const char* text;
    bool lower, dots, upper;
  };
  for (const auto& c : {RangeCase{"*", false, false, false}, RangeCase{"*2", true, false, false},
                        RangeCase{"*2..", true, true, false}, RangeCase{"*..3", false, true, true},
                        RangeCase{"*1..3", true, true, true}, RangeCase{"* 1 .. 3", true, true, true}}) {
    auto p = match_pattern(std::string("(a)-[") + c.text + "]->(b)");
    ASSERT_EQ(p.size(), 1u) << c.text;
    const auto& r = *chain_of(p[0]).links.at(0).relationship.detail->range;
    EXPECT_EQ(r.lower.has_value(), c.lower) << c.text;
    EXPECT_EQ(r.has_dots, c.dots) << c.text;
    EXPECT_EQ(r.upper.has_value(), c.upper) << c.text;
  }
  // The parameter after the star is not a bound. The range stays empty and $n becomes the
  // properties of the relationship.
  auto param = match_pattern("(a)-[*$n]->(b)");
  const auto& pd = *chain_of(param[0]).links[0].relationship.detail;
  EXPECT_FALSE(pd.range->lower);
  EXPECT_EQ(std::get<ParsedPropertiesParam>(pd.properties->value).name.text, "n");
  // Two dots with a space between them are two separate items and do not form a range.
  EXPECT_TRUE(std::holds_alternative<std::vector<GrammarError>>(parse("MATCH (a)-[*1 . . 3]->(b) RETURN 1")));
}

TEST(Patterns, PathVariablesParenthesesAndShortLinks) {
  auto p = match_pattern("p = (a)-->(b)");
  EXPECT_EQ(p[0].path_variable->text, "p");
  auto par = match_pattern("((a)-->(b))");
  // Parentheses around a path are kept as a boxed element, so the tree still shows that they were
  // written.
  EXPECT_TRUE(std::holds_alternative<Box<ParsedPatternElement>>(par[0].element.value));
  // (a)-(b): the element is (a) alone; the statement fails on the rest.
  EXPECT_TRUE(std::holds_alternative<std::vector<GrammarError>>(parse("MATCH (a)-(b) RETURN 1")));
  // 3000 pairs of parentheses nest the element as many times; building the tree and destroying it
  // must both cope with that.
  std::string deep = "MATCH ";
  deep.append(3000, '(');
  deep += "(a)-->(b)";
  deep.append(3000, ')');
  deep += " RETURN 1";
  EXPECT_EQ(parse_ok(deep).size(), 1u);
}

TEST(Clauses, Reading) {
  // One text takes in the three reading clauses, with a keyword as the variable of UNWIND and a
  // procedure name of four parts.
  auto m = parse_ok("OPTIONAL MATCH (n)-->(m) WHERE n.x = 1 UNWIND [1, 2] AS match CALL db.index.vector.queryNodes('i', 3, $v) YIELD node, score WHERE score > 0.5 RETURN node");
  const auto& r = single(m).reading;
  ASSERT_EQ(r.size(), 3u);
  const auto& match = std::get<ParsedMatch>(r[0].value);
  EXPECT_TRUE(match.optional);
  EXPECT_TRUE(match.where);
  EXPECT_EQ(std::get<ParsedUnwind>(r[1].value).variable.text, "match");
  const auto& call = std::get<ParsedInQueryCall>(r[2].value);
  EXPECT_EQ(call.procedure.name.joined(), "db.index.vector.queryNodes");
  EXPECT_EQ(call.yield->items.size(), 2u);
  EXPECT_TRUE(call.yield->where);

  // In order: a WHERE without a condition, an UNWIND without AS, a call within a query that lacks
  // its parentheses, spaces around the dot of a procedure name, and a MATCH with nothing after it.
  for (const char* bad : {"MATCH (n) WHERE RETURN n", "UNWIND xs x RETURN x", "CALL db.labels YIELD a RETURN a",
                          "CALL db . labels() YIELD a RETURN a", "MATCH (n)"}) {
    EXPECT_TRUE(std::holds_alternative<std::vector<GrammarError>>(parse(bad))) << bad;
  }
}

TEST(Clauses, Updating) {
  auto c = parse_ok("CREATE (a)-[:R]->(b), (c)");
  EXPECT_EQ(std::get<ParsedCreate>(single(c).updating.at(0).value).pattern.size(), 2u);
  // An updating query may end without RETURN, and the body is then unset.
  EXPECT_FALSE(single(c).return_body);

  auto m = parse_ok("MERGE (n:A {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2");
  const auto& merge = std::get<ParsedMerge>(single(m).updating.at(0).value);
  // The actions keep their written order, with the trigger stored on each one.
  ASSERT_EQ(merge.actions.size(), 2u);
  EXPECT_EQ(merge.actions[0].trigger, MergeTrigger::OnCreate);
  EXPECT_EQ(merge.actions[1].trigger, MergeTrigger::OnMatch);

  auto d = parse_ok("MATCH (n), (m) DETACH DELETE n, m");
  const auto& del = std::get<ParsedDelete>(single(d).updating.at(0).value);
  EXPECT_TRUE(del.detach);
  EXPECT_EQ(del.expressions.size(), 2u);

  // The first two items differ by the operator alone: = replaces and += merges, and they become
  // different node kinds. Labels make a third kind, and "n.x.y" is one property target with two
  // keys. The last item shows a keyword as a property key.
  auto s = parse_ok("MATCH (n) SET n = $map, n += {a: 1}, n:A:B, n.x.y = 2, n.match = 3");
  const auto& items = std::get<ParsedSet>(single(s).updating.at(0).value).items;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<ParsedSetVariable>(items[0].value));
  EXPECT_TRUE(std::holds_alternative<ParsedMergeProperties>(items[1].value));
  EXPECT_EQ(std::get<ParsedSetLabels>(items[2].value).labels.size(), 2u);
  EXPECT_EQ(std::get<ParsedSetProperty>(items[3].value).target.keys.size(), 2u);

  // Labels and properties may be mixed in one REMOVE, and Return is accepted as a label although
  // it is a keyword.
  auto r = parse_ok("MATCH (n) REMOVE n:A, n.prop, n:Return");
  const auto& ritems = std::get<ParsedRemove>(single(r).updating.at(0).value).items;
  ASSERT_EQ(ritems.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ParsedRemoveLabels>(ritems[0].value));
  EXPECT_TRUE(std::holds_alternative<ParsedPropertyExpression>(ritems[1].value));

  // After MATCH the command alternative has failed early, so the clause chain
  // is reported: UpdatingClause > Create > Pattern.
  EXPECT_NE(chain(parse_err("MATCH (n) CREATE")).find("UpdatingClause > Create > Pattern"), std::string::npos)
      << chain(parse_err("MATCH (n) CREATE"));
  // A lone CREATE also fails as a command at the same token, and the command
  // chain (recorded first there) is kept.
  EXPECT_EQ(chain(parse_err("CREATE")), "Statement > Command > CreateCommand | OrReplace@1");
  // A bare variable is neither a label nor a property, so the failure must be reported from within
  // the item.
  EXPECT_NE(chain(parse_err("MATCH (n) REMOVE n")).find("RemoveItem"), std::string::npos)
      << chain(parse_err("MATCH (n) REMOVE n"));
  // In order: MERGE takes a single path and no list, a comma must be followed by another item, and
  // a reading clause cannot follow an updating one without a WITH between them.
  for (const char* bad : {"MERGE (a), (b)", "MATCH (n) SET n.x = 1,", "CREATE (a) MATCH (b) RETURN b"}) {
    EXPECT_TRUE(std::holds_alternative<std::vector<GrammarError>>(parse(bad))) << bad;
  }
}

TEST(Clauses, Projections) {
  auto p = parse_ok("RETURN DISTINCT n.name AS name, count(*) AS c ORDER BY n.x DESC, n.y SKIP 5 LIMIT 10");
  const auto& body = *single(p).return_body;
  EXPECT_TRUE(body.distinct);
  ASSERT_EQ(body.items.size(), 2u);
  EXPECT_EQ(body.items[0].alias->text, "name");
  ASSERT_TRUE(body.order);
  EXPECT_EQ(body.order->at(0).direction, SortDirection::Descending);
  // A direction that was not written is kept apart from an explicit ASCENDING, so the tree still
  // tells the two apart.
  EXPECT_EQ(body.order->at(1).direction, SortDirection::NotGiven);
  EXPECT_TRUE(body.skip && body.limit);

  auto star = parse_ok("MATCH (n) RETURN *");
  EXPECT_TRUE(single(star).return_body->star);
  // The star is a flag and not an item, so "RETURN *" has an empty list and "RETURN *, n.x AS x"
  // has a list of one.
  EXPECT_TRUE(single(star).return_body->items.empty());
  auto star_items = parse_ok("MATCH (n) RETURN *, n.x AS x ORDER BY x ASCENDING");
  EXPECT_EQ(single(star_items).return_body->items.size(), 1u);
  EXPECT_EQ(single(star_items).return_body->order->at(0).direction, SortDirection::Ascending);

  // In order: SKIP must come before LIMIT, ORDER needs its BY, AS needs a name, and RETURN needs
  // at least a star or an item.
  for (const char* bad : {"RETURN n LIMIT 10 SKIP 5", "RETURN n ORDER n.x", "RETURN n AS", "RETURN"}) {
    EXPECT_TRUE(std::holds_alternative<std::vector<GrammarError>>(parse(bad))) << bad;
  }
  // The first 60 characters are compared, which cuts the last name short. The outer rules are
  // fixed by this, while the inner end of the chain may change.
  EXPECT_EQ(chain(parse_err("RETURN")).substr(0, 60),
            "Statement > Query > RegularQuery > SingleQuery > SinglePartQ");
}

TEST(QueryBodies, SingleAndMultiPart) {
  auto s = parse_ok("MATCH (n) SET n.x = 1 RETURN n");
  EXPECT_EQ(single(s).reading.size(), 1u);
  EXPECT_EQ(single(s).updating.size(), 1u);
  EXPECT_TRUE(single(s).return_body);

  auto m = parse_ok("MATCH (n) WITH n WHERE n.x > 1 WITH n MATCH (m) RETURN m");
  const auto& mp = std::get<ParsedMultiPartQuery>(first_query(m).value);
  // A WITH closes a part. The first part holds MATCH and the WITH that has the WHERE, the second
  // holds just a WITH, and "MATCH (m) RETURN m" is the final part.
  ASSERT_EQ(mp.parts.size(), 2u);
  EXPECT_TRUE(mp.parts[0].with.where);
  EXPECT_EQ(mp.final_part.reading.size(), 1u);

  // A query may open with WITH; its first part then has no reading clauses.
  auto w = parse_ok("WITH 1 AS x RETURN x");
  EXPECT_TRUE(std::get<ParsedMultiPartQuery>(first_query(w).value).parts[0].reading.empty());

  // An updating clause in front of WITH belongs to the part that this WITH closes.
  auto d = parse_ok("MATCH (n) DELETE n WITH count(*) AS c RETURN c");
  const auto& dp = std::get<ParsedMultiPartQuery>(first_query(d).value);
  EXPECT_EQ(dp.parts[0].updating.size(), 1u);
}

TEST(Atoms, CompoundForms) {
  // The two forms of CASE share one type and differ in whether a subject is set. Without ELSE the
  // field stays empty, so a missing ELSE can be told from a written one.
  auto c = parse_ok("RETURN CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END, CASE WHEN a THEN 1 ELSE 0 END");
  const auto& ce = std::get<ParsedCaseExpression>(std::get<ParsedAtomExpr>(return_item(c, 0)->node).atom->value);
  EXPECT_TRUE(ce.subject);
  EXPECT_EQ(ce.alternatives.size(), 2u);
  EXPECT_FALSE(ce.else_expr);
  const auto& g = std::get<ParsedCaseExpression>(std::get<ParsedAtomExpr>(return_item(c, 1)->node).atom->value);
  EXPECT_FALSE(g.subject);
  EXPECT_TRUE(g.else_expr);

  // A pattern directly inside the braces, with no MATCH, takes the pattern form of EXISTS, and the
  // inner WHERE belongs to it and not to the outer MATCH.
  auto e = parse_ok("MATCH (n) WHERE EXISTS { (n)-->(m) WHERE m.x = 1 } RETURN n");
  const auto& cond = *std::get<ParsedMatch>(single(e).reading[0].value).where;
  const auto& ex = std::get<ParsedExistentialSubquery>(std::get<ParsedAtomExpr>(cond.node).atom->value);
  EXPECT_TRUE(std::get<ParsedExistsPattern>(ex.value).where);

  // The text stops after ELSE, so both its expression and END are missing.
  EXPECT_TRUE(std::holds_alternative<std::vector<GrammarError>>(parse("RETURN CASE WHEN a THEN 1 ELSE")));
  // Reading clauses alone stand between the braces; clauses joined by WITH
  // need their RETURN.
  EXPECT_FALSE(std::holds_alternative<std::vector<GrammarError>>(parse("RETURN EXISTS { MATCH (n) }")));
  EXPECT_TRUE(
      std::holds_alternative<std::vector<GrammarError>>(parse("RETURN EXISTS { MATCH (n) WITH n MATCH (n)-->() }")));
}

}  // namespace
}  // namespace dalq::test
