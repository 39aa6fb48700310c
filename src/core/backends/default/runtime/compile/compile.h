// Statement preparation and compilation: a Cypher text becomes one program of
// steps per statement. Parsed statements come from the database's statement
// cache; programs are compiled every time because they depend on the
// parameters, the dictionaries and the indexes of the moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/engine_error.h"
#include "core/query_params.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"

namespace dalq {

struct Database;

// What a statement (or a whole script) does to the graph; it picks the
// compile road and the transaction a script needs.
enum class AccessClass : uint8_t { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };

struct ScriptSummary {
  size_t statement_count = 0;
  size_t explain_count = 0;
  size_t explain_analyze_count = 0;
  AccessClass access_class = AccessClass::ReadOnly;
};

struct PreparedScript {
  std::vector<CompiledStatement> statements;
  ScriptSummary summary;
  // One statement whose steps take back their own work when they fail:
  // inside a host transaction it runs without a statement savepoint.
  bool undoes_itself = false;
};

// Parses (or takes from the cache) and compiles every statement of a text.
Result<PreparedScript, EngineError> prepare_statement(Database& db, const std::string& text,
                                                      const QueryParams& params);

Result<CompiledStatement, EngineError> compile_statement(Database& db, const AnalyzedStatement& stmt);
Result<Program, EngineError> compile_query(Database& db, const ClauseList& clauses);

// The read entry of SQL generation. Until the general read SELECT is there,
// only RETURN-only statements compile; other reads fail with "not supported
// yet" (InvalidQuery).
Result<Program, EngineError> lower_read_query(Database& db, const ClauseList& clauses);

// DALQ_SMALL_WRITE_FAST_PATH: unset or not UTF-8 is on; trimmed and
// lower-cased, "0", "false", "off" and "no" are off; anything else on.
bool small_write_fast_path_enabled();
bool small_write_fast_path_value_enabled(const char* value);

Status<EngineError> require_current_schema_for(const Database& db, std::string_view operation);

CompiledStatement read_select_program(std::string select_sql, std::vector<uint8_t> column_kinds);
CompiledStatement read_select_program_for_columns(std::string select_sql, size_t column_count);

// Access class of one statement for the script summary.
AccessClass statement_access_class(const AnalyzedStatement& stmt);
// Whether a statement of the text writes (its access class is not
// read-only), from the text's parse (taken from the statement cache when the
// text was seen before), or the text's parse error. A PRAGMA counts as a
// read here: it runs outside the transactions of statements, and one may be
// what lets writes run again (query_only).
Result<bool, EngineError> script_writes(Database& db, const std::string& text);

// The error of a statement kind whose compiler is not built yet.
EngineError not_supported_yet(std::string_view what);

}  // namespace dalq
