// Commands (indexes, constraints, DROP, SHOW, MIGRATE, VACUUM) and property types.
#include "parser_test_util.h"

namespace dalq::test {
namespace {

// Parses the text and unwraps the one command it must hold. Anything else, such as two statements
// or a query, records a failure and returns a CmdMigrateDatabase as a filler. A caller that then
// asks std::get for another command type gets a std::bad_variant_access, so the test stops there.
ParsedCommand command(std::string_view text) {
  auto s = parse_ok(text);
  if (s.size() != 1 || !std::holds_alternative<StmtCommand>(s[0].value)) {
    // ADD_FAILURE is used because gtest's fatal ASSERT macros only work in functions returning
    // void, and this one must return a command.
    ADD_FAILURE() << "not a command: " << text;
    return ParsedCommand{CmdMigrateDatabase{}, {}};
  }
  return std::get<StmtCommand>(s[0].value).command;
}

// True only when parse yields grammar errors. A text that parses as some other kind of statement
// counts as not failing.
bool fails(std::string_view text) { return std::holds_alternative<std::vector<GrammarError>>(parse(text)); }

TEST(Commands, CreateIndex) {
  // std::get doubles as a check here and below: it throws if the parser chose another command type
  // or pattern kind.
  auto a = std::get<CmdCreateIndex>(command("CREATE INDEX FOR (n:Person) ON n.name").value);
  EXPECT_FALSE(a.name);
  EXPECT_EQ(std::get<CommandNodePattern>(a.pattern.value).label.text, "Person");
  EXPECT_EQ(a.properties.size(), 1u);

  auto b = std::get<CmdCreateIndex>(
      command("CREATE INDEX idx IF NOT EXISTS FOR ()-[r:KNOWS]->() ON (r.since, r.weight)").value);
  // The name is optional and, when present, either a written name or a parameter. $name below is
  // stored as the parameter "name", without its dollar sign.
  EXPECT_EQ(std::get<NameOrParameterName>(b.name->value).text, "idx");
  EXPECT_TRUE(b.if_not_exists);
  EXPECT_EQ(std::get<CommandRelPattern>(b.pattern.value).direction, RelationshipDirection::Right);
  EXPECT_EQ(b.properties.size(), 2u);

  auto c = std::get<CmdCreateIndex>(command("CREATE INDEX $name FOR (n:L) ON n.p").value);
  EXPECT_EQ(std::get<NameOrParameterParam>(c.name->value).name, "name");
  EXPECT_TRUE(std::get<CmdCreateIndex>(command("CREATE OR REPLACE INDEX FOR (n:L) ON n.p").value).or_replace);
  // A name that is IF, then IF NOT EXISTS.
  auto d = std::get<CmdCreateIndex>(command("CREATE INDEX IF IF NOT EXISTS FOR (n:L) ON n.p").value);
  EXPECT_EQ(std::get<NameOrParameterName>(d.name->value).text, "IF");
  EXPECT_TRUE(d.if_not_exists);
  // With a single IF the word must not be taken as the index name, although the case above shows
  // that IF is a legal one. The words after it decide.
  auto e = std::get<CmdCreateIndex>(command("CREATE INDEX IF NOT EXISTS FOR (n:L) ON n.p").value);
  EXPECT_FALSE(e.name);
  EXPECT_TRUE(e.if_not_exists);

  // A node pattern without a label is refused. The search looks for two adjacent rules inside the
  // chain, so the rules around them can change without breaking this test.
  std::string c1 = chain(parse_err("CREATE INDEX FOR (n) ON n.p"));
  EXPECT_NE(c1.find("CreateIndex > CommandNodeOrRelationshipPattern"), std::string::npos) << c1;
}

TEST(Commands, FulltextAndVector) {
  // Fulltext and vector patterns carry an is_relationship flag instead of the node or relationship
  // variant that CREATE INDEX uses. A|B puts both labels in names.
  auto f = std::get<CmdCreateFulltextIndex>(
      command("CREATE FULLTEXT INDEX ft FOR (n:A|B) ON EACH [n.title, n.body]").value);
  EXPECT_EQ(f.pattern.names.size(), 2u);
  EXPECT_FALSE(f.pattern.is_relationship);
  EXPECT_EQ(f.properties.size(), 2u);
  // The fulltext form takes its properties as ON EACH [...], so the parenthesised list that CREATE
  // INDEX accepts is an error here.
  EXPECT_TRUE(fails("CREATE FULLTEXT INDEX ft FOR (n:A) ON (n.title)"));

  auto v = std::get<CmdCreateVectorIndex>(
      command("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.embedding) OPTIONS {indexConfig: {dimensions: 3, on: true}}")
          .value);
  ASSERT_TRUE(v.options);
  ASSERT_EQ(v.options->size(), 1u);
  // Option maps nest: the outer map has the single entry indexConfig, whose value is again a
  // vector of entries in written order, dimensions at 0 and on at 1.
  const auto& nested = std::get<std::vector<OptionEntry>>(v.options->at(0).value.value);
  EXPECT_EQ(std::get<int64_t>(nested.at(0).value.value), 3);
  EXPECT_EQ(std::get<bool>(nested.at(1).value.value), true);

  auto star = std::get<CmdCreateVectorIndex>(command("CREATE VECTOR INDEX v FOR (n:Doc) ON EACH [n.*]").value);
  // The wildcard n.* is kept as an ordinary property entry whose key text is "*".
  EXPECT_EQ(star.properties.at(0).key.text, "*");
  EXPECT_FALSE(star.options);
  auto empty = std::get<CmdCreateVectorIndex>(command("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {}").value);
  // OPTIONS {} gives a present but empty list, which stays distinct from the absent options of the
  // case above.
  ASSERT_TRUE(empty.options);
  EXPECT_TRUE(empty.options->empty());
  auto rel = std::get<CmdCreateVectorIndex>(command("CREATE VECTOR INDEX v FOR ()-[r:R]-() ON (r.e)").value);
  EXPECT_TRUE(rel.pattern.is_relationship);
  // A float is refused as an option value, while integers, booleans and nested maps were accepted
  // above.
  EXPECT_TRUE(fails("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {a: 1.5}"));
}

TEST(Commands, Constraints) {
  auto a = std::get<CmdCreateConstraint>(command("CREATE CONSTRAINT c FOR (n:P) REQUIRE n.id IS UNIQUE").value);
  const auto& c25 = std::get<ConstraintBodyC25>(a.body.value);
  // IS UNIQUE without NODE or a similar word is recorded as NotWritten rather than defaulting to
  // Node, even though the pattern is a node.
  EXPECT_EQ(std::get<ConstraintUnique>(c25.kind.value).entity, ConstraintEntity::NotWritten);

  auto k = std::get<CmdCreateConstraint>(command("CREATE CONSTRAINT FOR (n:P) REQUIRE (n.a, n.b) IS NODE KEY").value);
  const auto& kb = std::get<ConstraintBodyC25>(k.body.value);
  EXPECT_EQ(kb.properties.size(), 2u);
  EXPECT_EQ(std::get<ConstraintKey>(kb.kind.value).entity, ConstraintEntity::Node);

  auto nn = std::get<CmdCreateConstraint>(command("CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.x IS NOT NULL").value);
  EXPECT_TRUE(std::holds_alternative<ConstraintNotNull>(std::get<ConstraintBodyC25>(nn.body.value).kind.value));
  // A pattern with no arrowhead is Undirected; compare the Right that ]-> gives in the CreateIndex
  // test.
  EXPECT_EQ(std::get<CommandRelPattern>(nn.pattern.value).direction, RelationshipDirection::Undirected);

  auto t = std::get<CmdCreateConstraint>(command("CREATE CONSTRAINT FOR (n:P) REQUIRE n.age IS TYPED INTEGER").value);
  EXPECT_TRUE(std::holds_alternative<ConstraintType>(std::get<ConstraintBodyC25>(t.body.value).kind.value));
  // The :: spelling must give the same ConstraintType as IS TYPED.
  auto t2 = std::get<CmdCreateConstraint>(command("CREATE CONSTRAINT FOR (n:P) REQUIRE n.age :: STRING").value);
  EXPECT_TRUE(std::holds_alternative<ConstraintType>(std::get<ConstraintBodyC25>(t2.body.value).kind.value));

  auto d = std::get<CmdCreateConstraint>(
      command("CREATE CONSTRAINT FOR (n:P) REQUIRE age :: INTEGER, name :: STRING").value);
  // Bare property names, with no n. in front, select the other body type, which holds one pair per
  // name and type: age with INTEGER, name with STRING.
  EXPECT_EQ(std::get<ConstraintBodyDalq>(d.body.value).pairs.size(), 2u);
}

TEST(Commands, DropShowAdmin) {
  auto d = std::get<CmdDrop>(command("DROP INDEX idx IF EXISTS").value);
  EXPECT_EQ(d.kind, DropKind::Index);
  EXPECT_TRUE(d.if_exists);
  EXPECT_EQ(std::get<CmdDrop>(command("DROP CONSTRAINT c").value).kind, DropKind::Constraint);
  // DROP needs a name, unlike CREATE CONSTRAINT, which may leave it out.
  EXPECT_TRUE(fails("DROP CONSTRAINT"));

  auto s = std::get<CmdShowGraphShape>(command("SHOW CURRENT GRAPH SHAPE").value);
  EXPECT_FALSE(s.yield || s.return_body);
  auto y = std::get<CmdShowGraphShape>(command("SHOW CURRENT GRAPH SHAPE YIELD * WHERE x > 1 RETURN x").value);
  ASSERT_TRUE(y.yield);
  // YIELD * sets the all flag, and the WHERE that follows belongs to the yield, while RETURN is
  // stored beside it on the command.
  EXPECT_TRUE(y.yield->all);
  EXPECT_TRUE(y.yield->where);
  EXPECT_TRUE(y.return_body);
  auto items = std::get<CmdShowGraphShape>(command("show current graph shape yield a AS b, c").value);
  EXPECT_EQ(items.yield->items.size(), 2u);

  EXPECT_TRUE(std::holds_alternative<CmdMigrateDatabase>(command("migrate database").value));
  EXPECT_TRUE(std::holds_alternative<CmdVacuumDatabase>(command("VACUUM DATABASE").value));
  // CREATE ( is tried as a command first, then read as a query.
  EXPECT_TRUE(std::holds_alternative<StmtQuery>(parse_ok("CREATE (n)")[0].value));
}

// Property types, printed compactly: atom kind number, "!" for not-null,
// "L"/"L!" per list suffix, "<...>" for an inner type, "|" between parts.
std::string show_type(const PropertyType& t) {
  std::string s;
  for (std::size_t i = 0; i < t.parts.size(); ++i) {
    const auto& p = t.parts[i];
    if (i) s += "|";
    // The kind is printed as its enum number, so inserting or reordering kinds changes the shapes
    // expected below.
    s += std::to_string(static_cast<int>(p.atom.kind));
    if (p.atom.inner) s += "<" + show_type(**p.atom.inner) + ">";
    if (p.not_null) s += "!";
    // Each suffix holds only its own not-null flag. INTEGER NOT NULL LIST NOT NULL ARRAY prints 5,
    // then "!", then "L!" and "L".
    for (bool b : p.list_suffixes) s += b ? "L!" : "L";
  }
  return s;
}

// Gives the shape of a type, or "fail" when the text is not one whole type. Shapes start with a
// number, so the two can't be confused.
std::string type_of(std::string_view text) {
  auto r = parse_property_type_only(lex_ok(text));
  if (auto* t = std::get_if<PropertyType>(&r)) return show_type(*t);
  return "fail";
}

TEST(PropertyTypes, Shapes) {
  struct Case {
    const char* text;
    const char* shape;
  };
  // NOT NULL binds to the nearest part only: STRING | INTEGER NOT NULL is 4|5!. The prefix form
  // LIST<INTEGER> is an atom of kind 24 with an inner type, not an "L" suffix. Synonyms such as
  // INT and INTEGER share a number, but NODE and VERTEX keep separate ones.
  for (const auto& c : {
           Case{"INTEGER", "5"}, Case{"INT", "5"}, Case{"STRING | INTEGER NOT NULL", "4|5!"},
           Case{"INTEGER!", "5!"}, Case{"INTEGER NOT NULL LIST NOT NULL ARRAY", "5!L!L"},
           Case{"LIST<INTEGER>", "24<5>"}, Case{"ARRAY<INTEGER>", "24<5>"}, Case{"ANY", "35"},
           Case{"ANY<INTEGER | FLOAT>", "35<5|7>"}, Case{"ANY VALUE", "34"}, Case{"ANY VALUE<STRING>", "34<4>"},
           Case{"ANY PROPERTY VALUE", "33"}, Case{"TIME WITH TIMEZONE", "13"}, Case{"TIME WITH TIME ZONE", "13"},
           Case{"TIMESTAMP WITHOUT TIME ZONE", "16"}, Case{"VARCHAR", "3"}, Case{"NODE", "19"}, Case{"VERTEX", "20"},
           Case{"LIST<LIST<INTEGER>>", "24<24<5>>"}, Case{"SIGNED INTEGER", "6"}, Case{"LOCAL DATETIME", "10"},
           Case{"ANY EDGE", "31"}, Case{"PROPERTY VALUE", "27"}, Case{"BOOL", "2"},
           // Not whole types:
           Case{"TIME", "fail"}, Case{"TIMESTAMP", "fail"}, Case{"DATETIME", "fail"}, Case{"SIGNED", "fail"},
           Case{"PROPERTY", "fail"}, Case{"LIST<>", "fail"}, Case{"LIST INTEGER", "fail"},
           Case{"ANY PROPERTY", "fail"}, Case{"INTEGER |", "fail"}, Case{"INTEGER NOT 5", "fail"}}) {
    EXPECT_EQ(type_of(c.text), c.shape) << c.text;
  }
}

TEST(PropertyTypes, FailureKinds) {
  // TIME alone: the leaf atoms fail and are reported as TypeAtomLeaf.
  auto r = parse_property_type_only(lex_ok("TIME"));
  ASSERT_TRUE(std::holds_alternative<GrammarError>(r));
  std::string c = chain(std::get<GrammarError>(r));
  // Only the first 17 characters are compared: the outer rule and the start of the next rule's
  // name.
  EXPECT_EQ(c.substr(0, 17), "TypePart > TypeAt") << c;
}

}  // namespace
}  // namespace dalq::test
