/*
 * Generates the SQL that records which entities a write touches, and splices it with the index
 * upkeep steps into the write's program. One table of twelve triggers serves both families; a name
 * prefix per family keeps their temp objects apart on one connection. Ids go from the triggers
 * into two temp id tables, and at the flush into the persistent queue from which the sidecars are
 * updated. The install has to run before the writes, and the flush after them but before the
 * commit. Each splice shifts the ops behind it, so the order of the insertions matters too.
 */
#include "core/backends/default/index/change_tracking.h"

#include <fmt/format.h>

#include <array>

#include "core/backends/default/index/catalogs.h"
#include "core/database.h"
#include "core/layout_facts.h"
#include "core/sqlite_handle.h"
#include "core/stop_control.h"
#include "core/subsystem_seams.h"

namespace dalq {

namespace {

// One trigger of the plan: its name suffix, when it fires, and the ids it
// records (one or two, OLD before NEW).
struct TriggerPlan {
  const char* suffix;
  const char* timing;
  const char* when;  // "" or " WHEN ..."
  // Picks the id table: true records into the relationship table, false into the node table.
  bool relationship;
  // A null second entry is skipped. Updates name both sides because a property row can move: one
  // going from node 3 to node 8 changes both nodes.
  std::array<const char*, 2> ids;
};

// In the order the install batch creates them.
constexpr std::array<TriggerPlan, 12> kTriggers{{
    {"node_insert_dirty", "AFTER INSERT ON node", "", false, {"NEW.id", nullptr}},
    {"node_delete_dirty", "BEFORE DELETE ON node", "", false, {"OLD.id", nullptr}},
    {"node_label_update_dirty", "AFTER UPDATE OF label_group_id ON node",
     "\nWHEN OLD.label_group_id <> NEW.label_group_id", false, {"OLD.id", "NEW.id"}},
    {"node_property_insert_dirty", "AFTER INSERT ON node_property", "", false, {"NEW.node_id", nullptr}},
    {"node_property_delete_dirty", "BEFORE DELETE ON node_property", "", false, {"OLD.node_id", nullptr}},
    {"node_property_update_dirty", "AFTER UPDATE OF node_id, key_id, value ON node_property", "", false,
     {"OLD.node_id", "NEW.node_id"}},
    {"edge_insert_dirty", "AFTER INSERT ON edge", "", true, {"NEW.id", nullptr}},
    {"edge_delete_dirty", "BEFORE DELETE ON edge", "", true, {"OLD.id", nullptr}},
    {"edge_update_dirty", "AFTER UPDATE OF type_id ON edge", "\nWHEN OLD.type_id <> NEW.type_id", true,
     {"OLD.id", "NEW.id"}},
    {"edge_property_insert_dirty", "AFTER INSERT ON edge_property", "", true, {"NEW.edge_id", nullptr}},
    {"edge_property_delete_dirty", "BEFORE DELETE ON edge_property", "", true, {"OLD.edge_id", nullptr}},
    {"edge_property_update_dirty", "AFTER UPDATE OF edge_id, key_id, value ON edge_property", "", true,
     {"OLD.edge_id", "NEW.edge_id"}},
}};

// The order the drops run in: per table, the reverse of creation.
constexpr std::array<size_t, 12> kDropOrder{5, 4, 3, 2, 1, 0, 11, 10, 9, 8, 7, 6};

const char* prefix_of(IndexFamily f) { return f == IndexFamily::Fulltext ? "__dalq_fts_" : "__dalq_vector_"; }

// Triggers go before the tables, so that none is left inserting into a table that is gone. IF
// EXISTS lets the same text open an install, where there may be nothing to drop, and close a
// flush.
std::string drops_sql(IndexFamily f) {
  std::string out;
  for (size_t i : kDropOrder) out += fmt::format("DROP TRIGGER IF EXISTS {}{};\n", prefix_of(f), kTriggers[i].suffix);
  out += fmt::format("DROP TABLE IF EXISTS {};\nDROP TABLE IF EXISTS {};\n", dirty_relationship_table(f),
                     dirty_node_table(f));
  return out;
}

// The conflict clause removes duplicates for the vector tables, whose entity_id is a primary key.
// The full-text tables have no unique key, so repeated ids pile up there until the flush selects
// them with DISTINCT.
std::string record_sql(IndexFamily f, const char* table, const char* id) {
  if (f == IndexFamily::Fulltext) return fmt::format("  INSERT OR IGNORE INTO {}(entity_id) VALUES ({});\n", table, id);
  return fmt::format("  INSERT INTO {}(entity_id) VALUES ({})\n  ON CONFLICT(entity_id) DO NOTHING;\n", table, id);
}

std::string build_install_sql(IndexFamily f) {
  std::string out = drops_sql(f);
  for (const char* table : {dirty_node_table(f), dirty_relationship_table(f)}) {
    // Inserting a node with five properties fires six triggers: that leaves six rows with the same
    // id in the full-text table, but one in the vector table.
    if (f == IndexFamily::Fulltext)
      out += fmt::format("\nCREATE TEMP TABLE {}(\n  entity_id INTEGER NOT NULL\n);\n", table);
    else
      out += fmt::format("\nCREATE TEMP TABLE {}(\n  entity_id INTEGER PRIMARY KEY\n) WITHOUT ROWID;\n", table);
  }
  for (const TriggerPlan& t : kTriggers) {
    const char* table = t.relationship ? dirty_relationship_table(f) : dirty_node_table(f);
    out += fmt::format("\nCREATE TEMP TRIGGER {}{}\n{}{}\nBEGIN\n", prefix_of(f), t.suffix, t.timing, t.when);
    for (const char* id : t.ids)
      if (id) out += record_sql(f, table, id);
    out += "END;\n";
  }
  return out;
}

// The full-text queue takes one row per entity, whatever the number of indexes. The vector queue
// takes one per entity and index of its kind: three changed nodes and two node indexes give six
// rows. Labels and properties of an index are not looked at here. Since the drops come last,
// writes placed after the flush are no longer recorded.
std::string build_flush_sql(IndexFamily f) {
  std::string out;
  if (f == IndexFamily::Fulltext) {
    out =
        "INSERT OR IGNORE INTO dalq_fulltext_dirty(entity_kind, entity_id)\nSELECT DISTINCT 'NODE', entity_id\n  "
        "FROM __dalq_fts_dirty_node;\n\nINSERT OR IGNORE INTO dalq_fulltext_dirty(entity_kind, entity_id)\nSELECT "
        "DISTINCT 'RELATIONSHIP', entity_id\n  FROM __dalq_fts_dirty_relationship;\n";
  } else {
    for (const char* kind : {"NODE", "RELATIONSHIP"})
      out += fmt::format(
          "INSERT OR IGNORE INTO dalq_vector_dirty(index_name, entity_kind, entity_id)\nSELECT idx.index_name, "
          "'{0}', dirty.entity_id\n  FROM (\n    SELECT DISTINCT entity_id\n      FROM {1}\n  ) AS dirty\n  JOIN "
          "dalq_vector_index_catalog AS idx\n    ON idx.entity_kind = '{0}';\n\n",
          kind, kind[0] == 'N' ? dirty_node_table(f) : dirty_relationship_table(f));
  }
  return out + "\n" + drops_sql(f);
}

// Where the batches go: just past the first begin (0 without one), at the
// last commit (the end without one), just past it (the end without one).
size_t after_first_begin(const Program& p) {
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i].kind() == OpKind::BeginDeferred || p[i].kind() == OpKind::BeginImmediate) return i + 1;
  // Without a begin the install goes in front of the whole program.
  return 0;
}
std::optional<size_t> last_commit(const Program& p) {
  // Testing before the decrement keeps the unsigned index from wrapping: three ops are looked at
  // as 2, 1, 0, and an empty program gives none.
  for (size_t i = p.size(); i-- > 0;)
    if (p[i].kind() == OpKind::Commit) return i;
  return std::nullopt;
}

}  // namespace

// The full-text flush text spells out both full-text table names itself, so a rename has to be
// made there as well.
const char* dirty_node_table(IndexFamily f) {
  return f == IndexFamily::Fulltext ? "__dalq_fts_dirty_node" : "__dalq_vector_dirty_node";
}
const char* dirty_relationship_table(IndexFamily f) {
  return f == IndexFamily::Fulltext ? "__dalq_fts_dirty_relationship" : "__dalq_vector_dirty_relationship";
}

// Both texts are built on the first call and kept until the process ends, so the returned
// reference stays valid.
const std::string& dirty_tracking_install_sql(IndexFamily family) {
  static const std::string fts = build_install_sql(IndexFamily::Fulltext);
  static const std::string vec = build_install_sql(IndexFamily::Vector);
  return family == IndexFamily::Fulltext ? fts : vec;
}

const std::string& dirty_tracking_flush_sql(IndexFamily family) {
  static const std::string fts = build_flush_sql(IndexFamily::Fulltext);
  static const std::string vec = build_flush_sql(IndexFamily::Vector);
  return family == IndexFamily::Fulltext ? fts : vec;
}

Result<IndexCatalogs, EngineError> index_catalogs_present(sqlite3* db) {
  LayoutFacts* facts = layout_facts(db);
  // This asks whether both answers are known, not whether they are true. While they are, the
  // catalogs are not read again, so a changed catalog shows here only after the facts are reset or
  // rewritten.
  if (facts && facts->fulltext_indexes && facts->vector_indexes)
    return IndexCatalogs{*facts->fulltext_indexes, *facts->vector_indexes};
  IndexCatalogs c;
  auto f = fulltext_catalog_present(db);
  if (!f.ok()) return make_err(EngineError::internal(fmt::format("failed to inspect fulltext catalog: {}", f.error())));
  auto v = vector_catalog_present(db);
  if (!v.ok()) return make_err(EngineError::internal(fmt::format("failed to inspect vector catalog: {}", v.error())));
  c.fulltext = f.value();
  c.vector = v.value();
  // Stored only after both reads succeeded, so a failure leaves the facts as they were.
  if (facts) {
    facts->fulltext_indexes = c.fulltext;
    facts->vector_indexes = c.vector;
  }
  return c;
}

// The batch has to run between install and flush, as it writes to the temp tables the install
// creates. The two table names go into the SQL as they stand.
std::string detach_delete_queue_sql(const IndexCatalogs& present, std::string_view doomed_nodes,
                                    std::string_view doomed_edges) {
  std::string out;
  for (IndexFamily f : {IndexFamily::Fulltext, IndexFamily::Vector}) {
    if (!(f == IndexFamily::Fulltext ? present.fulltext : present.vector)) continue;
    out += fmt::format(
        "INSERT OR IGNORE INTO {0}(entity_id) SELECT node_id FROM {1};\nINSERT OR IGNORE INTO {2}(entity_id) SELECT "
        "edge_id FROM {3};\n",
        dirty_node_table(f), doomed_nodes, dirty_relationship_table(f), doomed_edges);
    // Only the triggers go; the id tables must survive for the flush to read. Later writes in the
    // same program are not recorded for this family.
    for (size_t i : kDropOrder) out += fmt::format("DROP TRIGGER IF EXISTS {}{};\n", prefix_of(f), kTriggers[i].suffix);
  }
  return out;
}

Status<EngineError> wrap_sidecar_dirty_tracking(Database& db, Program& program, IndexCatalogs assume) {
  IndexCatalogs present = DALQ_TRY(index_catalogs_present(db.conn()));
  present.fulltext = present.fulltext || assume.fulltext;
  present.vector = present.vector || assume.vector;
  if (present.fulltext) {
    // Checked while the program is put together, so the write is refused before any of it runs.
    if (!db.fulltext_root)
      return make_err(EngineError::invalid_query(
          "fulltext indexes require a file-backed database; in-memory databases cannot keep a full-text sidecar"));
    // The application runs after the commit, on the committed queue; inside
    // a host transaction the host's commit applies it. The write committed
    // whatever happens here: an index that cannot follow says so in its
    // state, and a replay that cannot run now leaves the queue for the next.
    op::NativeStep apply{[root = *db.fulltext_root](sqlite3* c) -> Status<std::string> {
      // Committed work is finished, never cut: a stop asked now is too late.
      const StopShield committed;
      if (in_autocommit(c)) (void)apply_fulltext_dirty(c, root);
      return Unit{};
    }};
    // The flush takes the commit's place and pushes it back by one, hence the + 2 for the step
    // after it. With begin, write, commit the commit is at 2: the flush goes to 2, the commit
    // moves to 3 and the apply step lands at 4.
    if (const std::optional<size_t> commit = last_commit(program)) {
      program.insert(program.begin() + static_cast<std::ptrdiff_t>(*commit),
                     op::Exec{dirty_tracking_flush_sql(IndexFamily::Fulltext)});
      program.insert(program.begin() + static_cast<std::ptrdiff_t>(*commit + 2), std::move(apply));
    } else {
      program.emplace_back(op::Exec{dirty_tracking_flush_sql(IndexFamily::Fulltext)});
      program.emplace_back(std::move(apply));
    }
    // Inserted last, because an op added near the front would shift the commit position used
    // above.
    program.insert(program.begin() + static_cast<std::ptrdiff_t>(after_first_begin(program)),
                   op::Exec{dirty_tracking_install_sql(IndexFamily::Fulltext)});
  }
  if (present.vector) {
    if (!db.vector_root)
      return make_err(EngineError::invalid_query(
          "vector indexes require a file-backed database; in-memory databases cannot keep a usearch sidecar"));
    // Looked up afresh, since the full-text insertions may have moved the commit.
    const std::optional<size_t> commit = last_commit(program);
    // Unlike the full-text step, this one hands its error back. The root is copied into the step,
    // which runs after this function has returned.
    auto ensure = [root = *db.vector_root, registry = db.embedder_registry](sqlite3* c) -> Status<std::string> {
      auto done = ensure_vector_indexes(c, root, registry);
      if (!done.ok()) return make_err(native_step_failure(done.error()));
      return Unit{};
    };
    // Once the commit has made the new sidecar files current, the ones they
    // replace go (inside a host transaction, at the host's commit).
    op::NativeStep sweep{[root = *db.vector_root](sqlite3* c) -> Status<std::string> {
      const StopShield committed;
      if (in_autocommit(c)) sweep_vector_sidecars_after_commit(c, root);
      return Unit{};
    }};
    // Inserting from back to front keeps the commit position valid for all three. The order
    // becomes flush, ensure, commit, sweep: the flush must fill the queue before ensure works from
    // it. When both families are present, the sweep also comes before the full-text apply step.
    if (commit) {
      program.insert(program.begin() + static_cast<std::ptrdiff_t>(*commit + 1), std::move(sweep));
      program.insert(program.begin() + static_cast<std::ptrdiff_t>(*commit), op::NativeStepStandaloneTx{ensure});
      program.insert(program.begin() + static_cast<std::ptrdiff_t>(*commit),
                     op::Exec{dirty_tracking_flush_sql(IndexFamily::Vector)});
    } else {
      program.emplace_back(op::Exec{dirty_tracking_flush_sql(IndexFamily::Vector)});
      // With no commit in the program, a host transaction may still be open. The step then does
      // nothing and the flushed queue rows stay for later.
      program.emplace_back(op::NativeStep{[ensure](sqlite3* c) -> Status<std::string> {
        if (!in_autocommit(c)) return Unit{};
        return ensure(c);
      }});
      program.emplace_back(std::move(sweep));
    }
    program.insert(program.begin() + static_cast<std::ptrdiff_t>(after_first_begin(program)),
                   op::Exec{dirty_tracking_install_sql(IndexFamily::Vector)});
  }
  return Unit{};
}

}  // namespace dalq
