// The names a statement's user wrote, and the one form they take inside the
// staged pipeline. The binds tables keep a block's variables in columns named
// after them ("{name}", "{name}__id", "{name}__{field}", beside "__rn"), and
// SQLite compares column names without regard to ASCII case: names as written
// would meet each other there (x and X, n and n__id) and meet the pipeline's
// own columns (__rn). Every name the user wrote is therefore carried as
// "v" + sql_name_part(name) inside the pipeline: a-z and 0-9 only, never two
// underscores in a row, so no two names meet and every "__" suffix is the
// pipeline's own. The user's names come back where the user reads them: the
// RETURN columns and error messages.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"

namespace dalq::staged {

using UserNames = std::set<std::string, std::less<>>;

// Every variable, alias, iterator and procedure output name the clauses
// bind or read, EXISTS bodies included; property keys, labels, types and
// parameter names are data and not among them.
UserNames written_names(const ClauseList& clauses);

// Whether a single SELECT could not keep the names apart from each other:
// two that differ in ASCII case only (SQLite takes x and X for one column
// name). From its own names they are kept apart already: a written name never
// begins with two underscores past the front end (types/name_mark.h).
bool names_need_own_columns(const UserNames& names);

// "v" + sql_name_part(name).
std::string internal_name(std::string_view name);

// The binds column holding key `field` of the row or variable `alias`:
// "{alias}__f" + sql_name_part(field), a column of its own apart from the
// alias's own columns ("{alias}__value", "{alias}__id") and from every
// other key, also one that differs in case only. A marker of the whole
// value ("value", "__value", "__self", "") keeps the form "{alias}__{field}".
std::string row_field_column(std::string_view alias, std::string_view field);
// The key whose column `column` is among the columns of `alias`; none for
// any other column.
std::optional<std::string> key_of_row_field_column(std::string_view column, std::string_view alias);
// The alias and field of a column "{alias}__{rest}" (cut at the first
// "__"): the key of a key's column, any other rest as it stands.
std::optional<std::pair<std::string, std::string>> split_row_field_column_name(std::string_view column);

// The error with every internal name of a written name in its message
// written as the user wrote it.
EngineError with_written_names(EngineError e, const UserNames& names);

}  // namespace dalq::staged
