// Fuzz target: an Arrow IPC file image bound by the host (dalq_bind_arrow_ipc,
// dalq_tx_bind_arrow_ipc) and read back with UNWIND BIND('t'). The reader
// must refuse a malformed file with a message or bind it so that every cell
// reads (to a value or a conversion error) without leaving the file's
// buffers; a result table written back as an IPC file must bind again.
//
// Input bytes: the file image itself. When its last byte is odd the file is
// bound inside a transaction (a valid file ends with "ARROW1", '1' is odd:
// mutations of that byte reach both forms).
#include <string>

#include "fuzz_support.h"

namespace {

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reads the bound table whole, then counts it.
void read_back(DalqDatabase* db) {
  dalq_fuzz::RunOptions opts;
  opts.deterministic = false;  // a cell that fails to convert ends a reading early
  dalq_fuzz::run_and_read(db, "UNWIND BIND('t') AS r RETURN r", opts);
  dalq_fuzz::run_and_read(db, "UNWIND BIND('t') AS r RETURN count(*) AS n", opts);
}

// A result table over the bound rows, written as an IPC file, binds again.
void write_and_rebind(DalqDatabase* db) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  dalq_fuzz::reset_budget();
  if (dalq_fuzz::check_status("dalq_exec_one", dalq_exec_one(db, "UNWIND BIND('t') AS r RETURN r AS v", &t, &err),
                              err) != DALQ_OK)
    return;
  uint8_t* p = nullptr;
  size_t len = 0;
  const int rc = dalq_fuzz::check_status("dalq_table_ipc_file_malloc", dalq_table_ipc_file_malloc(t, &p, &len, &err), err);
  dalq_table_close(t);
  if (rc != DALQ_OK) return;
  const std::string file(reinterpret_cast<const char*>(p), len);
  dalq_free(p, len);
  if (dalq_fuzz::check_status("rebind written file", dalq_bind_arrow_ipc(db, "w", u8(file), file.size(), &err), err) !=
      DALQ_OK)
    dalq_fuzz::finding("dalq_table_ipc_file_malloc", "wrote a file the reader refuses");
  dalq_fuzz::RunOptions opts;
  dalq_fuzz::run_and_read(db, "UNWIND BIND('w') AS r RETURN r.v", opts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  const bool in_tx = size > 0 && (data[size - 1] & 1);
  dalq_fuzz::MemoryDb db;
  char* err = nullptr;
  if (in_tx) {
    DalqTransaction* tx = nullptr;
    if (dalq_fuzz::check_status("dalq_tx_begin", dalq_tx_begin(db.get(), &tx, &err), err) != DALQ_OK)
      dalq_fuzz::finding("dalq_tx_begin", "no transaction on an idle database");
    const int rc = dalq_fuzz::check_status("dalq_tx_bind_arrow_ipc",
                                           dalq_tx_bind_arrow_ipc(tx, "t", size ? data : nullptr, size, &err), err);
    if (rc == DALQ_OK) {
      dalq_fuzz::run_and_read_in_tx(tx, "UNWIND BIND('t') AS r RETURN r");
    }
    dalq_fuzz::check_status("dalq_tx_rollback", dalq_tx_rollback(tx, &err), err);
    return 0;
  }
  const int rc = dalq_fuzz::check_status("dalq_bind_arrow_ipc",
                                         dalq_bind_arrow_ipc(db.get(), "t", size ? data : nullptr, size, &err), err);
  if (rc != DALQ_OK) return 0;
  read_back(db.get());
  write_and_rebind(db.get());
  return 0;
}
