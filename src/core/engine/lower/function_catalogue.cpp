/*
 * Holds the process-wide table of scalar functions and aggregates and turns their calls into
 * return items, WHERE values and aggregate items. A caller builds a catalogue, looks a name up
 * without regard to case, and calls the entry's hook with the analysed arguments. A hook answers
 * with a result, an error or, for scalars, NotHandled, which leaves the call to another lowering.
 * Variables resolve through the scope's slot maps for nodes, relationships and paths. Aggregates
 * share lower_aggregate_argument, which tries direct forms such as a variable or a property before
 * it falls back to lower_expr.
 */
#include "core/engine/lower/function_catalogue.h"

#include "core/engine/ir/prim.h"
#include "core/engine/lower/expr_lowering.h"
#include "core/engine/lower/item_names.h"

namespace dalq::lower {

using ir::AggArg;
using ir::AggItem;
using ir::AggKind;
using ir::GraphVarKind;
using ir::ReturnItem;
using ir::Slot;
using E = ir::SymExpr;
using G = ir::Graph<ir::SymVar>;

// Both base hooks decline, so an entry overrides only the clause it has a rule for. id, type,
// labels, keys, properties and the two path lists override this one alone; in WHERE they decline
// even with a wrong argument count.
ScalarReturnOutcome ScalarFunction::lower_return(const std::vector<AnalyzedExpr>&, const ProjectionScope&,
                                                 const std::optional<std::string>&) const {
  return NotHandled{};
}
ScalarWhereOutcome ScalarFunction::lower_where(const std::vector<AnalyzedExpr>&, const WhereRewriteContext&) const {
  return NotHandled{};
}

namespace {

// The fallback is a fixed spelling, so ID(n) without an alias is still named id.
std::string alias_or(const std::optional<std::string>& alias, const char* fallback) {
  return alias ? *alias : std::string(fallback);
}

CatalogueError err(std::string s) { return CatalogueError{std::move(s)}; }

// An entry that only makes its name known.
class Plain : public ScalarFunction {
 public:
  explicit Plain(const char* n) : n_(n) {}
  const char* name() const override { return n_; }

 private:
  // Only the pointer is kept, so the name must outlive the entry. The entries below pass string
  // literals, which live as long as the process.
  const char* n_;
};

// Entries whose only rule is an argument count, the same in RETURN and WHERE.
class Counted : public ScalarFunction {
 public:
  // Both bounds are inclusive. With 2 and 3 for substring, calls of one or four arguments return
  // msg, and calls of two or three pass the check and are declined, since the entry builds no
  // value of its own.
  Counted(const char* n, std::size_t lo, std::size_t hi, const char* msg) : n_(n), lo_(lo), hi_(hi), msg_(msg) {}
  const char* name() const override { return n_; }
  ScalarReturnOutcome lower_return(const std::vector<AnalyzedExpr>& a, const ProjectionScope&,
                                   const std::optional<std::string>&) const override {
    if (a.size() < lo_ || a.size() > hi_) return err(msg_);
    return NotHandled{};
  }
  ScalarWhereOutcome lower_where(const std::vector<AnalyzedExpr>& a, const WhereRewriteContext&) const override {
    if (a.size() < lo_ || a.size() > hi_) return err(msg_);
    return NotHandled{};
  }

 private:
  const char* n_;
  std::size_t lo_, hi_;
  const char* msg_;
};

// Unlike the other variable functions here, a one-argument id() is decided on the spot and not
// declined: a node gives NodeId, a relationship gives EdgeId, and anything else, a path variable
// included, is an error.
class IdFn : public ScalarFunction {
 public:
  const char* name() const override { return "id"; }
  ScalarReturnOutcome lower_return(const std::vector<AnalyzedExpr>& a, const ProjectionScope& s,
                                   const std::optional<std::string>& alias) const override {
    if (a.size() != 1) return err("id() expects exactly 1 argument");
    const std::string* v = bare_var(a[0]);
    if (!v) return err("id() expects a node or a relationship variable, got " + expr_given(a[0]));
    // The node map is asked first, so a name present in both maps would be read as a node. The
    // condition tests whether a slot was found, not its number.
    if (auto n = ir::slot_of(s.node_vars, *v)) return ReturnItem{ReturnItem::NodeId{*n, alias_or(alias, "id")}};
    if (auto r = ir::slot_of(s.rel_vars, *v)) return ReturnItem{ReturnItem::EdgeId{*r, alias_or(alias, "id")}};
    return err("id() expects a node or a relationship variable, got '" + *v + "'");
  }
};

class TypeFn : public ScalarFunction {
 public:
  const char* name() const override { return "type"; }
  ScalarReturnOutcome lower_return(const std::vector<AnalyzedExpr>& a, const ProjectionScope& s,
                                   const std::optional<std::string>& alias) const override {
    if (a.size() != 1) return err("type() expects exactly 1 argument");
    const std::string* v = bare_var(a[0]);
    if (!v) return NotHandled{};
    if (auto r = ir::slot_of(s.rel_vars, *v)) return ReturnItem{ReturnItem::EdgeType{*r, alias_or(alias, "type")}};
    // Only a name known to be a node or a path is an error. A name in none of the three maps is
    // declined, because it may still be a value that another lowering can read.
    if (ir::slot_of(s.node_vars, *v) || ir::slot_of(s.path_vars, *v)) return err("type(): " + *v + " is not an edge variable");
    return NotHandled{};
  }
};

class LengthFn : public ScalarFunction {
 public:
  const char* name() const override { return "length"; }
  ScalarReturnOutcome lower_return(const std::vector<AnalyzedExpr>& a, const ProjectionScope& s,
                                   const std::optional<std::string>& alias) const override {
    if (a.size() != 1) return err("length() expects exactly 1 argument");
    const std::string* v = bare_var(a[0]);
    // Any other value (a list element, an UNWIND element) is lowered as an
    // expression.
    if (!v) return NotHandled{};
    // The path lookup comes first, and both errors apply only when it found nothing, so a name
    // that is also a path is measured as a path. A name in no map is declined.
    auto p = ir::slot_of(s.path_vars, *v);
    if (!p && ir::slot_of(s.node_vars, *v)) return err("length() expects a path, got the node '" + *v + "'");
    if (!p && ir::slot_of(s.rel_vars, *v)) return err("length() expects a path, got the relationship '" + *v + "'");
    if (!p) return NotHandled{};
    return ReturnItem{ReturnItem::PathLength{*p, alias_or(alias, "length")}};
  }
  ScalarWhereOutcome lower_where(const std::vector<AnalyzedExpr>& a, const WhereRewriteContext& c) const override {
    if (a.size() != 1) return err("length() expects exactly 1 argument");
    const std::string* v = bare_var(a[0]);
    if (!v) return NotHandled{};
    const NamedPathInfo* p = c.find_path(*v);
    if (!p) return NotHandled{};
    // In WHERE the length becomes a constant: for a path whose rel_count is 2, length(p) > 1 turns
    // into 2 > 1. This works only where the count is fixed before execution, so a known path
    // without one is reported, not guessed.
    if (!p->rel_count) return err("length(): internal: missing binding for " + *v);
    return make_value(ir::prim_int(static_cast<std::int64_t>(*p->rel_count)));
  }
};

// nodes() and relationships() of a path variable.
class PathListFn : public ScalarFunction {
 public:
  // The flag picks the name, the messages, the default alias and the item kind together. Entries
  // builds nodes with false and relationships with true; swapping them would exchange the two
  // functions completely.
  explicit PathListFn(bool rels) : rels_(rels) {}
  const char* name() const override { return rels_ ? "relationships" : "nodes"; }
  ScalarReturnOutcome lower_return(const std::vector<AnalyzedExpr>& a, const ProjectionScope& s,
                                   const std::optional<std::string>& alias) const override {
    if (a.size() != 1)
      return err(rels_ ? "relationships() expects exactly 1 argument" : "nodes() expects exactly 1 argument");
    const std::string* v = bare_var(a[0]);
    if (!v) return NotHandled{};
    if (auto p = ir::slot_of(s.path_vars, *v)) {
      if (rels_) return ReturnItem{ReturnItem::PathRels{*p, alias_or(alias, "relationships")}};
      return ReturnItem{ReturnItem::PathNodes{*p, alias_or(alias, "nodes")}};
    }
    // Reached only when the name is no path. A node or a relationship can have no such list and is
    // refused, while an unknown name or a larger expression is declined.
    if (ir::slot_of(s.node_vars, *v) || ir::slot_of(s.rel_vars, *v))
      return err(rels_ ? "relationships() arg must be a path variable" : "nodes() arg must be a path variable");
    return NotHandled{};
  }

 private:
  bool rels_;
};

class LabelsFn : public ScalarFunction {
 public:
  const char* name() const override { return "labels"; }
  ScalarReturnOutcome lower_return(const std::vector<AnalyzedExpr>& a, const ProjectionScope& s,
                                   const std::optional<std::string>& alias) const override {
    if (a.size() != 1) return err("labels() expects exactly 1 argument");
    const std::string* v = bare_var(a[0]);
    if (!v) return NotHandled{};
    // The item carries a graph expression that refers to the variable by name, not by slot as
    // NodeId or EdgeType do. It is placed in the PreAgg phase, so it is computed on the rows
    // before they are grouped.
    if (ir::slot_of(s.node_vars, *v))
      return ReturnItem{ReturnItem::Scalar{E{E::Graph{G::Labels{*v}}}, alias_or(alias, "labels"), ir::ProjectionPhase::PreAgg}};
    if (ir::slot_of(s.rel_vars, *v) || ir::slot_of(s.path_vars, *v)) return err("labels(): " + *v + " is not a node variable");
    return NotHandled{};
  }
};

// keys() and properties(): node or relationship variables.
class EntityMapFn : public ScalarFunction {
 public:
  explicit EntityMapFn(bool props) : props_(props) {}
  const char* name() const override { return props_ ? "properties" : "keys"; }
  ScalarReturnOutcome lower_return(const std::vector<AnalyzedExpr>& a, const ProjectionScope& s,
                                   const std::optional<std::string>& alias) const override {
    if (a.size() != 1) return err(props_ ? "properties() expects exactly 1 argument" : "keys() expects exactly 1 argument");
    const std::string* v = bare_var(a[0]);
    if (!v) return NotHandled{};
    // The kind is settled here because Properties and Keys are each one form for both entities and
    // need to be told which one the name stands for. It stays empty for paths and for unknown
    // names.
    std::optional<GraphVarKind> kind;
    if (ir::slot_of(s.node_vars, *v)) kind = GraphVarKind::Node;
    else if (ir::slot_of(s.rel_vars, *v)) kind = GraphVarKind::Edge;
    if (!kind) {
      // The two functions part here: properties() rejects a name that is neither node nor
      // relationship, while keys() declines it and leaves it to another lowering.
      if (props_) return err("unknown variable " + *v);
      return NotHandled{};
    }
    E e = props_ ? E{E::Graph{G::Properties{*kind, *v}}} : E{E::Graph{G::Keys{*kind, *v}}};
    return ReturnItem{ReturnItem::Scalar{std::move(e), alias_or(alias, name()), ir::ProjectionPhase::PreAgg}};
  }

 private:
  bool props_;
};

class CoalesceFn : public ScalarFunction {
 public:
  const char* name() const override { return "coalesce"; }
  ScalarReturnOutcome lower_return(const std::vector<AnalyzedExpr>& a, const ProjectionScope&,
                                   const std::optional<std::string>&) const override {
    if (a.empty()) return err("coalesce() expects at least 1 argument");
    return NotHandled{};
  }
  ScalarWhereOutcome lower_where(const std::vector<AnalyzedExpr>& a, const WhereRewriteContext&) const override {
    if (a.empty()) return err("coalesce() expects at least 1 argument");
    // Folding needs every argument to be a literal. coalesce(null, 3, 5) becomes 3 and
    // coalesce(null, null) becomes null, but coalesce(null, 3, n.x) is declined whole, although
    // its second argument already settles it.
    for (const auto& x : a)
      if (!std::holds_alternative<ValueE>(x.v)) return NotHandled{};
    for (const auto& x : a)
      if (!ir::prim_is_null(std::get<ValueE>(x.v).value)) return x;
    return make_value(ir::prim_null());
  }
};

// ---- aggregates ------------------------------------------------------------

class SimpleAgg : public AggregateFunction {
 public:
  SimpleAgg(const char* n, AggKind k, const char* arity_msg, const char* alias_fmt)
      : n_(n), k_(k), msg_(arity_msg), fmt_(alias_fmt) {}
  const char* name() const override { return n_; }
  Result<AggItem, std::string> lower_aggregate(const std::vector<AnalyzedExpr>& a, bool distinct,
                                               const std::optional<std::string>& alias,
                                               const ProjectionScope& s) const override {
    if (a.size() != 1) return make_err(std::string(msg_));
    auto arg = DALQ_TRY(lower_aggregate_argument(a[0], s));
    // The label from lower_aggregate_argument completes the default name: sum(n.age) becomes
    // sum_age, sum(n.age + 1) becomes sum_expr, and collect(nodes(p)) becomes collect_nodes(p). An
    // alias replaces the whole name, prefix included.
    std::string name = alias ? *alias : std::string(fmt_) + arg.second;
    return AggItem{k_, std::move(arg.first), std::nullopt, distinct, std::move(name)};
  }

 private:
  const char* n_;
  AggKind k_;
  const char* msg_;
  const char* fmt_;  // prefix of the default alias, the label follows
};

// The default name is count whatever the argument, so the label that lower_aggregate_argument
// returns is dropped here. An empty argument list means the same as a star.
class CountAgg : public AggregateFunction {
 public:
  const char* name() const override { return "count"; }
  Result<AggItem, std::string> lower_aggregate(const std::vector<AnalyzedExpr>& a, bool distinct,
                                               const std::optional<std::string>& alias,
                                               const ProjectionScope& s) const override {
    if (a.size() > 1) return make_err(std::string("count() expects 0 or 1 argument"));
    std::string name = alias ? *alias : std::string("count");
    if (a.empty()) return AggItem{AggKind::Count, AggArg::Star{}, std::nullopt, distinct, std::move(name)};
    if (const std::string* v = bare_var(a[0])) {
      // The star arrives as a bare variable named *. It has to be caught before
      // lower_aggregate_argument, which would find it in no slot map and turn it into an ordinary
      // variable expression.
      if (*v == "*") return AggItem{AggKind::Count, AggArg::Star{}, std::nullopt, distinct, std::move(name)};
      if (auto p = ir::slot_of(s.path_vars, *v))
        return AggItem{AggKind::Count, AggArg::Path{*p}, std::nullopt, distinct, std::move(name)};
    }
    auto arg = DALQ_TRY(lower_aggregate_argument(a[0], s));
    return AggItem{AggKind::Count, std::move(arg.first), std::nullopt, distinct, std::move(name)};
  }
};

class PercentileAgg : public AggregateFunction {
 public:
  PercentileAgg(const char* n, AggKind k) : n_(n), k_(k) {}
  const char* name() const override { return n_; }
  Result<AggItem, std::string> lower_aggregate(const std::vector<AnalyzedExpr>& a, bool distinct,
                                               const std::optional<std::string>& alias,
                                               const ProjectionScope& s) const override {
    // n_ goes along so that messages and default names use the entry's own spelling, however the
    // query wrote the call.
    return lower_percentile_arguments(k_, n_, a, distinct, alias, s);
  }

 private:
  const char* n_;
  AggKind k_;
};

// Catalogues store pointers to these members, so the struct must stay where it is once built. A
// new member is not callable until build_function_catalogue also lists it.
struct Entries {
  IdFn id;
  TypeFn type;
  LengthFn length;
  PathListFn nodes{false};
  PathListFn relationships{true};
  CoalesceFn coalesce;
  Plain ceil{"ceil"}, round{"round"}, to_integer{"toInteger"}, to_float{"toFloat"}, to_boolean{"toBoolean"},
      to_string{"toString"}, lower{"lower"}, trim{"trim"}, rand{"rand"};
  Counted substring{"substring", 2, 3, "substring() expects 2 or 3 arguments"};
  Counted sqrt{"sqrt", 1, 1, "sqrt() expects exactly 1 argument"};
  Counted cosine{"vector.similarity.cosine", 2, 2, "vector.similarity.cosine() expects exactly 2 arguments"};
  Counted head{"head", 1, 1, "head() expects exactly 1 argument"};
  Counted last{"last", 1, 1, "last() expects exactly 1 argument"};
  Counted tail{"tail", 1, 1, "tail() expects exactly 1 argument"};
  Counted reverse{"reverse", 1, 1, "reverse() expects exactly 1 argument"};
  LabelsFn labels;
  EntityMapFn properties{true};
  EntityMapFn keys{false};

  CountAgg count;
  SimpleAgg sum{"sum", AggKind::Sum, "sum() expects 1 argument", "sum_"};
  SimpleAgg avg{"avg", AggKind::Avg, "avg() expects 1 argument", "avg_"};
  SimpleAgg min{"min", AggKind::Min, "min() expects 1 argument", "min_"};
  SimpleAgg max{"max", AggKind::Max, "max() expects 1 argument", "max_"};
  SimpleAgg collect{"collect", AggKind::Collect, "collect() expects 1 argument", "collect_"};
  PercentileAgg percentile_disc{"percentileDisc", AggKind::PercentileDisc};
  PercentileAgg percentile_cont{"percentileCont", AggKind::PercentileCont};
};

// The entries exist once for the process; catalogues only refer to them.
const Entries& entries() {
  // Built on the first call; the language makes concurrent first callers wait until it is
  // complete. After that it is const and shared by every catalogue.
  static const Entries e;
  return e;
}

}  // namespace

std::unique_ptr<FunctionCatalogue> build_function_catalogue() {
  const Entries& e = entries();
  auto c = std::make_unique<FunctionCatalogue>();
  const ScalarFunction* scalars[] = {&e.id,         &e.type,     &e.length,     &e.nodes,      &e.relationships,
                                     &e.coalesce,   &e.ceil,     &e.round,      &e.to_integer, &e.to_float,
                                     &e.to_boolean, &e.to_string, &e.lower,     &e.trim,       &e.substring,
                                     &e.rand,       &e.sqrt,     &e.cosine,     &e.head,       &e.last,
                                     &e.tail,       &e.reverse,  &e.labels,     &e.properties, &e.keys};
  // Keys are stored in lower case and both lookups lower the name they are given, so toInteger and
  // TOINTEGER reach the same entry. Without this step a mixed-case entry such as toInteger could
  // not be found.
  for (const ScalarFunction* f : scalars) c->scalars.emplace(ascii_lower(f->name()), f);
  // scan_aggregates recognises aggregates through this table too. An aggregate added here counts
  // as sensitive to duplicate rows unless it is called with DISTINCT or is named min or max.
  const AggregateFunction* aggs[] = {&e.count, &e.sum,     &e.avg,             &e.min,
                                     &e.max,   &e.collect, &e.percentile_disc, &e.percentile_cont};
  for (const AggregateFunction* f : aggs) c->aggregates.emplace(ascii_lower(f->name()), f);
  return c;
}

// Null means the name is no scalar entry. The result points into the shared entries and must not
// be deleted.
const ScalarFunction* lookup_scalar_function(const FunctionCatalogue& c, const std::string& name) {
  auto it = c.scalars.find(ascii_lower(name));
  return it == c.scalars.end() ? nullptr : it->second;
}

// Null is an ordinary answer here: scan_aggregates uses it to tell other calls apart and then
// searches their arguments.
const AggregateFunction* lookup_aggregate_function(const FunctionCatalogue& c, const std::string& name) {
  auto it = c.aggregates.find(ascii_lower(name));
  return it == c.aggregates.end() ? nullptr : it->second;
}

// Only node and relationship names are handed on. paths stays empty and return_items stays false,
// so lower_expr is not told about path variables; lower_aggregate_argument therefore deals with
// the direct path forms before it comes here.
Result<ir::SymExpr, EngineError> lower_aggregate_arg_expr(const AnalyzedExpr& arg, const ProjectionScope& scope) {
  LoweringScope ls;
  for (const auto& [k, v] : scope.node_vars) ls.nodes.insert(k);
  for (const auto& [k, v] : scope.rel_vars) ls.rels.insert(k);
  return lower_expr(arg, ls);
}

namespace {
// startNode(x) or endNode(x): a property of it is read like any expression's.
bool is_endpoint_call(const AnalyzedExpr& e) {
  const auto* f = std::get_if<FunctionE>(&e.v);
  return f && !f->distinct && (ascii_iequals(f->name, "startNode") || ascii_iequals(f->name, "endNode"));
}
}  // namespace

// Returns the argument together with a label for default names. Cases run from the most direct to
// the most general: a bare variable, a path function, a property, then any expression. The early
// cases keep slots in the result, which the expression form does not.
Result<std::pair<AggArg, std::string>, std::string> lower_aggregate_argument(const AnalyzedExpr& arg,
                                                                           const ProjectionScope& s) {
  using P = std::pair<AggArg, std::string>;
  if (const std::string* v = bare_var(arg)) {
    if (auto p = ir::slot_of(s.path_vars, *v)) return P{AggArg::Path{*p}, *v};
    if (auto n = ir::slot_of(s.node_vars, *v)) return P{AggArg::NodeId{*n}, *v};
    if (auto r = ir::slot_of(s.rel_vars, *v)) return P{AggArg::EdgeId{*r}, *v};
    // A bare name found in no map is not an error here, it stays a variable expression. A property
    // of such a name is refused further down as an unknown variable.
    return P{AggArg::Expr{E{E::Var{*v}}}, *v};
  }
  if (const auto* f = std::get_if<FunctionE>(&arg.v); f && !f->distinct) {
    bool is_nodes = ascii_iequals(f->name, "nodes"), is_rels = ascii_iequals(f->name, "relationships");
    if (is_nodes || is_rels) {
      if (f->args.size() != 1)
        return make_err(std::string(is_nodes ? "nodes() expects exactly 1 argument"
                                             : "relationships() expects exactly 1 argument"));
      // When the argument is not a bare variable, or is a name in no map, neither branch returns
      // and nodes(...) falls through to the general lowering at the end. length() below is
      // stricter and accepts only a known path variable.
      if (const std::string* v = bare_var(f->args[0])) {
        if (auto p = ir::slot_of(s.path_vars, *v)) {
          if (is_nodes) return P{AggArg::PathNodes{*p}, "nodes(" + *v + ")"};
          return P{AggArg::PathRels{*p}, "relationships(" + *v + ")"};
        }
        if (ir::slot_of(s.node_vars, *v) || ir::slot_of(s.rel_vars, *v))
          return make_err(std::string(is_nodes ? "nodes() arg must be a path variable"
                                               : "relationships() arg must be a path variable"));
      }
    } else if (ascii_iequals(f->name, "length")) {
      if (f->args.size() != 1) return make_err(std::string("length() expects exactly 1 argument"));
      const std::string* v = bare_var(f->args[0]);
      if (!v) return make_err(std::string("length() arg must be a path variable"));
      auto p = ir::slot_of(s.path_vars, *v);
      if (!p) return make_err("length(): unknown path " + *v);
      return P{AggArg::PathLength{*p}, "length(" + *v + ")"};
    }
  }
  if (const auto* g = std::get_if<GeneralOpE>(&arg.v)) {
    // startNode(r).name has a call as its base and would fail the bare variable test below.
    // Skipping this branch sends it to the general lowering instead.
    if (const auto* pa = std::get_if<GeneralOp::PropertyAccess>(&g->op.op); pa && !is_endpoint_call(*pa->base)) {
      const std::string* base = bare_var(*pa->base);
      if (!base) return make_err(std::string("agg arg lhs must be variable"));
      // The key must be known while lowering, as a string literal or a bare name. It alone is the
      // label, so n.age and m.age both give age.
      auto key = expr_static_name(*pa->key);
      if (!key) return make_err(std::string("agg arg rhs must be identifier or string"));
      if (auto n = ir::slot_of(s.node_vars, *base)) return P{AggArg::NodeProp{*n, *key}, *key};
      if (auto r = ir::slot_of(s.rel_vars, *base)) return P{AggArg::EdgeProp{*r, *key}, *key};
      return make_err("unknown variable " + *base);
    }
  }
  auto lowered = lower_aggregate_arg_expr(arg, s);
  // Aggregate lowering reports plain strings, so the engine error is flattened to its display
  // text, with a prefix that says where it arose.
  if (!lowered.ok()) return make_err("unsupported aggregate argument: " + lowered.error().display());
  return P{AggArg::Expr{std::move(lowered).value()}, "expr"};
}

// percentileCont(n.age, 0.5) gives the node property as its argument, 0.5 as the extra expression
// that the other aggregates leave empty, and the name percentileCont_age. DISTINCT is refused
// first, which is why the item below is built with false.
Result<AggItem, std::string> lower_percentile_arguments(AggKind kind, const char* canonical,
                                                      const std::vector<AnalyzedExpr>& args, bool distinct,
                                                      const std::optional<std::string>& alias,
                                                      const ProjectionScope& scope) {
  std::string name(canonical);
  if (distinct) return make_err(name + "(DISTINCT ...) is not supported");
  if (args.size() != 2) return make_err(name + "() expects 2 arguments");
  auto value = DALQ_TRY(lower_aggregate_argument(args[0], scope));
  // The percentile goes straight to the expression lowering because its place in the item takes an
  // expression, not an AggArg. A path function or a bare variable gets no special form here.
  auto pct = lower_aggregate_arg_expr(args[1], scope);
  if (!pct.ok()) return make_err("unsupported percentile argument: " + pct.error().display());
  std::string out_alias = alias ? *alias : name + "_" + value.second;
  return AggItem{kind, std::move(value.first), std::optional<E>(std::move(pct).value()), false, std::move(out_alias)};
}

}  // namespace dalq::lower
