// A write statement is atomic: when any of its steps fails, in any block, the
// graph, its statistics and the dictionaries' users are as they were, and the
// database takes the next statement normally.
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class WriteAtomic : public WriteDb {};
DALQ_WRITE_SUITE(WriteAtomic);

TEST_P(WriteAtomic, FailingStatementChangesNothing) {
  const std::string setup = run("CREATE (:P {v: 1})-[:R {w: 1}]->(:P {v: 2})");
  ASSERT_EQ(setup, "");
  // Each fails on its second binding row, after some of its writes ran: a
  // Boolean operand of + is a type error at run time.
  const char* failing[] = {
      // Nodes are written, then the relationship property fails.
      "UNWIND [1, true] AS d CREATE (a:P {v: 3})-[:R {w: d + 1}]->(b:P)",
      // A node property fails on the second row of one node batch.
      "UNWIND [1, true] AS d CREATE (:P {v: d + 1})",
      // An earlier block's writes come before the failing block.
      "CREATE (:P {v: 5}) WITH 1 AS one UNWIND [1, true] AS d CREATE (:Q {v: d + 1})",
      "MATCH (p:P {v: 1}) CREATE (p)-[:R]->(:Q) WITH p UNWIND [1, true] AS d CREATE (:Q {v: d + 1})",
  };
  const std::vector<std::string> before = snapshot();
  for (const char* text : failing) {
    SCOPED_TRACE(text);
    const std::string e = run(text);
    EXPECT_NE(e.find("cannot add a boolean"), std::string::npos) << e;
    EXPECT_EQ(snapshot(), before);
  }
  // The connection is not left inside a transaction.
  EXPECT_EQ(run("CREATE (:P {v: 9})"), "");
  EXPECT_EQ(count("node"), 3);
  expect_shape_exact("failed statements and one more write");
}

// Statements that name labels, relationship types and keys the database does
// not know yet, failing at run time or while compiling.
const char* const kFailingWithNewNames[] = {
    "UNWIND [1, 2] AS x CREATE (:NewLabel {v: true + 1})",
    "UNWIND [1, true] AS d CREATE (:P {newKey: 1})-[:NEW_TYPE {w: d + 1}]->(:Other:NewLabel)",
    "MATCH (p:P) SET p:NewLabel, p.newKey = p.v + true",
    "MATCH (p:P) CREATE (p)-[:NEW_TYPE {newKey: p.v}]->(:NewLabel {otherKey: true + 1})",
    "CREATE (:NewLabel {newKey: 1}) WITH 1 AS one UNWIND [1, true] AS d CREATE (:Q {otherKey: d + 1})",
    // Compiling adds the names, then fails on the LIMIT.
    "UNWIND [1, 2] AS x CREATE (:NewLabel {newKey: x}) RETURN x LIMIT toInteger('-1')",
};

TEST_P(WriteAtomic, FailingStatementAddsNoDictionaryRow) {
  ASSERT_EQ(run("CREATE (:P {v: 1})-[:R {w: 1}]->(:P {v: 2})"), "");
  const std::vector<std::string> before = snapshot();
  for (const char* text : kFailingWithNewNames) {
    SCOPED_TRACE(text);
    EXPECT_NE(run(text), "");
    EXPECT_EQ(snapshot(), before);
  }
  // The names come into being with the first statement that succeeds, and
  // read back under their own ids.
  ASSERT_EQ(run("CREATE (:NewLabel {newKey: 7})-[:NEW_TYPE {otherKey: 8}]->(:Other:NewLabel)"), "");
  EXPECT_EQ(rows("MATCH (a:NewLabel)-[r:NEW_TYPE]->(b:Other) RETURN labels(a), a.newKey, type(r), r.otherKey, "
                 "labels(b)"),
            json::parse(R"([[["NewLabel"],7,"NEW_TYPE",8,["NewLabel","Other"]]])"));
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM label_type WHERE type IN ('NewLabel', 'Other')"), 2);
  expect_shape_exact("failed statements with new names, then one that succeeds");
}

TEST_P(WriteAtomic, FailingStatementInsideHostTransactionAddsNoDictionaryRow) {
  ASSERT_EQ(run("CREATE (:P {v: 1})-[:R {w: 1}]->(:P {v: 2})"), "");
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  for (const char* text : kFailingWithNewNames) {
    SCOPED_TRACE(text);
    EXPECT_NE(dalq_tx_run(tx, text, &err), DALQ_OK);
    take_err(err);
  }
  // The transaction goes on and creates the names once.
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:NewLabel {newKey: 7})", &err), DALQ_OK) << take_err(err);
  EXPECT_NE(dalq_tx_run(tx, "UNWIND [1, true] AS d CREATE (:Later {laterKey: d + 1})", &err), DALQ_OK);
  take_err(err);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(raw().text_value("SELECT group_concat(type, ',') FROM label_type WHERE type NOT IN ('P')"), "NewLabel");
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM key_dict WHERE name IN ('newKey', 'laterKey', 'otherKey')"), 1);
  EXPECT_EQ(rows("MATCH (n:NewLabel) RETURN n.newKey"), json::parse("[[7]]"));
  // A host rollback undoes names of statements that succeeded in it.
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "CREATE (:Gone {goneKey: 1})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_rollback(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM label_type WHERE type = 'Gone'"), 0);
  ASSERT_EQ(run("CREATE (:Gone {goneKey: 2})"), "");
  EXPECT_EQ(rows("MATCH (n:Gone) RETURN n.goneKey, labels(n)"), json::parse(R"([[2,["Gone"]]])"));
}

TEST_P(WriteAtomic, FailureInsideHostTransactionKeepsTheTransactionUsable) {
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, &err), DALQ_OK) << take_err(err);
  const int ok = dalq_tx_run(tx, "CREATE (:H {v: 1})", &err);
  const std::string first = ok == DALQ_OK ? "" : take_err(err);
  ASSERT_EQ(first, "");
  EXPECT_NE(dalq_tx_run(tx, "UNWIND [1, true] AS d CREATE (:H {v: d + 1})", &err), DALQ_OK);
  EXPECT_NE(take_err(err).find("cannot add a boolean"), std::string::npos);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  // The host's earlier write is committed with its transaction.
  EXPECT_GE(count("node"), 1);
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM node_property WHERE value = 1"), 1);
}

}  // namespace
}  // namespace capi_test
