/*
 * Builds fragments of SQLite text and returns them as strings; no statement is run here. The list
 * and range snippets mention an operand many times, so an operand that is not a plain reference is
 * first bound to a value name and the body uses that name. The path and entity snippets refer to
 * rows by fixed aliases such as r{index}, e{slot}, n{slot}_props, so they only work inside a
 * SELECT whose FROM clause uses the same names. The remaining functions make names that must not
 * collide and rank property operators by small numbers.
 */
#include "core/backends/default/sql/read_snippets.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/backends/default/sql/entity_json.h"
#include "core/backends/default/sql/sql_snippets.h"

namespace dalq {

namespace {
// The operand under a name the body may repeat: a plain reference as it is,
// anything else bound once (see sql_with_values).
template <class Make>
std::string once(std::string_view operand, Make&& make) {
  if (is_plain_sql_ref(operand)) return make(std::string(operand));
  return sql_with_values({operand}, make(sql_value_name(0)));
}
}  // namespace

// Reads the elements by descending key and collects them in that order; an empty array gives an
// empty array. Elements pass through as plain SQL values, which suits the id lists that
// varlen_relationships_json_sql hands it, while list_reverse_sql re-encodes each element by its
// JSON type.
std::string list_reverse_json_sql(std::string_view json_array) {
  return fmt::format(
      "(SELECT COALESCE(json_group_array(value), json_array())\n           FROM (SELECT value FROM json_each({0}) ORDER "
      "BY key DESC))",
      json_array);
}

// Covers both lists and strings, because the kind of the operand is only known when the statement
// runs: both variants are built here and the outer CASE picks one by json_type. Null, malformed
// JSON and every other JSON type give NULL.
std::string list_reverse_sql(std::string_view x) {
  return once(x, [](const std::string& p) {
  // json_each reports true and false as 1 and 0 and strings without quotes, so each element is
  // turned back into JSON text by its type before it is grouped. For [true, "a"] the rows are
  // '"a"' and 'true', and the result is ["a", true] rather than ["a", 1].
  const std::string list = sql_json_value_blob(fmt::format(
      "(SELECT COALESCE(json_group_array(json(elem_json)), json_array())\n           FROM (\n             SELECT\n    "
      "           CASE\n                 WHEN je.type IN ('array', 'object') THEN je.value\n                 WHEN "
      "je.type = 'text' THEN json_quote(je.value)\n                 WHEN je.type = 'true' THEN 'true'\n              "
      "   WHEN je.type = 'false' THEN 'false'\n                 WHEN je.type = 'null' THEN 'null'\n                 "
      "ELSE CAST(je.value AS TEXT)\n               END AS elem_json\n             FROM json_each({0}) AS je\n        "
      "     ORDER BY CAST(je.key AS INTEGER) DESC\n           ))",
      p));
  // Extracting the root of a JSON string drops its quotes and escapes, so the characters are
  // reversed and not their JSON spelling.
  const std::string t = fmt::format("CAST(json_extract({}, '$') AS TEXT)", p);
  // The walk starts at the last character and appends character i while counting down to 0. For
  // abc the rows are (3, ''), (2, 'c'), (1, 'cb'), (0, 'cba'), and only the row with i = 0 is
  // returned. An empty string starts at 0 and comes back empty.
  const std::string text = fmt::format(
      "(WITH RECURSIVE \"__dalq_reverse\"(i, out) AS (\n             SELECT length({0}), ''\n             UNION ALL\n "
      "            SELECT i - 1, out || substr({0}, i, 1)\n             FROM \"__dalq_reverse\"\n             WHERE i "
      "> 0\n           )\n           SELECT out FROM \"__dalq_reverse\" WHERE i = 0)",
      t);
  // The order of the branches matters: json_type raises an error on malformed text, so json_valid
  // has to rule that out first.
  return fmt::format(
      "(CASE\n            WHEN {0} IS NULL THEN NULL\n            WHEN json_valid({0}) = 0 THEN NULL\n            WHEN "
      "json_type({0}) = 'array' THEN {1}\n            WHEN json_type({0}) = 'text' THEN {2}\n            ELSE NULL\n   "
      "        END)",
      p, list, text);
  });
}

// A Boolean element is the stored Boolean blob, like every other Boolean
// value in generated SQL (not the bytes of the words true and false).
std::string list_element_sql(std::string_view list, std::string_view index) {
  return sql_list_index(list, index);
}

namespace {
// Three-valued all() and any(): one element of the decisive type settles the answer even beside
// nulls, and only then does a null or a non-Boolean element make it NULL. For all(), [false, null]
// gives X'00' and [true, null] gives NULL. An empty list reaches the last branch, so all() yields
// X'01' and any() yields X'00'.
std::string list_quantifier(std::string_view list, std::string_view decisive, std::string_view decided,
                            std::string_view otherwise) {
  return once(list, [&](const std::string& l) {
  return fmt::format(
      "(CASE\n            WHEN {0} IS NULL THEN NULL\n            WHEN json_valid({0}) = 0 THEN NULL\n            WHEN "
      "json_type({0}) <> 'array' THEN NULL\n            WHEN EXISTS (SELECT 1 FROM json_each({0}) AS je WHERE "
      "je.type = '{3}') THEN {1}\n            WHEN EXISTS (SELECT 1 FROM json_each({0}) AS je WHERE je.type = 'null') "
      "THEN NULL\n            WHEN EXISTS (SELECT 1 FROM json_each({0}) AS je WHERE je.type NOT IN ('true', 'false', "
      "'null')) THEN NULL\n            ELSE {2}\n           END)",
      l, decided, otherwise, decisive);
  });
}
}  // namespace

std::string list_all_sql(std::string_view list) { return list_quantifier(list, "false", "X'00'", "X'01'"); }
std::string list_any_sql(std::string_view list) { return list_quantifier(list, "true", "X'01'", "X'00'"); }

// A list of integers from start towards end, built by a recursive CTE. Null or non-integer
// arguments and a zero step give NULL.
std::string scalar_range_sql(std::string_view start_sql, std::string_view end_sql, std::string_view step_sql) {
  // Either all three operands are used as written or all three are bound. Binding only some would
  // shift the numbered names away from the order of the list passed to sql_with_values below.
  const bool plain = is_plain_sql_ref(start_sql) && is_plain_sql_ref(end_sql) && is_plain_sql_ref(step_sql);
  const std::string start = plain ? std::string(start_sql) : sql_value_name(0);
  const std::string end = plain ? std::string(end_sql) : sql_value_name(1);
  const std::string step = plain ? std::string(step_sql) : sql_value_name(2);
  // The first row exists only if start lies on the proper side of end for the sign of the step, so
  // 5 to 1 by step 1 gives an empty list. End and step travel along as columns for the recursive
  // part, and "__ord" fixes the element order whatever the sign of the step.
  const std::string list = sql_json_value_blob(fmt::format(
      "(WITH RECURSIVE \"__dalq_scalar_range\"(value, \"__ord\", \"__end\", \"__step\") AS (\n             SELECT {0} "
      "AS value, 0 AS \"__ord\", {1} AS \"__end\", {2} AS \"__step\"\n             WHERE CASE\n                     "
      "WHEN {2} > 0 THEN {0} <= {1}\n                     ELSE {0} >= {1}\n                   END\n             UNION "
      "ALL\n             SELECT value + \"__step\", \"__ord\" + 1, \"__end\", \"__step\"\n             FROM "
      "\"__dalq_scalar_range\"\n             WHERE {3}\n   "
      "        )\n           SELECT COALESCE(json_group_array(value), json_array())\n           FROM (SELECT value "
      "FROM \"__dalq_scalar_range\" ORDER BY \"__ord\"))",
      start, end, step, sql_range_continues("value", "\"__step\"", "\"__end\"")));
  // The guards come before the list, so the recursion is not entered with a zero step, which would
  // repeat the same value.
  std::string body = fmt::format(
      "(CASE\n             WHEN ({0}) IS NULL OR ({1}) IS NULL OR ({2}) IS NULL THEN NULL\n             WHEN "
      "typeof({0}) <> 'integer' OR typeof({1}) <> 'integer' OR typeof({2}) <> 'integer' THEN NULL\n             "
      "WHEN {3} = 0 THEN NULL\n             ELSE {4}\n           END)",
      start, end, step, step, list);
  if (plain) return body;
  return sql_with_values({start_sql, end_sql, step_sql}, body);
}

// A null condition gives null instead of falling into the ELSE branch. The condition's text
// appears twice, so it may be evaluated twice.
std::string bool_case_sql(std::string_view cond, std::string_view then_sql, std::string_view else_sql) {
  return fmt::format("CASE WHEN ({0}) IS NULL THEN NULL WHEN ({0}) THEN {1} ELSE {2} END", cond, then_sql, else_sql);
}

// The pointer returned points into `bindings` and is valid only while that vector lives unchanged.
Result<const lower::PathBinding*, std::string> path_binding_for_var(const std::vector<lower::PathBinding>& bindings,
                                                                     ir::Slot var) {
  for (const auto& b : bindings)
    if (b.path == var) return &b;
  // A var that is no binding's slot is taken as a position. With path slots 7 and 9, var 9 finds
  // the second binding by slot, var 1 finds it by position, and var 5 is an error.
  if (var < bindings.size()) return &bindings[var];
  std::string known;
  for (size_t i = 0; i < bindings.size(); ++i) known += fmt::format("{}{}", i ? ", " : "", bindings[i].path);
  return make_err(fmt::format("unknown path var {} (known PathBinding.var values: [{}], paths.len={})", var, known,
                              bindings.size()));
}

// The result is the position in `segments`, not the segment's own `index` that names its row
// alias. An empty name matches on the slot alone, and the first match wins.
std::optional<size_t> varlen_segment_index(const std::vector<ReadVarlenSegment>& segments, ir::Slot rel_slot,
                                           std::string_view var_name) {
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].rel_slot == rel_slot && (var_name.empty() || segments[i].var_name == var_name)) return i;
  }
  return std::nullopt;
}

// The fixed relationships are a constant, and each segment between two neighbouring nodes of the
// path adds its hops column. One fixed relationship and segment 0 give "1 + r0.hops".
Result<std::string, std::string> path_length_sql(ir::Slot var, const std::vector<lower::PathBinding>& bindings,
                                                 const std::vector<ReadVarlenSegment>& segments) {
  auto b = path_binding_for_var(bindings, var);
  if (!b) return make_err(std::move(b).error());
  const lower::PathBinding& pb = **b;
  std::string out = std::to_string(pb.rels.size());
  for (const auto& seg : segments) {
    bool joins_pair = false;
    // Writing the bound as i + 1 keeps an empty node list from wrapping below zero. Stopping at
    // the first matching pair adds a segment once at most.
    for (size_t i = 0; i + 1 < pb.nodes.size() && !joins_pair; ++i) {
      const ir::Slot a = pb.nodes[i], c = pb.nodes[i + 1];
      // The segment's ends are the pattern's, whatever way its relationships
      // point: it counts when it joins the two nodes either way round.
      joins_pair = (seg.start_slot == a && seg.end_slot == c) || (seg.start_slot == c && seg.end_slot == a);
    }
    if (joins_pair) out += fmt::format(" + r{}.hops", seg.index);
  }
  return out;
}

std::string varlen_relationships_json_sql(uint32_t k, std::string_view start_node_sql) {
  const std::string r = fmt::format("r{}", k);
  // A walk may be stored from the other end than the one the caller starts at. With nodes [4, 7,
  // 9] and ids [11, 12], a start of 4 keeps the ids and a start of 9 turns them into [12, 11].
  const std::string ids = fmt::format("(CASE WHEN json_extract({0}.nodes, '$[0]') = {1} THEN {0}.ids ELSE {2} END)", r,
                                      start_node_sql, list_reverse_json_sql(r + ".ids"));
  return sql_json_value_blob(fmt::format(
      "(\n  SELECT COALESCE(json_group_array(json(obj)), json_array())\n  FROM (\n    SELECT\n      {0} AS obj\n    "
      "FROM json_each({1}) je\n    ORDER BY je.key\n  )\n    ) ",
      sql_typed_entity_json(SqlEntityKind::Relationship, "je.value"), ids));
}

// Needs e{i}, e{i}_props and e{i}t in scope. A relationship without a properties value gets an
// empty map, as json(NULL) would leave a null there.
std::string edge_entity_json_sql(ir::Slot i) {
  return fmt::format(
      "json_object('elementId', CAST(e{0}.id AS TEXT), 'end', e{0}.to_node, 'identity', e{0}.id, 'properties', "
      "json(COALESCE(e{0}_props.e{0}, '{{}}')), 'start', e{0}.from_node, 'type', e{0}t.type)",
      i);
}

// The id and labels come from `alias`, but the properties are always read from n{slot}_props, so
// the node may be read under a different alias than its slot suggests.
std::string node_entity_json_sql(ir::Slot slot, std::string_view alias) {
  return fmt::format(
      "json_object('elementId', CAST({0}.node_id AS TEXT), 'identity', {0}.node_id, 'labels', json({1}), "
      "'properties', json(COALESCE(n{2}_props.n{2}, '{{}}')))",
      alias, sql_node_label_names_json(fmt::format("{}.node_id", alias)), slot);
}

std::string sql_edge_cte_entity_json_tagged(ir::Slot slot) {
  return sql_json_set_type_tag(edge_entity_json_sql(slot), "relationship");
}
std::string sql_node_cte_entity_json_tagged(ir::Slot slot, std::string_view alias) {
  return sql_json_set_type_tag(node_entity_json_sql(slot, alias), "node");
}

uint64_t siphash13(std::string_view bytes) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;  // keys 0 and 0
  // Valid for shifts of 1 to 63 only; a shift by 64 is undefined in C++.
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const size_t n = bytes.size();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    // Bytes are combined lowest first by hand, so the hash, and every alias made from it, is the
    // same on any byte order.
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + static_cast<size_t>(j)];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it. For 10 bytes the loop stops at i = 8 and two bytes are added here.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(p[i + j]) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Replacing characters can make different texts equal, as "a-b" and "a_b" both become a_b; the
// hash is taken of the original text and keeps their aliases apart.
std::string hashed_alias(std::string_view prefix, std::string_view text) {
  std::string clean;
  clean.reserve(text.size() + 1);
  for (char c : text) {
    const auto u = static_cast<uint8_t>(c);
    const bool keep = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    clean += keep ? c : '_';
  }
  // An unquoted SQL identifier cannot start with a digit, so 1x becomes _1x.
  if (clean.empty() || (clean[0] >= '0' && clean[0] <= '9')) clean.insert(clean.begin(), '_');
  return fmt::format("{}{}_{:x}", prefix, clean, siphash13(text));
}

std::string node_prop_key(ir::Slot slot, std::string_view key) { return fmt::format("n:{}:{}", slot, key); }
std::string edge_prop_key(ir::Slot slot, std::string_view key) { return fmt::format("e:{}:{}", slot, key); }

std::string node_filter_alias(const std::set<ir::Slot>& filtered, ir::Slot slot) {
  return filtered.count(slot) ? fmt::format("n{}f", slot) : fmt::format("n{}", slot);
}

// Both maps draw from one counter, so a variable and an index never get the same number: a
// variable, an index and another variable asked for in turn get t0, t1 and t2. References stay
// valid as entries are added, because std::map does not move its elements.
const std::string& TableAliasAllocator::alias_for(const std::string& var) {
  auto it = aliases_.find(var);
  if (it == aliases_.end()) it = aliases_.emplace(var, fmt::format("t{}", next_++)).first;
  return it->second;
}

// A name set earlier through name_index is found here and uses up no number.
const std::string& TableAliasAllocator::alias_for_index(size_t node_index) {
  auto it = by_index_.find(node_index);
  if (it == by_index_.end()) it = by_index_.emplace(node_index, fmt::format("t{}", next_++)).first;
  return it->second;
}

std::string table_alias_for_var(TableAliasAllocator& alloc, const std::string& var) { return alloc.alias_for(var); }

std::string paren_sql(std::string_view sql) { return fmt::format("({})", sql); }

std::string sql_edge_endpoint_column(bool from_side, std::string_view alias) {
  return fmt::format("{}.{}", alias, from_side ? "from_node" : "to_node");
}
std::string sql_edge_endpoint_equals(bool from_side, std::string_view alias, std::string_view other) {
  return fmt::format("{} = {}", sql_edge_endpoint_column(from_side, alias), other);
}
// The text begins with AND, so it can only follow an existing condition.
std::string sql_exclude_self_loop(bool exclude, std::string_view alias) {
  return exclude ? fmt::format(" AND {0}.from_node <> {0}.to_node", alias) : std::string();
}

uint8_t predicate_rank(ir::PropOp op) {
  switch (op) {
    case ir::PropOp::Eq: return 0;
    case ir::PropOp::In: return 1;
    case ir::PropOp::Lt:
    case ir::PropOp::Lte:
    case ir::PropOp::Gt:
    case ir::PropOp::Gte: return 2;
    case ir::PropOp::StartsWith: return 3;
    default: return 4;
  }
}

// The lowest-ranked operator stands for the whole conjunction; an empty one keeps 255 and sorts
// behind every real operator.
uint8_t item_rank(const std::vector<ir::PropOp>& conjunction) {
  uint8_t r = 255;
  for (auto op : conjunction) r = std::min(r, predicate_rank(op));
  return r;
}

// The worst conjunction decides: {Eq, Lt} ranks 0 and {StartsWith} ranks 3, giving 3. An empty
// list gives 0, the same as an equality.
uint8_t max_item_rank(const std::vector<std::vector<ir::PropOp>>& conjunctions) {
  uint8_t r = 0;
  for (const auto& c : conjunctions) r = std::max(r, item_rank(c));
  return r;
}

}  // namespace dalq
