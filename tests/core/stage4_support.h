// Helpers of the Stage 4 tests: an in-memory database with resolved names, a
// hand-built binds table, the steps run in one transaction, and the
// graph-shape statistics compared with a recount from the graph.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/graph_shape_schema.h"
#include "core/backends/default/runtime/op.h"
#include "core/backends/default/staged/graph_shape_upkeep.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage4/create.h"
#include "core/backends/default/staged/stage4/writes.h"
#include "core_fixtures.h"
#include "types/codec/property_codec.h"
#include "types/sql_quote.h"

namespace stage4_test {

using namespace dalq;
using namespace dalq::staged;
using E = ir::ResExpr;

inline E c_int(int64_t v) { return E::Const{PrimV{IntV{v}}}; }
inline E c_float(double v) { return E::Const{PrimV{FloatV{v}}}; }
inline E c_str(std::string v) { return E::Const{PrimV{StringV{std::move(v)}}}; }
inline E c_null() { return E::Const{PrimV{NullV{}}}; }
inline E var(ir::Slot s) { return E::Var{s}; }
inline E row_field(std::string alias, std::string field) { return E::RowField{std::move(alias), std::move(field)}; }
inline E list(std::vector<E> items) { return E::List{std::move(items)}; }
inline E range(E a, E b, E step) {
  return E::Range{ir::Box<E>(std::move(a)), ir::Box<E>(std::move(b)), ir::Box<E>(std::move(step))};
}
inline E node_prop(ir::Slot node, std::string key) {
  return E::Graph{ir::Graph<ir::Slot>(ir::Graph<ir::Slot>::Prop{ir::GraphVarKind::Node, node, std::move(key)})};
}

struct Stage4Db {
  std::unique_ptr<Database> db = core_test::open_memory();
  std::optional<StageContext> ctx;
  Stage3Result binds;
  BlockPlan plan;

  sqlite3* conn() const { return db->conn(); }

  // Resolves (creating) every name the test uses.
  void resolve(const std::vector<std::string>& keys, const std::vector<std::string>& labels,
               const std::vector<std::string>& types) {
    ctx.emplace(StageContext{*db, {}, {}, {}, {}, {}, {}, {}, current_schema_version(), true, false, "__binds_1",
                             {}, {}, {}, {}});
    auto k = resolve_property_key_ids(db->catalog, conn(), keys);
    auto l = resolve_label_type_ids(db->catalog, conn(), labels);
    auto t = resolve_edge_type_ids(db->catalog, conn(), types);
    ASSERT_TRUE(k.ok() && l.ok() && t.ok());
    for (auto& [n, id] : *k) ctx->key_ids[n] = id;
    for (auto& [n, id] : *l) ctx->label_ids[n] = id;
    for (auto& [n, id] : *t) ctx->rel_type_ids[n] = id;
  }

  // Creates the binds table with the columns and fills it with the rows (SQL
  // value lists without __rn, numbered from 1).
  void make_binds(const std::vector<BindsColumn>& cols, const std::vector<std::string>& rows) {
    binds.binds_table = "__binds_1";
    binds.columns = {};
    std::string names = "\"__rn\"";
    for (const auto& c : cols) {
      binds.columns.add(c.name, c.sql_type, c.may_be_null);
      names += ", " + quote_sql_ident(c.name);
    }
    core_test::exec_ok(conn(), binds_table_ddl("__binds_1", cols));
    for (size_t i = 0; i < rows.size(); ++i)
      core_test::exec_ok(conn(), "INSERT INTO __binds_1(" + names + ") VALUES (" + std::to_string(i + 1) +
                                     (rows[i].empty() ? "" : ", " + rows[i]) + ")");
  }

  // Runs the steps in one transaction; the first failing step's error.
  std::optional<std::string> run(const Program& steps) {
    core_test::exec_ok(conn(), "BEGIN IMMEDIATE");
    for (const auto& op : steps) {
      bool owns = false;
      auto r = apply_op_nonyield(conn(), op, owns, true);
      if (!r.ok()) {
        core_test::exec_ok(conn(), "ROLLBACK");
        return r.error();
      }
    }
    core_test::exec_ok(conn(), "COMMIT");
    return std::nullopt;
  }

  // The block's writes through stage4_emit_writes (explicit deltas), or,
  // with trigger_mode, the same CREATEs framed by the trigger-mode setup and
  // the fold of all families.
  Result<Program, EngineError> emit(bool trigger_mode, uint64_t& counter) {
    if (!trigger_mode) {
      auto r = stage4_emit_writes(*ctx, counter, binds, plan);
      if (!r.ok()) return make_err(std::move(r).error());
      counter = r->next_counter;
      return std::move(r->ops);
    }
    Stage4Context c{*ctx, binds, plan, kGraphShapeAllFamilies, true, true, 0, stage4_expr_env(*ctx, binds, plan)};
    Program steps;
    push_exec(steps, graph_shape_delta_setup_trigger_sql());
    for (const auto& w : plan.writes) {
      auto s = stage4_emit_create(c, counter, std::get<lower::WriteOp::Create>(w.v), steps);
      if (!s.ok()) return make_err(std::move(s).error());
    }
    push_exec(steps, graph_shape_fold_sql(kGraphShapeAllFamilies, true, true));
    return steps;
  }

  std::vector<std::string> rows(const std::string& sql) const { return core_test::rows_of(conn(), sql); }
  int64_t count(const std::string& sql) const { return core_test::int_of(conn(), sql); }

  std::vector<std::string> stats() const {
    std::vector<std::string> out;
    for (const char* q : {"SELECT 'ns', * FROM graph_shape_node_scope ORDER BY 2",
                          "SELECT 'np', * FROM graph_shape_node_property ORDER BY 2, 3, 4, 5",
                          "SELECT 'es', * FROM graph_shape_edge_scope ORDER BY 2, 3, 4",
                          "SELECT 'ep', * FROM graph_shape_edge_property ORDER BY 2, 3, 4, 5, 6, 7"}) {
      auto r = rows(q);
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  }

  // The statistics as a recount from the graph gives them (the tables are
  // left as they were).
  std::vector<std::string> recount() const {
    core_test::exec_ok(conn(), "SAVEPOINT recount");
    core_test::exec_ok(conn(), kGraphShapeRebuildSql);
    auto out = stats();
    core_test::exec_ok(conn(), "ROLLBACK TO recount");
    core_test::exec_ok(conn(), "RELEASE recount");
    return out;
  }

  // No temporary table of Stage 4 other than the binds table is left.
  std::vector<std::string> leftover_temp_objects() const {
    return rows("SELECT name FROM sqlite_temp_master WHERE name NOT LIKE '__binds_%' AND name NOT LIKE "
                "'sqlite_autoindex_%' ORDER BY name");
  }

  // The decoded stored value of a node property.
  std::optional<PropertyValue> node_value(int64_t node, const std::string& key) const {
    auto st = prepare_statement_sql(conn(), "SELECT np.value FROM node_property np JOIN key_dict k ON k.id = "
                                            "np.key_id WHERE np.node_id = ?1 AND k.name = ?2");
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return std::nullopt;
    sqlite3_bind_int64(st->get(), 1, node);
    sqlite3_bind_text(st->get(), 2, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st->get()) != SQLITE_ROW) return std::nullopt;
    auto v = decode_property_value(SqliteValueRef::from_column(st->get(), 0));
    EXPECT_TRUE(v.ok()) << key;
    if (!v.ok()) return std::nullopt;
    return std::move(v).value();
  }
};

}  // namespace stage4_test
