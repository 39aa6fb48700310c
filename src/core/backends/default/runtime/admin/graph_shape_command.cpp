/*
 * Turns SHOW CURRENT GRAPH SHAPE into a program of SQL over the graph-shape statistics tables. The
 * YIELD part is first resolved into pairs of column and output name, which both ways of compiling
 * share. Without WHERE or RETURN the answer is one SELECT over a union of four branches. With
 * either of them, that SELECT fills a temporary table, and the rest is compiled by the staged
 * pipeline as clauses that read the table, so the op that fills it has to come first in the
 * program.
 */
#include "core/backends/default/runtime/admin/graph_shape_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/compile/staged_bridge.h"
#include "core/bound_input.h"
#include "core/database.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

constexpr int kMinimumShapeSchema = 5;
// One fixed name for every run, which is why the program drops the table before it creates it.
constexpr const char* kRowsTable = kGraphShapeRowsTable;
// The engine's own name for a shape row: two underscores, like every name
// the engine makes, so that no name the command writes meets it.
constexpr const char* kRowVariable = "__shape_row";

std::string all_column_names() {
  std::string out;
  for (const char* c : kGraphShapeColumns) out += (out.empty() ? "" : ", ") + std::string(c);
  return out;
}

// The match is exact, case included: Owner_Count is not a known column.
bool known_column(std::string_view name) {
  for (const char* c : kGraphShapeColumns)
    if (name == c) return true;
  return false;
}

// The eighteen columns of one branch of the shape union, in their order.
struct ShapeBranch {
  // Spliced in between single quotes, so it must be a plain word. The strings after it are SQL
  // expressions and go in unquoted; an empty one stands for NULL.
  const char* element_kind;
  std::string element_name, source_label, target_label, property_name, observed_type, required, owner_count,
      present_count, missing_count, storage_class, tag;
  // Must end with a newline, because the union template puts UNION ALL straight after it.
  std::string from;
};

// UNION ALL pairs columns by position, so all branches go through this one template and can't fall
// out of order. Five columns (declared_type, unique, key, status, detail) are NULL in every
// branch. "unique" and "key" are SQL keywords and therefore quoted.
std::string branch_sql(const ShapeBranch& b) {
  const auto v = [](const std::string& s) { return s.empty() ? std::string("NULL") : s; };
  return fmt::format(
      "  SELECT 'shape' AS surface, '{0}' AS element_kind, {1} AS element_name, {2} AS source_label, {3} AS "
      "target_label, {4} AS property_name, NULL AS declared_type, {5} AS observed_type, {6} AS required, NULL AS "
      "{7}, NULL AS {8}, {9} AS owner_count, {10} AS present_count, {11} AS missing_count, NULL AS status, NULL AS "
      "detail, {12} AS storage_class, {13} AS tag\n{14}",
      b.element_kind, v(b.element_name), v(b.source_label), v(b.target_label), v(b.property_name),
      v(b.observed_type), v(b.required), quote_sql_ident("unique"), quote_sql_ident("key"), v(b.owner_count),
      v(b.present_count), v(b.missing_count), v(b.storage_class), v(b.tag), b.from);
}

// Clauses that bind each materialised shape row and hand the yielded
// columns, under their names, to the WHERE and RETURN of the command.
ClauseList shape_query_clauses(const AnalyzedCommand::ShowCurrentGraphShape& cmd,
                               const std::vector<std::pair<std::string, std::string>>& projection) {
  ClauseList clauses;
  // The rows table is read as a bound table: a text would be one row
  // holding the text.
  std::vector<AnalyzedExpr> table;
  table.emplace_back(ValueE{StringV{kRowsTable}});
  clauses.emplace_back(Clause::Unwind{AnalyzedExpr(FunctionE{"BIND", std::move(table), false}), kRowVariable});
  Clause::With with;
  std::vector<AnalyzedExpr> names;
  // Each pair becomes one item, property column of the row variable AS name. After this WITH only
  // the output names are in scope: for YIELD owner_count AS n the later clauses see n, not
  // owner_count.
  for (const auto& [column, name] : projection) {
    GeneralOp::PropertyAccess access{AnalyzedExpr(VarE{kRowVariable}), AnalyzedExpr(VarE{column})};
    with.exprs.emplace_back(AliasE{AnalyzedExpr(GeneralOpE{GeneralOp{std::move(access)}}), name});
    names.emplace_back(VarE{name});
  }
  clauses.emplace_back(std::move(with));
  if (cmd.where_) {
    // The WHERE sits on a second WITH because the names it uses are bound by the first. A WITH
    // passes on only what it lists, so all the names are listed again.
    Clause::With filtered;
    filtered.exprs = names;
    filtered.where_ = *cmd.where_;
    clauses.emplace_back(std::move(filtered));
  }
  if (cmd.projection) {
    // RETURN * is the yielded columns, in their order, under their names.
    Clause::Return ret = *cmd.projection;
    // The RETURN is copied and only its expressions are rebuilt, so whatever else it carries is
    // kept. A star skips names already in the list: with a and b yielded, RETURN b, * gives b, a.
    std::vector<AnalyzedExpr> items;
    for (auto& item : ret.exprs) {
      const auto* v = std::get_if<VarE>(&item.v);
      if (v && v->name == "*") {
        for (const auto& n : names)
          if (std::find(items.begin(), items.end(), n) == items.end()) items.push_back(n);
      } else {
        items.push_back(std::move(item));
      }
    }
    ret.exprs = std::move(items);
    clauses.emplace_back(std::move(ret));
  } else {
    Clause::Return ret;
    ret.exprs = names;
    clauses.emplace_back(std::move(ret));
  }
  return clauses;
}

}  // namespace

// Both arguments are SQL expressions, not values. The tag counts only for the class 'blob': tag
// '10' gives DATE, a tag not listed gives BLOB. Any other class not listed comes out in upper
// case, and a NULL class gives NULL. Tags '00' and '01' both read BOOLEAN, yet their statistics
// rows are not merged, so one property can show two BOOLEAN rows.
std::string observed_type_sql(std::string_view storage_class, std::string_view tag) {
  return fmt::format(
      "CASE {0} WHEN 'integer' THEN 'INTEGER' WHEN 'real' THEN 'FLOAT' WHEN 'text' THEN 'STRING' WHEN 'null' THEN "
      "'NULL' WHEN 'blob' THEN CASE {1} WHEN '00' THEN 'BOOLEAN' WHEN '01' THEN 'BOOLEAN' WHEN '02' THEN 'BYTES' "
      "WHEN '03' THEN 'JSON' WHEN '10' THEN 'DATE' WHEN '11' THEN 'LOCAL_TIME' WHEN '12' THEN 'ZONED_TIME' WHEN "
      "'13' THEN 'LOCAL_DATETIME' WHEN '14' THEN 'ZONED_DATETIME' WHEN '15' THEN 'DURATION' WHEN '20' THEN 'POINT' "
      "WHEN '21' THEN 'GEOMETRY' WHEN '22' THEN 'GEOGRAPHY' WHEN '30' THEN 'LIST' WHEN '31' THEN 'LIST<STRING>' "
      "WHEN '36' THEN 'LIST<BOOLEAN>' WHEN '37' THEN 'LIST<INTEGER>' WHEN '38' THEN 'LIST<FLOAT>' WHEN '32' THEN "
      "'MAP' WHEN '40' THEN 'VECTOR' ELSE 'BLOB' END ELSE upper({0}) END",
      storage_class, tag);
}

// The list is spliced in as it stands, so the caller must quote the column names. The ORDER BY may
// use columns of the shape that the list leaves out.
std::string graph_shape_select(std::string_view select_list) {
  // A key is required when its count over all observed types equals the number of owners. With 10
  // owners, 7 integers and 3 texts, the sum is 10 and both rows say X'01' with 0 missing; with 7
  // and 2 both say X'00' with 1 missing. present_count stays per type, 7 and 2. {0} is the alias
  // of the key counts, {1} that of the scope.
  const std::string required = "CASE WHEN {0}.key_present_count = {1}.owner_count THEN X'01' ELSE X'00' END";
  // The LEFT JOIN keeps a scope whose label id has no label_type row; its element_name is then
  // NULL.
  ShapeBranch node_scope{"node", "lt.type", "", "", "", "", "", "ns.owner_count", "", "", "", "",
                         "  FROM graph_shape_node_scope ns\n  LEFT JOIN label_type lt ON lt.id = ns.label_id\n"};
  // The relationship type must exist in edge_type or the row is dropped, while an endpoint id
  // without a label still gives a row, with a NULL label.
  ShapeBranch edge_scope{"relationship", "et.type", "sl.type", "tl.type", "", "", "", "es.owner_count", "", "", "",
                         "",
                         "  FROM graph_shape_edge_scope es\n  JOIN edge_type et ON et.id = es.type_id\n"
                         "  LEFT JOIN label_type sl ON sl.id = es.source_label_id\n"
                         "  LEFT JOIN label_type tl ON tl.id = es.target_label_id\n"};
  // One row per label, key, storage class and tag as the statistics hold them. npkc brings the sum
  // over the key's types, noc the owners of the label. An empty tag is shown as NULL.
  ShapeBranch node_prop{"node_property", "lt.type", "", "", "kd.name", observed_type_sql("nptc.storage_class", "nptc.tag"),
                        fmt::format(fmt::runtime(required), "npkc", "noc"), "noc.owner_count", "nptc.present_count",
                        "noc.owner_count - npkc.key_present_count", "nptc.storage_class", "NULLIF(nptc.tag, '')",
                        "  FROM graph_shape_node_property nptc\n"
                        "  JOIN node_prop_key_counts npkc ON npkc.label_id = nptc.label_id AND npkc.key_id = "
                        "nptc.key_id\n"
                        "  JOIN graph_shape_node_scope noc ON noc.label_id = nptc.label_id\n"
                        "  JOIN key_dict kd ON kd.id = nptc.key_id\n"
                        "  LEFT JOIN label_type lt ON lt.id = nptc.label_id\n"};
  // The scope here is type, source label and target label together, so a property can be required
  // between one pair of labels and not between another. Both joins must match all three ids, else
  // counts of other scopes would multiply the rows.
  ShapeBranch edge_prop{"relationship_property", "et.type", "sl.type", "tl.type", "kd.name",
                        observed_type_sql("eptc.storage_class", "eptc.tag"),
                        fmt::format(fmt::runtime(required), "epkc", "eoc"), "eoc.owner_count", "eptc.present_count",
                        "eoc.owner_count - epkc.key_present_count", "eptc.storage_class", "NULLIF(eptc.tag, '')",
                        "  FROM graph_shape_edge_property eptc\n"
                        "  JOIN edge_prop_key_counts epkc ON epkc.type_id = eptc.type_id AND epkc.source_label_id = "
                        "eptc.source_label_id AND epkc.target_label_id = eptc.target_label_id AND epkc.key_id = "
                        "eptc.key_id\n"
                        "  JOIN graph_shape_edge_scope eoc ON eoc.type_id = eptc.type_id AND eoc.source_label_id = "
                        "eptc.source_label_id AND eoc.target_label_id = eptc.target_label_id\n"
                        "  JOIN edge_type et ON et.id = eptc.type_id\n"
                        "  JOIN key_dict kd ON kd.id = eptc.key_id\n"
                        "  LEFT JOIN label_type sl ON sl.id = eptc.source_label_id\n"
                        "  LEFT JOIN label_type tl ON tl.id = eptc.target_label_id\n"};
  // The two count tables add up each key over its types before the branches join them. Sorting
  // puts scopes before properties and nodes before relationships in each; COALESCE makes a NULL
  // sort like an empty text.
  return fmt::format(
      "WITH node_prop_key_counts AS (\n"
      "  SELECT label_id, key_id, SUM(present_count) AS key_present_count\n"
      "  FROM graph_shape_node_property\n  GROUP BY label_id, key_id\n),\n"
      "edge_prop_key_counts AS (\n"
      "  SELECT type_id, source_label_id, target_label_id, key_id, SUM(present_count) AS key_present_count\n"
      "  FROM graph_shape_edge_property\n  GROUP BY type_id, source_label_id, target_label_id, key_id\n),\n"
      "shape AS (\n{0}  UNION ALL\n{1}  UNION ALL\n{2}  UNION ALL\n{3})\n"
      "SELECT {4}\nFROM shape\nORDER BY CASE element_kind WHEN 'node' THEN 0 WHEN 'relationship' THEN 1 WHEN "
      "'node_property' THEN 2 WHEN 'relationship_property' THEN 3 ELSE 4 END, COALESCE(element_name, ''), "
      "COALESCE(source_label, ''), COALESCE(target_label, ''), COALESCE(property_name, ''), COALESCE(observed_type, "
      "''), COALESCE(storage_class, ''), COALESCE(tag, '')",
      branch_sql(node_scope), branch_sql(edge_scope), branch_sql(node_prop), branch_sql(edge_prop), select_list);
}

Result<std::vector<std::pair<std::string, std::string>>, EngineError> graph_shape_projection(
    const AnalyzedCommand::ShowCurrentGraphShape& cmd) {
  std::vector<std::pair<std::string, std::string>> out;
  if (std::holds_alternative<std::monostate>(cmd.yield)) {
    for (const char* c : {"element_kind", "element_name", "property_name", "observed_type", "owner_count",
                          "present_count", "missing_count"})
      out.emplace_back(c, c);
  } else if (std::holds_alternative<AnalyzedCommand::YieldAll>(cmd.yield)) {
    for (const char* c : kGraphShapeColumns) out.emplace_back(c, c);
  } else {
    // Items keep their order and may repeat a column: YIELD tag AS a, tag AS b gives two pairs.
    for (const AnalyzedCommand::YieldItem& item : std::get<std::vector<AnalyzedCommand::YieldItem>>(cmd.yield)) {
      if (!known_column(item.name))
        return make_err(EngineError::invalid_query(
            fmt::format("unknown SHOW CURRENT GRAPH SHAPE yield column '{}'; available columns are: {}", item.name,
                        all_column_names())));
      out.emplace_back(item.name, item.alias ? *item.alias : item.name);
    }
  }
  return out;
}

Result<CompiledStatement, EngineError> compile_show_graph_shape(Database& db,
                                                                const AnalyzedCommand::ShowCurrentGraphShape& cmd) {
  // Checked before the YIELD items, so that an older database gets the advice to migrate even if a
  // column name is wrong too.
  if (db.schema_version < kMinimumShapeSchema)
    return make_err(EngineError::invalid_query(fmt::format(
        "SHOW CURRENT GRAPH SHAPE requires Dalq database schema version {}; current database schema version is {}. "
        "Run MIGRATE DATABASE to upgrade before introspecting graph shape.",
        kMinimumShapeSchema, db.schema_version)));
  const auto projection = DALQ_TRY(graph_shape_projection(cmd));
  // With no WHERE or RETURN the renaming is done by SQL aliases and no temporary table is needed.
  // The column count handed on must equal the number of items in the list, one per pair.
  if (!cmd.where_ && !cmd.projection) {
    std::string list;
    for (const auto& [column, name] : projection)
      list += (list.empty() ? "" : ", ") + quote_sql_ident(column) + " AS " + quote_sql_ident(name);
    return read_select_program_for_columns(graph_shape_select(list), projection.size());
  }
  // The yielded columns are materialised once; the rest of the statement
  // reads them as the properties of one row variable.
  std::string list;
  // A column yielded twice is stored once, since the clauses look it up by its own name:
  // owner_count AS a, owner_count AS b reads one table column for both. The output names do not
  // appear in the table.
  std::set<std::string> seen;
  for (const auto& [column, name] : projection)
    if (seen.insert(column).second) list += (list.empty() ? "" : ", ") + quote_sql_ident(column);
  Program program;
  // The DROP clears a table left by a run that did not get as far as releasing its result; without
  // it the CREATE would fail.
  program.emplace_back(op::Exec{fmt::format("DROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0} AS\n{1};",
                                            quote_sql_ident(kRowsTable), graph_shape_select(list))});
  Program rest = DALQ_TRY(compile_staged_pipeline(db, shape_query_clauses(cmd, projection)));
  // Appended after the Exec op, as these ops read the table it creates.
  for (Op& op : rest) program.push_back(std::move(op));
  // The materialised rows go once the result is released.
  for (auto it = program.rbegin(); it != program.rend(); ++it)
    if (std::holds_alternative<op::YieldSelect>(it->v)) {
      // The search runs from the back, so the drop hangs on the last YieldSelect, and the table
      // outlives the ops before it.
      std::get<op::YieldSelect>(it->v).drop_tables.emplace_back(kRowsTable);
      break;
    }
  return CompiledStatement{std::move(program), false};
}

}  // namespace dalq
