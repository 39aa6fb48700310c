#include "core/backends/default/index/fulltext/sidecar.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "core/backends/default/index/sidecar_leftovers.h"
#include "core/backends/default/index/sidecar_roots.h"
#include "core/sqlite_handle.h"
#include "core/stop_control.h"
#include "types/platform.h"

namespace dalq {

namespace {

std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool is_reserved_field(std::string_view name) { return name == fts::kIdField || name == fts::kAllField; }

template <class T>
Result<T, std::string> with_context(std::string_view context, Result<T, std::string> r) {
  if (!r.ok()) return make_err(fmt::format("{}: {}", context, r.error()));
  return r;
}

// The property fields of a non-wildcard index: its names without "*" and
// the reserved names.
std::vector<std::string> named_fields(const FulltextIndexDef& def) {
  std::vector<std::string> out;
  for (const std::string& p : def.properties)
    if (p != "*" && !is_reserved_field(p)) out.push_back(p);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether a label group (its labels JSON) passes a node index's filter.
Result<bool, std::string> labels_pass(const FulltextIndexDef& def, const std::string& labels_json) {
  if (def.labels.empty()) return true;
  auto labels = parse_json_string_array(labels_json);
  if (!labels.ok()) return make_err("node labels_json: " + labels.error());
  for (const std::string& l : labels.value())
    if (std::find(def.labels.begin(), def.labels.end(), l) != def.labels.end()) return true;
  return false;
}

// Reads the documents of one index's entities with statements prepared once.
class DocumentReader {
 public:
  DocumentReader(sqlite3* db, const FulltextIndexDef& def) : db_(db), def_(def) {
    for (const std::string& p : def.properties) {
      if (p == "*") wildcard_ = true;
      else wanted_.insert(p);
    }
  }

  Result<fts::DocumentTexts, std::string> read(int64_t id) {
    fts::DocumentTexts out;
    const bool node = def_.entity_kind == EntityKind::Node;
    if (!filter_) {
      filter_ = DALQ_TRY(prepare_statement_sql(
          db_, node ? "SELECT lg.labels_json FROM node AS n JOIN label_group AS lg ON lg.id = n.label_group_id WHERE "
                      "n.id = ?1"
                    : "SELECT et.type FROM edge AS e JOIN edge_type AS et ON et.id = e.type_id WHERE e.id = ?1"));
      texts_ = DALQ_TRY(prepare_statement_sql(
          db_, node ? "SELECT kd.name, np.value FROM node_property AS np JOIN key_dict AS kd ON kd.id = np.key_id "
                      "WHERE np.node_id = ?1 AND typeof(np.value) = 'text' ORDER BY kd.name"
                    : "SELECT kd.name, ep.value FROM edge_property AS ep JOIN key_dict AS kd ON kd.id = ep.key_id "
                      "WHERE ep.edge_id = ?1 AND typeof(ep.value) = 'text' ORDER BY kd.name"));
    }
    sqlite3_stmt* f = filter_.get();
    sqlite3_reset(f);
    sqlite3_bind_int64(f, 1, id);
    const int rc = sqlite3_step(f);
    if (rc == SQLITE_DONE) return out;  // no such entity
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db_));
    const std::string filter_text = column_text(f, 0);
    sqlite3_reset(f);
    if (node) {
      if (!DALQ_TRY(labels_pass(def_, filter_text))) return out;
    } else if (!def_.labels.empty() &&
               std::find(def_.labels.begin(), def_.labels.end(), filter_text) == def_.labels.end()) {
      return out;
    }
    sqlite3_stmt* t = texts_.get();
    sqlite3_reset(t);
    sqlite3_bind_int64(t, 1, id);
    for (;;) {
      const int r = sqlite3_step(t);
      if (r == SQLITE_DONE) break;
      if (r != SQLITE_ROW) return make_err(sqlite_errmsg(db_));
      std::string name = column_text(t, 0);
      if (!wildcard_ && wanted_.count(name) == 0) continue;
      std::string text = column_text(t, 1);
      if (text.empty()) continue;
      out.emplace_back(std::move(name), std::move(text));
    }
    sqlite3_reset(t);
    return out;
  }

 private:
  sqlite3* db_;
  const FulltextIndexDef& def_;
  bool wildcard_ = false;
  std::unordered_set<std::string> wanted_;
  SqliteStatement filter_, texts_;
};

// The names of every property with a text value on some entity of the kind.
Result<std::vector<std::string>, std::string> text_property_names(sqlite3* db, EntityKind kind) {
  auto stmt = DALQ_TRY(prepare_statement_sql(
      db, kind == EntityKind::Node
              ? "SELECT DISTINCT kd.name FROM node_property AS np JOIN key_dict AS kd ON kd.id = np.key_id WHERE "
                "typeof(np.value) = 'text' ORDER BY kd.name"
              : "SELECT DISTINCT kd.name FROM edge_property AS ep JOIN key_dict AS kd ON kd.id = ep.key_id WHERE "
                "typeof(ep.value) = 'text' ORDER BY kd.name"));
  std::vector<std::string> names;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return names;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    std::string n = column_text(stmt.get(), 0);
    if (!is_reserved_field(n)) names.push_back(std::move(n));
  }
}

// The owner-id ranges of `parts` parts of a build, as parts + 1 bounds
// (part k reads ids from bounds[k] up to, not including, bounds[k + 1]):
// equal shares of the entities of the kind.
Result<std::vector<int64_t>, std::string> part_bounds(sqlite3* db, EntityKind kind, size_t parts) {
  std::vector<int64_t> bounds{INT64_MIN};
  if (parts > 1) {
    const bool node = kind == EntityKind::Node;
    auto count = DALQ_TRY(prepare_statement_sql(db, node ? "SELECT count(*) FROM node" : "SELECT count(*) FROM edge"));
    if (sqlite3_step(count.get()) != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    const int64_t total = sqlite3_column_int64(count.get(), 0);
    auto at = DALQ_TRY(prepare_statement_sql(db, node ? "SELECT id FROM node ORDER BY id LIMIT 1 OFFSET ?1"
                                                      : "SELECT id FROM edge ORDER BY id LIMIT 1 OFFSET ?1"));
    for (size_t k = 1; k < parts; ++k) {
      sqlite3_reset(at.get());
      DALQ_TRY(bind_int64(db, at.get(), 1, static_cast<int64_t>(static_cast<double>(total) * k / parts)));
      const int rc = sqlite3_step(at.get());
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
      // Past the last entity (the graph shrank meanwhile): the rest read nothing.
      bounds.push_back(rc == SQLITE_ROW ? std::max<int64_t>(bounds.back(), sqlite3_column_int64(at.get(), 0)) : INT64_MAX);
    }
  }
  bounds.push_back(INT64_MAX);
  return bounds;
}

// Every document of the index in one pass over the property rows in owner
// order (the same documents fulltext_document_text gives one by one).
Status<std::string> add_all_documents(sqlite3* db, const FulltextIndexDef& def, fts::InvertedIndexBuilder& builder) {
  const bool node = def.entity_kind == EntityKind::Node;
  // The owners the label or type filter lets through, by their group or type id.
  std::unordered_map<int64_t, bool> passes;
  {
    auto groups = DALQ_TRY(prepare_statement_sql(
        db, node ? "SELECT id, labels_json FROM label_group" : "SELECT id, type FROM edge_type"));
    for (;;) {
      const int rc = sqlite3_step(groups.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const std::string text = column_text(groups.get(), 1);
      const bool ok = node ? DALQ_TRY(labels_pass(def, text))
                           : def.labels.empty() || std::find(def.labels.begin(), def.labels.end(), text) !=
                                                       def.labels.end();
      passes[sqlite3_column_int64(groups.get(), 0)] = ok;
    }
  }
  bool wildcard = false;
  std::unordered_set<std::string> wanted;
  for (const std::string& p : def.properties) {
    if (p == "*") wildcard = true;
    else wanted.insert(p);
  }
  std::unordered_map<int64_t, std::pair<bool, std::string>> key_names;  // key id: (indexed, name)
  {
    auto keys = DALQ_TRY(prepare_statement_sql(db, "SELECT id, name FROM key_dict"));
    for (;;) {
      const int rc = sqlite3_step(keys.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      std::string name = column_text(keys.get(), 1);
      const bool indexed = wildcard || wanted.count(name) != 0;
      key_names[sqlite3_column_int64(keys.get(), 0)] = {indexed, std::move(name)};
    }
  }
  // One cursor per part of the builder over its own range of owner ids,
  // all stepped in turn on this connection: each part gets its documents
  // in ascending id order, and the parts' ranges ascend, so the merged
  // index holds the documents in id order (ties between equal scores fall
  // to the lower id).
  const std::vector<int64_t> bounds = DALQ_TRY(part_bounds(db, def.entity_kind, builder.parts()));
  struct Cursor {
    SqliteStatement rows;
    fts::DocumentTexts texts;
    int64_t current = 0;
    bool have = false;
    bool done = false;
  };
  std::vector<Cursor> cursors(builder.parts());
  for (size_t k = 0; k < cursors.size(); ++k) {
    cursors[k].rows = DALQ_TRY(prepare_statement_sql(
        db, node ? "SELECT np.node_id, n.label_group_id, np.key_id, np.value FROM node_property AS np JOIN node AS n "
                   "ON n.id = np.node_id WHERE typeof(np.value) = 'text' AND np.node_id >= ?1 AND np.node_id < ?2 "
                   "ORDER BY np.node_id"
                 : "SELECT ep.edge_id, e.type_id, ep.key_id, ep.value FROM edge_property AS ep JOIN edge AS e ON "
                   "e.id = ep.edge_id WHERE typeof(ep.value) = 'text' AND ep.edge_id >= ?1 AND ep.edge_id < ?2 "
                   "ORDER BY ep.edge_id"));
    DALQ_TRY(bind_int64(db, cursors[k].rows.get(), 1, bounds[k]));
    DALQ_TRY(bind_int64(db, cursors[k].rows.get(), 2, bounds[k + 1]));
  }
  const auto flush = [&](size_t part, Cursor& c) -> Status<std::string> {
    if (!c.have || c.texts.empty()) return Unit{};
    std::sort(c.texts.begin(), c.texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto added = builder.add_new(part, c.current, std::move(c.texts));
    c.texts.clear();
    if (!added.ok()) return make_err("add fulltext document: " + added.error());
    return Unit{};
  };
  // Reads about `rows` property rows of one cursor.
  const auto read_some = [&](size_t part, Cursor& c, size_t rows) -> Status<std::string> {
    sqlite3_stmt* st = c.rows.get();
    // A build is long work of a statement, which a stop cuts short: the
    // parts written so far go with the next build (rebuild_fulltext_index).
    DALQ_TRY(check_stop(static_cast<uint32_t>(rows)));
    count_progress_rows(rows);
    for (size_t n = 0; n < rows; ++n) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) {
        c.done = true;
        return flush(part, c);
      }
      if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
      const int64_t owner = sqlite3_column_int64(st, 0);
      if (!c.have || owner != c.current) {
        DALQ_TRY(flush(part, c));
        c.texts.clear();
        c.current = owner;
        c.have = true;
      }
      auto pass = passes.find(sqlite3_column_int64(st, 1));
      if (pass == passes.end() || !pass->second) continue;
      auto key = key_names.find(sqlite3_column_int64(st, 2));
      if (key == key_names.end() || !key->second.first) continue;
      const int bytes = sqlite3_column_bytes(st, 3);
      if (bytes == 0) continue;
      c.texts.emplace_back(key->second.second, std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)),
                                                           static_cast<size_t>(bytes)));
    }
    return Unit{};
  };
  constexpr size_t kRowsPerTurn = 512;
  for (bool any = true; any;) {
    any = false;
    for (size_t k = 0; k < cursors.size(); ++k) {
      if (cursors[k].done) continue;
      DALQ_TRY(read_some(k, cursors[k], kRowsPerTurn));
      any = any || !cursors[k].done;
    }
  }
  return Unit{};
}

// The queued ids of both kinds, read once for the whole replay.
struct QueueSnapshot {
  std::vector<int64_t> nodes, relationships;
  const std::vector<int64_t>& of(EntityKind k) const { return k == EntityKind::Node ? nodes : relationships; }
  bool empty() const { return nodes.empty() && relationships.empty(); }
};

// Removes the replayed rows from the queue: the whole queue when nothing was
// queued since the snapshot, else exactly the replayed rows, so that ids
// another connection queued meanwhile stay for the next replay.
Status<std::string> remove_replayed(sqlite3* db, const QueueSnapshot& snap) {
  const bool own = in_autocommit(db);
  if (own) DALQ_TRY(exec_sql(db, "BEGIN IMMEDIATE"));
  auto body = [&]() -> Status<std::string> {
    auto count = DALQ_TRY(prepare_statement_sql(db, "SELECT count(*) FROM dalq_fulltext_dirty"));
    if (sqlite3_step(count.get()) != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    if (static_cast<size_t>(sqlite3_column_int64(count.get(), 0)) == snap.nodes.size() + snap.relationships.size())
      return clear_fulltext_dirty(db);
    auto del = DALQ_TRY(
        prepare_statement_sql(db, "DELETE FROM dalq_fulltext_dirty WHERE entity_kind = ?1 AND entity_id = ?2"));
    for (EntityKind k : {EntityKind::Node, EntityKind::Relationship}) {
      for (int64_t id : snap.of(k)) {
        sqlite3_reset(del.get());
        DALQ_TRY(bind_text(db, del.get(), 1, entity_kind_sql_text(k)));
        DALQ_TRY(bind_int64(db, del.get(), 2, id));
        DALQ_TRY(step_to_end(db, del.get()));
      }
    }
    return Unit{};
  };
  auto done = body();
  if (!own) return done;
  if (!done.ok()) {
    (void)exec_sql(db, "ROLLBACK");
    return done;
  }
  return exec_sql(db, "COMMIT");
}

// Whether a wildcard index meets a text property it has no field for.
Result<bool, std::string> fulltext_needs_schema_rebuild(sqlite3* db, const FulltextIndexDef& def,
                                                        const fts::InvertedIndex& index,
                                                        const std::vector<int64_t>& ids) {
  if (!is_wildcard_fulltext_index(def)) return false;
  DocumentReader reader(db, def);
  for (int64_t id : ids)
    for (const auto& [name, text] : DALQ_TRY(reader.read(id)))
      if (!is_reserved_field(name) && !index.has_property_field(name)) return true;
  return false;
}

// A stamp for a new commit of an index: 128 random bits as 32 lower-case
// hexadecimal digits. It ties the commit to this database file's catalog: a
// directory stamped by another database (whose file was copied over this
// one, its sidecars left in place) carries another stamp, even at the same
// generation.
std::string new_commit_stamp() {
  uint64_t words[2] = {0, 0};
  try {
    std::random_device device;
    for (uint64_t& w : words) w = (uint64_t{device()} << 32) ^ device();
  } catch (const std::exception&) {
    // No random device: the clocks and a counter, mixed.
    static std::atomic<uint64_t> counter{0};
    words[0] = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    words[1] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) << 48);
  }
  // splitmix64 finaliser: spreads every bit of the inputs over the words.
  const auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  return fmt::format("{:016x}{:016x}", mix(words[0]), mix(words[1] ^ words[0]));
}

// The catalog generation of an index (0 when its row is gone).
Result<int64_t, std::string> catalog_generation(sqlite3* db, std::string_view name) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, "SELECT generation FROM dalq_fulltext_index_catalog WHERE index_name = ?1"));
  DALQ_TRY(bind_text(db, stmt.get(), 1, name));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return int64_t{0};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return static_cast<int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

// Worker threads for a full build: one for a small graph, else one per
// processor the process may use, at most eight.
Result<unsigned, std::string> build_threads(sqlite3* db, const FulltextIndexDef& def) {
  constexpr int64_t kParallelBuildEntities = 4096;
  constexpr unsigned kMaxBuildThreads = 8;
  auto count = DALQ_TRY(prepare_statement_sql(
      db, def.entity_kind == EntityKind::Node ? "SELECT count(*) FROM node" : "SELECT count(*) FROM edge"));
  if (sqlite3_step(count.get()) != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  if (sqlite3_column_int64(count.get(), 0) < kParallelBuildEntities) return 1u;
  return std::clamp<unsigned>(available_processors(), 1, kMaxBuildThreads);
}

Result<std::string, std::string> fulltext_index_state(sqlite3* db, std::string_view name) {
  auto stmt = DALQ_TRY(prepare_statement_sql(db, "SELECT state FROM dalq_fulltext_index_catalog WHERE index_name = ?1"));
  DALQ_TRY(bind_text(db, stmt.get(), 1, name));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  return column_text(stmt.get(), 0);
}

// What became of one index in a replay.
enum class Replayed : uint8_t {
  Applied,  // the index holds the queued changes
  Busy,     // another process writes it: the queue is kept for the next replay
  Failed,   // it could not even be rebuilt: FAILED, rebuilt whole at its next query or open
};

// Replays the queued ids of its kind into one index. An index that cannot be
// read or written as it stands (missing, damaged, cut short, a commit that
// fails) is rebuilt from the graph, which holds every committed write; only
// a rebuild that fails too leaves it FAILED, with the reason. Errors are
// those of reading the graph.
Result<Replayed, std::string> replay_into(sqlite3* db, const std::string& root, const FulltextIndexDef& def,
                                          const std::vector<int64_t>& ids) {
  const std::string dir = index_sidecar_dir(root, def.index_name);
  const auto rebuild = [&]() -> Replayed {
    auto rebuilt = rebuild_fulltext_index(db, root, def);
    if (rebuilt.ok()) return Replayed::Applied;
    // A stopped statement's rebuild is repeated by the next replay.
    if (call_stopped()) return Replayed::Busy;
    (void)fulltext_index_failed_update(db, def.index_name, rebuilt.error());
    return Replayed::Failed;
  };
  {
    auto opened = open_fulltext_index(dir, def);
    if (!opened.ok()) return rebuild();
    auto needs = fulltext_needs_schema_rebuild(db, def, *opened.value(), ids);
    if (!needs.ok()) return make_err(std::move(needs).error());
    if (needs.value()) {
      opened.value().reset();
      return rebuild();
    }
  }
  auto writer = fts::InvertedIndexWriter::open(dir);
  if (!writer.ok()) {
    if (writer.error().kind != fts::IndexFailure::Kind::Locked) return rebuild();
    (void)note_fulltext_index_failure(db, def.index_name, "open index writer: " + writer.error().text);
    return Replayed::Busy;
  }
  DocumentReader reader(db, def);
  for (int64_t id : ids) {
    auto texts = DALQ_TRY(reader.read(id));
    if (!writer.value()->replace(id, texts).ok()) {
      writer.value().reset();
      return rebuild();
    }
  }
  const std::string stamp = new_commit_stamp();
  writer.value()->set_commit_mark({DALQ_TRY(catalog_generation(db, def.index_name)) + 1, stamp});
  const bool committed = writer.value()->commit().ok();
  writer.value().reset();
  if (!committed) return rebuild();
  DALQ_TRY(mark_fulltext_index_online(db, def.index_name, stamp));
  return Replayed::Applied;
}

}  // namespace

Status<std::string> validate_fulltext_index_def(const FulltextIndexDef& def) {
  if (trimmed(def.index_name).empty()) return make_err(std::string("fulltext index name cannot be empty"));
  if (def.properties.empty()) return make_err(std::string("fulltext index requires at least one property or n.*"));
  for (const std::string& p : def.properties)
    if (trimmed(p).empty()) return make_err(std::string("fulltext index property name cannot be empty"));
  if (def.analyzer != "standard" && def.analyzer != "default")
    return make_err(
        fmt::format("unsupported fulltext analyzer '{}'; supported analyzer is '{}'", def.analyzer, "standard"));
  return Unit{};
}

bool is_wildcard_fulltext_index(const FulltextIndexDef& def) {
  return std::find(def.properties.begin(), def.properties.end(), "*") != def.properties.end();
}

Result<std::unique_ptr<fts::InvertedIndex>, std::string> open_fulltext_index(const std::string& dir,
                                                                             const FulltextIndexDef& def) {
  auto index = DALQ_TRY(with_context("open index", fts::InvertedIndex::open(dir)));
  if (!is_wildcard_fulltext_index(def))
    for (const std::string& f : named_fields(def))
      if (!index->has_property_field(f)) return make_err(fmt::format("fulltext sidecar is missing property field '{}'", f));
  return index;
}

Result<fts::DocumentTexts, std::string> fulltext_document_text(sqlite3* db, const FulltextIndexDef& def, int64_t id) {
  DocumentReader reader(db, def);
  return reader.read(id);
}

Status<std::string> rebuild_fulltext_index(sqlite3* db, const std::string& root, const FulltextIndexDef& def) {
  DALQ_TRY(validate_fulltext_index_def(def));
  const std::string dir = index_sidecar_dir(root, def.index_name);
  if (path_exists(dir)) {
    auto removed = remove_tree(dir);
    if (!removed.ok()) return make_err("remove fulltext sidecar: " + removed.error());
  }
  // Parts of an earlier build that was cut short go with it.
  if (auto parts = remove_fulltext_build_parts(root, def.index_name); !parts.ok())
    return make_err("remove fulltext sidecar: " + parts.error());
  auto made = create_directories(dir);
  if (!made.ok()) return make_err("create fulltext sidecar: " + made.error());
  std::vector<std::string> fields =
      is_wildcard_fulltext_index(def) ? DALQ_TRY(text_property_names(db, def.entity_kind)) : named_fields(def);
  auto builder = DALQ_TRY(with_context(
      "create index", fts::InvertedIndexBuilder::create(dir, std::move(fields), DALQ_TRY(build_threads(db, def)))));
  DALQ_TRY(add_all_documents(db, def, *builder));
  const std::string stamp = new_commit_stamp();
  builder->set_commit_mark({DALQ_TRY(catalog_generation(db, def.index_name)) + 1, stamp});
  auto committed = builder->finish();
  if (!committed.ok()) return make_err("commit fulltext rebuild: " + committed.error());
  return mark_fulltext_index_online(db, def.index_name, stamp);
}

Status<std::string> apply_fulltext_dirty_queue(sqlite3* db, const std::string& root) {
  QueueSnapshot snap;
  snap.nodes = DALQ_TRY(list_fulltext_dirty_ids(db, EntityKind::Node));
  snap.relationships = DALQ_TRY(list_fulltext_dirty_ids(db, EntityKind::Relationship));
  if (snap.empty()) return Unit{};
  bool keep_queue = false;
  for (const FulltextIndexDef& def : DALQ_TRY(load_all_fulltext_index_defs(db))) {
    // A definition no index can be built from (a file written elsewhere may
    // hold one) is marked FAILED and passed over: it must not fail every
    // later write, nor hold the queue for the other indexes.
    if (auto valid = validate_fulltext_index_def(def); !valid.ok()) {
      DALQ_TRY(fulltext_index_failed_update(db, def.index_name, valid.error()));
      continue;
    }
    const std::vector<int64_t>& ids = snap.of(def.entity_kind);
    if (ids.empty()) continue;
    // A FAILED index is rebuilt whole from the graph before it is used
    // again: no write needs to touch it meanwhile.
    if (DALQ_TRY(fulltext_index_state(db, def.index_name)) == "FAILED") continue;
    if (DALQ_TRY(replay_into(db, root, def, ids)) == Replayed::Busy) keep_queue = true;
  }
  if (keep_queue) return Unit{};
  return remove_replayed(db, snap);
}

Status<std::string> reconcile_fulltext_indexes(sqlite3* db, const std::string& root) {
  auto required = read_required_identity(root);
  if (!required.ok()) return make_err("read fulltext sidecar identity: " + required.error());
  if (required.value()) return Unit{};
  (void)remove_leftover_index_dirs(db, root, SidecarFamily::Fulltext);
  if (!DALQ_TRY(fulltext_catalog_present(db))) return Unit{};
  // A catalog made before stamps were kept gets their column; if it cannot
  // now (another connection is writing), its indexes are told by their
  // generation alone until a later open.
  (void)add_fulltext_sidecar_stamp_column(db);
  const bool stamped = DALQ_TRY(fulltext_catalog_keeps_stamps(db));
  for (const FulltextIndexDef& def : DALQ_TRY(load_all_fulltext_index_defs(db))) {
    // An invalid definition fails no open (the file could not be opened to
    // drop it): it is marked FAILED, and its queries say why.
    if (auto valid = validate_fulltext_index_def(def); !valid.ok()) {
      DALQ_TRY(fulltext_index_failed_update(db, def.index_name, valid.error()));
      continue;
    }
    const std::string dir = index_sidecar_dir(root, def.index_name);
    // An index that opens is kept when its last commit is the one the
    // catalog knows (the same generation and stamp) and it is not FAILED (a
    // FAILED one missed writes). One whose generation differs missed a commit
    // or comes from another copy of the database; one whose stamp differs
    // comes from another database (a file copied over this one, its
    // sidecars left in place) or from a catalog that recorded no stamp yet
    // (an index committed before stamps were kept, rebuilt once). Either is
    // rebuilt.
    if (is_directory(dir) && DALQ_TRY(fulltext_index_state(db, def.index_name)) != "FAILED") {
      auto opened = open_fulltext_index(dir, def);
      if (opened.ok() && opened.value()->generation() == DALQ_TRY(catalog_generation(db, def.index_name))) {
        if (!stamped) continue;
        const std::optional<std::string> stamp = DALQ_TRY(read_fulltext_sidecar_stamp(db, def.index_name));
        if (stamp && *stamp == opened.value()->stamp()) continue;
      }
    }
    auto rebuilt = rebuild_fulltext_index(db, root, def);
    if (!rebuilt.ok()) {
      (void)fulltext_index_failed_update(db, def.index_name, rebuilt.error());
      return rebuilt;
    }
  }
  // Writes committed before the process stopped may not have reached the
  // indexes yet: their queue is replayed now rather than at the next write.
  // A replay that cannot run now (another process holds an index's write
  // lock) leaves the queue for the next one and does not fail the open.
  (void)apply_fulltext_dirty_queue(db, root);
  return Unit{};
}

}  // namespace dalq
