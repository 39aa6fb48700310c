// Wrappers every compiled query program passes through: the cleanup step
// that drops temp objects an interrupted statement left behind, and the
// statement clock.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/statement_pool.h"
#include "types/result.h"

namespace dalq {

// The prefixes of temp objects that a failed statement may leave behind.
const std::vector<std::string>& temp_object_prefixes();

// Drops every temp table and view whose name starts with one of the prefixes.
// The listing query is lent by `pool` when one is given (it runs before every
// write).
Status<std::string> drop_leftover_temp_objects_step(sqlite3* db, const std::vector<std::string>& prefixes,
                                                    const std::shared_ptr<StatementPool>& pool = nullptr);

// Puts a NativeStep running drop_leftover_temp_objects_step in front.
void prepend_temp_cleanup_step(Program& program, std::shared_ptr<StatementPool> pool = nullptr);

// True when the SQL of any step names a clock table.
bool program_uses_clock_tables(const Program& program);
bool sql_uses_clock_tables(std::string_view sql);

// The batch that records this statement's clock and, when missing, the
// transaction clock.
extern const char* const kClockPreludeSql;

// Inserts the clock batch so that every step that reads a clock sees this
// statement's reading: right after the first begin step, or earlier, right
// before the first step that reads a clock when that step comes before any
// begin step. A Commit drops the transaction clock, so after every Commit
// that is followed by a clock-reading step the transaction clock is put back
// (from the statement clock) before that step.
void add_clock_prelude(Program& program);

}  // namespace dalq
