// Command analysis: index and constraint definitions, vector index options,
// DROP and SHOW CURRENT GRAPH SHAPE.
#include <gtest/gtest.h>

#include "analyzer_test_util.h"

namespace dalq::test {
namespace {

// Runs whole command texts through the parser and analyzer and checks the command structures or
// the error texts that come out. Successful cases go through command_of, which insists on exactly
// one statement holding a command, and vector_options builds on it to test an OPTIONS map by
// itself. Failing cases go to analyze_err and mostly compare the complete error string, so an
// unexpected position or a second report also fails the test.
AnalyzedCommand command_of(const std::string& text) {
  auto s = analyze_ok(text);
  // The size is tested first, so s[0] is not read from the empty vector that analyze_ok returns
  // after an error.
  if (s.size() != 1 || !std::holds_alternative<statement::Command>(s[0].v)) {
    ADD_FAILURE() << "not one command: " << text;
    return {};
  }
  return std::get<statement::Command>(s[0].v).command;
}

// Wraps the options in a fixed, valid command, so that the options alone decide the result. The
// argument has to bring its own braces.
command::VectorIndexOptions vector_options(const std::string& options) {
  auto c = command_of("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.embedding) OPTIONS " + options);
  return std::get<command::CreateVectorIndex>(c.v).options;
}

// Ends in a newline with no location after it. Being compared whole, it also asserts that the
// report has no position. Fulltext indexes share this text.
const char* kIndexMismatch =
    "Error: The name of the node / relationship variable in command 'CREATE INDEX ...' differs "
    "between definition and when used for property lookup\n";
const char* kConstraintMismatch =
    "Error: The name of the node / relationship variable in command 'CREATE CONSTRAINT ...' "
    "differs between definition and when used for property lookup\n";
const char* kNeedsEmbedder =
    "Error: CREATE VECTOR INDEX cache_policy other than 'none' requires an embedder; stored "
    "vector indexes use the indexed property as the durable rebuild source\n";

TEST(AnalyzerCommand, PropertyIndexes) {
  auto c = command_of("CREATE INDEX idx IF NOT EXISTS FOR (n:Person) ON (n.name)");
  const auto& ci = std::get<command::CreateIndex>(c.v);
  EXPECT_EQ(ci.name, std::optional<std::string>("idx"));
  EXPECT_EQ(ci.pattern.label_or_type, "Person");
  EXPECT_EQ(ci.pattern.kind, EntityKind::Node);
  EXPECT_EQ(ci.property, "name");
  EXPECT_TRUE(ci.existence.if_not_exists);

  // The variable is declared as n but the property is looked up on m.
  EXPECT_EQ(analyze_err("CREATE INDEX FOR (n:Person) ON (m.name)"), kIndexMismatch);
  // Column 33 is the n of the first property, just inside the parenthesis after ON.
  const std::string several = "Error: CREATE INDEX on several properties is not supported yet\n  \u256d\u2500[:1:33]";
  EXPECT_EQ(analyze_err("CREATE INDEX FOR (n:Person) ON (n.a, n.b)").substr(0, several.size()), several);
}

TEST(AnalyzerCommand, FulltextIndexes) {
  auto c = command_of("CREATE FULLTEXT INDEX ft FOR (n:A|B) ON EACH [n.title, n.body]");
  const auto& f = std::get<command::CreateFulltextIndex>(c.v);
  EXPECT_EQ(f.properties, (std::vector<std::string>{"title", "body"}));
  EXPECT_EQ(f.pattern.labels_or_types, (std::vector<std::string>{"A", "B"}));
  // With no OPTIONS in the text, the analyzer name falls back to "standard".
  EXPECT_EQ(f.analyzer, "standard");
  // One report per property with the wrong variable.
  EXPECT_EQ(analyze_err("CREATE FULLTEXT INDEX ft FOR (n:A) ON EACH [m.title, m.body]"),
            std::string(kIndexMismatch) + kIndexMismatch);
}

TEST(AnalyzerCommand, VectorIndexOptionsAreNormalised) {
  // Settings nested under indexConfig and prefixed with "vector." reach the same fields as the
  // short names used below, and the metric 'EUCLIDEAN' is stored as "l2".
  auto o = vector_options(
      "{indexConfig: {`vector.dimensions`: 3, `vector.similarity_function`: 'EUCLIDEAN'}}");
  // Comparing whole structures means that each field not set here must have kept its default.
  command::VectorIndexOptions expected;
  expected.dimensions = 3;
  expected.metric = "l2";
  EXPECT_EQ(o, expected);

  // Option keys ignore case. The repeat in capitals neither replaces the 3 nor raises a duplicate
  // key error.
  EXPECT_EQ(vector_options("{dimensions: 3, DIMENSIONS: 4}").dimensions, 3u);
  // A quoted number is not converted: the dimension stays 0, and no error is raised.
  EXPECT_EQ(vector_options("{dimensions: '3'}").dimensions, 0u);
  // Metric names ignore case too. Some are aliases, such as this one for "dot", while 'Hamming' is
  // merely lowercased.
  EXPECT_EQ(vector_options("{metric: 'Max_Inner_Product'}").metric, "dot");
  EXPECT_EQ(vector_options("{similarity_function: 'Hamming'}").metric, "hamming");

  // Naming an embedder is enough to turn the cache policy to "required". Asking for that policy
  // without an embedder is the error checked below.
  auto emb = vector_options("{embedder: 'e1'}");
  EXPECT_EQ(emb.embedder, std::optional<std::string>("e1"));
  EXPECT_EQ(emb.cache_policy, "required");
  EXPECT_EQ(vector_options("{embedder: 'e1', cache_policy: 'required'}").cache_policy, "required");
  EXPECT_EQ(analyze_err("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {cache_policy: 'required'}"),
            kNeedsEmbedder);

  EXPECT_EQ(vector_options("{`vector.hnsw.m`: 16, `vector.hnsw.ef_search`: 64}").sidecar_options_json,
            "{\"vector.hnsw.m\":16,\"vector.hnsw.ef_search\":64}");
  // A sidecar text with content replaces the collected vector.hnsw settings; the two are not
  // merged.
  EXPECT_EQ(vector_options("{`vector.hnsw.m`: 16, sidecar_options_json: '{\"a\":1}'}")
                .sidecar_options_json,
            "{\"a\":1}");
  // An empty object counts as not given, even with spaces around it, so the collected setting
  // survives.
  EXPECT_EQ(vector_options("{`vector.hnsw.m`: 16, sidecar_options_json: ' {} '}").sidecar_options_json,
            "{\"vector.hnsw.m\":16}");
  EXPECT_EQ(vector_options("{sidecarOptionsJson: '{\"b\":2}'}").sidecar_options_json, "{\"b\":2}");
}

TEST(AnalyzerCommand, Constraints) {
  // IS NOT NULL over several properties is split into one requirement per property, each with the
  // not-null flag set and no type.
  auto c = command_of("CREATE CONSTRAINT c FOR (n:A) REQUIRE (n.a, n.b) IS NOT NULL");
  const auto& cc = std::get<command::CreateConstraint>(c.v);
  ASSERT_EQ(cc.requirements.size(), 2u);
  EXPECT_EQ(cc.requirements[0],
            command::ConstraintRequirement(command::PropertyRequirement{"a", true, std::nullopt}));
  EXPECT_EQ(cc.requirements[1],
            command::ConstraintRequirement(command::PropertyRequirement{"b", true, std::nullopt}));
  // Just m.b uses the wrong variable, so exactly one report is expected.
  EXPECT_EQ(analyze_err("CREATE CONSTRAINT c FOR (n:A) REQUIRE (n.a, m.b) IS NOT NULL"),
            kConstraintMismatch);

  // Uniqueness holds for the combination of values, so here the two properties stay together in
  // one requirement instead of being split.
  auto u = command_of("CREATE CONSTRAINT FOR (n:A) REQUIRE (n.a, n.b) IS UNIQUE");
  EXPECT_EQ(std::get<command::CreateConstraint>(u.v).requirements.at(0),
            command::ConstraintRequirement(command::CompositeRequirement{1, {"a", "b"}}));

  // The type and NOT NULL end up in the same requirement: the flag is true and the third field,
  // empty in the cases above, is filled.
  auto t = command_of("CREATE CONSTRAINT FOR (n:A) REQUIRE n.a IS :: INTEGER NOT NULL");
  EXPECT_EQ(std::get<command::CreateConstraint>(t.v).requirements.at(0),
            command::ConstraintRequirement(command::PropertyRequirement{"a", true, 1}));
  // Neither a choice between types nor a not-null mark on a list's element type is accepted.
  EXPECT_EQ(analyze_err("CREATE CONSTRAINT FOR (n:A) REQUIRE n.a IS :: INTEGER | STRING"),
            "Error: Not supported yet\n");
  EXPECT_EQ(analyze_err("CREATE CONSTRAINT FOR (n:A) REQUIRE n.a IS :: LIST<INTEGER NOT NULL>"),
            "Error: Not supported yet\n");
}

TEST(AnalyzerCommand, DropShowAndAdministration) {
  auto d = command_of("DROP INDEX idx IF EXISTS");
  const auto& drop = std::get<command::Drop>(d.v);
  EXPECT_EQ(drop.target, command::DropTarget::Index);
  EXPECT_EQ(drop.name, "idx");
  EXPECT_TRUE(drop.if_exists);
  EXPECT_EQ(std::get<command::Drop>(command_of("DROP CONSTRAINT c").v).target,
            command::DropTarget::Constraint);

  // YIELD * has its own alternative, distinct from a list of items, and the RETURN part is kept
  // separately as a projection.
  auto s = command_of("SHOW CURRENT GRAPH SHAPE YIELD * RETURN surface, tag");
  const auto& show = std::get<command::ShowCurrentGraphShape>(s.v);
  EXPECT_TRUE(std::holds_alternative<command::YieldAll>(show.yield));
  ASSERT_TRUE(show.projection.has_value());
  EXPECT_EQ(show.projection->exprs, (std::vector<AnalyzedExpr>{var("surface"), var("tag")}));

  auto items = command_of(
      "SHOW CURRENT GRAPH SHAPE YIELD surface AS s, tag WHERE s = 'node' RETURN (s)");
  const auto& show2 = std::get<command::ShowCurrentGraphShape>(items.v);
  const auto& yi = std::get<std::vector<command::YieldItem>>(show2.yield);
  ASSERT_EQ(yi.size(), 2u);
  EXPECT_EQ(yi[0].alias, std::optional<std::string>("s"));
  EXPECT_TRUE(show2.where_.has_value());
  // An item written in parentheses is named after its source text, as in a query's RETURN, while
  // the bare surface and tag above stay unnamed.
  EXPECT_EQ(std::get<AliasE>(show2.projection->exprs.at(0).v).name, "(s)");

  EXPECT_EQ(command_of("MIGRATE DATABASE").form(), 6u);
  EXPECT_EQ(command_of("VACUUM DATABASE").form(), 7u);
}

}  // namespace
}  // namespace dalq::test
