// Snippet builders, operators and read snippets, checked by running the SQL
// they produce on SQLite with the registered functions.
#include <gtest/gtest.h>

#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/read_snippets.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_operators.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "sqlgen_harness.h"

namespace dalq {
namespace {

using sqlgen_test::SqlHarness;

// Quotes the text as an SQL string and wraps it as a JSON value blob. Despite the name it is also
// used for maps such as {"k":"v"}.
std::string json_list(const char* json) { return sql_json_value_blob(quote_sql_string(json)); }

// Gives each test its own harness, and so its own database state. SqlgenGraph below derives from
// it and adds rows.
class SqlgenSnippets : public ::testing::Test {
 protected:
  SqlHarness h;
};

TEST_F(SqlgenSnippets, ListIndexAndSubscript) {
  // Six elements, so a negative index i means position 6 + i: -4 is position 2, which holds 30,
  // and -7 is position -1, out of range. Index -1 also gives NULL, but because the last element is
  // null. Elements 3 and 4 check that true becomes the Boolean blob and a nested list a JSON
  // value.
  const std::string l = "'[10,20,30,true,[1],null]'";
  struct Case {
    const char* index;
    const char* out;
  };
  const Case cases[] = {{"-1", "NULL"}, {"-4", "i:30"}, {"0", "i:10"}, {"6", "NULL"},
                        {"-7", "NULL"}, {"3", "b:01"},  {"4", "j:[1]"}};
  for (const auto& c : cases) EXPECT_EQ(h.eval(sql_list_index(l, c.index)), c.out) << c.index;
  // A map or text that is not JSON gives NULL, so one bad value does not stop the whole query with
  // an SQL error.
  EXPECT_EQ(h.eval(sql_list_index("'{\"a\":1}'", "0")), "NULL");
  EXPECT_EQ(h.eval(sql_list_index("'not json'", "0")), "NULL");
  // Subscript takes the value's JSON form, so stored lists and JSON blobs work.
  auto stored = *sql_canonical_property_literal(IntListV{{10, 20, 30}});
  EXPECT_EQ(h.eval(sql_subscript(stored.sql, "-1")), "i:30");
  EXPECT_EQ(h.eval(sql_subscript(json_list("{\"k\":\"v\"}"), "'k'")), "t:v");
  EXPECT_EQ(h.eval(sql_subscript_json(json_list("{\"k\":[2]}"), "'k'")), "j:[2]");
  EXPECT_EQ(h.eval(sql_subscript(stored.sql, "NULL")), "NULL");
}

TEST_F(SqlgenSnippets, ListSliceArguments) {
  // The last two arguments are 0 for the left-out start and 1 for the given end. They let the
  // function tell a missing bound from a bound whose value is NULL. Every operand is pasted in
  // parentheses, which keeps a compound expression together.
  EXPECT_EQ(sql_list_slice("x", std::nullopt, "2"), "dalq_cypher_list_slice((x), (NULL), (2), 0, 1)");
  EXPECT_EQ(sql_substring("s", "1"), "dalq_cypher_substring((s), (1))");
}

TEST_F(SqlgenSnippets, Split) {
  // A trailing separator yields a final empty text. An empty separator leaves the text whole, and
  // an empty text gives a list of one empty text, not an empty list.
  EXPECT_EQ(h.eval(sql_split("'a,b,'", "','")), "j:[\"a\",\"b\",\"\"]");
  EXPECT_EQ(h.eval(sql_split("'abc'", "''")), "j:[\"abc\"]");
  EXPECT_EQ(h.eval(sql_split("NULL", "','")), "NULL");
  EXPECT_EQ(h.eval(sql_split("''", "','")), "j:[\"\"]");
}

TEST_F(SqlgenSnippets, BooleanConversions) {
  EXPECT_EQ(h.eval(sql_bool_blob_to_truth("X'01'")), "i:1");
  EXPECT_EQ(h.eval(sql_bool_blob_to_truth("X'00'")), "i:0");
  // The integer 1 is not a stored Boolean, so it converts to NULL and not to true.
  EXPECT_EQ(h.eval(sql_bool_blob_to_truth("1")), "NULL");
  EXPECT_EQ(h.eval(sql_truth_to_bool_blob("1 = 1")), "b:01");
  EXPECT_EQ(h.eval(sql_truth_to_bool_blob("NULL")), "NULL");
  // Concatenating NULL onto the tag byte gives NULL, so a missing value does not turn into a blob
  // holding just a tag.
  EXPECT_EQ(h.eval(sql_tagged_blob(0x80, "NULL")), "NULL");
  // The id follows the tag byte as decimal text, not as a binary number: for 7 the blob is the
  // bytes 80 37.
  EXPECT_EQ(sql_node_ref_blob("7"), "CAST(X'80' || (CAST((7) AS TEXT)) AS BLOB)");
}

TEST_F(SqlgenSnippets, PushJoinClause) {
  std::optional<std::string> from;
  std::vector<std::string> joins, wheres;
  // The first source becomes the FROM item, which has no ON clause, so its condition c1 has to go
  // to the WHERE list. Later sources become joins: s3 keeps its condition in ON, and s2, which has
  // none, is a bare JOIN.
  push_join_clause(from, joins, wheres, "s1", "c1");
  push_join_clause(from, joins, wheres, "s2", std::nullopt);
  push_join_clause(from, joins, wheres, "s3", "c3");
  EXPECT_EQ(*from, "FROM s1");
  EXPECT_EQ(joins, (std::vector<std::string>{"JOIN s2", "JOIN s3 ON c3"}));
  EXPECT_EQ(wheres, (std::vector<std::string>{"c1"}));
}

TEST_F(SqlgenSnippets, LabelIdsAsNumbersOrSubselects) {
  LabelIdMap ids{{"Person", 4}};
  // A label in the map is written as its number. Any other name becomes a lookup at run time with
  // its quotes doubled, and a lookup that finds no row yields NULL.
  EXPECT_EQ(label_id_sql_or_literal(ids, "Person"), "4");
  EXPECT_EQ(label_id_sql_or_literal(ids, "O'Dog"), "(SELECT id FROM label_type WHERE type = 'O''Dog')");
  EXPECT_EQ(h.eval(label_id_sql_or_literal(ids, "Never")), "NULL");
}

TEST_F(SqlgenSnippets, Operators) {
  struct Case {
    std::string sql;
    const char* out;
  };
  // These builders return SQL truth values (1, 0 or NULL), not Boolean blobs. Membership is
  // three-valued: 3 in [1, null] is NULL because the null might match, while anything in [] is 0,
  // even NULL, as there is nothing to compare. A map where a list is expected gives NULL, 7 / 2
  // stays an integer division with result 3, and a string predicate on a number is NULL.
  const Case cases[] = {
      {sql_plus("'a'", "'b'"), "t:ab"},
      {sql_plus("1", "2.5"), "r:3.5"},
      {sql_plus("NULL", "1"), "NULL"},
      {sql_plus_chain({"'a'", "'b'", "'c'"}), "t:abc"},
      {sql_plus_chain({"1", "NULL", "3"}), "NULL"},
      {sql_plus_chain({"1", "2", "3"}), "i:6"},
      {sql_subtract("7", "2"), "i:5"},
      {sql_multiply("NULL", "3"), "NULL"},
      {sql_divide("7", "2"), "i:3"},
      {sql_in_list("2", "'[1,2]'"), "i:1"},
      {sql_in_list("3", "'[1,null]'"), "NULL"},
      {sql_in_list("3", "'[]'"), "i:0"},
      {sql_in_list("NULL", "'[]'"), "i:0"},
      {sql_in_list("NULL", "'[1]'"), "NULL"},
      {sql_in_list("1", "'{\"a\":1}'"), "NULL"},
      {sql_in_list("X'01'", "'[true]'"), "i:1"},
      {sql_in_list("2", sql_canonical_property_literal(IntListV{{1, 2}})->sql), "i:1"},
      {sql_string_predicate("'abc'", SqlStringPredicate::StartsWith, "''"), "i:1"},
      {sql_string_predicate("'abc'", SqlStringPredicate::EndsWith, "'bc'"), "i:1"},
      {sql_string_predicate("'ab'", SqlStringPredicate::EndsWith, "'abc'"), "i:0"},
      {sql_string_predicate("1", SqlStringPredicate::Contains, "'1'"), "NULL"},
      {sql_equals("1", "1.0"), "i:1"},
      {*sql_ordered_comparison("1", "<", "2"), "i:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.eval(c.sql), c.out) << c.sql;
  // An operator outside the supported set is returned as an error, and no SQL is produced.
  EXPECT_EQ(sql_ordered_comparison("1", "=~", "2").error(), "unsupported Cypher ordered comparison operator: =~");
}

TEST_F(SqlgenSnippets, LongPlusChainsStayLinearAndWithinTheArgumentLimit) {
  // 250 operands: the variadic function is never called with more than 100
  // arguments and the text grows linearly with the chain.
  std::vector<std::string> ops(250, "'a'");
  // A list as first operand turns the chain into appends. The result then has 250 elements, the 1
  // and 249 texts, which holds only if operands are folded from the left: joining a later group on
  // its own would make 'a' + 'a' into one text and lose elements.
  ops[0] = sql_json_value_blob("'[1]'");
  const std::string sql = sql_plus_chain(ops);
  EXPECT_LT(sql.size(), 100000u);
  EXPECT_EQ(h.eval("dalq_value_to_json_text(" + sql + ")").substr(0, 12), "t:[1,\"a\",\"a\"");
  EXPECT_EQ(h.eval("json_array_length(dalq_value_to_json_text(" + sql + "))"), "i:250");
  // One operand more than the limit of 100, the smallest chain that needs splitting: 101 ones add
  // up to 101.
  std::vector<std::string> ones(101, "1");
  EXPECT_EQ(h.eval(sql_plus_chain(ones)), "i:101");
}

TEST_F(SqlgenSnippets, TemporalArithmeticGoesToTheTemporalFunctions) {
  const std::string dt = "dalq_cypher_temporal_from_string('datetime', '2020-01-01T00:00Z')";
  const std::string d = "dalq_cypher_temporal_from_string('duration', 'P1D')";
  // One call that sends temporal operands on to the temporal arithmetic.
  EXPECT_EQ(sql_subtract(dt, d), "dalq_cypher_sub(" + dt + ", " + d + ")");
  // The expected value passes through the same display function, so the test does not depend on
  // how a datetime is printed. substr(2) strips the harness's own "t:" before it is put back. One
  // day before 2020-01-01 is 2019-12-31.
  EXPECT_EQ(h.eval("dalq_value_to_display_text(" + sql_subtract(dt, d) + ")"),
            "t:" + h.eval("dalq_value_to_display_text(dalq_cypher_temporal_from_string('datetime', "
                          "'2019-12-31T00:00Z'))")
                       .substr(2));
}

TEST_F(SqlgenSnippets, ReadListSnippets) {
  struct Case {
    std::string sql;
    const char* out;
  };
  // The list arguments are JSON texts. For three elements, index -1 is position 2, and both 3 and
  // -4 fall outside. A null leaves the answer open unless another element settles it: all of
  // [true,null] is NULL but all of [false,null] is false, and two trues already rule out exactly
  // one. A range includes its end, so 5 to 1 by -2 is 5, 3, 1; a step pointing away from the end
  // gives an empty list, and step 0 gives NULL.
  const Case cases[] = {
      {list_reverse_sql("'\"abc\"'"), "t:cba"},
      {list_reverse_sql("'[1,\"a\",true]'"), "j:[true,\"a\",1]"},
      {list_reverse_sql("'5'"), "NULL"},
      {list_element_sql("'[1,2,3]'", "-1"), "i:3"},
      {list_element_sql("'[1,2,3]'", "3"), "NULL"},
      {list_element_sql("'[1,2,3]'", "-4"), "NULL"},
      // A Boolean element is the Boolean blob, not the bytes of the word.
      {list_element_sql("'[true]'", "0"), "b:01"},
      {list_all_sql("'[true,null]'"), "NULL"},
      {list_all_sql("'[false,null]'"), "b:00"},
      {list_any_sql("'[1,true]'"), "b:01"},
      {list_any_sql("'[1]'"), "NULL"},
      {scalar_range_sql("1", "10", "0"), "NULL"},
      {scalar_range_sql("5", "1", "1"), "j:[]"},
      {scalar_range_sql("5", "1", "-2"), "j:[5,3,1]"},
      // Non-integer bounds or steps never reach the recursion (a blob or text
      // step would read as 0 there and never stop).
      {scalar_range_sql("0", "1", "X'01'"), "NULL"},
      {scalar_range_sql("0", "X'01'", "1"), "NULL"},
      {scalar_range_sql("0", "1", "'xyz'"), "NULL"},
      {scalar_range_sql("1.5", "3", "1"), "NULL"},
      {sql_exactly_one_true("'[true,true,null]'"), "b:00"},
      {sql_exactly_one_true("'[true,null]'"), "NULL"},
      {sql_exactly_one_true("'[false,true]'"), "b:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.eval(c.sql), c.out) << c.sql;
}

TEST_F(SqlgenSnippets, HashedAlias) {
  const std::string a = hashed_alias("np_", "n.name");
  // The alias is the prefix, the name with characters unfit for an identifier replaced by
  // underscores, and a hash suffix of at most 16 characters.
  EXPECT_EQ(a.rfind("np_n_name_", 0), 0u) << a;
  EXPECT_LE(a.size(), std::string("np_n_name_").size() + 16);
  // Both names reduce to n_name, so the hash has to come from the original text to keep the two
  // aliases apart.
  EXPECT_NE(hashed_alias("np_", "n.name"), hashed_alias("np_", "n_name"));
  // A name that begins with a digit gets an extra underscore, hence agg_ followed by _1x_.
  EXPECT_EQ(hashed_alias("agg_", "1x").rfind("agg__1x_", 0), 0u);
  // SipHash-1-3 with zero keys of the empty input (reference value).
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
}

TEST_F(SqlgenSnippets, Walkers_Aliases) {
  TableAliasAllocator alloc;
  // Aliases are numbered in the order variables are first seen, and asking again for a returns t0.
  // Query parts can therefore ask separately and still agree.
  EXPECT_EQ(table_alias_for_var(alloc, "a"), "t0");
  EXPECT_EQ(table_alias_for_var(alloc, "b"), "t1");
  EXPECT_EQ(table_alias_for_var(alloc, "a"), "t0");
  // A node listed in the set gets the suffix f, and one outside it keeps the plain alias.
  EXPECT_EQ(node_filter_alias({2}, 2), "n2f");
  EXPECT_EQ(node_filter_alias({2}, 3), "n3");
  EXPECT_EQ(predicate_rank(ir::PropOp::Eq), 0);
  // An item without predicates ranks 255, far from equality's 0, so an unfiltered item is not
  // mistaken for an exact one.
  EXPECT_EQ(item_rank({}), 255);
  EXPECT_EQ(max_item_rank({{ir::PropOp::Eq, ir::PropOp::Gt}, {ir::PropOp::StartsWith}}), 3);
}

// A small graph: node 1 (Person, Admin) with name and age, node 2 without
// labels or properties, relationship 1 KNOWS from 1 to 2 with since.
class SqlgenGraph : public SqlgenSnippets {
 protected:
  void SetUp() override {
    // The ordinals put Person before Admin while labels_json is in name order, and the tests
    // expect name order. Likewise, name has a lower key id than age but comes after it in the
    // expected property maps.
    h.exec(
        "INSERT INTO key_dict(id, name) VALUES (1, 'name'), (2, 'age'), (3, 'since');"
        "INSERT INTO label_type(id, type) VALUES (1, 'Person'), (2, 'Admin');"
        "INSERT INTO label_group(id, signature, labels_json) VALUES (2, '1,2', '[\"Admin\",\"Person\"]');"
        "INSERT INTO label_group_member(group_id, type_id, ordinal) VALUES (2, 1, 0), (2, 2, 1);"
        "INSERT INTO node(id, label_group_id) VALUES (1, 2), (2, 1);"
        "INSERT INTO node_property(node_id, key_id, value) VALUES (1, 1, 'Ann'), (1, 2, 30);"
        "INSERT INTO edge_type(id, type) VALUES (1, 'KNOWS');"
        "INSERT INTO edge(id, from_node, to_node, type_id) VALUES (1, 1, 2, 1);"
        "INSERT INTO edge_property(edge_id, key_id, value) VALUES (1, 3, 2001);");
  }
};

TEST_F(SqlgenGraph, EntityJson) {
  EXPECT_EQ(h.eval(sql_node_entity_json("1")),
            "t:{\"elementId\":\"1\",\"identity\":1,\"labels\":[\"Admin\",\"Person\"],\"properties\":{\"age\":30,"
            "\"name\":\"Ann\"}}");
  EXPECT_EQ(h.eval(sql_node_entity_json("2")),
            "t:{\"elementId\":\"2\",\"identity\":2,\"labels\":[],\"properties\":{}}");
  EXPECT_EQ(h.eval(sql_edge_entity_json("1")),
            "t:{\"elementId\":\"1\",\"end\":2,\"identity\":1,\"properties\":{\"since\":2001},\"start\":1,"
            "\"type\":\"KNOWS\"}");
  // An id without a row yields NULL, not an object full of nulls. Node 2 above does exist, so its
  // empty labels and properties stay empty containers.
  EXPECT_EQ(h.eval(sql_edge_entity_json("99")), "NULL");
  // The marker key contains a $, so it has to be quoted inside the JSON path.
  EXPECT_EQ(h.eval("json_extract(" + sql_typed_entity_json(SqlEntityKind::Node, "2") + ", '$.\"__dalq$type\"')"),
            "t:node");
  EXPECT_EQ(h.eval(sql_node_label_names_json("NULL")), "NULL");
}

TEST_F(SqlgenGraph, Lookups) {
  EXPECT_EQ(h.eval(sql_node_labels_json("2")), "j:[]");
  EXPECT_EQ(h.eval(sql_node_labels_json("NULL")), "NULL");
  EXPECT_EQ(h.eval(sql_node_keys("1")), "j:[\"age\",\"name\"]");
  EXPECT_EQ(h.eval(sql_node_keys("2")), "j:[]");
  EXPECT_EQ(h.eval(sql_edge_type_of_id("1")), "t:KNOWS");
  EXPECT_EQ(h.eval(sql_node_has_label("1", "Admin")), "i:1");
  EXPECT_EQ(h.eval(sql_node_has_label("2", "Admin")), "i:0");
  // The key id is looked up by name when the query runs: 'age' is key 2, whose value on node 1 is
  // 30.
  EXPECT_EQ(h.eval(sql_node_property_value("1", sql_key_id_subselect("'age'"))), "i:30");
}

TEST_F(SqlgenGraph, DynamicAccessOverValuesOfRuntimeKind) {
  // The kind of the value is decided while the query runs. The same access works on a node
  // reference blob, a plain map and a temporal value.
  EXPECT_EQ(h.eval(sql_dynamic_property_access(sql_node_ref_blob("1"), "'name'")), "t:Ann");
  EXPECT_EQ(h.eval(sql_dynamic_property_access(json_list("{\"name\":\"map\"}"), "'name'")), "t:map");
  // A map that says it is a node reads the node's stored property.
  EXPECT_EQ(h.eval(sql_dynamic_property_access(
                json_list("{\"__dalq$type\":\"node\",\"identity\":1,\"name\":\"member\"}"), "'name'")),
            "t:Ann");
  EXPECT_EQ(h.eval(sql_dynamic_property_access(
                "dalq_cypher_temporal_from_string('date', '2021-03-04')", "'year'")),
            "i:2021");
  EXPECT_EQ(h.eval(sql_dynamic_keys(sql_node_ref_blob("1"))), "j:[\"age\",\"name\"]");
  EXPECT_EQ(h.eval(sql_subscript(sql_node_ref_blob("1"), "'age'")), "i:30");
  // An id can be taken from a reference blob, from the identity member of a map, or from a plain
  // integer, which stands for itself.
  EXPECT_EQ(h.eval(sql_entity_id_of_value(sql_edge_ref_blob("1"))), "i:1");
  EXPECT_EQ(h.eval(sql_dynamic_keys(json_list("{\"b\":1,\"a\":2}"))), "j:[\"a\",\"b\"]");
  EXPECT_EQ(h.eval(sql_entity_id_of_value(json_list("{\"identity\":7}"))), "i:7");
  EXPECT_EQ(h.eval(sql_entity_id_of_value("5")), "i:5");
}

TEST_F(SqlgenGraph, PathElements) {
  // The array alternates node, relationship, node. None of the elements has the __dalq$type
  // marker, so the split into two nodes and one relationship has to work from position or the
  // other members.
  const std::string path = json_list(
      "[{\"identity\":1,\"labels\":[]},{\"identity\":1,\"type\":\"KNOWS\",\"start\":1,\"end\":2},"
      "{\"identity\":2,\"labels\":[]}]");
  // substr from 2 skips the tag byte so that json_array_length sees bare JSON text.
  EXPECT_EQ(h.eval("json_array_length(CAST(substr(" + sql_path_nodes_json(path) + ", 2) AS TEXT))"), "i:2");
  EXPECT_EQ(h.eval("json_array_length(CAST(substr(" + sql_path_relationships_json(path) + ", 2) AS TEXT))"),
            "i:1");
}

}  // namespace
}  // namespace dalq
