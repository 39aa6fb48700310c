// Fuzz target: cells bound by the host (dalq_bind_cells, dalq_tx_bind_cells)
// with any type code and length, read back with UNWIND BIND('t').
//
// Input bytes:
//   flags       bit 0: bind to a transaction; bits 1-3: column count - 1
//   rows        row count (mod 64)
//   per column  0xFF: empty name; 0x80 | n: n raw name bytes follow;
//               else the name "c<index>"
//   per cell    a type byte (0xF0.. as a negative code, else mod 8: codes 6
//               and 7 are not cell types), then 8 value bytes for bool, int
//               and float; for every other code a length byte (0xFF: NULL
//               data with length 3) and that many payload bytes.
// Missing bytes read as zero.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  uint8_t byte() { return at < n ? p[at++] : 0; }
  std::string bytes(size_t len) {
    std::string s;
    while (len-- > 0 && at < n) s += static_cast<char>(p[at++]);
    return s;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{byte()} << (8 * i);
    return v;
  }
};

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Bound {
  size_t ncols = 0, nrows = 0;
  std::vector<std::string> names;
  std::vector<std::string> payloads;
  std::vector<DalqCell> cells;
};

// The cells of a one-table statement, read with the cursor.
std::vector<std::vector<dalq_fuzz::OwnedCell>> read_rows(DalqDatabase* db, const char* cypher) {
  std::vector<std::vector<dalq_fuzz::OwnedCell>> rows;
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  dalq_fuzz::reset_budget();
  if (dalq_fuzz::check_status("dalq_exec_one", dalq_exec_one(db, cypher, &t, &err), err) != DALQ_OK) return rows;
  DalqRowCursor* cur = nullptr;
  if (dalq_fuzz::check_status("dalq_table_rows_open", dalq_table_rows_open(t, &cur, &err), err) == DALQ_OK) {
    const size_t ncols = dalq_table_column_count(t);
    std::vector<DalqCell> cells(ncols + 1);
    size_t n = 0;
    while (dalq_fuzz::check_status("dalq_rows_next", dalq_rows_next(cur, cells.data(), ncols, &n, &err), err, 1) ==
           1) {
      auto& row = rows.emplace_back();
      for (size_t c = 0; c < n; ++c) {
        dalq_fuzz::OwnedCell o{cells[c].type, cells[c].int_value, cells[c].float_value, {}};
        if (cells[c].type == DALQ_CELL_TEXT || cells[c].type == DALQ_CELL_JSON)
          o.bytes.assign(reinterpret_cast<const char*>(cells[c].data), cells[c].len);
        row.push_back(std::move(o));
      }
    }
    dalq_rows_close(cur);
  }
  dalq_table_close(t);
  return rows;
}

// Column 0's values come back as bound: the same kind and value for the
// scalar kinds, the same bytes for text.
void check_round_trip(DalqDatabase* db, const Bound& b) {
  if (b.names[0] != "c0") return;
  for (size_t c = 1; c < b.ncols; ++c)
    if (b.names[c] == "c0") return;
  auto rows = read_rows(db, "UNWIND BIND('t') AS r RETURN r.c0 AS v");
  if (rows.size() != b.nrows) dalq_fuzz::finding("bind round trip", "row count differs from the bound rows");
  for (size_t r = 0; r < b.nrows; ++r) {
    const DalqCell& in = b.cells[r * b.ncols];
    const dalq_fuzz::OwnedCell& out = rows[r].at(0);
    auto differs = [&](const char* what) { dalq_fuzz::finding("bind round trip", what); };
    switch (in.type) {
      case DALQ_CELL_BOOL:
        if (out.type != DALQ_CELL_BOOL || out.i != (in.int_value != 0)) differs("boolean");
        break;
      case DALQ_CELL_INT:
        if (out.type != DALQ_CELL_INT || out.i != in.int_value) differs("integer");
        break;
      case DALQ_CELL_FLOAT:
        if (std::isnan(in.float_value)) break;
        if (out.type != DALQ_CELL_FLOAT || out.f != in.float_value) differs("float");
        break;
      case DALQ_CELL_TEXT:
        if (out.type != DALQ_CELL_TEXT ||
            out.bytes != std::string(reinterpret_cast<const char*>(in.data), in.len))
          differs("text");
        break;
      case DALQ_CELL_JSON: break;
      default:
        if (out.type != DALQ_CELL_NULL) differs("a cell of another type code is not null");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t flags = in.byte();
  const bool in_tx = flags & 1;
  Bound b;
  b.ncols = 1 + ((flags >> 1) & 7);
  b.nrows = in.byte() % 64;
  for (size_t c = 0; c < b.ncols; ++c) {
    const uint8_t nb = in.byte();
    if (nb == 0xFF) b.names.emplace_back();
    else if (nb & 0x80) b.names.push_back(in.bytes(nb & 7));
    else b.names.push_back("c" + std::to_string(c));
  }
  b.cells.resize(b.ncols * b.nrows);
  b.payloads.reserve(b.cells.size());
  bool well_formed = true;  // every text is UTF-8 and every JSON cell JSON
  for (auto& cell : b.cells) {
    const uint8_t k = in.byte();
    cell.type = k >= 0xF0 ? static_cast<int8_t>(k) : k % 8;
    switch (cell.type) {
      case DALQ_CELL_BOOL:
      case DALQ_CELL_INT: cell.int_value = static_cast<int64_t>(in.u64()); break;
      case DALQ_CELL_FLOAT: {
        const uint64_t bits = in.u64();
        std::memcpy(&cell.float_value, &bits, sizeof bits);
        break;
      }
      default: {
        const uint8_t len = in.byte();
        if (len == 0xFF) {
          cell.data = nullptr;
          cell.len = 3;
        } else {
          b.payloads.push_back(in.bytes(len));
          cell.data = b.payloads.back().empty() ? nullptr : u8(b.payloads.back());
          cell.len = b.payloads.back().size();
        }
        if (cell.type == DALQ_CELL_TEXT || cell.type == DALQ_CELL_JSON) {
          const std::string s = cell.data ? std::string(reinterpret_cast<const char*>(cell.data), cell.len) : "";
          if ((cell.len && !cell.data) || !dalq_fuzz::valid_utf8(s)) well_formed = false;
          if (cell.type == DALQ_CELL_JSON && !nlohmann::json::accept(s)) well_formed = false;
        }
      }
    }
  }
  std::vector<DalqStrView> cols;
  for (const auto& n : b.names) cols.push_back({n.empty() ? nullptr : u8(n), n.size()});

  dalq_fuzz::MemoryDb db;
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  int rc;
  if (in_tx) {
    if (dalq_fuzz::check_status("dalq_tx_begin", dalq_tx_begin(db.get(), &tx, &err), err) != DALQ_OK)
      dalq_fuzz::finding("dalq_tx_begin", "no transaction on an idle database");
    rc = dalq_tx_bind_cells(tx, "t", cols.data(), b.ncols, b.cells.data(), b.nrows, &err);
  } else {
    rc = dalq_bind_cells(db.get(), "t", cols.data(), b.ncols, b.cells.data(), b.nrows, &err);
  }
  rc = dalq_fuzz::check_status("bind cells", rc, err);
  bool names_ok = true;
  for (const auto& n : b.names) names_ok = names_ok && !n.empty() && dalq_fuzz::valid_utf8(n);
  if (rc == DALQ_OK && (!names_ok || !well_formed)) dalq_fuzz::finding("bind cells", "took malformed input");
  // -4: the table could not be made (two columns whose names differ at most
  // in ASCII letter case, or a name holding a NUL byte, which SQLite cannot
  // declare).
  if (rc == DALQ_EERR && names_ok) {
    std::set<std::string> distinct;
    for (std::string n : b.names) {
      for (char& c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      distinct.insert(std::move(n));
    }
    bool nul = false;
    for (const auto& n : b.names) nul = nul || n.find('\0') != std::string::npos;
    if (distinct.size() == b.names.size() && !nul) dalq_fuzz::finding("bind cells", "refused distinct column names");
  }

  if (in_tx) {
    // Read inside the transaction, then end it: the binding ends with it.
    if (rc == DALQ_OK) {
      dalq_fuzz::run_and_read_in_tx(tx, "UNWIND BIND('t') AS r RETURN r");
    }
    dalq_fuzz::check_status("dalq_tx_rollback", dalq_tx_rollback(tx, &err), err);
    return 0;
  }
  if (rc != DALQ_OK) return 0;
  dalq_fuzz::RunOptions opts;
  dalq_fuzz::run_and_read(db.get(), "UNWIND BIND('t') AS r RETURN r", opts);
  dalq_fuzz::run_and_read(db.get(), "UNWIND BIND('t') AS r WITH r ORDER BY r.c0 RETURN collect(r.c0) AS c", opts);
  dalq_fuzz::run_and_read(db.get(), "UNWIND BIND('t') AS r CREATE (n:B {v: r.c0}) RETURN n.v", opts);
  check_round_trip(db.get(), b);
  return 0;
}
