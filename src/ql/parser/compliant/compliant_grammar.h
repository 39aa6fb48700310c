// The compliant grammar as rule functions over the parse machinery. One
// instance parses one token list; the rules themselves carry no state beyond
// the machinery's position and best failure.
#pragma once

#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ql/parse_tree.h"
#include "ql/parser/parse_machinery.h"

namespace dalq::grammar {

// The arrow forms of a relationship, in the order the rules try them: both
// heads, the left head, the right head, none. A form with a head is tried
// before the one without, so "-[r]->" is never read as "-[r]-" followed by a
// stray ">". Relationship patterns and the relationship patterns of commands
// both read their arrows in this order.
struct ArrowForm {
  bool left, right;
  RelationshipDirection dir;
};
inline constexpr ArrowForm kArrowForms[] = {
    {true, true, RelationshipDirection::Both},
    {true, false, RelationshipDirection::Left},
    {false, true, RelationshipDirection::Right},
    {false, false, RelationshipDirection::Undirected},
};

class CompliantGrammar : public ParseMachinery {
 public:
  using ParseMachinery::ParseMachinery;

  // The whole compliant parser: statements separated by ";", an optional
  // trailing ";", then the end of input.
  std::optional<std::vector<ParsedStatement>> statement_list();

  // Rules also used on their own.
  std::optional<ParsedStatement> statement();
  std::optional<ParsedExpr> expression();
  std::optional<PropertyType> property_type();

  // List helpers (repetition and separated-list rules of the machinery).
  template <class T, class Item, class Sep>
  std::optional<std::vector<T>> sep_list(Item&& item, Sep&& sep, std::size_t min, bool leading,
                                         bool trailing);
  template <class T, class Item>
  std::optional<std::vector<T>> comma_list(Item&& item, std::size_t min);
  template <class T, class Item>
  std::vector<T> repeat(Item&& item);

  // The remaining rules are public so that another grammar built over the
  // same machinery (the diagnostic parser) can reuse them as they are.

  // statements
  std::optional<ParsedStatement> explain();
  std::optional<ParsedStatement> pragma();
  std::optional<PragmaArgument> pragma_value();

  // commands
  std::optional<ParsedCommand> command();
  std::optional<ParsedCommand> create_command();
  std::optional<ParsedCommand> drop_command();
  std::optional<ParsedCommand> show_command();
  struct Preamble {
    std::optional<NameOrParameter> name;
    bool if_not_exists = false;
  };
  std::optional<Preamble> preamble();
  std::optional<NameOrParameter> name_or_parameter();
  bool if_not_exists();
  bool if_exists();
  std::optional<CommandPattern> command_pattern();
  std::optional<IndexPattern> index_pattern();
  std::optional<std::vector<PropertyRef>> property_list();
  std::optional<PropertyRef> property_ref(bool allow_star);
  std::optional<std::vector<PropertyRef>> index_property_list();
  std::optional<std::vector<OptionEntry>> option_entries();
  std::optional<OptionValue> option_value();
  std::optional<ConstraintBody> constraint_body();
  std::optional<ConstraintKind> constraint_kind();
  ConstraintEntity constraint_entity();

  // property types
  std::optional<PropertyTypePart> type_part();
  std::optional<PropertyTypeAtom> type_atom();
  std::optional<PropertyTypeAtom> type_atom_any();
  std::optional<PropertyTypeAtom> type_simple_atom();
  std::optional<PropertyTypeAtom> type_named_atom();
  bool type_nullability();
  std::optional<PropertyType> angled_type();

  // queries
  std::optional<ParsedQuery> query();
  std::optional<ParsedRegularQuery> regular_query();
  std::optional<ParsedSingleQuery> single_query();
  std::optional<ParsedMultiPartQuery> multi_part_query();
  std::optional<ParsedSinglePartQuery> single_part_query();
  std::optional<ParsedWithClause> with_clause();
  std::optional<ParsedProjection> return_part();
  std::optional<ParsedStandaloneCall> standalone_call_body();
  std::optional<DottedName> dotted_name();
  std::optional<std::vector<ParsedExpr>> argument_list(bool allow_distinct, bool* distinct);
  std::optional<ParsedProcedureInvocation> explicit_invocation();
  std::optional<YieldItem> yield_item();
  std::optional<ParsedInQueryYield> yield_items_with_where();
  std::optional<ParsedExpr> where_part();

  // clauses
  std::optional<ParsedReadingClause> reading_clause();
  std::optional<ParsedUpdatingClause> updating_clause();
  std::optional<ParsedCallSubquery> call_subquery();
  std::optional<ParsedCallSubquery> call_subquery_here();
  std::optional<ParsedForeach> foreach_clause();
  std::optional<ParsedForeach> foreach_clause_here();
  std::optional<ParsedSet> set_clause();
  std::optional<ParsedSetItem> set_item();
  std::optional<ParsedRemoveItem> remove_item();
  std::optional<std::vector<SpannedName>> node_labels();

  // projections
  std::optional<ParsedProjection> projection_body();
  std::optional<ParsedProjectionItem> projection_item();
  std::optional<ParsedSortItem> sort_item();

  // expressions
  using Level = std::optional<ParsedExpr> (CompliantGrammar::*)();
  std::optional<ParsedExpr> keyword_level(Keyword word, InfixOperator op, Level operand);
  using PunctOp = std::pair<PunctKind, InfixOperator>;
  std::optional<ParsedExpr> punct_level(std::span<const PunctOp> ops, Level operand);
  std::optional<ParsedExpr> or_expr();
  std::optional<ParsedExpr> xor_expr();
  std::optional<ParsedExpr> and_expr();
  std::optional<ParsedExpr> not_expr();
  std::optional<ParsedExpr> comparison_expr();
  std::optional<ParsedExpr> predicate_expr();
  std::optional<ParsedExpr> additive_expr();
  std::optional<ParsedExpr> multiplicative_expr();
  std::optional<ParsedExpr> power_expr();
  std::optional<ParsedExpr> sign_expr();
  std::optional<ParsedExpr> label_expr();
  std::optional<ParsedExpr> suffix_expr();

  // atoms
  std::optional<ParsedAtom> atom();
  std::optional<ParsedAtom> atom_choice();
  std::optional<std::string> parameter();
  std::optional<std::vector<ParsedExpr>> list_literal();
  std::optional<std::vector<ParsedMapEntry>> map_literal();
  std::optional<ParsedExpr> literal_element(PunctKind close);
  std::optional<ParsedExpr> constant_element(PunctKind close);
  std::optional<ParsedCaseExpression> case_expression();
  std::optional<ParsedCaseAlternative> case_alternative();
  enum class CaseTail : uint8_t { NoArm, Failed, Read };
  CaseTail case_tail(ParsedCaseExpression& c);
  std::optional<ParsedFilterExpression> filter_expression();
  std::optional<ParsedListComprehension> list_comprehension();
  std::optional<ParsedPatternComprehension> pattern_comprehension();
  std::optional<ParsedQuantifier> quantifier();
  std::optional<ParsedFunctionInvocation> function_invocation();
  std::optional<ParsedExistentialSubquery> existential_subquery();
  std::optional<ParsedCountSubquery> count_subquery();
  // What EXISTS and COUNT take between their braces, the braces included.
  std::optional<std::variant<ParsedExistsQuery, ParsedExistsPattern>> subquery_body();
  std::optional<ParsedMapProjection> map_projection();
  std::optional<ParsedMapProjectionItem> map_projection_item();
  std::optional<ParsedReduce> reduce_expression();
  std::optional<ParsedPropertyExpression> property_expression();

  // patterns
  std::optional<std::vector<ParsedPathPattern>> pattern();
  std::optional<ParsedPathPattern> pattern_part();
  std::optional<ParsedPatternElement> pattern_element();
  std::optional<ParsedPatternElement> pattern_element_unguarded();
  std::optional<ParsedPatternLink> pattern_chain();
  std::optional<ParsedRelationshipsPattern> relationships_pattern();
  std::optional<ParsedNodePattern> node_pattern();
  std::optional<ParsedProperties> properties();
  std::optional<ParsedRelationshipPattern> relationship_pattern();
  std::optional<ParsedRelationshipDetail> relationship_detail();
  std::optional<std::vector<SpannedName>> relationship_types();
  std::optional<ParsedRangeLiteral> range_literal();

  TokenSpan from(uint32_t start) const { return TokenSpan{start, pos_}; }

  // Whether the token at p opens a "[" group that holds "|" or WHERE at its
  // own level (a comprehension, never a list literal).
  bool bracket_holds_bar_or_where(uint32_t p);

 private:
  std::vector<uint32_t> bar_or_where_groups_;  // sorted group ids
  bool groups_scanned_ = false;
  // Where the rest of a CASE failed, by the position of an arm after the
  // first: the position it failed at and the failure it recorded.
  struct FailedTail {
    uint32_t end = 0;
    std::optional<LocatedError> failure;
  };
  std::unordered_map<uint32_t, FailedTail> failed_case_tails_;

  // The reading clauses of a query part, and its updating clauses. A part
  // that turns out not to be the one the grammar tried (no WITH after it, no
  // updating clause, no RETURN) is read again from the same place as the
  // next alternative: its clauses are kept for that one read instead of being
  // parsed twice (a literal list of rows in an UNWIND would be read two or
  // three times, and subqueries nested in such parts once more per level).
  std::vector<ParsedReadingClause> reading_clauses();
  void keep_reading_clauses(uint32_t start, std::vector<ParsedReadingClause>&& clauses);
  std::vector<ParsedUpdatingClause> updating_clauses();
  void keep_updating_clauses(uint32_t start, std::vector<ParsedUpdatingClause>&& clauses);
  // What the last reading of such clauses from `start` gave: where it ended
  // and the failure it left (recorded from a cleared best failure), and the
  // clauses when they are kept for one more read.
  template <class Clause>
  struct ClauseRun {
    uint32_t start = 0;
    uint32_t end = 0;
    bool known = false;
    bool kept = false;
    std::vector<Clause> clauses;
    std::optional<LocatedError> failure;
    QuietFailure quiet;
  };
  template <class Clause, class Read>
  std::vector<Clause> read_clause_run(ClauseRun<Clause>& run, Read read);
  template <class Clause>
  static void keep_clause_run(ClauseRun<Clause>& run, uint32_t start, std::vector<Clause>&& clauses);
  ClauseRun<ParsedReadingClause> reading_run_;
  ClauseRun<ParsedUpdatingClause> updating_run_;
};

// ---- list helpers (rules 6 and 7 of the machinery)

template <class T, class Item, class Sep>
inline std::optional<std::vector<T>> CompliantGrammar::sep_list(Item&& item, Sep&& sep, std::size_t min,
                                                         bool leading, bool trailing) {
  std::vector<T> out;
  for (;;) {
    uint32_t p0 = pos_;
    if (out.empty()) {
      if (leading && !sep()) pos_ = p0;
    } else if (!sep()) {
      pos_ = p0;
      break;
    }
    uint32_t p1 = pos_;
    auto it = item();
    if (!it) {
      if (out.size() < min) {
        pos_ = p0;
        return std::nullopt;
      }
      pos_ = trailing ? p1 : p0;
      break;
    }
    out.push_back(std::move(*it));
  }
  return out;
}

template <class T, class Item>
inline std::optional<std::vector<T>> CompliantGrammar::comma_list(Item&& item, std::size_t min) {
  return sep_list<T>(std::forward<Item>(item), [this] { return punct(PunctKind::Comma); }, min, false,
                     false);
}

template <class T, class Item>
inline std::vector<T> CompliantGrammar::repeat(Item&& item) {
  std::vector<T> out;
  for (;;) {
    uint32_t p = pos_;
    auto it = item();
    if (!it) {
      pos_ = p;
      break;
    }
    out.push_back(std::move(*it));
  }
  return out;
}

}  // namespace dalq::grammar
