/*
 * Maps a set of label ids to the id of its one stored group, writing that group when the set is
 * new. The ids are sorted and deduplicated, then joined into a signature, which is the lookup key
 * in label_group, so input order and repeats do not matter. On a miss the label names are read
 * first, then the group row and its members are written under a savepoint, so that a failure
 * leaves no half-made group.
 */
#include "core/label_groups.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/sqlite_handle.h"

namespace dalq {

std::vector<int64_t> sort_dedup_ids(std::span<const int64_t> ids) {
  std::vector<int64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  // std::unique drops only adjacent repeats, hence the sort before it: {7, 3, 7} becomes {3, 7,
  // 7}, then {3, 7}.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Relies on the caller for canonical order: {7, 3} would give "7,3" and miss a group stored as
// "3,7".
std::string label_group_signature(std::span<const int64_t> canonical_ids) {
  std::string s;
  for (size_t i = 0; i < canonical_ids.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(canonical_ids[i]);
  }
  return s;
}

std::string join_ids_comma_space(std::span<const int64_t> ids, size_t n) {
  std::string s;
  // n may exceed the number of ids; the loop would then read past the span.
  n = std::min(n, ids.size());
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s;
}

namespace {

Status<std::string> insert_group(sqlite3* db, const std::string& signature, const std::string& labels_json,
                                 const std::vector<int64_t>& ids) {
  {
    auto ins = DALQ_TRY(prepare_statement_sql(
        db, "INSERT OR IGNORE INTO label_group(signature, labels_json) VALUES (?1, ?2)"));
    DALQ_TRY(bind_text(db, ins.get(), 1, signature));
    DALQ_TRY(bind_text(db, ins.get(), 2, labels_json));
    DALQ_TRY(step_to_end(db, ins.get()));
  }
  // The id is read back by signature because an ignored insert does not update SQLite's last
  // insert rowid.
  auto sel = DALQ_TRY(prepare_statement_sql(db, "SELECT id FROM label_group WHERE signature = ?1"));
  DALQ_TRY(bind_text(db, sel.get(), 1, signature));
  if (sqlite3_step(sel.get()) != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  const int64_t group_id = sqlite3_column_int64(sel.get(), 0);
  auto mem = DALQ_TRY(prepare_statement_sql(
      db, "INSERT OR IGNORE INTO label_group_member(group_id, type_id, ordinal) VALUES (?1, ?2, ?3)"));
  for (size_t i = 0; i < ids.size(); ++i) {
    // SQLite refuses new bindings on a stepped statement until it is reset.
    sqlite3_reset(mem.get());
    DALQ_TRY(bind_int64(db, mem.get(), 1, group_id));
    DALQ_TRY(bind_int64(db, mem.get(), 2, ids[i]));
    DALQ_TRY(bind_int64(db, mem.get(), 3, static_cast<int64_t>(i)));
    DALQ_TRY(step_to_end(db, mem.get()));
  }
  return Unit{};
}

}  // namespace

Result<int64_t, std::string> label_group_ensure(sqlite3* db, std::span<const int64_t> label_ids) {
  const std::vector<int64_t> ids = sort_dedup_ids(label_ids);
  const std::string signature = label_group_signature(ids);
  // A set seen before has its group already: one probe, no savepoint.
  {
    auto sel = DALQ_TRY(prepare_statement_sql(db, "SELECT id FROM label_group WHERE signature = ?1"));
    DALQ_TRY(bind_text(db, sel.get(), 1, signature));
    const int rc = sqlite3_step(sel.get());
    if (rc == SQLITE_ROW) return sqlite3_column_int64(sel.get(), 0);
    if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
  }
  nlohmann::json names = nlohmann::json::array();
  {
    auto stmt = DALQ_TRY(prepare_statement_sql(db, "SELECT type FROM label_type WHERE id = ?1"));
    for (int64_t id : ids) {
      sqlite3_reset(stmt.get());
      DALQ_TRY(bind_int64(db, stmt.get(), 1, id));
      const int rc = sqlite3_step(stmt.get());
      // An unknown id fails here, before the savepoint opens, so there is nothing to undo.
      if (rc == SQLITE_DONE) return make_err("no label_type row with id " + std::to_string(id));
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      names.push_back(column_text(stmt.get(), 0));
    }
  }
  // With replace, invalid UTF-8 in a name becomes U+FFFD; the default handler would throw.
  const std::string labels_json = names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  DALQ_TRY(exec_sql(db, "SAVEPOINT label_group_ensure;"));
  auto written = insert_group(db, signature, labels_json, ids);
  if (written.ok()) written = exec_sql(db, "RELEASE label_group_ensure;");
  // Also reached when RELEASE itself fails. ROLLBACK TO undoes the writes but keeps the savepoint
  // open, so a RELEASE must follow it.
  if (!written.ok()) {
    (void)exec_sql(db, "ROLLBACK TO label_group_ensure; RELEASE label_group_ensure;");
    return make_err(std::move(written).error());
  }
  auto sel = DALQ_TRY(prepare_statement_sql(db, "SELECT id FROM label_group WHERE signature = ?1"));
  DALQ_TRY(bind_text(db, sel.get(), 1, signature));
  if (sqlite3_step(sel.get()) != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return sqlite3_column_int64(sel.get(), 0);
}

}  // namespace dalq
