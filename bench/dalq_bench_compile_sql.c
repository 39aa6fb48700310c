/* The baseline of dalq_bench_compile's CREATEs, counted the same way: the
 * rows of one CREATE (:Person {name: 'x1', age: 1, city: 'c1'}) written as
 * literal INSERTs on dalq_bench's hand-written layout, each statement a text
 * never seen before, run through the SQLite the library is built with.
 * Run it under
 *
 *   valgrind --tool=callgrind --collect-atstart=no build/bench/dalq_bench_compile_sql FILE KIND COUNT
 *
 * and divide the collected instructions by COUNT. KIND is one of
 *   create-tx    the INSERTs of COUNT nodes in one transaction
 *   create-auto  each node's INSERTs in a transaction of their own */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
#endif

enum { kPersons = 2000, kWarmup = 50 };

/* dalq_bench's baseline layout and connection settings. */
static const char *const kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA cache_size = -65536;\n"
    "CREATE TABLE node (id INTEGER PRIMARY KEY, label TEXT NOT NULL);\n"
    "CREATE INDEX node_label ON node(label, id);\n"
    "CREATE TABLE property (node_id INTEGER NOT NULL REFERENCES node(id), key TEXT NOT NULL,\n"
    "  value, PRIMARY KEY (node_id, key)) WITHOUT ROWID;\n"
    "CREATE INDEX property_key_value ON property(key, value, node_id);\n";

static int exec(sqlite3 *db, const char *sql) {
  char *err = NULL;
  if (sqlite3_exec(db, sql, NULL, NULL, &err) == SQLITE_OK) return 0;
  fprintf(stderr, "%s\n", err ? err : sqlite3_errmsg(db));
  sqlite3_free(err);
  return 1;
}

/* One node of three properties; the property table has no rowid, so
 * last_insert_rowid() stays the node's. */
static int create_one(sqlite3 *db, long i, int own_tx) {
  char sql[1024];
  snprintf(sql, sizeof sql,
           "%sINSERT INTO node(label) VALUES ('Person');\n"
           "INSERT INTO property(node_id, key, value) VALUES (last_insert_rowid(), 'name', 'x%ld');\n"
           "INSERT INTO property(node_id, key, value) VALUES (last_insert_rowid(), 'age', %ld);\n"
           "INSERT INTO property(node_id, key, value) VALUES (last_insert_rowid(), 'city', 'c%ld');\n%s",
           own_tx ? "BEGIN IMMEDIATE;\n" : "", i, i % 90, i % 100, own_tx ? "COMMIT;\n" : "");
  return exec(db, sql);
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[2], "create-tx") != 0 && strcmp(argv[2], "create-auto") != 0)) {
    fprintf(stderr, "usage: %s FILE create-tx|create-auto COUNT\n", argv[0]);
    return 2;
  }
  const char *path = argv[1];
  const int own_tx = strcmp(argv[2], "create-auto") == 0;
  const long count = atol(argv[3]);
  char name[4096];
  for (const char *suffix = ""; suffix;) {
    snprintf(name, sizeof name, "%s%s", path, suffix);
    unlink(name);
    suffix = strcmp(suffix, "") == 0 ? "-wal" : strcmp(suffix, "-wal") == 0 ? "-shm" : NULL;
  }
  sqlite3 *db = NULL;
  if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
  if (exec(db, kSchema) || exec(db, "BEGIN")) return 1;
  for (long i = 0; i < kPersons; ++i)
    if (create_one(db, 10000000 + i, 0)) return 1;
  if (exec(db, "COMMIT")) return 1;
  if (!own_tx && exec(db, "BEGIN IMMEDIATE")) return 1;
  /* Warm-up: the first pages and SQLite's caches. */
  for (long i = 0; i < kWarmup; ++i)
    if (create_one(db, 1000000 + i, own_tx)) return 1;
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  for (long i = 0; i < count; ++i)
    if (create_one(db, i, own_tx)) return 1;
  CALLGRIND_TOGGLE_COLLECT;
  if (!own_tx && exec(db, "COMMIT")) return 1;
  sqlite3_close(db);
  return 0;
}
