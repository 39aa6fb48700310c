#include "core/backends/default/runtime/bulk/writes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/backends/default/dictionaries.h"
#include "core/backends/default/runtime/bulk/edge_import.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/write_parts.h"
#include "core/backends/default/runtime/native/graph_writes.h"
#include "core/backends/default/staged/stage3/entry.h"
#include "core/backends/default/staged/stage4/write_expr.h"
#include "core/bound_input.h"
#include "core/kept_batches.h"
#include "types/sqlite_value.h"

namespace dalq {

namespace bulk_write_parts {

using namespace bulk_rows;

// The graph-shape tables the paths keep exist from this version on.
constexpr int32_t kFirstGraphShapeVersion = 5;

// ---- dictionaries ----

Result<std::map<std::string, int64_t>, EngineError> ensure_ids(Database& db, const std::vector<std::string>& names,
                                                               bool labels) {
  std::map<std::string, int64_t> out;
  if (names.empty()) return out;
  auto r = labels ? resolve_label_type_ids(db.catalog, db.conn(), std::span<const std::string>(names))
                  : resolve_property_key_ids(db.catalog, db.conn(), std::span<const std::string>(names));
  if (!r.ok()) return make_err(EngineError::internal(r.error()));
  for (const std::string& n : names) {
    auto it = r.value().find(n);
    if (it == r.value().end())
      return make_err(EngineError::internal(labels ? fmt::format("failed to resolve label id for '{}'", n)
                                                   : fmt::format("failed to resolve property key id for '{}'", n)));
    out[n] = it->second;
  }
  return out;
}

// New labels get their ids in name order, as the staged pipeline gives
// them: the order of a node's labels follows their ids.
Status<EngineError> ensure_labels_in_name_order(Database& db, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  DALQ_TRY(ensure_ids(db, names, true));
  return Unit{};
}

// One row per label id in the column label_id. A node without labels is
// counted under label 0, as every other write path counts it.
std::string label_rows_sql(const std::vector<int64_t>& label_ids) {
  if (label_ids.empty()) return "(SELECT 0 AS label_id)";
  std::vector<std::string> rows;
  for (int64_t id : label_ids) rows.push_back(fmt::format("SELECT {} AS label_id", id));
  return fmt::format("(\n{}\n)", fmt::join(rows, "\nUNION ALL\n"));
}

Result<int64_t, EngineError> ensure_edge_type(Database& db, const std::string& name) {
  auto types = resolve_edge_type_ids(db.catalog, db.conn(), std::vector<std::string>{name});
  if (!types.ok()) return make_err(EngineError::internal(types.error()));
  auto type = types.value().find(name);
  if (type == types.value().end())
    return make_err(EngineError::internal(fmt::format("failed to resolve edge type id for '{}'", name)));
  return type->second;
}

std::vector<int64_t> key_ids_of(const std::map<std::string, int64_t>& ids,
                                const std::vector<std::pair<std::string, ValueSpec>>& items) {
  std::vector<int64_t> out;
  for (const auto& [k, v] : items) out.push_back(ids.at(k));
  return out;
}

std::vector<std::string> key_names_of(const std::vector<std::pair<std::string, ValueSpec>>& a,
                                      const std::vector<std::pair<std::string, ValueSpec>>& b) {
  std::vector<std::string> out;
  for (const auto* list : {&a, &b})
    for (const auto& [k, v] : *list) out.push_back(k);
  return out;
}

// The program of a shape whose endpoints name a label or key the database
// has never held: no row finds an endpoint, and only a missing bound table
// is still an error.
Program empty_write_program(const RowSource& src) {
  Program p;
  p.emplace_back(op::BeginImmediate{});
  if (!src.literal && !src.single_row) p.emplace_back(op::EnsureBindSource{src.bind_name});
  p.emplace_back(op::Commit{});
  return p;
}

// The kinds of the cells or Arrow columns bound under `name` now; none when
// no such rows are bound.
Result<std::shared_ptr<const FieldKinds>, EngineError> bound_kinds_now(Database& db, const std::string& name) {
  auto rows = bound_rows_now(db.conn(), name);
  if (!rows.ok()) return make_err(EngineError::internal(rows.error()));
  if (!rows.value()) return std::shared_ptr<const FieldKinds>();
  return std::make_shared<const FieldKinds>(bound_row_kinds(rows.value()));
}

Result<MergeNodeIds, EngineError> resolve_merge_key_node(Database& db, const RowSource& src,
                                                         const std::vector<std::string>& labels,
                                                         const std::string& key, const ValueSpec& key_value) {
  const NodeMergePlan plan = DALQ_TRY(resolve_merge_node_ids(db, NodeMergeShape{src, labels, key, key_value, {}}));
  return MergeNodeIds{plan.group, plan.label_ids, plan.containing, plan.key_id};
}

// The shapes that read rows (the single CREATE of constants among them).
FastPathOutcome row_write_fast_path(Database& db, const std::vector<Clause>& clauses, const RowAliases& aliases) {
  if (auto imported = DALQ_TRY(plan_bulk_edge_create(db, clauses, aliases))) return imported;
  if (auto merged = DALQ_TRY(plan_bulk_node_merge(db, clauses, aliases))) return merged;
  if (auto linked = DALQ_TRY(plan_edge_write_by_ids(db, clauses, aliases))) return linked;
  if (auto merged = DALQ_TRY(plan_bulk_edge_merge_set(db, clauses, aliases))) return merged;
  if (auto set = DALQ_TRY(plan_node_set(db, clauses, aliases))) return set;
  if (auto created = DALQ_TRY(plan_node_create(db, clauses, aliases))) return created;
  if (auto set = DALQ_TRY(plan_edge_set(db, clauses, aliases))) return set;
  if (auto linked = DALQ_TRY(plan_node_merge_rel(db, clauses, aliases))) return linked;
  return plan_edge_create(db, clauses, aliases);
}

// A row write over cells bound now is planned twice: for any kinds of value
// and, while a BoundKindsScope gives them, for the kinds the bound columns
// hold (numbers and texts looked up, one probe of the kind the key column
// holds, and stored as they are, without the conversion of every stored
// value). Both programs begin with the bound table's steps and end with the
// commit; between them one step runs the fitted writes while the cells bound
// when it runs hold no other kinds, else the general ones (a host may bind
// other cells under the name between the planning and the run of a
// statement: a later statement of a text of several).
FastPathOutcome bound_writes_for_their_kinds(Database& db, const std::vector<Clause>& clauses,
                                             const RowAliases& aliases) {
  auto general = DALQ_TRY(row_write_fast_path(db, clauses, aliases));
  if (!general || clauses.empty()) return general;
  const auto src = row_source_of_unwind(clauses[0], aliases);
  if (!src || src->bind_name.empty()) return general;
  const auto kinds = DALQ_TRY(bound_kinds_now(db, src->bind_name));
  if (!kinds) return general;
  std::optional<Program> fitted;
  {
    BoundKindsScope scope(src->bind_name, kinds);
    fitted = DALQ_TRY(row_write_fast_path(db, clauses, aliases));
  }
  // The writes between the bound table's steps and the commit.
  const auto writes_of = [](const Program& p) -> std::optional<std::vector<Op>> {
    if (p.size() < 5 || p[0].kind() != OpKind::BeginImmediate || p[1].kind() != OpKind::EnsureBindSource ||
        p[2].kind() != OpKind::NativeStep || p.back().kind() != OpKind::Commit)
      return std::nullopt;
    for (size_t i = 3; i + 1 < p.size(); ++i)
      if (p[i].kind() != OpKind::Exec && p[i].kind() != OpKind::NativeStep) return std::nullopt;
    return std::vector<Op>(p.begin() + 3, p.end() - 1);
  };
  auto fitted_writes = fitted ? writes_of(*fitted) : std::nullopt;
  auto general_writes = writes_of(*general);
  if (!fitted_writes || !general_writes) return general;
  // An explained statement shows and runs the fitted batches when they are
  // batches alone.
  std::string shown;
  bool batches = true, same = fitted_writes->size() == general_writes->size();
  for (size_t i = 0; i < fitted_writes->size(); ++i) {
    const Op& op = (*fitted_writes)[i];
    batches = batches && op.kind() == OpKind::Exec;
    if (batches) shown += op_sql(op);
    same = same && batches && (*general_writes)[i].kind() == OpKind::Exec &&
           op_sql((*general_writes)[i]) == op_sql(op);
  }
  if (same) return general;
  if (!batches) shown.clear();
  const auto run_of = [](std::vector<Op> writes) -> NativeStepFn {
    return [writes = std::move(writes)](sqlite3* conn) -> Status<std::string> {
      for (const Op& op : writes) {
        if (const auto* e = op.get<op::Exec>()) DALQ_TRY(execute_kept_batch(conn, e->sql));
        if (const auto* n = op.get<op::NativeStep>(); n && n->f) DALQ_TRY(n->f(conn));
      }
      return Unit{};
    };
  };
  Program p{(*general)[0], (*general)[1], (*general)[2]};
  p.emplace_back(op::NativeStep{bound_kinds_choice_step(src->bind_name, *kinds, run_of(std::move(*fitted_writes)),
                                                        run_of(std::move(*general_writes))),
                                std::move(shown)});
  p.push_back(general->back());
  return std::optional<Program>{std::move(p)};
}

}  // namespace bulk_write_parts

using namespace bulk_write_parts;

FastPathOutcome bulk_write_fast_path(Database& db, const std::vector<Clause>& clauses) {
  if (db.schema_version < kFirstGraphShapeVersion) return std::optional<Program>{};
  // Every shape below looks at the statement's rows: they are decoded once.
  bulk_rows::RowsPlanningScope rows_scope;
  // A WITH that only renames the row's fields is read through: the shapes
  // take its aliases for the fields.
  RowAliases aliases;
  if (auto rest = without_row_prefix(clauses, aliases)) return bound_writes_for_their_kinds(db, *rest, aliases);
  if (auto written = DALQ_TRY(bound_writes_for_their_kinds(db, clauses, aliases))) return written;
  if (auto merged = DALQ_TRY(plan_literal_merge(db, clauses))) return merged;
  if (auto written = DALQ_TRY(plan_literal_match_write(db, clauses))) return written;
  if (auto created = DALQ_TRY(plan_literal_create(db, clauses))) return created;
  if (auto deleted = DALQ_TRY(plan_detach_delete(db, clauses))) return deleted;
  if (auto deleted = DALQ_TRY(plan_detach_delete_by_key_values(db, clauses))) return deleted;
  return plan_key_removal(db, clauses);
}

}  // namespace dalq
