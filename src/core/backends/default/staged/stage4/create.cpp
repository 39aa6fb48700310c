/*
 * Builds the SQLite statements for one CREATE clause and appends them to a Program; nothing is
 * executed here. stage4_emit_create makes a CreateEmitter, which emits the nodes first and the
 * relationships after them, because endpoints read ids that the node steps leave in temp tables or
 * in the binds table. The pattern is created per row of the binds table, and __rn ties a row to
 * what was created for it. New ids are computed from last_insert_rowid() and a row count, so the
 * order of the emitted inserts matters. With graph_shape set, count deltas by label are written
 * too.
 */
#include "core/backends/default/staged/stage4/create.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/label_groups.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

using lower::CreateNode;
using lower::CreateNodeRef;
using lower::CreateRelationship;

// Both maps are treated as one key space, so {a: 1, a: x} fails even though the first value is a
// literal and the second an expression. The set stores views, so check must be given strings owned
// by the maps, which outlive the call, and not temporaries.
template <class Props, class ExprProps>
Status<EngineError> check_duplicate_keys(const Props& literal, const ExprProps& exprs, const char* what) {
  std::set<std::string_view> seen;
  auto check = [&](const std::string& key) -> Status<EngineError> {
    if (!seen.insert(key).second)
      return make_err(EngineError::invalid_query(fmt::format("duplicate key '{}' in CREATE {} property map", key, what)));
    return Unit{};
  };
  for (const auto& [k, v] : literal) DALQ_TRY(check(k));
  for (const auto& [k, v] : exprs) DALQ_TRY(check(k));
  return Unit{};
}

// In trigger mode this drops the two triggers so that the inserts that follow do not fire them;
// the emitter writes its own delta rows when graph_shape is set. It has to be matched by
// push_trigger_resume with the same pair once the inserts are done. Outside trigger mode both are
// no-ops.
void push_trigger_suspend(const Stage4Context& ctx, Program& steps, GraphShapeTrigger a, GraphShapeTrigger b) {
  if (!ctx.trigger_mode) return;
  push_exec(steps, "\n" + graph_shape_trigger_drop_one_sql(a) + graph_shape_trigger_drop_one_sql(b));
}

// Recreates the pair dropped by push_trigger_suspend. Pushed too early, the remaining property
// inserts of the same declaration would fire the trigger again.
void push_trigger_resume(const Stage4Context& ctx, Program& steps, GraphShapeTrigger a, GraphShapeTrigger b) {
  if (!ctx.trigger_mode) return;
  push_exec(steps, "\n" + graph_shape_trigger_sql(a) + "\n\n" + graph_shape_trigger_sql(b) + "\n");
}

// Built once and reused, since the text does not vary. It is tied to the alias np, so it fits only
// queries that name node_property that way, as node_property_delta_sql does.
const std::string& tag_of_np() {
  static const std::string s = graph_shape_tag_sql("np.value");
  return s;
}

// The node-property delta of new nodes: their property rows (of the written
// keys) counted under the labels of `group` (an SQL expression over m).
std::string node_property_delta_sql(std::string_view new_nodes, std::string_view key_list, std::string_view group) {
  // An empty key_list leaves the filter out, so the count covers every property of the new nodes;
  // literal_batch uses it that way. With "4, 9" the join gains AND np.key_id IN (4, 9).
  const std::string key_filter = key_list.empty() ? "" : fmt::format("\n AND np.key_id IN ({})", key_list);
  // The counts are read back from node_property, so this has to run after the property insert and
  // before new_nodes is dropped. The label join repeats a property once per label: one property on
  // a node with labels 3 and 7 adds 1 under 3 and 1 under 7. A group without members falls to
  // label 0 through the COALESCE. INDEXED BY makes SQLite refuse the statement if that index
  // cannot be used, instead of choosing another plan.
  return fmt::format(
      "INSERT INTO __dalq_gs_node_property_delta(label_id, key_id, storage_class, tag, delta)\n"
      "SELECT\n"
      "  COALESCE(lgm.type_id, 0) AS label_id,\n"
      "  np.key_id,\n"
      "  typeof(np.value) AS storage_class,\n"
      "  {0} AS tag,\n"
      "  COUNT(*) AS delta\n"
      "FROM {1} m\n"
      "JOIN node_property AS np INDEXED BY sqlite_autoindex_node_property_1\n"
      "  ON np.node_id = m.id{2}\n"
      "LEFT JOIN label_group_member AS lgm\n"
      "  ON lgm.group_id = {3}\n"
      "GROUP BY\n"
      "  COALESCE(lgm.type_id, 0),\n"
      "  np.key_id,\n"
      "  typeof(np.value),\n"
      "  {0};\n",
      tag_of_np(), new_nodes, key_filter, group);
}

// Holds the state of a single CREATE clause. node() records its temp tables here, endpoint() looks
// them up, and run() drops them at the end.
class CreateEmitter {
 public:
  // Context, counter and program are kept by reference, so the caller must keep them alive, and
  // table numbering carries on from clause to clause through the shared counter.
  CreateEmitter(Stage4Context& ctx, uint64_t& counter, Program& steps)
      : ctx_(ctx), counter_(counter), steps_(steps), binds_(quote_sql_ident(ctx.binds.binds_table)) {}

  // Nodes are emitted in full before the first relationship, which lets a relationship refer to a
  // node declared anywhere in the clause. The first error ends the run, and steps pushed up to
  // then remain in the program.
  Status<EngineError> run(const lower::WriteOp::Create& create) {
    if (literal_batch_applies(create)) {
      DALQ_TRY(literal_batch(create.nodes));
    } else {
      for (const auto& n : create.nodes) DALQ_TRY(node(n));
    }
    for (const auto& r : create.relationships) DALQ_TRY(relationship(r));
    // The new-node tables serve only the relationships of this CREATE.
    std::string drops;
    // literal_batch drops its own table and records nothing in node_tables_, so drops stays empty
    // on that path.
    for (const auto& t : node_tables_) drops += fmt::format("DROP TABLE IF EXISTS {};\n", t);
    push_exec(steps_, std::move(drops));
    return Unit{};
  }

 private:
  Stage4Context& ctx_;
  uint64_t& counter_;
  Program& steps_;
  std::string binds_;                         // quoted binds table
  std::map<uint32_t, std::string> anon_tables_;  // anonymous node -> quoted new-node table
  std::vector<std::string> node_tables_;         // every new-node table made

  const BindsSchema& schema() const { return ctx_.binds.columns; }

  // The batch keeps no table that endpoint() could find, fills no variable column, lowers no
  // expressions and never suspends triggers. A clause that needs one of these has to go through
  // node() instead.
  bool literal_batch_applies(const lower::WriteOp::Create& c) const {
    if (c.nodes.empty() || !c.relationships.empty() || ctx_.trigger_mode) return false;
    return std::all_of(c.nodes.begin(), c.nodes.end(), [](const CreateNode& n) {
      return n.target.is_anonymous() && !n.var && n.expr_props.empty();
    });
  }

  // ---- nodes one declaration at a time

  Status<EngineError> node(const CreateNode& n) {
    // These checks, down to the bind column test, come before the first push, so a declaration
    // they reject adds no steps.
    DALQ_TRY(check_duplicate_keys(n.literal_props, n.expr_props, "node"));
    if (n.target.is_existing())
      return make_err(EngineError::invalid_query("CREATE node decl id must not be ExistingVar"));
    // The variable whose id column receives the new ids: the name of a named target, or the
    // separate var of an anonymous one. It stays empty for an anonymous node without a variable,
    // and then no column is filled.
    std::optional<std::string> backfill;
    if (const auto* named = std::get_if<CreateNodeRef::Named>(&n.target.v)) backfill = named->name;
    else if (n.var) backfill = *n.var;
    std::string backfill_col;
    if (backfill) {
      backfill_col = stage4_id_column_sql(*backfill);
      DALQ_TRY(ensure_bind_col(schema(), backfill_col));
    }
    // This pushes the steps that make the label group exist and returns an expression that looks
    // it up. The lookup is evaluated when the node insert runs, so those steps have to come first.
    const std::string group = DALQ_TRY(label_group_sql(ctx_.stage, steps_, n.labels));
    push_trigger_suspend(ctx_, steps_, GraphShapeTrigger::NodeInsert, GraphShapeTrigger::NodePropertyInsert);

    std::string table;
    // An anonymous node has no name to look up, so its table is registered under its index for
    // endpoint(). In the other branch the target is named, because existing targets were rejected
    // above, so backfill is set and can be dereferenced.
    if (const auto* anon = std::get_if<CreateNodeRef::Anonymous>(&n.target.v)) {
      table = quote_sql_ident(fmt::format("__new_anonid_{}", anon->index));
      anon_tables_[anon->index] = table;
    } else {
      table = quote_sql_ident(numbered_name(counter_, "__new_" + *backfill));
    }
    node_tables_.push_back(table);
    // A row whose id column is already filled gets no new node. The same filter goes into both the
    // insert and the numbering below; if they differed, the computed ids would shift.
    const std::string filter = backfill ? fmt::format("WHERE b.{} IS NULL", quote_sql_ident(backfill_col)) : "";
    // Ids are worked out, not read back: the insert runs in __rn order and is taken to hand out
    // consecutive ids. With 3 rows and a last id of 12, base is 12 - 3 = 9 and the rows get 10, 11
    // and 12. No other insert into a rowid table may come between the two statements. The temp
    // table is WITHOUT ROWID, so filling it leaves last_insert_rowid() alone. If the filter leaves
    // no rows, src is empty and a stale last id is never used.
    push_exec(steps_, fmt::format("DROP TABLE IF EXISTS {0};\n"
                                  "CREATE TEMP TABLE {0}(__rn INTEGER PRIMARY KEY, id INTEGER NOT NULL) WITHOUT ROWID;\n"
                                  "\n"
                                  "INSERT INTO node(label_group_id)\n"
                                  "SELECT {1}\n"
                                  "FROM {2} b\n"
                                  "{3}\n"
                                  "ORDER BY b.__rn;\n"
                                  "\n"
                                  "INSERT INTO {0}(__rn, id)\n"
                                  "WITH src AS (\n"
                                  "  SELECT\n"
                                  "    b.__rn AS __rn,\n"
                                  "    ROW_NUMBER() OVER (ORDER BY b.__rn) AS rn\n"
                                  "  FROM {2} b\n"
                                  "{3}\n"
                                  "),\n"
                                  "base AS (\n"
                                  "  SELECT last_insert_rowid() AS last, (SELECT COUNT(*) FROM src) AS n\n"
                                  ")\n"
                                  "SELECT\n"
                                  "  src.__rn,\n"
                                  "  (base.last - base.n) + src.rn AS id\n"
                                  "FROM src, base;\n",
                                  table, group, binds_, filter));
    // All nodes of this declaration share one label group, so a single count is spread over the
    // group's labels: 5 nodes labelled 3 and 7 give (3, 5) and (7, 5), and without labels (0, 5).
    // When no node was created, no delta row is written.
    if (ctx_.graph_shape) {
      push_exec(steps_, fmt::format("INSERT INTO __dalq_gs_node_scope_delta(label_id, delta)\n"
                                    "WITH created AS (\n"
                                    "  SELECT COUNT(*) AS delta\n"
                                    "  FROM {0}\n"
                                    ")\n"
                                    "SELECT COALESCE(lgm.type_id, 0) AS label_id, created.delta\n"
                                    "FROM created\n"
                                    "LEFT JOIN label_group_member AS lgm\n"
                                    "  ON lgm.group_id = {1}\n"
                                    "WHERE created.delta <> 0;\n",
                                    table, group));
    }
    // This must come after the numbering above, which selects rows by this column being NULL. Rows
    // that already had an id keep it. From here on, later expressions and relationships see the
    // new node through the binds table.
    if (backfill) {
      push_exec(steps_, fmt::format("\nUPDATE {0}\nSET {1} = (SELECT id FROM {2} m WHERE m.__rn = {0}.__rn)\nWHERE {1} IS NULL;\n",
                                    binds_, quote_sql_ident(backfill_col), table));
    }
    std::optional<std::string> rows_table;
    // With two or more expression properties, the join of new nodes and binds rows is stored once
    // and read by each of them; a single one does the join inline. The copy is taken after the id
    // column was filled, so b.* includes the new ids.
    if (n.expr_props.size() >= 2) {
      rows_table = quote_sql_ident(numbered_name(counter_, "__new_node_rows"));
      push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0} AS\nSELECT\n  m.id AS node_id,\n  "
                                    "b.*\nFROM {1} m\nJOIN {2} b\n  ON b.__rn = m.__rn;\n",
                                    *rows_table, table, binds_));
    }
    std::vector<std::string> rows;
    std::vector<std::string> keys;
    for (const auto& [key, value] : n.literal_props) {
      const int64_t kid = DALQ_TRY(lookup_key_id(ctx_.stage, key));
      const std::string lit = DALQ_TRY(stage4_const_sql(value));
      keys.push_back(std::to_string(kid));
      // A null literal stores no property row. Its key is already in keys, which is harmless
      // because that list only narrows the delta count.
      if (lit == "NULL") continue;
      rows.push_back(fmt::format("\nSELECT\n  m.id AS node_id,\n  {0} AS key_id,\n  {1} AS value\nFROM {2} m\n", kid, lit,
                                 table));
    }
    for (const auto& [key, expr] : n.expr_props) {
      const int64_t kid = DALQ_TRY(lookup_key_id(ctx_.stage, key));
      keys.push_back(std::to_string(kid));
      // The expression is lowered against this alias, so it has to match the alias in the FROM
      // text chosen below: r for the stored rows, b for the inline join.
      const std::string_view row = rows_table ? "r" : "b";
      auto lowered = DALQ_TRY(stage4_write_expr_sql_rows(expr, ctx_.env, ctx_.join_alias_counter, row));
      const std::string value = stage4_list_text_as_value(expr, std::move(lowered.sql));
      std::string extra;
      for (const auto& j : lowered.joins) extra += "\n" + j;
      const std::string owner = rows_table ? "r.node_id" : "m.id";
      const std::string from = rows_table ? fmt::format("FROM {} r", *rows_table)
                                          : fmt::format("FROM {} m\nJOIN {} b ON b.__rn = m.__rn", table, binds_);
      // The lowered expression appears twice, as the value and in the filter, so a row for which
      // it yields NULL gets no property. The joins it needs follow the FROM clause, ahead of the
      // WHERE.
      rows.push_back(fmt::format("\nSELECT\n  {0} AS node_id,\n  {1} AS key_id,\n  ({2}) AS value\n{3}{4}\nWHERE ({2}) IS NOT NULL\n",
                                 owner, kid, value, from, extra));
    }
    if (!rows.empty()) {
      const std::string src = fmt::to_string(fmt::join(rows, "\nUNION ALL\n"));
      const std::string canonical = stage4_stored_value_sql("(s.value)");
      // The nodes are new and repeated keys were rejected, so a plain insert is enough here. The
      // delta is counted after it, over the rows just stored.
      if (ctx_.graph_shape) {
        push_exec(steps_, fmt::format("WITH __src AS (\n{0}\n)\nINSERT INTO node_property(node_id, key_id, value)\nSELECT\n"
                                      "  s.node_id,\n  s.key_id,\n  {1}\nFROM __src s\nWHERE s.value IS NOT NULL;\n\n{2}",
                                      src, canonical, node_property_delta_sql(table, fmt::to_string(fmt::join(keys, ", ")), group)));
      } else {
        // The WHERE clause also serves the parser: in SQLite, an upsert fed by a SELECT without
        // one can have its ON read as a join condition.
        push_exec(steps_, fmt::format("\nWITH __src AS (\n{0}\n)\nINSERT INTO node_property(node_id, key_id, value)\nSELECT\n"
                                      "  s.node_id,\n  s.key_id,\n  {1}\nFROM __src s\nWHERE s.value IS NOT NULL\n"
                                      "ON CONFLICT(node_id, key_id) DO UPDATE SET value = excluded.value;\n",
                                      src, canonical));
      }
    }
    if (rows_table) push_exec(steps_, fmt::format("DROP TABLE IF EXISTS {};", *rows_table));
    // Comes after the property insert because both triggers have to stay off until the last write
    // of this declaration.
    push_trigger_resume(ctx_, steps_, GraphShapeTrigger::NodeInsert, GraphShapeTrigger::NodePropertyInsert);
    return Unit{};
  }

  // ---- nodes of a literal-only CREATE, all in one batch

  Status<EngineError> literal_batch(const std::vector<CreateNode>& nodes) {
    // Declarations with the same labels share one group lookup. Since the key is sorted and free
    // of repeats, (:A:B), (:B:A) and (:A:A:B) land on the same entry and the group steps are
    // pushed once.
    std::map<std::vector<std::string>, std::string> groups;  // sorted label set -> group expression
    std::vector<std::string> decl_rows;
    std::vector<std::string> prop_rows;
    for (size_t ord = 0; ord < nodes.size(); ++ord) {
      const CreateNode& n = nodes[ord];
      DALQ_TRY(check_duplicate_keys(n.literal_props, n.expr_props, "node"));
      std::vector<std::string> set = n.labels;
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
      auto it = groups.find(set);
      if (it == groups.end()) {
        std::string g = DALQ_TRY(label_group_sql(ctx_.stage, steps_, set));
        it = groups.emplace(set, std::move(g)).first;
      }
      // ord is the position in the clause and links a declaration to its properties. For CREATE
      // (:A {x: 1}), (:B) the declarations are rows 0 and 1, and the only property row carries ord
      // 0.
      decl_rows.push_back(fmt::format("({}, {})", ord, it->second));
      for (const auto& [key, value] : n.literal_props) {
        const int64_t kid = DALQ_TRY(lookup_key_id(ctx_.stage, key));
        const std::string lit = DALQ_TRY(stage4_const_sql(value));
        if (lit == "NULL") continue;
        prop_rows.push_back(fmt::format("({}, {}, {})", ord, kid, lit));
      }
    }
    const std::string table = quote_sql_ident(numbered_name(counter_, "__new_literal_nodes"));
    // Each binds row is crossed with each declaration, so 2 rows and 2 declarations give 4 nodes.
    // The id column is nullable because this table is filled before the nodes exist and then feeds
    // their insert. Insert and numbering both use the order (__rn, ord); with a last id of 20 and
    // n = 4, the base is 16 and the ids are 17 to 20. The update has to follow the node insert
    // directly, before another rowid insert changes last_insert_rowid().
    push_exec(steps_, fmt::format("DROP TABLE IF EXISTS {0};\n"
                                  "CREATE TEMP TABLE {0}(\n"
                                  "  __rn INTEGER NOT NULL,\n"
                                  "  ord INTEGER NOT NULL,\n"
                                  "  id INTEGER,\n"
                                  "  label_group_id INTEGER NOT NULL,\n"
                                  "  PRIMARY KEY(__rn, ord)\n"
                                  ") WITHOUT ROWID;\n"
                                  "\n"
                                  "WITH node_decl(ord, label_group_id) AS (\n"
                                  "  VALUES\n"
                                  "  {1}\n"
                                  ")\n"
                                  "INSERT INTO {0}(__rn, ord, label_group_id)\n"
                                  "SELECT b.__rn, node_decl.ord, node_decl.label_group_id\n"
                                  "FROM {2} b\n"
                                  "CROSS JOIN node_decl;\n"
                                  "\n"
                                  "INSERT INTO node(label_group_id)\n"
                                  "SELECT label_group_id\n"
                                  "FROM {0}\n"
                                  "ORDER BY __rn, ord;\n"
                                  "\n"
                                  "WITH\n"
                                  "  numbered AS (\n"
                                  "    SELECT\n"
                                  "      __rn,\n"
                                  "      ord,\n"
                                  "      ROW_NUMBER() OVER (ORDER BY __rn, ord) AS rn\n"
                                  "    FROM {0}\n"
                                  "  ),\n"
                                  "  base AS (\n"
                                  "    SELECT last_insert_rowid() AS last, COUNT(*) AS n\n"
                                  "    FROM {0}\n"
                                  "  )\n"
                                  "UPDATE {0}\n"
                                  "SET id = (\n"
                                  "  SELECT (base.last - base.n) + numbered.rn\n"
                                  "  FROM numbered, base\n"
                                  "  WHERE numbered.__rn = {0}.__rn\n"
                                  "    AND numbered.ord = {0}.ord\n"
                                  ");\n",
                                  table, fmt::to_string(fmt::join(decl_rows, ",\n  ")), binds_));
    // VALUES needs at least one row, hence the test. Joining on ord repeats a property for each
    // binds row, so one property over 2 rows stores 2 property rows.
    if (!prop_rows.empty()) {
      push_exec(steps_, fmt::format("\nWITH __props(ord, key_id, value) AS (\n  VALUES\n  {0}\n)\nINSERT INTO "
                                    "node_property(node_id, key_id, value)\nSELECT\n  m.id,\n  p.key_id,\n  p.value\nFROM "
                                    "{1} m\nJOIN __props p ON p.ord = m.ord\nWHERE p.value IS NOT NULL;\n",
                                    fmt::to_string(fmt::join(prop_rows, ",\n  ")), table));
    }
    // Unlike in node(), the nodes here can belong to different groups, so counts are grouped by
    // label and the group is taken from each row's label_group_id. Without property rows the
    // property delta is left out.
    if (ctx_.graph_shape) {
      const std::string props = prop_rows.empty() ? "" : node_property_delta_sql(table, "", "m.label_group_id");
      push_exec(steps_, fmt::format("INSERT INTO __dalq_gs_node_scope_delta(label_id, delta)\n"
                                    "SELECT\n"
                                    "  COALESCE(lgm.type_id, 0) AS label_id,\n"
                                    "  COUNT(*) AS delta\n"
                                    "FROM {0} m\n"
                                    "LEFT JOIN label_group_member AS lgm\n"
                                    "  ON lgm.group_id = m.label_group_id\n"
                                    "GROUP BY COALESCE(lgm.type_id, 0);\n"
                                    "\n"
                                    "{1}",
                                    table, props));
    }
    push_exec(steps_, fmt::format("DROP TABLE IF EXISTS {};", table));
    return Unit{};
  }

  // ---- relationships

  struct Endpoint {
    // SQL expression giving the node id for a binds row. It is valid only where the binds table
    // has the alias b and the join below, if set, is present.
    std::string id;
    // Set only for anonymous nodes: the join that brings the alias used in id into scope.
    std::optional<std::string> join;
  };

  Result<Endpoint, EngineError> endpoint(const CreateNodeRef& ref) {
    // Node index 2 becomes an_2.id, with a join of its table as an_2 on __rn. Being an inner join,
    // it keeps only binds rows that have a node in that table.
    if (const auto* anon = std::get_if<CreateNodeRef::Anonymous>(&ref.v)) {
      auto it = anon_tables_.find(anon->index);
      if (it == anon_tables_.end())
        return make_err(EngineError::internal(
            fmt::format("CREATE relationship endpoint names anonymous node {} that this CREATE does not declare",
                        anon->index)));
      const std::string alias = fmt::format("an_{}", anon->index);
      return Endpoint{alias + ".id", fmt::format("JOIN {0} {1} ON {1}.__rn = b.__rn", it->second, alias)};
    }
    const std::string name = *ref.name();
    const std::string id_col = stage4_id_column_sql(name);
    const bool has_id = schema().has(id_col);
    const bool has_value = schema().has(name);
    // A carried value names the node it holds; any other value (a number, a
    // map, a relationship) fails the statement.
    const std::string carried = fmt::format("dalq_cypher_write_target_id(b.{}, 1, 3)", quote_sql_ident(name));
    // The id column wins when it is filled, as it is for nodes this clause just created. COALESCE
    // stops at the first non-null argument, so the carried value is examined only for rows without
    // an id.
    if (has_id && has_value)
      return Endpoint{fmt::format("COALESCE(\n                                b.{0},\n                                {1}\n"
                                  "                            )",
                                  quote_sql_ident(id_col), carried),
                      std::nullopt};
    if (has_id) return Endpoint{"b." + quote_sql_ident(id_col), std::nullopt};
    if (has_value) return Endpoint{carried, std::nullopt};
    // With neither column present, this call supplies the error to report. The final return only
    // covers the path on which it would unexpectedly succeed.
    auto missing = ensure_bind_col(schema(), id_col);
    if (!missing) return make_err(std::move(missing).error());
    return make_err(EngineError::internal(
        "internal error: entered unreachable code: ensure_bind_col above must return error"));
  }

  Status<EngineError> relationship(const CreateRelationship& r) {
    const Endpoint start = DALQ_TRY(endpoint(r.start));
    const Endpoint end = DALQ_TRY(endpoint(r.end));
    std::vector<std::string> join_list;
    if (start.join) join_list.push_back(*start.join);
    // If both ends are the same anonymous node, as in a self-loop, the two joins are identical.
    // Adding the join twice would declare the same alias twice and make its columns ambiguous.
    if (end.join && end.join != start.join) join_list.push_back(*end.join);
    const std::string joins = fmt::to_string(fmt::join(join_list, "\n"));
    std::string var_col;
    if (r.var) {
      var_col = stage4_id_column_sql(*r.var);
      DALQ_TRY(ensure_bind_col(schema(), var_col));
    }
    const int64_t type_id = DALQ_TRY(stage4_edge_type_id(ctx_.stage, r.type));
    DALQ_TRY(check_duplicate_keys(r.literal_props, r.expr_props, "relationship"));
    const bool has_props = !r.literal_props.empty() || !r.expr_props.empty();
    // When nothing needs the new edge ids or the label groups of the endpoints, one insert is
    // enough. Rows whose endpoint is NULL or matches no node create no edge, as with the node
    // joins on the longer path. This path returns before the triggers are suspended.
    if (!r.var && !has_props && !ctx_.graph_shape) {
      push_exec(steps_, fmt::format("\nINSERT INTO edge(from_node, to_node, type_id)\nSELECT\n  {0},\n  {1},\n  {2}\nFROM {3} "
                                    "b\n{4}\nWHERE ({0}) IS NOT NULL AND ({1}) IS NOT NULL\n"
                                    "  AND EXISTS (SELECT 1 FROM node WHERE id = ({0}))\n"
                                    "  AND EXISTS (SELECT 1 FROM node WHERE id = ({1}))\nORDER BY b.__rn;\n",
                                    start.id, end.id, type_id, binds_, joins));
      return Unit{};
    }
    push_trigger_suspend(ctx_, steps_, GraphShapeTrigger::EdgeInsert, GraphShapeTrigger::EdgePropertyInsert);
    const std::string src = quote_sql_ident(numbered_name(counter_, "__new_rel_src"));
    const std::string rel = quote_sql_ident(numbered_name(counter_, "__new_rel"));
    // As for nodes, a row whose relationship variable already has an id creates no new edge.
    const std::string filter = r.var ? fmt::format("WHERE b.{} IS NULL", quote_sql_ident(var_col)) : "";
    // The first table fixes which rows produce an edge: the joins to node drop rows with a NULL or
    // unknown endpoint and capture both label groups for the deltas. Ids then follow from the
    // count of that table, not of the binds table, because dropped rows must not be numbered. With
    // 5 binds rows of which 4 survive and a last id of 30, the base is 26 and the edges get 27 to
    // 30. Nothing may insert into a rowid table between the edge insert and the numbering.
    push_exec(steps_, fmt::format("DROP TABLE IF EXISTS {0};\n"
                                  "DROP TABLE IF EXISTS {1};\n"
                                  "CREATE TEMP TABLE {0}(\n"
                                  "  __rn INTEGER PRIMARY KEY,\n"
                                  "  from_node INTEGER NOT NULL,\n"
                                  "  to_node INTEGER NOT NULL,\n"
                                  "  source_label_group_id INTEGER NOT NULL,\n"
                                  "  target_label_group_id INTEGER NOT NULL\n"
                                  ") WITHOUT ROWID;\n"
                                  "\n"
                                  "INSERT INTO {0}(\n"
                                  "  __rn,\n"
                                  "  from_node,\n"
                                  "  to_node,\n"
                                  "  source_label_group_id,\n"
                                  "  target_label_group_id\n"
                                  ")\n"
                                  "SELECT\n"
                                  "  endpoints.__rn,\n"
                                  "  endpoints.from_node,\n"
                                  "  endpoints.to_node,\n"
                                  "  src.label_group_id,\n"
                                  "  dst.label_group_id\n"
                                  "FROM (\n"
                                  "  SELECT\n"
                                  "    b.__rn AS __rn,\n"
                                  "    {2} AS from_node,\n"
                                  "    {3} AS to_node\n"
                                  "  FROM {4} b\n"
                                  "  {5}\n"
                                  "  {6}\n"
                                  ") AS endpoints\n"
                                  "JOIN node AS src ON src.id = endpoints.from_node\n"
                                  "JOIN node AS dst ON dst.id = endpoints.to_node\n"
                                  "ORDER BY endpoints.__rn;\n"
                                  "\n"
                                  "INSERT INTO edge(from_node, to_node, type_id)\n"
                                  "SELECT from_node, to_node, {7}\n"
                                  "FROM {0}\n"
                                  "ORDER BY __rn;\n"
                                  "\n"
                                  "CREATE TEMP TABLE {1}(\n"
                                  "  __rn INTEGER PRIMARY KEY,\n"
                                  "  id INTEGER NOT NULL UNIQUE,\n"
                                  "  from_node INTEGER NOT NULL,\n"
                                  "  to_node INTEGER NOT NULL,\n"
                                  "  source_label_group_id INTEGER NOT NULL,\n"
                                  "  target_label_group_id INTEGER NOT NULL\n"
                                  ") WITHOUT ROWID;\n"
                                  "\n"
                                  "INSERT INTO {1}(\n"
                                  "  __rn,\n"
                                  "  id,\n"
                                  "  from_node,\n"
                                  "  to_node,\n"
                                  "  source_label_group_id,\n"
                                  "  target_label_group_id\n"
                                  ")\n"
                                  "WITH base AS (\n"
                                  "  SELECT last_insert_rowid() AS last, (SELECT COUNT(*) FROM {0}) AS n\n"
                                  ")\n"
                                  "SELECT\n"
                                  "  src.__rn,\n"
                                  "  (base.last - base.n) + ROW_NUMBER() OVER (ORDER BY src.__rn) AS id,\n"
                                  "  src.from_node,\n"
                                  "  src.to_node,\n"
                                  "  src.source_label_group_id,\n"
                                  "  src.target_label_group_id\n"
                                  "FROM {0} src, base\n"
                                  "ORDER BY src.__rn;\n",
                                  src, rel, start.id, end.id, binds_, joins, filter, type_id));
    // Edges are counted per pair of label groups first and then spread over the labels of both
    // ends. 5 edges from nodes with labels 3 and 7 to unlabelled nodes give (3, 0, 5) and (7, 0,
    // 5). The outer SUM is needed because different groups can contain the same label.
    if (ctx_.graph_shape) {
      push_exec(steps_, fmt::format("INSERT INTO __dalq_gs_edge_scope_delta(type_id, source_label_id, target_label_id, delta)\n"
                                    "SELECT\n"
                                    "  {0} AS type_id,\n"
                                    "  COALESCE(src_lgm.type_id, 0) AS source_label_id,\n"
                                    "  COALESCE(dst_lgm.type_id, 0) AS target_label_id,\n"
                                    "  SUM(grouped.delta) AS delta\n"
                                    "FROM (\n"
                                    "  SELECT source_label_group_id, target_label_group_id, COUNT(*) AS delta\n"
                                    "  FROM {1}\n"
                                    "  GROUP BY source_label_group_id, target_label_group_id\n"
                                    ") AS grouped\n"
                                    "LEFT JOIN label_group_member AS src_lgm ON src_lgm.group_id = grouped.source_label_group_id\n"
                                    "LEFT JOIN label_group_member AS dst_lgm ON dst_lgm.group_id = grouped.target_label_group_id\n"
                                    "GROUP BY COALESCE(src_lgm.type_id, 0), COALESCE(dst_lgm.type_id, 0);\n",
                                    type_id, rel));
    }
    // Rows that produced no edge find nothing in the subquery, so their variable stays NULL. This
    // comes before the properties, so their expressions can already read the new id.
    if (r.var) {
      push_exec(steps_, fmt::format("\nUPDATE {0}\nSET {1} = (SELECT id FROM {2} m WHERE m.__rn = {0}.__rn)\nWHERE {1} IS NULL;\n",
                                    binds_, quote_sql_ident(var_col), rel));
    }
    std::vector<std::string> rows;
    for (const auto& [key, value] : r.literal_props) {
      const int64_t kid = DALQ_TRY(lookup_key_id(ctx_.stage, key));
      const std::string lit = DALQ_TRY(stage4_const_sql(value));
      if (lit == "NULL") continue;
      rows.push_back(fmt::format("\nSELECT\n  id AS edge_id,\n  {0} AS key_id,\n  ({1}) AS value\nFROM {2}\n", kid, lit, rel));
    }
    // Expressions read the binds row directly under alias b. NULL results are not filtered here as
    // they are for nodes; the outer SELECT below removes them.
    for (const auto& [key, expr] : r.expr_props) {
      const int64_t kid = DALQ_TRY(lookup_key_id(ctx_.stage, key));
      auto lowered = DALQ_TRY(stage4_write_expr_sql_rows(expr, ctx_.env, ctx_.join_alias_counter, "b"));
      const std::string value = stage4_list_text_as_value(expr, std::move(lowered.sql));
      rows.push_back(fmt::format("\nSELECT\n  m.id AS edge_id,\n  {0} AS key_id,\n  ({1}) AS value\nFROM {2} m\nJOIN {3} b ON "
                                 "b.__rn = m.__rn\n{4}\n",
                                 kid, value, rel, binds_, fmt::to_string(fmt::join(lowered.joins, "\n"))));
    }
    if (!rows.empty()) {
      const std::string union_sql = fmt::to_string(fmt::join(rows, "\nUNION ALL\n"));
      const std::string canonical = stage4_stored_value_sql("(s.value)");
      // The final values are staged first, so edge_property and the delta work from the same rows
      // and the expressions need not be evaluated again. The staging column value has no declared
      // type, so SQLite applies no conversion and typeof() reports the value's own storage class.
      // Joining on edge_id gets back the label groups captured with the edge, and the counts are
      // then spread over labels in the same way as the edge counts.
      if (ctx_.graph_shape) {
        const std::string props = quote_sql_ident(numbered_name(counter_, "__new_edge_props"));
        push_exec(steps_, fmt::format(
                              "DROP TABLE IF EXISTS {0};\n"
                              "CREATE TEMP TABLE {0}(edge_id INTEGER NOT NULL, key_id INTEGER NOT NULL, value);\n"
                              "\n"
                              "WITH __src AS (\n{1}\n)\n"
                              "INSERT INTO {0}(edge_id, key_id, value)\n"
                              "SELECT s.edge_id, s.key_id, {2}\n"
                              "FROM __src s\n"
                              "WHERE s.value IS NOT NULL;\n"
                              "\n"
                              "INSERT INTO edge_property(edge_id, key_id, value)\n"
                              "SELECT p.edge_id, p.key_id, p.value\n"
                              "FROM {0} p;\n"
                              "\n"
                              "INSERT INTO __dalq_gs_edge_property_delta(\n"
                              "  type_id, source_label_id, target_label_id, key_id, storage_class, tag, delta\n"
                              ")\n"
                              "SELECT\n"
                              "  {3} AS type_id,\n"
                              "  COALESCE(src_lgm.type_id, 0) AS source_label_id,\n"
                              "  COALESCE(dst_lgm.type_id, 0) AS target_label_id,\n"
                              "  grouped.key_id,\n"
                              "  grouped.storage_class,\n"
                              "  grouped.tag,\n"
                              "  SUM(grouped.delta) AS delta\n"
                              "FROM (\n"
                              "  SELECT\n"
                              "    m.source_label_group_id,\n"
                              "    m.target_label_group_id,\n"
                              "    p.key_id,\n"
                              "    typeof(p.value) AS storage_class,\n"
                              "    {5} AS tag,\n"
                              "    COUNT(*) AS delta\n"
                              "  FROM {0} p\n"
                              "  JOIN {4} m ON m.id = p.edge_id\n"
                              "  GROUP BY m.source_label_group_id, m.target_label_group_id, p.key_id, typeof(p.value), {5}\n"
                              ") AS grouped\n"
                              "LEFT JOIN label_group_member AS src_lgm ON src_lgm.group_id = grouped.source_label_group_id\n"
                              "LEFT JOIN label_group_member AS dst_lgm ON dst_lgm.group_id = grouped.target_label_group_id\n"
                              "GROUP BY\n"
                              "  COALESCE(src_lgm.type_id, 0),\n"
                              "  COALESCE(dst_lgm.type_id, 0),\n"
                              "  grouped.key_id,\n"
                              "  grouped.storage_class,\n"
                              "  grouped.tag;\n"
                              "\n"
                              "DROP TABLE IF EXISTS {0};\n",
                              props, union_sql, canonical, type_id, rel, graph_shape_tag_sql("p.value")));
      } else {
        push_exec(steps_, fmt::format("\nWITH __src AS (\n{0}\n)\nINSERT INTO edge_property(edge_id, key_id, value)\nSELECT\n"
                                      "  s.edge_id,\n  s.key_id,\n  {1}\nFROM __src s\nWHERE s.value IS NOT NULL\n"
                                      "ON CONFLICT(edge_id, key_id) DO UPDATE SET value = excluded.value;\n",
                                      union_sql, canonical));
      }
    }
    push_trigger_resume(ctx_, steps_, GraphShapeTrigger::EdgeInsert, GraphShapeTrigger::EdgePropertyInsert);
    // Both tables are private to this relationship and can go only now, since the deltas, the
    // variable update and the property rows read from them.
    push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\nDROP TABLE IF EXISTS {1};\n", src, rel));
    return Unit{};
  }
};

}  // namespace

// Returns an SQL expression for the id of the group holding exactly these labels, after pushing
// steps that create the group if needed. Those steps must run before a statement that uses the
// expression.
Result<std::string, EngineError> label_group_sql(const StageContext& ctx, Program& steps,
                                                 const std::vector<std::string>& labels) {
  // An empty label set maps to group id 1 directly and pushes no steps.
  if (labels.empty()) return std::string("1");
  std::vector<std::pair<int64_t, std::string>> resolved;
  for (const auto& l : labels) resolved.emplace_back(DALQ_TRY(lookup_label_id(ctx, l)), l);
  // Sorting by id makes the result independent of the written order and puts repeats side by side
  // for unique. Labels B, A, B with ids 7, 3, 7 become (3, A), (7, B), so ids is [3, 7] and the
  // JSON array is ["A","B"].
  std::sort(resolved.begin(), resolved.end());
  resolved.erase(std::unique(resolved.begin(), resolved.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 resolved.end());
  std::vector<int64_t> ids;
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [id, name] : resolved) {
    ids.push_back(id);
    names.push_back(name);
  }
  std::string labels_json;
  // dump() throws when a label is not valid UTF-8; that is turned into an error result here so no
  // exception leaves the function.
  try {
    labels_json = names.dump();
  } catch (const std::exception& e) {
    return make_err(EngineError::internal(fmt::format("failed to encode label group json: {}", e.what())));
  }
  const std::string signature = quote_sql_string(label_group_signature(ids));
  // The signature identifies the group, and OR IGNORE leaves an existing one untouched, so these
  // steps can be repeated for the same labels in other declarations or clauses.
  std::string sql = fmt::format("INSERT OR IGNORE INTO label_group(signature, labels_json) VALUES ({0}, {1});\n",
                                signature, quote_sql_string(labels_json));
  // ordinal is the position in id order. For ids [3, 7] the members are (3, 0) and (7, 1),
  // attached to whichever group row carries the signature, new or old.
  for (size_t i = 0; i < ids.size(); ++i)
    sql += fmt::format("INSERT OR IGNORE INTO label_group_member(group_id, type_id, ordinal)\nSELECT id, {0}, {1}\nFROM "
                       "label_group\nWHERE signature = {2};\n",
                       ids[i], i, signature);
  push_exec(steps, std::move(sql));
  return fmt::format("(SELECT id FROM label_group WHERE signature = {})", signature);
}

Status<EngineError> stage4_emit_create(Stage4Context& ctx, uint64_t& counter, const lower::WriteOp::Create& create,
                                       Program& steps) {
  // A fresh emitter per clause keeps anonymous node indexes of one CREATE from resolving to tables
  // of another. On error, steps may already hold part of the clause.
  CreateEmitter emitter(ctx, counter, steps);
  return emitter.run(create);
}

}  // namespace dalq::staged
