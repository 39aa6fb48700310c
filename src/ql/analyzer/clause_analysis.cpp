// Clause, pattern and query analysis: the clause list of a query, path
// patterns, projections and the index procedure calls.
#include "ql/analyzer/analyzer.h"

#include <cctype>
#include "ql/column_names.h"

namespace dalq {

namespace {

// An absent property part gives an empty optional, which stays distinct from a written but empty
// map. A map literal goes through `analyze_map_entries`; a parameter is wrapped in a one-entry map
// so that callers handle both forms as a `PropertyMap`.
AResult<std::optional<PropertyMap>> analyze_properties(AnalyzerContext& c,
                                                       const std::optional<ParsedProperties>& p) {
  if (!p) return std::optional<PropertyMap>{};
  if (const auto* m = std::get_if<ParsedPropertiesMap>(&p->value))
    return std::optional<PropertyMap>{DALQ_TRY(analyze_map_entries(c, m->entries))};
  // $p: one marker entry that parameter binding replaces by the map's entries.
  const auto& param = std::get<ParsedPropertiesParam>(p->value);
  // The `ParameterE` below is built by hand, without `analyze_expression`, so the context flag has
  // to be set here for the statement to count as using a parameter.
  c.made_parameter = true;
  PropertyMap out;
  out.push_back(PropertyEntry{parameter_properties_key(),
                              ExprBox(AnalyzedExpr(ParameterE{param.name.text}))});
  return std::optional<PropertyMap>{std::move(out)};
}

// Puts the node's variable into scope before its properties are analysed, so a property expression
// can already refer to it. Problems with the name are recorded on the context and the analysis
// goes on; a failure in the properties ends it.
AResult<NodePattern> analyze_node_pattern(AnalyzerContext& c, const ParsedNodePattern& n,
                                          bool resolve_nodes) {
  NodePattern out;
  if (n.variable) {
    out.var = n.variable->text;
    // With `resolve_nodes`, a name not yet in scope is still declared. In a pattern (a)-->(a) with
    // `a` unknown, the first node declares it and the second finds it in scope and resolves it.
    if (resolve_nodes && c.scope.count(n.variable->text))
      c.resolve(n.variable->text, n.variable->span);
    else
      c.declare(n.variable->text, n.variable->span, inferred::Node{});
  }
  if (n.labels)
    for (const auto& l : *n.labels) out.labels.push_back(l.text);
  out.properties = DALQ_TRY(analyze_properties(c, n.properties));
  return out;
}

// Translates one arrow with its optional bracketed detail. The direction is set first because a
// bare arrow returns early with nothing else filled in.
AResult<RelationPattern> analyze_relationship_pattern(AnalyzerContext& c,
                                                      const ParsedRelationshipPattern& r) {
  RelationPattern out;
  switch (r.direction) {
    case RelationshipDirection::Left:
      out.direction = Direction::LeftD;
      break;
    case RelationshipDirection::Right:
      out.direction = Direction::RightD;
      break;
    case RelationshipDirection::Undirected:
      out.direction = Direction::AnyD;
      break;
    case RelationshipDirection::Both:
      // <--> reads as undirected; with a bracketed detail it is refused.
      out.direction = Direction::AnyD;
      // This records the error without stopping: the pattern is still completed as undirected, so
      // later problems in the statement can be reported too.
      if (r.detail) c.raise(AnalysisErrorKind::InvalidRelationshipDirection, std::nullopt);
      break;
  }
  if (!r.detail) return out;
  const auto& d = *r.detail;
  if (d.variable) out.var = d.variable->text;  // relationship variables are not declared
  if (d.types)
    for (const auto& t : *d.types) out.type_.push_back(t.text);
  // The bounds become integer literals. With 2 and 5 written, as in *2..5, start is 2 and end is
  // 5; *3 gives 3 and 3; *3.. gives start 3 and no end; *..4 gives 1 and 4; a range with neither
  // bound gives start 1 and no end.
  if (d.range) {
    const auto& rl = *d.range;
    Range range;
    int64_t start = rl.lower ? rl.lower->value : 1;
    range.start = ExprBox(make_value(IntV{start}));
    if (rl.upper) {
      // A written maximum below a written minimum is refused before anything
      // runs. Without a written minimum there is nothing to compare against:
      // *..0 keeps its meaning (it matches no path of positive length).
      if (rl.lower && rl.upper->value < rl.lower->value)
        c.raise(AnalysisErrorKind::InvalidRange, std::nullopt);
      // The end is stored even when the check above raised: for *5..2, 2 is below 5, so
      // InvalidRange is recorded and the range still holds 5 and 2.
      range.end = ExprBox(make_value(IntV{rl.upper->value}));
    } else if (!rl.has_dots && rl.lower) {
      // Reached without an upper bound. The `has_dots` test is what tells *3 from *3.., which has
      // the same lower bound but must stay open-ended.
      range.end = ExprBox(make_value(IntV{start}));  // exact length
    }
    out.range = std::move(range);
  }
  out.properties = DALQ_TRY(analyze_properties(c, d.properties));
  return out;
}

// Appends a relationship and then a node for each link. The caller has already put a node into
// `out`, so the elements alternate, starting and ending with a node: two links after the first
// node make five elements. Links are taken left to right, so a later node's properties can use
// names declared by earlier nodes.
AResult<Unit> analyze_links(AnalyzerContext& c, const std::vector<ParsedPatternLink>& links,
                            bool resolve_nodes, std::vector<PatternElement>& out) {
  for (const auto& l : links) {
    out.emplace_back(DALQ_TRY(analyze_relationship_pattern(c, l.relationship)));
    out.emplace_back(DALQ_TRY(analyze_node_pattern(c, l.node, resolve_nodes)));
  }
  return Unit{};
}

// ---- projections ----------------------------------------------------------

clause::SortOrder sort_order(SortDirection d) {
  // A sort item without a written direction keeps its own value, NotGiven, and is not folded into
  // Ascending.
  switch (d) {
    case SortDirection::Ascending:
      return clause::SortOrder::Ascending;
    case SortDirection::Descending:
      return clause::SortOrder::Descending;
    default:
      return clause::SortOrder::NotGiven;
  }
}

// ---- index procedures -----------------------------------------------------

bool is_namespace(const DottedName& n, const char* a, const char* b, const char* c) {
  // The size is tested first, so the three indexed reads stay in range. The comparison is exact,
  // including the case of letters.
  return n.namespace_parts.size() == 3 && n.namespace_parts[0].text == a &&
         n.namespace_parts[1].text == b && n.namespace_parts[2].text == c;
}

// The procedures are the index queries alone; any other is refused by name.
Err<AnalysisStop> unknown_procedure(const DottedName& n) {
  return refusal_stop("CALL " + n.joined() + "() is not supported yet", n.span);
}

// Shared by a CALL inside a query and a standalone CALL. The namespace picks the kind of index and
// the last name picks nodes or relationships. `yield` and `where` are null when no item list was
// written; the result variables then get default names.
AResult<Clause> analyze_index_procedure_call(AnalyzerContext& c,
                                             const ParsedProcedureInvocation& call,
                                             const std::vector<YieldItem>* yield,
                                             const std::optional<ParsedExpr>* where) {
  const DottedName& n = call.name;
  bool fulltext = is_namespace(n, "db", "index", "fulltext");
  bool vector = is_namespace(n, "db", "index", "vector");
  if (!fulltext && !vector) return unknown_procedure(n);
  clause::IndexTarget target;
  if (n.name.text == "queryNodes")
    target = clause::IndexTarget::Node;
  else if (n.name.text == "queryRelationships")
    target = clause::IndexTarget::Relationship;
  else
    return unknown_procedure(n);
  // The count is checked before any argument is read, because the code below indexes `arguments`
  // directly. A vector query takes exactly three arguments; a fulltext query takes two, or three
  // with the options map.
  size_t argc = call.arguments.size();
  if (fulltext ? (argc != 2 && argc != 3) : argc != 3)
    return conversion_stop(ConversionErrorKind::NotSupportedYet);

  // The yield field that carries the entity is called "node" or "relationship" depending on the
  // procedure, so yielding `node` from queryRelationships is refused below.
  const std::string target_text = target == clause::IndexTarget::Node ? "node" : "relationship";
  // These defaults hold for each field that the YIELD leaves out. YIELD node AS n gives `node_var`
  // "n" while `score_var` stays "score".
  std::string node_var = target_text, score_var = "score";
  if (yield) {
    for (const auto& item : *yield) {
      const std::string& name = item.alias ? item.alias->text : item.field.text;
      if (item.field.text == target_text)
        node_var = name;
      else if (item.field.text == "score")
        score_var = name;
      else
        return conversion_stop(ConversionErrorKind::NotSupportedYet);
    }
  }
  // Both names must be in scope before the WHERE is analysed, since that predicate filters on
  // them. They are typed Dyn and carry no position.
  c.declare(node_var, std::nullopt, inferred::Dyn{});
  c.declare(score_var, std::nullopt, inferred::Dyn{});
  std::optional<AnalyzedExpr> where_;
  // Two different absences are tested: the pointer is null without a yield item list, and the
  // optional is empty when the list has no WHERE.
  if (where && *where) where_ = DALQ_TRY(analyze_expression(c, **where)).expr;

  AnalyzedExpr a0 = DALQ_TRY(analyze_expression(c, call.arguments[0])).expr;
  AnalyzedExpr a1 = DALQ_TRY(analyze_expression(c, call.arguments[1])).expr;
  if (vector) {
    AnalyzedExpr a2 = DALQ_TRY(analyze_expression(c, call.arguments[2])).expr;
    return Clause(clause::VectorQueryNodes{target, std::move(a0), std::move(a1), std::move(a2),
                                           node_var, score_var, std::move(where_)});
  }
  std::optional<AnalyzedExpr> limit;
  if (argc == 3) {
    // Options: a map literal whose only key is "limit".
    const ParsedExpr& opt = call.arguments[2];
    // The third argument is examined as syntax, not analysed as an expression, so the options have
    // to be written out as a map literal; a parameter in this place is refused.
    const auto* ae = std::get_if<ParsedAtomExpr>(&opt.node);
    const auto* map = ae ? std::get_if<AtomMapLiteral>(&ae->atom->value) : nullptr;
    if (!map) return conversion_stop(ConversionErrorKind::NotSupportedYet);
    for (const auto& e : map->entries) {
      // The second half of the test refuses a repeated "limit" key, since `limit` is already set
      // by then. An empty map passes the loop and leaves `limit` unset, the same as a call with
      // two arguments.
      if (e.key.text != "limit" || limit) return conversion_stop(ConversionErrorKind::NotSupportedYet);
      limit = DALQ_TRY(analyze_expression(c, e.value)).expr;
    }
  }
  return Clause(clause::FulltextQueryNodes{target, std::move(a0), std::move(a1), std::move(limit),
                                           node_var, score_var, std::move(where_)});
}

// ---- clauses --------------------------------------------------------------

AResult<AnalyzedExpr> property_target(AnalyzerContext& c, const ParsedPropertyExpression& p) {
  // Wraps the atom in one property access per key, innermost first: a.b.c becomes the access of
  // "c" on the access of "b" on `a`. SET and REMOVE both build their targets here.
  AnalyzedExpr t = DALQ_TRY(convert_expression(c, p.atom)).expr;
  for (const auto& k : p.keys) {
    t = GeneralOpE{GeneralOp{
        GeneralOp::PropertyAccess{ExprBox(std::move(t)), ExprBox(make_value(StringV{k.text}))}}};
  }
  return t;
}

std::vector<std::string> label_texts(const std::vector<SpannedName>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& l : v) out.push_back(l.text);
  return out;
}

// Turns one item of SET, or of a MERGE action, into an operator expression. The case numbers are
// positions in the item's variant, so they must follow the order of its alternatives: after a
// reordering, `std::get` would throw on a mismatch.
AResult<AnalyzedExpr> analyze_set_item(AnalyzerContext& c, const ParsedSetItem& item) {
  switch (item.value.index()) {
    case 0: {
      const auto& x = std::get<ParsedSetProperty>(item.value);
      AnalyzedExpr target = DALQ_TRY(property_target(c, x.target));
      AnalyzedExpr value = DALQ_TRY(analyze_expression(c, x.value)).expr;
      return AnalyzedExpr(
          GeneralOpE{GeneralOp{GeneralOp::Assign{ExprBox(std::move(target)), ExprBox(std::move(value))}}});
    }
    // Assignment to a whole variable uses the same Assign operator as a property assignment. The
    // shape of the target, a bare variable here and a property access in case 0, is what tells
    // them apart.
    case 1: {
      const auto& x = std::get<ParsedSetVariable>(item.value);
      AnalyzedExpr value = DALQ_TRY(analyze_expression(c, x.value)).expr;
      return AnalyzedExpr(GeneralOpE{
          GeneralOp{GeneralOp::Assign{ExprBox(make_var(x.variable.text)), ExprBox(std::move(value))}}});
    }
    // The += form has its own operator, PlusAssign, so that it stays distinguishable from the
    // assignment with = in case 1, which has the same operands.
    case 2: {
      const auto& x = std::get<ParsedMergeProperties>(item.value);
      AnalyzedExpr value = DALQ_TRY(analyze_expression(c, x.value)).expr;
      return AnalyzedExpr(GeneralOpE{
          GeneralOp{GeneralOp::PlusAssign{ExprBox(make_var(x.variable.text)), ExprBox(std::move(value))}}});
    }
    default: {
      const auto& x = std::get<ParsedSetLabels>(item.value);
      return AnalyzedExpr(GeneralOpE{
          GeneralOp{GeneralOp::AddLabels{ExprBox(make_var(x.variable.text)), label_texts(x.labels)}}});
    }
  }
}

// Appends exactly one clause to `out` for each reading clause, and `analyze_final_part` relies on
// that. As in `analyze_set_item`, the case numbers are variant positions, with the default taking
// the in-query procedure call.
AResult<Unit> analyze_reading(AnalyzerContext& c, const ParsedReadingClause& r, ClauseList& out) {
  switch (r.value.index()) {
    case 0: {
      const auto& m = std::get<ParsedMatch>(r.value);
      clause::Match match;
      // All patterns are analysed before the WHERE, so the predicate can use node variables from
      // any of them.
      for (const auto& p : m.pattern) match.pattern.push_back(DALQ_TRY(analyze_path_pattern(c, p, true)));
      if (m.where) match.where_ = DALQ_TRY(analyze_expression(c, *m.where)).expr;
      if (m.optional)
        out.emplace_back(clause::OptionalMatch{std::move(match)});
      else
        out.emplace_back(std::move(match));
      return Unit{};
    }
    case 1: {
      // The variable is declared before the list is analysed.
      const auto& u = std::get<ParsedUnwind>(r.value);
      c.declare(u.variable.text, u.variable.span, inferred::Dyn{});
      AnalyzedExpr e = DALQ_TRY(analyze_expression(c, u.list)).expr;
      out.emplace_back(clause::Unwind{std::move(e), u.variable.text});
      return Unit{};
    }
    case 3:
      // `out.empty()` is read while the argument is evaluated, before the push, so it is true just
      // when no clause precedes this one. The list is shared by all parts of a query, so a CALL
      // after a WITH does not count as first.
      out.push_back(DALQ_TRY(analyze_call_subquery(c, std::get<ParsedCallSubquery>(r.value), out.empty())));
      return Unit{};
    default: {
      const auto& call = std::get<ParsedInQueryCall>(r.value);
      // Both pointers refer into the parse tree and stay null together without a YIELD, which
      // selects the default variable names.
      const std::vector<YieldItem>* items = call.yield ? &call.yield->items : nullptr;
      const std::optional<ParsedExpr>* where = call.yield ? &call.yield->where : nullptr;
      out.push_back(DALQ_TRY(analyze_index_procedure_call(c, call.procedure, items, where)));
      return Unit{};
    }
  }
}

}  // namespace

// Counterpart of `analyze_reading` for clauses that write: each path that succeeds appends one
// clause. A CALL { } can arrive by either route, and both pass the same first-clause flag. The
// case numbers are variant positions and must be kept in step with the variant.
AResult<Unit> analyze_updating_clause(AnalyzerContext& c, const ParsedUpdatingClause& u,
                                      ClauseList& out) {
  switch (u.value.index()) {
    case 5:
      out.push_back(DALQ_TRY(analyze_foreach(c, std::get<ParsedForeach>(u.value))));
      return Unit{};
    case 6:
      out.push_back(DALQ_TRY(analyze_call_subquery(c, std::get<ParsedCallSubquery>(u.value), out.empty())));
      return Unit{};
    case 0: {
      clause::Create cr;
      for (const auto& p : std::get<ParsedCreate>(u.value).pattern)
        cr.patterns.push_back(DALQ_TRY(analyze_path_pattern(c, p)));
      out.emplace_back(std::move(cr));
      return Unit{};
    }
    case 1: {
      const auto& m = std::get<ParsedMerge>(u.value);
      clause::Merge merge;
      // The pattern comes first so that the SET items of the actions are analysed with its node
      // variables in scope.
      merge.pattern = DALQ_TRY(analyze_path_pattern(c, m.part));
      for (const auto& a : m.actions) {
        // Repeated actions with the same trigger are joined into one list in written order: two ON
        // CREATE parts with one item each give two entries in `on_create_set`.
        auto& dst = a.trigger == MergeTrigger::OnCreate ? merge.on_create_set : merge.on_match_set;
        for (const auto& item : a.items) dst.push_back(DALQ_TRY(analyze_set_item(c, item)));
      }
      out.emplace_back(std::move(merge));
      return Unit{};
    }
    case 2: {
      const auto& d = std::get<ParsedDelete>(u.value);
      std::vector<AnalyzedExpr> exprs;
      for (const auto& e : d.expressions) exprs.push_back(DALQ_TRY(analyze_expression(c, e)).expr);
      if (d.detach)
        out.emplace_back(clause::DetachDelete{std::move(exprs)});
      else
        out.emplace_back(clause::Delete{std::move(exprs)});
      return Unit{};
    }
    case 3: {
      clause::Set set;
      for (const auto& item : std::get<ParsedSet>(u.value).items)
        set.items.push_back(DALQ_TRY(analyze_set_item(c, item)));
      out.emplace_back(std::move(set));
      return Unit{};
    }
    default: {
      // REMOVE (4) is a SET of null properties and removed labels.
      clause::Set set;
      // REMOVE n.age becomes an assignment of null to n.age, and REMOVE n:Old becomes a
      // RemoveLabels on `n` with the list "Old". Items keep their written order.
      for (const auto& item : std::get<ParsedRemove>(u.value).items) {
        if (const auto* l = std::get_if<ParsedRemoveLabels>(&item.value)) {
          set.items.emplace_back(GeneralOpE{GeneralOp{
              GeneralOp::RemoveLabels{ExprBox(make_var(l->variable.text)), label_texts(l->labels)}}});
        } else {
          AnalyzedExpr target =
              DALQ_TRY(property_target(c, std::get<ParsedPropertyExpression>(item.value)));
          set.items.emplace_back(GeneralOpE{
              GeneralOp{GeneralOp::Assign{ExprBox(std::move(target)), ExprBox(make_value(NullV{}))}}});
        }
      }
      out.emplace_back(std::move(set));
      return Unit{};
    }
  }
}

namespace {

// Analyses the clauses in front of a WITH or RETURN, reading ones before updating ones. Names
// declared by the former are therefore in scope for the latter, and the clauses land in `out` in
// that order.
AResult<Unit> analyze_part_body(AnalyzerContext& c, const std::vector<ParsedReadingClause>& reading,
                                const std::vector<ParsedUpdatingClause>& updating,
                                ClauseList& out) {
  for (const auto& r : reading) DALQ_TRY(analyze_reading(c, r, out));
  for (const auto& u : updating) DALQ_TRY(analyze_updating_clause(c, u, out));
  return Unit{};
}

AResult<Unit> analyze_final_part(AnalyzerContext& c, const ParsedSinglePartQuery& q,
                                 ClauseList& out) {
  DALQ_TRY(analyze_part_body(c, q.reading, q.updating, out));
  // Columns are named here (`true`), unlike in a WITH. The other branch looks at the last clause:
  // an earlier part ends with a With, so a CallSubquery at the back must come from this part. That
  // makes it safe to take the matching parsed clause from the end of `updating`, or of `reading`
  // if there are no updating clauses.
  if (q.return_body) {
    out.emplace_back(DALQ_TRY(analyze_projection(c, *q.return_body, true)));
  } else if (const auto* call = out.empty() ? nullptr : std::get_if<clause::CallSubquery>(&out.back().v);
             call && !call->returns.empty()) {
    // Its rows would go nowhere.
    const auto& parsed = q.updating.empty() ? std::get<ParsedCallSubquery>(q.reading.back().value)
                                            : std::get<ParsedCallSubquery>(q.updating.back().value);
    return refusal_stop("A query cannot end with a CALL { } that returns rows: add a RETURN", parsed.span);
  }
  return Unit{};
}

}  // namespace

// Turns a written path into a flat list of alternating nodes and relationships. It backs MATCH,
// CREATE and MERGE; just MATCH passes `shortest_allowed`, so the shortest-path forms are refused
// in the other two.
AResult<PathPattern> analyze_path_pattern(AnalyzerContext& c, const ParsedPathPattern& p, bool shortest_allowed) {
  PathPattern out;
  if (p.shortest != ShortestKind::None) {
    // Shortest paths are searched for where a MATCH reads them.
    if (!shortest_allowed)
      return refusal_stop(p.shortest == ShortestKind::One ? "shortestPath(...) is only read by a MATCH"
                                                          : "allShortestPaths(...) is only read by a MATCH",
                          p.span);
    // The enum value itself is stored as a number, so whatever reads `shortest` depends on the
    // numbering of ShortestKind.
    out.shortest = static_cast<uint8_t>(p.shortest);
  }
  if (p.path_variable) out.var = p.path_variable->text;  // path variables are not declared
  // Extra parentheses around a pattern nest one boxed element in another. The loop below peels
  // them off until the chain is reached, after which the `std::get` cannot fail on a box.
  const ParsedPatternElement* el = &p.element;
  while (const auto* inner = std::get_if<Box<ParsedPatternElement>>(&el->value)) el = inner->get();
  const auto& chain = std::get<ParsedPatternChain>(el->value);
  out.elements.emplace_back(DALQ_TRY(analyze_node_pattern(c, chain.first, false)));
  DALQ_TRY(analyze_links(c, chain.links, false, out.elements));
  return out;
}

// Builds the same element list as `analyze_path_pattern`, but the first link is a field of its own
// in the parse tree, so there are at least three elements: (a)-->(b) gives three and
// (a)-->(b)-->(c) gives five. The path variable comes from the caller, and `resolve_nodes` is
// passed on to every node.
AResult<PathPattern> analyze_relationships_pattern(AnalyzerContext& c,
                                                   const ParsedRelationshipsPattern& p,
                                                   std::optional<std::string> path_var,
                                                   bool resolve_nodes) {
  PathPattern out;
  out.var = std::move(path_var);
  out.elements.emplace_back(DALQ_TRY(analyze_node_pattern(c, p.first, resolve_nodes)));
  out.elements.emplace_back(DALQ_TRY(analyze_relationship_pattern(c, p.first_link.relationship)));
  out.elements.emplace_back(DALQ_TRY(analyze_node_pattern(c, p.first_link.node, resolve_nodes)));
  DALQ_TRY(analyze_links(c, p.links, resolve_nodes, out.elements));
  return out;
}

namespace {

// Whether an item's text calls shortestPath(...), in any case of letters.
bool mentions_shortest_path(std::string_view text) {
  // Works on a lowered copy, so one search covers both functions: "allshortestpaths" contains
  // "shortestpath" as well. The cast to unsigned char is needed because `std::tolower` is
  // undefined for negative values other than EOF.
  std::string lower(text);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("shortestpath") != std::string::npos;
}

}  // namespace

// Shared by RETURN and WITH; `analyze_single_query` moves the fields over for a WITH. The items
// are analysed in order, and each alias joins the scope as it is met, so the ORDER BY, SKIP and
// LIMIT expressions see the aliases.
AResult<clause::Return> analyze_projection(AnalyzerContext& c, const ParsedProjection& p,
                                           bool name_columns) {
  clause::Return out;
  out.distinct = p.distinct;
  // The star is kept as a variable named "*", placed ahead of the listed items, and is not
  // expanded here.
  if (p.star) out.exprs.push_back(make_var("*"));
  for (const auto& item : p.items) {
    TypedExpr t = DALQ_TRY(analyze_expression(c, item.expr));
    if (item.alias) {
      // The alias is declared after its expression was analysed, so the expression cannot refer to
      // its own alias, while later items can. The alias takes over the inferred type of the
      // expression.
      c.declare(item.alias->text, item.alias->span, t.type);
      out.exprs.emplace_back(AliasE{ExprBox(std::move(t.expr)), item.alias->text});
      continue;
    }
    // An unaliased item of a RETURN tries two sources for its name: the written text for the
    // special forms, then the display name. `written` gives nothing when the context has no text,
    // in which case the second source is tried. If neither gives a name, the bare expression is
    // pushed.
    if (name_columns) {
      // COUNT { } has no display text, nor shortestPath(...) as a value (a
      // call of the search over the ends' ids): the item is named as written.
      if (auto name = c.written(expr_span(item.expr));
          name && (holds_count_subquery(item.expr) || mentions_shortest_path(*name))) {
        out.exprs.emplace_back(AliasE{ExprBox(std::move(t.expr)), std::move(*name)});
        continue;
      }
      if (auto name = return_item_column_name(item.expr, t.expr)) {
        out.exprs.emplace_back(AliasE{ExprBox(std::move(t.expr)), std::move(*name)});
        continue;
      }
    }
    out.exprs.push_back(std::move(t.expr));
  }
  if (p.order) {
    for (const auto& s : *p.order) {
      AnalyzedExpr e = DALQ_TRY(analyze_expression(c, s.expr)).expr;
      out.order_by.push_back(clause::OrderBy{std::move(e), sort_order(s.direction)});
    }
  }
  if (p.skip) out.skip = DALQ_TRY(analyze_expression(c, *p.skip)).expr;
  if (p.limit) out.limit = DALQ_TRY(analyze_expression(c, *p.limit)).expr;
  return out;
}

// Flattens the query into one clause list: each part adds its body and then its With, and the
// final part closes the list. The context runs through all parts, so names declared in one are
// known to the next.
AResult<ClauseList> analyze_single_query(AnalyzerContext& c, const ParsedSingleQuery& q) {
  ClauseList out;
  if (const auto* sp = std::get_if<ParsedSinglePartQuery>(&q.value)) {
    DALQ_TRY(analyze_final_part(c, *sp, out));
    return out;
  }
  const auto& mp = std::get<ParsedMultiPartQuery>(q.value);
  for (const auto& part : mp.parts) {
    DALQ_TRY(analyze_part_body(c, part.reading, part.updating, out));
    // The projection is analysed as a Return and its fields are moved into a With. `false` leaves
    // unaliased items as bare expressions, with no column name made up for them.
    clause::Return proj = DALQ_TRY(analyze_projection(c, part.with.projection, false));
    clause::With with;
    with.exprs = std::move(proj.exprs);
    with.distinct = proj.distinct;
    with.order_by = std::move(proj.order_by);
    with.skip = std::move(proj.skip);
    with.limit = std::move(proj.limit);
    // The WHERE after WITH sees the projection's aliases.
    if (part.with.where) with.where_ = DALQ_TRY(analyze_expression(c, *part.with.where)).expr;
    out.emplace_back(std::move(with));
  }
  DALQ_TRY(analyze_final_part(c, mp.final_part, out));
  return out;
}

AResult<ClauseList> analyze_regular_query(AnalyzerContext& c, const ParsedRegularQuery& q) {
  return analyze_single_query(c, q.first);
}

// A standalone procedure call has no RETURN of its own, so it is rewritten as a two-clause query:
// the index query followed by a Return of its two result variables.
AResult<ClauseList> analyze_query(AnalyzerContext& c, const ParsedQuery& q) {
  if (const auto* r = std::get_if<ParsedRegularQuery>(&q.value)) return analyze_regular_query(c, *r);
  const auto& call = std::get<ParsedStandaloneCall>(q.value);
  if (!call.procedure.is_explicit) return unknown_procedure(call.procedure.name);
  // These stay null for any yield form other than an item list, and the helper then uses its
  // default names.
  const std::vector<YieldItem>* items = nullptr;
  const std::optional<ParsedExpr>* where = nullptr;
  if (const auto* yi = std::get_if<YieldSpecItems>(&call.yield)) {
    items = &yi->items;
    where = &yi->where;
  }
  Clause idx = DALQ_TRY(analyze_index_procedure_call(c, call.procedure, items, where));
  // The names are read back from the analysed clause because the helper has already settled
  // aliases and defaults. YIELD node AS n, score AS s ends in a Return of `n` and `s`. They are
  // copied into local strings, as `idx` is moved into the list before the Return is built.
  std::string node_var, score_var;
  if (const auto* f = std::get_if<clause::FulltextQueryNodes>(&idx.v)) {
    node_var = f->node_var;
    score_var = f->score_var;
  } else {
    const auto& v = std::get<clause::VectorQueryNodes>(idx.v);
    node_var = v.node_var;
    score_var = v.score_var;
  }
  ClauseList out;
  out.push_back(std::move(idx));
  clause::Return ret;
  ret.exprs.push_back(make_var(node_var));
  ret.exprs.push_back(make_var(score_var));
  out.emplace_back(std::move(ret));
  return out;
}

}  // namespace dalq
