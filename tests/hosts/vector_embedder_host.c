/* A host written in C that gives a vector index its embedder: registers a
 * callback, lets the database build the index, queries it with text, makes
 * the callback fail, and checks that its user data is released exactly once.
 * Usage: c_vector_embedder_host <scratch directory>. Exit status 0 on
 * success; a failed check prints what went wrong. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dalq.h"

/* State shared by main and the callbacks through the user pointer. It must outlive the database,
   because release still writes to it during dalq_close. */
struct host {
  int calls;
  int released;
  int fail;
};

/* (number of 'a', number of 'b', length) of the request's texts. */
static int embed(void *user, const DalqEmbedderRequest *req, size_t n, size_t dims, float *out, char *err,
                 size_t cap) {
  struct host *h = (struct host *)user;
  /* Counted before the failure test, so refused calls are included. */
  h->calls++;
  if (h->fail) {
    snprintf(err, cap, "host refuses");
    return DALQ_EERR;
  }
  for (size_t i = 0; i < n; i++) {
    float a = 0, b = 0, len = 0;
    for (size_t f = 0; f < req[i].field_count; f++) {
      const DalqEmbedderField *fl = &req[i].fields[f];
      /* The text is walked by its length and needs no terminating zero. */
      for (size_t c = 0; c < fl->text_len; c++) {
        if (fl->text[c] == 'a') a++;
        if (fl->text[c] == 'b') b++;
      }
      len += (float)fl->text_len;
    }
    /* Each request owns dims consecutive floats. With dims 3, 'bbbb' as request 1 fills out[3] to
       out[5] with 0, 4, 4. Three values are written regardless, so dims must be at least 3. */
    out[i * dims + 0] = a;
    out[i * dims + 1] = b;
    out[i * dims + 2] = len;
  }
  return 0;
}

/* Only counts the call; there is nothing to free, as the struct lives on main's stack. */
static void release(void *user) { ((struct host *)user)->released++; }

static int failures = 0;
/* A failed check is counted and the run goes on, so one run can report several failures. */
#define CHECK(cond, what)                                 \
  do {                                                    \
    if (!(cond)) {                                        \
      fprintf(stderr, "check failed: %s\n", what);        \
      failures++;                                         \
    }                                                     \
  } while (0)

static int run(DalqDatabase *db, const char *q, char *msg, size_t cap) {
  char *err = NULL;
  int rc = dalq_run(db, q, &err);
  /* msg becomes an empty string on success, so callers can print it either way. */
  if (msg) snprintf(msg, cap, "%s", err ? err : "");
  dalq_string_free(err);
  return rc;
}

/* The JSON rows of a query, into buf. */
static int rows(DalqDatabase *db, const char *q, char *buf, size_t cap) {
  DalqResultTable *t = NULL;
  char *err = NULL;
  if (dalq_exec_one(db, q, &t, &err) != DALQ_OK) {
    /* The error goes into buf, so a failed check on the rows prints the reason. */
    snprintf(buf, cap, "error: %s", err ? err : "");
    dalq_string_free(err);
    return -1;
  }
  uint8_t *p = NULL;
  size_t len = 0;
  int rc = dalq_table_json_rows_malloc(t, 1, &p, &len, NULL);
  if (rc == DALQ_OK) {
    snprintf(buf, cap, "%.*s", (int)len, (const char *)p);
    dalq_free(p, len);
  }
  dalq_table_close(t);
  return rc;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  char path[512];
  /* The process id keeps simultaneous runs apart. The cleanup below removes leftovers of an
     earlier run that had the same id. */
  snprintf(path, sizeof path, "%s/c_embedder_host_%d.db", argv[1], (int)getpid());
  char cleanup[4096];
  snprintf(cleanup, sizeof cleanup, "rm -rf '%s' '%s-wal' '%s-shm' '%s.dalq-vector' '%s.dalq-fts'", path, path, path,
           path, path);
  if (system(cleanup) != 0) return 2;

  DalqDatabase *db = NULL;
  if (dalq_open(path, &db, NULL) != DALQ_OK) return 3;
  struct host h = {0, 0, 0};
  char msg[4096], buf[8192];
  CHECK(run(db, "CREATE (:Doc {t: 'aaaa'}), (:Doc {t: 'bbbb'}), (:Doc {t: 'abab'})", msg, sizeof msg) == DALQ_OK,
        msg);
  CHECK(run(db, "CREATE VECTOR INDEX docs FOR (n:Doc) ON (n.t) OPTIONS {indexConfig: {dimensions: 3, embedder: "
                "'counts'}}",
            msg, sizeof msg) == DALQ_OK,
        msg);
  char *err = NULL;
  /* The documents and the index already exist, so registering is what lets the index be built. The
     name's length, 6, is passed explicitly. */
  CHECK(dalq_register_vector_embedder(db, (const uint8_t *)"counts", 6, embed, &h, release, &err) == DALQ_OK,
        "register");
  dalq_string_free(err);
  CHECK(h.calls == 1, "one call builds the index");
  /* 'bbb' embeds as (0, 3, 3). The stored vectors are (4, 0, 4), (0, 4, 4) and (2, 2, 4), so
     'bbbb' is the nearest. */
  rows(db, "CALL db.index.vector.queryNodes('docs', 1, 'bbb') YIELD node RETURN node", buf, sizeof buf);
  CHECK(strstr(buf, "bbbb") != NULL, buf);

  h.fail = 1;
  CHECK(run(db, "CREATE (:Doc {t: 'ba'})", msg, sizeof msg) == DALQ_EERR, "a failing callback fails the write");
  CHECK(strstr(msg, "host refuses") != NULL, msg);
  /* Still three nodes: the refused write must leave nothing behind. */
  rows(db, "MATCH (n:Doc) RETURN count(n)", buf, sizeof buf);
  CHECK(strcmp(buf, "[[3]]") == 0, buf);
  h.fail = 0;

  dalq_close(db);
  CHECK(h.released == 1, "the user data is released once, at close");
  if (system(cleanup) != 0) return 2;
  return failures == 0 ? 0 : 1;
}
