#include "core/backends/default/runtime/native/varlen_walk.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

#include "types/sort_key.h"

namespace dalq::varlen {

// The result table is kept between runs and emptied, not dropped and
// created again: a schema change would make SQLite prepare the result
// SELECT (and every other statement of the connection) anew on each run.
// A table that an open result still reads is left alone: the run fills
// one of the same columns under another name (core/chosen_tables.h).
Status<std::string> Walk::create_table() {
  if (kept_.tables.empty()) table_text(kept_.tables, kept_.create_sql);
  chosen_.tables = kept_.tables;
  auto ready = ready_result_tables(db_, chosen_.tables, kept_.create_sql);
  if (!ready.ok()) return make_err(std::move(ready).error());
  chosen_.suffix = std::move(ready).value();
  table_ = chosen_.tables.front() + chosen_.suffix;
  return Unit{};
}

// The result table of the plan's mode and the text that creates it (the
// same for every run of the program).
void Walk::table_text(std::vector<std::string>& tables, std::string& create) const {
  std::string table, columns;
  switch (plan_.mode) {
    case Mode::Count:
      table = kCountTable;
      columns = "total INTEGER NOT NULL";
      break;
    case Mode::EndpointValue:
    case Mode::PathLength:
      table = kEndpointTable;
      columns = "row_id INTEGER PRIMARY KEY, value";
      break;
    case Mode::Ends:
      // Each end is written once, in id order: rows are appended.
      table = kEndsTable;
      columns = "node_id INTEGER PRIMARY KEY";
      break;
    case Mode::StartCopies:
    case Mode::LengthCopies:
      // The first rows of starts walked in order are rows of their own.
      if (plan_.rows_in_order) {
        table = kEndpointTable;
        columns = "row_id INTEGER PRIMARY KEY, value";
        break;
      }
      table = kCopiesTable;
      columns = "value, copies INTEGER NOT NULL";
      break;
    case Mode::PathValues:
    case Mode::Projected: {
      table = plan_.mode == Mode::Projected
                  ? projected_table(plan_.columns.size(), plan_.visible)
                  : fmt::format("{}_{}_{}", kPathTable, plan_.visible, plan_.columns.size() - plan_.visible);
      std::vector<std::string> cols;
      for (size_t i = 0; i < plan_.columns.size(); ++i)
        cols.push_back(i < plan_.visible ? fmt::format("c{0}", i) : fmt::format("h{0}", i - plan_.visible));
      columns = fmt::format("row_id INTEGER PRIMARY KEY, {}", fmt::join(cols, ", "));
      break;
    }
  }
  create = fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0}({1});", table, columns);
  tables.assign(1, std::move(table));
}

Status<std::string> Walk::report(int64_t node, int32_t depth) {
  switch (plan_.mode) {
    case Mode::PathValues: return Unit{};  // written by report_path
    case Mode::Count:
    case Mode::StartCopies: ++total_; return Unit{};
    case Mode::LengthCopies:
      if (by_length_.size() <= static_cast<size_t>(depth)) by_length_.resize(static_cast<size_t>(depth) + 1);
      ++by_length_[static_cast<size_t>(depth)];
      return Unit{};
    case Mode::Ends:
      // Written once each, in id order, after the walk (write_ends).
      ends_.push_back(node);
      if (ends_.size() >= 2 * ends_distinct_ + 4096) {
        std::sort(ends_.begin(), ends_.end());
        ends_.erase(std::unique(ends_.begin(), ends_.end()), ends_.end());
        ends_distinct_ = ends_.size();
      }
      return Unit{};
    case Mode::PathLength:
    case Mode::EndpointValue: {
      const int at = DALQ_TRY(batch_row());
      if (plan_.mode == Mode::PathLength) {
        sqlite3_bind_int64(batch_.st.get(), at, depth);
      } else if (plan_.ends_by_id) {
        sqlite3_bind_int64(batch_.st.get(), at, node);
      } else {
        const auto& row = DALQ_TRY(node_row(node));
        bind_sqlite_value(batch_.st.get(), at, row->front().as_ref());
      }
      return batch_row_done();
    }
    case Mode::Projected: {
      // Ids and properties of the end alike: its id, the final SELECT
      // reading the properties.
      const int at = DALQ_TRY(batch_row());
      for (size_t i = 0; i < plan_.columns.size(); ++i) sqlite3_bind_int64(batch_.st.get(), at + static_cast<int>(i), node);
      return batch_row_done();
    }
  }
  return Unit{};
}

// `n` walks of one length at once, in the modes that only count them.
void Walk::report_many(int32_t depth, int64_t n) {
  if (plan_.mode == Mode::LengthCopies) {
    if (by_length_.size() <= static_cast<size_t>(depth)) by_length_.resize(static_cast<size_t>(depth) + 1);
    by_length_[static_cast<size_t>(depth)] += n;
  } else {
    total_ += n;
  }
}

// Each end once, in id order: rows appended to the table keyed by the
// id, and the final SELECT reads the ends' properties in index order.
Status<std::string> Walk::write_ends() {
  std::sort(ends_.begin(), ends_.end());
  ends_.erase(std::unique(ends_.begin(), ends_.end()), ends_.end());
  for (const int64_t node : ends_) {
    const int at = DALQ_TRY(batch_row());
    sqlite3_bind_int64(batch_.st.get(), at, node);
    DALQ_TRY(batch_row_done());
  }
  return Unit{};
}

Status<std::string> Walk::insert_copies(const SqliteValue& value, int64_t copies) {
  if (copies_sql_.empty()) copies_sql_ = fmt::format("INSERT INTO temp.{0}(value, copies) VALUES (?1, ?2)", table_);
  DALQ_TRY(prepare(insert_, copies_sql_));
  bind_sqlite_value(insert_.st.get(), 1, value.as_ref());
  sqlite3_bind_int64(insert_.st.get(), 2, copies);
  return step_done(insert_);
}

// ---- path values ----

// A match as the nodes and relationships of the pattern, left to right:
// the walk's own order, or its reverse when it started at the right node.
Status<std::string> Walk::report_path(const std::vector<State>& states, int32_t parent, int64_t rel, int64_t node) {
  // Rows of lengths and end values only: no lists to build.
  if (!plan_.keep && !lists_needed()) {
    const int64_t start = parent >= 0 ? states.front().node : node;
    return write_path_row(start, node, parent >= 0 ? states[static_cast<size_t>(parent)].depth + 1 : 0);
  }
  nodes_.clear();
  rels_.clear();
  nodes_.push_back(node);
  if (parent >= 0) {
    rels_.push_back(rel);
    for (int32_t j = parent; j >= 0; j = states[static_cast<size_t>(j)].parent) {
      const State& st = states[static_cast<size_t>(j)];
      nodes_.push_back(st.node);
      if (st.depth > 0) rels_.push_back(st.rel);
    }
  }
  // Built backwards from the match: reversed unless the walk itself ran
  // right to left.
  if (!plan_.reversed) {
    std::reverse(nodes_.begin(), nodes_.end());
    std::reverse(rels_.begin(), rels_.end());
  }
  if (plan_.keep) return keep_best();
  return write_listed_row();
}

// The walk in nodes_ and rels_, written from its start `s` to its end
// `t`, as a row in the pattern's order.
Status<std::string> Walk::report_listed(int64_t s, int64_t t) {
  if (!plan_.keep && !lists_needed()) return write_path_row(s, t, static_cast<int64_t>(rels_.size()));
  if (plan_.reversed) {
    std::reverse(nodes_.begin(), nodes_.end());
    std::reverse(rels_.begin(), rels_.end());
  }
  if (plan_.keep) return keep_best();
  return write_listed_row();
}

// Whether a column holds the path or a list of its nodes or relationships.
bool Walk::lists_needed() {
  if (!lists_needed_) {
    lists_needed_ = false;
    for (const PathColumn& c : plan_.path_columns)
      if (c.kind == PathColumn::Kind::Path || c.kind == PathColumn::Kind::Nodes ||
          c.kind == PathColumn::Kind::Relationships)
        lists_needed_ = true;
  }
  return *lists_needed_;
}

// The row of the walk in nodes_ and rels_ (pattern order).
Status<std::string> Walk::write_listed_row() {
  return write_path_row(plan_.reversed ? nodes_.back() : nodes_.front(),
                        plan_.reversed ? nodes_.front() : nodes_.back(), static_cast<int64_t>(rels_.size()));
}

// Whether every walk of `length` relationships or more sorts after the
// kept ones: the first ORDER BY key is the length ascending and as many
// walks as the LIMIT asks are kept, none longer than `length` (a walk
// just as long sorts after them when the length is the only key: it is
// found later).
bool Walk::longer_than_kept(int64_t length) const {
  if (!plan_.keep || best_.empty() || static_cast<int64_t>(best_.size()) < *plan_.keep) return false;
  const auto [column, descending] = plan_.order.front();
  if (descending || plan_.path_columns[column].kind != PathColumn::Kind::Length) return false;
  const int64_t worst = static_cast<int64_t>(best_.front().rels.size());
  return plan_.order.size() == 1 ? length >= worst : length > worst;
}

bool Walk::before(const Kept& a, const Kept& b) const {
  for (size_t k = 0; k < a.keys.size(); ++k)
    if (a.keys[k] != b.keys[k]) return plan_.order[k].second ? a.keys[k] > b.keys[k] : a.keys[k] < b.keys[k];
  return a.seq < b.seq;
}

// Holds the `keep` first walks seen so far, the last of them on top, so
// that memory grows with the LIMIT, not with the walks.
Status<std::string> Walk::keep_best() {
  Kept k;
  k.seq = seq_++;
  for (const auto& [c, desc] : plan_.order) {
    SqliteValue v;
    if (plan_.path_columns[c].kind == PathColumn::Kind::Length) {
      v = SqliteValue::integer(static_cast<int64_t>(rels_.size()));
    } else {
      const int64_t node = (plan_.path_columns[c].kind == PathColumn::Kind::Start) == plan_.reversed
                               ? nodes_.back()
                               : nodes_.front();
      v = (*DALQ_TRY(node_row(node)))[c];
    }
    auto key = cypher_sort_key(v.as_ref());
    if (!key.ok()) return make_err(fmt::format("native varlen sort key failed: {}", key.error().to_string()));
    k.keys.push_back(std::move(key).value());
  }
  const auto worse = [this](const Kept& a, const Kept& b) { return before(a, b); };
  if (static_cast<int64_t>(best_.size()) >= *plan_.keep) {
    if (best_.empty() || !before(k, best_.front())) return Unit{};
    std::pop_heap(best_.begin(), best_.end(), worse);
    best_.pop_back();
  }
  k.nodes = nodes_;
  k.rels = rels_;
  best_.push_back(std::move(k));
  std::push_heap(best_.begin(), best_.end(), worse);
  return Unit{};
}

// The kept walks, in ORDER BY order.
Status<std::string> Walk::write_kept() {
  std::sort(best_.begin(), best_.end(), [this](const Kept& a, const Kept& b) { return before(a, b); });
  for (Kept& k : best_) {
    nodes_ = std::move(k.nodes);
    rels_ = std::move(k.rels);
    DALQ_TRY(write_listed_row());
  }
  best_.clear();
  return Unit{};
}

// A rendering failure ends the step as the step's own failure.
Result<const std::string*, std::string> Walk::rendered(Result<const std::string*, std::string> r) {
  if (!r.ok()) return make_err(native_step_failure(r.error()));
  return r;
}

// The row of a walk from `start` to `end` of `length` relationships (the
// path and its lists, when asked for, from nodes_ and rels_).
Status<std::string> Walk::write_path_row(int64_t start, int64_t end, int64_t length) {
  const int first = DALQ_TRY(batch_row());
  sqlite3_stmt* const st = batch_.st.get();
  for (size_t c = 0; c < plan_.path_columns.size(); ++c) {
    const int at = first + static_cast<int>(c);
    switch (plan_.path_columns[c].kind) {
      case PathColumn::Kind::Length: sqlite3_bind_int64(st, at, length); break;
      case PathColumn::Kind::Start:
      case PathColumn::Kind::End:
        // The node's id, for its id or for the final SELECT to read its
        // property.
        sqlite3_bind_int64(st, at, plan_.path_columns[c].kind == PathColumn::Kind::Start ? start : end);
        break;
      case PathColumn::Kind::Path:
      case PathColumn::Kind::Nodes:
      case PathColumn::Kind::Relationships: {
        const auto kind = plan_.path_columns[c].kind;
        std::string& out = blob_;
        out.assign(1, static_cast<char>(kind == PathColumn::Kind::Path ? 0x35 : 0x03));
        out += '[';
        const bool marked = kind != PathColumn::Kind::Path;
        if (kind == PathColumn::Kind::Path) {
          for (size_t n = 0; n < nodes_.size(); ++n) {
            if (n > 0) {
              out += ',';
              out += *DALQ_TRY(rendered(render_relationship_json(json_, db_, rels_[n - 1], false)));
              out += ',';
            }
            out += *DALQ_TRY(rendered(render_node_json(json_, db_, nodes_[n], false)));
          }
        } else {
          const auto& ids = kind == PathColumn::Kind::Nodes ? nodes_ : rels_;
          for (size_t n = 0; n < ids.size(); ++n) {
            if (n > 0) out += ',';
            if (kind == PathColumn::Kind::Nodes) out += *DALQ_TRY(rendered(render_node_json(json_, db_, ids[n], marked)));
            else out += *DALQ_TRY(rendered(render_relationship_json(json_, db_, ids[n], marked)));
          }
        }
        out += ']';
        sqlite3_bind_blob(st, at, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
        break;
      }
    }
  }
  return batch_row_done();
}

// The first parameter of the next row of the batch, the statement ready.
Result<int, std::string> Walk::batch_row() {
  const size_t columns = plan_.mode == Mode::Projected || plan_.mode == Mode::PathValues ? plan_.columns.size() : 1;
  if (!batch_ready_ && batch_.st && kept_batch_table_ok()) {
    sqlite3_reset(batch_.st.get());
    sqlite3_clear_bindings(batch_.st.get());
    batch_ready_ = true;
    batch_columns_ = columns;
  }
  if (!batch_ready_) {
    std::vector<std::string> names;
    if (plan_.mode == Mode::Projected || plan_.mode == Mode::PathValues) {
      for (size_t i = 0; i < columns; ++i)
        names.push_back(i < plan_.visible ? fmt::format("c{0}", i) : fmt::format("h{0}", i - plan_.visible));
    } else {
      names.emplace_back(plan_.mode == Mode::Ends ? "node_id" : "value");
    }
    std::string values;
    for (size_t p = 0; p < kBatch * columns; ++p) {
      values += p == 0 ? "(?" : p % columns == 0 ? "), (?" : ", ?";
      values += std::to_string(p + 1);
    }
    values += ')';
    // The row count as an expression, as kBoundCount2 (varlen_walk_sql.cpp)
    // says: every run binds its last, short batch's count.
    DALQ_TRY(prepare(batch_, fmt::format("INSERT INTO temp.{0}({1}) SELECT * FROM (VALUES {2}) LIMIT CAST(?{3} AS "
                                         "INTEGER)",
                                         table_, fmt::join(names, ", "), values, kBatch * columns + 1)));
    batch_columns_ = columns;
    batch_ready_ = true;
  }
  return static_cast<int>(static_cast<size_t>(batch_rows_) * batch_columns_ + 1);
}

// Whether the kept batch statement writes this run's table.
bool Walk::kept_batch_table_ok() const {
  const std::string_view sql = batch_.sql;
  const std::string_view head = "INSERT INTO temp.";
  return sql.size() > head.size() + table_.size() && sql.substr(0, head.size()) == head &&
         sql.substr(head.size(), table_.size()) == table_ && sql[head.size() + table_.size()] == '(';
}

Status<std::string> Walk::batch_row_done() {
  if (++batch_rows_ == kBatch) return flush_batch();
  return Unit{};
}

// Writes the rows held.
Status<std::string> Walk::flush_batch() {
  if (batch_rows_ == 0) return Unit{};
  sqlite3_bind_int(batch_.st.get(), kBatch * static_cast<int>(batch_columns_) + 1, batch_rows_);
  batch_rows_ = 0;
  return step_done(batch_);
}

}  // namespace dalq::varlen
