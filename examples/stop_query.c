/* A host that stops a query from a second thread: the main thread runs a
 * count that would go on for minutes, a watchdog thread calls
 * dalq_interrupt after 200 ms, the count fails with "statement
 * interrupted", and the handle runs the next statement as usual. */
#include <dalq.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static void *watchdog(void *arg) {
  struct timespec wait = {0, 200 * 1000 * 1000};
  nanosleep(&wait, NULL);
  dalq_interrupt((DalqDatabase *)arg); /* safe from any thread, even a signal handler */
  return NULL;
}

int main(void) {
  DalqDatabase *db = NULL;
  DalqResultTable *table = NULL;
  DalqRowCursor *rows = NULL;
  DalqCell cell;
  size_t got = 0;
  char *err = NULL;
  pthread_t stopper;
  int rc = dalq_open(":memory:", &db, &err);
  if (rc != DALQ_OK) return 1;
  pthread_create(&stopper, NULL, watchdog, db);
  /* The count runs in one SELECT, as its row is read. */
  rc = dalq_exec_one(db, "UNWIND range(1, 10000000000) AS i RETURN count(i)", &table, &err);
  if (rc == DALQ_OK) rc = dalq_table_rows_open(table, &rows, &err);
  if (rc == DALQ_OK && dalq_rows_next(rows, &cell, 1, &got, &err) == 1)
    printf("counted %lld\n", (long long)cell.int_value);
  pthread_join(stopper, NULL);
  int stopped = err != NULL && strcmp(err, "statement interrupted") == 0;
  printf("the count %s: %s\n", stopped ? "was stopped" : "was not stopped", err ? err : "no error");
  dalq_string_free(err);
  err = NULL;
  dalq_rows_close(rows);
  dalq_table_close(table);
  table = NULL;
  /* The handle goes on. */
  rc = dalq_exec_one(db, "RETURN 1 AS one", &table, &err);
  printf("the next statement %s\n", rc == DALQ_OK ? "ran" : "failed");
  dalq_string_free(err);
  dalq_table_close(table);
  dalq_close(db);
  return stopped && rc == DALQ_OK ? 0 : 1;
}
