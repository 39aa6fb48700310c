/*
 * Checks the arguments of a vector procedure call while compiling and builds a four-step program
 * that searches only when it runs. compile_vector_procedure_program decides whether the statement
 * fits, reads the literals, and gets the SELECT list, SKIP and LIMIT from
 * procedure_return_projection. The native step and the SELECT share nothing but the temporary
 * results table, so both must use the same table name, and the step must come first. A statement
 * of another shape gives none, while a fitting one with a bad argument gives an error that names
 * the procedure.
 */
#include "core/backends/default/runtime/reads/index_procedures.h"

#include <fmt/format.h>

#include "core/backends/default/index/vector/vector_query.h"
#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/database.h"
#include "core/engine/lower/literal_tests.h"
#include "types/sql_quote.h"

namespace dalq {

namespace {

EngineError invalid(std::string message) { return EngineError::invalid_query(std::move(message)); }

// Stops at the maximum where plain unsigned addition would wrap: UINT64_MAX - 1 plus 5 would
// become 3, and a huge SKIP would then ask the search for almost nothing.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The yielded variable an item names, bare or under an alias: (variable,
// output name).
std::optional<std::pair<std::string, std::string>> item_variable(const AnalyzedExpr& e) {
  if (const auto* v = std::get_if<VarE>(&e.v)) return std::make_pair(v->name, v->name);
  if (const auto* a = std::get_if<AliasE>(&e.v))
    if (const auto* v = std::get_if<VarE>(&a->expr->v)) return std::make_pair(v->name, a->name);
  return std::nullopt;
}

// The results table keeps the id of a found entity in node_id for both kinds, so a relationship's
// id is read from that column too. The tag has to match the kind of entity the JSON describes.
std::string entity_json_sql(bool relationship) {
  return relationship ? sql_tagged_blob(0x34, sql_edge_entity_json("r.node_id"))
                      : sql_tagged_blob(0x33, sql_node_entity_json("r.node_id"));
}

// Wraps the numbers as one list value, so that a numeric query reaches the search as a single
// element and not as one element per number.
PropertyValue numbers_list(std::vector<PropertyValue> items) {
  PropertyList l;
  l.slots = std::move(items);
  return PropertyValue(std::move(l));
}

}  // namespace

// Accepts only an integer constant of zero or more. A float such as 5.0, a negative number or a
// computed expression gives the error, which names the procedure and the argument.
Result<uint64_t, EngineError> non_negative_integer_literal(const AnalyzedExpr& e, const std::string& argument,
                                                           const std::string& procedure) {
  if (const auto* v = std::get_if<ValueE>(&e.v))
    if (const auto* i = std::get_if<IntV>(&v->value); i && i->value >= 0) return static_cast<uint64_t>(i->value);
  return make_err(invalid(fmt::format("{} {} must be a non-negative integer literal", procedure, argument)));
}

// Builds select_list and column_kinds side by side, one kind for each column in the same order,
// because the program hands both to the step that yields the rows. The table alias r used in the
// items must be the one the caller's FROM clause declares.
Result<ProcedureProjection, EngineError> procedure_return_projection(const Clause::Return* ret, bool relationship,
                                                                    const std::string& entity_var,
                                                                    const std::string& score_var,
                                                                    const std::string& procedure) {
  ProcedureProjection out;
  const uint8_t entity_kind = relationship ? 2 : 1;
  // Without a RETURN the call yields both columns, entity first, under the names of its own
  // yielded variables.
  if (ret == nullptr) {
    out.select_list = fmt::format("{} AS {}, r.score AS {}", entity_json_sql(relationship), quote_sql_ident(entity_var),
                                  quote_sql_ident(score_var));
    out.column_kinds = {entity_kind, 0};
    return out;
  }
  if (ret->distinct || !ret->order_by.empty())
    return make_err(invalid(fmt::format("{} RETURN currently does not support DISTINCT or ORDER BY", procedure)));
  if (ret->exprs.empty()) return make_err(invalid(fmt::format("{} RETURN must project entity and/or score", procedure)));
  for (const AnalyzedExpr& e : ret->exprs) {
    const auto item = item_variable(e);
    // The test is on the variable, not the output name, so an alias is free to differ. With the
    // node yielded as node, RETURN score AS s, node gives the score column s, then the entity
    // column node, with kinds 0 and 1.
    if (!item || (item->first != entity_var && item->first != score_var))
      return make_err(
          invalid(fmt::format("{} RETURN currently supports only the yielded entity and score variables", procedure)));
    if (!out.select_list.empty()) out.select_list += ", ";
    if (item->first == entity_var) {
      out.select_list += fmt::format("{} AS {}", entity_json_sql(relationship), quote_sql_ident(item->second));
      out.column_kinds.push_back(entity_kind);
    } else {
      out.select_list += fmt::format("r.score AS {}", quote_sql_ident(item->second));
      out.column_kinds.push_back(0);
    }
  }
  if (ret->skip) out.skip = DALQ_TRY(non_negative_integer_literal(*ret->skip, "SKIP", procedure));
  if (ret->limit) out.limit = DALQ_TRY(non_negative_integer_literal(*ret->limit, "LIMIT", procedure));
  return out;
}

// Returns exactly one value on success: the text itself, or one list holding the numbers. The
// filtered vector read calls this as well, but drops the error and declines.
Result<std::vector<PropertyValue>, EngineError> vector_query_argument(const AnalyzedExpr& e,
                                                                     const std::string& procedure) {
  const auto kinds_message = [&] {
    return invalid(fmt::format("{} query must be a string literal, bound string parameter, numeric list literal, or "
                               "bound numeric list parameter",
                               procedure));
  };
  // A constant that is already a whole list arrives as one typed value, and its numbers are copied
  // in order. Other constants, such as a list of strings, are refused.
  if (const auto* v = std::get_if<ValueE>(&e.v)) {
    if (const auto* s = std::get_if<StringV>(&v->value)) return std::vector<PropertyValue>{PropertyValue(s->value)};
    std::vector<PropertyValue> items;
    if (const auto* l = std::get_if<IntListV>(&v->value)) {
      for (int64_t x : l->values) items.emplace_back(x);
      return std::vector<PropertyValue>{numbers_list(std::move(items))};
    }
    if (const auto* l = std::get_if<FloatListV>(&v->value)) {
      for (double x : l->values) items.emplace_back(x);
      return std::vector<PropertyValue>{numbers_list(std::move(items))};
    }
    return make_err(kinds_message());
  }
  // A list written out item by item may mix integers and floats, each keeping its own type: [1,
  // 0.5] becomes an integer and a float in one list. The first item that is not a numeric constant
  // fails the whole query.
  if (const auto* l = std::get_if<ListE>(&e.v)) {
    std::vector<PropertyValue> items;
    for (const AnalyzedExpr& item : l->items) {
      const auto* v = std::get_if<ValueE>(&item.v);
      const auto* i = v ? std::get_if<IntV>(&v->value) : nullptr;
      const auto* f = v ? std::get_if<FloatV>(&v->value) : nullptr;
      if (i) items.emplace_back(i->value);
      else if (f) items.emplace_back(f->value);
      else return make_err(invalid(fmt::format("{} query list item is not supported", procedure)));
    }
    return std::vector<PropertyValue>{numbers_list(std::move(items))};
  }
  return make_err(invalid(fmt::format("{} query is not supported", procedure)));
}

std::string vector_procedure_name(const Clause::VectorQueryNodes& call) {
  return call.target == clause::IndexTarget::Relationship ? "db.index.vector.queryRelationships"
                                                          : "db.index.vector.queryNodes";
}

Result<std::optional<Program>, EngineError> compile_vector_procedure_program(Database& db, const ClauseList& clauses) {
  using Out = std::optional<Program>;
  // Up to the check of the second clause, a mismatch returns none, not an error, so the caller can
  // still treat the statement in another way.
  if (clauses.empty() || clauses.size() > 2) return Out{};
  const auto* call = std::get_if<Clause::VectorQueryNodes>(&clauses.front().v);
  if (call == nullptr || call->where_) return Out{};
  const Clause::Return* ret = nullptr;
  if (clauses.size() == 2) {
    ret = std::get_if<Clause::Return>(&clauses[1].v);
    if (ret == nullptr) return Out{};
  }
  const std::string procedure = vector_procedure_name(*call);
  const bool relationship = call->target == clause::IndexTarget::Relationship;
  const std::string index_name = DALQ_TRY(lower::expect_string_literal_arg(call->index_name, "vector index name", procedure));
  // A request for 0 neighbours is raised to 1.
  const uint64_t neighbours =
      std::max<uint64_t>(1, DALQ_TRY(non_negative_integer_literal(call->k, "numberOfNearestNeighbours", procedure)));
  std::vector<PropertyValue> query = DALQ_TRY(vector_query_argument(call->query, procedure));
  // Checked after the call's own arguments, so a bad index name, count or query is reported before
  // the lack of a vector directory.
  if (!db.vector_root)
    return make_err(invalid(fmt::format("{} requires a file-backed database with a usearch sidecar", procedure)));
  // Needed before the search size is set, because SKIP adds to it. With 5 neighbours, SKIP 2 and
  // LIMIT 3, the search asks for 7 hits, and the SELECT passes over 2 and returns 3. With LIMIT 20
  // it still asks for 7 and returns at most 5.
  const ProcedureProjection proj =
      DALQ_TRY(procedure_return_projection(ret, relationship, call->node_var, call->score_var, procedure));
  // The search asks for the call's neighbours (past the rows SKIP passes
  // over); a LIMIT only cuts what comes back, it never widens the search.
  const uint64_t k = std::max<uint64_t>(1, saturating_add(proj.skip.value_or(0), neighbours));
  std::string sql = fmt::format("SELECT {}\n           FROM {} AS r\n          ORDER BY r.score DESC", proj.select_list,
                                quote_sql_ident("__dalq_vector_results"));
  // SQLite takes OFFSET only after a LIMIT, and -1 means no limit: SKIP 2 alone ends in LIMIT -1
  // OFFSET 2.
  if (proj.limit) sql += fmt::format(" LIMIT {}", *proj.limit);
  else if (proj.skip) sql += " LIMIT -1";
  if (proj.skip && *proj.skip != 0) sql += fmt::format(" OFFSET {}", *proj.skip);
  sql += ";";
  Program p;
  p.emplace_back(op::BeginDeferred{});
  // The lambda runs later, with the program, so it captures the root, the registry handle and the
  // arguments as its own members and keeps no reference to db or to the clauses.
  p.emplace_back(op::NativeStep{[root = *db.vector_root, registry = db.embedder_registry, index_name,
                                 query = std::move(query), k, relationship](sqlite3* c) -> Status<std::string> {
    auto r = query_vector_index(c, root, index_name, *registry, query, k, "__dalq_vector_results",
                                relationship ? EntityKind::Relationship : EntityKind::Node);
    if (!r.ok()) return make_err(native_step_failure(r.error()));
    return Unit{};
  }});
  p.emplace_back(op::YieldSelect{std::move(sql), proj.column_kinds, nullptr});
  p.emplace_back(op::Commit{});
  return Out{std::move(p)};
}

}  // namespace dalq
