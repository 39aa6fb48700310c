/*
 * Expands a named path into a temporary table of numbered elements, read from the binds table. A
 * path without walked segments becomes one SQL text, one with them a native step that receives
 * column names; both builders give nullopt when a column they need is absent from the schema. The
 * tables of path_table_entries must exist before either result runs. stage3_add_name_tables wraps
 * a finished program in the creation and removal of two dictionary copies; it finds their uses by
 * searching step text, so steps added afterwards are not seen.
 */
#include "core/backends/default/staged/stage3/paths.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>

#include "core/backends/default/runtime/native/steps.h"
#include "core/backends/default/staged/stage3/entry.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/backends/default/staged/stage4/writes.h"
#include "types/sql_quote.h"

namespace dalq::staged {

// The rows of a fixed-length named path, one per element, for every binding
// row that binds the whole path; nothing when the binds table lacks an id
// column of the path.
std::optional<std::string> named_path_materialize_sql(const BlockPlan& plan, const Stage3BlockSchema& schema,
                                                      const NamedPath& path) {
  // An index past the end, an empty name or an id column missing from the schema gives nullopt,
  // and the whole path is then given up rather than written over a column that does not exist.
  const auto id_column = [&](const std::vector<std::string>& names, uint64_t i) -> std::optional<std::string> {
    if (i >= names.size() || names[i].empty()) return std::nullopt;
    const std::string c = names[i] + "__id";
    if (!schema.schema.has(c)) return std::nullopt;
    return c;
  };
  const std::string table = quote_sql_ident(fmt::format("__path_{}", path.number));
  const std::string binds = quote_ident_normalized(schema.binds_table);
  const std::string rn = quote_sql_ident("__rn"), idx = quote_sql_ident("idx"), node_id = quote_sql_ident("node_id"),
                    rel_id = quote_sql_ident("rel_id"), dir = quote_sql_ident("dir");
  // Without relationships the path has to be exactly one node. It yields one row at idx 0 per
  // binding row, and none where the node id is null.
  if (path.rels.empty()) {
    if (path.nodes.size() != 1) return std::nullopt;
    auto c = id_column(plan.node_names, path.nodes[0]);
    if (!c) return std::nullopt;
    return fmt::format("\n-- Materialize named path __path_{0} from final binds (single node).\nDELETE FROM {1};\nINSERT INTO "
                       "{1}(\"__rn\",\"idx\",\"node_id\",\"rel_id\",\"dir\")\nSELECT\n  b.{2} AS {2},\n  0 AS {3},\n  b.{4} "
                       "AS {8},\n  NULL AS {5},\n  NULL AS {6}\nFROM {7} b\nWHERE b.{4} IS NOT NULL\n;\n",
                       path.number, table, rn, idx, quote_sql_ident(*c), rel_id, dir, binds, node_id);
  }
  // Nodes and relationships alternate, so two relationships need three nodes. The loop that writes
  // the SELECTs relies on this when it indexes rels and dirs by node position.
  if (path.nodes.size() != path.rels.size() + 1) return std::nullopt;
  std::vector<std::string> nodes, rels;
  std::vector<uint8_t> dirs;
  for (auto n : path.nodes) {
    auto c = id_column(plan.node_names, n);
    if (!c) return std::nullopt;
    nodes.push_back(quote_sql_ident(*c));
  }
  for (auto r : path.rels) {
    auto c = id_column(plan.rel_names, r);
    if (!c) return std::nullopt;
    rels.push_back(quote_sql_ident(*c));
    // A relationship the MATCH does not bind (one a write binds) is stored
    // as written.
    uint8_t d = 1;
    if (plan.read_shape)
      for (const auto& e : plan.read_shape->rels)
        if (e.index == r) d = ir::direction_code(e.direction);
    dirs.push_back(d);
  }
  // All ids of the path go into one condition shared by all the SELECTs, so a binding row with a
  // single null id leaves no rows at all instead of a path with gaps.
  std::vector<std::string> not_null;
  for (const auto& c : nodes) not_null.push_back(fmt::format("b.{} IS NOT NULL", c));
  for (const auto& c : rels) not_null.push_back(fmt::format("b.{} IS NOT NULL", c));
  const std::string w = fmt::format("{}", fmt::join(not_null, " AND "));
  std::vector<std::string> selects;
  // Nodes take the even positions and relationships the odd ones. For nodes a, b, c and
  // relationships r, s the idx values are a 0, r 1, b 2, s 3, c 4, which makes five SELECTs.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    selects.push_back(fmt::format("SELECT b.{0} AS {0}, {1} AS {2}, b.{3} AS {4}, NULL AS {5}, NULL AS {6}\n{9}FROM {7} b "
                                  "WHERE {8}",
                                  rn, 2 * i, idx, nodes[i], node_id, rel_id, dir, binds, w,
                                  i == 0 ? "         " : "             "));
    if (i < rels.size())
      selects.push_back(fmt::format("SELECT b.{0} AS {0}, {1} AS {2}, NULL AS {3}, b.{4} AS {5}, {6} AS {7}\n             "
                                    "FROM {8} b WHERE {9}",
                                    rn, 2 * i + 1, idx, node_id, rels[i], rel_id, dirs[i], dir, binds, w));
  }
  // The table is emptied first because (__rn, idx) is its primary key: a second run of the text
  // would otherwise collide with the rows of the first.
  return fmt::format("\n-- Materialize named path __path_{0} from final binds (fixed-length main chain).\nDELETE FROM "
                     "{1};\nINSERT INTO {1}(\"__rn\",\"idx\",\"node_id\",\"rel_id\",\"dir\")\n{2}\n;\n",
                     path.number, table, fmt::join(selects, "\nUNION ALL\n"));
}

std::optional<Op> named_path_rows_step(const BlockPlan& plan, const Stage3BlockSchema& schema, const NamedPath& path) {
  // A hop of zero or more is the number of a variable-length segment, a negative one a single
  // relationship. A path of single relationships only gets nullopt here and belongs to
  // named_path_materialize_sql.
  const bool walked = std::any_of(path.hops.begin(), path.hops.end(), [](std::int64_t h) { return h >= 0; });
  if (!walked || path.nodes.size() != path.hops.size() + 1 || !plan.read_shape) return std::nullopt;
  const std::vector<std::string> nodes = node_names_with_anon(plan.node_names);
  const std::vector<std::string> rels = rel_names_with_anon(plan.rel_names);
  if (path.nodes[0] >= nodes.size()) return std::nullopt;
  const std::string start = nodes[path.nodes[0]] + "__id";
  if (!schema.schema.has(start)) return std::nullopt;
  std::vector<PathHopColumn> hops;
  std::size_t next_rel = 0;
  std::uint8_t direction = 2;
  // Single hops use up path.rels in order and segments take nothing from it. With hops {-1, 4} and
  // one relationship r, the columns are r__id and then __vl_4__epath.
  for (std::int64_t h : path.hops) {
    if (h < 0) {
      if (next_rel >= path.rels.size() || path.rels[next_rel] >= rels.size()) return std::nullopt;
      const std::string c = rels[path.rels[next_rel++]] + "__id";
      if (!schema.schema.has(c)) return std::nullopt;
      hops.push_back(PathHopColumn{c, false});
      continue;
    }
    const std::string c = fmt::format("__vl_{}__epath", h);
    if (!schema.schema.has(c)) return std::nullopt;
    hops.push_back(PathHopColumn{c, true});
    for (const auto& seg : plan.read_shape->segments)
      if (static_cast<std::int64_t>(seg.number) == h) direction = ir::direction_code(seg.direction);
  }
  return Op{op::NativeStep{varlen_path_rows_step(fmt::format("__path_{}", path.number), start, std::move(hops),
                                                 unquote_ident(schema.binds_table), direction)}};
}

// The path tables of the materialised named paths, in path number order.
std::vector<PathTableEntry> path_table_entries(const BlockPlan& plan) {
  std::vector<PathTableEntry> out;
  for (uint64_t n : plan.materialized_paths) {
    const std::string name = fmt::format("__path_{}", n);
    // A node row fills only node_id and a relationship row only rel_id and dir, so all three are
    // nullable. The key allows one element per position of a binding row.
    out.push_back(PathTableEntry{
        name,
        fmt::format("\nCREATE TEMP TABLE IF NOT EXISTS {0}(\n  __rn INTEGER NOT NULL,\n  idx INTEGER NOT NULL,\n  node_id "
                    "INTEGER NULL,\n  rel_id INTEGER NULL,\n  dir INTEGER NULL,\n  PRIMARY KEY(__rn, idx)\n);\n",
                    quote_sql_ident(name)),
        {}});
  }
  return out;
}

namespace {

NativeStepFn name_table_fill_step(std::string sql) {
  return [sql = std::move(sql)](sqlite3* db) -> Status<std::string> {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied before sqlite3_free releases SQLite's buffer; freeing a null pointer
      // does nothing, so the fallback text needs no path of its own.
      std::string msg = err ? err : "failed to fill a name table";
      sqlite3_free(err);
      return make_err(msg);
    }
    return Unit{};
  };
}

// Whether a step's SQL names a table (as a whole word).
bool step_names_table(const Op& o, std::string_view table) {
  // Only the text of Exec and InsertSelect steps is searched; a step of another kind counts as not
  // naming the table.
  std::string_view sql;
  if (const auto* e = o.get<op::Exec>()) sql = e->sql;
  else if (const auto* i = o.get<op::InsertSelect>()) sql = i->select_sql;
  else return false;
  for (auto pos = sql.find(table); pos != std::string_view::npos; pos = sql.find(table, pos + 1)) {
    // The position tests keep the reads inside the text when a match touches either end of it.
    const bool before = pos > 0 && is_sql_word_char(sql[pos - 1]);
    const bool after = pos + table.size() < sql.size() && is_sql_word_char(sql[pos + table.size()]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

void stage3_add_name_tables(Program& ops) {
  struct NameTable {
    const char* name;
    const char* fill;
  };
  static const NameTable kTables[] = {
      {"__dalq_stage3_key_names",
       "INSERT INTO \"__dalq_stage3_key_names\"(id, name)\n                   SELECT id, name FROM key_dict"},
      {"__dalq_stage3_rel_type_names",
       "INSERT INTO \"__dalq_stage3_rel_type_names\"(id, name)\n                   SELECT id, type FROM edge_type"},
  };
  // The new steps gather apart from ops, so the scan for the second table still sees only the
  // caller's steps.
  Program head;
  std::string drops;
  for (const auto& t : kTables) {
    if (std::none_of(ops.begin(), ops.end(), [&](const Op& o) { return step_names_table(o, t.name); })) continue;
    // A temporary table lasts as long as its connection, so one may remain from a run that ended
    // before the drops. IF NOT EXISTS accepts it and the DELETE clears it; otherwise the fill
    // would hit duplicate ids.
    push_exec(head, fmt::format("\nCREATE TEMP TABLE IF NOT EXISTS {0}(\n  id INTEGER PRIMARY KEY,\n  name TEXT NOT "
                                "NULL\n);\nDELETE FROM {0};\n",
                                quote_sql_ident(t.name)));
    head.push_back(op::NativeStep{name_table_fill_step(t.fill)});
    drops += fmt::format("DROP TABLE IF EXISTS {};\n", quote_sql_ident(t.name));
  }
  if (head.empty()) return;
  // Creation and fill go before the caller's first step, since that step may already read the
  // tables.
  ops.insert(ops.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
  push_exec(ops, std::move(drops));
}

}  // namespace dalq::staged
