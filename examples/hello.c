/* The smallest whole host program: an in-memory database, a graph of two
 * people, one read printed row by row. The README shows it, and CI builds it
 * outside the source tree against an installed dalq, found through
 * pkg-config and through CMake's find_package. */
#include <dalq.h>
#include <stdio.h>

int main(void) {
  DalqDatabase *db = NULL;
  DalqResultTable *table = NULL;
  DalqRowCursor *rows = NULL;
  DalqCell cells[2];
  size_t got = 0;
  char *err = NULL;
  int rc = dalq_open(":memory:", &db, &err);
  if (rc == DALQ_OK)
    rc = dalq_run(db, "CREATE (:Person {name: 'Ada', born: 1815})-[:KNOWS]->(:Person {name: 'Alan', born: 1912})",
                  &err);
  if (rc == DALQ_OK)
    rc = dalq_exec_one(db, "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name, b.born", &table, &err);
  if (rc == DALQ_OK) rc = dalq_table_rows_open(table, &rows, &err);
  /* dalq_rows_next gives 1 for a row, 0 at the end, a negative status on failure. */
  while (rc == DALQ_OK && (rc = dalq_rows_next(rows, cells, 2, &got, &err)) == 1) {
    printf("%.*s knows someone born in %lld\n", (int)cells[0].len, (const char *)cells[0].data,
           (long long)cells[1].int_value);
    rc = DALQ_OK;
  }
  if (rc != DALQ_OK) fprintf(stderr, "dalq failed (%d): %s\n", rc, err ? err : "");
  dalq_string_free(err);
  dalq_rows_close(rows);
  dalq_table_close(table);
  dalq_close(db);
  return rc == DALQ_OK ? 0 : 1;
}
