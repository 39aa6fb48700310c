/*
 * Turns one MERGE hop, a lone node or a relationship with its ends, into SQL steps that find or
 * create the entities for the binding rows as a set. Rows are reduced to distinct keys, stored
 * entities are matched per key, keys left over get new entities, and a pick table joins the
 * results back to the rows. The binds table is rebuilt from the pick, with flags that steer the ON
 * CREATE and ON MATCH items. Where those items may change a property the keys read, a native step
 * runs the same steps row by row. Steps hand results on through temp tables and last_insert_rowid,
 * so their order matters.
 */
#include "core/backends/default/staged/stage4/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <type_traits>

#include "core/backends/default/runtime/native/steps.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/row_lookup.h"
#include "core/backends/default/staged/stage3/shared.h"
#include "core/backends/default/staged/stage4/create.h"
#include "core/backends/default/staged/stage4/set.h"
#include "core/sqlite_handle.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

using lower::SetItem;
using RE = ir::ResExpr;

// One match key: the property, its key id and its stored value over the
// binding row "b" (with the joins the value needs); "k{i}" in the tables.
struct Key {
  std::string name;
  int64_t id = 0;
  // An expression over the alias b, valid only in a statement that reads the binds table as b and
  // carries the joins collected beside it. Once the rows table is filled, later steps use the
  // column instead.
  std::string sql;
  // Numbered by position in the whole key list, so the keys of a relationship and of its free ends
  // never share a column name.
  std::string col;
};

// The keys' columns, each "x.k{i}" (or bare), joined with ", ".
std::string key_list(const std::vector<Key>& keys, std::string_view alias = "") {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += alias.empty() ? keys[i].col : fmt::format("{}.{}", alias, keys[i].col);
  }
  return out;
}
std::string key_decls(const std::vector<Key>& keys) {
  // Begins with a comma because it normally follows another column; a table that opens with its
  // keys drops it with substr(1). The columns have no declared type, so SQLite converts nothing on
  // insert and the typeof tests still see the kind of the original value.
  std::string out;
  for (const auto& k : keys) out += fmt::format(",\n  {}", k.col);
  return out;
}
// "a.k0 = b.k0 AND ..." (empty without keys).
std::string key_equal(const std::vector<Key>& keys, std::string_view a, std::string_view b) {
  // Begins with AND, so callers write "WHERE 1" or "ON 1" in front, which also makes an empty key
  // list match everything. Plain equality is enough here because null_check has already refused
  // null keys.
  std::string out;
  for (const auto& k : keys) out += fmt::format(" AND {0}.{2} = {1}.{2}", a, b, k.col);
  return out;
}

// The key columns of the rows of a MERGE, each the value of the first row
// whose keys equal the row's ones (rows partitioned by the equivalence keys
// of the values): keys that are equal but written differently, a list of
// integers and the same list of floats, are then one key, and the statement
// creates one entity for them, as it does for 1 and 1.0.
std::string first_row_keys(const std::vector<Key>& keys, const std::string& partition) {
  // The partition covers the whole key, not one column at a time, so the columns of a row are
  // taken from one and the same first row. If rows 3 and 7 hold 1 and 1.0, both get the 1 of row
  // 3, and a later GROUP BY sees one key.
  std::string out;
  for (const auto& k : keys)
    out += fmt::format(",\n  FIRST_VALUE(({0})) OVER (PARTITION BY {1} ORDER BY b.\"__rn\") AS {2}", k.sql, partition,
                       k.col);
  return out;
}

// A stored value equal to a key: numbers numerically, texts exactly, blobs
// as values (a list [1, 2] matches [1.0, 2.0]), never across kinds (1 does
// not match '1').
std::string typed_equality(std::string_view stored, std::string_view key) {
  // The typeof pair guards each cast: without it the text '1' cast to NUMERIC would equal a stored
  // 1. A null on either side fits none of the three cases, so it does not match.
  return fmt::format(
      "(\n  (typeof({0}) IN ('integer','real') AND typeof({1}) IN ('integer','real')\n     AND {0} = +CAST({1} AS "
      "NUMERIC))\n  OR (typeof({0}) = 'text' AND typeof({1}) = 'text'\n     AND {0} = CAST({1} AS TEXT))\n  OR "
      "(typeof({0}) = 'blob' AND typeof({1}) = 'blob'\n     AND {2})\n)",
      stored, key, sql_blobs_equal(stored, key));
}

// A property SET whose value reads only the binding row (no graph accessor,
// no field of a carried entity, which is read as stored).
bool is_node_property_item(const SetItem& item, bool allow_rel, const Stage4ExprEnv& env) {
  const auto plain = [&](const ir::ResExpr& v) {
    return !expr_has_graph_accessor(v) && !expr_reads_entity_value_fields(v, env);
  };
  // Relationship items pass only where the caller allows them, and the other kinds of SetItem fall
  // through to false, such as whole maps and labels.
  if (const auto* p = item.as<SetItem::SetProperty>()) return plain(p->value);
  if (const auto* p = item.as<SetItem::SetRelProperty>()) return allow_rel && plain(p->value);
  return false;
}

// Emits one hop. The node and the relationship form differ in how they match and create, but both
// end the same way: a pick table of (source row, order, entity, created), then rebind, then items.
// The Program given may be the caller's own or the body of a row-by-row step.
class MergeEmitter {
 public:
  MergeEmitter(Stage4Context& ctx, uint64_t& counter, Program& steps)
      : ctx_(ctx), counter_(counter), steps_(steps), binds_(quote_sql_ident(ctx.binds.binds_table)) {}

  Status<EngineError> hop(const lower::MergeHop& h) {
    if (!h.rel) {
      // A hop without a relationship is a MERGE of its left node alone. The node's own ON CREATE
      // items are placed before those of the hop, and items emits them in this order.
      std::vector<SetItem> create = h.left.on_create;
      create.insert(create.end(), h.on_create.begin(), h.on_create.end());
      return node(h.left, create, h.on_match);
    }
    // A free end (not bound before the relationship) is found with the
    // relationship, by its labels and properties, or created with it: merged
    // on its own first, it would match every node of its labels.
    return relationship(h);
  }

 private:
  Stage4Context& ctx_;
  uint64_t& counter_;
  Program& steps_;
  // Stays valid across the whole hop although the table is rebuilt, because rebind drops the old
  // table and renames the new one to this name.
  std::string binds_;
  // Cleared by keys and extended by add_keys, so within one MERGE keys is called first and once; a
  // second call would lose joins that earlier key expressions still need.
  std::string joins_;  // joins the key values of the current MERGE need after "FROM binds b"

  std::string name(std::string_view prefix) { return quote_sql_ident(numbered_name(counter_, prefix)); }
  bool explicit_deltas() const { return ctx_.graph_shape && !ctx_.trigger_mode; }

  Result<std::vector<Key>, EngineError> keys(const lower::ExprProps& props, bool rel) {
    std::vector<Key> out;
    joins_.clear();
    DALQ_TRY(add_keys(out, props, rel));
    return out;
  }
  // Appends the keys of props (columns numbered after those in out).
  Status<EngineError> add_keys(std::vector<Key>& out, const lower::ExprProps& props, bool rel) {
    // Duplicates are refused within one property map only. A left end and a right end may both
    // have a key called name; they become two columns with the same key id.
    std::set<std::string> seen;
    for (const auto& [k, e] : props) {
      if (!seen.insert(k).second)
        return make_err(stage4_unsupported_shape(
            fmt::format("MERGE {} has duplicate match key '{}'", rel ? "relationship" : "NodeSpec", k)));
      Key key;
      key.name = k;
      key.id = DALQ_TRY(lookup_key_id(ctx_.stage, k));
      // A relationship with one property, a left end with two and a right end with one give k0,
      // then k1 and k2, then k3.
      key.col = fmt::format("k{}", out.size());
      // A constant needs no joins. Another expression is lowered over b, may bring joins, and is
      // turned into the stored form of a value so that it can be compared with property rows and
      // inserted as one.
      if (const auto* c = e.as<RE::Const>()) {
        key.sql = DALQ_TRY(stage4_const_sql(c->value));
      } else {
        auto lowered = DALQ_TRY(stage4_write_expr_sql_rows(e, ctx_.env, ctx_.join_alias_counter, "b"));
        key.sql = stage4_stored_value_sql(stage4_list_text_as_value(e, std::move(lowered.sql)));
        for (const auto& j : lowered.joins) joins_ += "\n" + j;
      }
      out.push_back(std::move(key));
    }
    return Unit{};
  }

  // A key whose value is null in some row fails the statement before
  // anything is written, naming the property.
  void null_check(const std::string& rows, const std::vector<Key>& keys) {
    // Without keys the CASE below would have no branch and the WHERE no condition, so there is
    // nothing to emit.
    if (keys.empty()) return;
    // The CASE takes its first true branch, so with several null keys the message names the
    // earliest one in pattern order. Just the rows that take part in the MERGE are read: a row
    // whose entity is already bound may hold a null key without failing.
    std::string which = "CASE";
    std::string any;
    for (const auto& k : keys) {
      which += fmt::format(" WHEN {} IS NULL THEN {}", k.col,
                           quote_sql_string(fmt::format("MERGE cannot use a null value for property '{}'", k.name)));
      any += fmt::format("{}{} IS NULL", any.empty() ? "" : " OR ", k.col);
    }
    which += " END";
    steps_.push_back(op::NativeStep{fail_on_first_row_step(fmt::format("SELECT {} FROM {} WHERE {} LIMIT 1", which, rows, any))});
  }

  // The label groups that hold every label (as an IN list subquery).
  Result<std::string, EngineError> groups_with(const std::vector<std::string>& labels) {
    // Keeps the groups in which all asked labels are found. For label ids 4 and 9, a group with 4,
    // 9 and 12 counts 2 and passes, one with 4 alone counts 1 and does not. Duplicates must go
    // first: ids 4, 4 would ask for a count of 2 that no group reaches. Callers leave out empty
    // label lists, which would give an empty IN list.
    std::vector<int64_t> ids;
    for (const auto& l : labels) ids.push_back(DALQ_TRY(lookup_label_id(ctx_.stage, l)));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return fmt::format(
        "SELECT group_id FROM label_group_member WHERE type_id IN ({}) GROUP BY group_id HAVING COUNT(DISTINCT "
        "type_id) = {}",
        fmt::join(ids, ", "), ids.size());
  }

  // ---- node MERGE

  Status<EngineError> node(const lower::MergeNodeSpec& n, const std::vector<SetItem>& on_create,
                           const std::vector<SetItem>& on_match) {
    const std::string var_col = stage4_id_column_sql(n.var);
    // Later steps read this column to find the rows still without a node, and rebind fills it, so
    // its presence is settled before any step is emitted.
    DALQ_TRY(ensure_bind_col(ctx_.binds.columns, var_col));
    const std::string v = quote_sql_ident(var_col);
    const std::vector<Key> ks = DALQ_TRY(keys(n.props, false));
    // This may push a step that creates the label group, so it has to come before the step that
    // inserts the node. New nodes get the group of exactly these labels, while matching through
    // groups_with also accepts nodes with further labels.
    const std::string group = DALQ_TRY(label_group_sql(ctx_.stage, steps_, n.labels));
    std::string in_groups;
    if (!n.labels.empty()) in_groups = fmt::format("n.label_group_id IN ({})", DALQ_TRY(groups_with(n.labels)));
    const std::string pick = name("__merge_n_pick");
    // The pick is what rebind reads: one row per source row and entity, numbered by __ord. A
    // source row with three matches has three picks; one without a pick passes through the MERGE
    // unchanged.
    const std::string pick_ddl = fmt::format(
        "DROP TABLE IF EXISTS {0};\nCREATE TEMP TABLE {0}(\n  \"__src_rn\" INTEGER NOT NULL,\n  \"__ord\" INTEGER NOT "
        "NULL,\n  n__id INTEGER NOT NULL,\n  created INTEGER NOT NULL,\n  PRIMARY KEY(\"__src_rn\", \"__ord\")\n) "
        "WITHOUT ROWID;\n",
        pick);
    std::string created_nodes;  // a query of the ids of the nodes this MERGE created
    // With no keys every row asks the same question, so the matches are listed once and crossed
    // with the rows: 2 rows and 3 matching nodes give 6 picks. The matches are stored before the
    // insert, so the test for an empty list still holds after it. The temp tables are WITHOUT
    // ROWID, so filling them does not change last_insert_rowid.
    if (ks.empty()) {
      const std::string rows = name("__merge_any_rows");
      const std::string matches = name("__merge_any_matches");
      push_exec(steps_, fmt::format(
                            "\n-- MERGE of a node without match properties.\n"
                            "DROP TABLE IF EXISTS {0};\nDROP TABLE IF EXISTS {1};\n"
                            "-- Candidate input rows are only those where the MERGE var is still NULL.\n"
                            "CREATE TEMP TABLE {0}(\n  \"__src_rn\" INTEGER PRIMARY KEY,\n  \"__rn_first\" INTEGER NOT "
                            "NULL\n) WITHOUT ROWID;\n"
                            "INSERT INTO {0}(\"__src_rn\", \"__rn_first\")\nSELECT b.\"__rn\", MIN(b.\"__rn\") OVER ()\n"
                            "FROM {2} b\nWHERE b.{3} IS NULL;\n"
                            "-- All existing matches in deterministic order.\n"
                            "CREATE TEMP TABLE {1}(\n  \"__ord\" INTEGER PRIMARY KEY,\n  n__id INTEGER NOT NULL\n) "
                            "WITHOUT ROWID;\n"
                            "INSERT INTO {1}(\"__ord\", n__id)\nSELECT ROW_NUMBER() OVER (ORDER BY n.id), n.id\n"
                            "FROM node n\nWHERE {4}EXISTS (SELECT 1 FROM {0});\n"
                            "{5}"
                            "-- One node, shared by every row, when nothing matches.\n"
                            "INSERT INTO node(label_group_id)\nSELECT {6}\n"
                            "WHERE NOT EXISTS (SELECT 1 FROM {1}) AND EXISTS (SELECT 1 FROM {0});\n"
                            "INSERT INTO {7}(\"__src_rn\", \"__ord\", n__id, created)\n"
                            "SELECT r.\"__src_rn\", 1, last_insert_rowid(), CASE WHEN r.\"__src_rn\" = r.\"__rn_first\" "
                            "THEN 1 ELSE 0 END\nFROM {0} r\nWHERE NOT EXISTS (SELECT 1 FROM {1});\n"
                            "INSERT INTO {7}(\"__src_rn\", \"__ord\", n__id, created)\n"
                            "SELECT r.\"__src_rn\", m.\"__ord\", m.n__id, 0\nFROM {0} r\nCROSS JOIN {1} m;\n",
                            rows, matches, binds_, v, in_groups.empty() ? "" : in_groups + "\n  AND ", pick_ddl, group,
                            pick));
      // The one new node may be picked by many rows, but only the first of them has created = 1,
      // so this query gives its id once.
      created_nodes = fmt::format("SELECT n__id FROM {} WHERE created = 1", pick);
    } else {
      created_nodes = DALQ_TRY(keyed_node(n, ks, v, group, in_groups, pick, pick_ddl));
    }
    // Each new node adds 1 under each of its labels, and a node without labels is counted under
    // label 0 through the LEFT JOIN.
    if (explicit_deltas()) {
      push_exec(steps_, fmt::format("\nINSERT INTO __dalq_gs_node_scope_delta(label_id, delta)\n"
                                    "SELECT COALESCE(lgm.type_id, 0) AS label_id, COUNT(*) AS delta\n"
                                    "FROM node AS n\n"
                                    "LEFT JOIN label_group_member AS lgm ON lgm.group_id = n.label_group_id\n"
                                    "WHERE n.id IN ({})\n"
                                    "GROUP BY COALESCE(lgm.type_id, 0);\n",
                                    created_nodes));
      // Placed before the ON CREATE items, at a point where the new nodes hold just their match
      // properties.
      if (!ks.empty())
        push_exec(steps_, graph_shape_node_property_delta_sql(
                              "FROM node_property AS np", "np.node_id", "np.key_id", "np.value",
                              fmt::format("WHERE np.node_id IN ({})", created_nodes), false));
    }
    // Rebinding comes before the items because it writes the new id into the binds table and
    // renumbers the rows; the flags speak of the new row numbers.
    const std::string flags = DALQ_TRY(rebind(pick, {{var_col, "p.n__id"}}, "__merge_node_binds"));
    return items(flags, on_create, on_match);
  }

  // The keyed form: rows, distinct keys, matches by index probes, one new
  // node per key without a match (in first-row order), then the pick.
  // Returns the query of the created node ids.
  Result<std::string, EngineError> keyed_node(const lower::MergeNodeSpec& n, const std::vector<Key>& ks,
                                              const std::string& v, const std::string& group,
                                              const std::string& in_groups, const std::string& pick,
                                              const std::string& pick_ddl) {
    (void)n;
    // Four tables carry the work: rows has one line per participating binding row, keys one per
    // distinct key, matches one per key and stored node, and newk one per key that found no node.
    const std::string rows = name("__merge_n_rows");
    const std::string keys_t = name("__merge_n_keys");
    const std::string matches = name("__merge_n_matches");
    const std::string newk = name("__merge_n_newk");
    std::string partition;
    // Built from the key expressions and not from the column names, because it is used in the same
    // SELECT that defines those columns.
    for (std::size_t i = 0; i < ks.size(); ++i)
      partition += fmt::format("{}{}", i ? ", " : "", sql_equivalence_key(fmt::format("({})", ks[i].sql)));
    const std::string values = first_row_keys(ks, partition);
    // Rows 1, 2 and 3 with the names 'a', 'b' and 'a' get __rn_first 1, 2 and 1. This number later
    // orders the new nodes and tells which row counts as their creator.
    push_exec(steps_, fmt::format("\n-- MERGE of a node by its match properties.\n"
                                  "DROP TABLE IF EXISTS {0};\nDROP TABLE IF EXISTS {1};\nDROP TABLE IF EXISTS {2};\n"
                                  "DROP TABLE IF EXISTS {3};\n"
                                  "CREATE TEMP TABLE {0}(\n  \"__src_rn\" INTEGER PRIMARY KEY{4},\n  \"__rn_first\" INTEGER "
                                  "NOT NULL\n) WITHOUT ROWID;\n"
                                  "INSERT INTO {0}(\"__src_rn\", {5}, \"__rn_first\")\n"
                                  "SELECT\n  b.\"__rn\"{6},\n  MIN(b.\"__rn\") OVER (PARTITION BY {7}) AS \"__rn_first\"\n"
                                  "FROM {8} b{9}\nWHERE b.{10} IS NULL;\n",
                                  rows, keys_t, matches, newk, key_decls(ks), key_list(ks), values, partition, binds_,
                                  joins_, v));
    // Has to stand before the keys table is filled: its primary key refuses nulls too, but with a
    // constraint error that does not name the property.
    null_check(rows, ks);

    // Candidates by the first key (an index probe per distinct key), the
    // other keys checked on each candidate through the owner's key.
    const Key& k0 = ks.front();
    // INDEXED BY fails the statement when the named index cannot serve the query. The index and
    // the equality text below are therefore chosen for the same key id, and a change to one has to
    // keep step with the other.
    const std::string text_index = ctx_.stage.has_text_eq_index(k0.id) ? quote_sql_ident(ctx_.stage.text_eq_indexes.at(k0.id))
                                                                 : std::string("idx_np_key_txt12");
    const std::string kcols = key_list(ks, "k");
    // The kind of the key value picks the branch. A key has one kind, so UNION ALL brings no
    // duplicates. Numbers and texts probe an index per key; blobs compare against the stored blobs
    // of this property, and the EXISTS test skips that reading when no key is a blob.
    std::string candidates = fmt::format(
        "  SELECT {0}, np.node_id AS node_id\n  FROM {1} k\n  CROSS JOIN node_property np INDEXED BY idx_np_key_num\n"
        "    ON np.key_id = {2}\n   AND {3}\n  WHERE typeof(k.{4}) IN ('integer','real')\n"
        "  UNION ALL\n"
        "  SELECT {0}, np.node_id AS node_id\n  FROM {1} k\n  CROSS JOIN node_property np INDEXED BY {5}\n"
        "    ON np.key_id = {2}\n   AND {6}\n  WHERE typeof(k.{4}) = 'text'\n"
        "  UNION ALL\n"
        "  SELECT {0}, np.node_id AS node_id\n  FROM node_property np INDEXED BY idx_np_keyid_node\n"
        "  CROSS JOIN {1} k ON {7}\n"
        "  WHERE np.key_id = {2} AND typeof(np.value) = 'blob'\n"
        "    AND EXISTS (SELECT 1 FROM {1} WHERE typeof({4}) = 'blob')",
        kcols, keys_t, k0.id, numeric_equality_sql("np", "k." + k0.col), k0.col, text_index,
        text_equality_sql(ctx_.stage, "np", k0.id, "k." + k0.col), sql_blobs_equal("k." + k0.col, "np.value"));
    // Each further key is one more inner join, so a candidate lacking the property or holding
    // another value drops out. The aliases np1, np2 and so on follow the key positions.
    std::string more;
    for (std::size_t i = 1; i < ks.size(); ++i)
      more += fmt::format("\nJOIN node_property np{0}\n  ON np{0}.node_id = c.node_id\n AND np{0}.key_id = {1}\n AND {2}",
                          i, ks[i].id, typed_equality(fmt::format("np{}.value", i), "c." + ks[i].col));
    std::string label_join;
    if (!in_groups.empty()) label_join = fmt::format("\nJOIN node n\n  ON n.id = c.node_id\n AND {}", in_groups);
    // Keys are grouped to one line each with their earliest row. Matches are numbered per key by
    // node id: nodes 9 and 4 for one key become __ord 1 for node 4 and 2 for node 9, which makes
    // the order of the result rows repeatable.
    push_exec(steps_, fmt::format(
                          "\nCREATE TEMP TABLE {0}({1},\n  \"__rn_first\" INTEGER NOT NULL,\n  PRIMARY KEY({2})\n) "
                          "WITHOUT ROWID;\n"
                          "INSERT INTO {0}({2}, \"__rn_first\")\nSELECT {2}, MIN(\"__rn_first\")\nFROM {3}\nGROUP BY {2};\n"
                          "CREATE TEMP TABLE {4}({1},\n  \"__ord\" INTEGER NOT NULL,\n  n__id INTEGER NOT NULL,\n  "
                          "PRIMARY KEY({2}, \"__ord\")\n) WITHOUT ROWID;\n"
                          "INSERT INTO {4}({2}, \"__ord\", n__id)\n"
                          "SELECT {5}, ROW_NUMBER() OVER (PARTITION BY {5} ORDER BY c.node_id), c.node_id\nFROM (\n{6}\n) c"
                          "{7}{8};\n",
                          keys_t, key_decls(ks).substr(1), key_list(ks), rows, matches, key_list(ks, "c"), candidates,
                          label_join, more));
    // One new node per key without a match; ids follow the insert order.
    const std::string unmatched =
        fmt::format("NOT EXISTS (SELECT 1 FROM {0} m WHERE 1{1})", matches, key_equal(ks, "m", "k"));
    // The new ids are worked out from the last one, as the nodes are inserted in __rn_first order
    // with consecutive ids. With 3 new nodes and last id 12, the numbers 1, 2 and 3 give 12 - 3 +
    // 1 = 10, then 11 and 12. Both statements must keep the same filter and order. If no key is
    // unmatched, src is empty and an older last id is not used.
    push_exec(steps_, fmt::format(
                          "\nCREATE TEMP TABLE {0}({1},\n  \"__rn_first\" INTEGER NOT NULL,\n  n__id INTEGER NOT NULL,\n  "
                          "PRIMARY KEY({2})\n) WITHOUT ROWID;\n"
                          "INSERT INTO node(label_group_id)\nSELECT {3}\nFROM {4} k\nWHERE {5}\nORDER BY k.\"__rn_first\";\n"
                          "INSERT INTO {0}({2}, \"__rn_first\", n__id)\n"
                          "WITH src AS (\n  SELECT {6}, k.\"__rn_first\" AS \"__rn_first\",\n    ROW_NUMBER() OVER (ORDER "
                          "BY k.\"__rn_first\") AS rn\n  FROM {4} k\n  WHERE {5}\n),\n"
                          "base AS (SELECT last_insert_rowid() AS last, (SELECT COUNT(*) FROM src) AS n)\n"
                          "SELECT {7}, src.\"__rn_first\", (base.last - base.n) + src.rn\nFROM src, base;\n",
                          newk, key_decls(ks).substr(1), key_list(ks), group, keys_t, unmatched, kcols,
                          key_list(ks, "src")));
    // The match properties of the new nodes.
    std::string props;
    // One SELECT per key, so 3 new nodes with 2 keys get 6 property rows.
    for (std::size_t i = 0; i < ks.size(); ++i)
      props += fmt::format("{}SELECT nk.n__id, {}, nk.{} FROM {} nk", i ? "\nUNION ALL\n" : "", ks[i].id, ks[i].col, newk);
    push_exec(steps_, fmt::format("\nINSERT INTO node_property(node_id, key_id, value)\n{};\n", props));
    // A key is found either in matches or in newk, not in both, so the two inserts cannot collide
    // on (source row, __ord). Rows sharing a new node all pick it, but only the first has created
    // = 1; the later ones count as matched and take the ON MATCH items.
    push_exec(steps_, fmt::format("\n{0}"
                                  "INSERT INTO {1}(\"__src_rn\", \"__ord\", n__id, created)\n"
                                  "SELECT r.\"__src_rn\", m.\"__ord\", m.n__id, 0\nFROM {2} r\nJOIN {3} m ON 1{4};\n"
                                  "INSERT INTO {1}(\"__src_rn\", \"__ord\", n__id, created)\n"
                                  "SELECT r.\"__src_rn\", 1, nk.n__id, CASE WHEN r.\"__src_rn\" = nk.\"__rn_first\" THEN 1 "
                                  "ELSE 0 END\nFROM {2} r\nJOIN {5} nk ON 1{6};\n",
                                  pick_ddl, pick, rows, matches, key_equal(ks, "m", "r"), newk, key_equal(ks, "nk", "r")));
    return fmt::format("SELECT n__id FROM {}", newk);
  }

  // ---- relationship MERGE

  Status<EngineError> relationship(const lower::MergeHop& h) {
    // Follows the scheme of the keyed node: rows, keys, matches, new entities, pick. The two end
    // ids join the key here, and nodes may have to be made before the relationship that connects
    // them.
    const lower::MergeRelSpec& rel = *h.rel;
    const int64_t type = DALQ_TRY(stage4_edge_type_id(ctx_.stage, rel.type));
    const std::string e_col = stage4_id_column_sql(rel.var);
    const std::string l_col = stage4_id_column_sql(h.left.var);
    const std::string r_col = stage4_id_column_sql(h.right.var);
    for (const auto& c : {e_col, l_col, r_col}) DALQ_TRY(ensure_bind_col(ctx_.binds.columns, c));
    // An end is bound when the rows hold its id (bound before the MERGE or
    // by an earlier hop of it); a free end is found or created with the
    // relationship. The keys: the relationship's properties, then those of
    // the free ends, whose nodes the matches must carry.
    const bool lb = h.left.bound_slot.has_value();
    const bool rb = h.right.bound_slot.has_value();
    const bool loop = !lb && !rb && h.left.var == h.right.var;  // (a)-[:T]->(a): one new node
    // The calls must keep this order, since later code cuts the list by position: relationship
    // keys first, then the left end from rel_keys, then the right end from left_keys_end. With 1,
    // 2 and 1 properties the limits are 1, 3 and 4. keys also resets the joins that add_keys
    // extends.
    std::vector<Key> ks = DALQ_TRY(keys(rel.props, true));
    const std::size_t rel_keys = ks.size();
    if (!lb) DALQ_TRY(add_keys(ks, h.left.props, false));
    const std::size_t left_keys_end = ks.size();
    if (!rb && !loop) DALQ_TRY(add_keys(ks, h.right.props, false));
    // The filters on a free end's node, over the match candidates "c".
    std::string end_filters;
    // The tag keeps aliases apart when both ends are filtered: key 1 on the left gives npl1, key 3
    // on the right npr3. The range [from, to) names the keys of this end within ks.
    const auto end_filter = [&](const lower::MergeNodeSpec& n, std::string_view id, std::size_t from,
                                std::size_t to, std::string_view tag) -> Status<EngineError> {
      if (!n.labels.empty())
        end_filters += fmt::format("\nJOIN node n{0}\n  ON n{0}.id = {1}\n AND n{0}.label_group_id IN ({2})", tag, id,
                                   DALQ_TRY(groups_with(n.labels)));
      for (std::size_t i = from; i < to; ++i)
        end_filters += fmt::format("\nJOIN node_property np{0}{1}\n  ON np{0}{1}.node_id = {2}\n AND np{0}{1}.key_id = {3}\n AND {4}",
                                   tag, i, id, ks[i].id, typed_equality(fmt::format("np{}{}.value", tag, i), "c." + ks[i].col));
      return Unit{};
    };
    if (!lb) DALQ_TRY(end_filter(h.left, "c.n_left", rel_keys, left_keys_end, "l"));
    if (!rb && !loop) DALQ_TRY(end_filter(h.right, "c.n_right", left_keys_end, ks.size(), "r"));
    // One node plays both ends, so the labels written on the right are tested on the left node as
    // well. The WHERE keeps self-loops only and closes the text, as no join may follow it.
    if (loop) {
      if (!h.right.labels.empty()) DALQ_TRY(end_filter(lower::MergeNodeSpec{h.right.var, h.right.labels, {}, {}, {}},
                                                       "c.n_left", 0, 0, "r"));
      end_filters += "\nWHERE c.n_left = c.n_right";
    }
    const bool end_filtered = !end_filters.empty();
    const std::string L = "b." + quote_sql_ident(l_col), R = "b." + quote_sql_ident(r_col);

    // The 0 stands for a free end: the columns are NOT NULL and part of the primary key, so null
    // will not do. With both ends bound and no direction, the ids are sorted, so rows (7, 3) and
    // (3, 7) share the key 3, 7 and get one relationship.
    std::string mf = lb ? L : "0", mt = rb ? R : "0";
    if (rel.undirected && lb && rb) {
      mf = fmt::format("CASE WHEN {0} <= {1} THEN {0} ELSE {1} END", L, R);
      mt = fmt::format("CASE WHEN {0} <= {1} THEN {1} ELSE {0} END", L, R);
    }
    // A row whose relationship is already bound, or whose bound end is null, stays out of the rows
    // table. It gets no pick, and rebind carries it over unchanged.
    std::string where = fmt::format("b.{} IS NULL", quote_sql_ident(e_col));
    if (lb) where += fmt::format(" AND {} IS NOT NULL", L);
    if (rb) where += fmt::format(" AND {} IS NOT NULL", R);
    // The end ids are part of the identity: equal properties between other ends make another key.
    // With both ends free they are 0 and 0, and the properties alone tell rows apart.
    std::string partition = fmt::format("{}, {}", mf, mt);
    for (const auto& k : ks) partition += fmt::format(", {}", sql_equivalence_key(fmt::format("({})", k.sql)));
    const std::string values = first_row_keys(ks, partition);
    const std::string rows = name("__merge_e_rows");
    const std::string keys_t = name("__merge_e_keys");
    const std::string matches = name("__merge_e_matches");
    const std::string newk = name("__merge_e_newk");
    const std::string pick = name("__merge_e_pick");
    const std::string kc = ks.empty() ? "" : ", " + key_list(ks);
    const std::string match_cols = "match_from_node, match_to_node" + kc;
    // The match columns serve comparing, the create columns keep the ends as the row gave them.
    // For an undirected row (7, 3) the match pair is 3, 7 while the create pair stays 7, 3. A free
    // end has null in the create column until its node is made.
    push_exec(steps_, fmt::format(
                          "\n-- MERGE of a relationship.\n"
                          "DROP TABLE IF EXISTS {0};\nDROP TABLE IF EXISTS {1};\nDROP TABLE IF EXISTS {2};\n"
                          "DROP TABLE IF EXISTS {3};\nDROP TABLE IF EXISTS {4};\n"
                          "CREATE TEMP TABLE {0}(\n  \"__src_rn\" INTEGER PRIMARY KEY,\n  match_from_node INTEGER NOT NULL,\n"
                          "  match_to_node INTEGER NOT NULL,\n  create_from_node INTEGER,\n  create_to_node INTEGER{5},\n"
                          "  \"__rn_first\" INTEGER NOT NULL\n) WITHOUT ROWID;\n"
                          "INSERT INTO {0}(\"__src_rn\", match_from_node, match_to_node, create_from_node, create_to_node{6}, "
                          "\"__rn_first\")\n"
                          "SELECT\n  b.\"__rn\",\n  {7},\n  {8},\n  {9},\n  {10}{11},\n"
                          "  MIN(b.\"__rn\") OVER (PARTITION BY {12})\nFROM {13} b{14}\nWHERE {15};\n",
                          rows, keys_t, matches, newk, pick, key_decls(ks), kc, mf, mt, lb ? L : "NULL",
                          rb ? R : "NULL", values, partition, binds_, joins_, where));
    null_check(rows, ks);

    // Existing relationships: an index probe on the bound ends per key (the
    // keys stay the outer loop: CROSS JOIN keeps SQLite from scanning the
    // relationships and probing the keys instead).
    const auto branch = [&](std::string_view index, std::string_view on, std::string_view n_left,
                            std::string_view n_right, std::string_view extra) {
      // The branches are put together with UNION ALL, so their columns have to agree in number and
      // order. n_left and n_right tell which stored end plays the left and the right end of the
      // pattern, which the end filters and the rebinding of free ends rely on.
      return fmt::format("  SELECT k.match_from_node AS mf, k.match_to_node AS mt{0}, e.id AS e_id, {1} AS n_left, {2} AS "
                         "n_right\n  FROM {3} k\n  CROSS JOIN edge e INDEXED BY {4}\n    ON {5} AND e.type_id = {6}{7}",
                         ks.empty() ? "" : ", " + key_list(ks, "k"), n_left, n_right, keys_t, index, on, type, extra);
    };
    std::vector<std::string> branches;
    // Three cases follow: directed patterns together with those whose ends are both free,
    // undirected ones with both ends bound, and undirected ones with one bound end. A relationship
    // should come out once per key, as each match becomes a result row.
    if (!rel.undirected || (!lb && !rb)) {
      if (lb && rb)
        branches.push_back(branch("idx_edge_from_type_to_id", "e.from_node = k.match_from_node AND e.to_node = k.match_to_node",
                                  "e.from_node", "e.to_node", ""));
      else if (lb)
        branches.push_back(branch("idx_edge_from_type_to_id", "e.from_node = k.match_from_node", "e.from_node",
                                  "e.to_node", ""));
      else if (rb)
        branches.push_back(branch("idx_edge_to_type_from_id", "e.to_node = k.match_to_node", "e.from_node", "e.to_node",
                                  ""));
      else if (!loop && (rel_keys < left_keys_end || left_keys_end < ks.size())) {
        // Both ends free, one of them keyed: the relationships of the nodes
        // its first key finds (an index probe per distinct key; other kinds
        // of key value read the relationships of the type), either way round
        // when undirected. The end filters then test every key exactly.
        const bool by_left = rel_keys < left_keys_end;
        // The left end drives whenever it has keys; otherwise the right end does, with its first
        // key.
        const Key& k0 = ks[by_left ? rel_keys : left_keys_end];
        const std::string text_index = ctx_.stage.has_text_eq_index(k0.id)
                                           ? quote_sql_ident(ctx_.stage.text_eq_indexes.at(k0.id))
                                           : std::string("idx_np_key_txt12");
        const std::string kc0 = "k." + k0.col;
        // The nodes found by the property are joined to the relationships that start at them, or
        // that end at them. If the left end drives and the nodes are taken as e.to_node,
        // left_is_from is false and the pattern's left end is the stored target.
        const auto probed = [&](bool driver_is_from) {
          const std::string index = driver_is_from ? "idx_edge_from_type_to_id" : "idx_edge_to_type_from_id";
          const std::string at = driver_is_from ? "e.from_node" : "e.to_node";
          // The driving end is the pattern's left or right end.
          const bool left_is_from = by_left == driver_is_from;
          const std::string n_left = left_is_from ? "e.from_node" : "e.to_node";
          const std::string n_right = left_is_from ? "e.to_node" : "e.from_node";
          // A self-loop looks the same from both sides, so one of the two orientations leaves it
          // out; otherwise it would be matched twice.
          const std::string extra = rel.undirected && !left_is_from ? " AND e.from_node <> e.to_node" : "";
          const auto via = [&](std::string_view np_index, std::string_view equality, std::string_view kind) {
            return fmt::format(
                "  SELECT k.match_from_node AS mf, k.match_to_node AS mt{0}, e.id AS e_id, {1} AS n_left, {2} AS "
                "n_right\n  FROM {3} k\n  CROSS JOIN node_property dp INDEXED BY {4}\n    ON dp.key_id = {5} AND {6}\n"
                "  CROSS JOIN edge e INDEXED BY {7}\n    ON {8} = dp.node_id AND e.type_id = {9}{10}\n  WHERE {11}",
                ks.empty() ? "" : ", " + key_list(ks, "k"), n_left, n_right, keys_t, np_index, k0.id, equality, index, at,
                type, extra, kind);
          };
          // Three branches split by the kind of the key value, so a key uses one of them. The last
          // has no test on the property: it reads the relationships of the type and leaves the
          // comparison to the end filters.
          branches.push_back(via("idx_np_key_num", numeric_equality_sql("dp", kc0),
                                 fmt::format("typeof({}) IN ('integer','real')", kc0)));
          branches.push_back(via(text_index, text_equality_sql(ctx_.stage, "dp", k0.id, kc0),
                                 fmt::format("typeof({}) = 'text'", kc0)));
          branches.push_back(branch("idx_edge_type_from_to_id", "1", n_left, n_right,
                                    fmt::format("\n  WHERE typeof({}) NOT IN ('integer','real','text'){}", kc0, extra)));
        };
        // Directed, the left end is the relationship's start.
        probed(by_left || rel.undirected);
        // For an undirected pattern the first call takes the driving nodes as sources, and this
        // one takes them as targets. Of the two calls, exactly one has left_is_from false and
        // drops the self-loops.
        if (rel.undirected) probed(false);
      } else {
        // No end gives a key to probe with, so each key meets every relationship of the type, and
        // the property joins and end filters do the selecting. Without end filters a second
        // orientation would only repeat the same relationships.
        branches.push_back(branch("idx_edge_type_from_to_id", "1", "e.from_node", "e.to_node", ""));
        // Either way round, when the ends are told apart by what they hold.
        if (rel.undirected && end_filtered && !loop)
          branches.push_back(branch("idx_edge_type_from_to_id", "1", "e.to_node", "e.from_node",
                                    "\n  WHERE e.from_node <> e.to_node"));
      }
    } else if (lb && rb) {
      // The ends as the smaller and the larger id: either direction matches.
      branches.push_back(branch("idx_edge_from_type_to_id", "e.from_node = k.match_from_node AND e.to_node = k.match_to_node",
                                "NULL", "NULL", ""));
      // The first branch finds relationships stored from the smaller to the larger id, this one
      // the reverse. When both ids are equal the two probes are the same, so the extra condition
      // switches this one off. The ends are bound already, hence NULL for both.
      branches.push_back(branch("idx_edge_from_type_to_id", "e.from_node = k.match_to_node AND e.to_node = k.match_from_node",
                                "NULL", "NULL", "\n  WHERE k.match_from_node <> k.match_to_node"));
    } else {
      // One bound end: relationships leaving it and entering it (a
      // self-loop once).
      const std::string bound = lb ? "k.match_from_node" : "k.match_to_node";
      // Named for the outgoing branch and swapped in the incoming one. With the left end bound to
      // node 2 and a relationship stored from 9 to 2, the second branch gives n_left 2 and n_right
      // 9, so the free right end becomes node 9.
      const std::string out_l = lb ? "e.from_node" : "e.to_node", out_r = lb ? "e.to_node" : "e.from_node";
      branches.push_back(branch("idx_edge_from_type_to_id", fmt::format("e.from_node = {}", bound),
                                lb ? "e.from_node" : "e.to_node", lb ? "e.to_node" : "e.from_node", ""));
      branches.push_back(branch("idx_edge_to_type_from_id", fmt::format("e.to_node = {}", bound), out_r, out_l,
                                "\n  WHERE e.from_node <> e.to_node"));
    }
    // The branches select by type and ends, so the relationship's own properties are tested here,
    // one join per key. The end filters go last because the self-loop form ends with a WHERE.
    std::string props;
    for (std::size_t i = 0; i < rel_keys; ++i)
      props += fmt::format("\nJOIN edge_property ep{0}\n  ON ep{0}.edge_id = c.e_id\n AND ep{0}.key_id = {1}\n AND {2}", i,
                           ks[i].id, typed_equality(fmt::format("ep{}.value", i), "c." + ks[i].col));
    props += end_filters;
    const std::string cc = ks.empty() ? "" : ", " + key_list(ks, "c");
    // The MIN over CASE takes the create ends of the first row, not the smallest ids, since the
    // other rows of the group yield null. If row 1 gives (7, 3) and row 2 gives (3, 7), both fall
    // under 3, 7 and the relationship runs from 7 to 3. Matches are numbered by relationship id
    // per key.
    push_exec(steps_, fmt::format(
                          "\nCREATE TEMP TABLE {0}(\n  match_from_node INTEGER NOT NULL,\n  match_to_node INTEGER NOT NULL{1},\n"
                          "  create_from_node INTEGER,\n  create_to_node INTEGER,\n  \"__rn_first\" INTEGER NOT NULL,\n"
                          "  PRIMARY KEY({2})\n) WITHOUT ROWID;\n"
                          "INSERT INTO {0}({2}, create_from_node, create_to_node, \"__rn_first\")\n"
                          "SELECT {2},\n  MIN(CASE WHEN \"__src_rn\" = \"__rn_first\" THEN create_from_node END),\n"
                          "  MIN(CASE WHEN \"__src_rn\" = \"__rn_first\" THEN create_to_node END),\n  MIN(\"__rn_first\")\n"
                          "FROM {3}\nGROUP BY {2};\n"
                          "CREATE TEMP TABLE {4}(\n  match_from_node INTEGER NOT NULL,\n  match_to_node INTEGER NOT NULL{1},\n"
                          "  \"__ord\" INTEGER NOT NULL,\n  e__id INTEGER NOT NULL,\n  n_left INTEGER,\n  n_right INTEGER,\n"
                          "  PRIMARY KEY({2}, \"__ord\")\n) WITHOUT ROWID;\n"
                          "INSERT INTO {4}({2}, \"__ord\", e__id, n_left, n_right)\n"
                          "SELECT c.mf, c.mt{5},\n  ROW_NUMBER() OVER (PARTITION BY c.mf, c.mt{5} ORDER BY c.e_id),\n"
                          "  c.e_id, c.n_left, c.n_right\nFROM (\n{6}\n) c{7};\n",
                          keys_t, key_decls(ks), match_cols, rows, matches, cc, fmt::join(branches, "\n  UNION ALL\n"),
                          props));

    // One new relationship per key without a match, new nodes for free ends
    // first; ids follow the insert order.
    const std::string key_eq = " AND m.match_from_node = k.match_from_node AND m.match_to_node = k.match_to_node" +
                               key_equal(ks, "m", "k");
    // __new counts the keys without a match from 1 in first-row order, and all later inserts for
    // them follow it. from_id and to_id start as null for free ends and are filled before the
    // relationships are inserted.
    push_exec(steps_, fmt::format(
                          "\nCREATE TEMP TABLE {0}(\n  match_from_node INTEGER NOT NULL,\n  match_to_node INTEGER NOT NULL{1},\n"
                          "  \"__rn_first\" INTEGER NOT NULL,\n  \"__new\" INTEGER NOT NULL,\n  from_id INTEGER,\n"
                          "  to_id INTEGER,\n  e__id INTEGER,\n  PRIMARY KEY({2})\n) WITHOUT ROWID;\n"
                          "INSERT INTO {0}({2}, \"__rn_first\", \"__new\", from_id, to_id)\n"
                          "SELECT k.match_from_node, k.match_to_node{3}, k.\"__rn_first\",\n"
                          "  ROW_NUMBER() OVER (ORDER BY k.\"__rn_first\"), k.create_from_node, k.create_to_node\n"
                          "FROM {4} k\nWHERE NOT EXISTS (SELECT 1 FROM {5} m WHERE 1{6});\n",
                          newk, key_decls(ks), match_cols, ks.empty() ? "" : ", " + key_list(ks, "k"), keys_t, matches,
                          key_eq));
    // New nodes for the free ends, with their labels and properties (a
    // self-loop's one node serves both ends).
    struct FreeEnd {
      bool free;
      const char* col;
      const lower::MergeNodeSpec* spec;
      // Half-open range of this end's keys within ks, the same limits the end filters use.
      std::size_t from, to;
    };
    for (const FreeEnd& f : {FreeEnd{!lb, "from_id", &h.left, rel_keys, left_keys_end},
                             FreeEnd{!rb && !loop, "to_id", &h.right, left_keys_end, ks.size()}}) {
      if (!f.free) continue;
      std::vector<std::string> labels = f.spec->labels;
      // The single node of a self-loop must satisfy both places where it is written, so it gets
      // the labels of both.
      if (loop) labels.insert(labels.end(), h.right.labels.begin(), h.right.labels.end());
      const std::string group = DALQ_TRY(label_group_sql(ctx_.stage, steps_, labels));
      // The ids are recovered from the last one: with 3 new rows and last id 20, __new 1, 2 and 3
      // give 18, 19 and 20. That holds because the insert follows __new and no other insert into
      // an ordinary table comes between. Without new rows the UPDATE touches nothing.
      push_exec(steps_, fmt::format("\nINSERT INTO node(label_group_id)\nSELECT {2} FROM {0} ORDER BY \"__new\";\n"
                                    "UPDATE {0} SET {1} = (SELECT last_insert_rowid()) - (SELECT COUNT(*) FROM {0}) + "
                                    "\"__new\";\n",
                                    newk, f.col, group));
      std::string node_props;
      for (std::size_t i = f.from; i < f.to; ++i)
        node_props += fmt::format("{}SELECT nk.{}, {}, nk.{} FROM {} nk", node_props.empty() ? "" : "\nUNION ALL\n", f.col,
                                  ks[i].id, ks[i].col, newk);
      // A free end without properties leaves the text empty, and an INSERT without a SELECT would
      // be no valid SQL.
      if (!node_props.empty())
        push_exec(steps_, fmt::format("\nINSERT INTO node_property(node_id, key_id, value)\n{};\n", node_props));
      if (explicit_deltas()) {
        // Counted per free end right after its nodes are made; with two free ends the id columns
        // differ, so no node is counted twice.
        const std::string created = fmt::format("SELECT {} FROM {}", f.col, newk);
        push_exec(steps_, fmt::format("\nINSERT INTO __dalq_gs_node_scope_delta(label_id, delta)\n"
                                      "SELECT COALESCE(lgm.type_id, 0) AS label_id, COUNT(*) AS delta\n"
                                      "FROM node AS n\n"
                                      "LEFT JOIN label_group_member AS lgm ON lgm.group_id = n.label_group_id\n"
                                      "WHERE n.id IN ({})\n"
                                      "GROUP BY COALESCE(lgm.type_id, 0);\n",
                                      created));
        if (!node_props.empty())
          push_exec(steps_, graph_shape_node_property_delta_sql("FROM node_property AS np", "np.node_id", "np.key_id",
                                                                "np.value", fmt::format("WHERE np.node_id IN ({})", created),
                                                                false));
      }
    }
    // The loop above made one node per key and stored it as from_id; without this copy the insert
    // below would find a null target.
    if (loop) push_exec(steps_, fmt::format("\nUPDATE {} SET to_id = from_id;\n", newk));
    // Both ends must be filled by now. The relationship ids are recovered with the same arithmetic
    // as the node ids, from __new and the last id of this insert.
    push_exec(steps_, fmt::format("\nINSERT INTO edge(from_node, to_node, type_id)\nSELECT from_id, to_id, {1}\nFROM {0}\n"
                                  "ORDER BY \"__new\";\n"
                                  "UPDATE {0} SET e__id = (SELECT last_insert_rowid()) - (SELECT COUNT(*) FROM {0}) + "
                                  "\"__new\";\n",
                                  newk, type));
    // Only the first rel_keys entries belong to the relationship; the rest were stored on the
    // nodes of the free ends.
    if (rel_keys > 0) {
      std::string rows_sql;
      for (std::size_t i = 0; i < rel_keys; ++i)
        rows_sql +=
            fmt::format("{}SELECT nk.e__id, {}, nk.{} FROM {} nk", i ? "\nUNION ALL\n" : "", ks[i].id, ks[i].col, newk);
      push_exec(steps_, fmt::format("\nINSERT INTO edge_property(edge_id, key_id, value)\n{};\n", rows_sql));
    }
    // A relationship counts once for each pair of a source and a target label, with 0 for an end
    // without labels. From a node with two labels to a node with one, it adds two rows of the
    // statistics.
    if (explicit_deltas()) {
      // The new relationships drive the join (CROSS JOIN keeps that order):
      // a planner that takes the table of new ones for large would rather
      // walk every relationship in type order for the GROUP BY.
      push_exec(steps_, fmt::format("\nINSERT INTO __dalq_gs_edge_scope_delta(type_id, source_label_id, target_label_id, "
                                    "delta)\n"
                                    "SELECT\n  e.type_id,\n  COALESCE(src_lgm.type_id, 0),\n  COALESCE(dst_lgm.type_id, 0),\n"
                                    "  COUNT(*)\nFROM {0} nk\nCROSS JOIN edge AS e ON e.id = nk.e__id\n"
                                    "JOIN node AS src ON src.id = e.from_node\nJOIN node AS dst ON dst.id = e.to_node\n"
                                    "LEFT JOIN label_group_member AS src_lgm ON src_lgm.group_id = src.label_group_id\n"
                                    "LEFT JOIN label_group_member AS dst_lgm ON dst_lgm.group_id = dst.label_group_id\n"
                                    "GROUP BY e.type_id, COALESCE(src_lgm.type_id, 0), COALESCE(dst_lgm.type_id, 0);\n",
                                    newk));
      if (rel_keys > 0)
        push_exec(steps_, graph_shape_edge_property_delta_sql(
                              fmt::format("FROM {} nk\nCROSS JOIN edge_property AS ep ON ep.edge_id = nk.e__id", newk),
                              "ep.edge_id", "ep.key_id", "ep.value", "", false));
    }
    // Written against the alias x so that one text serves both joins below, first to the matches
    // and then to the new relationships.
    const std::string rk = " AND x.match_from_node = r.match_from_node AND x.match_to_node = r.match_to_node" +
                           key_equal(ks, "x", "r");
    // Each row takes all matches of its key, or the one new relationship. As with nodes, only the
    // first row of a new key is marked created, and the others take the ON MATCH items.
    push_exec(steps_, fmt::format(
                          "\nCREATE TEMP TABLE {0}(\n  \"__src_rn\" INTEGER NOT NULL,\n  \"__ord\" INTEGER NOT NULL,\n"
                          "  e__id INTEGER NOT NULL,\n  n_left INTEGER,\n  n_right INTEGER,\n  created INTEGER NOT NULL,\n"
                          "  PRIMARY KEY(\"__src_rn\", \"__ord\")\n) WITHOUT ROWID;\n"
                          "INSERT INTO {0}(\"__src_rn\", \"__ord\", e__id, n_left, n_right, created)\n"
                          "SELECT r.\"__src_rn\", x.\"__ord\", x.e__id, x.n_left, x.n_right, 0\nFROM {1} r\n"
                          "JOIN {2} x ON 1{3};\n"
                          "INSERT INTO {0}(\"__src_rn\", \"__ord\", e__id, n_left, n_right, created)\n"
                          "SELECT r.\"__src_rn\", 1, x.e__id, x.from_id, x.to_id,\n"
                          "  CASE WHEN r.\"__src_rn\" = x.\"__rn_first\" THEN 1 ELSE 0 END\nFROM {1} r\nJOIN {4} x ON 1{3};\n",
                          pick, rows, matches, rk, newk));
    // Only what the MERGE found is assigned; bound ends keep the ids the rows have. In a self-loop
    // both ends are one variable, so its column is assigned once, from n_left.
    std::vector<std::pair<std::string, std::string>> assign{{e_col, "p.e__id"}};
    if (!lb) assign.emplace_back(l_col, "p.n_left");
    if (!rb && !loop) assign.emplace_back(r_col, "p.n_right");
    const std::string flags = DALQ_TRY(rebind(pick, assign, "__merge_edge_binds"));
    // A free end is created when the relationship is: its own ON CREATE
    // items run with the relationship's.
    std::vector<SetItem> on_create = h.on_create;
    if (!lb) on_create.insert(on_create.end(), h.left.on_create.begin(), h.left.on_create.end());
    if (!rb && !loop) on_create.insert(on_create.end(), h.right.on_create.begin(), h.right.on_create.end());
    // The items of the free ends run under the relationship's flag, so they apply to rows that
    // created it and not to rows that matched.
    return items(flags, on_create, h.on_match);
  }

  // ---- rebinding and the ON CREATE / ON MATCH items

  // Rebuilds the binds table with one row per (binding row, picked entity)
  // in that order, the assigned id columns taken from the pick where the row
  // had none; rows without a pick pass through unchanged. Returns the table
  // that gives each new row's created flag (1 created, 0 matched, -1 not in
  // the MERGE).
  Result<std::string, EngineError> rebind(const std::string& pick,
                                          const std::vector<std::pair<std::string, std::string>>& assign,
                                          std::string_view binds_prefix) {
    const std::string flags = name("__merge_flags");
    const std::string next_name = numbered_name(counter_, binds_prefix);
    std::string decls, pass, picked;
    // Each assigned column travels as c0, c1 and so on through three texts that must agree in
    // order: the declarations, the nulls for rows without a pick, and the picked values.
    for (std::size_t i = 0; i < assign.size(); ++i) {
      decls += fmt::format(",\n  c{} INTEGER", i);
      pass += fmt::format(", NULL AS c{}", i);
      picked += fmt::format(", {} AS c{}", assign[i].second, i);
    }
    std::string cols = quote_sql_ident("__rn"), vals = "x.\"__rn\"";
    // All columns of the binds table are copied, so the values of other variables survive the
    // rebuild. For an assigned column COALESCE puts the row's own id first and takes the pick only
    // where that is null.
    for (const auto& c : ctx_.binds.columns.columns) {
      const std::string qc = quote_sql_ident(c.name);
      cols += ", " + qc;
      std::string v = "b." + qc;
      for (std::size_t i = 0; i < assign.size(); ++i)
        if (assign[i].first == c.name) v = fmt::format("COALESCE(b.{}, x.c{})", qc, i);
      vals += ", " + v;
    }
    const std::string next = quote_sql_ident(next_name);
    // Row numbers are given anew in the order of source row and match. If row 1 has two picks and
    // row 2 has none, the new rows are 1, 2 and 3, the last with created = -1. The insert into the
    // flags table names no columns, so the SELECT has to follow its declaration. The final rename
    // keeps the name that other steps use.
    push_exec(steps_, fmt::format(
                          "\n-- Rows that did not participate in MERGE pass through unchanged; the others take one row\n"
                          "-- per matched or created entity.\n"
                          "DROP TABLE IF EXISTS {0};\n"
                          "CREATE TEMP TABLE {0}(\n  \"__rn\" INTEGER PRIMARY KEY,\n  \"__src_rn\" INTEGER NOT NULL,\n"
                          "  created INTEGER NOT NULL{1}\n) WITHOUT ROWID;\n"
                          "INSERT INTO {0}\n"
                          "SELECT ROW_NUMBER() OVER (ORDER BY s.\"__src_rn\", s.\"__ord\"), s.\"__src_rn\", s.created{2}\n"
                          "FROM (\n"
                          "  SELECT b.\"__rn\" AS \"__src_rn\", 0 AS \"__ord\", -1 AS created{3}\n  FROM {4} b\n"
                          "  WHERE NOT EXISTS (SELECT 1 FROM {5} p WHERE p.\"__src_rn\" = b.\"__rn\")\n"
                          "  UNION ALL\n"
                          "  SELECT p.\"__src_rn\", p.\"__ord\", p.created{6}\n  FROM {5} p\n"
                          ") s;\n"
                          "{7}"
                          "INSERT INTO {8}({9})\nSELECT {10}\nFROM {0} x\nJOIN {4} b ON b.\"__rn\" = x.\"__src_rn\";\n"
                          "DROP TABLE {4};\nALTER TABLE {8} RENAME TO {4};\n",
                          quote_sql_ident(flags), decls, [&] {
                            std::string s;
                            for (std::size_t i = 0; i < assign.size(); ++i) s += fmt::format(", s.c{}", i);
                            return s;
                          }(),
                          pass, binds_, pick, picked, binds_table_ddl(next_name, ctx_.binds.columns.columns), next, cols,
                          vals));
    return flags;
  }

  Status<EngineError> items(const std::string& flags, const std::vector<SetItem>& on_create,
                            const std::vector<SetItem>& on_match) {
    // ON CREATE items go first, then ON MATCH, each one over all its rows before the next begins.
    // Rows flagged -1 fit neither value and are left alone. The filter is a condition on b, the
    // binds table after rebinding.
    for (const bool created : {true, false}) {
      const SetRows rows{fmt::format("b.\"__rn\" IN (SELECT \"__rn\" FROM {} WHERE created = {})", quote_sql_ident(flags),
                                     created ? 1 : 0)};
      for (const auto& item : created ? on_create : on_match) DALQ_TRY(stage4_emit_set(ctx_, counter_, item, steps_, rows));
    }
    return Unit{};
  }
};

// Whether an ON CREATE or ON MATCH item of the hop may write a property that
// its match keys read: then a later row of the MERGE must look for its key
// after the earlier rows' items ran, not before.
bool actions_may_rewrite_keys(const lower::MergeHop& hop) {
  std::set<std::string> keys;
  const auto add = [&](const lower::ExprProps& props) {
    for (const auto& [k, e] : props) keys.insert(k);
  };
  // The properties of a bound left end are not looked up, so they are no keys. Without a
  // relationship the left node is itself what the MERGE looks for, and its properties count
  // whatever the slot says.
  if (!hop.rel || !hop.left.bound_slot) add(hop.left.props);
  if (hop.rel) {
    add(hop.rel->props);
    if (!hop.right.bound_slot) add(hop.right.props);
  }
  if (keys.empty()) return false;
  // Names alone are compared, not the entity written to. With a node key name, an item that sets
  // name on the relationship also counts, which costs speed but not correctness.
  const auto entries_touch = [&](const auto& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return keys.count(e.first) != 0; });
  };
  const auto rewrites = [&](const SetItem& item) {
    return std::visit(
        [&](const auto& i) -> bool {
          using T = std::decay_t<decltype(i)>;
          // Items that name their properties can be checked against the keys. The final branch
          // takes every other kind as rewriting, so a kind added to SetItem later falls to the
          // row-by-row form until it is listed here.
          if constexpr (std::is_same_v<T, SetItem::SetProperty> || std::is_same_v<T, SetItem::SetRelProperty>)
            return keys.count(i.key) != 0;
          else if constexpr (std::is_same_v<T, SetItem::MergeMapLiteral> || std::is_same_v<T, SetItem::MergeRelMapLiteral>)
            return entries_touch(i.entries);
          else if constexpr (std::is_same_v<T, SetItem::SetLabels> || std::is_same_v<T, SetItem::SetPropertyRowSource>)
            return false;
          else
            return true;  // a whole map written or replaced, or a label removed
        },
        item.v);
  };
  for (const auto* list : {&hop.left.on_create, &hop.right.on_create, &hop.on_create, &hop.on_match})
    if (std::any_of(list->begin(), list->end(), rewrites)) return true;
  return false;
}

// Runs the MERGE's steps once per binding row, in row order, each time over
// a binds table holding that row alone; the rows each run leaves are
// gathered, renumbered in order, into the binds table again.
NativeStepFn merge_row_by_row_step(std::shared_ptr<const Program> body, std::string binds, std::string cols,
                                   std::string rest, std::string stash, std::string done, std::string ddl) {
  // Everything is captured by value because the step runs after the emitter has gone; the body is
  // shared so that copies of the function do not copy the Program.
  return [=](sqlite3* db) -> Status<std::string> {
    // Creates the two helper tables and sets all rows aside in the stash, as the binds table is
    // about to be emptied again and again.
    DALQ_TRY(exec_sql(db, fmt::format("{0}INSERT INTO {1}({3}) SELECT {3} FROM {2};\n", ddl, stash, binds, cols)));
    std::vector<int64_t> row_numbers;
    {
      // The numbers are read in full and the statement closed at the end of the block, so no read
      // of the stash is open while the body runs or when the table is dropped.
      auto stmt = DALQ_TRY(prepare_statement_sql(db, fmt::format("SELECT \"__rn\" FROM {} ORDER BY \"__rn\"", stash)));
      int rc;
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row_numbers.push_back(sqlite3_column_int64(stmt.get(), 0));
      if (rc != SQLITE_DONE) return make_err(sqlite_errmsg(db));
    }
    // Offset for the row numbers of the next run. Every run numbers its rows from 1 through
    // rebind: if the first run leaves 2 rows and the second 1, they are stored as 1, 2 and 3.
    int64_t gathered = 0;
    for (const int64_t rn : row_numbers) {
      DALQ_TRY(exec_sql(db, fmt::format("DELETE FROM {0};\nINSERT INTO {0}({2}) SELECT {2} FROM {1} WHERE \"__rn\" = {3};\n",
                                        binds, stash, cols, rn)));
      bool owns = false;
      // The same steps, with the same temp table names, run once per row. That works because the
      // emitter drops its tables before it creates them and renames the rebuilt binds table away.
      for (const Op& op : *body) DALQ_TRY(apply_op_nonyield(db, op, owns, true));
      DALQ_TRY(exec_sql(db, fmt::format("INSERT INTO {0}({2}) SELECT \"__rn\" + {3}{4} FROM {1};\n", done, binds, cols,
                                        gathered, rest)));
      // sqlite3_changes speaks of the latest insert, so this must follow it directly.
      gathered += sqlite3_changes(db);
    }
    // Puts the gathered rows back under the name later steps read. With no rows at the start the
    // loop does not run, and the binds table ends empty as it began.
    return exec_sql(db, fmt::format("DELETE FROM {0};\nINSERT INTO {0}({3}) SELECT {3} FROM {1};\nDROP TABLE {1};\n"
                                    "DROP TABLE {2};\n",
                                    binds, done, stash, cols));
  };
}

}  // namespace

bool merge_hop_is_simple(const lower::MergeHop& hop, const Stage4ExprEnv& env) {
  for (const lower::MergeNodeSpec* n : {&hop.left, &hop.right}) {
    // Keys are tested for graph accessors only; fields of a carried entity are allowed in them,
    // whereas is_node_property_item refuses such fields in the values of items.
    for (const auto& [k, e] : n->props)
      if (expr_has_graph_accessor(e)) return false;
    for (const auto& i : n->on_create)
      if (!is_node_property_item(i, false, env)) return false;
  }
  if (hop.rel)
    for (const auto& [k, e] : hop.rel->props)
      if (expr_has_graph_accessor(e)) return false;
  // Relationship items are accepted in the lists of the hop, but not in those of its ends, which
  // were tested above with allow_rel off.
  for (const auto* list : {&hop.on_create, &hop.on_match})
    for (const auto& i : *list)
      if (!is_node_property_item(i, true, env)) return false;
  return true;
}

Status<EngineError> stage4_emit_merge(Stage4Context& ctx, uint64_t& counter, const lower::MergeHop& hop,
                                      Program& steps) {
  // The usual form: the steps go straight into the caller's Program and treat all rows at once.
  if (!actions_may_rewrite_keys(hop)) {
    MergeEmitter e(ctx, counter, steps);
    return e.hop(hop);
  }
  // Set-wise, every row would look for its key before any row's items ran
  // (one node for `ON CREATE SET t.name = 'w'` over two rows where one at a
  // time makes two): such a MERGE takes its rows one at a time.
  const std::string stash = numbered_name(counter, "__merge_rows_all");
  const std::string done = numbered_name(counter, "__merge_rows_done");
  // The steps are emitted once into a Program of their own and run once per row by the native
  // step, so the emission cost does not grow with the rows.
  auto body = std::make_shared<Program>();
  MergeEmitter e(ctx, counter, *body);
  DALQ_TRY(e.hop(hop));
  // Read after the hop was emitted, since that passes the column set to ensure_bind_col. cols
  // includes the row number and rest does not, because gathering replaces the number by one with
  // an offset.
  std::string cols = quote_sql_ident("__rn"), rest;
  for (const auto& c : ctx.binds.columns.columns) {
    cols += ", " + quote_sql_ident(c.name);
    rest += ", " + quote_sql_ident(c.name);
  }
  // Both helper tables get the same columns as the binds table, so rows can be moved between the
  // three by one column list.
  const std::string ddl =
      binds_table_ddl(stash, ctx.binds.columns.columns) + binds_table_ddl(done, ctx.binds.columns.columns);
  steps.push_back(op::NativeStep{merge_row_by_row_step(std::move(body), quote_sql_ident(ctx.binds.binds_table), cols, rest,
                                                       quote_sql_ident(stash), quote_sql_ident(done),
                                                       ddl)});
  return Unit{};
}

}  // namespace dalq::staged
