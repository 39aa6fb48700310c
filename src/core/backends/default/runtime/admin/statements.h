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
// Refuses, with a message that says why, a PRAGMA that would change the file's
// identity, weaken its integrity or undo the connection set-up.
Result<CompiledStatement, EngineError> compile_pragma(const AnalyzedStatement::Pragma& pragma);
Result<CompiledStatement, EngineError> compile_create_index(Database& db, const AnalyzedCommand::CreateIndex& cmd);
Result<CompiledStatement, EngineError> compile_drop_index(const Database& db, const AnalyzedCommand::Drop& cmd);
Result<CompiledStatement, EngineError> compile_vacuum_database(const Database& db);
CompiledStatement compile_migrate_database();

// The SQL of a PRAGMA statement: "PRAGMA name;" or "PRAGMA name=value;".
std::string pragma_sql(const AnalyzedStatement::Pragma& pragma);

// Name of a property index: the given name as written, else
// "idx_{np|ep}_{label}__{key}" with the label (or type) and key as written
// (the label between backticks where it could run into the "__"), one name
// per pair.
std::string property_index_name(const std::optional<std::string>& given, bool relationship,
                                std::string_view label_or_type, std::string_view property);

// A user's property index lives in SQL under the prefix below, which no
// index, table or trigger of the schema can carry (neither '=' nor ':'
// appears in them): no user name can name, collide with, drop or replace an
// object of the schema. Each index is one SQL index per part, the name
// (written so that SQLite's case-blind names keep names apart) followed by
// "_txt_full" (and "_num" for relationships). Files made before names were
// kept exactly hold user indexes under the earlier prefix and the name
// sanitised (ASCII lower case, '_' for every other character), or under the
// sanitised name and suffix alone; they are still found, replaced and
// dropped by any name written so.
inline constexpr const char* kUserIndexPrefix = "dalq_user_index=";
inline constexpr const char* kEarlierUserIndexPrefix = "dalq_user_index:";
std::string user_index_sql_name(std::string_view name, std::string_view suffix);

// One name names one index of any family: the family that holds `name`
// other than `family` ("property", "full-text" or "vector"), or none.
enum class NamedIndex : uint8_t { Property, Fulltext, Vector };
Result<std::optional<std::string>, std::string> index_name_taken_by_other_family(sqlite3* db, std::string_view name,
                                                                            NamedIndex family);
// "index '{name}' already exists as a {family} index".
std::string index_name_taken_message(std::string_view name, std::string_view family);

// What CREATE INDEX makes: the name, the entity kind, the key id.
struct PropertyIndexSpec {
  std::string name;
  bool relationship = false;
  int64_t key_id = 0;
  bool if_not_exists = false;
  std::string property;  // the key as written, for messages
};
// Makes the SQL indexes and their catalogue rows. A user index of that name
// (on any key) fails with "index '{name}' already exists", or, under IF NOT
// EXISTS, is kept as it is. So does a user index of another name on the same
// key of the same entity kind: the message names it.
Status<std::string> create_property_index_step(sqlite3* db, const PropertyIndexSpec& spec);

// Records an SQL index in dalq_index_meta for (kind, key), dropping the
// user index that held that entry under another name.
Status<std::string> register_property_index(sqlite3* db, std::string_view kind, int64_t key_id,
                                            std::string_view index_name);

// Drops the property indexes registered under a name (exactly that name,
// or, made by a file before names were kept exactly, under its sanitised
// form) with their catalogue rows, and the full-text and vector catalogue
// rows of that name. A name nothing has is no error, unless
// it names an object of the schema: that is refused.
Status<std::string> drop_index_step(sqlite3* db, std::string_view name, const std::optional<std::string>& fulltext_root,
                                    const std::optional<std::string>& vector_root);

}  // namespace dalq
