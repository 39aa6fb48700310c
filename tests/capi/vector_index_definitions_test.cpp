// Vector index definitions through the C interface: what CREATE VECTOR
// INDEX accepts and records, what it refuses (leaving nothing behind), DROP
// INDEX, and the shapes and refusals of the query procedures.
#include <gmock/gmock.h>

#include "vector_fixture.h"

namespace capi_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shared graph for the definition and procedure tests. Nodes get ids in creation order, so a is 1,
// b is 2, c is 3, o is 4, and the x and y nodes are 5 and 6. Error texts below name nodes by these
// ids, so adding or reordering nodes here breaks them. The x and y nodes carry no e, so an index
// on Doc.e holds just a, b and c.
class VectorDefinitionTest : public VectorDbTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, because write needs the database it prepares.
    VectorDbTest::SetUp();
    write("CREATE (:Doc {name: 'a', e: [1.0, 0.0, 0.0]}), (:Doc {name: 'b', e: [0.0, 1.0, 0.0]}), "
          "(:Doc {name: 'c', e: [0.6, 0.8, 0.0]}), (:Other {name: 'o', e: [1.0, 0.0, 0.0]}), "
          "(:Doc {name: 'x'})-[:R {e: [1.0, 1.0, 0.0]}]->(:Doc {name: 'y'})");
  }
};

TEST_F(VectorDefinitionTest, AcceptedDefinitionsAreRecordedAndBuilt) {
  // Keys with dots need backticks to parse as map keys. The prefixed names used here and the bare
  // ones used for index r below reach the same settings.
  write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {`vector.dimensions`: 3, "
        "`vector.similarity_function`: 'euclidean', `vector.hnsw.m`: 8, `vector.hnsw.ef_search`: 200}}");
  EXPECT_EQ(catalog("v", "entity_kind"), "NODE");
  EXPECT_EQ(catalog("v", "labels_json"), "[\"Doc\"]");
  EXPECT_EQ(catalog("v", "properties_json"), "[\"e\"]");
  // The metric is stored under its canonical name: 'euclidean' goes in and l2 comes out.
  EXPECT_EQ(catalog("v", "metric"), "l2");
  // Only the hnsw settings land in this JSON. The dimensions and the metric are left out of it,
  // and the two keys keep the order the statement gave them.
  EXPECT_EQ(catalog("v", "sidecar_options_json"), "{\"vector.hnsw.m\":8,\"vector.hnsw.ef_search\":200}");
  EXPECT_EQ(catalog("v", "cache_policy"), "none");
  EXPECT_EQ(catalog("v", "state"), "ONLINE");
  EXPECT_EQ(catalog("v", "generation"), "1");
  // The token carries the generation, here 1 padded to sixteen digits, and the sidecar's file name
  // is built around that token.
  EXPECT_EQ(catalog("v", "sidecar_token"), "g0000000000000001");
  EXPECT_EQ(catalog("v", "failure_message"), "<null>");
  // An empty queue together with ONLINE shows that the build ran within the CREATE statement, not
  // at some later write or query.
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_dirty"), 0);
  EXPECT_EQ(sidecar_files("v"), std::vector<std::string>{"index-g0000000000000001.usearch"});

  // The pattern has no direction, and the R edge from x to y supplies the one vector to build
  // from.
  write("CREATE VECTOR INDEX r FOR ()-[r:R]-() ON (r.e) OPTIONS {indexConfig: {dimensions: 3, "
        "similarity_function: 'dot'}}");
  EXPECT_EQ(catalog("r", "entity_kind"), "RELATIONSHIP");
  EXPECT_EQ(catalog("r", "metric"), "dot");
  EXPECT_EQ(catalog("r", "state"), "ONLINE");

  // An embedder-backed index waits for its embedder.
  write("CREATE VECTOR INDEX t FOR (n:Doc) ON EACH [n.name, n.body] OPTIONS {indexConfig: {dimensions: 3, "
        "embedder: 'words', embedder_fingerprint: 'v2', cache_policy: 'best_effort'}}");
  EXPECT_EQ(catalog("t", "embedder"), "words");
  EXPECT_EQ(catalog("t", "embedder_fingerprint"), "v2");
  EXPECT_EQ(catalog("t", "cache_policy"), "best_effort");
  EXPECT_EQ(catalog("t", "state"), "NEEDS_EMBEDDER");
  // The count is six although just five nodes are Doc: the queue also takes the Other node, so it
  // is filled without looking at labels.
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_dirty WHERE index_name = 't'"), 6);  // every node

  // IF NOT EXISTS on an existing name changes nothing.
  write("CREATE VECTOR INDEX v IF NOT EXISTS FOR (n:Other) ON (n.e) OPTIONS {indexConfig: {dimensions: 5}}");
  // The ignored definition named another label and five dimensions. Node o holds a vector of
  // three, so a build of that definition would have failed; the write going through shows that
  // none was tried.
  EXPECT_EQ(catalog("v", "labels_json"), "[\"Doc\"]");
  EXPECT_EQ(catalog("v", "generation"), "1");
}

// Every refusal leaves no catalog row, no queue row and no sidecar.
TEST_F(VectorDefinitionTest, RefusedDefinitionsLeaveNothing) {
  // One refused statement and the opening of the message it must give. Where the message ends in a
  // parser's own text, as for 'nope', the expected part stops before it.
  struct Case {
    std::string options_or_statement;
    std::string error;
  };
  // Shared head of most cases, so that each one differs only in its OPTIONS map. Cases that need
  // another source property list spell out the whole statement.
  const std::string on = "CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS ";
  // The cases cover each stage that can refuse: the dimension bounds (65537 is the first value
  // over the limit), unsupported names, malformed JSON options, the number of source properties,
  // and last the errors that only the build itself finds.
  const std::vector<Case> cases = {
      {on + "{indexConfig: {similarity_function: 'cosine'}}",
       "vector index OPTIONS indexConfig.dimensions must be positive"},
      // Bounded: the index reserves room for its vectors when it is made.
      {on + "{indexConfig: {dimensions: 65537}}",
       "vector index OPTIONS indexConfig.dimensions must be at most 65536, not 65537"},
      {on + "{indexConfig: {dimensions: 1099511627776}}",
       "vector index OPTIONS indexConfig.dimensions must be at most 65536, not 1099511627776"},
      {on + "{indexConfig: {dimensions: 4611686018427387904}}",
       "vector index OPTIONS indexConfig.dimensions must be at most 65536, not 4611686018427387904"},
      {on + "{indexConfig: {dimensions: 3, similarity_function: 'manhattan'}}",
       "unsupported vector metric 'manhattan'; supported metrics are cosine, l2, and dot"},
      {on + "{indexConfig: {dimensions: 3, scalar_kind: 'f16'}}",
       "unsupported vector scalar_kind 'f16'; supported scalar_kind is f32"},
      {on + "{indexConfig: {dimensions: 3, sidecar_engine: 'faiss'}}",
       "unsupported vector sidecar_engine 'faiss'; supported sidecar_engine is usearch"},
      {on + "{indexConfig: {dimensions: 3, embedder: 'e', cache_policy: 'sometimes'}}",
       "unsupported vector cache_policy 'sometimes'; supported policies are none, best_effort, and required"},
      {on + "{indexConfig: {dimensions: 3, embedder: 'e', cache_engine: 'lz'}}",
       "unsupported vector cache_engine 'lz'; supported cache_engine is row_blob_v1"},
      {on + "{indexConfig: {dimensions: 3, embedder: 'e', cache_schema_version: 0}}",
       "vector cache_schema_version must be positive"},
      {on + "{indexConfig: {dimensions: 3, sidecar_options_json: '[1]'}}",
       "sidecar_options_json must be a JSON object"},
      {on + "{indexConfig: {dimensions: 3, sidecar_options_json: 'nope'}}", "sidecar_options_json: "},
      {on + "{indexConfig: {dimensions: 3, embedder: 'e', cache_options_json: '1'}}",
       "cache_options_json must be a JSON object"},
      {"CREATE VECTOR INDEX v FOR (n:Doc) ON EACH [n.*] OPTIONS {indexConfig: {dimensions: 3}}",
       "stored vector index 'v' requires exactly one vector source property"},
      {"CREATE VECTOR INDEX v FOR (n:Doc) ON EACH [n.a, n.b] OPTIONS {indexConfig: {dimensions: 3}}",
       "stored vector index 'v' requires exactly one vector source property"},
      // Options out of range are found when the sidecar is built; the
      // failed build marks the index FAILED, and the rollback takes even that.
      {on + "{indexConfig: {dimensions: 3, sidecar_options_json: '{\"hnsw_m\": 16, \"connectivity\": 700}'}}",
       "vector index option vector.hnsw.m must be between 1 and 512"},
      {on + "{indexConfig: {dimensions: 3, `vector.hnsw.ef_search`: 0}}",
       "vector index option vector.hnsw.ef_search must be between 1 and 3200"},
      {on + "{indexConfig: {dimensions: 3, sidecar_options_json: '{\"expansionSearch\": 12.5}'}}",
       "vector index option vector.hnsw.ef_search must be an integer"},
      // A stored vector of the wrong length fails the first build.
      {on + "{indexConfig: {dimensions: 4}}", "vector index 'v' received 3 dimensions for node 1 but the index expects 4"},
  };
  // All cases run in one database and reuse the name v, so a row left by one case would also
  // disturb those after it. The statement is printed on failure to tell which case broke.
  for (const Case& c : cases) {
    // The message stands as it is: no parameter is involved.
    EXPECT_THAT(run(c.options_or_statement), StartsWith(c.error)) << c.options_or_statement;
    EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_index_catalog"), 0) << c.options_or_statement;
    EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_dirty"), 0) << c.options_or_statement;
  }

  // The same name now works, so the refusals did not reserve it. Repeating the statement without
  // IF NOT EXISTS must fail and leave the generation at 1.
  write(on + "{indexConfig: {dimensions: 3}}");
  EXPECT_EQ(run(on + "{indexConfig: {dimensions: 3}}"), "vector index 'v' already exists");
  EXPECT_EQ(catalog("v", "generation"), "1");

  // A value that is no vector fails the build with the decoding message.
  write("CREATE (:Img {e: 'not a vector'})");
  // The six nodes of the set-up come first, so the new Img node has id 7.
  EXPECT_THAT(run("CREATE VECTOR INDEX i FOR (n:Img) ON (n.e) OPTIONS {indexConfig: {dimensions: 3}}"),
              HasSubstr("vector index 'i' requires a numeric list or vector for node 7; found string"));
  EXPECT_EQ(catalog("i", "state"), "<none>");
}

// A plain TEST, since the fixture works on a database file and this case needs one without.
TEST(VectorDefinitionMemoryTest, InMemoryDatabasesHaveNoVectorIndexes) {
  DalqDatabase* db = nullptr;
  // A null path opens an in-memory database.
  ASSERT_EQ(dalq_open(nullptr, &db, nullptr), DALQ_OK);
  char* err = nullptr;
  EXPECT_EQ(dalq_run(db, "CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 3}}", &err),
            DALQ_EERR);
  // The message is taken before err is handed to the next call, which writes to the same pointer.
  EXPECT_THAT(take_err(err), HasSubstr("CREATE VECTOR INDEX requires a file-backed database; in-memory databases "
                                       "cannot keep a usearch sidecar"));
  DalqResultTable* t = nullptr;
  EXPECT_EQ(dalq_exec_one(db, "CALL db.index.vector.queryNodes('v', 3, [1.0, 0.0, 0.0]) YIELD node RETURN node", &t,
                          &err),
            DALQ_EERR);
  EXPECT_THAT(take_err(err), HasSubstr("db.index.vector.queryNodes requires a file-backed database with a usearch "
                                       "sidecar"));
  dalq_close(db);
}

TEST_F(VectorDefinitionTest, DropIndexRemovesRowsAndSidecar) {
  write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 3}}");
  // This index has an embedder that is not there, so its queue rows stay pending. That gives DROP
  // INDEX something to remove from the queue; v was drained when it was built.
  write("CREATE VECTOR INDEX t FOR (n:Doc) ON (n.name) OPTIONS {indexConfig: {dimensions: 3, embedder: 'e'}}");
  RawDb raw(path_.str());
  // No embedder runs here to fill the cache, so a row for t is put in by hand through a separate
  // connection to the same file. An empty string from exec means success.
  ASSERT_EQ(raw.exec("INSERT INTO dalq_vector_embedding_row_cache(index_name, entity_kind, entity_id, source_hash, "
                     "vector_blob, encoding) VALUES ('t', 'NODE', 1, 'h', x'00000000', 'f32_le_v1')"),
            "");
  // Checked before the drop, so that the directory's absence afterwards proves it was removed.
  ASSERT_TRUE(std::filesystem::exists(index_dir("v")));
  write("DROP INDEX v");
  write("DROP INDEX t");
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_index_catalog"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_dirty"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM dalq_vector_embedding_row_cache"), 0);
  EXPECT_FALSE(std::filesystem::exists(index_dir("v")));
  EXPECT_THAT(error_of("CALL db.index.vector.queryNodes('v', 1, [1.0, 0.0, 0.0]) YIELD node RETURN node"),
              HasSubstr("vector index 'v' does not exist"));
  // With IF EXISTS, dropping a name that is already gone succeeds.
  write("DROP INDEX v IF EXISTS");
}

// The rows a RETURN after the call shapes, the search count (the call's k,
// never a LIMIT) and the refused shapes and arguments.
TEST_F(VectorDefinitionTest, ProcedureShapesAndArguments) {
  write("CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {dimensions: 3}}");
  write("CREATE VECTOR INDEX r FOR ()-[r:R]-() ON (r.e) OPTIONS {indexConfig: {dimensions: 3}}");
  // Ends after the index name; each use appends k, the query vector and the rest of the call.
  const std::string call = "CALL db.index.vector.queryNodes('v', ";
  // Without a RETURN: the node and the score, best first.
  const nlohmann::json all = rows(call + "2, [1.0, 0.0, 0.0]) YIELD node, score");
  // A failed query yields something other than an array, so this stops the test before the rows
  // are indexed and prints what came back.
  ASSERT_TRUE(all.is_array()) << all;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0][0]["properties"]["name"], "a");
  EXPECT_EQ(all[1][0]["properties"]["name"], "c");
  // The vectors have length one, so for c = [0.6, 0.8, 0.0] the score is 1.0 * 0.6 + 0.0 * 0.8 =
  // 0.6. By the same sum a scores 1 and b scores 0, which is why b is not among the best two.
  EXPECT_NEAR(all[1][1].get<double>(), 0.6, 1e-6);

  // Columns follow the RETURN and not the YIELD: the score is now in column 0 and the node in
  // column 1.
  const nlohmann::json aliased = rows(call + "3, [1.0, 0.0, 0.0]) YIELD node, score RETURN score AS s, node AS n");
  ASSERT_EQ(aliased.size(), 3u);
  EXPECT_NEAR(aliased[0][0].get<double>(), 1.0, 1e-6);
  EXPECT_EQ(aliased[0][1]["properties"]["name"], "a");

  // k neighbours are searched; a larger LIMIT does not widen the search.
  EXPECT_EQ(rows(call + "2, [1.0, 0.0, 0.0]) YIELD node RETURN node LIMIT 10").size(), 2u);
  EXPECT_EQ(rows(call + "3, [1.0, 0.0, 0.0]) YIELD node RETURN node LIMIT 1").size(), 1u);
  // SKIP passes over the first of the k rows.
  const nlohmann::json skipped = rows(call + "2, [1.0, 0.0, 0.0]) YIELD node, score RETURN score SKIP 1");
  // Of the two rows, a with 1.0 is skipped and c with 0.6 remains.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NEAR(skipped[0][0].get<double>(), 0.6, 1e-6);
  // The one row found is skipped and nothing replaces it, though the index holds three vectors.
  EXPECT_EQ(rows(call + "1, [1.0, 0.0, 0.0]) YIELD node, score RETURN score SKIP 1").size(), 0u);
  EXPECT_EQ(rows(call + "0, [1.0, 0.0, 0.0]) YIELD node RETURN node").size(), 1u);  // k 0 asks for one

  const nlohmann::json rel =
      rows("CALL db.index.vector.queryRelationships('r', 1, [1.0, 1.0, 0.0]) YIELD relationship, score");
  ASSERT_EQ(rel.size(), 1u) << rel;
  EXPECT_EQ(rel[0][0]["type"], "R");

  JsonParams p;
  // Both k and the vector can be bound. Against [0.0, 1.0, 0.0] b scores 1 and c 0.8, so b is the
  // single answer.
  p.set("q", {0.0, 1.0, 0.0}).set("k", 1);
  const nlohmann::json by_param = rows(call + "$k, $q) YIELD node RETURN node", p.get());
  ASSERT_EQ(by_param.size(), 1u) << by_param;
  EXPECT_EQ(by_param[0][0]["properties"]["name"], "b");

  // A refused call and a part of its message that must appear.
  struct Refusal {
    std::string statement;
    std::string error;
  };
  // Besides bad arguments, these cover a RETURN shape the procedure does not take, an unknown
  // index, and each procedure pointed at an index of the other entity kind.
  const std::vector<Refusal> refusals = {
      {call + "2, [1.0, 0.0]) YIELD node RETURN node",
       "vector index 'v' received 2 dimensions for query but the index expects 3"},
      {call + "2, ['x', 1.0, 0.0]) YIELD node RETURN node", "db.index.vector.queryNodes query list item is not supported"},
      {call + "2, null) YIELD node RETURN node",
       "db.index.vector.queryNodes query must be a string literal, bound string parameter, numeric list literal, or "
       "bound numeric list parameter"},
      {call + "2, true) YIELD node RETURN node", "query must be a string literal"},
      {call + "2, 'text') YIELD node RETURN node",
       "vector index 'v' requires a numeric list/vector query or OPTIONS indexConfig.embedder for query text"},
      {call + "-1, [1.0, 0.0, 0.0]) YIELD node RETURN node",
       "db.index.vector.queryNodes numberOfNearestNeighbours must be a non-negative integer literal"},
      {call + "2, [1.0, 0.0, 0.0]) YIELD node, score RETURN DISTINCT node",
       "db.index.vector.queryNodes RETURN currently does not support DISTINCT or ORDER BY"},
      {"CALL db.index.vector.queryNodes('nope', 2, [1.0, 0.0, 0.0]) YIELD node RETURN node",
       "vector index 'nope' does not exist"},
      {"CALL db.index.vector.queryNodes('r', 2, [1.0, 0.0, 0.0]) YIELD node RETURN node",
       "vector index 'r' indexes relationships, but this query expects a node index"},
      {"CALL db.index.vector.queryRelationships('v', 2, [1.0, 0.0, 0.0]) YIELD relationship RETURN relationship",
       "vector index 'v' indexes nodes, but this query expects a relationship index"},
  };
  // The match is on a substring, which lets the case with true name just the tail of the longer
  // message expected for null.
  for (const Refusal& r : refusals) EXPECT_THAT(error_of(r.statement), HasSubstr(r.error)) << r.statement;
  JsonParams bad;
  // A bound list is held to the same rule as a literal one: a string among the numbers refuses the
  // query.
  bad.set("q", {1.0, "x", 0.0});
  EXPECT_THAT(error_of(call + "2, $q) YIELD node RETURN node", bad.get()), HasSubstr("query"));
}

}  // namespace
}  // namespace capi_test
