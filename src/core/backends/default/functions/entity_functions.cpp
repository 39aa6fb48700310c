// Recovering the kind and id of a node or relationship from any of its value
// forms, so that generated SQL can get back to its row.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/backends/default/functions/function_bodies.h"
#include "core/backends/default/functions/function_support.h"
#include "types/json_reader.h"
#include "types/runtime_blobs.h"

namespace dalq::sqlfn {
namespace {

enum class EntityKind : uint8_t { None = 0, Node = 1, Relationship = 2 };

struct Entity {
  EntityKind kind = EntityKind::None;
  int64_t id = 0;
};

// The entity a value denotes; None for a value of no entity form (the caller
// decides whether that is an error). NULL is handled by the callers.
FnResult<Entity> entity_of_blob(std::span<const uint8_t> b) {
  if (!b.empty()) {
    switch (b[0]) {
      case tag::kNode: return Entity{EntityKind::Node, DALQ_TRY(entity_json_id(b))};
      case tag::kRelationship: return Entity{EntityKind::Relationship, DALQ_TRY(entity_json_id(b))};
      case tag::kNodeRef: return Entity{EntityKind::Node, DALQ_TRY(entity_ref_id(b))};
      case tag::kRelationshipRef: return Entity{EntityKind::Relationship, DALQ_TRY(entity_ref_id(b))};
      default: break;
    }
  }
  const auto payload = DALQ_TRY(json_payload_of_blob(b));
  if (payload) {
    if (is_typed_node(*payload)) return Entity{EntityKind::Node, *entity_json_identity(*payload)};
    if (is_typed_relationship(*payload)) return Entity{EntityKind::Relationship, *entity_json_identity(*payload)};
  }
  return Entity{};
}

FnStatus id_of_kind(sqlite3_context* ctx, sqlite3_value** argv, EntityKind want, const char* message) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  if (v.kind == SqliteKind::Blob) {
    const auto b = v.span();
    const uint8_t json_tag = want == EntityKind::Node ? tag::kNode : tag::kRelationship;
    const uint8_t ref_tag = want == EntityKind::Node ? tag::kNodeRef : tag::kRelationshipRef;
    if (!b.empty() && (b[0] == json_tag || b[0] == ref_tag)) {
      const int64_t id = DALQ_TRY(b[0] == json_tag ? entity_json_id(b) : entity_ref_id(b));
      sqlite3_result_int64(ctx, id);
      return Unit{};
    }
    // Any other blob counts only when its JSON is a typed entity of the kind.
    const auto payload = DALQ_TRY(json_payload_of_blob(b));
    if (payload && (want == EntityKind::Node ? is_typed_node(*payload) : is_typed_relationship(*payload))) {
      sqlite3_result_int64(ctx, *entity_json_identity(*payload));
      return Unit{};
    }
  }
  return make_err(std::string(message));
}

FnStatus labels_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  return id_of_kind(ctx, argv, EntityKind::Node, "TypeError: InvalidArgumentValue: labels() expects a node or null");
}

FnStatus type_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  return id_of_kind(ctx, argv, EntityKind::Relationship,
                    "TypeError: InvalidArgumentValue: type() expects a relationship or null");
}

FnStatus relationship_id_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  return id_of_kind(ctx, argv, EntityKind::Relationship,
                    "TypeError: InvalidArgumentValue: startNode() and endNode() expect a relationship or null");
}

FnStatus pattern_node_id_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  return id_of_kind(ctx, argv, EntityKind::Node,
                    "TypeError: InvalidArgumentValue: a node of a pattern expects a node or null");
}

FnStatus pattern_relationship_id_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  return id_of_kind(ctx, argv, EntityKind::Relationship,
                    "TypeError: InvalidArgumentValue: a relationship of a pattern expects a relationship or null");
}

FnResult<std::optional<Entity>> graph_entity_of_value(const SqliteValueRef& v) {
  using Out = std::optional<Entity>;
  if (v.kind == SqliteKind::Null) return Out{};
  if (v.kind == SqliteKind::Blob) {
    const Entity e = DALQ_TRY(entity_of_blob(v.span()));
    if (e.kind != EntityKind::None) return Out{e};
  }
  return make_err(
      std::string("TypeError: InvalidArgumentValue: property access expects a node, relationship, map, or null"));
}

FnStatus kind_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto e = DALQ_TRY(graph_entity_of_value(arg_ref(argv, 0)));
  if (e) sqlite3_result_int(ctx, static_cast<int>(e->kind));
  else sqlite3_result_null(ctx);
  return Unit{};
}

FnStatus id_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto e = DALQ_TRY(graph_entity_of_value(arg_ref(argv, 0)));
  if (e) sqlite3_result_int64(ctx, e->id);
  else sqlite3_result_null(ctx);
  return Unit{};
}

// What a value is, for the message of a write that cannot take it.
const char* value_kind_text(const SqliteValueRef& v) {
  switch (v.kind) {
    case SqliteKind::Integer: return "an integer";
    case SqliteKind::Real: return "a float";
    case SqliteKind::Text: return "a string";
    default: break;
  }
  const auto b = v.span();
  if (b.size() == 1 && (b[0] == 0x00 || b[0] == 0x01)) return "a boolean";
  if (!b.empty() && (b[0] == tag::kPath || b[0] == tag::kPathRef)) return "a path";
  if (auto payload = json_payload_of_blob(b); payload.ok() && *payload) {
    if ((*payload)->is_array()) return "a list";
    if (marked_path_elements(**payload)) return "a path";
    if ((*payload)->is_object()) return "a map";
  }
  return "a value of another kind";
}

// The id of the node or relationship that a write reaches through a carried
// value. Argument 2 asks for a node (1) or a relationship (2); argument 3
// names the write: 0 SET or REMOVE of properties, 1 of labels, 2 a node of a
// MERGE pattern, 3 an end of a relationship CREATE makes (only a node takes
// the last three). NULL for NULL, and for a
// relationship where a node is asked for by a property write (the item's
// other half writes it); any other value stops the statement.
FnStatus write_target_id_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const auto want = static_cast<EntityKind>(sqlite3_value_int(argv[1]));
  const int write = sqlite3_value_int(argv[2]);
  Entity e;
  if (v.kind == SqliteKind::Blob) e = DALQ_TRY(entity_of_blob(v.span()));
  if (e.kind == want) {
    sqlite3_result_int64(ctx, e.id);
    return Unit{};
  }
  if (e.kind != EntityKind::None && write == 0) {
    sqlite3_result_null(ctx);
    return Unit{};
  }
  const char* what = e.kind == EntityKind::Relationship ? "a relationship"
                     : e.kind == EntityKind::Node      ? "a node"
                                                       : value_kind_text(v);
  if (write == 1)
    return make_err(fmt::format("TypeError: InvalidArgumentType: SET and REMOVE of labels expect a node, not {}", what));
  if (write == 2) return make_err(fmt::format("TypeError: InvalidArgumentType: MERGE expects a node, not {}", what));
  if (write == 3) return make_err(fmt::format("TypeError: InvalidArgumentType: CREATE expects a node, not {}", what));
  return make_err(
      fmt::format("TypeError: InvalidArgumentType: SET and REMOVE expect a node or a relationship, not {}", what));
}

// Called for the first node a plain DELETE would leave with relationships:
// the statement stops there, before anything is deleted.
FnStatus delete_connected_node_impl(sqlite3_context*, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  const std::string node = v.kind == SqliteKind::Integer ? fmt::format("node {}", v.i) : std::string("a node");
  return make_err(fmt::format(
      "ConstraintError: DeleteConnectedNode: cannot delete {} because it still has relationships; delete them first "
      "or use DETACH DELETE",
      node));
}

// Called for the first DELETE target that is no node, relationship or path
// (its JSON text): the statement stops there, before anything is deleted.
FnStatus delete_not_entity_impl(sqlite3_context*, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  const char* what = "a value of another kind";
  if (v.kind == SqliteKind::Text) {
    auto j = parse_json_text(v.view());
    if (j.ok()) {
      switch (j->type()) {
        case nlohmann::json::value_t::object: what = "a map"; break;
        case nlohmann::json::value_t::array: what = "a list"; break;
        case nlohmann::json::value_t::string: what = "a string"; break;
        case nlohmann::json::value_t::boolean: what = "a boolean"; break;
        case nlohmann::json::value_t::number_float: what = "a float"; break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: what = "an integer"; break;
        default: break;
      }
    }
  }
  return make_err(fmt::format(
      "TypeError: InvalidArgumentType: DELETE expects a node, a relationship or a path, not {}", what));
}

}  // namespace

DALQ_SQL_BODY(fn_delete_connected_node, delete_connected_node_impl)
DALQ_SQL_BODY(fn_delete_not_entity, delete_not_entity_impl)
DALQ_SQL_BODY(fn_labels_node_id, labels_impl)
DALQ_SQL_BODY(fn_type_edge_id, type_impl)
DALQ_SQL_BODY(fn_relationship_id, relationship_id_impl)
DALQ_SQL_BODY(fn_graph_entity_kind, kind_impl)
DALQ_SQL_BODY(fn_graph_entity_id, id_impl)
DALQ_SQL_BODY(fn_pattern_node_id, pattern_node_id_impl)
DALQ_SQL_BODY(fn_pattern_relationship_id, pattern_relationship_id_impl)
DALQ_SQL_BODY(fn_write_target_id, write_target_id_impl)

}  // namespace dalq::sqlfn
