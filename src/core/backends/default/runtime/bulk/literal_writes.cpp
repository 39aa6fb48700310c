// Small literal writes: statements that name a few nodes by literal keys,
// or CREATE literal nodes and relationships, run as one native step.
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
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/bulk/write_parts.h"
#include "core/backends/default/runtime/native/graph_writes.h"
#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/engine/ir/arith_folding.h"
#include "core/label_groups.h"
#include "types/sqlite_value.h"

namespace dalq::bulk_write_parts {

using namespace bulk_rows;

// ---- small literal writes ----

// Statements that name a few nodes by one label and one literal key (the
// single-entity writes of an application) run as one native step: index
// probes and single-row statements the database keeps prepared, where a batch
// text would be compiled anew for every statement.

// A literal key of a lookup: a scalar constant that is neither null nor a
// float without a stored form (NaN, an infinity: a MERGE would store it).
// Lists are left to the staged pipeline: equality of their stored forms is
// not the language's.
std::optional<SqliteValue> literal_key_value(const AnalyzedExpr& e) {
  auto c = ir::fold_constant_expr(e);
  if (!c || std::holds_alternative<NullV>(*c) || c->index() > 4) return std::nullopt;
  if (const auto* f = std::get_if<FloatV>(&*c); f && !std::isfinite(f->value)) return std::nullopt;
  auto stored = stored_constant_value(*c);
  if (!stored.ok()) return std::nullopt;
  return std::move(stored).value();
}

// (v:L {k: constant}) with a variable, one label and one literal key.
struct LiteralNode {
  std::string var, label, key;
  SqliteValue value;
};

std::optional<LiteralNode> literal_node_of(const PathPattern& path) {
  if (path.var || path.elements.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&path.elements.front());
  if (node == nullptr || !node->var || node->labels.size() != 1 || !node->properties || node->properties->size() != 1)
    return std::nullopt;
  const PropertyEntry& pe = node->properties->front();
  if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
  auto value = literal_key_value(*pe.value);
  if (!value) return std::nullopt;
  return LiteralNode{*node->var, node->labels.front(), pe.key, std::move(*value)};
}

// The MATCH clauses (no WHERE) of literal nodes from the start; `next` is the
// first clause after them.
std::optional<std::vector<LiteralNode>> literal_matches(const std::vector<Clause>& clauses, size_t& next) {
  std::vector<LiteralNode> out;
  std::set<std::string> vars;
  for (next = 0; next < clauses.size(); ++next) {
    const auto* m = std::get_if<Clause::Match>(&clauses[next].v);
    if (m == nullptr) break;
    if (m->where_) return std::nullopt;
    for (const PathPattern& p : m->pattern) {
      auto node = literal_node_of(p);
      if (!node || !vars.insert(node->var).second) return std::nullopt;
      out.push_back(std::move(*node));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A lookup resolved to ids without adding any: none when the label or the
// key was never held, so that no node can match. A text value goes through
// the key's full-equality index when it has one.
struct NodeLookup {
  int64_t label = 0, key = 0;
  SqliteValue value;
  std::shared_ptr<const TextIndexLookup> text_index = nullptr;
};

// The key's lookups through its full-equality text index, if it has one.
Result<std::shared_ptr<const TextIndexLookup>, EngineError> text_index_lookup(sqlite3* conn, int64_t key_id) {
  const auto index = DALQ_TRY(text_eq_index_for_key(conn, key_id));
  if (!index) return std::shared_ptr<const TextIndexLookup>();
  return std::shared_ptr<const TextIndexLookup>(std::make_shared<const TextIndexLookup>(*index, key_id));
}

Result<std::optional<NodeLookup>, EngineError> resolve_lookup(Database& db, const LiteralNode& node) {
  auto label = lookup_label_type_id(db.catalog, db.conn(), node.label);
  if (!label.ok()) return make_err(EngineError::internal(label.error()));
  auto key = lookup_key_id(db.catalog, db.conn(), node.key);
  if (!key.ok()) return make_err(EngineError::internal(key.error()));
  if (!label.value() || !key.value()) return std::optional<NodeLookup>{};
  return std::optional<NodeLookup>{
      NodeLookup{*label.value(), *key.value(), node.value, DALQ_TRY(text_index_lookup(db.conn(), *key.value()))}};
}

// Literal SET items as (key id, stored value), keys added; null removes.
using LiteralItems = std::vector<std::pair<int64_t, SqliteValue>>;

Result<LiteralItems, EngineError> resolve_literal_items(Database& db,
                                                        const std::vector<std::pair<std::string, ValueSpec>>& items) {
  const auto keys = DALQ_TRY(ensure_ids(db, key_names_of(items), false));
  LiteralItems out;
  for (const auto& [k, v] : items) out.emplace_back(keys.at(k), *std::get<ValueSpec::Constant>(v.v).stored);
  return out;
}

// A node to create from labels and constant properties (nulls dropped).
Result<NodeInsert, EngineError> resolve_node_insert(Database& db, const std::vector<std::string>& labels,
                                                    const std::vector<std::pair<std::string, ValueSpec>>& props) {
  DALQ_TRY(ensure_labels_in_name_order(db, labels));
  const auto label_ids_by_name = DALQ_TRY(ensure_ids(db, labels, true));
  std::vector<int64_t> label_ids;
  for (const std::string& l : labels) label_ids.push_back(label_ids_by_name.at(l));
  label_ids = sort_dedup_ids(label_ids);
  auto group = label_group_ensure_cached(db.catalog, db.conn(), label_ids);
  if (!group.ok()) return make_err(EngineError::internal(group.error()));
  NodeInsert node{group.value(), label_ids, {}};
  for (auto& [key, value] : DALQ_TRY(resolve_literal_items(db, props)))
    if (value.kind != SqliteKind::Null) node.props.emplace_back(key, std::move(value));
  return node;
}

Program native_program(NativeStepFn step) {
  Program p;
  p.reserve(3);
  p.emplace_back(op::BeginImmediate{});
  p.emplace_back(op::NativeStep{std::move(step)});
  p.emplace_back(op::Commit{});
  return p;
}

// A kept write's program inside the host's transaction (`in_host`): the step
// alone, the transaction being open; else with its begin and commit.
Program native_program(NativeStepFn step, bool in_host) {
  if (!in_host) return native_program(std::move(step));
  Program p;
  p.emplace_back(op::NativeStep{std::move(step)});
  return p;
}

const RowSource kNoRows{{}, {}, nullptr, true};

Result<std::vector<NodeRef>, std::string> find_nodes(sqlite3* conn, const std::shared_ptr<StatementPool>& pool,
                                                     const std::optional<NodeLookup>& lookup, GroupLabels* groups,
                                                     HeldStatements* held = nullptr) {
  if (!lookup) return std::vector<NodeRef>{};
  return find_nodes_by_key(conn, pool, lookup->label, lookup->key, lookup->value, lookup->text_index.get(),
                           groups, held);
}

// MERGE (a:L {k: literal}) [SET a.x = literal ...] ... MERGE (a)-[:T]->(b):
// node MERGEs by one literal key (a parameter arrives as one) and
// relationship MERGEs between merged variables. A key that matches several
// nodes binds them all, and a relationship MERGE then links every pair.
std::optional<ImportShape> match_literal_merges(const std::vector<Clause>& clauses, size_t first) {
  if (first >= clauses.size()) return std::nullopt;
  auto shape = match_merge_sequence(clauses, first, kNoRows, false);
  if (!shape) return std::nullopt;
  for (const auto& entry : shape->entries) {
    const auto* node = std::get_if<ImportShape::NodeEntry>(&entry);
    if (node == nullptr) continue;
    // Rows are merged one by one: a key a SET moves would not be found by
    // the next row's MERGE, which one lookup for all rows cannot follow.
    for (const auto& [k, v] : node->merge.sets)
      if (k == node->merge.key) return std::nullopt;
  }
  return shape;
}

struct MergeNodeStep {
  std::string var;
  // The label was first added by this statement's planning: until the step
  // itself makes a node with it, no node carries it and nothing is looked up.
  bool label_new = false;
  NodeLookup lookup;
  NodeInsert create;  // the node a missing key makes, with its key
  LiteralItems sets;
};
struct MergeRelStep {
  std::string from, to;
  int64_t type = 0;
  bool create = false;
  LiteralItems props;
};
using MergeStep = std::variant<MergeNodeStep, MergeRelStep>;

Result<std::vector<MergeStep>, EngineError> resolve_merge_steps(Database& db, const ImportShape& shape) {
  std::vector<std::string> labels;
  for (const auto& entry : shape.entries)
    if (const auto* node = std::get_if<ImportShape::NodeEntry>(&entry))
      labels.insert(labels.end(), node->merge.labels.begin(), node->merge.labels.end());
  std::set<std::string> held;
  for (const std::string& l : labels) {
    auto id = lookup_label_type_id(db.catalog, db.conn(), l);
    if (!id.ok()) return make_err(EngineError::internal(id.error()));
    if (id.value()) held.insert(l);
  }
  DALQ_TRY(ensure_labels_in_name_order(db, std::move(labels)));
  std::vector<MergeStep> out;
  for (const auto& entry : shape.entries) {
    if (const auto* node = std::get_if<ImportShape::NodeEntry>(&entry)) {
      const NodeMergeShape& m = node->merge;
      MergeNodeStep step;
      step.var = node->var;
      step.create = DALQ_TRY(resolve_node_insert(db, m.labels, {{m.key, m.key_value}}));
      step.label_new = !held.count(m.labels.front());
      step.lookup = NodeLookup{step.create.labels.front(), step.create.props.front().first,
                               *std::get<ValueSpec::Constant>(m.key_value.v).stored,
                               DALQ_TRY(text_index_lookup(db.conn(), step.create.props.front().first))};
      step.sets = DALQ_TRY(resolve_literal_items(db, m.sets));
      out.emplace_back(std::move(step));
      continue;
    }
    const auto& rel = std::get<ImportShape::RelEntry>(entry);
    out.emplace_back(MergeRelStep{rel.from, rel.to, DALQ_TRY(ensure_edge_type(db, rel.type)), rel.create,
                                  DALQ_TRY(resolve_literal_items(db, rel.props))});
  }
  return out;
}

Status<std::string> set_items_on(sqlite3* conn, const std::shared_ptr<StatementPool>& pool, GroupLabels& groups,
                                 const std::vector<NodeRef>& nodes, const LiteralItems& items,
                                 ShapeCounts* counts = nullptr) {
  for (const NodeRef& n : nodes)
    for (const auto& [key, value] : items) DALQ_TRY(set_node_property(conn, pool, groups, n, key, value, counts));
  return Unit{};
}

// SET items on nodes inside a host transaction, without a statement
// savepoint, their statistics left in `pending`.
Status<std::string> set_items_counted(sqlite3* conn, const std::shared_ptr<StatementPool>& pool, GroupLabels& groups,
                                      const std::vector<NodeRef>& nodes, const LiteralItems& items,
                                      PendingShape& pending) {
  if (nodes.empty() || items.empty()) return Unit{};
  return run_counted_write(conn, pending, nodes.size() * items.size() > 1, [&](ShapeCounts& counts) {
    return set_items_on(conn, pool, groups, nodes, items, &counts);
  });
}

// Each node MERGE finds its nodes or creates one and sets them; each
// relationship MERGE links every pair of its ends that no relationship of
// the type joins yet, each relationship CREATE every pair.
Status<std::string> run_literal_merges(sqlite3* conn, const std::shared_ptr<StatementPool>& pool,
                                       const std::vector<MergeStep>& steps) {
  GroupLabels groups(conn, pool);
  std::map<std::string, std::vector<NodeRef>> bound;
  std::set<int64_t> made;  // labels of the nodes this step made
  for (const MergeStep& step : steps) {
    if (const auto* node = std::get_if<MergeNodeStep>(&step)) {
      std::vector<NodeRef> nodes;
      if (!node->label_new || made.count(node->lookup.label))
        nodes = DALQ_TRY(find_nodes_by_key(conn, pool, node->lookup.label, node->lookup.key, node->lookup.value,
                                           node->lookup.text_index.get()));
      if (nodes.empty()) {
        nodes.push_back(NodeRef{DALQ_TRY(insert_node_with_properties(conn, pool, node->create)), node->create.group});
        made.insert(node->lookup.label);
      }
      DALQ_TRY(set_items_on(conn, pool, groups, nodes, node->sets));
      bound[node->var] = std::move(nodes);
      continue;
    }
    const auto& rel = std::get<MergeRelStep>(step);
    for (const NodeRef& from : bound[rel.from])
      for (const NodeRef& to : bound[rel.to])
        if (rel.create || !DALQ_TRY(relationship_exists(conn, pool, from.id, to.id, rel.type)))
          DALQ_TRY(create_relationship(conn, pool, groups, from, to, rel.type, rel.props));
  }
  return Unit{};
}

Program literal_merges_program(std::vector<MergeStep> steps, std::shared_ptr<StatementPool> pool) {
  return native_program([steps = std::move(steps), pool = std::move(pool)](sqlite3* conn) -> Status<std::string> {
    return run_literal_merges(conn, pool, steps);
  });
}

// The pattern key and the SET items of one node step, as a kept write names
// them.
std::vector<std::string> kept_keys_of(const NodeMergeShape& m) {
  std::vector<std::string> keys{m.key};
  for (const auto& [k, v] : m.sets) keys.push_back("=" + k);
  return keys;
}

// The step with the values of a call: index 0 is the key, i > 0 SET item i - 1.
void put_kept_values(MergeNodeStep& step, const std::vector<std::pair<size_t, SqliteValue>>& values) {
  for (const auto& [at, value] : values) {
    if (at > 0) {
      step.sets[at - 1].second = value;
      continue;
    }
    step.lookup.value = value;
    step.create.props.front().second = value;
  }
}

FastPathOutcome plan_literal_merge(Database& db, const std::vector<Clause>& clauses) {
  auto shape = match_literal_merges(clauses, 0);
  if (!shape) return std::optional<Program>{};
  auto steps = DALQ_TRY(resolve_merge_steps(db, *shape));
  // One node MERGE is kept for other values of its key and SET items: every
  // id its steps hold was added, none was only looked up.
  if (shape->entries.size() == 1) {
    const auto& node = std::get<ImportShape::NodeEntry>(shape->entries.front());
    KeptWrite kept{kept_keys_of(node.merge), nullptr, nullptr, nullptr, nullptr};
    MergeNodeStep kept_step = std::get<MergeNodeStep>(steps.front());
    // Later calls find the nodes the earlier ones made.
    kept_step.label_new = false;
    kept.make = [step = kept_step, pool = db.statement_pool](const std::vector<std::pair<size_t, SqliteValue>>& values) {
      MergeNodeStep with = step;
      put_kept_values(with, values);
      return literal_merges_program({MergeStep{std::move(with)}}, pool);
    };
    // Inside a host transaction: a missing node is made with its SET items
    // as one node CREATE, found nodes are set, each without a statement
    // savepoint where one writing statement does it all, the statistics
    // counted in memory.
    // The labels of the groups found are read once for the program's life
    // (a group's labels never change; the program goes when a rollback may
    // have taken a group it read away).
    if (!db.pending_shape) db.pending_shape = std::make_shared<PendingShape>();
    kept.make_in_transaction = [step = std::move(kept_step), pool = db.statement_pool, pending = db.pending_shape,
                                groups = std::make_shared<GroupLabels>(db.conn(), db.statement_pool)](
                                   const std::vector<std::pair<size_t, SqliteValue>>& values) {
      MergeNodeStep with = step;
      put_kept_values(with, values);
      auto run = [with = std::move(with), pool, pending, groups](sqlite3* conn) -> Status<std::string> {
        const NodeLookup& l = with.lookup;
        const auto nodes =
            DALQ_TRY(find_nodes_by_key(conn, pool, l.label, l.key, l.value, l.text_index.get(), groups.get()));
        if (!nodes.empty()) return set_items_counted(conn, pool, *groups, nodes, with.sets, *pending);
        NodeInsert made = with.create;
        for (const auto& item : with.sets) {
          const auto& key = item.first;
          const auto& value = item.second;
          auto at = std::find_if(made.props.begin(), made.props.end(), [&](const auto& p) { return p.first == key; });
          if (value.kind == SqliteKind::Null) {
            if (at != made.props.end()) made.props.erase(at);
          } else if (at != made.props.end()) {
            at->second = value;
          } else {
            made.props.emplace_back(key, value);
          }
        }
        DALQ_TRY(insert_node_counted_later(conn, pool, made, *pending));
        return Unit{};
      };
      return native_program(std::move(run), true);
    };
    offer_kept_write(db, std::move(kept));
  }
  return std::optional<Program>{literal_merges_program(std::move(steps), db.statement_pool)};
}

// MATCH (a:L {k: literal}) followed by SET a.x = literal ..., by a CREATE of
// one node of constants, by literal MERGEs (run once when a exists), or with
// a second literal node by a CREATE or MERGE of a relationship between the
// two.
FastPathOutcome plan_literal_match_write(Database& db, const std::vector<Clause>& clauses) {
  size_t next = 0;
  auto matched = literal_matches(clauses, next);
  if (!matched || next >= clauses.size()) return std::optional<Program>{};
  const auto pool = db.statement_pool;
  if (matched->size() == 2) {
    if (next + 1 != clauses.size()) return std::optional<Program>{};
    const PathPattern* path = nullptr;
    bool merge = false;
    if (const auto* c = std::get_if<Clause::Create>(&clauses[next].v); c && c->patterns.size() == 1) {
      path = &c->patterns.front();
    } else if (const auto* m = std::get_if<Clause::Merge>(&clauses[next].v);
               m && m->on_create_set.empty() && m->on_match_set.empty()) {
      path = &m->pattern;
      merge = true;
    }
    if (path == nullptr) return std::optional<Program>{};
    auto link = rel_link_of(*path);
    if (!link) return std::optional<Program>{};
    const LiteralNode& a = matched->front();
    const LiteralNode& b = matched->back();
    const bool forward = link->tail == a.var && link->head == b.var;
    if (!forward && !(link->tail == b.var && link->head == a.var)) return std::optional<Program>{};
    auto props = rel_properties_of(*link->rel, kNoRows);
    if (!props || !distinct_keys(*props) || (merge && !props->empty())) return std::optional<Program>{};
    const auto from = DALQ_TRY(resolve_lookup(db, forward ? a : b));
    const auto to = DALQ_TRY(resolve_lookup(db, forward ? b : a));
    if (!from || !to) return std::optional<Program>{empty_write_program(kNoRows)};
    const int64_t type = DALQ_TRY(ensure_edge_type(db, link->rel->type_.front()));
    LiteralItems items = DALQ_TRY(resolve_literal_items(db, *props));
    // With `pending` (inside a host transaction) the relationships go in
    // without a statement savepoint where one writing statement does it all,
    // their statistics counted in memory.
    // A kept program reads the labels of the groups it meets once (see the
    // node MERGE).
    // The write for the two lookups and the relationship's items.
    const auto link_nodes = [type, merge, forward, pool](sqlite3* conn, const std::optional<NodeLookup>& from,
                                                   const std::optional<NodeLookup>& to, const LiteralItems& items,
                                                   PendingShape* pending, GroupLabels* kept_groups,
                                                   HeldStatements* held) -> Status<std::string> {
      // A kept program's labels of groups also test the nodes found.
      const auto tails = DALQ_TRY(find_nodes(conn, pool, from, kept_groups, held));
      if (tails.empty()) return Unit{};
      const auto heads = DALQ_TRY(find_nodes(conn, pool, to, kept_groups, held));
      if (heads.empty()) return Unit{};
      std::optional<GroupLabels> own_groups;
      if (kept_groups == nullptr) own_groups.emplace(conn, pool);
      GroupLabels& groups = kept_groups != nullptr ? *kept_groups : *own_groups;
      const auto link_all = [&](ShapeCounts* counts) -> Status<std::string> {
        // Pairs in the MATCH's row order: its first node outermost.
        const auto link_pair = [&](const NodeRef& t, const NodeRef& h) -> Status<std::string> {
          if (merge && DALQ_TRY(relationship_exists(conn, pool, t.id, h.id, type))) return Unit{};
          DALQ_TRY(create_relationship(conn, pool, groups, t, h, type, items, counts, held));
          return Unit{};
        };
        if (forward) {
          for (const NodeRef& t : tails)
            for (const NodeRef& h : heads) DALQ_TRY(link_pair(t, h));
        } else {
          for (const NodeRef& h : heads)
            for (const NodeRef& t : tails) DALQ_TRY(link_pair(t, h));
        }
        return Unit{};
      };
      if (pending == nullptr) return link_all(nullptr);
      const bool with_properties =
          std::any_of(items.begin(), items.end(), [](const auto& i) { return i.second.kind != SqliteKind::Null; });
      return run_counted_write(conn, *pending, tails.size() * heads.size() > 1 || with_properties,
                               [&](ShapeCounts& counts) { return link_all(&counts); });
    };
    // With `pending` (inside a host transaction) the relationships go in
    // without a statement savepoint where one writing statement does it all,
    // their statistics counted in memory.
    // A kept program reads the labels of the groups it meets once (see the
    // node MERGE).
    const auto program = [link_nodes](std::optional<NodeLookup> from, std::optional<NodeLookup> to, LiteralItems items,
                                std::shared_ptr<PendingShape> pending, std::shared_ptr<GroupLabels> kept_groups) {
      const bool in_host = pending != nullptr;
      auto run = [link_nodes, from = std::move(from), to = std::move(to), items = std::move(items), pending,
                  kept_groups = std::move(kept_groups)](sqlite3* conn) -> Status<std::string> {
        return link_nodes(conn, from, to, items, pending.get(), kept_groups.get(), nullptr);
      };
      return native_program(std::move(run), in_host);
    };
    // Kept for other values of the two keys and the relationship's
    // properties. The two nodes may share a key name, so each property is
    // named by its map's place in the statement: the two MATCH nodes' maps
    // come first, then the relationship's.
    KeptWrite kept{{"#0." + a.key, "#1." + b.key}, nullptr, nullptr, nullptr, nullptr};
    for (const auto& [k, v] : *props) kept.keys.push_back("#2." + k);
    const auto remake = [program, first = forward ? from : to, second = forward ? to : from, items, forward,
                         groups = std::make_shared<GroupLabels>(db.conn(), pool)](
                            const std::vector<std::pair<size_t, SqliteValue>>& values,
                            std::shared_ptr<PendingShape> pending) {
      auto with_first = first;
      auto with_second = second;
      LiteralItems with_items = items;
      for (const auto& [at, value] : values) {
        if (at == 0) with_first->value = value;
        else if (at == 1) with_second->value = value;
        else with_items[at - 2].second = value;
      }
      return forward ? program(std::move(with_first), std::move(with_second), std::move(with_items), std::move(pending),
                               groups)
                     : program(std::move(with_second), std::move(with_first), std::move(with_items), std::move(pending),
                               groups);
    };
    kept.make = [remake](const std::vector<std::pair<size_t, SqliteValue>>& values) { return remake(values, nullptr); };
    if (!db.pending_shape) db.pending_shape = std::make_shared<PendingShape>();
    kept.make_in_transaction = [remake, pending = db.pending_shape](
                                   const std::vector<std::pair<size_t, SqliteValue>>& values) {
      return remake(values, pending);
    };
    // Run directly: the lookups and items of a call made in place (calls run
    // one at a time), in the statement's order of the two MATCH nodes.
    struct Shared {
      std::optional<NodeLookup> first, second;
      LiteralItems items;
      std::shared_ptr<PendingShape> pending;
      std::shared_ptr<GroupLabels> groups;
      mutable HeldStatements held;
      mutable std::optional<NodeLookup> call_first, call_second;
      mutable LiteralItems call_items;
      void with(std::vector<std::pair<size_t, SqliteValue>>& values) const {
        call_first = first;
        call_second = second;
        call_items = items;
        for (auto& value : values) {
          if (value.first == 0) call_first->value = std::move(value.second);
          else if (value.first == 1) call_second->value = std::move(value.second);
          else call_items[value.first - 2].second = std::move(value.second);
        }
      }
    };
    auto made = std::make_shared<Shared>();
    made->first = forward ? from : to;
    made->second = forward ? to : from;
    made->items = items;
    made->pending = db.pending_shape;
    made->groups = std::make_shared<GroupLabels>(db.conn(), pool);
    const auto direct = [link_nodes, forward, shared = std::shared_ptr<const Shared>(std::move(made))](bool in_host) {
      return [link_nodes, forward, shared, in_host](sqlite3* conn,
                                              std::vector<std::pair<size_t, SqliteValue>>& values) -> Status<std::string> {
        const Shared& s = *shared;
        s.with(values);
        PendingShape* pending = in_host ? s.pending.get() : nullptr;
        return forward ? link_nodes(conn, s.call_first, s.call_second, s.call_items, pending, s.groups.get(), &s.held)
                       : link_nodes(conn, s.call_second, s.call_first, s.call_items, pending, s.groups.get(), &s.held);
      };
    };
    kept.run = direct(false);
    kept.run_in_transaction = direct(true);
    offer_kept_write(db, std::move(kept));
    return std::optional<Program>{program(from, to, std::move(items), nullptr, nullptr)};
  }
  if (matched->size() != 1) return std::optional<Program>{};
  const LiteralNode& a = matched->front();
  if (const auto* c = std::get_if<Clause::Create>(&clauses[next].v)) {
    // One node of constants per matched node.
    if (next + 1 != clauses.size() || c->patterns.size() != 1) return std::optional<Program>{};
    const PathPattern& path = c->patterns.front();
    if (path.var || path.elements.size() != 1) return std::optional<Program>{};
    const auto* node = std::get_if<NodePattern>(&path.elements.front());
    if (node == nullptr || (node->var && *node->var == a.var)) return std::optional<Program>{};
    std::vector<std::pair<std::string, ValueSpec>> props;
    if (node->properties) {
      for (const PropertyEntry& pe : *node->properties) {
        if (!pe.value.get() || pe.key == parameter_properties_key()) return std::optional<Program>{};
        auto spec = value_spec_of(*pe.value, kNoRows);
        if (!spec) return std::optional<Program>{};
        props.emplace_back(pe.key, std::move(*spec));
      }
    }
    if (!distinct_keys(props)) return std::optional<Program>{};
    const auto lookup = DALQ_TRY(resolve_lookup(db, a));
    NodeInsert create = DALQ_TRY(resolve_node_insert(db, node->labels, props));
    return std::optional<Program>{
        native_program([lookup, create = std::move(create), pool](sqlite3* conn) -> Status<std::string> {
          for (size_t n = DALQ_TRY(find_nodes(conn, pool, lookup, nullptr)).size(); n > 0; --n)
            DALQ_TRY(insert_node_with_properties(conn, pool, create));
          return Unit{};
        })};
  }
  if (std::holds_alternative<Clause::Set>(clauses[next].v)) {
    auto items = parse_set_items(clauses, next, a.var, kNoRows, false);
    if (!items) return std::optional<Program>{};
    const auto lookup = DALQ_TRY(resolve_lookup(db, a));
    LiteralItems sets = DALQ_TRY(resolve_literal_items(db, *items));
    // With `pending`: inside a host transaction, as the relationship CREATE.
    const auto program = [pool](std::optional<NodeLookup> lookup, LiteralItems sets,
                                std::shared_ptr<PendingShape> pending = nullptr,
                                std::shared_ptr<GroupLabels> kept_groups = nullptr) {
      const bool in_host = pending != nullptr;
      auto run = [lookup = std::move(lookup), sets = std::move(sets), pool, pending = std::move(pending),
                  kept_groups = std::move(kept_groups)](sqlite3* conn) -> Status<std::string> {
        const auto nodes = DALQ_TRY(find_nodes(conn, pool, lookup, kept_groups.get()));
        std::optional<GroupLabels> own_groups;
        if (!kept_groups) own_groups.emplace(conn, pool);
        GroupLabels& groups = kept_groups ? *kept_groups : *own_groups;
        if (pending) return set_items_counted(conn, pool, groups, nodes, sets, *pending);
        return set_items_on(conn, pool, groups, nodes, sets);
      };
      return native_program(std::move(run), in_host);
    };
    // Kept for other values of the key and the items only when the label and
    // key were found: a lookup that cannot match must see them appear.
    if (lookup) {
      KeptWrite kept{{a.key}, nullptr, nullptr, nullptr, nullptr};
      for (const auto& [k, v] : *items) kept.keys.push_back("=" + k);
      const auto remake = [program, lookup, sets, groups = std::make_shared<GroupLabels>(db.conn(), pool)](
                              const std::vector<std::pair<size_t, SqliteValue>>& values,
                              std::shared_ptr<PendingShape> pending) {
        auto with_lookup = lookup;
        LiteralItems with_sets = sets;
        for (const auto& [at, value] : values) {
          if (at > 0) with_sets[at - 1].second = value;
          else with_lookup->value = value;
        }
        return program(std::move(with_lookup), std::move(with_sets), std::move(pending), groups);
      };
      kept.make = [remake](const std::vector<std::pair<size_t, SqliteValue>>& values) { return remake(values, nullptr); };
      if (!db.pending_shape) db.pending_shape = std::make_shared<PendingShape>();
      kept.make_in_transaction = [remake, pending = db.pending_shape](
                                     const std::vector<std::pair<size_t, SqliteValue>>& values) {
        return remake(values, pending);
      };
      offer_kept_write(db, std::move(kept));
    }
    return std::optional<Program>{program(lookup, std::move(sets))};
  }
  auto merges = match_literal_merges(clauses, next);
  if (!merges) return std::optional<Program>{};
  // The MERGEs run once for all matched rows: a CREATE would not.
  for (const auto& entry : merges->entries) {
    if (const auto* node = std::get_if<ImportShape::NodeEntry>(&entry); node && node->var == a.var)
      return std::optional<Program>{};
    if (const auto* rel = std::get_if<ImportShape::RelEntry>(&entry); rel && rel->create)
      return std::optional<Program>{};
  }
  const auto lookup = DALQ_TRY(resolve_lookup(db, a));
  auto steps = DALQ_TRY(resolve_merge_steps(db, *merges));
  return std::optional<Program>{
      native_program([lookup, steps = std::move(steps), pool](sqlite3* conn) -> Status<std::string> {
        // The MERGEs find what the first matched row made: once is enough.
        if (DALQ_TRY(find_nodes(conn, pool, lookup, nullptr)).empty()) return Unit{};
        return run_literal_merges(conn, pool, steps);
      })};
}

// ---- literal CREATE of nodes and relationships ----

// CREATE clauses whose patterns hold only labels, types and constants, e.g.
// CREATE (a:P {k: 1})-[:R {w: 2}]->(b:P), (b)-[:S]->(a): each new node and
// relationship is one native insertion, in pattern order. A node variable
// named again refers to the node made before; anything else declines.
struct LiteralCreate {
  struct Node {
    std::vector<std::string> labels;
    std::vector<std::pair<std::string, ValueSpec>> props;
  };
  struct Rel {
    size_t from = 0, to = 0;  // indexes into nodes, in the relationship's direction
    std::string type;
    std::vector<std::pair<std::string, ValueSpec>> props;
  };
  std::vector<Node> nodes;
  std::vector<Rel> rels;
};

std::optional<std::vector<std::pair<std::string, ValueSpec>>> literal_map_of(const std::optional<PropertyMap>& map) {
  std::vector<std::pair<std::string, ValueSpec>> out;
  if (!map) return out;
  for (const PropertyEntry& pe : *map) {
    if (!pe.value.get() || pe.key == parameter_properties_key()) return std::nullopt;
    auto spec = value_spec_of(*pe.value, kNoRows);
    if (!spec) return std::nullopt;
    out.emplace_back(pe.key, std::move(*spec));
  }
  if (!distinct_keys(out)) return std::nullopt;
  return out;
}

std::optional<LiteralCreate> match_literal_create(const std::vector<Clause>& clauses) {
  if (clauses.empty()) return std::nullopt;
  LiteralCreate shape;
  std::map<std::string, size_t> node_of;
  std::set<std::string> rel_vars;
  const auto node_index = [&](const NodePattern& n) -> std::optional<size_t> {
    if (n.var) {
      if (auto it = node_of.find(*n.var); it != node_of.end()) {
        if (!n.labels.empty() || n.properties) return std::nullopt;
        return it->second;
      }
      if (rel_vars.count(*n.var)) return std::nullopt;
    }
    auto props = literal_map_of(n.properties);
    if (!props) return std::nullopt;
    shape.nodes.push_back(LiteralCreate::Node{n.labels, std::move(*props)});
    if (n.var) node_of[*n.var] = shape.nodes.size() - 1;
    return shape.nodes.size() - 1;
  };
  for (const Clause& clause : clauses) {
    const auto* create = std::get_if<Clause::Create>(&clause.v);
    if (create == nullptr) return std::nullopt;
    for (const PathPattern& path : create->patterns) {
      if (path.var || path.elements.empty() || path.elements.size() % 2 == 0) return std::nullopt;
      const auto* first = std::get_if<NodePattern>(&path.elements.front());
      // A lone node already made creates nothing: the staged pipeline judges it.
      if (first == nullptr || (path.elements.size() == 1 && first->var && node_of.count(*first->var)))
        return std::nullopt;
      auto left = node_index(*first);
      if (!left) return std::nullopt;
      for (size_t i = 1; i + 1 < path.elements.size(); i += 2) {
        const auto* rel = std::get_if<RelationPattern>(&path.elements[i]);
        const auto* next = std::get_if<NodePattern>(&path.elements[i + 1]);
        if (rel == nullptr || next == nullptr || rel->type_.size() != 1 || rel->range ||
            rel->direction == Direction::AnyD)
          return std::nullopt;
        if (rel->var && (node_of.count(*rel->var) || !rel_vars.insert(*rel->var).second)) return std::nullopt;
        auto props = literal_map_of(rel->properties);
        if (!props) return std::nullopt;
        auto right = node_index(*next);
        if (!right) return std::nullopt;
        const bool forward = rel->direction == Direction::RightD;
        shape.rels.push_back(
            LiteralCreate::Rel{forward ? *left : *right, forward ? *right : *left, rel->type_.front(), std::move(*props)});
        left = right;
      }
    }
  }
  return shape;
}

FastPathOutcome plan_literal_create(Database& db, const std::vector<Clause>& clauses) {
  auto shape = match_literal_create(clauses);
  if (!shape) return std::optional<Program>{};
  struct RelInsert {
    size_t from, to;
    int64_t type;
    LiteralItems props;
  };
  std::vector<std::string> labels;
  for (const auto& n : shape->nodes) labels.insert(labels.end(), n.labels.begin(), n.labels.end());
  DALQ_TRY(ensure_labels_in_name_order(db, std::move(labels)));
  std::vector<NodeInsert> nodes;
  for (const auto& n : shape->nodes) nodes.push_back(DALQ_TRY(resolve_node_insert(db, n.labels, n.props)));
  std::vector<RelInsert> rels;
  for (const auto& r : shape->rels)
    rels.push_back(RelInsert{r.from, r.to, DALQ_TRY(ensure_edge_type(db, r.type)), DALQ_TRY(resolve_literal_items(db, r.props))});
  return std::optional<Program>{native_program(
      [nodes = std::move(nodes), rels = std::move(rels), pool = db.statement_pool](sqlite3* conn) -> Status<std::string> {
        const std::vector<int64_t> ids = DALQ_TRY(insert_nodes_with_properties(conn, pool, nodes));
        std::vector<NodeRef> made;
        made.reserve(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) made.push_back(NodeRef{ids[i], nodes[i].group});
        GroupLabels groups(conn, pool);
        for (const RelInsert& r : rels)
          DALQ_TRY(create_relationship(conn, pool, groups, made[r.from], made[r.to], r.type, r.props));
        return Unit{};
      })};
}

}  // namespace dalq::bulk_write_parts
