/*
 * Runs query text through the C interface and flattens each result row into one line of text, and
 * hands the social graph to the engine as cells, Arrow columns, a row-map parameter or an IPC
 * file. Cells and column views only borrow their bytes, so each binder keeps the graph's strings
 * or its own temporaries alive until its library call returns. Arrow columns instead own copies,
 * freed through their release callback. Writing the IPC file builds on the Arrow binding: it binds
 * the people, queries them back and serialises the result table. A failed library call ends in an
 * Outcome carrying the library's error text, or a fixed phrase when there is none.
 */
#include "dalq_bench_engine.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace dalq_bench {

namespace {

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
// Borrows the characters and measures them up to the terminating NUL; the callers here pass
// literals, which outlive any call.
DalqStrView view(const char* s) { return {u8(s), std::strlen(s)}; }

// Copies the message before freeing it, then nulls the slot so the caller's pointer does not
// dangle.
std::string take(char*& err, const char* fallback) {
  std::string s = err ? err : fallback;
  dalq_string_free(err);
  err = nullptr;
  return s;
}

// Writes one cell in a form that can be compared as text. Booleans travel in int_value, and a type
// without a case of its own is appended as its raw bytes.
void append_cell(std::string& out, const DalqCell& c) {
  switch (c.type) {
    case DALQ_CELL_NULL: out += "null"; break;
    case DALQ_CELL_BOOL: out += c.int_value ? "true" : "false"; break;
    case DALQ_CELL_INT: out += std::to_string(c.int_value); break;
    case DALQ_CELL_FLOAT: {
      char buf[40];
      // Seventeen significant digits are enough to tell any two doubles apart, so 0.1 becomes
      // 0.10000000000000001. The longest such text is about 24 characters, well within the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", c.float_value);
      out += buf;
      break;
    }
    default: out.append(reinterpret_cast<const char*>(c.data), c.len); break;
  }
}

// Appends the table's rows to out, which keeps growing over the tables of one run. The caller
// tests the returned value only for ok and still has to close the table; the cursor is closed here
// on both paths.
Outcome drain_table(DalqResultTable* table, Outcome& out) {
  const size_t ncols = dalq_table_column_count(table);
  DalqRowCursor* rows = nullptr;
  char* err = nullptr;
  if (dalq_table_rows_open(table, &rows, &err) != DALQ_OK) return Outcome::failure(take(err, "rows_open failed"));
  // Keeps at least one cell so that a table without columns still gives the cursor a real buffer.
  std::vector<DalqCell> cells(ncols == 0 ? 1 : ncols);
  for (;;) {
    size_t got = 0;
    // The cursor answers 1 for a row, 0 for the end and anything else for an error. The cells are
    // turned into text before the next call reuses the array.
    const int rc = dalq_rows_next(rows, cells.data(), cells.size(), &got, &err);
    if (rc == 0) break;
    if (rc != 1) {
      dalq_rows_close(rows);
      return Outcome::failure(take(err, "rows_next failed"));
    }
    // A row holding Ann, 31 and a null becomes Ann|31|null.
    std::string line;
    for (size_t i = 0; i < got; ++i) {
      if (i) line += '|';
      append_cell(line, cells[i]);
    }
    out.rows.push_back(std::move(line));
  }
  dalq_rows_close(rows);
  return out;
}

}  // namespace

// Pulls tables until the stream reports none left, draining each before asking for the next. Both
// branches take the same steps, but a transaction has its own stream type with its own calls, and
// db is not used when tx is given. The first failure ends the run and drops the rows gathered so
// far.
Outcome dalq_collect(DalqDatabase* db, DalqTransaction* tx, const std::string& cypher, DalqQueryParams* params) {
  DalqExecOptions opts{0, 0, params, 0};
  char* err = nullptr;
  Outcome out;
  if (tx != nullptr) {
    DalqTxExecStream* s = nullptr;
    if (dalq_tx_exec_start_with_options(tx, cypher.c_str(), &opts, &s, &err) != DALQ_OK)
      return Outcome::failure(take(err, "exec_start failed"));
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      if (dalq_stream_tx_next_table(s, &t, &has, &err) != DALQ_OK) {
        dalq_exec_tx_close(s);
        return Outcome::failure(take(err, "next_table failed"));
      }
      if (!has) break;
      Outcome r = drain_table(t, out);
      // Closed before the outcome is looked at, so that success and failure both release the
      // table, and ahead of its stream.
      dalq_table_close(t);
      if (!r.ok) {
        dalq_exec_tx_close(s);
        return r;
      }
    }
    dalq_exec_tx_close(s);
    return out;
  }
  DalqExecStream* s = nullptr;
  if (dalq_exec_start_with_options(db, cypher.c_str(), &opts, &s, &err) != DALQ_OK)
    return Outcome::failure(take(err, "exec_start failed"));
  for (;;) {
    DalqResultTable* t = nullptr;
    int has = 0;
    if (dalq_stream_next_table(s, &t, &has, &err) != DALQ_OK) {
      dalq_exec_close(s);
      return Outcome::failure(take(err, "next_table failed"));
    }
    if (!has) break;
    Outcome r = drain_table(t, out);
    dalq_table_close(t);
    if (!r.ok) {
      dalq_exec_close(s);
      return r;
    }
  }
  dalq_exec_close(s);
  return out;
}

namespace {

// Points into s without copying, so s must stay alive and unmoved while the cell is in use; a
// temporary must not be passed.
DalqCell text_cell(const std::string& s) {
  DalqCell c{};
  c.type = DALQ_CELL_TEXT;
  c.data = u8(s.c_str());
  c.len = s.size();
  return c;
}

DalqCell int_cell(int64_t v) {
  DalqCell c{};
  c.type = DALQ_CELL_INT;
  c.int_value = v;
  return c;
}

// Lays the cells out row by row: column j of person i sits at 3 * i + j, so the city of person 2
// is cell 8. Ages and cities need an entry for each name, and the graph must outlive the result.
std::vector<DalqCell> people_cells(const SocialGraph& g) {
  std::vector<DalqCell> cells;
  cells.reserve(g.names.size() * 3);
  for (size_t i = 0; i < g.names.size(); ++i) {
    cells.push_back(text_cell(g.names[i]));
    cells.push_back(int_cell(g.ages[i]));
    cells.push_back(text_cell(g.cities[i]));
  }
  return cells;
}

}  // namespace

Outcome bind_people_cells(DalqDatabase* db, const SocialGraph& g) {
  // The order must match the one in which people_cells pushes its values, since cells are tied to
  // columns by position alone.
  const DalqStrView cols[3] = {view("name"), view("age"), view("city")};
  const std::vector<DalqCell> cells = people_cells(g);
  char* err = nullptr;
  if (dalq_bind_cells(db, "people", cols, 3, cells.data(), g.names.size(), &err) != DALQ_OK)
    return Outcome::failure(take(err, "bind_cells failed"));
  return {};
}

// Each pair holds two indexes into g.names, which must be in range. The pair (0, 2) becomes a row
// with the names of persons 0 and 2.
Outcome bind_name_pairs_cells(DalqDatabase* db, const SocialGraph& g, const char* name,
                              const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  const DalqStrView cols[2] = {view("src"), view("dst")};
  std::vector<DalqCell> cells;
  cells.reserve(pairs.size() * 2);
  for (const auto& [a, b] : pairs) {
    cells.push_back(text_cell(g.names[a]));
    cells.push_back(text_cell(g.names[b]));
  }
  char* err = nullptr;
  if (dalq_bind_cells(db, name, cols, 2, cells.data(), pairs.size(), &err) != DALQ_OK)
    return Outcome::failure(take(err, "bind_cells failed"));
  return {};
}

// The same layout as bind_name_pairs_cells, with the graph's own pairs and a fixed table name.
Outcome bind_knows_cells(DalqDatabase* db, const SocialGraph& g) {
  const DalqStrView cols[2] = {view("src"), view("dst")};
  std::vector<DalqCell> cells;
  cells.reserve(g.knows.size() * 2);
  for (const auto& [a, b] : g.knows) {
    cells.push_back(text_cell(g.names[a]));
    cells.push_back(text_cell(g.names[b]));
  }
  char* err = nullptr;
  if (dalq_bind_cells(db, "knows", cols, 2, cells.data(), g.knows.size(), &err) != DALQ_OK)
    return Outcome::failure(take(err, "bind_cells failed"));
  return {};
}

namespace {

// The host's side of one exported column: buffers that live until the
// library calls the release callback.
struct ArrowColumnPrivate {
  // One entry more than there are texts: text i spans offsets[i] to offsets[i + 1]. The texts
  // "ab", "" and "c" give 0, 2, 2, 3.
  std::vector<int32_t> offsets;
  std::string data;
  std::vector<int64_t> values;
  // The exported array points at this table, so it has to live as long as the data. Slot 0, the
  // validity bitmap, stays null because no column here has nulls.
  const void* buffers[3] = {nullptr, nullptr, nullptr};
};

// Nulling release is how the Arrow C data interface marks an array as released; the binders test
// it before releasing, which prevents a second delete.
void release_column(ArrowArray* a) {
  delete static_cast<ArrowColumnPrivate*>(a->private_data);
  a->release = nullptr;
}

// The schemas use only borrowed strings and own no memory, so marking them released is all there
// is to do.
void release_schema(ArrowSchema* s) { s->release = nullptr; }

// Copies the texts into one run of bytes, so the column no longer depends on its source. Offsets
// are 32-bit, which limits a column to less than 2 GiB of text.
ArrowArray utf8_column(const std::vector<std::string>& texts) {
  auto* p = new ArrowColumnPrivate();
  p->offsets.reserve(texts.size() + 1);
  p->offsets.push_back(0);
  for (const std::string& t : texts) {
    p->data += t;
    p->offsets.push_back(static_cast<int32_t>(p->data.size()));
  }
  // Taken only once both buffers are full, as growing them could move their storage.
  p->buffers[1] = p->offsets.data();
  p->buffers[2] = p->data.data();
  return ArrowArray{static_cast<int64_t>(texts.size()), 0, 0, 3, 0, p->buffers, nullptr, nullptr, release_column, p};
}

ArrowArray int64_column(const std::vector<int64_t>& values) {
  auto* p = new ArrowColumnPrivate();
  p->values = values;
  p->buffers[1] = p->values.data();
  return ArrowArray{static_cast<int64_t>(values.size()), 0, 0, 2, 0, p->buffers, nullptr, nullptr, release_column, p};
}

}  // namespace

Outcome bind_people_arrow(DalqDatabase* db, const SocialGraph& g) {
  // In Arrow's format strings "u" is UTF-8 text and "l" a 64-bit integer; each must agree with the
  // builder used for the same position in arrays.
  ArrowSchema schemas[3] = {
      {"u", "name", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, release_schema, nullptr},
      {"l", "age", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, release_schema, nullptr},
      {"u", "city", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, release_schema, nullptr},
  };
  ArrowArray arrays[3] = {utf8_column(g.names), int64_column(g.ages), utf8_column(g.cities)};
  ArrowSchema* sp[3] = {&schemas[0], &schemas[1], &schemas[2]};
  ArrowArray* ap[3] = {&arrays[0], &arrays[1], &arrays[2]};
  const DalqStrView cols[3] = {view("name"), view("age"), view("city")};
  char* err = nullptr;
  // The code is kept until the leftover arrays are released, so a refused bind frees them too.
  const int rc = dalq_bind_arrow(db, "people", sp, ap, cols, 3, &err);
  // What the library did not take is still ours to release.
  for (ArrowArray& a : arrays)
    if (a.release) a.release(&a);
  if (rc != DALQ_OK) return Outcome::failure(take(err, "bind_arrow failed"));
  return {};
}

// Needs a name for each column. Names are borrowed and must last through the call, while the texts
// are copied.
Outcome bind_text_columns_arrow(DalqDatabase* db, const char* name, const std::vector<std::string>& column_names,
                                const std::vector<std::vector<std::string>>& columns) {
  const size_t n = columns.size();
  std::vector<ArrowSchema> schemas;
  std::vector<ArrowArray> arrays;
  std::vector<DalqStrView> cols;
  for (size_t i = 0; i < n; ++i) {
    schemas.push_back({"u", column_names[i].c_str(), nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr,
                       release_schema, nullptr});
    arrays.push_back(utf8_column(columns[i]));
    cols.push_back({u8(column_names[i].c_str()), column_names[i].size()});
  }
  // Pointers are gathered in a second pass because a push_back in the first could move the structs
  // they point to.
  std::vector<ArrowSchema*> sp;
  std::vector<ArrowArray*> ap;
  for (size_t i = 0; i < n; ++i) {
    sp.push_back(&schemas[i]);
    ap.push_back(&arrays[i]);
  }
  char* err = nullptr;
  const int rc = dalq_bind_arrow(db, name, sp.data(), ap.data(), cols.data(), n, &err);
  for (ArrowArray& a : arrays)
    if (a.release) a.release(&a);
  if (rc != DALQ_OK) return Outcome::failure(take(err, "bind_arrow failed"));
  return {};
}

Outcome set_people_row_maps(DalqQueryParams* params, const SocialGraph& g) {
  const DalqStrView cols[3] = {view("name"), view("age"), view("city")};
  const std::vector<DalqCell> cells = people_cells(g);
  char* err = nullptr;
  // The parameter name is passed as bytes with an explicit length, so the 4 must follow any change
  // to the name.
  if (dalq_query_params_set_row_map_columns(params, u8("rows"), 4, g.names.size(), cols, 3, cells.data(), nullptr,
                                            &err) != DALQ_OK)
    return Outcome::failure(take(err, "set_row_map_columns failed"));
  return {};
}

Outcome bind_people_text_cells(DalqDatabase* db, const SocialGraph& g) {
  const DalqStrView cols[3] = {view("name"), view("age"), view("city")};
  // Holds the decimal texts the cells point into, so it must outlive them. It is filled before any
  // cell is made, since short strings may be stored inside the vector's elements.
  std::vector<std::string> ages;
  ages.reserve(g.ages.size());
  for (int64_t a : g.ages) ages.push_back(std::to_string(a));
  std::vector<DalqCell> cells;
  cells.reserve(g.names.size() * 3);
  for (size_t i = 0; i < g.names.size(); ++i) {
    cells.push_back(text_cell(g.names[i]));
    cells.push_back(text_cell(ages[i]));
    cells.push_back(text_cell(g.cities[i]));
  }
  char* err = nullptr;
  if (dalq_bind_cells(db, "people", cols, 3, cells.data(), g.names.size(), &err) != DALQ_OK)
    return Outcome::failure(take(err, "bind_cells failed"));
  return {};
}

Outcome write_people_ipc_file(DalqDatabase* db, const SocialGraph& g, const std::string& path) {
  if (Outcome b = bind_people_arrow(db, g); !b.ok) return b;
  DalqExecStream* s = nullptr;
  char* err = nullptr;
  if (dalq_exec_start(db, "UNWIND BIND('people') AS r RETURN r.name AS name, r.age AS age, r.city AS city", &s,
                      &err) != DALQ_OK)
    return Outcome::failure(take(err, "exec_start failed"));
  DalqResultTable* t = nullptr;
  int has = 0;
  Outcome out;
  uint8_t* bytes = nullptr;
  size_t len = 0;
  // A stream that ends without a table sets no error, and the fallback text is reported then.
  if (dalq_stream_next_table(s, &t, &has, &err) != DALQ_OK || !has)
    out = Outcome::failure(take(err, "no result table"));
  else if (dalq_table_ipc_file_malloc(t, &bytes, &len, &err) != DALQ_OK)
    out = Outcome::failure(take(err, "ipc_file_malloc failed"));
  if (t) dalq_table_close(t);
  dalq_exec_close(s);
  if (!out.ok) return out;
  // The serialised bytes are used after the table and stream are closed, and go back through
  // dalq_free with their length. A file that could not be opened keeps the stream failed, which
  // the check after the write reports.
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(len));
  dalq_free(bytes, len);
  if (!f) return Outcome::failure("cannot write " + path);
  return {};
}

Outcome bind_people_ipc_file(DalqDatabase* db, const std::string& path) {
  // Opening at the end makes tellg give the file's size; the seek back is needed before reading. A
  // failed open yields an empty buffer and is caught by the check below.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes(f ? static_cast<size_t>(f.tellg()) : 0);
  f.seekg(0);
  if (!f || !f.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return Outcome::failure("cannot read " + path);
  char* err = nullptr;
  if (dalq_bind_arrow_ipc(db, "people", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &err) !=
      DALQ_OK)
    return Outcome::failure(take(err, "bind_arrow_ipc failed"));
  return {};
}

}  // namespace dalq_bench
