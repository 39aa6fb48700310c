/* The cost of a new statement text, counted in instructions: a small graph
 * is made, then COUNT statements of one kind, each a text never seen before,
 * run through the C interface while callgrind collects (and only then).
 * Run it under
 *
 *   valgrind --tool=callgrind --collect-atstart=no build/bench/dalq_bench_compile FILE KIND COUNT
 *
 * and divide the collected instructions by COUNT. KIND is one of
 *   create-tx    CREATE (:Person {name: 'x1', age: 1, city: 'c1'}) in one host transaction
 *   create-auto  the same CREATEs, each in its own transaction
 *   match        MATCH (n:Person {name: 'p7'}) RETURN n.age, n.city
 *   merge        MERGE (n:Person {name: 'm1'}) in one host transaction
 * It uses the C interface only, so that it builds against any version of the
 * library (cc -O2 -Iinclude dalq_bench_compile.c -Lbuild/src -ldalq). */
#include <dalq.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
#endif

enum { kPersons = 2000, kWarmup = 50 };

static int fail(const char *what, char *err) {
  fprintf(stderr, "%s failed: %s\n", what, err ? err : "");
  dalq_string_free(err);
  return 1;
}

static void statement(char *out, size_t cap, const char *kind, long i) {
  if (strcmp(kind, "match") == 0)
    /* The comment makes the text new while the lookup stays a point read. */
    snprintf(out, cap, "MATCH (n:Person {name: 'p%ld'}) RETURN n.age, n.city // %ld", 1 + i % kPersons, i);
  else if (strcmp(kind, "merge") == 0)
    snprintf(out, cap, "MERGE (n:Person {name: 'm%ld'})", i);
  else
    snprintf(out, cap, "CREATE (:Person {name: 'x%ld', age: %ld, city: 'c%ld'})", i, i % 90, i % 100);
}

static int run_one(DalqDatabase *db, DalqTransaction *tx, const char *text) {
  char *err = NULL;
  const int rc = tx ? dalq_tx_run(tx, text, &err) : dalq_run(db, text, &err);
  if (rc != DALQ_OK) return fail(text, err);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s FILE create-tx|create-auto|match|merge COUNT\n", argv[0]);
    return 2;
  }
  const char *path = argv[1], *kind = argv[2];
  const long count = atol(argv[3]);
  char name[4096];
  for (const char *suffix = ""; suffix;) {
    snprintf(name, sizeof name, "%s%s", path, suffix);
    unlink(name);
    suffix = strcmp(suffix, "") == 0 ? "-wal" : strcmp(suffix, "-wal") == 0 ? "-shm" : NULL;
  }
  DalqDatabase *db = NULL;
  char *err = NULL;
  if (dalq_open(path, &db, &err) != DALQ_OK) return fail("open", err);
  char text[512];
  snprintf(text, sizeof text,
           "UNWIND range(1, %d) AS i CREATE (:Person {name: 'p' + toString(i), age: i %% 90, city: 'c' + "
           "toString(i %% 100)})",
           kPersons);
  if (run_one(db, NULL, text)) return 1;
  const int in_tx = strcmp(kind, "create-auto") != 0 && strcmp(kind, "match") != 0;
  DalqTransaction *tx = NULL;
  if (in_tx && dalq_tx_begin(db, &tx, &err) != DALQ_OK) return fail("tx_begin", err);
  /* Warm-up: the connection's statements, caches and first pages. */
  for (long i = 0; i < kWarmup; ++i) {
    statement(text, sizeof text, kind, 1000000 + i);
    if (run_one(db, tx, text)) return 1;
  }
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  for (long i = 0; i < count; ++i) {
    statement(text, sizeof text, kind, i);
    if (run_one(db, tx, text)) return 1;
  }
  CALLGRIND_TOGGLE_COLLECT;
  if (tx && dalq_tx_commit(tx, &err) != DALQ_OK) return fail("tx_commit", err);
  dalq_close(db);
  return 0;
}
