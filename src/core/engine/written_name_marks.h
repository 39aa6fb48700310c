// The one seam where the names a statement wrote take the form they are
// carried in past the front end (types/name_mark.h): every variable, alias,
// iterator, path, pattern element, UNWIND and procedure output name that
// begins with two underscores is marked, the same everywhere, so that what
// referred to what still does. Property keys, labels, types, parameter and
// function names are no such names and stay as written.
#pragma once

#include "ql/analyzer/analyzed_tree.h"

namespace dalq {

// Run once per statement, right after analysis and the depth check.
void mark_written_names(AnalyzedStatement& st);

}  // namespace dalq
