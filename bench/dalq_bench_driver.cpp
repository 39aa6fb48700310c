/*
 * Wraps calls to the library's C interface in helpers that return an Outcome, and turns measured
 * workloads into a text table and a JSON list. A workload has four sides (the engine, its twin,
 * and SQL on two layouts), and its optional goal caps the engine's median time as a multiple of
 * one other side's. Both reports use the same ratio and answer check. They only read the
 * workloads, so timings, errors and last answers must be filled in beforehand.
 */
#include "dalq_bench_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dalq_bench_engine.h"

namespace dalq_bench {

namespace fs = std::filesystem;

// Copies the message before freeing it, then clears the caller's pointer so that it can be passed
// to another call without a second free.
std::string take(char*& err, const char* fallback) {
  std::string s = err ? err : fallback;
  dalq_string_free(err);
  err = nullptr;
  return s;
}

// The cell borrows the string's bytes, so `s` must outlive it unchanged; a temporary would leave
// it dangling.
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

DalqCell bool_cell(bool v) {
  DalqCell c{};
  c.type = DALQ_CELL_BOOL;
  c.int_value = v ? 1 : 0;
  return c;
}

// The column views point into `columns`, and the presence flags come from the cell types: a
// DALQ_CELL_NULL cell is marked not present.
Outcome set_row_maps(DalqQueryParams* p, const char* name, const std::vector<std::string>& columns,
                     const std::vector<DalqCell>& cells, size_t rows) {
  std::vector<DalqStrView> cols;
  for (const std::string& c : columns) cols.push_back({u8(c.c_str()), c.size()});
  std::vector<uint8_t> present(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) present[i] = cells[i].type != DALQ_CELL_NULL;
  char* err = nullptr;
  if (dalq_query_params_set_row_map_columns(p, u8(name), std::strlen(name), rows, cols.data(), cols.size(),
                                            cells.data(), present.data(), &err) != DALQ_OK)
    return Outcome::failure(take(err, "set_row_map_columns failed"));
  return {};
}

Outcome set_text_param(DalqQueryParams* p, const char* name, const std::string& value) {
  char* err = nullptr;
  if (dalq_query_params_set_text(p, u8(name), std::strlen(name), u8(value.c_str()), value.size(), &err) != DALQ_OK)
    return Outcome::failure(take(err, "set_text failed"));
  return {};
}

// Closes the handle already held first, so one object can open several files in turn.
Outcome Db::open(const std::string& path) {
  close();
  char* err = nullptr;
  if (dalq_open(path.c_str(), &db, &err) != DALQ_OK) return Outcome::failure(take(err, "dalq_open failed"));
  return {};
}

Outcome run_text(DalqDatabase* db, const std::string& text, DalqQueryParams* p) {
  return dalq_collect(db, nullptr, text, p);
}

// Errors are dropped because some of these files are normally missing.
void remove_db(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
}

// The target is removed first because copy_file refuses to overwrite, and a leftover -wal must not
// sit beside the new file. Nothing may write to the source meanwhile, since its two files are
// copied one after the other.
Outcome copy_db(const std::string& from, const std::string& to) {
  remove_db(to);
  std::error_code ec;
  fs::copy_file(from, to, ec);
  // Committed pages may still be only in the write-ahead log, so a copy without it could lack
  // them. The -shm file is left out because SQLite rebuilds it from the log.
  if (!ec && fs::exists(from + "-wal")) fs::copy_file(from + "-wal", to + "-wal", ec);
  if (ec) return Outcome::failure("copying " + from + ": " + ec.message());
  return {};
}

namespace {

// An error text that marks a side as having no result: the table leaves its cell blank and the
// JSON gives null.
constexpr const char* kNotRun = "-";

// A row with its floats cut to 9 significant digits: sums and averages
// taken in another order differ in their last digits.
std::string normalized(const std::string& row) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t bar = row.find('|', at);
    std::string cell = row.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    // Integers contain neither character and so keep all their digits.
    if (cell.find_first_of(".e") != std::string::npos) {
      char* end = nullptr;
      const double v = std::strtod(cell.c_str(), &end);
      // The number must fill the whole cell: 0.12345678912 becomes 0.123456789, while a text such
      // as a.txt stays as it is.
      if (end != nullptr && *end == '\0' && !cell.empty()) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.9g", v);
        cell = buf;
      }
    }
    out += cell;
    if (bar == std::string::npos) break;
    out += '|';
    at = bar + 1;
  }
  return out;
}

// Sorting makes the comparison independent of row order; duplicate rows stay and count.
std::vector<std::string> answer(const Side& s) {
  std::vector<std::string> rows;
  for (const std::string& r : s.last.rows) rows.push_back(normalized(r));
  std::sort(rows.begin(), rows.end());
  return rows;
}

const Side& reference(const Workload& w, Ref r) {
  switch (r) {
    case Ref::Twin: return w.twin_side;
    case Ref::Sql: return w.sql;
    case Ref::SqlLayout: break;
  }
  return w.sql_layout;
}

const char* ref_name(Ref r) {
  switch (r) {
    case Ref::Twin: return "twin";
    case Ref::Sql: return "sql";
    case Ref::SqlLayout: break;
  }
  return "sql layout";
}

std::string goal_text(const Workload& w) {
  if (!w.goal) return "";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%gx %s", w.goal->factor, ref_name(w.goal->ref));
  return buf;
}

// Gives 3.142 for 3.14159, 42.4 for 42.42 and 1235 for 1234.6.
std::string fmt_ms(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.3f" : v < 1000 ? "%.1f" : "%.0f", v);
  return buf;
}

// Keeps a footnote to one line of at most 160 bytes, 157 and the dots.
std::string short_error(const std::string& e) {
  std::string line = e.substr(0, e.find('\n'));
  if (line.size() > 160) line = line.substr(0, 157) + "...";
  return line;
}

nlohmann::json side_json(const Side& s) {
  nlohmann::json j;
  if (s.timing) {
    j["min_ms"] = s.timing->min_ms;
    j["median_ms"] = s.timing->median_ms;
    j["max_ms"] = s.timing->max_ms;
  } else if (!s.error.empty() && s.error != kNotRun) {
    j["error"] = s.error.size() > 2000 ? s.error.substr(0, 2000) + "..." : s.error;
  } else {
    return nullptr;
  }
  return j;
}

}  // namespace

// Compares each timed side with the first timed one, so DIFF names the sides that disagree with
// that one, not the wrong ones: if the engine alone is off, the other three are listed. Fewer than
// two timed sides give "-".
std::string check_text(const Workload& w) {
  const std::pair<const char*, const Side*> sides[] = {
      {"dalq", &w.dalq}, {"twin", &w.twin_side}, {"sql", &w.sql}, {"sql layout", &w.sql_layout}};
  const Side* first = nullptr;
  std::string diff;
  int compared = 0;
  for (const auto& [label, s] : sides) {
    if (!s->timing) continue;
    ++compared;
    if (first == nullptr) {
      first = s;
      continue;
    }
    if (answer(*s) != answer(*first)) diff += std::string(diff.empty() ? "DIFF: " : ", ") + label;
  }
  if (compared < 2) return "-";
  return diff.empty() ? "ok" : diff;
}

// 30 ms against a reference of 20 ms gives 1.5; below 1 the engine is faster. There is no value
// without a goal or either timing, or when the reference median is zero.
std::optional<double> ratio(const Workload& w) {
  if (!w.goal || !w.dalq.timing) return std::nullopt;
  const Side& r = reference(w, w.goal->ref);
  if (!r.timing || r.timing->median_ms <= 0) return std::nullopt;
  return w.dalq.timing->median_ms / r.timing->median_ms;
}

void print_workloads(const std::vector<Workload>& ws) {
  size_t width = 44;
  for (const Workload& w : ws)
    if (!w.skipped) width = std::max(width, w.name.size());
  const int nw = static_cast<int>(width);
  std::printf("%-5s %-*s %10s %10s %10s %10s  %8s %-14s %-4s %s\n", "shape", nw, "workload", "dalq", "twin", "sql",
              "sql layout", "ratio", "goal", "met", "check");
  std::vector<std::string> notes;
  // Besides formatting, this appends a failed side's error to `notes`; the size after the append
  // is the footnote's one-based number, matching the list printed at the end.
  const auto cell = [&](const Workload& w, const Side& s, const char* label) -> std::string {
    if (s.timing) return fmt_ms(s.timing->median_ms);
    if (s.error.empty() || s.error == kNotRun) return "";
    notes.push_back(w.name + " (" + label + "): " + short_error(s.error));
    return "n/a [" + std::to_string(notes.size()) + "]";
  };
  for (const Workload& w : ws) {
    if (w.skipped) continue;
    // Separate declarations run in order, so footnotes are numbered from left to right; as printf
    // arguments, the calls would have no fixed order.
    const std::string d = cell(w, w.dalq, "dalq"), t = cell(w, w.twin_side, "twin"), s = cell(w, w.sql, "sql"),
                      l = cell(w, w.sql_layout, "sql layout");
    const auto q = ratio(w);
    char rb[32] = "";
    if (q) std::snprintf(rb, sizeof rb, "%.2fx", *q);
    // A question mark means there is a goal but no ratio; a ratio equal to the factor meets it.
    const char* met = !w.goal ? "" : !q ? "?" : *q <= w.goal->factor ? "yes" : "no";
    std::printf("%-5s %-*s %10s %10s %10s %10s  %8s %-14s %-4s %s\n", w.shape.c_str(), nw, w.name.c_str(), d.c_str(),
                t.c_str(), s.c_str(), l.c_str(), rb, goal_text(w).c_str(), met, check_text(w).c_str());
  }
  if (!notes.empty()) std::printf("\n");
  for (size_t i = 0; i < notes.size(); ++i) std::printf("[%zu] %s\n", i + 1, notes[i].c_str());
}

nlohmann::json workloads_json(const std::vector<Workload>& ws) {
  nlohmann::json list = nlohmann::json::array();
  for (const Workload& w : ws) {
    if (w.skipped) continue;
    nlohmann::json j;
    j["shape"] = w.shape;
    j["name"] = w.name;
    j["cypher"] = w.cypher;
    if (!w.twin.empty()) j["twin_cypher"] = w.twin;
    j["dalq"] = side_json(w.dalq);
    j["twin"] = side_json(w.twin_side);
    j["sql"] = side_json(w.sql);
    j["sql_layout"] = side_json(w.sql_layout);
    if (w.goal) j["goal"] = {{"reference", ref_name(w.goal->ref)}, {"factor", w.goal->factor}};
    // A ratio exists only with a goal, so the goal can be dereferenced here. Without one, both
    // keys are absent rather than null.
    if (const auto q = ratio(w)) {
      j["ratio"] = *q;
      j["met"] = *q <= w.goal->factor;
    }
    j["check"] = check_text(w);
    list.push_back(std::move(j));
  }
  return list;
}

// An empty list selects everything; otherwise one entry found anywhere in the name is enough, with
// case respected.
bool wanted(const std::vector<std::string>& only, const std::string& name) {
  return only.empty() ||
         std::any_of(only.begin(), only.end(), [&](const std::string& o) { return name.find(o) != std::string::npos; });
}

}  // namespace dalq_bench
