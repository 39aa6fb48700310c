/*
 * Reads each CSV file row by row, converts its cells into batches and writes every batch with one
 * generated UNWIND BIND statement inside a transaction that the files share. For a file, control
 * goes from spool (a copy when the input is not a regular file) to import_file, which parses the
 * header, settles column types, builds the statement and loops over the rows, calling write_batch.
 * The key types learned from nodes files steer the types of relationship ends, so nodes files must
 * come first. After each relationships batch check_ends compares counts. A failure rolls back to
 * the last commit.
 */
#include "importer.h"

#include "csv_reader.h"
#include "import_columns.h"
#include "interrupt.h"
#include "output.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace dalq_shell {

namespace {

constexpr const char* kBindName = "import_rows";
constexpr const char* kCheckName = "import_check";

// A name in backticks, so any label, type or key can be written.
std::string quoted(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// Takes over the library's error string: it is copied and then freed, so the caller must not use
// or free e afterwards. The fallback serves when the library set no message.
std::string take(char* e, const char* fallback) {
  std::string out = e ? e : fallback;
  dalq_string_free(e);
  return out;
}

std::string position(const std::string& path, CsvPosition p) {
  return path + ":" + std::to_string(p.line) + ":" + std::to_string(p.column);
}

// The value of a bound column as the statement writes it: temporal columns
// are bound as texts and read by the temporal constructors.
std::string value_expr(const ImportColumn& c, const std::string& field) {
  const std::string f = "r." + field;
  if (c.type == ValueType::Date) return "date(" + f + ")";
  if (c.type == ValueType::DateTime) return "datetime(" + f + ")";
  return f;
}

// The cells of the rows bound at once, row-major. Texts live in one arena;
// a cell holds its text's offset in int_value until the batch is bound.
class Batch {
 public:
  Batch(size_t columns, size_t rows) : columns_(columns) {
    cells_.reserve(columns * rows);
    lines_.reserve(rows);
  }
  size_t rows() const { return lines_.size(); }
  size_t columns() const { return columns_; }
  uint64_t line(size_t row) const { return lines_[row]; }
  void start_row(uint64_t line) { lines_.push_back(line); }
  void add_null() { cells_.push_back(DalqCell{}); }
  void add_int(int64_t v) {
    DalqCell c{};
    c.type = DALQ_CELL_INT;
    c.int_value = v;
    cells_.push_back(c);
  }
  void add_float(double v) {
    DalqCell c{};
    c.type = DALQ_CELL_FLOAT;
    c.float_value = v;
    cells_.push_back(c);
  }
  void add_bool(bool v) {
    DalqCell c{};
    c.type = DALQ_CELL_BOOL;
    c.int_value = v ? 1 : 0;
    cells_.push_back(c);
  }
  // Starts a text (or JSON) cell whose bytes the caller appends to arena().
  void begin_bytes(int32_t type) {
    DalqCell c{};
    c.type = type;
    c.int_value = static_cast<int64_t>(arena_.size());
    cells_.push_back(c);
  }
  void end_bytes() { cells_.back().len = arena_.size() - static_cast<size_t>(cells_.back().int_value); }
  std::string& arena() { return arena_; }
  // The cells with their byte pointers set, ready to bind.
  const DalqCell* bound_cells() {
    static const uint8_t kEmpty = 0;
    for (DalqCell& c : cells_) {
      if (c.type != DALQ_CELL_TEXT && c.type != DALQ_CELL_JSON) continue;
      c.data = c.len ? reinterpret_cast<const uint8_t*>(arena_.data()) + c.int_value : &kEmpty;
      c.int_value = 0;
    }
    return cells_.data();
  }
  const std::vector<DalqCell>& cells() const { return cells_; }
  void clear() {
    cells_.clear();
    arena_.clear();
    lines_.clear();
  }

 private:
  size_t columns_;
  std::vector<DalqCell> cells_;
  std::string arena_;
  std::vector<uint64_t> lines_;
};

// The lines of the file a batch's rows came from, for an error the
// statement gives about them as a whole.
std::string line_span(const Batch& batch) {
  const uint64_t first = batch.line(0);
  const uint64_t last = batch.line(batch.rows() - 1);
  return first == last ? "line " + std::to_string(first)
                       : "lines " + std::to_string(first) + " to " + std::to_string(last);
}

// rows_before counts the file's rows already written and batch_rows those of the statement now
// running. bytes and total measure how far the reader is through the file.
struct ProgressState {
  ProgressBar* bar = nullptr;
  uint64_t rows_before = 0;
  uint64_t batch_rows = 0;
  uint64_t bytes = 0;
  uint64_t total = 0;
};

// The library's progress handler keeps the bar moving while a statement runs.
int on_progress(void* user, const DalqProgress* p) {
  auto* st = static_cast<ProgressState*>(user);
  // The statement's own count is capped at the size of the batch. With 200000 rows before, a batch
  // of 100000 and a reported 150000, the bar shows 300000.
  st->bar->update(st->rows_before + std::min<uint64_t>(p->rows, st->batch_rows), st->bytes, st->total);
  return g_interrupted ? 1 : 0;
}

class Importer {
 public:
  Importer(DalqDatabase* db, const ImportSettings& s) : db_(db), s_(s) {}
  // The return paths of run leave tx_ null, so this rollback is for an exception that unwinds past
  // it.
  ~Importer() {
    close_spool();
    if (tx_) {
      char* e = nullptr;
      dalq_tx_rollback(tx_, &e);
      dalq_string_free(e);
    }
  }

  // One transaction spans the files unless batch_rows splits it, so relationships are matched
  // against nodes written earlier but not yet committed. An interrupt replaces whatever message
  // the failing step left, and committed_rows_ decides what the user is told about rows that stay.
  bool run(const std::vector<ImportFile>& files, std::string* err) {
    if (!begin(err)) return false;
    for (const ImportFile& f : files) {
      if (!spool(f, err) || !import_file(f, err)) {
        if (g_interrupted) *err = f.path + ": interrupted";
        rollback();
        *err += committed_rows_ ? "; the batches committed before stay imported" : "; nothing was imported";
        return false;
      }
    }
    return commit(err);
  }

 private:
  bool begin(std::string* err) {
    char* e = nullptr;
    if (dalq_tx_begin(db_, &tx_, &e) != DALQ_OK) {
      // Cleared so that neither rollback nor the destructor acts on a transaction that never
      // began.
      tx_ = nullptr;
      *err = take(e, "cannot begin a transaction");
      return false;
    }
    return true;
  }
  bool commit(std::string* err) {
    DalqTransaction* tx = tx_;
    // The handle is given up before the call, so a failed commit is not followed by a rollback of
    // the same transaction.
    tx_ = nullptr;
    char* e = nullptr;
    if (dalq_tx_commit(tx, &e) != DALQ_OK) {
      *err = take(e, "the commit failed");
      return false;
    }
    return true;
  }
  void rollback() {
    if (!tx_) return;
    char* e = nullptr;
    dalq_tx_rollback(tx_, &e);
    dalq_string_free(e);
    tx_ = nullptr;
  }

  // One integer a query returns, inside the import's transaction.
  bool query_int(const std::string& text, int64_t* out, std::string* err) {
    char* e = nullptr;
    DalqTxExecStream* stream = nullptr;
    if (dalq_tx_exec_start(tx_, text.c_str(), &stream, &e) != DALQ_OK) {
      *err = take(e, "the query failed");
      return false;
    }
    DalqResultTable* table = nullptr;
    int has = 0;
    // Each step runs only if the one before it succeeded. The closes below run on every outcome,
    // in the reverse order of opening, and handles that were never opened are still null there.
    bool ok = dalq_stream_tx_next_table(stream, &table, &has, &e) == DALQ_OK && has;
    DalqRowCursor* rows = nullptr;
    DalqCell cell{};
    size_t got = 0;
    ok = ok && dalq_table_rows_open(table, &rows, &e) == DALQ_OK && dalq_rows_next(rows, &cell, 1, &got, &e) == 1;
    if (ok) *out = cell.int_value;
    if (!ok) *err = take(e, "the query returned nothing");
    dalq_rows_close(rows);
    dalq_table_close(table);
    dalq_exec_tx_close(stream);
    return ok;
  }

  bool spool(const ImportFile& f, std::string* err);
  void close_spool() {
    if (spool_) std::fclose(spool_);
    spool_ = nullptr;
  }
  // Used twice for a file with untyped columns: import_file holds one reader after the header
  // while guess_types reads through another. With a spool both are opened over the same
  // descriptor.
  std::unique_ptr<CsvReader> open_input(const ImportFile& f, std::string* err) {
    auto reader = spool_ ? CsvReader::open_descriptor(fileno(spool_), s_.delimiter, err)
                         : CsvReader::open_file(f.path, s_.delimiter, err);
    if (!reader) *err = "cannot open " + f.path + ": " + *err;
    return reader;
  }
  bool import_file(const ImportFile& f, std::string* err);
  bool guess_types(const ImportFile& f, std::vector<ImportColumn>& columns, std::string* err);
  bool write_batch(const ImportFile& f, Batch& batch, std::string* err);
  bool check_ends(const ImportFile& f, Batch& batch, std::string* err);

  DalqDatabase* db_;
  // Kept by reference, so the settings must outlive the importer.
  const ImportSettings& s_;
  DalqTransaction* tx_ = nullptr;
  std::FILE* spool_ = nullptr;  // the copy of an input that can be read only once
  // Not reset between files. With batch_rows 1000 and a first file of 300 rows, the next file
  // commits after its first 700.
  uint64_t rows_since_commit_ = 0;
  // Only tells a failed run whether earlier batches remain in the database.
  uint64_t committed_rows_ = 0;
  // The type of the key column of the nodes files imported so far, by label.
  std::map<std::string, ValueType> key_types_;

  // Of the file being imported.
  std::vector<ImportColumn> columns_;
  std::vector<size_t> bound_;  // the columns bound, in the order of the batch's cells
  std::vector<std::string> field_names_;
  std::string statement_;
  std::string rel_count_;  // the query counting the file's relationship type
  // The count of the type at the last good check; it moves forward with each batch that passes.
  int64_t rel_count_before_ = 0;
  ProgressState progress_;
};

// An input that can be read only once (a pipe, a FIFO, /dev/stdin) is
// copied to an unlinked temporary file: the types of its columns are found
// by a first reading.
bool Importer::spool(const ImportFile& f, std::string* err) {
  close_spool();
  struct stat st {};
  // Regular files are read in place and leave spool_ null, which is how open_input knows to open
  // the path itself.
  if (::stat(f.path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;  // open_file names a missing file
  std::FILE* in = std::fopen(f.path.c_str(), "rb");
  if (!in) {
    *err = "cannot open " + f.path + ": " + std::strerror(errno);
    return false;
  }
  // The C library deletes this file when it is closed, so close_spool is all the cleanup it needs.
  spool_ = std::tmpfile();
  if (!spool_) {
    *err = f.path + ": cannot make a temporary copy of it: " + std::strerror(errno);
    std::fclose(in);
    return false;
  }
  std::vector<char> chunk(1 << 20);
  bool ok = true;
  while (ok && !g_interrupted) {
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
    if (got && std::fwrite(chunk.data(), 1, got, spool_) != got) {
      *err = f.path + ": cannot make a temporary copy of it: " + std::strerror(errno);
      ok = false;
    }
    // A short count from fread means the end of the input or an error. Since SIGINT is installed
    // without SA_RESTART, Ctrl-C can make a blocked read fail, and that is left for run to report
    // as an interrupt.
    if (got < chunk.size()) {
      if (std::ferror(in) && !g_interrupted) {
        *err = "cannot read " + f.path + ": " + std::strerror(errno);
        ok = false;
      }
      break;
    }
  }
  std::fclose(in);
  // The reader goes through the descriptor and not this stream, so bytes still in the stream's
  // buffer have to reach the file first.
  ok = ok && !g_interrupted && std::fflush(spool_) == 0;
  if (!ok) close_spool();
  return ok;
}

// Gives a type to every column the header or the nodes files left untyped, by reading the file
// from its start with a reader of its own. Reading stops early once each open column has settled
// as text; otherwise it runs to the end of the file. Read errors are not reported here, because
// the load meets the same row again and gives its position.
bool Importer::guess_types(const ImportFile& f, std::vector<ImportColumn>& columns, std::string* err) {
  std::vector<std::pair<size_t, TypeGuess>> open;
  for (size_t i = 0; i < columns.size(); ++i)
    if (!columns[i].typed) open.emplace_back(i, TypeGuess{});
  // With every column typed, the first reading is skipped altogether.
  if (open.empty()) return true;
  auto reader = open_input(f, err);
  if (!reader) return false;
  int rc = reader->next();  // the header
  size_t settled = 0;
  while (rc == 1 && settled < open.size() && !g_interrupted) {
    rc = reader->next();
    if (rc != 1) break;
    if (reader->field_count() != columns.size()) break;  // the load reports it
    // Counted afresh for every row, so it is the number of columns settled so far and not a
    // running sum.
    settled = 0;
    for (auto& [i, guess] : open) {
      if (!guess.settled_as_text()) guess.add(reader->field(i));
      settled += guess.settled_as_text();
    }
  }
  for (auto& [i, guess] : open) {
    columns[i].type = guess.result();
    // No value was seen to judge by. A property like this is left out of the statement, while a
    // relationship end is still bound and needs a usable type, hence String.
    if (columns[i].type == ValueType::Unknown) {
      columns[i].has_values = false;
      columns[i].type = ValueType::String;
    }
  }
  return true;
}

// Loads one file. What is written stays in the open transaction, and run or a full batch commits
// it. The header fields are views into the reader's current row, so they are parsed before the
// reader moves on.
bool Importer::import_file(const ImportFile& f, std::string* err) {
  auto reader = open_input(f, err);
  if (!reader) return false;
  int rc = reader->next();
  if (rc < 0) {
    *err = position(f.path, reader->error_position()) + ": " + reader->error();
    return false;
  }
  if (rc == 0) {
    *err = f.path + ": the file is empty (the first row names the columns)";
    return false;
  }
  std::vector<std::string_view> header;
  for (size_t i = 0; i < reader->field_count(); ++i) header.push_back(reader->field(i));
  size_t bad = 0;
  if (!parse_header(header, f.relationships, &columns_, err, &bad)) {
    // An error that belongs to no single column is placed at 1:1.
    const CsvPosition at = bad < reader->field_count() ? reader->field_position(bad) : CsvPosition{1, 1};
    *err = position(f.path, at) + ": " + *err;
    return false;
  }

  // Labels of a nodes file (Person:Admin gives two) and the key types the
  // relationships file's ends take from the nodes files.
  std::vector<std::string> labels;
  if (!f.relationships) {
    size_t start = 0;
    // Splits at each colon: Person:Admin gives Person from 0 to 6, then Admin from 7 to the end.
    // A::B or a leading colon yields an empty label and is refused.
    for (;;) {
      const size_t colon = f.name.find(':', start);
      labels.push_back(f.name.substr(start, colon == std::string::npos ? colon : colon - start));
      if (labels.back().empty()) {
        *err = "--import-nodes " + f.name + "=" + f.path + ": a label is empty";
        return false;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    // Without this an end column would be guessed from its own cells. If the ids of Person include
    // A1, they are texts, but a relationships file that mentions only 1 and 2 would be guessed as
    // integers and match nothing. An end without a label takes a type only when all the recorded
    // key types agree; whatever stays untyped is guessed after all.
    for (ImportColumn& c : columns_) {
      if (c.role == ColumnRole::Property || c.typed) continue;
      if (!c.label.empty()) {
        if (const auto it = key_types_.find(c.label); it != key_types_.end()) {
          c.type = it->second;
          c.typed = true;
        }
      } else if (!key_types_.empty() &&
                 std::all_of(key_types_.begin(), key_types_.end(),
                             [&](const auto& kv) { return kv.second == key_types_.begin()->second; })) {
        c.type = key_types_.begin()->second;
        c.typed = true;
      }
    }
  }
  if (!guess_types(f, columns_, err)) return false;

  // The statement.
  bound_.clear();
  field_names_.clear();
  std::string props;
  std::string start_match;
  std::string end_match;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ImportColumn& c = columns_[i];
    // A property with no values is dropped, but an end is kept so that its empty cells are
    // reported as errors.
    if (!c.has_values && c.role == ColumnRole::Property) continue;
    // Numbered by position among the bound columns, not in the file: if the second of three
    // columns is dropped, the first and third become c0 and c1. bound_, field_names_ and the cells
    // of a row must keep this one order.
    const std::string field = "c" + std::to_string(bound_.size());
    bound_.push_back(i);
    field_names_.push_back(field);
    if (c.role == ColumnRole::Property) {
      props += (props.empty() ? "" : ", ") + quoted(c.name) + ": " + value_expr(c, field);
    } else {
      std::string& m = c.role == ColumnRole::Start ? start_match : end_match;
      // For label Person, key id and field c0 the start reads (a:`Person` {`id`: r.c0}).
      m = "(" + std::string(c.role == ColumnRole::Start ? "a" : "b") + (c.label.empty() ? "" : ":" + quoted(c.label)) +
          " {" + quoted(s_.key) + ": " + value_expr(c, field) + "})";
    }
  }
  // The placeholder needs its counterparts below: a batch one column wide and one null cell per
  // row, so that UNWIND still yields a row for every node.
  if (bound_.empty()) field_names_.push_back("c0");  // a row of nothing still makes a node
  const std::string map = props.empty() ? "" : " {" + props + "}";
  if (f.relationships) {
    statement_ = std::string("UNWIND BIND('") + kBindName + "') AS r MATCH " + start_match + ", " + end_match +
                 " CREATE (a)-[:" + quoted(f.name) + map + "]->(b)";
    rel_count_ = "MATCH ()-[r:" + quoted(f.name) + "]->() RETURN count(r)";
    // The baseline is taken before the first batch, since relationships of this type may already
    // exist.
    if (!query_int(rel_count_, &rel_count_before_, err)) {
      *err = f.path + ": " + *err;
      return false;
    }
  } else {
    std::string label_text;
    for (const std::string& l : labels) label_text += ":" + quoted(l);
    statement_ = std::string("UNWIND BIND('") + kBindName + "') AS r CREATE (" + label_text + map + ")";
    // Recorded after the guessing, so the final type is stored, once for each label of the file. A
    // key column without values records nothing.
    for (const ImportColumn& c : columns_)
      if (c.name == s_.key && c.has_values)
        for (const std::string& l : labels) key_types_[l] = c.type;
  }

  ProgressBar bar(s_.progress ? stderr : nullptr, f.path);
  progress_ = ProgressState{&bar, 0, 0, 0, reader->total_bytes()};
  char* e = nullptr;
  // Failing to set the handler costs only the bar's movement during a statement, so the import
  // carries on.
  if (s_.progress && dalq_set_progress_handler(db_, on_progress, &progress_, &e) != DALQ_OK) dalq_string_free(e);
  // Every return from here on goes through this, because the library holds a pointer to progress_,
  // which points at the local bar.
  const auto done = [&](bool ok) {
    char* e2 = nullptr;
    if (s_.progress && dalq_set_progress_handler(db_, nullptr, nullptr, &e2) != DALQ_OK) dalq_string_free(e2);
    bar.clear();
    return ok;
  };

  Batch batch(bound_.empty() ? 1 : bound_.size(),
              s_.batch_rows ? std::min<uint64_t>(s_.rows_per_statement, s_.batch_rows) : s_.rows_per_statement);
  uint64_t rows = 0;
  std::string conv_err;
  while ((rc = reader->next()) == 1) {
    if (g_interrupted) {
      *err = f.path + ": interrupted";
      return done(false);
    }
    if (reader->field_count() != columns_.size()) {
      const size_t n = reader->field_count();
      // A row that is too long is reported at its first surplus field, one that is too short at
      // the start of its record.
      const CsvPosition at = n > columns_.size() ? reader->field_position(columns_.size())
                                                 : CsvPosition{reader->record_line(), 1};
      *err = position(f.path, at) + ": the row has " + std::to_string(n) + (n == 1 ? " field" : " fields") +
             ", the header " + std::to_string(columns_.size());
      return done(false);
    }
    batch.start_row(reader->record_line());
    if (bound_.empty()) batch.add_null();
    for (size_t i : bound_) {
      const ImportColumn& c = columns_[i];
      const std::string_view cell = reader->field(i);
      const auto bad_value = [&](const std::string& what) {
        *err = position(f.path, reader->field_position(i)) + ": " + what + " (column '" + c.header + "')";
        return done(false);
      };
      // An empty cell becomes null whatever the column's type, text included, and a null property
      // is not stored on the node. An end may not be empty, since a null key matches no node.
      if (cell.empty()) {
        if (c.role != ColumnRole::Property)
          return bad_value(std::string("the ") + (c.role == ColumnRole::Start ? ":START" : ":END") + " value is empty");
        batch.add_null();
        continue;
      }
      switch (c.type) {
        case ValueType::Int: {
          int64_t v;
          if (!read_int(cell, &v)) return bad_value("'" + std::string(cell) + "' is not an integer");
          batch.add_int(v);
          break;
        }
        case ValueType::Float: {
          double v;
          if (!read_float(cell, &v)) return bad_value("'" + std::string(cell) + "' is not a number");
          batch.add_float(v);
          break;
        }
        case ValueType::Bool: {
          bool v;
          if (!read_bool(cell, &v)) return bad_value("'" + std::string(cell) + "' is not true or false");
          batch.add_bool(v);
          break;
        }
        case ValueType::IntList:
        case ValueType::FloatList:
        case ValueType::StringList:
          batch.begin_bytes(DALQ_CELL_JSON);
          // On failure the cell stays open, which does no harm as the whole batch is abandoned.
          if (!append_json_list(batch.arena(), cell, c.type, &conv_err)) return bad_value(conv_err);
          batch.end_bytes();
          break;
        // Strings, dates and datetimes. Temporal texts are not checked here, so a malformed one
        // can only be reported by the statement, with the span of lines of its batch. The bytes
        // are copied because the view belongs to the reader's current row.
        default:
          batch.begin_bytes(DALQ_CELL_TEXT);
          batch.arena().append(cell);
          batch.end_bytes();
          break;
      }
    }
    ++rows;
    // Cuts the statement so that it ends exactly on a commit. With rows_per_statement 100000 and
    // batch_rows 250000 the statements take 100000, 100000 and 50000 rows. The subtraction cannot
    // reach zero, because write_batch resets the counter once it gets to batch_rows.
    const uint64_t limit = s_.batch_rows
                               ? std::min<uint64_t>(s_.rows_per_statement, s_.batch_rows - rows_since_commit_)
                               : s_.rows_per_statement;
    if (batch.rows() >= limit) {
      progress_.bytes = reader->bytes_read();
      if (!write_batch(f, batch, err)) return done(false);
    }
    // Once every 1024 rows, to keep drawing cheap.
    if ((rows & 1023) == 0) bar.update(rows, reader->bytes_read(), reader->total_bytes());
  }
  if (rc < 0) {
    *err = position(f.path, reader->error_position()) + ": " + reader->error();
    return done(false);
  }
  progress_.bytes = reader->bytes_read();
  // Writes the rows left over after the last full statement.
  if (batch.rows() && !write_batch(f, batch, err)) return done(false);
  const double secs = bar.seconds();
  done(true);
  if (s_.summary) {
    std::fprintf(s_.summary, "%s: %s %s %s in %.2f s\n", f.path.c_str(), with_commas(rows).c_str(),
                 f.relationships ? f.name.c_str() : f.name.c_str(),
                 f.relationships ? (rows == 1 ? "relationship" : "relationships") : (rows == 1 ? "node" : "nodes"),
                 secs);
    std::fflush(s_.summary);
  }
  return true;
}

// Binds, runs, checks and then empties the batch, and commits when enough rows have gathered. The
// ends are checked before the commit, so a batch with a bad row can still be rolled back, and
// before batch.clear(), because the check reads the cells again.
bool Importer::write_batch(const ImportFile& f, Batch& batch, std::string* err) {
  std::vector<DalqStrView> names;
  for (const std::string& n : field_names_) names.push_back({reinterpret_cast<const uint8_t*>(n.data()), n.size()});
  char* e = nullptr;
  const size_t rows = batch.rows();
  const std::string lines = line_span(batch);
  if (dalq_tx_bind_cells(tx_, kBindName, names.data(), names.size(), batch.bound_cells(), rows, &e) != DALQ_OK) {
    *err = f.path + ": " + lines + ": " + take(e, "binding the rows failed");
    return false;
  }
  progress_.batch_rows = rows;
  {
    // Limits the time in which Ctrl-C reaches the library to the write itself; outside it only
    // g_interrupted is set.
    RunningStatement running(db_);
    if (dalq_tx_run(tx_, statement_.c_str(), &e) != DALQ_OK) {
      *err = f.path + ": " + lines + ": " + take(e, "the write failed");
      if (g_interrupted) *err = f.path + ": interrupted";
      return false;
    }
  }
  if (f.relationships && !check_ends(f, batch, err)) return false;
  progress_.rows_before += rows;
  progress_.bar->update(progress_.rows_before, progress_.bytes, progress_.total);
  batch.clear();
  rows_since_commit_ += rows;
  if (s_.batch_rows && rows_since_commit_ >= s_.batch_rows) {
    if (!commit(err) || !begin(err)) return false;
    committed_rows_ += rows_since_commit_;
    rows_since_commit_ = 0;
    // A new transaction counts anew.
    if (f.relationships && !query_int(rel_count_, &rel_count_before_, err)) return false;
  }
  return true;
}

// Every row must find exactly one node at each end: a row that finds none
// (or several) makes no (or several) relationships, which the count of the
// type shows; then the first such row is looked up to name it.
bool Importer::check_ends(const ImportFile& f, Batch& batch, std::string* err) {
  int64_t after = 0;
  if (!query_int(rel_count_, &after, err)) {
    *err = f.path + ": " + *err;
    return false;
  }
  const int64_t rows = static_cast<int64_t>(batch.rows());
  // With 1000 relationships before and a batch of 500 rows, 1500 is expected.
  if (after == rel_count_before_ + rows) {
    rel_count_before_ = after;
    return true;
  }
  // Bind the batch again with each row's number and ask which end failed.
  const size_t cols = batch.columns();
  std::vector<DalqCell> cells;
  cells.reserve(batch.cells().size() + batch.rows());
  for (size_t r = 0; r < batch.rows(); ++r) {
    // Row r occupies the cells from r * cols up to (r + 1) * cols; with 3 columns, row 2 is cells
    // 6 to 8. The copies still point into the batch's arena, which has not changed since it was
    // bound.
    cells.insert(cells.end(), batch.cells().begin() + static_cast<std::ptrdiff_t>(r * cols),
                 batch.cells().begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
    DalqCell n{};
    n.type = DALQ_CELL_INT;
    n.int_value = static_cast<int64_t>(r);
    cells.push_back(n);
  }
  std::vector<DalqStrView> names;
  std::vector<std::string> field_names = field_names_;
  field_names.push_back("row");
  for (const std::string& n : field_names) names.push_back({reinterpret_cast<const uint8_t*>(n.data()), n.size()});
  char* e = nullptr;
  if (dalq_tx_bind_cells(tx_, kCheckName, names.data(), names.size(), cells.data(), batch.rows(), &e) != DALQ_OK) {
    *err = f.path + ": " + take(e, "binding the rows failed");
    return false;
  }
  // The earliest bad row over both ends; row -1 means none has been found.
  struct Finding {
    int64_t row = -1;
    int64_t matches = 0;
    std::string value;
    const ImportColumn* column = nullptr;
  } first;
  for (size_t k = 0; k < bound_.size(); ++k) {
    const ImportColumn& c = columns_[bound_[k]];
    if (c.role == ColumnRole::Property) continue;
    const std::string node = "(a" + (c.label.empty() ? "" : ":" + quoted(c.label)) + " {" + quoted(s_.key) + ": " +
                             value_expr(c, field_names_[k]) + "})";
    // OPTIONAL MATCH keeps a row that finds no node, with a null that count(a) counts as 0.
    // Grouping by r works per row only because r carries the row number; otherwise equal rows
    // would fall into one group and add up their matches.
    const std::string text = std::string("UNWIND BIND('") + kCheckName + "') AS r OPTIONAL MATCH " + node +
                             " WITH r, count(a) AS n WHERE n <> 1 RETURN r.row, n, r." + field_names_[k] +
                             " ORDER BY r.row LIMIT 1";
    DalqTxExecStream* stream = nullptr;
    if (dalq_tx_exec_start(tx_, text.c_str(), &stream, &e) != DALQ_OK) {
      *err = f.path + ": " + take(e, "checking the ends failed");
      return false;
    }
    DalqResultTable* table = nullptr;
    DalqRowCursor* cursor = nullptr;
    int has = 0;
    DalqCell out[3];
    size_t got = 0;
    // On equal row numbers the end found first stays, which is the one further left in the file.
    if (dalq_stream_tx_next_table(stream, &table, &has, &e) == DALQ_OK && has &&
        dalq_table_rows_open(table, &cursor, &e) == DALQ_OK && dalq_rows_next(cursor, out, 3, &got, &e) == 1 &&
        (first.row < 0 || out[0].int_value < first.row)) {
      first.row = out[0].int_value;
      first.matches = out[1].int_value;
      first.value.clear();
      append_cell_text(first.value, out[2]);
      first.column = &c;
    }
    // An error in this lookup is dropped: the import has failed already, and without a finding the
    // message below gives the counts.
    dalq_string_free(e);
    e = nullptr;
    dalq_rows_close(cursor);
    dalq_table_close(table);
    dalq_exec_tx_close(stream);
  }
  if (first.row < 0) {
    *err = f.path + ": " + line_span(batch) + ": " + std::to_string(rows) + " rows made " + std::to_string(after - rel_count_before_) + " relationships";
    return false;
  }
  const ImportColumn& c = *first.column;
  const std::string which = c.role == ColumnRole::Start ? ":START" : ":END";
  const std::string node = c.label.empty() ? "node" : ":" + c.label + " node";
  *err = f.path + ":" + std::to_string(batch.line(static_cast<size_t>(first.row))) + ": ";
  if (first.matches == 0) {
    *err += "no " + node + " has " + s_.key + " " + first.value + " (the " + which + " value)";
  } else {
    *err += std::to_string(first.matches) + " " + node + "s have " + s_.key + " " + first.value + " (a " + which +
            " value must name one node)";
  }
  return false;
}

}  // namespace

bool import_files(DalqDatabase* db, const std::vector<ImportFile>& files, const ImportSettings& settings,
                  std::string* err) {
  Importer importer(db, settings);
  return importer.run(files, err);
}

}  // namespace dalq_shell
