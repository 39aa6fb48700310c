// Administrative statements: fixed step programs that do not go through query
// lowering (ANALYZE, PRAGMA, property indexes, DROP INDEX, VACUUM DATABASE,
// MIGRATE DATABASE).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

struct Database;

Result<CompiledStatement, EngineError> compile_analyze(const Database& db);
CompiledStatement compile_pragma(const AnalyzedStatement::Pragma& pragma);
Result<CompiledStatement, EngineError> compile_create_index(Database& db, const AnalyzedCommand::CreateIndex& cmd);
Result<CompiledStatement, EngineError> compile_drop_index(const Database& db, const AnalyzedCommand::Drop& cmd);
Result<CompiledStatement, EngineError> compile_vacuum_database(const Database& db);
CompiledStatement compile_migrate_database();

// The SQL of a PRAGMA statement: "PRAGMA name;" or "PRAGMA name=value;".
std::string pragma_sql(const AnalyzedStatement::Pragma& pragma);

// Name of a property index: the given name, else "idx_{np|ep}_{label}_{key}",
// sanitised to ASCII lower-case letters, digits and "_".
std::string property_index_name(const std::optional<std::string>& given, bool relationship,
                                std::string_view label_or_type, std::string_view property);

// Records an SQL index in dalq_index_meta for (kind, key). The index that
// held that entry under another name is dropped, so that replacing an index
// leaves nothing behind. A name already registered for another key is left
// alone (CREATE INDEX IF NOT EXISTS kept that index; nothing was created).
Status<std::string> register_property_index(sqlite3* db, std::string_view kind, int64_t key_id,
                                            std::string_view index_name, bool if_not_exists);

// Drops the property indexes registered under a name (sanitised like the
// names CREATE INDEX gives) with their catalogue rows, and the full-text and
// vector catalogue rows of that name. A name nothing has is no error.
Status<std::string> drop_index_step(sqlite3* db, std::string_view name, const std::optional<std::string>& fulltext_root,
                                    const std::optional<std::string>& vector_root);

}  // namespace dalq
