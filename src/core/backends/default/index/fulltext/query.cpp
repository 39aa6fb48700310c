#include "core/backends/default/index/fulltext/query.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <unordered_map>

#include "core/backends/default/index/fulltext/sidecar.h"
#include "core/backends/default/index/sidecar_roots.h"
#include "core/connection_state.h"
#include "core/sqlite_handle.h"
#include "core/statement_pool.h"

namespace dalq {

// The full-text indexes a connection opened for queries, by index name: an
// index is opened once and searched by every later query while its catalog
// row (definition and generation) and its directory's last commit are the
// ones it was opened at. Every apply, rebuild or drop moves one of them.
struct FulltextReaders {
  // Opened indexes beyond this many are let go of all together: a
  // connection queries few indexes, and each holds open files.
  static constexpr size_t kCapacity = 16;
  // The catalog columns a definition is read from (index_name .. options_json).
  static constexpr int kDefColumns = 6;
  struct Entry {
    FulltextIndexDef def;
    // The definition's columns as stored: a query whose row reads the same
    // takes the definition kept here, without parsing its JSON columns again.
    std::array<std::string, kDefColumns> row;
    int64_t generation = 0;
    std::string dir;
    std::unique_ptr<fts::InvertedIndex> index;
  };
  std::unordered_map<std::string, Entry> by_name;
};

namespace {

constexpr const char* kCatalogRow =
    "SELECT index_name, entity_kind, labels_json, properties_json, analyzer, options_json, generation, state FROM "
    "dalq_fulltext_index_catalog WHERE index_name = ?1";

std::string_view column_view(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, col))) : std::string_view();
}

bool same_row(sqlite3_stmt* st, const FulltextReaders::Entry& e) {
  for (int i = 0; i < FulltextReaders::kDefColumns; ++i)
    if (column_view(st, i) != e.row[static_cast<size_t>(i)]) return false;
  return true;
}

FulltextReaders* readers_of(sqlite3* db) {
  auto state = connection_state(db);
  if (!state) return nullptr;
  if (!state->fulltext_readers) state->fulltext_readers = std::make_shared<FulltextReaders>();
  return state->fulltext_readers.get();
}

// The index's catalog row, read for this query: the definition (the kept
// reader's when its row reads the same, else parsed and checked now), its
// generation, and its columns as stored.
struct CatalogRow {
  FulltextIndexDef def;
  std::array<std::string, FulltextReaders::kDefColumns> row;
  int64_t generation = 0;
  bool failed = false;                     // state FAILED: the index missed writes
  FulltextReaders::Entry* kept = nullptr;  // current as far as the catalog tells
};

Result<std::optional<CatalogRow>, std::string> read_catalog_row(sqlite3* db, FulltextReaders* readers,
                                                                std::string_view name) {
  auto stmt = DALQ_TRY(PooledStatement::lend_fixed(connection_pool(db), db, kCatalogRow));
  sqlite3_stmt* st = stmt.get();
  DALQ_TRY(bind_text(db, st, 1, name));
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return std::optional<CatalogRow>{};
  if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  CatalogRow out;
  out.generation = sqlite3_column_int64(st, 6);
  out.failed = column_view(st, 7) == "FAILED";
  if (readers) {
    auto at = readers->by_name.find(std::string(name));
    if (at != readers->by_name.end() && at->second.generation == out.generation && same_row(st, at->second))
      out.kept = &at->second;
  }
  if (!out.kept) {
    out.def = DALQ_TRY(read_fulltext_index_catalog_row(st));
    for (int i = 0; i < FulltextReaders::kDefColumns; ++i) out.row[static_cast<size_t>(i)] = column_view(st, i);
  }
  return std::optional<CatalogRow>{std::move(out)};
}

// The index opened for this query: the connection's kept one when it is
// still current, else opened now (and kept), or first rebuilt from the
// graph when `rebuild` says the index as it stands cannot serve. The row
// then names the opened index (its kept entry, its generation).
Result<fts::InvertedIndex*, std::string> open_for_query(sqlite3* db, FulltextReaders* readers,
                                                        const std::string& root, CatalogRow& row, bool external,
                                                        bool rebuild, std::unique_ptr<fts::InvertedIndex>& unkept) {
  const std::string dir = index_sidecar_dir(root, row.kept ? row.kept->def.index_name : row.def.index_name);
  if (row.kept) {
    if (!rebuild && row.kept->dir == dir && row.kept->index->unchanged_on_disk()) return row.kept->index.get();
    // Opened again below from the definition, which is the kept one.
    row.def = row.kept->def;
    row.row = row.kept->row;
    row.kept = nullptr;
  }
  // What the reader it replaces learnt of the documents' ids goes over to
  // the new one (which keeps it only if it reads the same index).
  std::shared_ptr<fts::DocumentIds> learnt;
  if (readers) {
    auto at = readers->by_name.find(row.def.index_name);
    if (at != readers->by_name.end()) {
      if (at->second.index) learnt = at->second.index->document_ids();
      readers->by_name.erase(at);
    }
  }
  Result<std::unique_ptr<fts::InvertedIndex>, std::string> index =
      rebuild ? Result<std::unique_ptr<fts::InvertedIndex>, std::string>(make_err(std::string()))
              : open_fulltext_index(dir, row.def);
  if (!index.ok()) {
    if (external)
      return make_err(fmt::format(
          "{} index '{}' is unavailable because its local sidecar is invalid; reconciliation is required: {}",
          "fulltext", row.def.index_name, index.error()));
    // Ours to mend: the directory is rebuilt from the graph.
    DALQ_TRY(rebuild_fulltext_index(db, root, row.def));
    index = open_fulltext_index(dir, row.def);
    if (!index.ok()) return make_err(index.error());
    ++row.generation;  // marking it online moved the catalog's generation
    row.failed = false;
  }
  index.value()->take_over_document_ids(std::move(learnt));
  if (!readers) {
    unkept = std::move(index.value());
    return unkept.get();
  }
  if (readers->by_name.size() >= FulltextReaders::kCapacity) readers->by_name.clear();
  FulltextReaders::Entry& e = readers->by_name[row.def.index_name];
  e.def = row.def;
  e.row = row.row;
  e.generation = row.generation;
  e.dir = dir;
  e.index = std::move(index.value());
  row.kept = &e;
  return e.index.get();
}

}  // namespace

Result<std::vector<fts::SearchHit>, std::string> search_fulltext_index(sqlite3* db, const std::string& root,
                                                                       std::string_view index_name,
                                                                       std::string_view query, uint64_t limit,
                                                                       EntityKind expected, fts::SearchOrder order) {
  FulltextReaders* readers = readers_of(db);
  auto row = DALQ_TRY(read_catalog_row(db, readers, index_name));
  if (!row) return make_err(fmt::format("fulltext index '{}' does not exist", index_name));
  const bool external = DALQ_TRY(check_sidecar_identity(root, "fulltext", index_name));
  // A kept reader's definition was checked when it was read.
  if (!row->kept) DALQ_TRY(validate_fulltext_index_def(row->def));
  const EntityKind kind = row->kept ? row->kept->def.entity_kind : row->def.entity_kind;
  if (kind != expected)
    return make_err(fmt::format("fulltext index '{}' indexes {}s, but this query expects a {} index", index_name,
                                entity_kind_word(kind), entity_kind_word(expected)));
  // A FAILED index missed writes: it is rebuilt before it answers (unless
  // an outside process owns it).
  std::unique_ptr<fts::InvertedIndex> unkept;
  fts::InvertedIndex* index =
      DALQ_TRY(open_for_query(db, readers, root, *row, external, row->failed && !external, unkept));
  auto hits = index->search(query, limit < 1 ? 1 : limit, order);
  if (hits.ok()) return std::move(hits).value();
  if (hits.error().kind == fts::IndexFailure::Kind::BadQuery) return make_err(std::move(hits.error().text));
  if (external)
    return make_err(fmt::format(
        "{} index '{}' is unavailable because its local sidecar is invalid; reconciliation is required: {}",
        "fulltext", index_name, hits.error().text));
  // The index opened but cannot be read as it stands (a damaged table):
  // rebuilt from the graph and searched once more.
  index = DALQ_TRY(open_for_query(db, readers, root, *row, external, true, unkept));
  auto again = index->search(query, limit < 1 ? 1 : limit, order);
  if (!again.ok()) return make_err(std::move(again.error().text));
  return std::move(again).value();
}

Status<std::string> query_fulltext_index(sqlite3* db, const std::string& root, std::string_view index_name,
                                         std::string_view query, uint64_t limit, EntityKind expected,
                                         std::string_view results_table, ResultsTableUse use,
                                         ResultValues values, fts::SearchOrder order) {
  const std::vector<fts::SearchHit> hits =
      DALQ_TRY(search_fulltext_index(db, root, index_name, query, limit, expected, order));
  std::vector<ResultRow> rows;
  rows.reserve(hits.size());
  for (const fts::SearchHit& h : hits) rows.emplace_back(h.id, static_cast<double>(h.score));
  return write_results_table(db, results_table, use, rows, values);
}

}  // namespace dalq
