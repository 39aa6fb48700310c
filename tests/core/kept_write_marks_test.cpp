// The marks a kept write is checked against before it runs: the database's
// data version is read once per host transaction (the transaction holds the
// write lock, so no other connection commits while it is open), and again
// in the next one.
#include <gtest/gtest.h>

#include <string>

#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/database.h"
#include "core/stream.h"
#include "core/transaction.h"
#include "core_fixtures.h"

using namespace dalq;

namespace {

ExecOptions with_name(const std::string& name) {
  ExecOptions o;
  EXPECT_TRUE(o.params.set("name", name).ok());
  return o;
}

}  // namespace

// Calls of a kept CREATE in host transactions: each transaction's calls run
// the kept program (one hit each) while nothing else commits, and after
// another connection's commit between two transactions the first call of
// the next one compiles the text again (no hit), also when the write lock
// was the only thing held in between.
TEST(KeptWriteMarks, DataVersionReadOncePerHostTransaction) {
  const core_test::ScratchDb scratch("kept_write_marks");
  const std::string& path = scratch.path();
  {
    auto opened = open_database(path);
    ASSERT_TRUE(opened.ok()) << opened.error();
    Database& db = *opened.value();
    auto other_opened = open_database(path);
    ASSERT_TRUE(other_opened.ok()) << other_opened.error();
    Database& other = *other_opened.value();
    const std::string text = "CREATE (:Person {name: $name})";
    int made = 0;
    const auto call = [&](Transaction* tx) {
      const ExecOptions o = with_name("p" + std::to_string(made++));
      auto ran = tx != nullptr ? tx_run_query(*tx, text, o) : run_query(db, text, o);
      EXPECT_TRUE(ran.ok()) << ran.error();
    };
    // Compiled and kept, then run kept.
    call(nullptr);
    call(nullptr);
    struct Round {
      const char* other_commits;  // run by the other connection before the transaction
      size_t hits;                // of the transaction's three calls
    };
    const Round rounds[] = {
        {nullptr, 3},
        {nullptr, 3},
        {"CREATE (:Other)", 2},
        {nullptr, 3},
        {"MATCH (n:Other) DELETE n", 2},
    };
    for (const Round& r : rounds) {
      SCOPED_TRACE(r.other_commits ? r.other_commits : "nothing committed between");
      if (r.other_commits != nullptr) {
        ASSERT_TRUE(run_query(other, r.other_commits, default_exec_options()).ok());
      }
      const size_t before = program_cache_hits(db);
      auto tx = begin_transaction(db);
      ASSERT_TRUE(tx.ok()) << tx.error();
      for (int i = 0; i < 3; ++i) call(tx.value().get());
      ASSERT_TRUE(commit_transaction(*tx.value()).ok());
      EXPECT_EQ(program_cache_hits(db) - before, r.hits);
    }
    auto count = exec_one(db, "MATCH (n:Person) RETURN count(n)", default_exec_options());
    ASSERT_TRUE(count.ok()) << count.error();
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(drain_table_rows(count.value(), rows).ok());
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{std::to_string(made)}}));
  }
}
