/* dalq: an embedded property-graph database queried with openCypher.
 *
 * Every fallible function returns an int status (DALQ_OK or a negative code)
 * and takes as its last argument an optional error out-parameter that, on
 * failure, receives a library-allocated message to free with dalq_string_free.
 */
#ifndef DALQ_H
#define DALQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(DALQ_BUILDING_LIBRARY)
#define DALQ_API __attribute__((visibility("default")))
#else
#define DALQ_API
#endif

/* Status codes. */
#define DALQ_OK 0
#define DALQ_EARG (-1)   /* missing or invalid argument */
#define DALQ_EUTF (-2)   /* a text argument is not UTF-8 */
#define DALQ_ESTATE (-3) /* handle already consumed, or caller buffer too small */
#define DALQ_EERR (-4)   /* engine error; the message is its display text */

/* Cell types. */
#define DALQ_CELL_NULL 0
#define DALQ_CELL_BOOL 1
#define DALQ_CELL_INT 2
#define DALQ_CELL_FLOAT 3
#define DALQ_CELL_TEXT 4
#define DALQ_CELL_JSON 5

/* A UTF-8 text view, not NUL-terminated (16 bytes). */
typedef struct DalqStrView {
  const uint8_t *data;
  size_t len;
} DalqStrView;

/* The 40-byte value record of results and bound input. On output, a cell
 * without bytes carries the placeholder pointer value 1 with length 0. */
typedef struct DalqCell {
  int32_t type;
  int64_t int_value;
  double float_value;
  const uint8_t *data;
  size_t len;
} DalqCell;

typedef struct DalqQueryParams DalqQueryParams;

/* Options of the _with_options exports; NULL means none. The record grew a
 * time limit without breaking hosts built against its first, 24-byte form:
 * such a host writes 0 or non-zero into has_row_limit (non-zero: row_limit
 * applies) and the library reads no further. A host that puts
 * DALQ_EXEC_OPTIONS_V2 into has_row_limit declares the longer record (32
 * bytes) and uses its low bits as flags. */
#define DALQ_EXEC_OPTIONS_V2 0x7D510000
#define DALQ_EXEC_ROW_LIMIT 0x1  /* with DALQ_EXEC_OPTIONS_V2: row_limit applies */
#define DALQ_EXEC_TIME_LIMIT 0x2 /* with DALQ_EXEC_OPTIONS_V2: time_limit_ms applies */
typedef struct DalqExecOptions {
  int32_t has_row_limit;
  uint64_t row_limit;
  DalqQueryParams *params;
  uint64_t time_limit_ms; /* read only with DALQ_EXEC_OPTIONS_V2 | DALQ_EXEC_TIME_LIMIT; the statement
                             fails with a message naming the limit ("... time limit of N ms ...") */
} DalqExecOptions;

/* Opaque handles. */
typedef struct DalqDatabase DalqDatabase;
typedef struct DalqTransaction DalqTransaction;
typedef struct DalqSavepoint DalqSavepoint;

/* Library-allocated outputs: error texts are freed with dalq_string_free,
 * buffers of the _malloc functions with dalq_free given pointer and length. */
DALQ_API void dalq_string_free(char *s);
DALQ_API void dalq_free(uint8_t *ptr, size_t len);

/* Databases. A NULL path or ":memory:" opens an in-memory database; any other
 * path is a file, created when missing. The empty path "" is refused
 * (DALQ_EARG). Close the database after every handle derived from it. */
DALQ_API int dalq_open(const char *path, DalqDatabase **out_db, char **out_err);
/* Opens an existing database file at schema version 3..9 read-only. */
DALQ_API int dalq_open_existing_readonly(const char *path, DalqDatabase **out_db, char **out_err);
DALQ_API void dalq_close(DalqDatabase *db);
/* The schema version the file had at open. */
DALQ_API int dalq_schema_version(const DalqDatabase *db, int32_t *out, char **out_err);
/* The schema version this library writes (9). */
DALQ_API int dalq_current_schema_version(const DalqDatabase *db, int32_t *out, char **out_err);
/* 1 when the file's schema version is older than the current one. */
DALQ_API int dalq_needs_migration(const DalqDatabase *db, int32_t *out, char **out_err);

/* What dalq_migrate did (32 bytes; the host allocates it). steps holds the
 * step names joined with ",", or NULL when no step ran; release it with
 * dalq_migration_report_clear. */
typedef struct DalqMigrationReport {
  int32_t from_version;
  int32_t to_version;
  int32_t migrated; /* 1 when this call upgraded the file, 0 when it was current */
  size_t step_count;
  char *steps;
} DalqMigrationReport;

/* Upgrades a file of schema version 3..8 to the current version in one
 * transaction (all or nothing), as MIGRATE DATABASE does. Refused inside a
 * transaction. On failure the report is not written. */
DALQ_API int dalq_migrate(DalqDatabase *db, DalqMigrationReport *report, char **out_err);
/* Frees report->steps and sets it to NULL and step_count to 0; the versions stay. */
DALQ_API void dalq_migration_report_clear(DalqMigrationReport *report);
/* VACUUM, then a truncating checkpoint of the write-ahead log. Refused inside
 * a transaction and on a file that needs migration. */
DALQ_API int dalq_vacuum(DalqDatabase *db, char **out_err);

/* The indexes a user made (CREATE INDEX, CREATE FULLTEXT INDEX, CREATE
 * VECTOR INDEX) as one compact JSON array, in name order, of objects
 * {"entity": "node" or "relationship", "kind": "property", "fulltext" or
 * "vector", "labels": [...], "name": ..., "properties": [...], "state": ...},
 * a vector index with "dimensions" and "metric" too. A property index
 * serves its key on every label: its labels are []. Inside a transaction
 * the indexes it made count. Free with dalq_free. */
DALQ_API int dalq_indexes_json_malloc(DalqDatabase *db, uint8_t **out_ptr, size_t *out_len, char **out_err);

/* Explicit write transactions. dalq_tx_commit and dalq_tx_rollback free the
 * handle whatever their result; dalq_tx_close rolls back what is still open.
 * dalq_tx_begin waits up to 5 s for a write lock another connection holds
 * (then fails with the busy message every write gives); while the
 * transaction is open, statements run through it, not on the database. */
DALQ_API int dalq_tx_begin(DalqDatabase *db, DalqTransaction **out_tx, char **out_err);
DALQ_API int dalq_tx_commit(DalqTransaction *tx, char **out_err);
DALQ_API int dalq_tx_rollback(DalqTransaction *tx, char **out_err);
DALQ_API void dalq_tx_close(DalqTransaction *tx);

/* Savepoints of a transaction ("sp0", "sp1", ... or a name of the host's).
 * dalq_sp_release and dalq_sp_rollback free the handle whatever their
 * result; dalq_sp_close rolls back to a savepoint still open. End savepoints
 * before their transaction. */
DALQ_API int dalq_tx_savepoint(DalqTransaction *tx, DalqSavepoint **out_sp, char **out_err);
DALQ_API int dalq_tx_savepoint_named(DalqTransaction *tx, const char *name, DalqSavepoint **out_sp,
                                     char **out_err);
DALQ_API int dalq_tx_rollback_to(DalqTransaction *tx, const char *name, char **out_err);
DALQ_API int dalq_sp_release(DalqSavepoint *sp, char **out_err);
DALQ_API int dalq_sp_rollback(DalqSavepoint *sp, char **out_err);
DALQ_API void dalq_sp_close(DalqSavepoint *sp);

/* Query parameters ($name in Cypher), passed in DalqExecOptions.params.
 * Names are given without the leading "$". Setting a name replaces its
 * value; a failed set leaves the map unchanged. A statement that started with
 * the map keeps the values it started with. */
typedef struct DalqRowMapEntry {
  size_t row;          /* 0-based row map that receives the entry */
  const uint8_t *key;  /* UTF-8, not NUL-terminated */
  size_t key_len;
  DalqCell value;
} DalqRowMapEntry;

DALQ_API DalqQueryParams *dalq_query_params_new(void);
DALQ_API void dalq_query_params_free(DalqQueryParams *params);
DALQ_API int dalq_query_params_set_null(DalqQueryParams *params, const uint8_t *name, size_t name_len,
                                        char **out_err);
DALQ_API int dalq_query_params_set_bool(DalqQueryParams *params, const uint8_t *name, size_t name_len,
                                        int value, char **out_err);
DALQ_API int dalq_query_params_set_i64(DalqQueryParams *params, const uint8_t *name, size_t name_len,
                                       int64_t value, char **out_err);
DALQ_API int dalq_query_params_set_f64(DalqQueryParams *params, const uint8_t *name, size_t name_len,
                                       double value, char **out_err);
DALQ_API int dalq_query_params_set_text(DalqQueryParams *params, const uint8_t *name, size_t name_len,
                                        const uint8_t *text, size_t text_len, char **out_err);
DALQ_API int dalq_query_params_set_json(DalqQueryParams *params, const uint8_t *name, size_t name_len,
                                        const uint8_t *json, size_t json_len, char **out_err);
/* A list of row maps from (row, key, value) entries; columns are the
 * distinct keys in byte order, a later entry for a row and key wins. */
DALQ_API int dalq_query_params_set_row_maps(DalqQueryParams *params, const uint8_t *name, size_t name_len,
                                            size_t row_count, const DalqRowMapEntry *entries,
                                            size_t entry_count, char **out_err);
/* Row-major cells (row r, column c at r * column_count + c); present == NULL
 * means every cell is present, a flag 0 leaves the key out of that row. */
DALQ_API int dalq_query_params_set_row_map_columns(DalqQueryParams *params, const uint8_t *name,
                                                   size_t name_len, size_t row_count,
                                                   const DalqStrView *columns, size_t column_count,
                                                   const DalqCell *cells, const uint8_t *present,
                                                   char **out_err);
/* Packed cells: type codes, value arrays and byte ranges into one pool. */
DALQ_API int dalq_query_params_set_row_map_packed_columns(
    DalqQueryParams *params, const uint8_t *name, size_t name_len, size_t row_count,
    const DalqStrView *columns, size_t column_count, const uint32_t *types, const int64_t *int_values,
    const double *float_values, const uint64_t *byte_offsets, const uint64_t *byte_lengths,
    const uint8_t *bytes, size_t bytes_len, const uint8_t *present, char **out_err);
DALQ_API int dalq_query_params_set_row_map_packed_columns_u32(
    DalqQueryParams *params, const uint8_t *name, size_t name_len, size_t row_count,
    const DalqStrView *columns, size_t column_count, const uint32_t *types, const int64_t *int_values,
    const double *float_values, const uint32_t *byte_offsets, const uint32_t *byte_lengths,
    const uint8_t *bytes, size_t bytes_len, const uint8_t *present, char **out_err);
DALQ_API int dalq_query_params_set_row_map_packed_columns_u8_u32(
    DalqQueryParams *params, const uint8_t *name, size_t name_len, size_t row_count,
    const DalqStrView *columns, size_t column_count, const uint8_t *types, const int64_t *int_values,
    const double *float_values, const uint32_t *byte_offsets, const uint32_t *byte_lengths,
    const uint8_t *bytes, size_t bytes_len, const uint8_t *present, char **out_err);
/* The keys a statement "UNWIND $name AS r ..." reads from each row map, as a
 * compact JSON array (free with dalq_string_free); *out_json is NULL when the
 * statement is not of a shape that allows an answer. */
DALQ_API int dalq_query_param_row_map_required_columns(const uint8_t *cypher, size_t cypher_len,
                                                       const uint8_t *name, size_t name_len,
                                                       char **out_json, char **out_err);

/* Bound input tables read with BIND('name'): row-major cells, bound to the
 * database (until it closes or the name is bound again) or to a transaction
 * (until it ends). Binding a name again replaces its table. Column names
 * must not be empty. */
DALQ_API int dalq_bind_cells(DalqDatabase *db, const char *name, const DalqStrView *columns,
                             size_t column_count, const DalqCell *cells, size_t row_count,
                             char **out_err);
DALQ_API int dalq_tx_bind_cells(DalqTransaction *tx, const char *name, const DalqStrView *columns,
                                size_t column_count, const DalqCell *cells, size_t row_count,
                                char **out_err);

/* The Arrow C data interface records, as that published ABI defines them.
 * The guard lets a host that declares them too include this header. */
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char *format;
  const char *name;
  const char *metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema **children;
  struct ArrowSchema *dictionary;
  void (*release)(struct ArrowSchema *);
  void *private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void **buffers;
  struct ArrowArray **children;
  struct ArrowArray *dictionary;
  void (*release)(struct ArrowArray *);
  void *private_data;
};
#endif /* ARROW_C_DATA_INTERFACE */

/* One column of dalq_bind_arrow_chunks: chunk_count arrays with their
 * schemas, read one after the other (24 bytes). */
typedef struct DalqArrowColumnChunks {
  struct ArrowSchema **schemas;
  struct ArrowArray **arrays;
  size_t chunk_count;
} DalqArrowColumnChunks;

/* Bound input tables over Arrow data: one array per column, several chunk
 * arrays per column, or the record batches of an Arrow IPC file image.
 * Column names come from `columns` (the IPC form: from the file's schema).
 * Schemas are only read. Each ArrowArray record is moved into the library
 * when its import starts (the host's record is marked released: its release
 * member set to NULL) and the library calls its release callback exactly
 * once, when the table goes (database closed, transaction ended, name bound
 * again). On failure the library has released the arrays it took over
 * (those of the columns, or chunks, before the one that failed, and the
 * failing one when its schema was read); the host releases the others, the
 * records whose release member is still set. The IPC bytes stay the host's:
 * they are copied.
 * Values convert when SQL reads them; a column of a type dalq does not
 * convert binds, and reading one of its cells fails. */
DALQ_API int dalq_bind_arrow(DalqDatabase *db, const char *name, struct ArrowSchema **schemas,
                             struct ArrowArray **arrays, const DalqStrView *columns, size_t column_count,
                             char **out_err);
DALQ_API int dalq_tx_bind_arrow(DalqTransaction *tx, const char *name, struct ArrowSchema **schemas,
                                struct ArrowArray **arrays, const DalqStrView *columns, size_t column_count,
                                char **out_err);
DALQ_API int dalq_bind_arrow_chunks(DalqDatabase *db, const char *name, const DalqArrowColumnChunks *chunks,
                                    const DalqStrView *columns, size_t column_count, char **out_err);
DALQ_API int dalq_tx_bind_arrow_chunks(DalqTransaction *tx, const char *name, const DalqArrowColumnChunks *chunks,
                                       const DalqStrView *columns, size_t column_count, char **out_err);
DALQ_API int dalq_bind_arrow_ipc(DalqDatabase *db, const char *name, const uint8_t *ipc, size_t ipc_len,
                                 char **out_err);
DALQ_API int dalq_tx_bind_arrow_ipc(DalqTransaction *tx, const char *name, const uint8_t *ipc, size_t ipc_len,
                                    char **out_err);

/* Stopping statements and watching their progress.
 *
 * A statement runs in the calls that work on it: the run and exec calls, the
 * stream's dalq_stream_next_table, and the reads of its tables (row cursors,
 * JSON rows, Arrow IPC); dalq_explain, the bind calls, dalq_vacuum,
 * dalq_migrate and dalq_register_vector_embedder run work of their own. */

/* Stops the statement running on db: callable from any thread while another
 * thread runs a statement on that handle, and from a signal handler (it only
 * sets a flag; it allocates nothing and takes no lock). The running statement
 * fails soon (within about 100 ms) with "statement interrupted"; what it
 * wrote is rolled back (inside a host transaction: the statement's own
 * changes only); the handle stays usable. An interrupt with nothing running
 * is forgotten. DALQ_EARG for NULL. */
DALQ_API int dalq_interrupt(DalqDatabase *db);

/* Progress of long statements and loads on a handle (16 bytes). */
typedef struct DalqProgress {
  uint64_t rows;       /* rows the running statement has read, produced or written so far (best effort,
                          monotone within a statement) */
  uint64_t elapsed_ms; /* wall time since the statement began */
} DalqProgress;
/* Called on the thread running a statement of db, at least every 100 ms of
 * its work (and not much more often than every 10 ms); a non-zero return
 * stops the statement as dalq_interrupt does. The callback must not call
 * into db (dalq_interrupt aside). A NULL callback removes the handler. */
typedef int (*DalqProgressCallback)(void *user_data, const DalqProgress *progress);
DALQ_API int dalq_set_progress_handler(DalqDatabase *db, DalqProgressCallback callback, void *user_data,
                                       char **out_err);

/* Running Cypher. A text may hold several statements; each statement that
 * returns rows yields one result table. Handles refer to the handles they came
 * from: close cursors, then tables, then streams, before the database or
 * transaction. opts may be NULL (no row limit, no parameters).
 * A write waits up to 5 s for a lock another connection holds, then fails
 * with "database is busy: ...". A statement may run while a table of an
 * earlier stream of the same handle is open: a read joins that stream's
 * transaction; a write ends it when it only read, and is refused while that
 * stream writes or explains (read it to its end or close it first). A row
 * cursor under way then reads its remaining rows into memory and goes on. */
typedef struct DalqExecStream DalqExecStream;
typedef struct DalqTxExecStream DalqTxExecStream;
typedef struct DalqResultTable DalqResultTable;
typedef struct DalqRowCursor DalqRowCursor;

/* Runs every statement to its end, discarding result rows. */
DALQ_API int dalq_run(DalqDatabase *db, const char *cypher, char **out_err);
DALQ_API int dalq_run_with_options(DalqDatabase *db, const char *cypher, const DalqExecOptions *opts,
                                   char **out_err);
/* Exactly one result table (an error for none or several). */
DALQ_API int dalq_exec_one(DalqDatabase *db, const char *cypher, DalqResultTable **out_table, char **out_err);
DALQ_API int dalq_exec_one_with_options(DalqDatabase *db, const char *cypher, const DalqExecOptions *opts,
                                        DalqResultTable **out_table, char **out_err);
/* A stream of result tables: prepared and compiled here, run step by step by
 * dalq_stream_next_table, which gives *out_has_table 0 at the end. */
DALQ_API int dalq_exec_start(DalqDatabase *db, const char *cypher, DalqExecStream **out_stream, char **out_err);
DALQ_API int dalq_exec_start_with_options(DalqDatabase *db, const char *cypher, const DalqExecOptions *opts,
                                          DalqExecStream **out_stream, char **out_err);
DALQ_API int dalq_stream_next_table(DalqExecStream *stream, DalqResultTable **out_table, int *out_has_table,
                                    char **out_err);
/* Abandons the remaining steps and rolls back a transaction the stream began. */
DALQ_API void dalq_exec_close(DalqExecStream *stream);

/* The same inside an open transaction: no BEGIN or COMMIT of their own. */
DALQ_API int dalq_tx_run(DalqTransaction *tx, const char *cypher, char **out_err);
DALQ_API int dalq_tx_run_with_options(DalqTransaction *tx, const char *cypher, const DalqExecOptions *opts,
                                      char **out_err);
DALQ_API int dalq_tx_exec_start(DalqTransaction *tx, const char *cypher, DalqTxExecStream **out_stream,
                                char **out_err);
DALQ_API int dalq_tx_exec_start_with_options(DalqTransaction *tx, const char *cypher,
                                             const DalqExecOptions *opts, DalqTxExecStream **out_stream,
                                             char **out_err);
DALQ_API int dalq_stream_tx_next_table(DalqTxExecStream *stream, DalqResultTable **out_table,
                                       int *out_has_table, char **out_err);
DALQ_API void dalq_exec_tx_close(DalqTxExecStream *stream);

/* Result tables. Column names are owned by the table (placeholder pointer 1
 * for an empty name). */
DALQ_API size_t dalq_table_column_count(const DalqResultTable *table);
DALQ_API int dalq_table_column_name(const DalqResultTable *table, size_t index, const uint8_t **out_ptr,
                                    size_t *out_len);
DALQ_API void dalq_table_close(DalqResultTable *table);

/* Row cursors: each open runs the table's SELECT from its first row. The
 * bytes cells point to stay valid until the next call on the cursor. */
DALQ_API int dalq_table_rows_open(DalqResultTable *table, DalqRowCursor **out_rows, char **out_err);
/* 1 a row (column-count cells written), 0 the end. */
DALQ_API int dalq_rows_next(DalqRowCursor *rows, DalqCell *cells, size_t cap_cells, size_t *out_cells,
                            char **out_err);
/* Up to max_rows rows, row-major; 1 with rows, 0 at the end. */
DALQ_API int dalq_rows_next_batch(DalqRowCursor *rows, DalqCell *cells, size_t cap_cells, size_t max_rows,
                                  size_t *out_rows, size_t *out_cells, char **out_err);
DALQ_API void dalq_rows_close(DalqRowCursor *rows);

/* The whole table as one compact JSON array of row arrays (free with
 * dalq_free). embed_json writes JSON cells as JSON values; listed columns
 * hold text that already is JSON and is written as it stands. */
DALQ_API int dalq_table_json_rows_malloc(DalqResultTable *table, int embed_json, uint8_t **out_ptr,
                                         size_t *out_len, char **out_err);
DALQ_API int dalq_table_json_rows_with_options_malloc(DalqResultTable *table, int embed_json,
                                                      const size_t *json_text_columns,
                                                      size_t json_text_column_count, uint8_t **out_ptr,
                                                      size_t *out_len, char **out_err);

/* The whole table as one Arrow IPC file (one record batch): its length, a
 * library-allocated copy (free with dalq_free), or a copy into a caller
 * buffer (DALQ_ESTATE when short). Each call runs the SELECT afresh. Column
 * types follow the values: Int64, Float64 (integers widen to it), Boolean,
 * LargeUtf8 (any other mix, lists and maps as JSON text, all-null columns). */
DALQ_API int dalq_table_ipc_file_len(DalqResultTable *table, size_t *out_len, char **out_err);
DALQ_API int dalq_table_ipc_file_malloc(DalqResultTable *table, uint8_t **out_ptr, size_t *out_len,
                                        char **out_err);
DALQ_API int dalq_table_ipc_file_write(DalqResultTable *table, uint8_t *dst, size_t dst_cap, size_t *out_len,
                                       char **out_err);

/* EXPLAIN traces: how a Cypher text runs, as plans (one per explained
 * statement), their steps, each step's SQL statements and SQLite's query plan
 * lines for each statement. The text runs inside a savepoint that is rolled
 * back, so explaining a write changes nothing. A text not beginning with
 * EXPLAIN is explained as "EXPLAIN text" ("EXPLAIN ANALYZE text"). A trace
 * owns its texts and may outlive its database; the views the readers fill
 * stay valid until dalq_explain_trace_close. An empty text or absent note is
 * a view with NULL data and length 0. Indexes are 0-based. */
typedef struct DalqExplainTrace DalqExplainTrace;

typedef struct DalqExplainPlanMeta { /* 40 bytes */
  DalqStrView plan_id;
  DalqStrView cypher;
  size_t step_count;
} DalqExplainPlanMeta;

typedef struct DalqExplainStepMeta { /* 112 bytes */
  uint64_t number; /* 1-based among the steps of its plan */
  DalqStrView group_id;
  DalqStrView op_index;
  DalqStrView phase;
  DalqStrView title;
  DalqStrView source;
  DalqStrView note;
  size_t statement_count;
} DalqExplainStepMeta;

typedef struct DalqExplainStatementMeta { /* 72 bytes */
  DalqStrView stmt_id;
  DalqStrView kind; /* "SELECT", "EXEC-INSERT", ... */
  DalqStrView sql;
  DalqStrView note;
  size_t plan_line_count;
} DalqExplainStatementMeta;

DALQ_API int dalq_explain(DalqDatabase *db, const char *cypher, DalqExplainTrace **out_trace, char **out_err);
DALQ_API int dalq_explain_analyze(DalqDatabase *db, const char *cypher, DalqExplainTrace **out_trace,
                                  char **out_err);
DALQ_API int dalq_tx_explain(DalqTransaction *tx, const char *cypher, DalqExplainTrace **out_trace,
                             char **out_err);
DALQ_API int dalq_tx_explain_analyze(DalqTransaction *tx, const char *cypher, DalqExplainTrace **out_trace,
                                     char **out_err);
DALQ_API void dalq_explain_trace_close(DalqExplainTrace *trace);

/* Counts are 0 for a NULL trace or an index out of range; the meta readers
 * return 0, or -1 (nothing written) for a NULL argument or such an index. */
DALQ_API size_t dalq_explain_trace_plan_count(const DalqExplainTrace *trace);
DALQ_API int dalq_explain_trace_plan_meta(const DalqExplainTrace *trace, size_t plan, DalqExplainPlanMeta *out);
DALQ_API size_t dalq_explain_trace_step_count(const DalqExplainTrace *trace, size_t plan);
DALQ_API int dalq_explain_trace_step_meta(const DalqExplainTrace *trace, size_t plan, size_t step,
                                          DalqExplainStepMeta *out);
DALQ_API size_t dalq_explain_trace_statement_count(const DalqExplainTrace *trace, size_t plan, size_t step);
DALQ_API int dalq_explain_trace_statement_meta(const DalqExplainTrace *trace, size_t plan, size_t step,
                                               size_t statement, DalqExplainStatementMeta *out);
DALQ_API size_t dalq_explain_trace_sqlite_plan_count(const DalqExplainTrace *trace, size_t plan, size_t step,
                                                     size_t statement);
DALQ_API int dalq_explain_trace_sqlite_plan_detail(const DalqExplainTrace *trace, size_t plan, size_t step,
                                                   size_t statement, size_t line, DalqStrView *out);

/* The trace as one compact text: its length, a library-allocated copy (free
 * with dalq_free), or a copy into a caller buffer (DALQ_ESTATE when short). */
DALQ_API int dalq_explain_trace_compact_len(const DalqExplainTrace *trace, size_t *out_len, char **out_err);
DALQ_API int dalq_explain_trace_compact_malloc(const DalqExplainTrace *trace, uint8_t **out_ptr, size_t *out_len,
                                               char **out_err);
DALQ_API int dalq_explain_trace_compact_write(const DalqExplainTrace *trace, uint8_t *dst, size_t dst_cap,
                                              size_t *out_len, char **out_err);

/* Vector embedders: host functions that turn the source values of an indexed
 * node or relationship (or a query value) into a vector. A vector index made
 * with OPTIONS {indexConfig: {embedder: 'name', ...}} calls the embedder
 * registered under that name, in batches, when it builds or follows writes,
 * and once per text query. Every pointer of the records below is valid only
 * during the call; no text is NUL-terminated. */

/* One value of a request (96 bytes): a property value with its name. */
typedef struct DalqEmbedderField {
  uint32_t has_name;       /* 1 when name holds the property name */
  const uint8_t *name;     /* UTF-8; NULL when absent or empty */
  size_t name_len;
  uint32_t value_kind;     /* 0 null, 1 bool, 2 integer, 3 float, 4 string, 5 date, 6 local time,
                              7 zoned time, 8 local datetime, 9 zoned datetime, 10 duration, 11 point,
                              12 geometry, 13 geography, 14 list, 15 vector, 16 bytes */
  uint32_t storage_class;  /* of the stored form: 0 NULL, 1 INTEGER, 2 REAL, 3 TEXT, 4 BLOB */
  int64_t int_value;       /* a bool as 0 or 1, or the integer; else 0 */
  double float_value;      /* the float; else 0 */
  const uint8_t *stored;   /* TEXT or BLOB bytes of the stored form; NULL otherwise or when empty */
  size_t stored_len;
  const uint8_t *json;     /* the value as JSON */
  size_t json_len;
  const uint8_t *text;     /* the value's display text */
  size_t text_len;
} DalqEmbedderField;

/* One input of a batch (64 bytes). */
typedef struct DalqEmbedderRequest {
  const uint8_t *index_name; /* UTF-8 name of the vector index served; NULL when empty */
  size_t index_name_len;
  size_t dims;               /* the index dimensions, the same in every request of a batch */
  uint32_t purpose;          /* 0: the source of an indexed entity; 1: a query value */
  uint32_t entity_kind;      /* 0 none (query), 1 node, 2 relationship */
  uint32_t has_entity_id;    /* 1 when entity_id holds the entity's id */
  int64_t entity_id;
  const DalqEmbedderField *fields;
  size_t field_count;
} DalqEmbedderRequest;

/* Fills out[i * dims .. (i + 1) * dims - 1] for every request i (the buffer
 * arrives zero-filled) and returns 0; on failure returns a negative status
 * and may write a message into err_buf (err_cap bytes, 4096). Calls of one
 * embedder never overlap; they run on the thread that runs the statement,
 * commit, registration or query that needs the vectors. */
typedef int (*DalqEmbedderCallback)(void *user_data, const DalqEmbedderRequest *requests, size_t request_count,
                                    size_t dims, float *out, char *err_buf, size_t err_cap);
typedef void (*DalqEmbedderFreeUserData)(void *user_data);

/* Registers (or replaces) the embedder under the name with leading and
 * trailing white space removed. free_user_data (may be NULL) is called with
 * user_data exactly once: when the entry is replaced and no call holds it,
 * when the database closes, or at once when the registration is refused
 * (except for a NULL callback). Indexes waiting for this embedder are built
 * before the call returns when no transaction is open; a failure there
 * returns DALQ_EERR and leaves the embedder registered. */
DALQ_API int dalq_register_vector_embedder(DalqDatabase *db, const uint8_t *name, size_t name_len,
                                           DalqEmbedderCallback callback, void *user_data,
                                           DalqEmbedderFreeUserData free_user_data, char **out_err);

#ifdef __cplusplus
}
#endif

#endif /* DALQ_H */
