// Statements written with FOREACH or a unit CALL { } that are plainly an
// UNWIND statement, spelled as that statement.
#pragma once

#include "ql/analyzer/analyzed_tree.h"

namespace dalq {

// `FOREACH (x IN list | clauses)` alone, and `UNWIND list AS x CALL { WITH x
// clauses }` where the clauses only write, do exactly what `UNWIND list AS
// x clauses` does (the subquery runs over the UNWIND's rows, and nothing
// follows it): written so, they take the bulk write paths that UNWIND
// statements take. Any other statement comes back as it was.
ClauseList unwind_form(ClauseList&& clauses);

}  // namespace dalq
