// Binds tables: their names, DDL and column helpers, and the walk that finds
// the row fields an expression reads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/staged/stage_types.h"
#include "core/engine/ir/ir.h"

namespace dalq::staged {

// Alias -> fields read of it as row fields, both ordered by byte value.
using RowFieldRefs = std::map<std::string, std::set<std::string>>;

// "DROP TABLE IF EXISTS {t};\nCREATE TEMP TABLE {t}(\n  "__rn" INTEGER PRIMARY KEY, ...\n) WITHOUT ROWID;\n"
std::string binds_table_ddl(std::string_view table, const std::vector<BindsColumn>& columns);

// "{prefix}_{counter}"; the counter advances by one.
std::string numbered_name(std::uint64_t& counter, std::string_view prefix);

// The binds table a WITH projection fills for the next block.
std::string next_binds_table_name(std::string_view current);

// Adds (alias, field) for every RowField anywhere inside the expression.
template <class V>
void expr_row_fields(const ir::IRExprT<V>& e, RowFieldRefs& out);

extern template void expr_row_fields<ir::Slot>(const ir::ResExpr&, RowFieldRefs&);
extern template void expr_row_fields<ir::SymVar>(const ir::SymExpr&, RowFieldRefs&);

}  // namespace dalq::staged
