// Change tracking around write programs. While a catalog holds an index, a
// write program carries, per index family, an install batch right after its
// first begin (two temp id tables and twelve temp triggers that record every
// node and relationship whose labels, type, existence or properties change)
// and a flush batch right before its last commit (the ids copied into the
// family's persistent queue, the temp objects dropped). The queue rows are
// part of the write's transaction, so a rollback takes them with the write;
// the sidecars are brought up to date from the queues: vector indexes right
// before the commit, full-text indexes right after it.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

struct Database;

enum class IndexFamily : uint8_t { Fulltext, Vector };

// The install and flush batches of a family.
const std::string& dirty_tracking_install_sql(IndexFamily family);
const std::string& dirty_tracking_flush_sql(IndexFamily family);

// The temp id tables the triggers fill ("__dalq_fts_dirty_node", ...).
const char* dirty_node_table(IndexFamily family);
const char* dirty_relationship_table(IndexFamily family);

// Which catalogs hold an index; failures read "failed to inspect fulltext
// catalog: ..." / "failed to inspect vector catalog: ...".
struct IndexCatalogs {
  bool fulltext = false;
  bool vector = false;
  bool any() const { return fulltext || vector; }
};
Result<IndexCatalogs, EngineError> index_catalogs_present(sqlite3* db);

// For a mass delete that collected its doomed ids in two tables (columns
// node_id and edge_id): copies them into the temp id tables of each family
// present and drops that family's triggers, so that the deletes that follow
// fire no trigger per row. Empty when neither family is present.
std::string detach_delete_queue_sql(const IndexCatalogs& present, std::string_view doomed_nodes,
                                    std::string_view doomed_edges);

// Puts the change tracking of the families whose catalogs hold indexes
// around a write program (unchanged without any). `assume` adds families
// regardless of the catalogs: a script whose earlier statement creates an
// index compiles its later writes before that index exists.
Status<EngineError> wrap_sidecar_dirty_tracking(Database& db, Program& program, IndexCatalogs assume = {});

}  // namespace dalq
