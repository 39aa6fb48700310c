// Directories a killed process leaves in a sidecar root: the directory of an
// index whose CREATE ... INDEX never committed (its catalog row rolled back
// with it), and the parts of a full-text build cut short
// ("{index directory}.part-{n}"). Opening the file removes them; nothing
// else in a root is touched (markers, files, names of another form).
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "types/result.h"

namespace dalq {

enum class SidecarFamily : uint8_t { Fulltext, Vector };

// Removes the directories of the root that belong to no index in the
// family's catalog. Run under the database's write lock, which every
// CREATE ... INDEX holds while it builds, so that a build another
// connection has under way is never taken for a leftover; when the lock
// cannot be had, or a directory cannot be removed, what is left waits for
// a later open. The caller has checked that no outside process owns the
// root.
Status<std::string> remove_leftover_index_dirs(sqlite3* db, const std::string& root, SidecarFamily family);

// Removes the parts of an earlier build of one full-text index, however
// many threads it had.
Status<std::string> remove_fulltext_build_parts(const std::string& root, std::string_view index_name);

}  // namespace dalq
