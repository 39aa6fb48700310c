// Row sources of a Stage 3 fill: rows of input the host bound under a name
// (BIND) and UNWIND elements. Each row alias A is joined under the table
// alias row_join_alias(A) ("u_" and the name's piece, quoted); this unit
// writes the join text of bound sources and the SQL of a row field.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dalq {

struct Stage3RowSources {
  // UNWIND and BIND aliases of the block, in plan order.
  std::vector<std::string> row_aliases;
  // BIND alias -> the name the host bound the input under.
  std::map<std::string, std::string, std::less<>> bind_sources;
};

// The quoted table alias a fill joins the rows of row alias `alias` under:
// built from the name's piece, never from the name as written.
std::string row_join_alias(std::string_view alias);

// [A-Za-z_][A-Za-z0-9_]* after trimming blanks.
bool is_plain_identifier(std::string_view name);
// "__pad_v:{0}": the view through which a bound source is read. Its columns
// are "__rowid" (the bound row's rowid) and bind_pad_column(F) per field F
// the block reads: "f" and the field's piece (sql_name_part), quoted, which
// no field's column shares with another nor with "__rowid". The two views
// of a source differ right after "__pad_", so no source's view can be named
// as another's, whatever the host named them.
std::string bind_pad_column(std::string_view field);
std::string bind_pad_view_name(std::string_view source);
// "__pad_r:{0}": the view holding each bound row whole, as a map value in
// the column kBoundRowColumn beside its "__rowid".
std::string bound_row_view_name(std::string_view source);
inline constexpr const char* kBoundRowColumn = "__dalq_row";
// The whole bound row whose rowid is `rowid_sql`, read from the whole-row
// view of `source`: a map of every column of the source.
std::string bound_row_value_sql(std::string_view source, std::string_view rowid_sql);

// Join lines (each ending in "\n") of every row alias: bound sources through
// their pad view (by rowid when the seed carried the alias), values carried by
// the seed as a one-row subquery, and a comment line for UNWIND aliases, whose
// joins other routines place.
// Without the seed table's name a value the seed carries for an alias that is
// not a plain bound source can only be written as a subquery over "s", which
// SQLite cannot run (no correlated subqueries in FROM): callers with a seed
// use seeded_row_source_joins.
std::string row_source_joins(const Stage3RowSources& sources, bool has_seed,
                             const std::set<std::string, std::less<>>& seed_columns);
// The same over the seed table (empty name: no seed); a carried value is
// joined by the seed's row number from the seed table itself.
std::string seeded_row_source_joins(const Stage3RowSources& sources, std::string_view seed_table,
                                    const std::set<std::string, std::less<>>& seed_columns);
// "u_{alias}" with the column value: the alias's value column of the seed
// table, joined to the seed row "s".
std::string carried_row_value_join_sql(std::string_view seed_table, std::string_view alias);

// SQL of a field of a row alias. `alias` empty means the block's only row
// alias. Nothing when the alias is not a row alias of the block (or is
// ambiguous).
std::optional<std::string> unwind_row_field_sql(const Stage3RowSources& sources, std::string_view alias,
                                                std::string_view field);
// The same for a column name "alias__field" (split at the first "__"), or a
// bare field of the only row alias.
std::optional<std::string> unwind_row_field_sql_of_name(const Stage3RowSources& sources, std::string_view name);

// Field F of a row value held by `value_sql` (a map in any runtime or stored
// encoding, or JSON text): booleans come back as the boolean blobs, nested
// lists and maps as JSON value blobs, numbers and texts as themselves; NULL
// when the value is not a map or lacks the field.
std::string stage3_row_value_field_sql(std::string_view value_sql, std::string_view field);

}  // namespace dalq
