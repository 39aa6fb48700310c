// Full-text indexes on disk and their synchronisation with the graph: each
// index keeps an inverted index (inverted_index.h) in its directory under
// the full-text root. A write queues the ids it touched (change_tracking.h);
// after its commit the queue is replayed into every full-text index, and
// emptied only once every index took it, so a failed or interrupted replay
// is repeated by the next one.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/backends/default/index/catalogs.h"
#include "core/backends/default/index/fulltext/inverted_index.h"
#include "types/result.h"

namespace dalq {

// First failure wins: a blank name, no property, a blank property, an
// analyzer other than 'standard' or 'default'.
Status<std::string> validate_fulltext_index_def(const FulltextIndexDef& def);

// "*" among the properties: every property with a text value is indexed.
bool is_wildcard_fulltext_index(const FulltextIndexDef& def);

// Opens the index of a definition in its directory and checks that it has
// the definition's property fields ("open index: ...", "fulltext sidecar is
// missing property field '{0}'").
Result<std::unique_ptr<fts::InvertedIndex>, std::string> open_fulltext_index(const std::string& dir,
                                                                             const FulltextIndexDef& def);

// One entity's document: its text properties the index takes, in name
// order; empty when the entity is missing, fails the label or type filter
// or has no such text.
Result<fts::DocumentTexts, std::string> fulltext_document_text(sqlite3* db, const FulltextIndexDef& def, int64_t id);

// Recreates the index directory, indexes every entity of the kind, and
// marks the index ONLINE under the new commit's generation and stamp.
Status<std::string> rebuild_fulltext_index(sqlite3* db, const std::string& root, const FulltextIndexDef& def);

// Replays the full-text queue into every full-text index.
Status<std::string> apply_fulltext_dirty_queue(sqlite3* db, const std::string& root);

// At open: every index that does not open, or whose last commit is not the
// one the catalog records (its generation and stamp), is rebuilt (and
// marked FAILED, failing the open, when that fails); then the queue left by
// an interrupted replay is replayed. Nothing is done while an outside process claims the
// root (a required-identity marker).
Status<std::string> reconcile_fulltext_indexes(sqlite3* db, const std::string& root);

}  // namespace dalq
