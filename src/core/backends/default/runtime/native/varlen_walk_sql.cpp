#include "core/backends/default/runtime/native/varlen_walk.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "core/backends/default/schema.h"
#include "core/connection_state.h"
#include "core/statement_pool.h"
#include "types/sql_quote.h"

namespace dalq::varlen {

namespace {

// The LIMIT of a kept statement whose count is bound anew on each run, as
// an expression: SQLite (from 3.53 at least; 3.40 did not) takes a bare
// parameter in LIMIT as a constant of the plan, and a statement whose such
// parameter is bound again or cleared is prepared anew on its next step
// (two fifths of a short walk's instructions, for the VALUES batch).
constexpr const char* kBoundCount2 = "CAST(?2 AS INTEGER)";

// Cypher equality of a stored value and a literal: numbers across integer
// and real, texts and blobs byte for byte, NULL equal to nothing.
bool stored_equals(const SqliteValueRef& stored, const SqliteValue& lit) {
  const auto numeric = [](SqliteKind k) { return k == SqliteKind::Integer || k == SqliteKind::Real; };
  if (numeric(stored.kind) && numeric(lit.kind)) {
    if (stored.kind == SqliteKind::Integer && lit.kind == SqliteKind::Integer) return stored.i == lit.i;
    const long double a = stored.kind == SqliteKind::Integer ? static_cast<long double>(stored.i) : stored.f;
    const long double b = lit.kind == SqliteKind::Integer ? static_cast<long double>(lit.i) : lit.f;
    return a == b;
  }
  if (stored.kind != lit.kind || stored.kind == SqliteKind::Null) return false;
  if (stored.kind != SqliteKind::Text && stored.kind != SqliteKind::Blob) return false;
  return stored.view() == std::string_view(lit.bytes);
}

}  // namespace

Err<std::string> Walk::fail() { return make_err(sqlite_errmsg(db_)); }

// Readies the statement of a slot for a text: the one kept when it was
// prepared for that text (reset and unbound), else one of the pool's or a
// new one, the slot's former statement going back to the pool.
Status<std::string> Walk::prepare(KeptStatement& k, const std::string& sql) {
  if (k.st && k.sql == sql) {
    sqlite3_reset(k.st.get());
    sqlite3_clear_bindings(k.st.get());
    return Unit{};
  }
  if (k.st && pool_) pool_->give_back(k.sql, std::move(k.st));
  k.st.reset();
  if (pool_) k.st = pool_->take(sql);
  if (!k.st) {
    auto p = prepare_statement_sql(db_, sql);
    if (!p.ok()) return make_err(std::move(p).error());
    k.st = std::move(p).value();
  }
  k.sql = sql;
  return Unit{};
}

// A statement used a few times per walk, by its text.
Result<sqlite3_stmt*, std::string> Walk::statement(const std::string& sql) {
  auto& misc = kept_.misc;
  // Texts that name label groups change with the graph: a program keeps
  // a few, not all it ever ran.
  if (misc.size() >= 32 && !misc.contains(sql)) {
    for (auto& entry : misc)
      if (entry.second && pool_) pool_->give_back(entry.first, std::move(entry.second));
    misc.clear();
  }
  auto [it, fresh] = misc.try_emplace(sql);
  if (!fresh) {
    sqlite3_reset(it->second.get());
    sqlite3_clear_bindings(it->second.get());
    return it->second.get();
  }
  if (pool_) it->second = pool_->take(sql);
  if (!it->second) {
    auto p = prepare_statement_sql(db_, sql);
    if (!p.ok()) {
      misc.erase(it);
      return make_err(std::move(p).error());
    }
    it->second = std::move(p).value();
  }
  return it->second.get();
}

Status<std::string> Walk::step_done(KeptStatement& k) {
  SqliteStatement& st = k.st;
  const int rc = sqlite3_step(st.get());
  sqlite3_reset(st.get());
  if (rc != SQLITE_DONE) return fail();
  return Unit{};
}

// A statement of the walk's per-node probes, readied once per run: every
// use binds all its parameters and resets it after.
Result<sqlite3_stmt*, std::string> Walk::probe(KeptStatement& k, const std::string& sql, bool& ready) {
  if (!ready) {
    DALQ_TRY(prepare(k, sql));
    ready = true;
  }
  return k.st.get();
}

// Dictionary ids; a name the database has never held matches nothing.
// `kept` (may be null) is the connection's copy of the dictionary.
Result<std::optional<int64_t>, std::string> Walk::dict_id(
    const char* sql, const std::string& name, std::unordered_map<std::string, std::optional<int64_t>>* kept) {
  if (kept)
    if (auto it = kept->find(name); it != kept->end()) return it->second;
  sqlite3_stmt* st = DALQ_TRY(statement(sql));
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  std::optional<int64_t> id;
  if (rc == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
  sqlite3_reset(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
  if (kept) kept->emplace(name, id);
  return id;
}

Result<std::optional<int64_t>, std::string> Walk::key_id(const std::string& name) {
  return dict_id("SELECT id FROM key_dict WHERE name = ?1", name, lookups_ ? &lookups_->keys : nullptr);
}

// The label groups holding one label.
Status<std::string> Walk::groups_of(const std::string& label, std::vector<int64_t>& out) {
  if (lookups_)
    if (auto it = lookups_->label_groups.find(label); it != lookups_->label_groups.end()) {
      out = it->second;
      return Unit{};
    }
  sqlite3_stmt* st = DALQ_TRY(statement(
      "SELECT m.group_id FROM label_group_member AS m JOIN label_type AS t ON t.id = m.type_id WHERE t.type = ?1"));
  sqlite3_bind_text(st, 1, label.data(), static_cast<int>(label.size()), SQLITE_TRANSIENT);
  out.clear();
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return fail();
  if (lookups_) lookups_->label_groups.emplace(label, out);
  return Unit{};
}

// The label groups holding every label; none for no labels.
Result<std::optional<std::unordered_set<int64_t>>, std::string> Walk::label_groups(
    const std::vector<std::string>& labels) {
  using R = std::optional<std::unordered_set<int64_t>>;
  if (labels.empty()) return R();
  std::unordered_set<int64_t> out;
  std::vector<int64_t> groups;
  for (size_t l = 0; l < labels.size(); ++l) {
    DALQ_TRY(groups_of(labels[l], groups));
    std::unordered_set<int64_t> these(groups.begin(), groups.end());
    if (l == 0) {
      out = std::move(these);
    } else {
      std::unordered_set<int64_t> both;
      for (int64_t g : out)
        if (these.count(g)) both.insert(g);
      out = std::move(both);
    }
  }
  return R(std::move(out));
}

// The names of the plan in the database: the program's copy while the
// lookups it came from hold, else read (and kept when they may be).
Status<std::string> Walk::resolve() {
  if (resolved_) return Unit{};
  resolved_ = true;
  if (lookups_ && kept_.names && kept_.names_epoch == lookups_->epoch) {
    names_ = &*kept_.names;
    return Unit{};
  }
  DALQ_TRY(resolve_names());
  if (lookups_) {
    kept_.names = std::move(own_names_);
    kept_.names_epoch = lookups_->epoch;
    names_ = &*kept_.names;
  }
  return Unit{};
}

Status<std::string> Walk::resolve_names() {
  names_->start_groups = DALQ_TRY(label_groups(plan_.start_labels));
  names_->end_groups = DALQ_TRY(label_groups(plan_.end_labels));
  if ((names_->start_groups && names_->start_groups->empty()) || (names_->end_groups && names_->end_groups->empty()))
    names_->can_match = false;
  if (!plan_.anchor.by_id && !plan_.anchor.none) {
    names_->anchor_key = DALQ_TRY(key_id(plan_.anchor.key));
    if (!names_->anchor_key) names_->can_match = false;
  }
  for (const auto& [key, value] : plan_.rel_filters) {
    auto id = DALQ_TRY(key_id(key));
    if (!id) names_->can_match_walks = false;
    else names_->rel_filter_keys.push_back(*id);
  }
  std::vector<int64_t> type_ids;
  for (const std::string& t : plan_.types)
    if (auto id = DALQ_TRY(dict_id("SELECT id FROM edge_type WHERE type = ?1", t, lookups_ ? &lookups_->types : nullptr)))
      type_ids.push_back(*id);
  if (!plan_.types.empty() && type_ids.empty()) names_->can_match_walks = false;
  // From every start, each node's relationships are read once and then
  // serve every walk through it: counting a last hop per walk would be
  // more work, so only a walk from a few starts (anchored, or stopping
  // after its first rows) counts it.
  names_->count_last_hop =
      (plan_.mode == Mode::Count || plan_.mode == Mode::StartCopies || plan_.mode == Mode::LengthCopies) &&
      !names_->end_groups && plan_.end_filters.empty() && plan_.rel_filters.empty() &&
      (!plan_.anchor.none || plan_.starts_until);
  // The probe texts change only with the types' ids: made again when
  // those differ from the last run's.
  if (!kept_.type_ids || *kept_.type_ids != type_ids) {
    const std::string types =
        type_ids.empty() ? std::string() : fmt::format(" AND type_id IN ({0})", fmt::join(type_ids, ", "));
    // Both ways, a self-loop is one relationship to follow, not two.
    const char* const loops = plan_.direction == 2 ? " AND from_node <> to_node" : "";
    kept_.out_sql =
        fmt::format("SELECT id, to_node FROM edge INDEXED BY idx_edge_from_type_to_id WHERE from_node = ?1{0}", types);
    kept_.in_sql = fmt::format(
        "SELECT id, from_node FROM edge INDEXED BY idx_edge_to_type_from_id WHERE to_node = ?1{0}{1}", types, loops);
    kept_.out_count_sql =
        fmt::format("SELECT count(*) FROM edge INDEXED BY idx_edge_from_type_to_id WHERE from_node = ?1{0}", types);
    kept_.in_count_sql = fmt::format(
        "SELECT count(*) FROM edge INDEXED BY idx_edge_to_type_from_id WHERE to_node = ?1{0}{1}", types, loops);
    // Counted up to a bound (kBoundCount2): a hub's relationships are not
    // all read to learn that it has more than the other end.
    kept_.out_capped_sql = fmt::format(
        "SELECT count(*) FROM (SELECT 1 FROM edge INDEXED BY idx_edge_from_type_to_id WHERE from_node = ?1{0} LIMIT "
        "{1})",
        types, kBoundCount2);
    kept_.in_capped_sql = fmt::format(
        "SELECT count(*) FROM (SELECT 1 FROM edge INDEXED BY idx_edge_to_type_from_id WHERE to_node = ?1{0}{1} LIMIT "
        "{2})",
        types, loops, kBoundCount2);
    kept_.type_ids = std::move(type_ids);
  }
  // (A property that the final SELECT reads is read here only for the
  // sort keys of top-k.)
  for (const auto& c : plan_.columns)
    names_->column_keys.push_back(c && (!plan_.ends_by_id || plan_.keep) ? DALQ_TRY(key_id(*c)) : std::nullopt);
  for (const auto& f : plan_.end_filters)
    names_->end_filter_keys.push_back(DALQ_TRY(key_id(f.first)));
  return Unit{};
}

Result<std::optional<int64_t>, std::string> Walk::node_group(int64_t id) {
  DALQ_TRY(prepare(node_group_, "SELECT label_group_id FROM node WHERE id = ?1"));
  sqlite3_bind_int64(node_group_.st.get(), 1, id);
  const int rc = sqlite3_step(node_group_.st.get());
  std::optional<int64_t> g;
  if (rc == SQLITE_ROW) g = sqlite3_column_int64(node_group_.st.get(), 0);
  sqlite3_reset(node_group_.st.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return make_err(sqlite_errmsg(db_));
  return g;
}

// Whether the start key holds nothing but numbers within 2^53, into
// numbers_only_: the index order is then the language's order.
Status<std::string> Walk::numbers_only_here() {
  const int64_t key = *names_->column_keys.front();
  numbers_only_ = false;
  if (lookups_)
    if (auto it = lookups_->numbers_only.find(key); it != lookups_->numbers_only.end()) {
      numbers_only_ = it->second;
      return Unit{};
    }
  // The index of other values exists from one schema version on; once
  // seen it stays.
  if (!lookups_ || !lookups_->other_values_index) {
    sqlite3_stmt* index = DALQ_TRY(statement(fmt::format("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = {0}",
                                                         quote_sql_string(kNodePropertyOtherIndex))));
    const int found = sqlite3_step(index);
    sqlite3_reset(index);
    if (found != SQLITE_ROW && found != SQLITE_DONE) return fail();
    if (found != SQLITE_ROW) return Unit{};
    if (lookups_) lookups_->other_values_index = true;
  }
  static const std::string kNumbersOnly =
      std::string("SELECT NOT EXISTS (SELECT 1 FROM node_property AS t INDEXED BY idx_np_key_txt12 WHERE t.key_id = "
                  "?1 AND typeof(t.value) = 'text') AND NOT EXISTS (SELECT 1 FROM node_property AS o INDEXED BY "
                  "idx_np_key_other WHERE o.key_id = ?1 AND ") +
      kNodePropertyOtherTestOfO +
      ") AND coalesce(abs((SELECT min(a.value) FROM node_property AS a INDEXED BY idx_np_key_num WHERE a.key_id = "
      "?1 AND typeof(a.value) IN ('integer', 'real'))) < 9007199254740992.0, 1) AND coalesce(abs((SELECT "
      "max(b.value) FROM node_property AS b INDEXED BY idx_np_key_num WHERE b.key_id = ?1 AND typeof(b.value) IN "
      "('integer', 'real'))) < 9007199254740992.0, 1)";
  sqlite3_stmt* st = DALQ_TRY(statement(kNumbersOnly));
  sqlite3_bind_int64(st, 1, key);
  const int rc = sqlite3_step(st);
  const bool holds = rc == SQLITE_ROW && sqlite3_column_int64(st, 0) != 0;
  sqlite3_reset(st);
  if (rc != SQLITE_ROW) return fail();
  numbers_only_ = holds;
  if (lookups_) lookups_->numbers_only.emplace(key, holds);
  return Unit{};
}

Result<std::optional<Walk::StartPages>, std::string> Walk::numeric_start_pages() {
  using Out = std::optional<StartPages>;
  if (!plan_.starts_until || !plan_.anchor.none || plan_.columns.empty() || !plan_.columns.front() ||
      !names_->column_keys.front())
    return Out();
  DALQ_TRY(numbers_only_here());
  if (!numbers_only_) return Out();
  StartPages p;
  p.keyless = plan_.starts_descending;
  // A start often gives many walks: the first page is one start, and
  // pages double from there.
  p.size = 1;
  return Out(p);
}

Status<std::string> Walk::next_start_page(StartPages& p, std::vector<int64_t>& out,
                                          std::vector<SqliteValue>& values) {
  // The two texts change only with the start label groups: made again
  // when those differ from the last run's.
  if (!page_texts_checked_) {
    std::optional<std::vector<int64_t>> groups;
    if (names_->start_groups) {
      groups.emplace(names_->start_groups->begin(), names_->start_groups->end());
      std::sort(groups->begin(), groups->end());
    }
    if (!kept_.page_texts_made || kept_.page_groups != groups) {
      const std::string in_groups =
          groups ? fmt::format(" AND n.label_group_id IN ({0})", fmt::join(*groups, ", ")) : std::string();
      // The page size as an expression (kBoundCount2): it changes per page.
      kept_.keyless_page_sql =
          fmt::format("SELECT n.id FROM node AS n WHERE NOT EXISTS (SELECT 1 FROM node_property AS q WHERE "
                      "q.node_id = n.id AND q.key_id = ?1){0}\nORDER BY n.id LIMIT {1} OFFSET ?3",
                      in_groups, kBoundCount2);
      kept_.numeric_page_sql =
          fmt::format("SELECT n.id, p.value FROM node_property AS p INDEXED BY idx_np_key_num CROSS JOIN node AS n ON n.id "
                      "= p.node_id\nWHERE p.key_id = ?1 AND typeof(p.value) IN ('integer', 'real'){0}\nORDER BY "
                      "p.value {1} LIMIT {2} OFFSET ?3",
                      in_groups, plan_.starts_descending ? "DESC" : "ASC", kBoundCount2);
      kept_.page_groups = std::move(groups);
      kept_.page_texts_made = true;
    }
    page_texts_checked_ = true;
  }
  while (!p.done) {
    sqlite3_stmt* st = DALQ_TRY(statement(p.keyless ? kept_.keyless_page_sql : kept_.numeric_page_sql));
    sqlite3_bind_int64(st, 1, *names_->column_keys.front());
    sqlite3_bind_int64(st, 2, p.size);
    sqlite3_bind_int64(st, 3, p.offset);
    int rc;
    int64_t got = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      out.push_back(sqlite3_column_int64(st, 0));
      values.push_back(p.keyless ? SqliteValue::null()
                                 : sql_value_from_ref(SqliteValueRef::from_column(st, 1)));
      ++got;
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail();
    p.offset += got;
    if (got == p.size) {
      // Pages double, so a long read costs at most twice its rows.
      p.size = std::min<int64_t>(p.size * 2, int64_t{1} << 20);
      return Unit{};
    }
    // This part is read out: on to the other one, or the end.
    if (p.keyless == plan_.starts_descending) {
      p.keyless = !p.keyless;
      p.offset = 0;
    } else {
      p.done = true;
    }
    if (got > 0) return Unit{};
  }
  return Unit{};
}

Status<std::string> Walk::start_nodes(std::vector<int64_t>& out) {
  std::unordered_set<int64_t> seen;
  const auto take = [&](int64_t id) -> Status<std::string> {
    if (seen.count(id)) return Unit{};
    auto g = DALQ_TRY(node_group(id));
    if (!g || (names_->start_groups && !names_->start_groups->count(*g))) return Unit{};
    seen.insert(id);
    out.push_back(id);
    return Unit{};
  };
  if (plan_.anchor.by_id) {
    for (int64_t id : plan_.anchor.ids) DALQ_TRY(take(id));
    return Unit{};
  }
  if (plan_.anchor.none) {
    // Every node, or the nodes of the label groups through their index.
    const auto all = [&](sqlite3_stmt* st) -> Status<std::string> {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return fail();
      return Unit{};
    };
    if (plan_.starts_until) {
      // In the order of the value the rows hold.
      std::string groups;
      if (names_->start_groups)
        groups = fmt::format(" WHERE n.label_group_id IN ({0})", fmt::join(*names_->start_groups, ", "));
      const char* dir = plan_.starts_descending ? "DESC" : "ASC";
      const std::string sql =
          plan_.columns.front()
              ? fmt::format("SELECT n.id FROM node AS n LEFT JOIN node_property AS p ON p.node_id = n.id AND p.key_id = "
                            "?1{0}\nORDER BY dalq_cypher_sort_key(p.value) {1}",
                            groups, dir)
              : fmt::format("SELECT n.id FROM node AS n{0}\nORDER BY n.id {1}", groups, dir);
      sqlite3_stmt* st = DALQ_TRY(statement(sql));
      if (plan_.columns.front()) {
        if (names_->column_keys.front()) sqlite3_bind_int64(st, 1, *names_->column_keys.front());
        else sqlite3_bind_null(st, 1);
      }
      return all(st);
    }
    if (!names_->start_groups) return all(DALQ_TRY(statement("SELECT id FROM node")));
    for (int64_t g : *names_->start_groups) {
      sqlite3_stmt* st = DALQ_TRY(statement("SELECT id FROM node WHERE label_group_id = ?1"));
      sqlite3_bind_int64(st, 1, g);
      DALQ_TRY(all(st));
    }
    return Unit{};
  }
  // Each value through the index of its kind, the start labels checked
  // in the same statement (a node row probe, not a statement per node).
  if (!names_->anchor_groups) {
    std::string& groups = names_->anchor_groups.emplace();
    if (names_->start_groups) {
      std::vector<int64_t> sorted(names_->start_groups->begin(), names_->start_groups->end());
      std::sort(sorted.begin(), sorted.end());
      groups = fmt::format(" AND EXISTS (SELECT 1 FROM node AS n WHERE n.id = np.node_id AND n.label_group_id IN ({0}))",
                           fmt::join(sorted, ", "));
    }
  }
  const std::string& groups = *names_->anchor_groups;
  for (const SqliteValue& v : plan_.anchor.values) {
    const char* sql = nullptr;
    switch (v.kind) {
      case SqliteKind::Null: continue;
      case SqliteKind::Integer:
      case SqliteKind::Real:
        sql = "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_key_num WHERE np.key_id = ?1 AND "
              "typeof(np.value) IN ('integer', 'real') AND np.value = ?2";
        break;
      case SqliteKind::Text:
        // The whole text through the index of whole texts; a file made
        // before it has the 12-character prefix index only, which reads
        // every value sharing the prefix.
        sql = has_node_property_text_index(db_)
                  ? "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_key_text WHERE np.key_id = ?1 AND "
                    "typeof(np.value) = 'text' AND np.value = ?2"
                  : "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_key_txt12 WHERE np.key_id = ?1 AND "
                    "typeof(np.value) = 'text' AND substr(np.value, 1, 12) = substr(?2, 1, 12) AND np.value = ?2";
        break;
      case SqliteKind::Blob:
        sql = "SELECT np.node_id FROM node_property AS np INDEXED BY idx_np_keyid_node WHERE np.key_id = ?1 AND "
              "typeof(np.value) = 'blob' AND np.value = ?2";
        break;
    }
    sqlite3_stmt* st = DALQ_TRY(statement(groups.empty() ? std::string(sql) : sql + groups));
    sqlite3_bind_int64(st, 1, *names_->anchor_key);
    bind_sqlite_value(st, 2, v.as_ref());
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(st, 0);
      if (seen.insert(id).second) out.push_back(id);
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail();
  }
  return Unit{};
}

Result<bool, std::string> Walk::end_passes(int64_t id) {
  if (given_ends_) return given_ends_->count(id) != 0;
  if (!names_->end_groups && plan_.end_filters.empty()) return true;
  if (auto it = end_ok_.find(id); it != end_ok_.end()) return it->second;
  bool ok = true;
  if (names_->end_groups) {
    auto g = DALQ_TRY(node_group(id));
    ok = g && names_->end_groups->count(*g) != 0;
  }
  for (size_t f = 0; f < plan_.end_filters.size() && ok; ++f) {
    if (!names_->end_filter_keys[f]) {
      ok = false;
      break;
    }
    DALQ_TRY(prepare(node_prop_, "SELECT value FROM node_property WHERE node_id = ?1 AND key_id = ?2"));
    sqlite3_bind_int64(node_prop_.st.get(), 1, id);
    sqlite3_bind_int64(node_prop_.st.get(), 2, *names_->end_filter_keys[f]);
    const int rc = sqlite3_step(node_prop_.st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
    ok = rc == SQLITE_ROW &&
         stored_equals(SqliteValueRef::from_column(node_prop_.st.get(), 0), plan_.end_filters[f].second);
    sqlite3_reset(node_prop_.st.get());
  }
  end_ok_.emplace(id, ok);
  return ok;
}

// The relationships leaving a node in the walk's direction, through the
// relationship index, those failing a property filter left out. Lists are
// kept back to back in links_, read once per node and run.
Result<Walk::Span, std::string> Walk::adjacency(int64_t node) {
  if (auto it = adjacency_.find(node); it != adjacency_.end()) return it->second;
  Span span;
  span.begin = span.end = static_cast<uint32_t>(links_.size());
  if (!names_->can_match_walks) return adjacency_.emplace(node, span).first->second;
  const auto load = [&](sqlite3_stmt* st) -> Status<std::string> {
    sqlite3_bind_int64(st, 1, node);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) links_.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1));
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail();
    return Unit{};
  };
  if (plan_.direction != 0) DALQ_TRY(load(DALQ_TRY(probe(out_, kept_.out_sql, out_ready_))));
  if (plan_.direction != 1) DALQ_TRY(load(DALQ_TRY(probe(in_, kept_.in_sql, in_ready_))));
  if (!names_->rel_filter_keys.empty()) {
    size_t kept = span.begin;
    for (size_t k = span.begin; k < links_.size(); ++k) {
      bool ok = true;
      for (size_t f = 0; f < names_->rel_filter_keys.size() && ok; ++f) {
        DALQ_TRY(prepare(edge_prop_, "SELECT value FROM edge_property WHERE edge_id = ?1 AND key_id = ?2"));
        sqlite3_bind_int64(edge_prop_.st.get(), 1, links_[k].first);
        sqlite3_bind_int64(edge_prop_.st.get(), 2, names_->rel_filter_keys[f]);
        const int rc = sqlite3_step(edge_prop_.st.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
        ok = rc == SQLITE_ROW &&
             stored_equals(SqliteValueRef::from_column(edge_prop_.st.get(), 0), plan_.rel_filters[f].second);
        sqlite3_reset(edge_prop_.st.get());
      }
      if (ok) links_[kept++] = links_[k];
    }
    links_.resize(kept);
  }
  if (links_.size() > std::numeric_limits<uint32_t>::max()) return make_err(std::string("native varlen walk too large"));
  span.end = static_cast<uint32_t>(links_.size());
  return adjacency_.emplace(node, span).first->second;
}

// The number of relationships a node has in the walk's direction (those a
// relationship property filter would drop are not told apart here).
Result<int64_t, std::string> Walk::degree(int64_t node) {
  if (!names_->can_match_walks) return int64_t{0};
  int64_t n = 0;
  const auto count = [&](sqlite3_stmt* st) -> Status<std::string> {
    sqlite3_bind_int64(st, 1, node);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) n += sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) return fail();
    return Unit{};
  };
  if (plan_.direction != 0) DALQ_TRY(count(DALQ_TRY(probe(out_count_, kept_.out_count_sql, out_count_ready_))));
  if (plan_.direction != 1) DALQ_TRY(count(DALQ_TRY(probe(in_count_, kept_.in_count_sql, in_count_ready_))));
  return n;
}

// A column of a node: its id, or its stored property value.
Result<SqliteValue, std::string> Walk::column_value(int64_t node, size_t c) {
  if (!plan_.columns[c]) return SqliteValue::integer(node);
  if (!names_->column_keys[c]) return SqliteValue::null();
  DALQ_TRY(prepare(node_prop_, "SELECT value FROM node_property WHERE node_id = ?1 AND key_id = ?2"));
  sqlite3_bind_int64(node_prop_.st.get(), 1, node);
  sqlite3_bind_int64(node_prop_.st.get(), 2, *names_->column_keys[c]);
  const int rc = sqlite3_step(node_prop_.st.get());
  SqliteValue v;
  if (rc == SQLITE_ROW) v = sql_value_from_ref(SqliteValueRef::from_column(node_prop_.st.get(), 0));
  sqlite3_reset(node_prop_.st.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
  return v;
}

// Every column of a node, read once per run.
Result<const std::vector<SqliteValue>*, std::string> Walk::node_row(int64_t node) {
  if (auto it = rows_.find(node); it != rows_.end()) return &it->second;
  std::vector<SqliteValue> row;
  for (size_t c = 0; c < plan_.columns.size(); ++c) row.push_back(DALQ_TRY(column_value(node, c)));
  return &rows_.emplace(node, std::move(row)).first->second;
}

}  // namespace dalq::varlen
