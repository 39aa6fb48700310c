/* A small host program of dalq: opens (or creates) a database file, runs an
 * explicit transaction with a savepoint, prints the schema version, then
 * runs a Cypher read and prints its rows as a table, creates a property
 * index and prints how a read by that property runs (EXPLAIN).
 *
 *   dalq_quickstart [path]      (default: dalq-quickstart.db)
 */
#include <stdio.h>
#include <stdlib.h>

#include "dalq.h"

static int report(const char *what, int status, char *err) {
  fprintf(stderr, "%s failed (%d): %s\n", what, status, err ? err : "");
  dalq_string_free(err);
  return 1;
}

/* Prints one cell of a row as text. */
static void print_cell(const DalqCell *c) {
  switch (c->type) {
    case DALQ_CELL_NULL: printf("%-12s", "null"); break;
    case DALQ_CELL_BOOL: printf("%-12s", c->int_value ? "true" : "false"); break;
    case DALQ_CELL_INT: printf("%-12lld", (long long)c->int_value); break;
    case DALQ_CELL_FLOAT: printf("%-12g", c->float_value); break;
    default: printf("%-12.*s", (int)c->len, (const char *)c->data); break;
  }
}

/* Runs one read and prints its column names and rows. */
static int print_query(DalqDatabase *db, const char *cypher) {
  DalqResultTable *table = NULL;
  DalqRowCursor *rows = NULL;
  char *err = NULL;
  int rc;
  if ((rc = dalq_exec_one(db, cypher, &table, &err)) != DALQ_OK) return report("dalq_exec_one", rc, err);
  size_t ncols = dalq_table_column_count(table);
  printf("%s\n", cypher);
  for (size_t i = 0; i < ncols; ++i) {
    const uint8_t *name = NULL;
    size_t len = 0;
    dalq_table_column_name(table, i, &name, &len);
    printf("%-12.*s", (int)len, (const char *)name);
  }
  printf("\n");
  if ((rc = dalq_table_rows_open(table, &rows, &err)) != DALQ_OK) {
    dalq_table_close(table);
    return report("dalq_table_rows_open", rc, err);
  }
  DalqCell *cells = calloc(ncols ? ncols : 1, sizeof(DalqCell));
  size_t got = 0;
  while ((rc = dalq_rows_next(rows, cells, ncols, &got, &err)) == 1) {
    for (size_t i = 0; i < got; ++i) print_cell(&cells[i]);
    printf("\n");
  }
  free(cells);
  dalq_rows_close(rows);
  dalq_table_close(table);
  if (rc < 0) return report("dalq_rows_next", rc, err);
  return 0;
}

/* Prints how a read runs: its steps, the SQL of each and SQLite's plan. */
static int print_explain(DalqDatabase *db, const char *cypher) {
  DalqExplainTrace *trace = NULL;
  char *err = NULL;
  int rc;
  if ((rc = dalq_explain(db, cypher, &trace, &err)) != DALQ_OK) return report("dalq_explain", rc, err);
  /* The readers walk plans, steps and statements... */
  for (size_t p = 0; p < dalq_explain_trace_plan_count(trace); ++p)
    for (size_t s = 0; s < dalq_explain_trace_step_count(trace, p); ++s) {
      DalqExplainStepMeta step;
      dalq_explain_trace_step_meta(trace, p, s, &step);
      printf("step %llu: %.*s (%zu SQL statement(s))\n", (unsigned long long)step.number, (int)step.title.len,
             (const char *)step.title.data, step.statement_count);
    }
  /* ...and the compact text shows all of it at once. */
  uint8_t *text = NULL;
  size_t len = 0;
  if ((rc = dalq_explain_trace_compact_malloc(trace, &text, &len, &err)) != DALQ_OK) {
    dalq_explain_trace_close(trace);
    return report("dalq_explain_trace_compact_malloc", rc, err);
  }
  fwrite(text, 1, len, stdout);
  dalq_free(text, len);
  dalq_explain_trace_close(trace);
  return 0;
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "dalq-quickstart.db";
  DalqDatabase *db = NULL;
  DalqTransaction *tx = NULL;
  DalqSavepoint *sp = NULL;
  char *err = NULL;
  int rc;

  if ((rc = dalq_open(path, &db, &err)) != DALQ_OK) return report("dalq_open", rc, err);

  if ((rc = dalq_tx_begin(db, &tx, &err)) != DALQ_OK) {
    dalq_close(db);
    return report("dalq_tx_begin", rc, err);
  }
  if ((rc = dalq_tx_savepoint_named(tx, "before_changes", &sp, &err)) != DALQ_OK) {
    dalq_tx_close(tx);
    dalq_close(db);
    return report("dalq_tx_savepoint_named", rc, err);
  }
  /* Undo everything since the savepoint; the savepoint is gone afterwards. */
  if ((rc = dalq_tx_rollback_to(tx, "before_changes", &err)) != DALQ_OK) {
    dalq_sp_close(sp);
    dalq_tx_close(tx);
    dalq_close(db);
    return report("dalq_tx_rollback_to", rc, err);
  }
  dalq_sp_close(sp);
  /* Commit frees the transaction handle whatever the outcome. */
  if ((rc = dalq_tx_commit(tx, &err)) != DALQ_OK) {
    dalq_close(db);
    return report("dalq_tx_commit", rc, err);
  }

  int32_t version = 0;
  if ((rc = dalq_schema_version(db, &version, &err)) != DALQ_OK) {
    dalq_close(db);
    return report("dalq_schema_version", rc, err);
  }
  printf("dalq database %s: schema version %d\n", path, (int)version);
  int failed = print_query(db, "RETURN 'Ada' AS name, 36 AS age, 1.5 AS score, [1, 2, 3] AS tags");
  /* A small graph, then a read over it. */
  if (!failed)
    failed = print_query(db,
                         "CREATE (a:Person {name: 'Ada', age: 36})-[:KNOWS {since: 2020}]->"
                         "(b:Person {name: 'Alan', age: 41}) RETURN a.name, b.name");
  if (!failed)
    failed = print_query(db,
                         "MATCH (p:Person)-[k:KNOWS]->(q:Person) WHERE p.age > 30 "
                         "RETURN p.name AS who, q.name AS knows, k.since AS since ORDER BY who");
  /* A property index, and the plan of a read that uses it. */
  if (!failed && (rc = dalq_run(db, "CREATE INDEX person_name FOR (p:Person) ON (p.name)", &err)) != DALQ_OK)
    failed = report("CREATE INDEX", rc, err);
  if (!failed) failed = print_explain(db, "MATCH (p:Person {name: 'Ada'}) RETURN p.age");

  dalq_close(db);
  return failed;
}
