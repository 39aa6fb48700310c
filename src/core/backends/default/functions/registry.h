// The SQL functions that give generated SQL the query language's semantics:
// one table of names, argument counts, flags and bodies, registered on every
// connection the database object opens.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>

#include "types/result.h"

namespace dalq {

inline constexpr int kSqlFnDeterministic = 0x800;   // SQLITE_DETERMINISTIC
inline constexpr int kSqlFnInnocuous = 0x200000;    // SQLITE_INNOCUOUS
// SQLITE_RESULT_SUBTYPE, for a function that sets a subtype on its result:
// SQLite versions that know the flag may refuse such a function without it;
// older ones have no such flag.
#ifdef SQLITE_RESULT_SUBTYPE
inline constexpr int kSqlFnResultSubtype = SQLITE_RESULT_SUBTYPE;
#else
inline constexpr int kSqlFnResultSubtype = 0;
#endif

using SqlScalarBody = void (*)(sqlite3_context*, int, sqlite3_value**);
using SqlStepBody = void (*)(sqlite3_context*, int, sqlite3_value**);
using SqlFinalBody = void (*)(sqlite3_context*);

struct SqlFunctionRegistration {
  const char* name;
  int arg_count;        // -1: any number
  int flags;            // kSqlFnDeterministic | kSqlFnInnocuous, or kSqlFnInnocuous alone;
                        // kSqlFnResultSubtype beside them for a result with a subtype
  bool aggregate;
  int operation;        // user data read by family bodies; -1 when the body has none
  SqlScalarBody scalar; // scalar body, or nullptr while it is not built
  SqlStepBody step;     // aggregate step and final, or nullptr while not built
  SqlFinalBody final;

  bool has_body() const { return aggregate ? (step != nullptr && final != nullptr) : scalar != nullptr; }
};

// Every registration in registration order, built or not.
std::span<const SqlFunctionRegistration> sql_function_table();

// Registers, in table order, every function whose body exists; stops at the
// first SQLite error and returns its text.
Status<std::string> register_sql_functions(sqlite3* db);

}  // namespace dalq
