// Values the projection of a staged block builds from the graph tables with
// SQL alone: the join registry (one LEFT JOIN per property or relationship
// type a projection reads), the tagged node and relationship values, entity
// JSON inside expressions, properties() and the key/value strings, label
// group tests, dictionary id subselects and references to binds columns.
// Everything returns SQL text; nothing is executed here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_error.h"
#include "types/result.h"

namespace dalq {

// Dictionary ids resolved before compilation (name -> id).
using StageIdMap = std::map<std::string, int64_t, std::less<>>;

// 0 node, 1 relationship.
enum class EntityKind5 : uint8_t { Node = 0, Relationship = 1 };

// The LEFT JOIN lines one projection query needs, each registered once per
// (variable, key) or variable, in registration order.
class JoinRegistry {
 public:
  // deleted_types_table: the table of the types of relationships deleted
  // earlier in the block, when the block made one.
  explicit JoinRegistry(std::optional<std::string> deleted_types_table = std::nullopt);

  // "{alias}.value" of a LEFT JOIN of node_property / edge_property on the
  // variable's id column and the key.
  Result<std::string, EngineError> node_property(const StageIdMap& key_ids, std::string_view var,
                                                 std::string_view key);
  Result<std::string, EngineError> edge_property(const StageIdMap& key_ids, std::string_view var,
                                                 std::string_view key);
  // "{alias}.type" of the relationship's type; a relationship deleted earlier
  // in the block still reports its type through the deleted types table.
  std::string edge_type(std::string_view var);
  // The alias of a LEFT JOIN of a derived table with one row per binding row
  // ("__rn"), joined on the binds row; each table text is joined once.
  std::string row_table(const std::string& table_sql);

  // The join lines concatenated (each ends in a line break).
  std::string sql() const;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  Result<std::string, EngineError> property(const StageIdMap& key_ids, std::string_view var, std::string_view key,
                                            bool edge);

  std::vector<std::string> lines_;
  std::optional<std::string> deleted_types_table_;
  std::map<std::string, std::string, std::less<>> cache_;
  uint64_t node_prop_counter_ = 0;
  uint64_t edge_prop_counter_ = 0;
  uint64_t type_counter_ = 0;
  uint64_t row_table_counter_ = 0;
};

// The key's id as a number. A key the dictionary does not hold yet reads as
// the dictionary subselect, which finds no row: its property is NULL.
std::string resolved_key_id_sql(const StageIdMap& key_ids, std::string_view key);

// -- binds columns (current row aliased b)
std::string binds_column_ref(std::string_view column);
std::string binds_id_column_ref(std::string_view var);

// -- runtime values
std::string node_value_sql(std::string_view id);
std::string relationship_value_sql(std::string_view id);
std::string entity_json_sql(EntityKind5 kind, std::string_view id);
// entity_json_sql of an id that is never null, nested less deeply.
std::string entity_element_json_sql(EntityKind5 kind, std::string_view id);
std::string entity_json_expr_sql(EntityKind5 kind, std::string_view id);
// The entity JSON as a JSON-value blob; NULL for a NULL id.
std::string entity_value_sql(EntityKind5 kind, std::string_view id);
std::string tagged_blob_sql(uint8_t tag, std::string_view sql);
std::string json_value_blob_sql(std::string_view json_sql);
std::string blob_tag_test_sql(std::string_view value, uint8_t tag);
// Runtime value of the current element of a json_each row.
std::string json_each_value_sql(std::string_view alias);

// -- properties(), key/value strings, labels
std::string node_properties_sql(std::string_view id);
std::string edge_properties_sql(std::string_view id);
std::string node_key_value_strings_sql(std::string_view id);
std::string edge_key_value_strings_sql(std::string_view id);
// Label groups that hold every one of the labels.
std::string label_group_subselect_sql(const std::set<int64_t>& label_ids);
// n:L as a boolean blob over the node id (NULL for a NULL id).
std::string node_label_test_sql(const StageIdMap& label_ids, std::string_view id, std::string_view label);

// -- dictionary id subselects
std::string key_id_subselect_sql(std::string_view key);
std::string label_id_subselect_sql(std::string_view label);
std::string edge_type_id_subselect_sql(std::string_view type);

}  // namespace dalq
