// The base fill of a pattern that falls apart into parts sharing no
// variable: each part is matched once into its own temporary table, and the
// binds table is filled from the cross product of those tables (and of the
// previous block's rows). Matching the parts apart keeps the work of each
// linear in its own matches; without it, the later parts are matched again
// for every row of the first.
#include <fmt/format.h>

#include <map>
#include <string_view>

#include "core/backends/default/staged/stage3/base_binds.h"
#include "core/backends/default/staged/stage3/binds.h"
#include "core/backends/default/staged/stage3/entry.h"
#include "core/backends/default/staged/stage3/names.h"
#include "core/backends/default/staged/stage3/seeds.h"
#include "types/sql_quote.h"

namespace dalq::staged {

namespace {

// The part whose variable owns a binds column ("{v}__id", "{v}__{key}"): the
// longest variable name that prefixes it, so that "a__b__id" is not read as
// a property of "a".
std::optional<std::size_t> column_owner(const std::string& column,
                                        const std::vector<std::pair<std::string, std::size_t>>& vars) {
  std::optional<std::size_t> owner;
  std::size_t best = 0;
  for (const auto& [name, part] : vars) {
    if (name.empty() || column.size() <= name.size() + 2 || name.size() < best) continue;
    if (column.compare(0, name.size(), name) != 0 || column.compare(name.size(), 2, "__") != 0) continue;
    owner = part;
    best = name.size();
  }
  return owner;
}

}  // namespace

Result<bool, EngineError> stage3_components_fill(const BaseBindsInput& in, FillState& st, const ReadShape& shape,
                                                 Program& steps) {
  const auto& parts = in.plan.components;
  if (parts.size() < 2 || !shape.segments.empty() || !in.plan.read_shape ||
      shape.nodes.size() != in.plan.read_shape->nodes.size() || shape.rels.size() != in.plan.read_shape->rels.size() ||
      !in.plan.index_calls.empty())
    return false;
  const std::vector<std::string> nodes = node_names_with_anon(in.plan.node_names);
  const std::vector<std::string> rels = rel_names_with_anon(in.plan.rel_names);

  // Which part each variable belongs to.
  std::map<std::uint64_t, std::size_t> node_part, rel_part;
  std::vector<std::pair<std::string, std::size_t>> vars;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (auto s : parts[i].node_slots) {
      if (s >= nodes.size() || nodes[s] == "__unwind") return false;
      node_part[s] = i;
      vars.emplace_back(nodes[s], i);
    }
    for (auto s : parts[i].rel_slots) {
      if (s >= rels.size()) return false;
      rel_part[s] = i;
      vars.emplace_back(rels[s], i);
    }
  }
  for (const auto& n : shape.nodes)
    if (!node_part.count(n.slot)) return false;
  for (const auto& r : shape.rels)
    if (!rel_part.count(r.index)) return false;

  // The final fill's frame: the seed rows and what they carry. A block with
  // row drivers of its own (UNWIND, BIND) is left to the general fill, whose
  // lookups may read the drivers' values.
  FillState fill;
  fill.target = st.target;
  fill.seed_columns = st.seed_columns;
  auto drivers = DALQ_TRY(row_driver_joins(in, fill));
  if (!drivers.bound_sources.empty() || !drivers.literal_lists.empty() || !drivers.ranges.empty() ||
      !drivers.list_exprs.empty() || !fill.ordinals.empty() || !fill.ctes.empty())
    return false;
  // A part that binds a variable of the previous block is matched per seed
  // row; so is a part tied to another by an equality of the WHERE (probed
  // per row from the part bound before it).
  for (const auto& [name, part] : vars)
    if (st.seed_columns.count(name + "__id")) return false;
  if (in.plan.where_)
    for (const auto& c : merged_correlation_candidates(in.ctx, *in.plan.where_)) {
      auto t = node_part.find(c.target_var);
      auto b = node_part.find(c.bound_var);
      if (t != node_part.end() && b != node_part.end() && t->second != b->second) return false;
    }

  // Columns per part; a relationship of one MATCH is never bound twice, also
  // across parts, which the final fill checks on their id columns.
  std::vector<BindsSchema> schemas(parts.size(), in.schema);
  for (auto& s : schemas) s.columns.clear();
  std::map<std::string, std::size_t> owned;
  for (const auto& c : in.schema.columns) {
    if (st.seed_columns.count(c.name)) continue;
    if (auto part = column_owner(c.name, vars)) {
      schemas[*part].columns.push_back(c);
      owned[c.name] = *part;
    }
  }
  std::vector<std::string> distinct;
  for (std::size_t i = 0; i < shape.rels.size(); ++i)
    for (std::size_t j = i + 1; j < shape.rels.size(); ++j) {
      const auto& a = shape.rels[i];
      const auto& b = shape.rels[j];
      if (a.group != b.group || rel_part.at(a.index) == rel_part.at(b.index)) continue;
      const std::string ca = rels[a.index] + "__id", cb = rels[b.index] + "__id";
      if (!owned.count(ca) || !owned.count(cb)) return false;
      distinct.push_back(fmt::format("c{}.{} <> c{}.{}", owned.at(ca), quote_ident_normalized(ca), owned.at(cb), quote_ident_normalized(cb)));
    }

  // One table per part, filled by the MATCH fill of that part alone.
  BlockSeed alone = in.seed;
  alone.seed_table.reset();
  alone.seed_columns.clear();
  alone.seed_column_types.clear();
  alone.seed_column_nulls.clear();
  alone.seed_row_aliases.clear();
  alone.carried_paths.clear();
  alone.seed_row_limit.reset();
  const UnwindLists none;
  std::vector<std::string> tables;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ReadShape part;
    for (const auto& n : shape.nodes)
      if (node_part.at(n.slot) == i) part.nodes.push_back(n);
    for (const auto& r : shape.rels)
      if (rel_part.at(r.index) == i) part.rels.push_back(r);
    tables.push_back(fmt::format("{}__c{}", st.target, i));
    const BaseBindsInput part_in{in.ctx, alone, in.plan, schemas[i], none};
    FillState part_st;
    part_st.target = tables.back();
    steps.push_back(op::Exec{fmt::format("\n-- Component {}: matched once into its own table.\n{}", i,
                                         binds_table_ddl(tables.back(), schemas[i].columns))});
    DALQ_TRY(stage3_match_fill(part_in, part_st, stage3_order_list(schemas[i]), part, steps));
  }

  // The cross product, in the order of the seed rows, then of each part.
  for (const auto& [column, part] : owned) fill.bound[column] = fmt::format("c{}.{}", part, quote_ident_normalized(column));
  const bool has_seed = in.seed.seed_table.has_value();
  std::vector<std::string> from, keys;
  if (has_seed) {
    from.push_back(fmt::format("{} s\n{}", quote_ident_normalized(*in.seed.seed_table), drivers.carried_aliases));
    keys.push_back("s." + quote_sql_ident("__rn"));
  }
  for (std::size_t i = 0; i < tables.size(); ++i) {
    from.push_back(fmt::format("{} c{}\n", quote_ident_normalized(tables[i]), i));
    keys.push_back(fmt::format("c{}.{}", i, quote_sql_ident("__rn")));
  }
  std::vector<std::string> items;
  for (const auto& c : in.schema.columns) items.push_back(inner_item(in, fill, c));
  std::string items_sql;
  for (const auto& i : items) items_sql += ",\n  " + i;
  const std::string where =
      distinct.empty() ? std::string() : fmt::format("WHERE {}\n", fmt::join(distinct, "\n  AND "));
  const std::string limit =
      in.seed.seed_row_limit ? fmt::format("LIMIT {}\n", *in.seed.seed_row_limit) : std::string();
  // The block's WHERE, when the fill may test it (it reads the crossed rows
  // under the binds columns' names): the rows it rejects are never stored.
  std::vector<std::string> tests;
  if (st.where && !in.seed.seed_row_limit) {
    for (const auto& [node, cond] : st.where->conditions)
      tests.push_back(fmt::format("COALESCE(({}), 0) <> 0", cond));
    st.where->applied = true;
  }
  if (tests.empty()) {
    steps.push_back(op::Exec{fmt::format(
        "\n-- Disconnected components: the cross product of their tables.\nINSERT INTO {}({})\nSELECT\n  ROW_NUMBER() "
        "OVER (ORDER BY {}) AS {}{}\nFROM {}{}{};\n",
        quote_ident_normalized(st.target), binds_insert_columns(in.schema), fmt::join(keys, ", "), quote_sql_ident("__rn"), items_sql,
        fmt::join(from, "CROSS JOIN "), where, limit)});
  } else {
    std::vector<std::string> key_items, outer_keys;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const std::string k = quote_ident_normalized(fmt::format("__cross_key{}", j));
      key_items.push_back(fmt::format("{} AS {}", keys[j], k));
      outer_keys.push_back("b0." + k);
    }
    std::string outer;
    for (const auto& c : in.schema.columns) outer += fmt::format(",\n  b0.{0} AS {0}", quote_ident_normalized(c.name));
    steps.push_back(op::Exec{fmt::format(
        "\n-- Disconnected components: the cross product of their tables, filtered by the WHERE.\nINSERT INTO "
        "{}({})\nSELECT\n  ROW_NUMBER() OVER (ORDER BY {}) AS {}{}\nFROM (\nSELECT\n  {}{}\nFROM {}{}) b0\nWHERE "
        "{}\n;\n",
        quote_ident_normalized(st.target), binds_insert_columns(in.schema), fmt::join(outer_keys, ", "), quote_sql_ident("__rn"), outer,
        fmt::join(key_items, ",\n  "), items_sql, fmt::join(from, "CROSS JOIN "), where,
        fmt::join(tests, "\n  AND "))});
  }
  std::string drops;
  for (const auto& t : tables) drops += fmt::format("DROP TABLE IF EXISTS {};\n", quote_ident_normalized(t));
  steps.push_back(op::Exec{std::move(drops)});
  return true;
}

}  // namespace dalq::staged
