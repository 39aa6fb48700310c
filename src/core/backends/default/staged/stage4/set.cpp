/*
 * Turns one lowered SET or REMOVE item into SQL text and native steps that are appended to a
 * Program and later run over the binds table. Each item is first given a Target, an SQL expression
 * for the entity id that is NULL in rows without such an entity. Values the binding row supplies
 * by itself, and plain copies from other entities, are reduced in temp tables to one winner by
 * highest "__rn" and then applied as a set. Other values that read the graph become native steps
 * that go row by row. Key and label ids are resolved while the steps are built, so the generated
 * SQL mostly carries plain numbers.
 */
#include "core/backends/default/staged/stage4/set.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/backends/default/runtime/native/steps.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/backends/default/staged/stage3/unwind.h"
#include "core/engine/ir/prim.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

using lower::SetItem;
using E = ir::ResExpr;
using G = ir::Graph<ir::Slot>;

// The property table of one entity kind and the names around it.
struct PropTable {
  // False means node, so a default Target addresses node_property. It is the only field, which is
  // what lets copy and map_from_entity write PropTable{src_rel} for the source side.
  bool rel = false;
  const char* table() const { return rel ? "edge_property" : "node_property"; }
  const char* owner() const { return rel ? "edge_id" : "node_id"; }
  // These are the names SQLite itself gives to the index behind a table's first PRIMARY KEY or
  // UNIQUE constraint. They are used with INDEXED BY, which makes a statement fail to prepare when
  // the index is absent or cannot serve it, so a change to the constraints of either property
  // table has to be matched here.
  const char* autoindex() const { return rel ? "sqlite_autoindex_edge_property_1" : "sqlite_autoindex_node_property_1"; }
};

// The entities a SET writes: their kind and the SQL of their id over the
// binds row "b" (the variable's id column, or the id of a value that holds
// the entity; NULL in rows without one).
struct Target {
  // Decides both which property table is written and which column of it the id expression is
  // compared with.
  PropTable props;
  std::string id;
  std::string name;  // the variable, for table names
};

// A null literal can arrive as a plain constant or as a property constant, and both lead to a
// DELETE without a winner table. A null that only appears at run time is not seen here; it travels
// through the winner table as NULL and push_apply removes the property then.
bool is_null_const(const E& e) {
  if (const auto* c = e.as<E::Const>()) return ir::prim_is_null(c->value);
  if (const auto* p = e.as<E::PropertyConst>()) return std::holds_alternative<std::monostate>(p->value.v);
  return false;
}

// A map literal, or a list literal with one among its elements: maps are
// never stored.
bool holds_map_literal(const E& e) {
  // The search goes down through nested lists, so [1, [{a: 1}]] is refused as well. It sees only
  // what is written as a literal; a map that a variable or a call yields is left to the checks
  // made when the SQL runs.
  if (e.is<E::Map>()) return true;
  if (const auto* l = e.as<E::List>())
    return std::any_of(l->items.begin(), l->items.end(), [](const E& i) { return holds_map_literal(i); });
  return false;
}

// The CHECK of a winner table's value column: a map, a node, a relationship,
// a path or a reference computed at run time is never stored.
std::string storable_value_check(std::string_view v) {
  // NULL and non-blob values pass at once. A blob is judged by its first byte, and one starting
  // with X'03' is refused only when the rest is valid JSON whose top level is an object, so an
  // array passes. json_valid stands before json_type because json_type raises an error on
  // malformed text. The constraint is named because SQLite puts that name in the error message.
  // The argument is pasted in many times, so it should be a bare column name.
  return fmt::format(
      "CONSTRAINT dalq_stage4_property_value_must_be_storable CHECK ({0} IS NULL OR typeof({0}) <> 'blob' OR "
      "(substr({0}, 1, 1) NOT IN (X'32', X'33', X'34', X'35', X'80', X'81', X'82', X'83') AND NOT (substr({0}, 1, "
      "1) = X'03' AND json_valid(CAST(substr({0}, 2) AS TEXT)) AND json_type(CAST(substr({0}, 2) AS TEXT)) = "
      "'object')))",
      v);
}

// Builds the steps for one item. item() dispatches on the kind of item, while removal() can also
// be called directly with a Target made by the caller. The private methods split by value:
// property() chooses between removal, copy, winner and per_row, and the map methods either come
// back to property() for each entry or write whole maps through tables of their own.
class SetEmitter {
 public:
  SetEmitter(Stage4Context& ctx, uint64_t& counter, Program& steps, const SetRows& rows)
      : ctx_(ctx), counter_(counter), steps_(steps), rows_(rows), binds_(quote_sql_ident(ctx.binds.binds_table)) {}

  // The visitor has no catch-all, so a new alternative in SetItem needs its own emit overload
  // before this compiles.
  Status<EngineError> item(const SetItem& item) {
    return std::visit([&](const auto& x) -> Status<EngineError> { return this->emit(x); }, item.v);
  }

  // REMOVE of several keys of one variable in one statement.
  Status<EngineError> removal(const Target& t, const std::vector<std::string>& keys) {
    // Holds ids as text, ready to be joined. They therefore sort as text, 10 before 2, which does
    // not matter: the sort only brings duplicates together for unique, and the list ends up inside
    // IN (...).
    std::vector<std::string> ids;
    for (const auto& k : keys)
      if (auto id = ctx_.stage.key_id(k)) ids.push_back(std::to_string(*id));
    // A key the database has never seen is on no entity.
    if (ids.empty()) return Unit{};
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const std::string key_list = fmt::format("{}", fmt::join(ids, ", "));
    // DISTINCT matters because many binding rows can hold the same entity. The same subquery text
    // is used for the statistics delta and for the DELETE, so both cover exactly the same
    // properties.
    const std::string owners =
        fmt::format("SELECT DISTINCT {0}\n    FROM {1} b\n    WHERE {0} IS NOT NULL{2}", t.id, binds_, cond());
    const GraphShapeTrigger trigger =
        t.props.rel ? GraphShapeTrigger::EdgePropertyDelete : GraphShapeTrigger::NodePropertyDelete;
    // The delta reads the property rows that are about to go, so it has to be pushed before the
    // DELETE; afterwards it would find nothing.
    if (ctx_.graph_shape) {
      const std::string alias = t.props.rel ? "ep" : "np";
      push_exec(steps_, graph_shape_property_delta_sql(t.props.rel, fmt::format("FROM {} AS {}", t.props.table(), alias),
                                           alias + "." + t.props.owner(), alias + ".key_id", alias + ".value",
                                           fmt::format("WHERE {0}.key_id IN ({1})\n  AND {0}.{2} IN (\n    {3}\n  )",
                                                       alias, key_list, t.props.owner(), owners),
                                           true));
      // In trigger mode the delete trigger would count the same rows a second time, on top of the
      // explicit delta. It is dropped for this one DELETE and created again right after it.
      if (ctx_.trigger_mode) push_exec(steps_, "\n" + graph_shape_trigger_drop_one_sql(trigger));
    }
    push_exec(steps_, fmt::format("\nDELETE FROM {0}\nWHERE key_id IN ({1})\n  AND {2} IN (\n    {3}\n  );\n",
                                  t.props.table(), key_list, t.props.owner(), owners));
    // Restores the trigger dropped above, under the same condition. The two must stay paired, or
    // later deletes in the program would run without it.
    if (ctx_.graph_shape && ctx_.trigger_mode) push_exec(steps_, "\n" + graph_shape_trigger_sql(trigger) + "\n");
    return Unit{};
  }

  // Makes the target for a variable that has an id column of its own. It fails when the slot has
  // no name or the binds table has no such column, so the error comes while building steps and not
  // from SQLite.
  Result<Target, EngineError> target(ir::Slot slot, bool rel) {
    Target t;
    t.props.rel = rel;
    const std::string col = DALQ_TRY(stage4_entity_id_column(ctx_, slot, rel));
    t.id = "b." + quote_sql_ident(col);
    // Cutting the last four characters off the id column's name leaves the variable's name, which
    // copy() uses to label its temp table.
    t.name = col.substr(0, col.size() - 4);
    return t;
  }

 private:
  // Context, counter, program and row filter are held by reference, so the emitter must not
  // outlive the call that built it. The counter is shared with the caller to keep temp table names
  // distinct across items.
  Stage4Context& ctx_;
  uint64_t& counter_;
  Program& steps_;
  const SetRows& rows_;
  std::string binds_;

  // Gives the caller's row filter as a suffix, so it can only follow a WHERE that already has a
  // term. The parentheses keep an OR inside the condition from taking in the terms before it. The
  // text is evaluated where the binds table has the alias "b".
  std::string cond() const { return rows_.condition.empty() ? "" : fmt::format(" AND ({})", rows_.condition); }
  // Returns the name already quoted, so it can be pasted straight into SQL but must not be
  // extended with a suffix. copy() needs a second name with a suffix and therefore calls
  // numbered_name itself.
  std::string name(std::string_view prefix) { return quote_sql_ident(numbered_name(counter_, prefix)); }

  // ---- property SET

  Status<EngineError> property(const Target& t, const std::string& key, const E& value) {
    // Handled before the key id is looked up: removing a property whose key the database does not
    // know then costs no step at all.
    if (is_null_const(value)) return removal(t, {key});
    if (holds_map_literal(value))
      return make_err(EngineError::invalid_query(
          fmt::format("property '{}' cannot hold a map: property values are primitive values or lists of them", key)));
    // The tests from here on are ordered. A direct property of another entity is also a graph
    // read, so it has to be caught before the general test below, or it would be sent to the
    // slower row-by-row path.
    const int64_t kid = DALQ_TRY(lookup_key_id(ctx_.stage, key));
    if (const auto* g = value.as<E::Graph>())
      if (const auto* p = std::get_if<G::Prop>(&g->g.v)) return copy(t, kid, *p);
    // A value read from the binding row alone: one winner per entity. One
    // that reads the graph (a field of a carried entity included) runs row
    // by row, each row seeing what the rows before it wrote.
    if (!expr_has_graph_accessor(value) && !expr_reads_entity_value_fields(value, ctx_.env)) {
      // The value is lowered against alias "b" because winner() evaluates it inside a query that
      // names the binds table that way.
      const std::string sql = DALQ_TRY(stage4_write_expr_sql(value, ctx_.env, "b"));
      return winner(t, kid, stage4_list_text_as_value(value, sql));
    }
    return per_row(t, kid, value);
  }

  // Highest "__rn" per entity wins; NULL removes.
  Status<EngineError> winner(const Target& t, int64_t kid, const std::string& value_sql) {
    // Suppose rows 1 and 2 both hold node 7 and give 'a' and 'b'. Ordered by "__rn" descending,
    // row 2 gets _w = 1 and the table holds the single row (7, key, 'b'). If row 2 gave NULL, the
    // row would be (7, key, NULL) and the property would be removed, whatever row 1 said. The
    // CHECK on the value column stops the program here, before the property table is touched.
    const std::string w = name(t.props.rel ? "__set_ep_win" : "__set_np_win");
    const char* owner = t.props.owner();
    push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\n"
                                  "CREATE TEMP TABLE {0}(\n"
                                  "  {1} INTEGER NOT NULL,\n"
                                  "  key_id  INTEGER NOT NULL,\n"
                                  "  value {8},\n"
                                  "  PRIMARY KEY({1}, key_id)\n"
                                  ") WITHOUT ROWID;\n"
                                  "\n"
                                  "INSERT INTO {0}({1}, key_id, value)\n"
                                  "WITH w AS (\n"
                                  "  SELECT\n"
                                  "    {2} AS {1},\n"
                                  "    {3}     AS key_id,\n"
                                  "    ({4}) AS value,\n"
                                  "    ROW_NUMBER() OVER (\n"
                                  "      PARTITION BY {2}\n"
                                  "      ORDER BY b.__rn DESC\n"
                                  "    ) AS _w\n"
                                  "  FROM {5} b\n"
                                  "  WHERE {2} IS NOT NULL{6}\n"
                                  ")\n"
                                  "SELECT {1}, key_id, {7}\n"
                                  "FROM w\n"
                                  "WHERE _w = 1;\n",
                                  w, owner, t.id, kid, value_sql, binds_, cond(), stage4_stored_value_sql("w.value"),
                                  storable_value_check("value")));
    // Without triggers the statistics are adjusted by hand, and before push_apply, since the first
    // delta has to read the old values. CROSS JOIN fixes SQLite's join order, so the winner table
    // drives and the property table is probed through its index.
    if (ctx_.graph_shape && !ctx_.trigger_mode) {
      const std::string from =
          t.props.rel ? fmt::format("FROM {0} w\nCROSS JOIN edge_property AS ep INDEXED BY {1}\n  ON ep.edge_id = "
                                    "w.edge_id AND ep.key_id = w.key_id",
                                    w, t.props.autoindex())
                      : fmt::format("FROM {0} w\nCROSS JOIN node_property AS np INDEXED BY {1}\n  ON np.node_id = w.node_id "
                                    "AND np.key_id = w.key_id",
                                    w, t.props.autoindex());
      const std::string a = t.props.rel ? "ep" : "np";
      // The first delta, passed true, covers the stored values that will be replaced or removed;
      // the second, passed false, covers the new ones. A NULL winner appears only in the first,
      // because nothing will be stored for it.
      push_exec(steps_, graph_shape_property_delta_sql(t.props.rel, from, fmt::format("w.{}", owner), a + ".key_id", a + ".value", "",
                                           true) +
                            graph_shape_property_delta_sql(t.props.rel, fmt::format("FROM {} w", w), fmt::format("w.{}", owner),
                                               "w.key_id", "w.value", "WHERE w.value IS NOT NULL", false));
    }
    push_apply(t.props, w);
    return Unit{};
  }

  // Applies a winner table (owner, key_id, value): NULL values remove the
  // property, the others replace it. The removal probes the property table
  // by owner and key, whatever the statistics say: statistics of a small
  // graph (or stale ones) make a scan look cheaper than probing a winner
  // table, which SQLite takes for large.
  void push_apply(const PropTable& p, const std::string& w) {
    // The two statements split the winner table by NULL, so they touch different (owner, key)
    // pairs. The upsert needs the pair to be unique in the property table, and it needs at most
    // one winner per pair for the result not to depend on row order. Its WHERE also serves the
    // parser: in SQLite an upsert fed by a SELECT without one can have its ON read as a join
    // condition.
    push_exec(steps_, fmt::format("\nDELETE FROM {0} INDEXED BY {3}\nWHERE ({1}, key_id) IN (\n  SELECT w.{1}, w.key_id "
                                  "FROM {2} w\n  WHERE w.value IS NULL\n);\n"
                                  "\nINSERT INTO {0}({1}, key_id, value)\nSELECT\n  w.{1},\n  w.key_id,\n  w.value\n"
                                  "FROM {2} w\nWHERE w.value IS NOT NULL\n"
                                  "ON CONFLICT({1}, key_id) DO UPDATE SET value = excluded.value;\n",
                                  p.table(), p.owner(), w, p.autoindex()));
  }

  // SET v.k = m.j: the source property of each row (NULL when absent).
  Status<EngineError> copy(const Target& t, int64_t kid, const G::Prop& src) {
    const bool src_rel = src.kind == ir::GraphVarKind::Edge;
    const std::string src_col = DALQ_TRY(stage4_entity_id_column(ctx_, src.var, src_rel));
    const PropTable sp{src_rel};
    // A source key the database does not know gives no id, and NULL is written into the join
    // instead. "src.key_id = NULL" is never true, so each row gets a NULL value and the target
    // property is removed, just as when the source entity lacks the property.
    const auto src_key = ctx_.stage.key_id(src.key);
    // The name is built unquoted so that the "_win" suffix can be added first; each name is then
    // quoted as a whole, since the source key may hold any character.
    const std::string table_name =
        numbered_name(counter_, fmt::format("{}{}_{}", t.props.rel ? "__set_ep_copy_" : "__set_np_copy_", t.name, src.key));
    const std::string table = quote_sql_ident(table_name);
    const std::string win = quote_sql_ident(table_name + "_win");
    const char* owner = t.props.owner();
    // The LEFT JOIN keeps rows whose source is missing, so that they can win and remove the
    // property. With an inner join an earlier row's value would win in their place. The values are
    // copied as stored, without passing through an expression, and they are all collected before
    // push_apply writes, so a copy within the same table does not read its own output.
    push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\n"
                                  "DROP TABLE IF EXISTS {1};\n"
                                  "\n"
                                  "CREATE TEMP TABLE {0}(\n"
                                  "  {2} INTEGER NOT NULL,\n"
                                  "  key_id  INTEGER NOT NULL,\n"
                                  "  value,\n"
                                  "  __rn INTEGER NOT NULL\n"
                                  ");\n"
                                  "\n"
                                  "INSERT INTO {0}\n"
                                  "SELECT\n"
                                  "  {3} AS {2},\n"
                                  "  {4}        AS key_id,\n"
                                  "  src.value      AS value,\n"
                                  "  b.__rn           AS __rn\n"
                                  "FROM {5} b\n"
                                  "LEFT JOIN {6} src\n"
                                  "  ON src.{7} = b.{8}\n"
                                  " AND src.key_id  = {9}\n"
                                  "WHERE {3} IS NOT NULL{10};\n"
                                  "\n"
                                  "CREATE TEMP TABLE {1} AS\n"
                                  "SELECT {2}, key_id, value\n"
                                  "FROM (\n"
                                  "  SELECT *,\n"
                                  "         ROW_NUMBER() OVER (PARTITION BY {2}, key_id ORDER BY __rn DESC) AS _w\n"
                                  "  FROM {0}\n"
                                  ")\n"
                                  "WHERE _w = 1;\n",
                                  table, win, owner, t.id, kid, binds_, sp.table(), sp.owner(), quote_sql_ident(src_col),
                                  src_key ? std::to_string(*src_key) : std::string("NULL"), cond()));
    push_apply(t.props, win);
    return Unit{};
  }

  // A value that reads the graph: row after row, each row seeing what the
  // rows before it wrote.
  Status<EngineError> per_row(const Target& t, int64_t kid, const E& value) {
    // The environment is copied so that the flag holds for this value only. With it set, fields of
    // a carried entity are read from the graph as it stands at that row and not from the value the
    // row carries.
    Stage4ExprEnv live = ctx_.env;
    live.live_entity_fields = true;
    // "?1" stands for the "__rn" of the current row, the same parameter that value_sql filters on.
    // The lowered expression may bring joins of its own, and the context's counter keeps their
    // aliases apart.
    auto lowered = DALQ_TRY(stage4_write_expr_sql_rows(value, live, ctx_.join_alias_counter, "b", "?1"));
    const std::string v = stage4_stored_value_sql(stage4_list_text_as_value(value, std::move(lowered.sql)));
    const std::string& id = t.id;
    // Two queries share the work: this one lists the rows with their entity ids in "__rn" order,
    // and value_sql computes the value for one of them. The caller's condition appears only here,
    // because value_sql is meant for rows that this query has returned.
    std::string row_sql = fmt::format("\nSELECT b.\"__rn\", {0}\nFROM {1} b\nWHERE {0} IS NOT NULL{2}\nORDER BY "
                                      "b.\"__rn\" ASC\n",
                                      id, binds_, cond());
    std::string value_sql = fmt::format("\nSELECT ({0})\nFROM {1} b\n{2}\nWHERE b.\"__rn\" = ?1\n  AND {3} IS NOT NULL\n",
                                        v, binds_, fmt::join(lowered.joins, "\n"), id);
    if (t.props.rel)
      steps_.push_back(op::NativeStep{set_relationship_property_step(std::move(row_sql), std::move(value_sql), kid)});
    else
      steps_.push_back(op::NativeStep{set_node_property_step(std::move(row_sql), std::move(value_sql), kid)});
    return Unit{};
  }

  // ---- maps

  Status<EngineError> delete_all_properties(const Target& t) {
    push_exec(steps_, fmt::format("\nDELETE FROM {0}\nWHERE {1} IN (\n  SELECT DISTINCT {2}\n  FROM {3} b\n  WHERE {2} "
                                  "IS NOT NULL{4}\n);\n",
                                  t.props.table(), t.props.owner(), t.id, binds_, cond()));
    return Unit{};
  }

  // SET v += {..} / SET v = {..}: one property SET per entry. The entries
  // are read from the binding row alone, so each is independent of the others.
  Status<EngineError> map_literal(const Target& t, const SetItem::Entries& entries, bool replace) {
    // An entry that reads the graph (n.v + 1, a pattern count, a field of a
    // carried entity) must see the entity as it was before this item: the
    // whole map is read, then written, row by row.
    if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
          return expr_has_graph_accessor(e.second) || expr_reads_entity_value_fields(e.second, ctx_.env);
        }))
      return map_per_row(t, entries, replace);
    // Deleting first cannot disturb the entries, since those that read the entity have already
    // been sent to map_per_row. SET v = {a: 1, b: null} becomes a delete of all properties, a
    // winner table for a, and a removal for b if that key is known. An empty map leaves just the
    // delete.
    if (replace) DALQ_TRY(delete_all_properties(t));
    for (const auto& [k, v] : entries) DALQ_TRY(property(t, k, v));
    return Unit{};
  }

  Status<EngineError> map_per_row(const Target& t, const SetItem::Entries& entries, bool replace) {
    Stage4ExprEnv live = ctx_.env;
    live.live_entity_fields = true;
    // kids and values run in parallel: column i of value_sql belongs to kids[i], so both must be
    // filled in the same loop and order. They are not empty here, because map_literal comes this
    // way only when some entry reads the graph.
    std::vector<int64_t> kids;
    std::vector<std::string> values, joins;
    for (const auto& [k, v] : entries) {
      if (holds_map_literal(v))
        return make_err(EngineError::invalid_query(
            fmt::format("property '{}' cannot hold a map: property values are primitive values or lists of them", k)));
      kids.push_back(DALQ_TRY(lookup_key_id(ctx_.stage, k)));
      auto lowered = DALQ_TRY(stage4_write_expr_sql_rows(v, live, ctx_.join_alias_counter, "b", "?1"));
      values.push_back(stage4_stored_value_sql(stage4_list_text_as_value(v, std::move(lowered.sql))));
      for (auto& j : lowered.joins) joins.push_back(std::move(j));
    }
    std::string row_sql = fmt::format("\nSELECT b.\"__rn\", {0}\nFROM {1} b\nWHERE {0} IS NOT NULL{2}\nORDER BY "
                                      "b.\"__rn\" ASC\n",
                                      t.id, binds_, cond());
    // One SELECT computes all entries for a row, so they share one view of the entity from before
    // the row's writes. With n.a = 1, SET n += {a: n.a + 1, b: n.a} gives a = 2 and b = 1.
    std::string value_sql = fmt::format("\nSELECT {0}\nFROM {1} b\n{2}\nWHERE b.\"__rn\" = ?1\n", fmt::join(values, ",\n  "),
                                        binds_, fmt::join(joins, "\n"));
    steps_.push_back(op::NativeStep{
        set_properties_step(std::move(row_sql), std::move(value_sql), std::move(kids), t.props.rel, replace)});
    return Unit{};
  }

  // SET v += e / SET v = e.
  Status<EngineError> map_expr(const Target& t, const E& value, bool replace) {
    // Properties taken directly from another entity are copied between the property tables, which
    // avoids turning them into JSON and back.
    if (const auto* g = value.as<E::Graph>())
      if (const auto* p = std::get_if<G::Properties>(&g->g.v)) return map_from_entity(t, *p, replace);
    // A map value of the row, or one computed per row (a map projection: a
    // CASE for a null variable around its map or its .* merge).
    if (value.is<E::Var>() || value.is<E::RowField>() || value.is<E::Case>() || value.is<E::Call>())
      return row_map(t, value, replace);
    return make_err(stage4_unsupported_shape(fmt::format(
        "Stage4 map SET {} from expression currently supports only graph property maps", replace ? "replace" : "merge")));
  }

  // The properties of another entity, from the highest row per target.
  Status<EngineError> map_from_entity(const Target& t, const G::Properties& src, bool replace) {
    const bool src_rel = src.kind == ir::GraphVarKind::Edge;
    const std::string src_col = DALQ_TRY(stage4_entity_id_column(ctx_, src.var, src_rel));
    const PropTable sp{src_rel};
    const std::string w = name(t.props.rel ? "__set_ep_map_win_" : "__set_np_map_win_");
    const char* owner = t.props.owner();
    // One source per target is chosen, for merge as well as replace. A winning row with a NULL
    // source stays in the table: on replace the target is then emptied, on merge it is left alone.
    push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\n"
                                  "CREATE TEMP TABLE {0} AS\n"
                                  "SELECT {1}, src_id\n"
                                  "FROM (\n"
                                  "  SELECT\n"
                                  "    {2} AS {1},\n"
                                  "    b.{3} AS src_id,\n"
                                  "    ROW_NUMBER() OVER (PARTITION BY {2} ORDER BY b.__rn DESC) AS _w\n"
                                  "  FROM {4} b\n"
                                  "  WHERE {2} IS NOT NULL{5}\n"
                                  ")\n"
                                  "WHERE _w = 1;\n",
                                  w, owner, t.id, quote_sql_ident(src_col), binds_, cond()));
    if (replace) {
      // An entity replaced by its own properties keeps them.
      const std::string self = src_rel == t.props.rel ? fmt::format("\n    AND (w.src_id IS NULL OR w.src_id <> w.{})", owner)
                                                      : std::string();
      push_exec(steps_, fmt::format("\nDELETE FROM {0}\nWHERE {1} IN (\n  SELECT w.{1} FROM {2} w\n  WHERE 1{3}\n);\n",
                                    t.props.table(), owner, w, self));
    }
    push_exec(steps_, fmt::format("\nINSERT INTO {0}({1}, key_id, value)\nSELECT\n  w.{1},\n  src.key_id,\n  src.value AS "
                                  "value\nFROM {2} w\nJOIN {3} src ON src.{4} = w.src_id\nWHERE w.src_id IS NOT NULL\n"
                                  "ON CONFLICT({1}, key_id) DO UPDATE SET value = excluded.value;\n",
                                  t.props.table(), owner, w, sp.table(), sp.owner()));
    return Unit{};
  }

  // SET v = row / SET v += row: the entries of a map value. A value that
  // holds a node or relationship gives its stored properties instead (its
  // JSON would give its id, labels and properties as entries, and read its
  // values back through JSON).
  Status<EngineError> row_map(const Target& t, const E& value, bool replace) {
    // Uses the context's own environment without live fields: the maps of all rows are read at
    // once into the temp table, before anything is written.
    auto lowered = DALQ_TRY(stage4_write_expr_sql_rows(value, ctx_.env, ctx_.join_alias_counter, "b"));
    const std::string m = name("__set_map_");
    const char* owner = t.props.owner();
    // Each row ends with a JSON text or with the id of a source entity; js stays NULL when an id
    // was found. The second table exists only to stop the program: if some row holds neither an
    // entity nor a JSON object, 0 is inserted and its named CHECK fails. A value that is null at
    // run time is refused this way too.
    push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\n"
                                  "CREATE TEMP TABLE {0}(\n  owner_id INTEGER NOT NULL,\n  js TEXT,\n  node_src INTEGER,\n"
                                  "  edge_src INTEGER,\n  __rn INTEGER NOT NULL\n);\n"
                                  "INSERT INTO {0}(owner_id, js, node_src, edge_src, __rn)\n"
                                  "SELECT x.owner_id, CASE WHEN x.node_src IS NULL AND x.edge_src IS NULL THEN {1} END, "
                                  "x.node_src, x.edge_src, x.__rn\nFROM (\n"
                                  "  SELECT s.owner_id, s.v, {2} AS node_src, {3} AS edge_src, s.__rn\n  FROM (\n"
                                  "    SELECT {4} AS owner_id, ({5}) AS v, b.__rn AS __rn\n    FROM {6} b\n{7}\n"
                                  "    WHERE {4} IS NOT NULL{8}\n  ) s\n) x;\n"
                                  "\nDROP TABLE IF EXISTS __set_map_check;\n"
                                  "CREATE TEMP TABLE __set_map_check(\n  ok INTEGER CONSTRAINT "
                                  "dalq_stage4_set_map_expr_must_be_object CHECK (ok = 1)\n);\n"
                                  "INSERT INTO __set_map_check(ok)\nSELECT 0\nWHERE EXISTS (\n  SELECT 1 FROM {0}\n  WHERE "
                                  "node_src IS NULL AND edge_src IS NULL\n    AND (js IS NULL OR json_valid(js) = 0 OR "
                                  "json_type(js) <> 'object')\n);\n"
                                  "DROP TABLE __set_map_check;\n",
                                  m, stage4_json_text_sql("x.v"), entity_id_of_value_sql(kAliasNode, "s.v"),
                                  entity_id_of_value_sql(kAliasRelationship, "s.v"), t.id, lowered.sql, binds_,
                                  fmt::join(lowered.joins, "\n"), cond()));
    // SQLite's JSON functions end a text at an escaped NUL: in a map holding
    // one, a text member is read whole from its JSON text. A member that is
    // itself a map goes through the stored-value check, which refuses it as
    // it refuses any map written to a property.
    const std::string entry = fmt::format(
        "(CASE\n  WHEN je.type = 'null' THEN NULL\n  WHEN je.type = 'true' THEN {0}\n  WHEN je.type = 'false' THEN "
        "{1}\n  WHEN je.type = 'array' THEN {2}\n  WHEN je.type = 'object' THEN {3}\n  WHEN je.type = 'text' AND "
        "instr(je.json, '\\u0000') > 0 THEN COALESCE(dalq_cypher_json_element(je.json -> je.fullkey), je.value)\n"
        "  ELSE je.value\nEND)",
        "X'01'", "X'00'", stage4_stored_value_sql(sql_json_value_blob("je.value")),
        stage4_stored_value_sql(sql_json_value_blob("je.value")));
    // Keys found in the maps are known only at run time, so they are added to key_dict by SQL.
    // This has to come before the statements that join key_dict, or entries with a new key would
    // silently drop out. Rows holding an entity add nothing, as json_each of NULL returns no rows.
    const auto new_keys = [&](const std::string& source) {
      return fmt::format("\nINSERT OR IGNORE INTO key_dict(name)\nSELECT DISTINCT CAST(je.key AS TEXT)\nFROM {} m\nJOIN "
                         "json_each(m.js) AS je;\n",
                         source);
    };
    // The stored properties of the entity sources of a table of rows, as
    // (owner_id, key_id, value[, __rn]).
    const auto stored = [&](const std::string& source, bool with_rn) {
      // A row without a node source or without a relationship source matches nothing in that half
      // of the UNION ALL, so no extra filter is needed. Stored values are taken as they are and
      // skip the JSON conversion.
      const std::string rn = with_rn ? ", m.__rn AS __rn" : "";
      return fmt::format("  SELECT m.owner_id AS owner_id, p.key_id AS key_id, p.value AS value{1}\n  FROM {0} m\n  JOIN "
                         "node_property p ON p.node_id = m.node_src\n  UNION ALL\n"
                         "  SELECT m.owner_id, p.key_id, p.value{1}\n  FROM {0} m\n  JOIN edge_property p ON p.edge_id = "
                         "m.edge_src\n",
                         source, rn);
    };
    // Replacing keeps only the last map for each entity: rows giving {a: 1} and then {b: 2} leave
    // just b. The choice is therefore made per owner before the maps are opened, unlike the merge
    // below.
    if (replace) {
      const std::string w = name("__set_map_owner_win_");
      // An entity replaced by its own properties keeps them.
      const std::string self = fmt::format("{} = owner_id", t.props.rel ? "edge_src" : "node_src");
      push_exec(steps_, fmt::format("\nDROP TABLE IF EXISTS {0};\n"
                                    "CREATE TEMP TABLE {0} AS\n"
                                    "SELECT owner_id, js, node_src, edge_src\n"
                                    "FROM (\n"
                                    "  SELECT owner_id, js, node_src, edge_src, ROW_NUMBER() OVER (PARTITION BY owner_id "
                                    "ORDER BY __rn DESC) AS _w\n"
                                    "  FROM {1}\n"
                                    ")\n"
                                    "WHERE _w = 1;\n"
                                    "\nDELETE FROM {2}\nWHERE {3} IN (SELECT owner_id FROM {0} WHERE {4} IS NOT TRUE);\n",
                                    w, m, t.props.table(), owner, self) +
                            new_keys(w) +
                            fmt::format("\nINSERT INTO {0}({1}, key_id, value)\nSELECT owner_id, key_id, value\nFROM (\n"
                                        "  SELECT m.owner_id AS owner_id, kd.id AS key_id, {2} AS value\n"
                                        "  FROM {3} m\n  JOIN json_each(m.js) AS je\n  JOIN key_dict kd ON kd.name = "
                                        "CAST(je.key AS TEXT)\n  UNION ALL\n{4})\nWHERE value IS NOT NULL\n"
                                        "ON CONFLICT({1}, key_id) DO UPDATE SET value = excluded.value;\n",
                                        t.props.table(), owner, entry, w, stored(w, false)));
      return Unit{};
    }
    // Merging chooses a winner per owner and key: rows giving {a: 1} and then {b: 2} leave both a
    // and b, while {a: 1} and then {a: 2} leave a = 2. A null entry in the highest row wins like
    // any other value, and push_apply then removes that property.
    const std::string props = name("__set_map_props_");
    const std::string w = name("__set_map_win_");
    push_exec(steps_, new_keys(m) +
                          fmt::format("\nDROP TABLE IF EXISTS {0};\n"
                                      "CREATE TEMP TABLE {0} AS\n"
                                      "SELECT m.owner_id AS owner_id, kd.id AS key_id, {1} AS value, m.__rn AS __rn\n"
                                      "FROM {2} m\nJOIN json_each(m.js) AS je\nJOIN key_dict kd ON kd.name = CAST(je.key "
                                      "AS TEXT)\nUNION ALL\n{5};\n"
                                      "\nDROP TABLE IF EXISTS {3};\n"
                                      "CREATE TEMP TABLE {3} AS\n"
                                      "SELECT owner_id AS {4}, key_id, value\n"
                                      "FROM (\n"
                                      "  SELECT *, ROW_NUMBER() OVER (PARTITION BY owner_id, key_id ORDER BY __rn DESC) "
                                      "AS _w\n"
                                      "  FROM {0}\n"
                                      ")\n"
                                      "WHERE _w = 1;\n",
                                      props, entry, m, w, owner, stored(m, true)));
    push_apply(t.props, w);
    return Unit{};
  }

  // ---- SET and REMOVE on a carried node or relationship value

  // The binds column holding the value of a carried variable.
  Result<std::string, EngineError> value_column(const std::string& var) const {
    // The column with the "__value" suffix is preferred; the bare variable name is tried only when
    // that one is absent.
    for (const std::string& c : {var + "__value", var})
      if (ctx_.binds.columns.has(c)) return c;
    return make_err(
        EngineError::internal(fmt::format("bind column '{}__value' missing from Stage3 schema for entity SET target", var)));
  }

  // The nodes (or relationships) a value column holds, as a target: the id
  // of the entity in rows where the value is one of that kind.
  Target value_target(const std::string& var, const std::string& col, bool rel, bool labels) const {
    Target t;
    t.props.rel = rel;
    // The id is a function call here and not a column. That fits the other emitters, since they
    // only paste t.id into queries over "b" and skip rows where it is NULL. The second argument
    // selects the kind, 1 for nodes and 2 for relationships, and the third marks label writes.
    t.id = fmt::format("dalq_cypher_write_target_id(b.{}, {}, {})", quote_sql_ident(col), rel ? 2 : 1, labels ? 1 : 0);
    t.name = var;
    return t;
  }

  // SET v:A, REMOVE v:A, SET v += .., SET v = ..: labels go to the nodes the
  // value holds; a map goes to its nodes, then to its relationships.
  Status<EngineError> value_item(const SetItem::ValueTarget& x) {
    using Op = SetItem::ValueTarget::Op;
    const std::string col = DALQ_TRY(value_column(x.var));
    if (x.op == Op::SetLabels || x.op == Op::RemoveLabels) {
      const Target t = value_target(x.var, col, false, true);
      // Removing labels no node has writes nothing, but a value that is no
      // node is still refused.
      const bool known = std::any_of(x.labels.begin(), x.labels.end(),
                                     [&](const std::string& l) { return ctx_.stage.label_id(l).has_value(); });
      // With no known label, labels() returns before emitting any SQL, so the id function would
      // never be evaluated. This SELECT exists only to run it on each selected row; its result is
      // not used.
      if (x.op == Op::RemoveLabels && !known)
        push_exec(steps_, fmt::format("\nSELECT {}\nFROM {} b\nWHERE 1{};\n", t.id, binds_, cond()));
      return labels(t, x.labels, x.op == Op::SetLabels);
    }
    const bool replace = x.op == Op::ReplaceMap;
    // What the value holds is known only per row at run time, so steps are emitted for both kinds.
    // In each pass the rows of the other kind have a NULL id and drop out.
    for (const bool rel : {false, true}) {
      const Target t = value_target(x.var, col, rel, false);
      if (x.value) DALQ_TRY(map_expr(t, *x.value, replace));
      else DALQ_TRY(map_literal(t, x.entries, replace));
    }
    return Unit{};
  }

  // SET v.k = e: the nodes the value holds, then its relationships.
  Status<EngineError> value_property(const SetItem::SetPropertyRowSource& x) {
    const std::string col = DALQ_TRY(value_column(x.var));
    for (const bool rel : {false, true}) DALQ_TRY(property(value_target(x.var, col, rel, false), x.key, x.value));
    return Unit{};
  }

  // ---- labels

  Status<EngineError> labels(const Target& t, const std::vector<std::string>& names, bool add) {
    // A node points to one label group, and a group is identified by its signature, the sorted
    // type ids joined by commas. Changing labels therefore means finding or creating the group
    // with the new set and pointing the node at it.
    std::vector<int64_t> ids;
    for (const auto& l : names) {
      if (add) ids.push_back(DALQ_TRY(lookup_label_id(ctx_.stage, l)));
      else if (auto id = ctx_.stage.label_id(l)) ids.push_back(*id);  // an unknown label is on no node
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Reached when no label was named or when a removal names only unknown ones; an empty id list
    // would otherwise produce steps with nothing to do.
    if (ids.empty()) return Unit{};
    const std::string& id = t.id;
    const std::string list = fmt::format("{}", fmt::join(ids, ", "));
    const std::string nodes = name("__label_transition_nodes");
    const std::string members = name("__label_transition_members");
    const std::string targets = name("__label_transition_targets");
    std::string members_fill;
    if (add) {
      // Starts from the members of each old group and adds the new labels to it. If group 4 has
      // types 2 and 5 and type 3 is set, the table gets (4,2), (4,5) and (4,3). A label already
      // present repeats a primary key and is ignored.
      members_fill = fmt::format(
          "INSERT OR IGNORE INTO {0}(old_group_id, type_id)\nSELECT a.old_group_id, lgm.type_id\nFROM {1} a\nJOIN "
          "label_group_member lgm ON lgm.group_id = a.old_group_id;\n"
          "INSERT OR IGNORE INTO {0}(old_group_id, type_id)\nSELECT DISTINCT a.old_group_id, t.id\nFROM {1} a\nCROSS "
          "JOIN label_type t\nWHERE t.id IN ({2});\n",
          members, nodes, list);
    } else {
      // Keeps the members that are not being removed. A group that loses all of them has no row
      // here at all, which is why the signature is computed from the nodes table and falls back to
      // ''.
      members_fill = fmt::format(
          "INSERT OR IGNORE INTO {0}(old_group_id, type_id)\nSELECT a.old_group_id, lgm.type_id\nFROM {1} a\nJOIN "
          "label_group_member lgm ON lgm.group_id = a.old_group_id\nWHERE lgm.type_id NOT IN ({2});\n",
          members, nodes, list);
    }
    // Works per distinct old group, so a thousand nodes sharing one group need one new signature.
    // Old groups are recorded before node is updated, and nodes whose group does not change are
    // not written. Two old groups may arrive at the same signature; OR IGNORE absorbs the repeated
    // members. The empty signature is not inserted here, so the group for nodes without labels
    // must already exist.
    push_exec(steps_, fmt::format(
                          "\nDROP TABLE IF EXISTS {0};\n"
                          "CREATE TEMP TABLE {0}(\n  node_id INTEGER PRIMARY KEY,\n  old_group_id INTEGER NOT NULL\n) "
                          "WITHOUT ROWID;\n"
                          "INSERT OR IGNORE INTO {0}(node_id, old_group_id)\n"
                          "SELECT DISTINCT {3}, n.label_group_id\nFROM {4} b\nJOIN node n ON n.id = {3}\nWHERE {3} IS "
                          "NOT NULL{5};\n"
                          "\nDROP TABLE IF EXISTS {1};\n"
                          "CREATE TEMP TABLE {1}(\n  old_group_id INTEGER NOT NULL,\n  type_id INTEGER NOT NULL,\n  "
                          "PRIMARY KEY(old_group_id, type_id)\n) WITHOUT ROWID;\n"
                          "{6}"
                          "\nDROP TABLE IF EXISTS {2};\n"
                          "CREATE TEMP TABLE {2}(\n  old_group_id INTEGER PRIMARY KEY,\n  signature TEXT NOT NULL,\n  "
                          "labels_json TEXT NOT NULL,\n  new_group_id INTEGER\n) WITHOUT ROWID;\n"
                          "INSERT INTO {2}(old_group_id, signature, labels_json)\n"
                          "SELECT\n"
                          "  g.old_group_id,\n"
                          "  COALESCE((SELECT group_concat(x.type_id, ',') FROM (\n"
                          "    SELECT m.type_id FROM {1} m WHERE m.old_group_id = g.old_group_id ORDER BY m.type_id\n"
                          "  ) x), ''),\n"
                          "  COALESCE((SELECT json_group_array(x.type) FROM (\n"
                          "    SELECT lt.type FROM {1} m JOIN label_type lt ON lt.id = m.type_id\n"
                          "    WHERE m.old_group_id = g.old_group_id ORDER BY m.type_id\n"
                          "  ) x), json_array())\n"
                          "FROM (SELECT DISTINCT old_group_id FROM {0}) g;\n"
                          "\nINSERT OR IGNORE INTO label_group(signature, labels_json)\nSELECT signature, labels_json\n"
                          "FROM {2}\nWHERE signature <> '';\n"
                          "INSERT OR IGNORE INTO label_group_member(group_id, type_id, ordinal)\n"
                          "SELECT lg.id, m.type_id, ROW_NUMBER() OVER (PARTITION BY t.old_group_id ORDER BY m.type_id) - 1\n"
                          "FROM {2} t\nJOIN label_group lg ON lg.signature = t.signature\nJOIN {1} m ON m.old_group_id = "
                          "t.old_group_id\nWHERE t.signature <> '';\n"
                          "UPDATE {2}\nSET new_group_id = (SELECT lg.id FROM label_group lg WHERE lg.signature = "
                          "{2}.signature);\n"
                          "UPDATE node\nSET label_group_id = (\n  SELECT t.new_group_id\n  FROM {0} a\n  JOIN {2} t ON "
                          "t.old_group_id = a.old_group_id\n  WHERE a.node_id = node.id\n)\nWHERE id IN (\n  SELECT "
                          "a.node_id\n  FROM {0} a\n  JOIN {2} t ON t.old_group_id = a.old_group_id\n  WHERE "
                          "t.new_group_id <> a.old_group_id\n);\n",
                          nodes, members, targets, id, binds_, cond(), members_fill));
    return Unit{};
  }

  // ---- dispatch

  Status<EngineError> emit(const SetItem::SetProperty& x) { return property(DALQ_TRY(target(x.var, false)), x.key, x.value); }
  // Nodes and relationships share the same methods from here on; the boolean given to target()
  // picks the names, the id column and the property table. In the map overloads the last argument
  // tells replace (true) from merge (false).
  Status<EngineError> emit(const SetItem::SetRelProperty& x) {
    return property(DALQ_TRY(target(x.var, true)), x.key, x.value);
  }
  Status<EngineError> emit(const SetItem::SetPropertyRowSource& x) { return value_property(x); }
  Status<EngineError> emit(const SetItem::ValueTarget& x) { return value_item(x); }
  Status<EngineError> emit(const SetItem::MergeMapLiteral& x) {
    return map_literal(DALQ_TRY(target(x.var, false)), x.entries, false);
  }
  Status<EngineError> emit(const SetItem::ReplaceMapLiteral& x) {
    return map_literal(DALQ_TRY(target(x.var, false)), x.entries, true);
  }
  Status<EngineError> emit(const SetItem::MergeRelMapLiteral& x) {
    return map_literal(DALQ_TRY(target(x.var, true)), x.entries, false);
  }
  Status<EngineError> emit(const SetItem::ReplaceRelMapLiteral& x) {
    return map_literal(DALQ_TRY(target(x.var, true)), x.entries, true);
  }
  Status<EngineError> emit(const SetItem::MergeNodeExpr& x) { return map_expr(DALQ_TRY(target(x.var, false)), x.value, false); }
  Status<EngineError> emit(const SetItem::ReplaceNodeExpr& x) {
    return map_expr(DALQ_TRY(target(x.var, false)), x.value, true);
  }
  Status<EngineError> emit(const SetItem::MergeRelExpr& x) { return map_expr(DALQ_TRY(target(x.var, true)), x.value, false); }
  Status<EngineError> emit(const SetItem::ReplaceRelExpr& x) { return map_expr(DALQ_TRY(target(x.var, true)), x.value, true); }
  Status<EngineError> emit(const SetItem::SetLabels& x) { return labels(DALQ_TRY(target(x.var, false)), x.labels, true); }
  Status<EngineError> emit(const SetItem::RemoveLabels& x) {
    return labels(DALQ_TRY(target(x.var, false)), x.labels, false);
  }
};

}  // namespace

// Maps a variable's slot to its id column in the binds table. Nodes and relationships have
// separate name lists, so the same slot number means different variables in each. A slot with an
// empty name is refused like one out of range, and the column is checked to exist before its name
// is returned.
Result<std::string, EngineError> stage4_entity_id_column(const Stage4Context& ctx, uint64_t slot, bool relationship) {
  const auto& names = relationship ? ctx.plan.rel_names : ctx.plan.node_names;
  if (slot >= names.size() || names[slot].empty())
    return make_err(EngineError::internal(
        fmt::format("Stage4: {} variable {} out of range", relationship ? "relationship" : "node", slot)));
  std::string col = stage4_id_column_sql(names[slot]);
  DALQ_TRY(ensure_bind_col(ctx.binds.columns, col));
  return col;
}

// Appends the steps of a single item. Several items must be emitted in the order they are written,
// since a later one may read what an earlier one stored, and with the same counter so that their
// temp tables do not share names.
Status<EngineError> stage4_emit_set(Stage4Context& ctx, uint64_t& counter, const lower::SetItem& item, Program& steps,
                                    const SetRows& rows) {
  SetEmitter e(ctx, counter, steps, rows);
  return e.item(item);
}

// Removes several keys from one variable with a single DELETE. The caller passes the id column
// itself, so no slot lookup is made; the column must still exist in the binds table.
Status<EngineError> stage4_emit_batched_removal(Stage4Context& ctx, bool relationship, const std::string& id_column,
                                                const std::vector<std::string>& keys, Program& steps,
                                                const SetRows& rows) {
  // The emitter's constructor wants a counter, but removal() creates no temp tables and so takes
  // no numbered names. A local one is enough.
  uint64_t unused = 0;
  DALQ_TRY(ensure_bind_col(ctx.binds.columns, id_column));
  SetEmitter e(ctx, unused, steps, rows);
  Target t;
  t.props.rel = relationship;
  t.id = "b." + quote_sql_ident(id_column);
  t.name = id_column.substr(0, id_column.size() - 4);
  return e.removal(t, keys);
}

}  // namespace dalq::staged
