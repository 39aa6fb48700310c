// What the projection of a staged block reads of its block: the binds table
// and its columns, the block's variables by id, its row aliases and value
// variables, its paths, the resolved dictionary ids and the deleted types
// table. Built once per block from the block plan and the Stage 3 result, so
// that the emitters below depend on these few facts only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/staged/entity_values.h"
#include "core/engine/ir/ir.h"

namespace dalq {

struct Stage5Column {
  std::string name;
  bool may_be_null = true;
  uint8_t sql_type = 3;  // 0 INTEGER, 1 REAL, 2 TEXT, 3 BLOB, 4 NUMERIC
};

// A variable-length path kept as a start-node id column and the walked
// relationship ids ("|12|7|") of the binds table.
struct Stage5VarlenPath {
  std::string start_column;
  std::string epath_column;
  uint32_t path_var = 0;
  uint8_t direction = 1;  // 0 <-, 1 ->, 2 undirected
};

struct Stage5Scope {
  const StageIdMap* key_ids = nullptr;
  const StageIdMap* label_ids = nullptr;
  std::optional<std::string> deleted_types_table;

  std::string binds_table;
  std::vector<Stage5Column> columns;

  std::vector<std::string> node_vars;  // by node variable id
  std::vector<std::string> rel_vars;   // by relationship variable id
  std::set<std::string, std::less<>> value_vars;  // values kept in "{0}__value"
  std::vector<std::string> row_aliases;            // UNWIND and BIND row aliases
  // BIND aliases read through a pad view: alias -> bound source name. Their
  // "{0}__value" holds the row's rowid; the whole row is read from the view.
  std::map<std::string, std::string, std::less<>> bound_row_sources;
  std::vector<std::string> value_names;            // the scalar environment by slot
  // Names whose values are never node, relationship or path references
  // (projected property values, computed scalars): equality reads them as
  // they are.
  std::set<std::string, std::less<>> reference_free;
  std::map<std::string, uint8_t, std::less<>> alias_kinds;  // of the binds schema (0 node, 1 rel, 2 row, 3 other)
  // Every path in scope, named or variable-length: name -> path variable id.
  std::map<std::string, uint32_t, std::less<>> path_vars;
  std::vector<Stage5VarlenPath> varlen_paths;

  // Conditions Stage 3 left for the projection, and what they refer to.
  std::vector<ir::FilterPlacement> deferred_filters;
  bool has_global_filter = false;
  std::set<std::string, std::less<>> filtered_node_vars;  // with a node filter
  std::set<std::string, std::less<>> filtered_rel_vars;   // with a relationship filter
  // The filters themselves (owned by the block plan, which outlives the
  // projection's compilation): the global WHERE and, per named variable in
  // plan order, the node and relationship filters.
  const ir::ResFilter* global_filter = nullptr;
  std::vector<std::pair<std::string, const ir::ResFilter*>> node_filters;
  std::vector<std::pair<std::string, const ir::ResFilter*>> rel_filters;

  const Stage5Column* column(std::string_view name) const {
    for (const auto& c : columns)
      if (c.name == name) return &c;
    return nullptr;
  }
  bool has_column(std::string_view name) const { return column(name) != nullptr; }
  bool is_node_var(std::string_view name) const {
    for (const auto& n : node_vars)
      if (!n.empty() && n == name) return true;
    return false;
  }
  bool is_rel_var(std::string_view name) const {
    for (const auto& n : rel_vars)
      if (!n.empty() && n == name) return true;
    return false;
  }
  const Stage5VarlenPath* varlen_path(uint32_t path_var) const {
    for (const auto& p : varlen_paths)
      if (p.path_var == path_var) return &p;
    return nullptr;
  }
  const StageIdMap& keys() const;
  const StageIdMap& labels() const;
};

}  // namespace dalq
