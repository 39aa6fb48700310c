// What of an error the host reads. The statements SQLite runs are ours, not
// the host's: a failure of one is told by what went wrong, never by the SQL
// text, the names of our tables and columns, or the values written into it
// (a parameter's text among them). SQLite names such things in its messages
// ("no such column: __binds_1.x", near "...": syntax error); those parts are
// cut out when the text leaves the library.
//
// DALQ_DEBUG_SQL (set, and not "0", "false", "off" or "no") keeps everything:
// the failing batch is appended after "--- SQL ---" and SQLite's messages
// stay whole. It is meant for the developer of a statement, never for texts
// a user of the host's program reads.
#pragma once

#include <string>
#include <string_view>

namespace dalq {

// Whether DALQ_DEBUG_SQL asks for the SQL in error texts (read on each call).
bool debug_sql_in_errors();

// The text as the host receives it: SQLite's names and quoted SQL fragments
// cut out of every message form of SQLite's that carries them, and anything
// from a line "--- SQL ---" on dropped. Texts of our own pass unchanged.
// With DALQ_DEBUG_SQL the text is returned as it is. Either way the names a
// statement wrote read as written (types/name_mark.h).
std::string host_error_text(std::string_view text);

}  // namespace dalq
