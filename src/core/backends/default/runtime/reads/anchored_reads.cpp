// Reads anchored at the nodes that property values find: one node, or the
// relationships of one node, found by a literal value through the property
// index, and the relationships between the nodes literal IN lists name.
#include "core/backends/default/runtime/reads/fast_paths.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/reads/read_parts.h"
#include "core/backends/default/runtime/bulk/rows.h"
#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/sql/filter_ctes.h"
#include "core/backends/default/sql/local_filters.h"
#include "core/backends/default/sql/sql_literals.h"
#include "core/backends/default/sql/sql_snippets.h"
#include "core/chosen_tables.h"
#include "core/database.h"
#include "core/step_support.h"
#include "types/sql_quote.h"

namespace dalq {

using namespace read_parts;

namespace {

// ---- reads anchored at one node found by a property value -----------------

// A node's property map of exactly one entry whose value is a text or a finite
// number: the node is found through the property index by that value.
struct Anchor {
  // Points into the pattern, as text_value does, so an anchor must not outlive the clauses it came
  // from.
  const std::string* key = nullptr;
  // The value ready to be put into SQL, quoted already when it is text.
  std::string literal;
  bool text = false;
  std::string_view text_value;  // text: the value itself
};

// Decides whether a node pattern can be found by value. Anything but one constant text or finite
// number gives none, and the emitters then decline the read.
std::optional<Anchor> anchor_of(const NodePattern& n) {
  if (!n.properties || n.properties->size() != 1) return std::nullopt;
  const PropertyEntry& e = n.properties->front();
  // This key does not name a property to look up, so the entry cannot serve as an anchor.
  if (e.key == parameter_properties_key()) return std::nullopt;
  // Only a constant will do, because its literal is written into the statement text.
  const auto* v = std::get_if<ValueE>(&e.value->v);
  if (v == nullptr) return std::nullopt;
  Anchor a;
  a.key = &e.key;
  if (const auto* t = std::get_if<StringV>(&v->value)) {
    a.literal = quote_sql_string(t->value);
    a.text = true;
    a.text_value = t->value;
  } else if (const auto* i = std::get_if<IntV>(&v->value)) {
    a.literal = std::to_string(i->value);
  } else if (const auto* f = std::get_if<FloatV>(&v->value); f && std::isfinite(f->value)) {
    a.literal = sql_float_literal(f->value);
  } else {
    // Other constants, as well as NaN and the infinities, which have no plain SQL number literal,
    // are not used as anchors.
    return std::nullopt;
  }
  return a;
}

// Set through WholeAnchorLiterals for a scope. While true, anchor_sql writes the prefix as substr
// over the whole literal instead of cutting it here. Being per thread, it does not affect
// statements compiled on another thread.
thread_local bool whole_anchor_literals = false;

// What SQLite's substr(text, 1, 12) gives for `text`: its first 12
// characters, a character being one byte and, after a byte from 0xC0 up, the
// continuation bytes (0x80..0xBF) behind it. None for a text holding NUL,
// where substr stops.
std::optional<std::string_view> sqlite_text_prefix12(std::string_view text) {
  // The cut must agree with SQLite's substr exactly: a different prefix would make the index test
  // miss rows that do match.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t i = 0;
  // Counts characters, not bytes. "abcdefghijklmn" stops after 12 bytes at "abcdefghijkl"; when
  // each character is the two bytes C3 A9, the same 12 steps cover 24 bytes. A shorter text is
  // returned whole.
  for (int n = 0; n < 12 && i < text.size(); ++n) {
    // The index has already moved past this byte. Below 0xC0 it is a character by itself, a stray
    // continuation byte included; from 0xC0 up, the loop below also takes the continuation bytes
    // behind it.
    if (static_cast<unsigned char>(text[i++]) < 0xC0) continue;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// The anchor's property row "anchor_np": its FROM item (with the index that
// finds it) and its WHERE, the same typed tests the general read makes.
struct AnchorSql {
  // `where` holds the bare condition; the word WHERE is written by the emitters, behind their
  // joins.
  std::string from, where;
};

// Text and numbers take different indexes and different comparisons, so the two branches share
// only the alias anchor_np and the key test. That alias is fixed, since the emitters refer to
// anchor_np.node_id and anchor_np.value.
AnchorSql anchor_sql(Database& db, const Anchor& a, int64_t key_id) {
  constexpr std::string_view np = "anchor_np";
  AnchorSql out;
  if (a.text) {
    // Built by appending: this runs once per new statement text.
    const TextIndexHint h = text_eq_index_hint(read_emit_context(db), "node_property", *a.key, true);
    out.from = "node_property AS anchor_np";
    out.from += h.hint;
    // The literal can appear twice, in the prefix test and in the full comparison, hence twice its
    // size.
    out.where.reserve(128 + 2 * a.literal.size());
    out.where += "anchor_np.key_id = ";
    out.where += std::to_string(key_id);
    // Limits the match to values stored as text; a value stored under another type is not equal to
    // a text anchor.
    out.where += " AND typeof(anchor_np.value) = 'text'";
    // With an index over whole values, the equality at the end is enough and the prefix test is
    // left out.
    if (!h.full_eq) {
      // The prefix the index holds, given as a literal when the text's own
      // prefix can be cut here: SQLite then has no call to fold.
      const std::optional<std::string_view> prefix =
          whole_anchor_literals ? std::nullopt : sqlite_text_prefix12(a.text_value);
      out.where += " AND substr(anchor_np.value,1,12) = ";
      if (prefix) {
        append_sql_string(out.where, *prefix);
      } else {
        out.where += "substr(";
        out.where += a.literal;
        out.where += ",1,12)";
      }
    }
    // Needed behind the prefix test: customer-0001 and customer-0002 share their first 12
    // characters, customer-000, and only this comparison tells them apart.
    out.where += " AND anchor_np.value = ";
    out.where += a.literal;
  } else {
    // INDEXED BY makes the statement fail to prepare if the number index cannot serve the
    // condition, instead of scanning the property table.
    out.from = fmt::format("node_property AS {0} INDEXED BY idx_np_key_num", np);
    out.where = fmt::format("{0}.key_id = {1} AND {2}", np, key_id, sql_number_value_compare(np, "=", a.literal));
  }
  return out;
}

// The join that checks an end's label: empty when the pattern names none.
// The anchor's row comes first and the joins follow in the order written
// (CROSS JOIN): SQLite knows no table's size and would otherwise scan one.
std::string label_join_sql(const char* alias, const std::string& id, const LabelFilter& f) {
  // Without a label the node table is not joined at all; the node's id is taken from the property
  // or edge row.
  if (f.unfiltered) return {};
  std::string out = "CROSS JOIN node AS ";
  out += alias;
  out += "\n  ON ";
  out += alias;
  out += ".id = ";
  out += id;
  // Continues the ON condition just written, since the filter text starts with AND.
  out += label_filter_and_sql(alias, f);
  out += '\n';
  return out;
}

}  // namespace

// Nested guards can only switch the mode on: inside an outer guard that is on,
// WholeAnchorLiterals(false) leaves it on. Each guard remembers the value it found.
WholeAnchorLiterals::WholeAnchorLiterals(bool on) : outer_(whole_anchor_literals) { whole_anchor_literals = on || outer_; }
// Puts back the earlier value, so guards must end in reverse order and on the thread that made
// them.
WholeAnchorLiterals::~WholeAnchorLiterals() { whole_anchor_literals = outer_; }

// Finds one node pattern by its single property value and reads the returned properties from
// there. The property row anchor_np drives the statement, the node table joining only to check a
// label.
Result<std::optional<CompiledStatement>, EngineError> emit_anchored_node_read(Database& db, const ClauseList& clauses) {
  const auto shape = match_return_shape(clauses);
  // Clauses outside the plain MATCH and RETURN shape, such as a MATCH with a WHERE, are handed on
  // to the text-filter emitter, which makes its own decision.
  if (!shape) return emit_text_filtered_node_read(db, clauses);
  if (shape->path->elements.size() != 1) return Out();
  const auto* node = std::get_if<NodePattern>(&shape->path->elements.front());
  if (node == nullptr || !node->var || node->labels.size() > 1) return Out();
  const auto anchor = anchor_of(*node);
  // A node without a usable property value is declined here, including one with no property map.
  if (!anchor) return Out();

  const std::optional<std::string> count = count_form(*shape->ret);
  std::vector<NodeItem> items;
  // For a count the item check is skipped and items stays empty, which is also what leaves
  // `columns` empty below.
  if (!count && !node_property_items(*shape->ret, *node->var, items)) return Out();
  std::vector<std::string> columns;
  for (const NodeItem& it : items) columns.push_back(it.column);

  const auto filter = DALQ_TRY(resolve_label_filter(db, node->labels));
  std::optional<int64_t> anchor_key;
  if (filter) anchor_key = DALQ_TRY(resolve_key_id(db, *anchor->key));
  // An unknown anchor key means that no node has the property, so nothing matches. That differs
  // from an unknown returned key, which only makes its column NULL.
  if (!filter || !anchor_key) return Out(empty_read_program(columns, count));
  const AnchorSql a = anchor_sql(db, *anchor, *anchor_key);
  // Joined on the anchor row's node_id, so the label is tested only for nodes the index has
  // already found.
  const std::string node_join = label_join_sql("matched_node", "anchor_np.node_id", *filter);
  // Counts anchor rows, which equals counting nodes as long as a node has one row per key.
  if (count)
    return Out(read_select_program_for_columns(
        fmt::format("\nSELECT COUNT(*) AS {0}\nFROM {1}\n{2}WHERE {3}", quote_sql_ident(*count), a.from, node_join,
                    a.where),
        1));

  // The anchor's own key is read from the row that found the node.
  AliasList aliases;
  for (NodeItem& it : items) {
    // The anchor's key has been resolved already, so its id is reused instead of asking the
    // dictionary again.
    it.key_id = it.key == *anchor->key ? anchor_key : DALQ_TRY(resolve_key_id(db, it.key));
    // The anchor's own value needs no join. For MATCH (n {id: 7}) RETURN n.id, n.name only name
    // gets an alias, np_proj_0.
    if (it.key_id && *it.key_id != *anchor_key) add_alias(aliases, *it.key_id, "np_proj");
  }
  std::vector<std::pair<std::string, std::string>> cols;
  for (const NodeItem& it : items) {
    // Three cases: unknown key, the anchor's key, any other key. The last may dereference alias_of
    // because the loop above added an alias for each such key.
    std::string v = !it.key_id                  ? std::string("NULL")
                    : *it.key_id == *anchor_key ? std::string("anchor_np.value")
                                                : *alias_of(aliases, *it.key_id) + ".value";
    cols.emplace_back(std::move(v), it.column);
  }
  std::string sql = "\nSELECT\n  ";
  sql.reserve(512);
  sql += columns_sql(cols);
  sql += "\nFROM ";
  sql += a.from;
  sql += '\n';
  sql += node_join;
  // The owner is anchor_np.node_id and not matched_node.id, because matched_node is absent when
  // the pattern has no label.
  sql += node_property_joins_sql("anchor_np.node_id", aliases);
  sql += "WHERE ";
  sql += a.where;
  return Out(read_select_program_for_columns(std::move(sql), items.size()));
}

// Reads the relationships of one node found by value. The joins run from the anchor's property row
// to its edges and then to the far end, whichever way the relationship points.
Result<std::optional<CompiledStatement>, EngineError> emit_anchored_relationship_read(Database& db,
                                                                                     const ClauseList& clauses) {
  if (clauses.size() != 2) return Out();
  const auto* m = std::get_if<Clause::Match>(&clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&clauses[1].v);
  if (m == nullptr || r == nullptr || m->where_) return Out();
  const auto shape = relationship_pattern_shape(*m, *r, true);
  if (!shape) return Out();
  // Exactly one end is found by its value; the relationships are walked from
  // it through the relationship index.
  const bool from_source = shape->source->properties.has_value();
  // Equal means that both ends or neither carry a property map. With both, the second value would
  // go untested by this SQL, so the read is declined.
  if (from_source == shape->target->properties.has_value()) return Out();
  // near is the end with the value, far the other one, which is known to have no property map.
  // Source and target still follow the shape, so each step below must map between the two views.
  const NodePattern& near = from_source ? *shape->source : *shape->target;
  const NodePattern& far = from_source ? *shape->target : *shape->source;
  const auto anchor = anchor_of(near);
  if (!anchor) return Out();
  const std::optional<std::string> count = count_form(*shape->ret);
  std::vector<RelItem> items;
  if (!count && !classify_relationship_items(*shape, items)) return Out();

  const auto near_filter = DALQ_TRY(resolve_label_filter(db, near.labels));
  std::optional<LabelFilter> far_filter;
  // The far label, the type and the anchor key are looked up one after another, each only while a
  // match is still possible.
  if (near_filter) far_filter = DALQ_TRY(resolve_label_filter(db, far.labels));
  std::optional<int64_t> type_id, anchor_key;
  bool can_match = near_filter && far_filter;
  if (can_match) can_match = DALQ_TRY(resolve_type(db, *shape->rel, type_id));
  if (can_match) anchor_key = DALQ_TRY(resolve_key_id(db, *anchor->key));
  // An unknown anchor key rules out a match just as an unknown label or type does.
  if (!can_match || !anchor_key) return Out(empty_read_program(item_columns(items), count));

  const AnchorSql a = anchor_sql(db, *anchor, *anchor_key);
  const std::string near_id = "anchor_np.node_id";
  // The far id comes from the edge row itself, so it is available even when the far node is not
  // joined.
  const std::string far_id = from_source ? "matched_edge.to_node" : "matched_edge.from_node";
  // The order is anchor row, near label check, edges, far label check. For (a)-[r]->(b {name:
  // 'x'}) the anchor is the target: edges are found by to_node through idx_edge_to_type_from_id,
  // and the far end is from_node. An anchored source uses from_node and the other index. The type
  // condition sits in the ON clause, next to the end's id.
  const std::string joins = fmt::format(
      "{0}CROSS JOIN edge AS matched_edge INDEXED BY {1}\n  ON matched_edge.{2} = {3}{4}\n{5}",
      label_join_sql(from_source ? "source_node" : "target_node", near_id, *near_filter),
      from_source ? "idx_edge_from_type_to_id" : "idx_edge_to_type_from_id", from_source ? "from_node" : "to_node",
      near_id, type_id ? fmt::format(" AND matched_edge.type_id = {0}", *type_id) : std::string(),
      label_join_sql(from_source ? "target_node" : "source_node", far_id, *far_filter));
  // Uses the same joins as the row form, so both see the same matches; only the property and type
  // joins are left out.
  if (count)
    return Out(read_select_program_for_columns(
        fmt::format("\nSELECT COUNT(*) AS {0}\nFROM {1}\n{2}WHERE {3}", quote_sql_ident(*count), a.from, joins,
                    a.where),
        1));

  // The anchor's own key is read from the row that found the node.
  AliasList source_aliases, target_aliases, edge_aliases;
  // Tells which returned node properties belong to the anchored end.
  const RelItemKind near_kind = from_source ? RelItemKind::SourceProperty : RelItemKind::TargetProperty;
  for (RelItem& it : items) {
    if (it.kind == RelItemKind::Type) continue;
    // Both parts matter: for (a {name: 'x'})-[r]->(b), a.name is in the anchor row, but b.name has
    // the same key and a different value and needs its own join.
    const bool own = it.kind == near_kind && it.key == *anchor->key;
    it.key_id = own ? anchor_key : DALQ_TRY(resolve_key_id(db, it.key));
    // The anchor's value comes from the override set below, and an unknown key prints NULL;
    // neither gets a join.
    if (!it.key_id || own) continue;
    if (it.kind == RelItemKind::SourceProperty) add_alias(source_aliases, *it.key_id, "source_np_proj");
    else if (it.kind == RelItemKind::TargetProperty) add_alias(target_aliases, *it.key_id, "target_np_proj");
    else add_alias(edge_aliases, *it.key_id, "ep_proj");
  }
  RelItemSources sources;
  sources.source = &source_aliases;
  sources.target = &target_aliases;
  sources.edge = &edge_aliases;
  // Maps near and far back to source and target, so the item and join helpers work without knowing
  // which end was anchored.
  sources.source_id = from_source ? near_id : far_id;
  sources.target_id = from_source ? far_id : near_id;
  sources.edge_id = "matched_edge.id";
  (from_source ? sources.source_override : sources.target_override) =
      std::make_pair(*anchor_key, std::string("anchor_np.value"));
  const bool wants_type =
      std::any_of(items.begin(), items.end(), [](const RelItem& it) { return it.kind == RelItemKind::Type; });
  // The alias has to be the one given to edge_type in the statement below, and that join is
  // written only under the same condition.
  if (wants_type) sources.type_alias = "et_proj";
  std::vector<std::pair<std::string, std::string>> cols;
  for (const RelItem& it : items) cols.emplace_back(relationship_item_value_sql(it, sources), it.column);
  // The inner joins come first, then the LEFT JOINs for properties and type, which keep a match
  // whose values are missing. The anchor's conditions close the statement, since its row stands
  // first in FROM without an ON.
  std::string sql = fmt::format(
      "\nSELECT\n  {0}\nFROM {1}\n{2}{3}{4}{5}{6}WHERE {7}", columns_sql(cols), a.from, joins,
      node_property_joins_sql(sources.source_id, source_aliases),
      node_property_joins_sql(sources.target_id, target_aliases),
      wants_type ? fmt::format("LEFT JOIN edge_type AS {0} ON {0}.id = matched_edge.type_id\n", "et_proj")
                 : std::string(),
      edge_property_joins_sql(edge_aliases), a.where);
  return Out(read_select_program_for_columns(std::move(sql), items.size()));
}

namespace {

// v.k IN a list of string literals (or a string-list constant): the test's
// variable, key and values, sorted and without duplicates.
struct LiteralInTest {
  // The values are plain texts, not yet quoted; the quoting happens when the table fill is
  // written.
  std::string var, key;
  std::vector<std::string> values;
};

// Gives none for everything but v.key IN a constant list of texts, so the emitter can decline the
// read.
std::optional<LiteralInTest> parse_literal_in_test(const AnalyzedExpr& e) {
  const auto* b = std::get_if<BooleanOpE>(&e.v);
  if (b == nullptr || b->op.kind != BooleanOpKind::In || !b->op.right) return std::nullopt;
  // The left side has to be a property of a bare variable, as the variable decides which end the
  // test belongs to.
  auto pa = property_access_parts(*b->op.left);
  if (!pa) return std::nullopt;
  LiteralInTest t{std::move(pa->first), std::move(pa->second), {}};
  const AnalyzedExpr& list = **b->op.right;
  if (const auto* l = std::get_if<ListE>(&list.v)) {
    for (const AnalyzedExpr& item : l->items) {
      const auto* v = std::get_if<ValueE>(&item.v);
      const auto* s = v ? std::get_if<StringV>(&v->value) : nullptr;
      // A single number, null or computed element refuses the whole list: the value tables hold
      // text only.
      if (s == nullptr) return std::nullopt;
      t.values.push_back(s->value);
    }
  } else if (const auto* v = std::get_if<ValueE>(&list.v)) {
    const auto* s = std::get_if<StringListV>(&v->value);
    if (s == nullptr) return std::nullopt;
    t.values = s->values;
  } else {
    return std::nullopt;
  }
  // Sorting and removing duplicates does two jobs. A value listed twice would find its node twice,
  // and the second insert would break the primary key of the endpoint table. It also makes
  // ['b','a','b'] and ['a','b'] equal, which lets two ends share one table.
  std::sort(t.values.begin(), t.values.end());
  t.values.erase(std::unique(t.values.begin(), t.values.end()), t.values.end());
  return t;
}

// One end of the relationship, with names resolved to ids: which nodes it may be, by label group,
// key and allowed texts.
struct LiteralEndpoint {
  LabelFilter labels;
  std::vector<std::string> values;
  // Name of an index over this key's whole text values; empty means the prefix index is used and
  // the prefix compared as well.
  std::optional<std::string> text_index;
  int64_t key_id = 0;
  // Compares everything that goes into filling an endpoint table, so equal endpoints would produce
  // the same rows. A new field that affects the fill must be added here.
  bool operator==(const LiteralEndpoint& o) const {
    return labels.unfiltered == o.labels.unfiltered && key_id == o.key_id && labels.groups == o.labels.groups &&
           values == o.values && text_index == o.text_index;
  }
};

// None when the pattern cannot match.
Result<std::optional<LiteralEndpoint>, EngineError> resolve_literal_endpoint(Database& db,
                                                                            const std::vector<std::string>& labels,
                                                                            const std::string& key,
                                                                            std::vector<std::string> values) {
  using R = std::optional<LiteralEndpoint>;
  // Label and key are resolved first; if either is unknown, the search for a text index is
  // skipped.
  auto filter = DALQ_TRY(resolve_label_filter(db, labels));
  if (!filter) return R();
  auto key_id = DALQ_TRY(resolve_key_id(db, key));
  if (!key_id) return R();
  LiteralEndpoint e{std::move(*filter), std::move(values), std::nullopt, *key_id};
  e.text_index = DALQ_TRY(bulk_rows::text_eq_index_for_key(db.conn(), *key_id));
  return R(std::move(e));
}

// These base names appear in the fill, in the result SELECT and in the list that LiteralEdgeSetup
// checks for open readers. A table added here has to be added to that list and to
// literal_tables_sql.
constexpr const char* kLiteralSourceValues = "__dalq_literal_edge_read_source_values";
constexpr const char* kLiteralTargetValues = "__dalq_literal_edge_read_target_values";
constexpr const char* kLiteralSourceEndpoint = "__dalq_literal_edge_read_source_endpoint";
constexpr const char* kLiteralTargetEndpoint = "__dalq_literal_edge_read_target_endpoint";

// `table` is put into the SQL as given, so it must arrive quoted.
std::string literal_values_table_sql(const char* table, const std::vector<std::string>& values) {
  std::string rows;
  // SQL has no VALUES without rows, so an empty IN list becomes a SELECT that gives none. The
  // table ends up empty and the list matches nothing.
  if (values.empty()) {
    rows = fmt::format("SELECT CAST(NULL AS TEXT) AS {0} WHERE 0", quote_sql_ident("value"));
  } else {
    rows = "VALUES ";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) rows += ", ";
      rows += "(" + quote_sql_string(values[i]) + ")";
    }
  }
  // The tables outlive a run, so old rows are deleted before the new ones go in. In the
  // unqualified INSERT, SQLite looks for the name among the temp tables first.
  return fmt::format("\nDELETE FROM temp.{0};\n\nINSERT INTO {0}(value)\n{1};\n", table, rows);
}

// Turns a list of texts into the nodes holding them, together with label group and value. `table`
// must already be quoted, while `values_table` is quoted here.
std::string literal_endpoint_table_sql(const char* table, const char* values_table, const LiteralEndpoint& e) {
  // The hint and the comparison below are chosen by the same test and belong together: each index
  // is usable only with the comparison made for it.
  const std::string hint = e.text_index ? fmt::format("INDEXED BY {0}", quote_sql_ident(*e.text_index))
                                        : std::string("INDEXED BY idx_np_key_txt12");
  // On the prefix index, the first 12 characters narrow the search and the full equality decides.
  const std::string cmp = e.text_index
                              ? std::string("np.value = v.value")
                              : std::string("substr(np.value, 1, 12) = substr(v.value, 1, 12)\n  AND np.value = v.value");
  // CROSS JOIN makes the short value list the outer loop, with one index search per value. As the
  // values are distinct and the key is fixed, a node comes up once, which the primary key on
  // node_id requires.
  return fmt::format(
      "\nDELETE FROM temp.{0};\n\nINSERT INTO {0}(node_id, label_group_id, value)\nSELECT np.node_id, "
      "n.label_group_id, np.value\nFROM "
      "{1} AS v\nCROSS JOIN node_property AS np {2}\nJOIN node AS n\n  ON n.id = np.node_id\n{3}\nWHERE np.key_id = "
      "{4}\n  AND typeof(np.value) = 'text'\n  AND {5};\n",
      table, quote_sql_ident(values_table), hint, label_filter_and_sql("n", e.labels), e.key_id, cmp);
}

// The four tables, kept between runs and emptied: a DROP fails while any
// statement of the connection is reading, and a CREATE makes every running
// statement that has yet to open a table fail.
std::string literal_tables_sql() {
  // IF NOT EXISTS lets this text run before each fill without harm to tables that are there
  // already.
  std::string sql;
  for (const char* t : {kLiteralSourceValues, kLiteralTargetValues})
    sql += fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0}(\n  value TEXT NOT NULL\n);\n", quote_sql_ident(t));
  // An INTEGER PRIMARY KEY is SQLite's rowid, so the joins from an edge's end to these tables are
  // direct lookups and need no further index.
  for (const char* t : {kLiteralSourceEndpoint, kLiteralTargetEndpoint})
    sql += fmt::format(
        "CREATE TEMP TABLE IF NOT EXISTS {0}(\n  node_id INTEGER PRIMARY KEY,\n  label_group_id INTEGER NOT NULL,\n  "
        "value TEXT NOT NULL\n);\n",
        quote_sql_ident(t));
  return sql;
}

// Fills the literal-endpoint tables for one run: under their own names, or,
// while an open result still reads those, under a suffix no result holds
// (core/chosen_tables.h).
struct LiteralEdgeSetup {
  // The DELETE and INSERT statements for this statement's values, written with the base table
  // names.
  std::string fill;
  Status<std::string> operator()(sqlite3* db) const {
    // The create text does not depend on the statement, so it is built once and shared by later
    // runs.
    static const std::string create = literal_tables_sql();
    ChosenTables chosen;
    chosen.tables = {kLiteralSourceValues, kLiteralTargetValues, kLiteralSourceEndpoint, kLiteralTargetEndpoint};
    // Chosen anew at each run, because which results are still open can change between runs of the
    // same program.
    chosen.suffix = choose_result_tables(db, chosen.tables, create);
    // Creation and fill are rewritten together, so that a suffixed set of tables exists before
    // rows go into it.
    DALQ_TRY(execute_sql_batch(db, chosen.rewrite(create + fill)));
    // Comes after the batch, so a fill that failed leaves no tables announced.
    announce_result_tables(db, std::move(chosen));
    return Unit{};
  }
};

}  // namespace

// Reads the relationships between nodes named by two literal IN lists, joined by AND or OR, one
// list for each end. A native step first fills temp tables with the matching nodes; the SELECT
// then joins edges to those tables in one of three forms.
Result<std::optional<CompiledStatement>, EngineError> emit_literal_edge_read(Database& db, const ClauseList& clauses) {
  const auto shape = relationship_read_shape(clauses, true);
  if (!shape) return Out();
  // Dereferenced without a test: this relies on relationship_read_shape, called with true, letting
  // through only a MATCH that has a WHERE.
  const AnalyzedExpr& where = *std::get<Clause::Match>(clauses[0].v).where_;
  const auto* b = std::get_if<BooleanOpE>(&where.v);
  if (b == nullptr || (b->op.kind != BooleanOpKind::And && b->op.kind != BooleanOpKind::Or) || !b->op.right)
    return Out();
  const bool is_or = b->op.kind == BooleanOpKind::Or;
  auto first = parse_literal_in_test(*b->op.left);
  auto second = parse_literal_in_test(**b->op.right);
  // Both sides must be literal IN tests; a third condition would nest another AND or OR on one
  // side and is declined here.
  if (!first || !second) return Out();
  const std::string& source_var = *shape->source->var;
  const std::string& target_var = *shape->target->var;
  // The tests may be written in either order. After the swap, first belongs to the source and
  // second to the target, and the code below counts on it.
  if (first->var == target_var && second->var == source_var) std::swap(first, second);
  // Declines two tests on the same end, or a test on another variable.
  if (first->var != source_var || second->var != target_var) return Out();
  std::vector<RelItem> items;
  const std::optional<std::string> count = count_form(*shape->ret);
  if (!count && !classify_relationship_items(*shape, items)) return Out();

  std::optional<LiteralEndpoint> source, target;
  source = DALQ_TRY(resolve_literal_endpoint(db, shape->source->labels, first->key, first->values));
  if (source) target = DALQ_TRY(resolve_literal_endpoint(db, shape->target->labels, second->key, second->values));
  std::optional<int64_t> type_id;
  bool can_match = source && target;
  if (can_match) can_match = DALQ_TRY(resolve_type(db, *shape->rel, type_id));
  if (!can_match) return Out(empty_read_program(item_columns(items), count));
  AliasList edge_aliases;
  // Only relationship properties get joins. Node properties are read from the endpoint tables or
  // by subquery, hence the null lists.
  DALQ_TRY(resolve_relationship_item_keys(db, items, nullptr, nullptr, &edge_aliases));

  // With (a:P)-[r]->(b:P) WHERE a.id IN ['x','y'] AND b.id IN ['y','x'], both ends resolve to the
  // same endpoint. One table is filled, and S and T then name it under two aliases.
  const bool identical = *source == *target;
  const std::string S = quote_sql_ident(kLiteralSourceEndpoint);
  const std::string T = identical ? S : quote_sql_ident(kLiteralTargetEndpoint);
  // Each value table is filled before the endpoint table that reads it. For identical ends the
  // target pair is left alone, which is harmless because T names the source table.
  std::string setup = fmt::format(
      "\n{0}\n{1}\n{2}\n{3}\n",
      literal_values_table_sql(quote_sql_ident(kLiteralSourceValues).c_str(), source->values),
      identical ? std::string() : literal_values_table_sql(quote_sql_ident(kLiteralTargetValues).c_str(), target->values),
      literal_endpoint_table_sql(S.c_str(), kLiteralSourceValues, *source),
      identical ? std::string() : literal_endpoint_table_sql(T.c_str(), kLiteralTargetValues, *target));
  // Starts with AND because it extends the ON condition of the edge join in the forms below.
  const std::string type_cond = type_id ? fmt::format(" AND {0}.type_id = {1}", "matched_edge", *type_id) : std::string();
  const std::string edge_joins = edge_property_joins_sql(edge_aliases);

  // The source and target lists stay null, which sends node properties without an override to the
  // subquery.
  RelItemSources src;
  src.edge = &edge_aliases;
  src.edge_id = "matched_edge.id";
  // Writes the column list for one SELECT, given where that SELECT finds the end ids. A true flag
  // promises that the matching endpoint alias is in its FROM clause. All changing fields of src
  // are set again at each call, so the two calls for the UNION form do not affect each other, in
  // whichever order they are evaluated.
  auto columns = [&](std::string source_id, std::string target_id, bool source_over, bool target_over) {
    src.source_id = std::move(source_id);
    src.target_id = std::move(target_id);
    src.source_override.reset();
    src.target_override.reset();
    if (source_over) src.source_override = std::make_pair(source->key_id, std::string("source_endpoint.value"));
    if (target_over) src.target_override = std::make_pair(target->key_id, std::string("target_endpoint.value"));
    std::vector<std::pair<std::string, std::string>> cols;
    for (const RelItem& it : items) cols.emplace_back(relationship_item_value_sql(it, src), it.column);
    return columns_sql(cols);
  };

  // Every form walks the relationships from an endpoint table through the
  // index (CROSS JOIN keeps that order: SQLite knows nothing of the temp
  // tables' sizes and would otherwise scan every relationship), except the
  // relationship-driven one, chosen for two long lists and no type.
  std::string sql;
  const size_t smaller = std::min(source->values.size(), target->values.size());
  // Lists of 10 and 500 values without a type give smaller = 10 and walk from the source table; 64
  // and 100 fail the test and take the relationship-driven form. With a type, the walk is used at
  // any length. The sizes count distinct values.
  if (!is_or && (type_id || smaller < 64)) {
    // An edge survives only if its target is in the second table, so the AND is done by the two
    // joins. Labels need no test here, having been applied when the tables were filled.
    if (count)
      sql = fmt::format(
          "\nSELECT COUNT(*) AS {0}\nFROM {1} AS source_endpoint\nCROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_from_type_to_id\n  ON matched_edge.from_node = source_endpoint.node_id\n{2}\nJOIN {3} AS "
          "target_endpoint\n  ON target_endpoint.node_id = matched_edge.to_node",
          quote_sql_ident(*count), S, type_cond, T);
    else
      sql = fmt::format(
          "\nSELECT\n  {0}\nFROM {1} AS source_endpoint\nCROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_from_type_to_id\n  ON matched_edge.from_node = source_endpoint.node_id\n{2}\nJOIN {3} AS "
          "target_endpoint\n  ON target_endpoint.node_id = matched_edge.to_node\n{4}",
          columns("source_endpoint.node_id", "target_endpoint.node_id", true, true), S, type_cond, T, edge_joins);
  } else if (!is_or) {
    // No type condition appears in this form, since it is reached only when type_id is empty. Each
    // edge is read once and both ends are looked up by primary key.
    if (count)
      sql = fmt::format(
          "\nSELECT COUNT(*) AS {0}\nFROM edge AS matched_edge\nCROSS JOIN {1} AS source_endpoint\n  ON "
          "source_endpoint.node_id = matched_edge.from_node\nCROSS JOIN {2} AS target_endpoint\n  ON "
          "target_endpoint.node_id = matched_edge.to_node",
          quote_sql_ident(*count), S, T);
    else
      sql = fmt::format(
          "\nSELECT\n  {0}\nFROM edge AS matched_edge\nCROSS JOIN {1} AS source_endpoint\n  ON source_endpoint.node_id "
          "= matched_edge.from_node\nCROSS JOIN {2} AS target_endpoint\n  ON target_endpoint.node_id = "
          "matched_edge.to_node\n{3}",
          columns("source_endpoint.node_id", "target_endpoint.node_id", true, true), S, T, edge_joins);
  } else {
    // For OR, a first half takes the edges leaving listed sources and a second half those reaching
    // listed targets. The end that is not listed never passed through an endpoint table, so its
    // label has to be checked by a node join: this one serves the first half.
    const std::string target_join =
        fmt::format("JOIN node AS {0}\n  ON {0}.id = {1}{2}", "target_node", "matched_edge.to_node",
                    label_filter_and_sql("target_node", target->labels));
    // The counterpart for the second half, where the target is listed and the source is not.
    const std::string source_join =
        fmt::format("JOIN node AS {0}\n  ON {0}.id = {1}{2}", "source_node", "matched_edge.from_node",
                    label_filter_and_sql("source_node", source->labels));
    // An edge with both ends listed qualifies in both halves, so the second leaves out edges whose
    // source is in the source table. If x is a listed source, y a listed target and an edge runs
    // from x to y, it counts in the first half only. The row form excludes it with NOT EXISTS and
    // uses UNION ALL, as a plain UNION would merge different relationships with equal values. Each
    // half overrides only the property of its listed end.
    if (count)
      sql = fmt::format(
          "\nSELECT (\n  SELECT COUNT(*)\n  FROM {0} AS source_endpoint\n  CROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_from_type_to_id\n    ON matched_edge.from_node = source_endpoint.node_id\n{1}\n  {2}\n) + (\n  "
          "SELECT COUNT(*)\n  FROM {3} AS target_endpoint\n  CROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_to_type_from_id\n    ON matched_edge.to_node = target_endpoint.node_id\n{1}\n  {4}\n  LEFT JOIN {0} "
          "AS source_seen\n    ON source_seen.node_id = matched_edge.from_node\n  WHERE source_seen.node_id IS NULL\n) "
          "AS {5}",
          S, type_cond, target_join, T, source_join, quote_sql_ident(*count));
    else
      sql = fmt::format(
          "\nSELECT\n  {0}\nFROM {1} AS source_endpoint\nCROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_from_type_to_id\n  ON matched_edge.from_node = source_endpoint.node_id\n{2}\n{3}\n{4}\nUNION "
          "ALL\nSELECT\n  {5}\nFROM {6} AS target_endpoint\nCROSS JOIN edge AS matched_edge INDEXED BY "
          "idx_edge_to_type_from_id\n  ON matched_edge.to_node = target_endpoint.node_id\n{2}\n{7}\n{4}\nWHERE NOT "
          "EXISTS (\n  SELECT 1\n  FROM {1} AS source_seen\n  WHERE source_seen.node_id = matched_edge.from_node\n)",
          columns("source_endpoint.node_id", "matched_edge.to_node", true, false), S, type_cond, target_join,
          edge_joins, columns("matched_edge.from_node", "target_endpoint.node_id", false, true), T, source_join);
  }
  // The fill and the SELECT run inside one transaction, so the endpoint tables and the edges are
  // read from the same state of the graph. The fill has to stand before the SELECT that reads its
  // tables.
  Program p;
  p.reserve(4);
  p.emplace_back(op::BeginDeferred{});
  p.emplace_back(op::NativeStep{LiteralEdgeSetup{std::move(setup)}});
  // Kind 0 throughout, since these columns are plain values: one for a count, otherwise one per
  // item.
  p.emplace_back(op::YieldSelect{std::move(sql), std::vector<uint8_t>(count ? 1 : items.size(), 0), nullptr});
  p.emplace_back(op::Commit{});
  return Out(CompiledStatement{std::move(p), false});
}

}  // namespace dalq
