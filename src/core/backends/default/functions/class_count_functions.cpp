// dalq_bulk_class_counts(value): the aggregate the bulk write batches count
// the graph-shape statistics of a run of property values with, in one pass
// and without a sort: how many values of each storage class, blobs by their
// tag (their first byte in upper-case hex, '' for an empty blob); nulls count
// nowhere. The result is a JSON array of [storage_class, tag, count] for
// every class and tag that occurs, read back with json_each. Not part of the
// query language's function set: no Cypher text reaches it.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/backends/default/functions/function_bodies.h"

namespace dalq::sqlfn {
namespace {

struct ClassCounts {
  int64_t integer = 0, real = 0, text = 0;
  int64_t blob[257] = {};  // by first byte; 256: the empty blob
};

void append_row(std::string& out, const char* storage_class, const char* tag, int64_t n) {
  if (n <= 0) return;
  out += out.size() > 1 ? ",[\"" : "[\"";
  out += storage_class;
  out += "\",\"";
  out += tag;
  out += "\",";
  out += std::to_string(n);
  out += ']';
}

}  // namespace

void fn_class_counts_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* c = static_cast<ClassCounts*>(sqlite3_aggregate_context(ctx, sizeof(ClassCounts)));
  if (c == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_INTEGER: ++c->integer; break;
    case SQLITE_FLOAT: ++c->real; break;
    case SQLITE_TEXT: ++c->text; break;
    case SQLITE_BLOB: {
      const int n = sqlite3_value_bytes(argv[0]);
      const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
      ++c->blob[n > 0 && p != nullptr ? p[0] : 256];
      break;
    }
    default: break;
  }
}

void fn_class_counts_final(sqlite3_context* ctx) {
  const auto* c = static_cast<const ClassCounts*>(sqlite3_aggregate_context(ctx, 0));
  std::string out = "[";
  if (c != nullptr) {
    append_row(out, "integer", "", c->integer);
    append_row(out, "real", "", c->real);
    append_row(out, "text", "", c->text);
    static const char kHex[] = "0123456789ABCDEF";
    for (int b = 0; b < 257; ++b) {
      const char tag[3] = {b < 256 ? kHex[b >> 4] : '\0', b < 256 ? kHex[b & 15] : '\0', '\0'};
      append_row(out, "blob", tag, c->blob[b]);
    }
  }
  out += ']';
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace dalq::sqlfn
