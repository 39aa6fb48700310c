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

/* Options of the _with_options exports (24 bytes); NULL means none. */
typedef struct DalqExecOptions {
  int32_t has_row_limit;
  uint64_t row_limit;
  DalqQueryParams *params;
} DalqExecOptions;

/* Opaque handles. */
typedef struct DalqDatabase DalqDatabase;
typedef struct DalqTransaction DalqTransaction;
typedef struct DalqSavepoint DalqSavepoint;

/* Library-allocated outputs. */
DALQ_API void dalq_string_free(char *s);
DALQ_API void dalq_free(uint8_t *ptr, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* DALQ_H */
