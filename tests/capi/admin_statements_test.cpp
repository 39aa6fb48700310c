// Administrative statements through the C interface: ANALYZE, VACUUM
// DATABASE, PRAGMA, CREATE INDEX and DROP INDEX, with their result rows and
// refusals at database level, inside a transaction, in memory and read-only.
#include "capi/admin_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class Admin : public AdminDb {
 protected:
  // Property indexes and their catalogue rows, "kind|key|index".
  std::vector<std::string> catalogue() const {
    return raw().texts(
        "SELECT m.kind || '|' || k.name || '|' || m.index_name FROM dalq_index_meta m JOIN key_dict k ON k.id = "
        "m.key_id ORDER BY 1");
  }
  std::vector<std::string> sql_indexes() const {
    return raw().texts(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND (name LIKE '%_txt_full' OR name LIKE '%_num') "
        "AND name <> 'idx_np_key_num' ORDER BY name");
  }
};

TEST_F(Admin, ResultRowsAtDatabaseLevelAndInsideATransaction) {
  for (const char* text : {"ANALYZE", "VACUUM DATABASE"}) {
    const auto t = tables(text);
    ASSERT_EQ(t.size(), 1u) << text;
    EXPECT_EQ(t[0].columns, std::vector<std::string>{"msg"});
  }
  EXPECT_EQ(rows("ANALYZE"), json::parse(R"([["ANALYZE done"]])"));
  EXPECT_EQ(rows("VACUUM DATABASE"), json::parse(R"([["VACUUM done"]])"));
  // ANALYZE did its work after handing out its row.
  EXPECT_NE(raw().int_value("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), 0);

  begin();
  EXPECT_EQ(rows("ANALYZE"), json::parse(R"([["ANALYZE done"]])"));
  EXPECT_EQ(rows("VACUUM DATABASE"), "error: VACUUM DATABASE cannot run inside an open transaction");
  // The transaction is still usable after the refusal.
  EXPECT_EQ(run("CREATE (:T)"), "");
  commit();
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM node"), 1);

  // Index commands and PRAGMA give no result table.
  for (const char* text : {"CREATE INDEX FOR (n:T) ON (n.k)", "DROP INDEX idx_np_T__k", "PRAGMA cache_size = 7"}) {
    std::string e;
    EXPECT_TRUE(all_tables(db_, nullptr, text, &e).empty()) << text;
    EXPECT_EQ(e, "") << text;
  }
}

TEST_F(Admin, InMemoryDatabase) {
  dalq_close(db_);
  db_ = nullptr;
  open(true);
  EXPECT_EQ(rows("ANALYZE"), json::parse(R"([["ANALYZE done"]])"));
  EXPECT_EQ(rows("VACUUM DATABASE"), json::parse(R"([["VACUUM done"]])"));
  EXPECT_EQ(run("CREATE (:P {name: 'a'}), (:P {name: 'b'})"), "");
  EXPECT_EQ(run("CREATE INDEX FOR (n:P) ON (n.name)"), "");
  EXPECT_EQ(rows("MATCH (n:P {name: 'b'}) RETURN n.name"), json::parse(R"([["b"]])"));
  EXPECT_EQ(run("DROP INDEX idx_np_P__name"), "");
  EXPECT_EQ(run("PRAGMA cache_size = 100"), "");
}

TEST_F(Admin, ReadOnlyAndOlderFilesRefuseWrites) {
  EXPECT_EQ(run("CREATE (:P {name: 'a'})"), "");
  EXPECT_EQ(run("CREATE FULLTEXT INDEX names FOR (n:P) ON EACH [n.name]"), "");
  dalq_close(db_);
  db_ = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open_existing_readonly(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  // Every write, of every road and beside a full-text index, says so.
  for (const char* text : {"ANALYZE", "VACUUM DATABASE", "CREATE INDEX FOR (n:P) ON (n.name)",
                           "CREATE INDEX FOR (n:P) ON (n.fresh)", "CREATE (:P {name: 'b'})",
                           "MATCH (n:P) SET n.name = 'c'", "MATCH (n:P) SET n.k = size(n.name) + 1",
                           "UNWIND range(1, 3) AS i MERGE (:P {name: toString(i)})", "MATCH (n) DETACH DELETE n",
                           "DROP INDEX names"})
    EXPECT_EQ(run(text), "the database was opened read-only: nothing can be written through this handle") << text;
  EXPECT_EQ(rows("MATCH (n:P) RETURN n.name"), json::parse(R"([["a"]])"));
  EXPECT_TRUE(catalogue().empty());
  dalq_close(db_);
  db_ = nullptr;

  // A file of an older layout opens for reading; administrative writes name
  // the statement in the schema refusal.
  ScratchPath old("admin_v8");
  make_versioned_file(old, 8);
  ASSERT_EQ(dalq_open(old.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  for (const char* text : {"ANALYZE", "VACUUM DATABASE", "CREATE INDEX", "DROP INDEX"}) {
    const std::string cypher = std::string(text) == "CREATE INDEX"  ? "CREATE INDEX FOR (n:P) ON (n.name)"
                               : std::string(text) == "DROP INDEX" ? "DROP INDEX x"
                                                                   : text;
    EXPECT_EQ(run(cypher),
              std::string("Invalid query: Dalq database schema version 8 is read-only in this runtime; run MIGRATE "
                          "DATABASE to upgrade to schema version 9 before executing ") +
                  text);
  }
}

TEST_F(Admin, CreateIndexNamesCatalogueRowsAndSqlIndexes) {
  EXPECT_EQ(run("CREATE INDEX FOR (n:Person) ON (n.`Birth-Date`)"), "");
  // A given name starting with a digit is a valid SQL index name too.
  EXPECT_EQ(run("CREATE INDEX `9 Lives` FOR (n:Cat) ON (n.name)"), "");
  EXPECT_EQ(run("CREATE INDEX knows_since FOR ()-[r:KNOWS]-() ON (r.since)"), "");
  // In SQL an upper-case letter is written '^' and the letter, so that
  // SQLite's case-blind names keep the user's names apart.
  EXPECT_EQ(catalogue(),
            (std::vector<std::string>{"ep_num|since|dalq_user_index=knows_since_num",
                                      "ep_txt_full_eq|since|dalq_user_index=knows_since_txt_full",
                                      "np_txt_full_eq|Birth-Date|dalq_user_index=idx_np_^person__^birth-^date_txt_full",
                                      "np_txt_full_eq|name|dalq_user_index=9 ^lives_txt_full"}));
  EXPECT_EQ(sql_indexes(),
            (std::vector<std::string>{"dalq_user_index=9 ^lives_txt_full", "dalq_user_index=idx_np_^person__^birth-^date_txt_full",
                                      "dalq_user_index=knows_since_num", "dalq_user_index=knows_since_txt_full"}));
  // The SQL indexes are partial indexes over the key's values.
  EXPECT_NE(raw().text_value("SELECT sql FROM sqlite_master WHERE name = 'dalq_user_index=knows_since_num'")
                .find("ON edge_property(value, edge_id) WHERE key_id = "),
            std::string::npos);

  // Inside a transaction that rolls back, nothing of a new index is left.
  begin();
  EXPECT_EQ(run("CREATE INDEX FOR (n:Person) ON (n.nick)"), "");
  {  // Within the transaction a read by the key already uses the index.
    DalqExplainTrace* t = nullptr;
    ASSERT_EQ(dalq_tx_explain(tx_, "MATCH (n:Person {nick: 'x'}) RETURN n", &t, nullptr), DALQ_OK);
    uint8_t* p = nullptr;
    size_t len = 0;
    ASSERT_EQ(dalq_explain_trace_compact_malloc(t, &p, &len, nullptr), DALQ_OK);
    // "USING INDEX" or, where SQLite sees that the index covers the read,
    // "USING COVERING INDEX".
    EXPECT_NE(std::string(reinterpret_cast<const char*>(p), len).find("INDEX dalq_user_index=idx_np_^person__nick_txt_full"),
              std::string::npos);
    dalq_free(p, len);
    dalq_explain_trace_close(t);
  }
  rollback();
  EXPECT_EQ(catalogue().size(), 4u);
  EXPECT_EQ(sql_indexes().size(), 4u);

  // The same statement again fails on the existing index; IF NOT EXISTS does not.
  EXPECT_EQ(run("CREATE INDEX FOR (n:Person) ON (n.`Birth-Date`)"), "index 'idx_np_Person__Birth-Date' already exists");
  EXPECT_EQ(run("CREATE INDEX IF NOT EXISTS FOR (n:Person) ON (n.`Birth-Date`)"), "");
  EXPECT_EQ(catalogue().size(), 4u);
}

// A property index covers its key on every label (or type), under one name:
// a second CREATE INDEX on the key is refused with the name that covers it
// (IF NOT EXISTS does nothing), so no name is lost without a word. A node
// index and a relationship index on one key are two indexes.
TEST_F(Admin, ASecondIndexOnAKeyIsRefusedWithTheFirstsName) {
  EXPECT_EQ(run("CREATE (:P {name: 'a'})-[:R {name: 'r'}]->(:Q {name: 'b'})"), "");
  const auto taken = [](const std::string& by) {
    return "property 'name' of nodes is already indexed by index '" + by +
           "' (a property index covers its key on every label)";
  };
  const std::pair<const char*, std::string> steps[] = {
      {"CREATE INDEX a FOR (n:P) ON (n.name)", ""},
      {"CREATE INDEX b FOR (n:Q) ON (n.name)", taken("a")},
      {"CREATE INDEX b FOR (n:P) ON (n.name)", taken("a")},
      {"CREATE INDEX FOR (n:P) ON (n.name)", taken("a")},
      {"CREATE INDEX b IF NOT EXISTS FOR (n:Q) ON (n.name)", ""},
      {"CREATE INDEX IF NOT EXISTS FOR (n:Q) ON (n.name)", ""},
      // Two in one text: the second meets the first.
      {"CREATE INDEX c FOR (n:P) ON (n.age); CREATE INDEX d FOR (n:Q) ON (n.age)",
       "property 'age' of nodes is already indexed by index 'c' (a property index covers its key on every label)"},
      // A relationship index on the key is another index, one per key too.
      {"CREATE INDEX r1 FOR ()-[r:R]-() ON (r.name)", ""},
      {"CREATE INDEX r2 FOR ()-[r:S]-() ON (r.name)",
       "property 'name' of relationships is already indexed by index 'r1' (a property index covers its key on every "
       "type)"},
      // The name as written, whatever it holds.
      {"DROP INDEX a", ""},
      {"CREATE INDEX `My Index` FOR (n:P) ON (n.name)", ""},
      {"CREATE INDEX FOR (n:P) ON (n.name)", taken("My Index")},
      // Once dropped, the key takes another name.
      {"DROP INDEX `My Index`", ""},
      {"CREATE INDEX FOR (n:Q) ON (n.name)", ""},
  };
  for (const auto& [text, error] : steps) EXPECT_EQ(run(text), error) << text;
  EXPECT_EQ(catalogue(), (std::vector<std::string>{"ep_num|name|dalq_user_index=r1_num",
                                                   "ep_txt_full_eq|name|dalq_user_index=r1_txt_full",
                                                   "np_txt_full_eq|age|dalq_user_index=c_txt_full",
                                                   "np_txt_full_eq|name|dalq_user_index=idx_np_^q__name_txt_full"}));
  EXPECT_EQ(sql_indexes(),
            (std::vector<std::string>{"dalq_user_index=c_txt_full", "dalq_user_index=idx_np_^q__name_txt_full",
                                      "dalq_user_index=r1_num", "dalq_user_index=r1_txt_full"}));
  EXPECT_EQ(rows("MATCH (n {name: 'a'}) RETURN labels(n)"), json::parse(R"([[["P"]]])"));

  // Inside a host transaction alike; its rollback leaves the index.
  begin();
  EXPECT_EQ(run("CREATE INDEX e FOR (n:P) ON (n.age)"),
            "property 'age' of nodes is already indexed by index 'c' (a property index covers its key on every label)");
  EXPECT_EQ(run("DROP INDEX c"), "");
  EXPECT_EQ(run("CREATE INDEX e FOR (n:P) ON (n.age)"), "");
  rollback();
  EXPECT_EQ(run("CREATE INDEX e FOR (n:P) ON (n.age)"),
            "property 'age' of nodes is already indexed by index 'c' (a property index covers its key on every label)");
}

TEST_F(Admin, DropIndex) {
  EXPECT_EQ(run("CREATE (:P {name: 'a'})-[:R {w: 1}]->(:P {name: 'b'})"), "");
  EXPECT_EQ(run("CREATE INDEX by_name FOR (n:P) ON (n.name)"), "");
  EXPECT_EQ(run("CREATE INDEX `By-W` FOR ()-[r:R]-() ON (r.w)"), "");
  // The name is taken as CREATE INDEX took it.
  EXPECT_EQ(run("DROP INDEX `By-W`"), "");
  EXPECT_EQ(catalogue(), std::vector<std::string>{"np_txt_full_eq|name|dalq_user_index=by_name_txt_full"});
  EXPECT_EQ(sql_indexes(), std::vector<std::string>{"dalq_user_index=by_name_txt_full"});
  EXPECT_EQ(run("DROP INDEX by_name"), "");
  EXPECT_TRUE(catalogue().empty());
  EXPECT_TRUE(sql_indexes().empty());
  // Reads that used the index go on without it.
  EXPECT_EQ(rows("MATCH (n:P {name: 'b'}) RETURN n.name"), json::parse(R"([["b"]])"));

  // Unknown names, IF EXISTS and constraints change nothing and are no error.
  EXPECT_EQ(run("DROP INDEX nothing_here"), "");
  EXPECT_EQ(run("DROP INDEX nothing_here IF EXISTS"), "");
  EXPECT_EQ(run("DROP CONSTRAINT c"), "");

  // Inside a transaction the drop goes with the transaction's rollback.
  EXPECT_EQ(run("CREATE INDEX by_name FOR (n:P) ON (n.name)"), "");
  begin();
  EXPECT_EQ(run("DROP INDEX by_name"), "");
  rollback();
  EXPECT_EQ(sql_indexes(), std::vector<std::string>{"dalq_user_index=by_name_txt_full"});
  EXPECT_EQ(catalogue().size(), 1u);
}

TEST_F(Admin, PragmaTakesEffectAndYieldsNoTable) {
  // A handle PRAGMA query_only made read-only says so, at database level and
  // inside a transaction, for writes of every road.
  const std::string query_only =
      "the database handle was made read-only by PRAGMA query_only: nothing can be written through it until "
      "PRAGMA query_only = 0";
  EXPECT_EQ(run("CREATE (:P {k: 1})"), "");
  EXPECT_EQ(run("PRAGMA query_only = 1"), "");
  for (const char* write : {"CREATE (:P)", "MATCH (n:P) SET n.k = n.k + 1", "MATCH (n) DETACH DELETE n",
                            "UNWIND range(1, 3) AS i MERGE (:M {i: i})", "CREATE INDEX FOR (n:P) ON (n.k)"})
    EXPECT_EQ(run(write), query_only) << write;
  // A host transaction (which takes the write lock at once) is refused so.
  char* err = nullptr;
  EXPECT_EQ(dalq_tx_begin(db_, &tx_, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), query_only);
  tx_ = nullptr;
  EXPECT_EQ(rows("MATCH (n:P) RETURN n.k"), json::parse("[[1]]"));
  EXPECT_EQ(run("PRAGMA query_only('0')"), "");
  EXPECT_EQ(run("CREATE (:P)"), "");
  // A PRAGMA that SQLite answers with rows still yields no table.
  std::string e;
  EXPECT_TRUE(all_tables(db_, nullptr, "PRAGMA main.application_id", &e).empty());
  EXPECT_EQ(e, "");
  DalqResultTable* t = nullptr;
  err = nullptr;
  EXPECT_EQ(dalq_exec_one(db_, "PRAGMA application_id", &t, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "query produced no result tables");

  // A quoted name stays one name, a text value one value: nothing after
  // either runs as SQL.
  EXPECT_EQ(run("PRAGMA `cache_size = 1; DROP TABLE node`"), "");
  EXPECT_EQ(run("PRAGMA cache_size = '1; DROP TABLE node'"), "");
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM sqlite_master WHERE name = 'node'"), 1);
}

// Settings that would change what the file is, turn off what keeps it
// consistent or undo the connection's set-up are refused, however written:
// the refusal goes by what SQLite would make of the value (any prefix of a
// journal mode is that mode, a safety level is read modulo 8, a word SQLite
// does not know sets a flag off), never by its spelling. The file keeps its
// identity and its journal, and opens again. Reading them is harmless.
TEST_F(Admin, PragmasThatWouldChangeTheFileAreRefused) {
  const std::string identity = "it is part of the database file's identity, which dalq keeps";
  const std::string checks = "it would turn off checks that keep the database file consistent";
  const std::string setup = "dalq's statements depend on the setting it gives every connection";
  const std::string journal = "cannot be set to OFF or MEMORY: a write that fails part way could leave the database "
                              "file corrupt";
  const std::string sync = "cannot be set to OFF: a crash of the system or a power failure could leave the database "
                           "file corrupt";
  const std::pair<const char*, std::string> refused[] = {
      {"PRAGMA user_version = 99", "PRAGMA user_version cannot be set: " + identity},
      {"PRAGMA main.USER_VERSION = 99", "PRAGMA USER_VERSION cannot be set: " + identity},
      {"PRAGMA user_version('99')", "PRAGMA user_version cannot be set: " + identity},
      {"PRAGMA application_id = 7", "PRAGMA application_id cannot be set: " + identity},
      {"PRAGMA schema_version = 1", "PRAGMA schema_version cannot be set: " + identity},
      {"PRAGMA writable_schema = 1", "PRAGMA writable_schema cannot be set: " + checks},
      {"PRAGMA writable_schema = 'yes'", "PRAGMA writable_schema cannot be set: " + checks},
      {"PRAGMA main.writable_schema = 'on'", "PRAGMA writable_schema cannot be set: " + checks},
      {"PRAGMA `writable_schema`('reset')", "PRAGMA writable_schema cannot be set: " + checks},
      {"PRAGMA ignore_check_constraints = 1", "PRAGMA ignore_check_constraints cannot be set: " + checks},
      {"PRAGMA foreign_keys = OFF", "PRAGMA foreign_keys cannot be set: " + checks},
      {"PRAGMA foreign_keys = 'of'", "PRAGMA foreign_keys cannot be set: " + checks},
      {"PRAGMA temp.Foreign_Keys = 2", "PRAGMA Foreign_Keys cannot be set: " + checks},
      {"PRAGMA recursive_triggers = 0", "PRAGMA recursive_triggers cannot be set: " + setup},
      {"PRAGMA case_sensitive_like = 0", "PRAGMA case_sensitive_like cannot be set: " + setup},
      {"PRAGMA reverse_unordered_selects = 1", "PRAGMA reverse_unordered_selects cannot be set: " + setup},
      // Every write would answer a row ("not an error" on the next SET).
      {"PRAGMA count_changes = 1", "PRAGMA count_changes cannot be set: " + setup},
      // Changing it closes the temporary database, and the bound tables with it.
      {"PRAGMA temp_store = FILE", "PRAGMA temp_store cannot be set: " + setup},
      {"PRAGMA temp_store_directory = '/tmp'",
       "PRAGMA temp_store_directory cannot be set: it changes a setting of the whole process"},
      {"PRAGMA hard_heap_limit = 1", "PRAGMA hard_heap_limit cannot be set: it changes a setting of the whole process"},
      {"PRAGMA journal_mode = OFF", "PRAGMA journal_mode " + journal},
      {"PRAGMA journal_mode = 'memory'", "PRAGMA journal_mode " + journal},
      {"PRAGMA journal_mode = 'o'", "PRAGMA journal_mode " + journal},
      {"PRAGMA journal_mode = 'of'", "PRAGMA journal_mode " + journal},
      {"PRAGMA journal_mode = m", "PRAGMA journal_mode " + journal},
      {"PRAGMA journal_mode = 'mem'", "PRAGMA journal_mode " + journal},
      {"PRAGMA journal_mode = 'MEMO'", "PRAGMA journal_mode " + journal},
      {"PRAGMA main.journal_mode = 'O'", "PRAGMA journal_mode " + journal},
      {"PRAGMA temp.journal_mode = 'oFf'", "PRAGMA journal_mode " + journal},
      {"PRAGMA MAIN.JOURNAL_MODE('Me')", "PRAGMA JOURNAL_MODE " + journal},
      {"PRAGMA synchronous = 0", "PRAGMA synchronous " + sync},
      {"PRAGMA synchronous = OFF", "PRAGMA synchronous " + sync},
      {"PRAGMA synchronous = 'no'", "PRAGMA synchronous " + sync},
      {"PRAGMA synchronous = 'FALSE'", "PRAGMA synchronous " + sync},
      {"PRAGMA main.synchronous = 8", "PRAGMA synchronous " + sync},
      {"PRAGMA synchronous(256)", "PRAGMA synchronous " + sync},
  };
  EXPECT_EQ(run("CREATE (:P {name: 'a'})"), "");
  for (const auto& [text, message] : refused) EXPECT_EQ(run(text), "Invalid query: " + message) << text;
  // A value SQLite reads as no mode only reads it; a word it does not know
  // is the default safety level (NORMAL); these change nothing that matters.
  for (const char* allowed :
       {"PRAGMA user_version", "PRAGMA foreign_keys", "PRAGMA journal_mode", "PRAGMA temp.journal_mode",
        "PRAGMA journal_mode = WAL", "PRAGMA journal_mode = 'w'", "PRAGMA journal_mode = 'offline'",
        "PRAGMA journal_mode = 2", "PRAGMA synchronous = FULL", "PRAGMA synchronous = 'of'", "PRAGMA synchronous = 1",
        "PRAGMA synchronous = 'extra'", "PRAGMA cache_size = 50", "PRAGMA secure_delete = 'fast'"})
    EXPECT_EQ(run(allowed), "") << allowed;
  EXPECT_EQ(raw().int_value("PRAGMA user_version"), 9);
  EXPECT_EQ(raw().int_value("PRAGMA application_id"), 0);
  // Still in WAL: a refused mode never ran, not even for a moment.
  EXPECT_EQ(raw().text_value("PRAGMA journal_mode"), "wal");
  // The connection keeps its own settings: a cascade still removes the
  // properties of a deleted node, and a SET reads and writes.
  EXPECT_EQ(run("MATCH (n:P) SET n.k = 1"), "");
  EXPECT_EQ(run("MATCH (n:P) SET n.k = n.k + 1"), "");
  EXPECT_EQ(rows("MATCH (n:P) RETURN n.k"), json::parse("[[2]]"));
  EXPECT_EQ(run("MATCH (n:P) DETACH DELETE n"), "");
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM node_property"), 0);
  dalq_close(db_);
  db_ = nullptr;
  open();
  EXPECT_EQ(version_of(db_), 9);

  // In memory the journal is MEMORY from the start: a mode SQLite does not
  // take there changes nothing, and OFF is refused as for a file.
  dalq_close(db_);
  db_ = nullptr;
  open(true);
  EXPECT_EQ(run("PRAGMA journal_mode = WAL"), "");
  EXPECT_EQ(run("PRAGMA journal_mode = 'o'"), "Invalid query: PRAGMA journal_mode " + journal);
  EXPECT_EQ(run("UNWIND range(1, 50) AS i CREATE (:N {i: i})"), "");
  EXPECT_EQ(rows("MATCH (n:N) RETURN count(n)"), json::parse("[[50]]"));
}

// The journal modes that keep a rollback journal on disk stay allowed: in
// each, a large transaction rolled back with a small page cache (pages of
// the transaction spilled to the file) leaves the file whole.
TEST_F(Admin, RollbackJournalModesKeepTheFileWhole) {
  const std::string pad(300, 'x');
  EXPECT_EQ(run("UNWIND range(1, 20) AS i CREATE (:Keep {i: i})"), "");
  for (const char* mode : {"'d'", "TRUNCATE", "'pers'", "WAL"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(run(std::string("PRAGMA journal_mode = ") + mode), "");
    EXPECT_EQ(run("PRAGMA cache_size = 5"), "");
    begin();
    EXPECT_EQ(run("UNWIND range(1, 3000) AS i CREATE (:Spill {i: i, pad: '" + pad + "'})"), "");
    rollback();
    EXPECT_EQ(raw().text_value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(rows("MATCH (n) RETURN count(n)"), json::parse("[[20]]"));
  }
  dalq_close(db_);
  db_ = nullptr;
  open();
  EXPECT_EQ(rows("MATCH (n:Keep) RETURN count(n)"), json::parse("[[20]]"));
}

// A user's index names live apart from the schema's objects: a name shaped
// like one of them creates a user index beside it, IF NOT EXISTS holds only
// for the user's own index, and no DROP INDEX reaches the schema.
TEST_F(Admin, UserIndexNamesNeverReachTheSchema) {
  EXPECT_EQ(run("CREATE (:P {name: 'a', num: 5})-[:K {w: 3}]->(:P {name: 'b', num: 1})"), "");
  const auto schema = raw().texts("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%' ORDER BY 1");
  EXPECT_EQ(run("CREATE INDEX idx_np_key FOR ()-[r:K]-() ON (r.w)"), "");
  EXPECT_EQ(run("CREATE INDEX idx_np_key IF NOT EXISTS FOR ()-[r:K]-() ON (r.w)"), "");
  EXPECT_EQ(run("CREATE INDEX idx_np_key FOR ()-[r:K]-() ON (r.w)"), "index 'idx_np_key' already exists");
  EXPECT_EQ(sql_indexes(),
            (std::vector<std::string>{"dalq_user_index=idx_np_key_num", "dalq_user_index=idx_np_key_txt_full"}));
  // Names of the schema's own objects, as given or as a user's name.
  for (const char* name : {"node", "key_dict", "idx_np_key_num", "idx_edge_from_type_to_id", "sqlite_master"})
    EXPECT_EQ(run(std::string("CREATE INDEX `") + name + "` FOR (n:Q) ON (n.`" + name + "`)"), "") << name;
  EXPECT_EQ(run("DROP INDEX idx_np_key"), "");
  for (const char* name : {"node", "key_dict", "idx_np_key_num", "idx_edge_from_type_to_id", "sqlite_master"})
    EXPECT_EQ(run(std::string("DROP INDEX `") + name + "`"), "") << name;
  EXPECT_TRUE(sql_indexes().empty());
  // With no user index of the name left, a schema object's name is refused.
  EXPECT_EQ(run("DROP INDEX idx_np_key_num"),
            "index 'idx_np_key_num' belongs to the database's schema and cannot be dropped");
  EXPECT_EQ(run("DROP INDEX idx_np_key"), "");
  EXPECT_EQ(raw().texts("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%' ORDER BY 1"), schema);
  EXPECT_EQ(rows("MATCH (n:P) WHERE n.num > 2 RETURN n.name"), json::parse(R"([["a"]])"));

  // A second unnamed index on the same label and key is the same index.
  EXPECT_EQ(run("CREATE INDEX FOR (n:Person) ON (n.x)"), "");
  EXPECT_EQ(run("CREATE INDEX FOR (n:Person) ON (n.x)"), "index 'idx_np_Person__x' already exists");
  EXPECT_EQ(run("CREATE INDEX IF NOT EXISTS FOR (n:Person) ON (n.x)"), "");
}

// Index names are kept as written: DROP INDEX drops only the index of that
// exact name (never one whose name differs in letter case or punctuation),
// and no two labels, types or keys give one default name. One name names
// one index, whatever its family.
TEST_F(Admin, IndexNamesAreKeptAsWritten) {
  EXPECT_EQ(run("CREATE (:P {name: 'a', Name: 'A'}), (:p {name: 'b', Name: 'B'})"), "");
  const std::pair<const char*, std::string> steps[] = {
      {"CREATE INDEX `My Index` FOR (n:P) ON (n.name)", ""},
      {"DROP INDEX my_index", ""},
      {"DROP INDEX `MY INDEX`", ""},
      {"DROP INDEX `My_Index`", ""},
      {"CREATE INDEX `my index` FOR (n:P) ON (n.other)", ""},
      {"CREATE INDEX `My Index` FOR (n:P) ON (n.other)", "index 'My Index' already exists"},
      // Labels or keys that differ in letter case, or that join alike.
      {"CREATE INDEX FOR (n:P) ON (n.Name)", ""},
      {"CREATE INDEX FOR (n:p) ON (n.Name)",
       "property 'Name' of nodes is already indexed by index 'idx_np_P__Name' (a property index covers its key on "
       "every label)"},
      {"CREATE INDEX FOR ()-[r:a_b]-() ON (r.c)", ""},
      {"CREATE INDEX FOR ()-[r:a]-() ON (r.b_c)", ""},
      {"CREATE INDEX FOR ()-[r:a__b]-() ON (r.x)", ""},
      {"CREATE INDEX FOR ()-[r:a]-() ON (r.b__x)", ""},
      {"CREATE INDEX FOR (n:P) ON (n.Name)", "index 'idx_np_P__Name' already exists"},
      {"CREATE INDEX IF NOT EXISTS FOR (n:p) ON (n.Name)", ""},
      // Full-text and vector names are one namespace with property indexes.
      {"CREATE FULLTEXT INDEX Docs FOR (n:P) ON EACH [n.name]", ""},
      {"CREATE FULLTEXT INDEX docs FOR (n:P) ON EACH [n.name]", ""},
      {"CREATE INDEX Docs FOR (n:P) ON (n.x)", "index 'Docs' already exists as a full-text index"},
      {"CREATE VECTOR INDEX `my index` FOR (n:P) ON (n.v) OPTIONS {indexConfig: {dimensions: 2}}",
       "index 'my index' already exists as a property index"},
      {"CREATE VECTOR INDEX vec FOR (n:P) ON (n.v) OPTIONS {indexConfig: {dimensions: 2}}", ""},
      {"CREATE FULLTEXT INDEX vec FOR (n:P) ON EACH [n.name]", "index 'vec' already exists as a vector index"},
      {"CREATE FULLTEXT INDEX vec IF NOT EXISTS FOR (n:P) ON EACH [n.name]", ""},
      {"DROP INDEX DOCS", ""},
      {"DROP INDEX docs", ""},
  };
  for (const auto& [text, error] : steps) EXPECT_EQ(run(text), error) << text;
  EXPECT_EQ(catalogue(), (std::vector<std::string>{
                             "ep_num|b__x|dalq_user_index=idx_ep_a__b__x_num",
                             "ep_num|b_c|dalq_user_index=idx_ep_a__b_c_num",
                             "ep_num|c|dalq_user_index=idx_ep_a_b__c_num",
                             "ep_num|x|dalq_user_index=idx_ep_`a__b`__x_num",
                             "ep_txt_full_eq|b__x|dalq_user_index=idx_ep_a__b__x_txt_full",
                             "ep_txt_full_eq|b_c|dalq_user_index=idx_ep_a__b_c_txt_full",
                             "ep_txt_full_eq|c|dalq_user_index=idx_ep_a_b__c_txt_full",
                             "ep_txt_full_eq|x|dalq_user_index=idx_ep_`a__b`__x_txt_full",
                             "np_txt_full_eq|Name|dalq_user_index=idx_np_^p__^name_txt_full",
                             "np_txt_full_eq|name|dalq_user_index=^my ^index_txt_full",
                             "np_txt_full_eq|other|dalq_user_index=my index_txt_full",
                         }));
  EXPECT_EQ(raw().texts("SELECT index_name FROM dalq_fulltext_index_catalog ORDER BY 1"),
            std::vector<std::string>{"Docs"});
  EXPECT_EQ(raw().texts("SELECT index_name FROM dalq_vector_index_catalog ORDER BY 1"), std::vector<std::string>{"vec"});
  EXPECT_EQ(rows("MATCH (n:P {name: 'a'}) RETURN n.Name"), json::parse(R"([["A"]])"));
  for (const char* name : {"`My Index`", "`my index`", "idx_np_P__Name", "Docs", "vec"})
    EXPECT_EQ(run(std::string("DROP INDEX ") + name), "") << name;
  EXPECT_EQ(catalogue().size(), 8u);
  EXPECT_TRUE(raw().texts("SELECT index_name FROM dalq_fulltext_index_catalog").empty());
  EXPECT_TRUE(raw().texts("SELECT index_name FROM dalq_vector_index_catalog").empty());
}

// Files made before user indexes had a namespace of their own hold them
// under the name and suffix alone, and files made before names were kept
// exactly under the earlier prefix and the sanitised name: they are still
// used, known by every name that sanitises to theirs, and dropped. A
// catalogue row such a file holds for a schema index (as CREATE INDEX IF
// NOT EXISTS once wrote) never leads to dropping that index.
TEST_F(Admin, IndexesOfOlderFilesAreStillFoundAndDropped) {
  EXPECT_EQ(run("CREATE (:P {name: 'a', num: 5, nick: 'x'})-[:K {w: 3}]->(:P {name: 'b', num: 1, nick: 'y'})"), "");
  dalq_close(db_);
  db_ = nullptr;
  {
    RawDb old(path_.str());
    const int64_t name_key = old.int_value("SELECT id FROM key_dict WHERE name = 'name'");
    const int64_t nick_key = old.int_value("SELECT id FROM key_dict WHERE name = 'nick'");
    const int64_t w_key = old.int_value("SELECT id FROM key_dict WHERE name = 'w'");
    ASSERT_EQ(old.exec("CREATE INDEX by_name_txt_full ON node_property(value, node_id) WHERE key_id = " +
                       std::to_string(name_key) +
                       " AND typeof(value) = 'text';"
                       "CREATE INDEX \"dalq_user_index:my_nick_txt_full\" ON node_property(value, node_id) WHERE "
                       "key_id = " +
                       std::to_string(nick_key) +
                       " AND typeof(value) = 'text';"
                       "INSERT INTO dalq_index_meta VALUES ('np_txt_full_eq', " +
                       std::to_string(name_key) + ", 'by_name_txt_full'), ('np_txt_full_eq', " +
                       std::to_string(nick_key) + ", 'dalq_user_index:my_nick_txt_full'), ('ep_num', " +
                       std::to_string(w_key) + ", 'idx_np_key_num');"),
              "");
  }
  open();
  // "USING INDEX", or "USING COVERING INDEX" where SQLite sees the index covers the read.
  EXPECT_NE(compact_explain(db_, "MATCH (n:P {name: 'b'}) RETURN n.num").find("INDEX by_name_txt_full"),
            std::string::npos);
  EXPECT_NE(compact_explain(db_, "MATCH (n:P {nick: 'y'}) RETURN n.num").find("INDEX dalq_user_index:my_nick_txt_full"),
            std::string::npos);
  EXPECT_EQ(run("CREATE INDEX by_name FOR (n:P) ON (n.name)"), "index 'by_name' already exists");
  EXPECT_EQ(run("CREATE INDEX by_name IF NOT EXISTS FOR (n:P) ON (n.name)"), "");
  EXPECT_EQ(run("CREATE INDEX `My Nick` FOR (n:P) ON (n.num)"), "index 'My Nick' already exists");
  // Another name on their keys is refused with the name that drops them.
  EXPECT_EQ(run("CREATE INDEX other FOR (n:P) ON (n.name)"),
            "property 'name' of nodes is already indexed by index 'by_name' (a property index covers its key on every "
            "label)");
  EXPECT_EQ(run("CREATE INDEX other FOR (n:Q) ON (n.nick)"),
            "property 'nick' of nodes is already indexed by index 'my_nick' (a property index covers its key on every "
            "label)");
  EXPECT_EQ(run("CREATE INDEX other IF NOT EXISTS FOR (n:Q) ON (n.nick)"), "");
  EXPECT_EQ(run("DROP INDEX by_name"), "");
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM sqlite_master WHERE name = 'by_name_txt_full'"), 0);
  EXPECT_EQ(run("DROP INDEX `My Nick`"), "");
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM sqlite_master WHERE name = 'dalq_user_index:my_nick_txt_full'"), 0);
  EXPECT_EQ(run("DROP INDEX idx_np_key"), "");
  EXPECT_TRUE(catalogue().empty());
  EXPECT_EQ(raw().int_value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_np_key_num'"), 1);
  EXPECT_EQ(rows("MATCH (n:P) WHERE n.num > 2 RETURN n.name"), json::parse(R"([["a"]])"));
}

}  // namespace
}  // namespace capi_test
