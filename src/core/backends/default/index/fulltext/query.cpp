#include "core/backends/default/index/fulltext/query.h"

#include <fmt/format.h>

#include "core/backends/default/index/fulltext/sidecar.h"
#include "core/backends/default/index/sidecar_roots.h"
#include "core/sqlite_handle.h"
#include "types/sql_quote.h"

namespace dalq {

Result<std::vector<fts::SearchHit>, std::string> search_fulltext_index(sqlite3* db, const std::string& root,
                                                                       std::string_view index_name,
                                                                       std::string_view query, uint64_t limit,
                                                                       EntityKind expected) {
  auto def = DALQ_TRY(load_fulltext_index_def(db, index_name));
  if (!def) return make_err(fmt::format("fulltext index '{}' does not exist", index_name));
  const bool external = DALQ_TRY(check_sidecar_identity(root, "fulltext", index_name));
  DALQ_TRY(validate_fulltext_index_def(*def));
  if (def->entity_kind != expected)
    return make_err(fmt::format("fulltext index '{}' indexes {}s, but this query expects a {} index", index_name,
                                entity_kind_word(def->entity_kind), entity_kind_word(expected)));
  const std::string dir = index_sidecar_dir(root, def->index_name);
  auto index = open_fulltext_index(dir, *def);
  if (!index.ok()) {
    if (external)
      return make_err(fmt::format(
          "{} index '{}' is unavailable because its local sidecar is invalid; reconciliation is required: {}",
          "fulltext", index_name, index.error()));
    // Ours to mend: the directory is rebuilt from the graph.
    DALQ_TRY(rebuild_fulltext_index(db, root, *def));
    DALQ_TRY(mark_fulltext_index_online(db, def->index_name));
    index = open_fulltext_index(dir, *def);
    if (!index.ok()) return make_err(index.error());
  }
  return index.value()->search(query, limit < 1 ? 1 : limit);
}

Status<std::string> query_fulltext_index(sqlite3* db, const std::string& root, std::string_view index_name,
                                         std::string_view query, uint64_t limit, EntityKind expected,
                                         const std::string& results_table) {
  const std::vector<fts::SearchHit> hits =
      DALQ_TRY(search_fulltext_index(db, root, index_name, query, limit, expected));
  const std::string table = quote_sql_ident(results_table);
  DALQ_TRY(exec_sql(db, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TEMP TABLE {0}(node_id INTEGER NOT NULL, score "
                                    "REAL NOT NULL);",
                                    table)));
  auto insert = DALQ_TRY(prepare_statement_sql(db, fmt::format("INSERT INTO {}(node_id, score) VALUES (?1, ?2)", table)));
  for (const fts::SearchHit& h : hits) {
    sqlite3_reset(insert.get());
    sqlite3_bind_int64(insert.get(), 1, h.id);
    sqlite3_bind_double(insert.get(), 2, static_cast<double>(h.score));
    DALQ_TRY(step_to_end(db, insert.get()));
  }
  return Unit{};
}

}  // namespace dalq
