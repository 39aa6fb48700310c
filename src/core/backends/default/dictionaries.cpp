/*
 * Translates names and label sets to ids through an in-memory copy of the SQLite tables. A name is
 * looked up in the copy first; on a miss, the rows above the highest loaded id are read and the
 * name is tried again. The resolving path goes further: it inserts what is still absent, then
 * reads the new ids back by the same refresh. Label groups keep a high mark of their own, and the
 * queries by label refresh before they answer. It all rests on new rows getting ids above the
 * mark, since a row added below it is not picked up.
 */
#include "core/backends/default/dictionaries.h"

#include <algorithm>
#include <unordered_set>

#include "core/label_groups.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"

namespace dalq {

const char* dictionary_table(Dictionary d) {
  switch (d) {
    case Dictionary::PropertyKeys: return "key_dict";
    case Dictionary::Labels: return "label_type";
    case Dictionary::EdgeTypes: return "edge_type";
  }
  // Reached only by a value outside the three enumerators.
  return "key_dict";
}

const char* dictionary_column(Dictionary d) { return d == Dictionary::PropertyKeys ? "name" : "type"; }

// Hands out a reference into the shared cache, so a refresh through it changes what later lookups
// see.
DictionaryCache& dictionary_cache(CatalogCache& cache, Dictionary d) {
  switch (d) {
    case Dictionary::PropertyKeys: return cache.data.keys;
    case Dictionary::Labels: return cache.data.labels;
    case Dictionary::EdgeTypes: return cache.data.edge_types;
  }
  return cache.data.keys;
}

Result<size_t, std::string> refresh_dictionary_cache(sqlite3* db, Dictionary d, DictionaryCache& c) {
  // SQLite cannot bind table or column names as parameters, so they are joined into the text; both
  // come from the fixed literals above.
  const std::string sql = std::string("SELECT id, ") + dictionary_column(d) + " FROM " + dictionary_table(d) +
                          " WHERE id > ? ORDER BY id";
  auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
  DALQ_TRY(bind_int64(db, stmt.get(), 1, c.max_id));
  size_t loaded = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    const int64_t id = sqlite3_column_int64(stmt.get(), 0);
    c.ids[column_text(stmt.get(), 1)] = id;
    // The mark moves with each row, and rows come in ascending id order. If a later step fails,
    // the rows already stored stay valid and the next refresh resumes right after them.
    c.max_id = std::max(c.max_id, id);
    ++loaded;
  }
  return loaded;
}

// Absence is not remembered: a name the table lacks costs one query on every call.
Result<std::optional<int64_t>, std::string> lookup_dictionary_id(sqlite3* db, Dictionary d,
                                                                 DictionaryCache& c, std::string_view name) {
  const std::string key(name);
  if (auto it = c.ids.find(key); it != c.ids.end()) return std::optional<int64_t>(it->second);
  DALQ_TRY(refresh_dictionary_cache(db, d, c));
  if (auto it = c.ids.find(key); it != c.ids.end()) return std::optional<int64_t>(it->second);
  return std::optional<int64_t>();
}

Result<std::optional<int64_t>, std::string> lookup_key_id(CatalogCache& cache, sqlite3* db, std::string_view name) {
  return lookup_dictionary_id(db, Dictionary::PropertyKeys, cache.data.keys, name);
}
Result<std::optional<int64_t>, std::string> lookup_label_type_id(CatalogCache& cache, sqlite3* db,
                                                                 std::string_view name) {
  return lookup_dictionary_id(db, Dictionary::Labels, cache.data.labels, name);
}
Result<std::optional<int64_t>, std::string> lookup_edge_type_id(CatalogCache& cache, sqlite3* db,
                                                                std::string_view name) {
  return lookup_dictionary_id(db, Dictionary::EdgeTypes, cache.data.edge_types, name);
}

Result<IdMap, std::string> batch_resolve_dictionary_ids(sqlite3* db, Dictionary d, DictionaryCache& c,
                                                        std::span<const std::string> names) {
  IdMap out;
  bool missing = false;
  for (const std::string& n : names) {
    if (auto it = c.ids.find(n); it != c.ids.end()) out[n] = it->second;
    else missing = true;
  }
  if (!missing) return out;
  DALQ_TRY(refresh_dictionary_cache(db, d, c));
  // Goes over all the names again, not just the missing ones; those found before are simply
  // written a second time.
  for (const std::string& n : names)
    if (auto it = c.ids.find(n); it != c.ids.end()) out[n] = it->second;
  return out;
}

Result<IdMap, std::string> resolve_names_cached(CatalogCache& cache, sqlite3* db,
                                                std::span<const std::string> names) {
  return batch_resolve_dictionary_ids(db, Dictionary::Labels, cache.data.labels, names);
}

// A result of -1 says only that the copy lacks the name; the table may still hold it.
IdMap lookup_ids_or_missing(const DictionaryCache& c, std::span<const std::string> names) {
  IdMap out;
  for (const std::string& n : names) {
    auto it = c.ids.find(n);
    out[n] = it != c.ids.end() ? it->second : -1;
  }
  return out;
}

namespace {

// Each name takes one bound parameter, and SQLite limits how many a statement may have. 1200
// missing names go in as statements of 500, 500 and 200.
constexpr size_t kEnsureChunk = 500;

Status<std::string> insert_missing_names(sqlite3* db, Dictionary d, const std::vector<std::string>& missing) {
  for (size_t at = 0; at < missing.size(); at += kEnsureChunk) {
    const size_t n = std::min(kEnsureChunk, missing.size() - at);
    // OR IGNORE skips a row that would break a uniqueness constraint, so one such name does not
    // fail its whole chunk.
    std::string sql = std::string("INSERT OR IGNORE INTO ") + dictionary_table(d) + "(" + dictionary_column(d) +
                      ") VALUES ";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "(?)" : ",(?)";
    auto stmt = DALQ_TRY(prepare_statement_sql(db, sql));
    // Parameters count from 1 while the chunk counts from 0: in the second chunk, parameter 1 is
    // missing[500].
    for (size_t i = 0; i < n; ++i) DALQ_TRY(bind_text(db, stmt.get(), static_cast<int>(i + 1), missing[at + i]));
    DALQ_TRY(step_to_end(db, stmt.get()));
  }
  return Unit{};
}

}  // namespace

Result<IdMap, std::string> resolve_dictionary_ids(sqlite3* db, Dictionary d, DictionaryCache& c,
                                                  std::span<const std::string> names) {
  // Names the copy holds need no read: the tables are append-only, and a
  // rolled-back row leaves the copy with it (CatalogCache::forget_above).
  // A statement names few, so they are looked up as given (the map keeps
  // one entry per name) before anything is copied.
  {
    IdMap out;
    bool all = true;
    for (const std::string& n : names) {
      const auto it = c.ids.find(n);
      if (it == c.ids.end()) {
        all = false;
        break;
      }
      out.try_emplace(n, it->second);
    }
    if (all) return out;
  }
  std::vector<std::string> unique;
  {
    // The set holds views into the caller's strings, which outlive it, so only the first
    // occurrence of each name is copied.
    std::unordered_set<std::string_view> seen;
    for (const std::string& n : names)
      if (seen.insert(n).second) unique.push_back(n);
  }
  // Picks up rows added since the last refresh, perhaps by another connection, so that only names
  // the table really lacks are inserted.
  DALQ_TRY(refresh_dictionary_cache(db, d, c));
  std::vector<std::string> missing;
  for (const std::string& n : unique)
    if (!c.ids.count(n)) missing.push_back(n);
  if (!missing.empty()) {
    // Makes the chunks one unit: if the third fails, the first two are undone as well. Unlike
    // BEGIN, a savepoint also works inside a transaction that is already open.
    DALQ_TRY(exec_sql(db, "SAVEPOINT dictcache_ensure;"));
    auto inserted = insert_missing_names(db, d, missing);
    if (!inserted.ok()) {
      (void)exec_sql(db, "ROLLBACK TO dictcache_ensure; RELEASE dictcache_ensure;");
      // The caller gets the insert's error; the result of the rollback is dropped. ROLLBACK TO
      // leaves the savepoint open, hence the RELEASE after it.
      return make_err(std::move(inserted).error());
    }
    DALQ_TRY(exec_sql(db, "RELEASE dictcache_ensure;"));
  }
  // The inserts do not report their ids, so the new rows are read back here.
  DALQ_TRY(refresh_dictionary_cache(db, d, c));
  return batch_resolve_dictionary_ids(db, d, c, unique);
}

Result<IdMap, std::string> resolve_property_key_ids(CatalogCache& cache, sqlite3* db,
                                                    std::span<const std::string> names) {
  return resolve_dictionary_ids(db, Dictionary::PropertyKeys, cache.data.keys, names);
}
Result<IdMap, std::string> resolve_label_type_ids(CatalogCache& cache, sqlite3* db,
                                                  std::span<const std::string> names) {
  return resolve_dictionary_ids(db, Dictionary::Labels, cache.data.labels, names);
}
Result<IdMap, std::string> resolve_edge_type_ids(CatalogCache& cache, sqlite3* db,
                                                 std::span<const std::string> names) {
  return resolve_dictionary_ids(db, Dictionary::EdgeTypes, cache.data.edge_types, names);
}

Result<size_t, std::string> refresh_label_group_cache(CatalogCache& cache, sqlite3* db) {
  CatalogSnapshot& s = cache.data;
  struct Row {
    int64_t id;
    std::string signature;
    std::string labels_json;
  };
  // The rows are gathered first, so the pooled statement's block ends before the member queries
  // start.
  std::vector<Row> rows;
  {
    // Run on nearly every statement: the connection's pool keeps it prepared.
    auto stmt = DALQ_TRY(PooledStatement::lend(connection_pool(db), db,
                                               "SELECT id, signature, labels_json FROM label_group WHERE id > ? ORDER BY id"));
    DALQ_TRY(bind_int64(db, stmt.get(), 1, s.max_group_id));
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      rows.push_back({sqlite3_column_int64(stmt.get(), 0), column_text(stmt.get(), 1), column_text(stmt.get(), 2)});
    }
  }
  if (rows.empty()) return size_t{0};
  auto members = DALQ_TRY(
      prepare_statement_sql(db, "SELECT type_id FROM label_group_member WHERE group_id = ? ORDER BY ordinal"));
  for (const Row& r : rows) {
    // SQLite refuses to bind a statement that has been stepped and not reset, so this must come
    // before the bind.
    sqlite3_reset(members.get());
    DALQ_TRY(bind_int64(db, members.get(), 1, r.id));
    std::vector<int64_t> ids;
    for (;;) {
      const int rc = sqlite3_step(members.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      ids.push_back(sqlite3_column_int64(members.get(), 0));
    }
    s.group_by_signature[r.signature] = r.id;
    s.group_labels_json[r.id] = r.labels_json;
    for (int64_t label : ids) {
      std::vector<int64_t>& groups = s.groups_by_label[label];
      // Keeps each label's group list ascending and free of duplicates, even when a group is
      // loaded twice. Adding 7 to [3, 9] gives [3, 7, 9].
      auto pos = std::lower_bound(groups.begin(), groups.end(), r.id);
      if (pos == groups.end() || *pos != r.id) groups.insert(pos, r.id);
    }
    // Moved last, because the loop above still reads ids.
    s.group_members[r.id] = std::move(ids);
  }
  // Raised only after every group is stored with its members. A failure midway leaves the mark
  // alone, and the next call loads all these groups again.
  s.max_group_id = std::max(s.max_group_id, rows.back().id);
  return rows.size();
}

Result<std::vector<int64_t>, std::string> label_groups_with_type(CatalogCache& cache, sqlite3* db,
                                                                 int64_t label_id) {
  DALQ_TRY(refresh_label_group_cache(cache, db));
  auto it = cache.data.groups_by_label.find(label_id);
  if (it == cache.data.groups_by_label.end()) return std::vector<int64_t>{};
  return it->second;
}

// Intersects the labels' group lists: with [1, 4, 9] for one label and [4, 7, 9] for another, the
// result is [4, 9].
Result<std::vector<int64_t>, std::string> label_groups_with_all_types(CatalogCache& cache, sqlite3* db,
                                                                      std::span<const int64_t> label_ids) {
  DALQ_TRY(refresh_label_group_cache(cache, db));
  const std::vector<int64_t> wanted = sort_dedup_ids(label_ids);
  // An empty label set matches no group, rather than every group.
  if (wanted.empty()) return std::vector<int64_t>{};
  const auto& by_label = cache.data.groups_by_label;
  auto first = by_label.find(wanted.front());
  if (first == by_label.end()) return std::vector<int64_t>{};
  std::vector<int64_t> acc = first->second;
  for (size_t i = 1; i < wanted.size() && !acc.empty(); ++i) {
    auto it = by_label.find(wanted[i]);
    if (it == by_label.end()) return std::vector<int64_t>{};
    std::vector<int64_t> next;
    // Needs both inputs ascending, which the sorted insertion in refresh_label_group_cache
    // provides.
    std::set_intersection(acc.begin(), acc.end(), it->second.begin(), it->second.end(), std::back_inserter(next));
    acc = std::move(next);
  }
  return acc;
}

Result<int64_t, std::string> label_group_ensure_cached(CatalogCache& cache, sqlite3* db,
                                                       std::span<const int64_t> label_ids) {
  // Must equal the text in label_group.signature, since the cached map is keyed by that column. A
  // hit runs no SQL.
  const std::string signature = label_group_signature(sort_dedup_ids(label_ids));
  if (auto it = cache.data.group_by_signature.find(signature); it != cache.data.group_by_signature.end())
    return it->second;
  const int64_t id = DALQ_TRY(label_group_ensure(db, label_ids));
  DALQ_TRY(refresh_label_group_cache(cache, db));
  return id;
}

}  // namespace dalq
