// Nodes and relationships rendered as JSON objects read straight from the
// graph tables, for native steps that hand out entities, lists of them and
// paths as query-time values. One cache per run of a step keeps every entity
// from being read twice in a run, and never outlives the run, so each run
// sees the graph as it is then.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sqlite_handle.h"
#include "types/result.h"

namespace dalq {

class StatementPool;

struct EntityJsonCache {
  // With a pool, the queries are taken from it on first use and given back
  // when the cache goes, so that the next run finds them prepared.
  explicit EntityJsonCache(std::shared_ptr<StatementPool> statements = nullptr) : pool(std::move(statements)) {}
  EntityJsonCache(const EntityJsonCache&) = delete;
  EntityJsonCache& operator=(const EntityJsonCache&) = delete;
  ~EntityJsonCache();

  // Rendered texts by id: unmarked (inside a path) and marked (carrying
  // "__dalq$type", inside a list).
  std::unordered_map<int64_t, std::string> nodes, nodes_marked, relationships, relationships_marked;
  // The "labels" array text of each label group met.
  std::unordered_map<int64_t, std::string> group_labels;
  // The queries, prepared on first use within the run.
  std::shared_ptr<StatementPool> pool;
  SqliteStatement node_query, group_labels_query, relationship_query, key_name_query;
  // Property key names by key id: the name and its JSON text.
  struct KeyName {
    bool known = false;
    std::string raw, json;
  };
  std::unordered_map<int64_t, KeyName> key_names;
  // The members of the properties object being written: the raw name, its
  // JSON text and the value's JSON text, one after the other in `scratch`.
  struct Member {
    size_t raw_at = 0, name_at = 0, value_at = 0, end = 0;
  };
  std::vector<Member> members;
  std::string scratch;
  std::string type_scratch;  // a relationship's type as JSON text
};

// Errors are message texts, as the native steps report them.
//
// The entity's JSON text appended to `out`, read now (nothing kept by id):
// a node without a row is written with no labels and no properties, a
// relationship without one is not written (false).
Status<std::string> append_node_json(EntityJsonCache& cache, sqlite3* db, int64_t id, bool marked,
                                     std::string& out);
Result<bool, std::string> append_relationship_json(EntityJsonCache& cache, sqlite3* db, int64_t id, bool marked,
                                                   std::string& out);
// The same kept in the cache by id: the text returned lives as long as the
// cache does.
Result<const std::string*, std::string> render_node_json(EntityJsonCache& cache, sqlite3* db, int64_t id,
                                                         bool marked);
Result<const std::string*, std::string> render_relationship_json(EntityJsonCache& cache, sqlite3* db, int64_t id,
                                                                 bool marked);
// The properties object of one owner: table node_property with column
// node_id, or edge_property with edge_id; members in key-name order.
Result<nlohmann::json, std::string> render_properties_json(sqlite3* db, SqliteStatement& query,
                                                           std::string_view table, std::string_view id_column,
                                                           int64_t id);
// The tag byte followed by the text, which must be valid JSON (0x35 a path,
// 0x03 another JSON value).
Result<std::string, std::string> tagged_json_blob(uint8_t tag, std::string_view json_text);

}  // namespace dalq
