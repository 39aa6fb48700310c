// Rules of the diagnostic parser over the compliant grammar's machinery. Each
// instance reads one input: the whole token list or a slice of it copied out,
// so that a nested rule sees the slice as its whole input; the caller moves
// the nested findings back to outer positions.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "ql/parser/compliant/compliant_grammar.h"
#include "ql/parser/diagnostic/syntax_error.h"

namespace dalq::diagnostic {

using Outcome = std::optional<DiagnosticOutcome>;

// The token tests the clause rules share as link separators and stops.
inline bool is_as(const Token& t) { return t.is_keyword(Keyword::As); }
inline bool is_comma(const Token& t) { return t.is_punct(PunctKind::Comma); }
inline bool is_where(const Token& t) { return t.is_keyword(Keyword::Where); }

// The expected-label number of an expression.
inline constexpr uint32_t kLabelExpression = 52;

enum class StatementKind : uint8_t {
  CreateIndex,
  CreateConstraint,
  DropIndex,
  DropConstraint,
  Analyze,
  Pragma,
  Explain,
  Query,
};

// Kinds of clause that the compliant clause rules read, for the order checks.
enum class ClauseKind : uint8_t { Reading = 0, Updating = 1, With = 2, Return = 3 };
struct ClauseSummary {
  ClauseKind kind = ClauseKind::Reading;
  uint8_t detail = 0;
  TokenSpan span;
};

// The item before a later finding of a link chain.
struct Anchor {
  ExpectedLabel label;
  TokenSpan span;
  SyntaxKind context = SyntaxKind::Statement;
};

// What one link (or a chain so far) yields: Clean, findings after which the
// chain reads on (contained), or findings that stop it (uncontained).
struct LinkOutcome {
  enum class Kind : uint8_t { Clean, Contained, Uncontained };
  Kind kind = Kind::Clean;
  SyntaxErrorList errors;
  Anchor anchor;
};

enum class LinkMode : uint8_t { Probe = 0, Fill = 1 };

class DiagnosticGrammar : public grammar::CompliantGrammar {
 public:
  explicit DiagnosticGrammar(const std::vector<Token>& tokens) : CompliantGrammar(tokens) {}
  using Rule = Outcome (DiagnosticGrammar::*)();

  // Set when a rule met input whose diagnosis is not built yet: the run's
  // findings would not be the whole story, so the run counts for nothing.
  // Nested slices share their parent's flag.
  bool gave_up() const { return run_->gave_up; }
  Outcome give_up() {
    run_->gave_up = true;
    return std::nullopt;
  }

  // The whole input: the statement list, then the end of input.
  Outcome diagnostic_top();

  // statements
  Outcome statement_list();
  Outcome diagnostic_statement();
  // A statement kind, or the findings of a keyword suggestion.
  std::optional<std::variant<StatementKind, SyntaxErrorList>> statement_kind();
  Outcome malformed_command(StatementKind k);
  Outcome diagnostic_query_statement();
  // Keyword suggestion at statement level: a near miss, or Malformed over
  // the one token examined; fails only at the end of input.
  std::optional<SyntaxErrorList> statement_keyword_suggestion(std::initializer_list<std::string_view> cands);

  // queries
  Outcome diagnostic_query();
  Outcome union_split_query();
  Outcome trailing_union_check();
  Outcome query_part();
  Outcome clause_order_check();
  Outcome clause_slices();
  Outcome diagnose_clause();
  std::optional<ClauseSummary> clause_summary();
  DiagnosticOutcome check_clause_order(const std::vector<ClauseSummary>& s);

  // expressions
  Outcome diagnostic_operator();
  Outcome diagnostic_expression();
  Outcome diagnostic_atom();
  // EXISTS { MATCH ... } without RETURN from the current position on.
  Outcome exists_without_return();
  Outcome operator_diagnostics();
  bool valid_expression();  // the compliant Expression rule, result dropped

  // link chains: a link reads one part after the anchor the chain so far
  // hands on; a part is any rule over this grammar
  using PartFn = Outcome (*)(DiagnosticGrammar&);
  struct LinkSpec {
    ExpectedLabel label;
    bool (*skip_except)(const Token&) = nullptr;  // skip slice: units other than these
    LinkMode mode = LinkMode::Fill;
    bool optional = false;
    // The context of the anchor handed on, when the part is a chain of its
    // own that hands on its own context.
    std::optional<SyntaxKind> anchor_context;
  };
  // Nothing when the link fails (its skip slice is only partly read).
  std::optional<LinkOutcome> link(const LinkOutcome& prev, const LinkSpec& spec, PartFn part);
  static LinkOutcome merge_clause_errors(LinkOutcome left, LinkOutcome right);
  // A chain keyword `k` then `links`; with the first-link fallback a chain
  // that fails becomes Malformed over what follows the keyword.
  Outcome chain(Keyword k, SyntaxKind ctx, std::initializer_list<std::pair<LinkSpec, PartFn>> links,
                bool first_link_fallback);
  Outcome keyword_link(Keyword k);
  Outcome identifier_part();
  // Set by a part whose findings stop the chain after it (uncontained).
  bool part_uncontained_ = false;
  Outcome unwind_chain();
  Outcome return_chain();
  Outcome call_chain();
  Outcome with_chain();
  // CALL { query } and FOREACH (variable IN list | clauses): their insides
  // diagnosed as a query and as clauses of their own.
  Outcome call_subquery_diagnostics();
  Outcome foreach_diagnostics();

  // atoms and patterns
  std::optional<uint32_t> group_close(uint32_t open) const;  // index of the closer
  Outcome map_literal_diagnostics(Rule entry);
  Outcome map_entry_expression();
  Outcome map_entry_operator();
  Outcome map_entry(Rule value);
  Outcome list_literal_diagnostics();
  Outcome case_diagnostics();
  Outcome node_pattern_diagnostics();
  Outcome node_pattern_inside();
  Outcome pattern_part();
  Outcome pattern_item();
  Outcome pattern_list();
  Outcome match_diagnostics();
  Outcome create_chain();

  // projections of WITH and RETURN
  Outcome diagnostic_projection();
  Outcome projection_items_rule();
  Outcome projection_first_item();
  Outcome projection_later_item();
  Outcome projection_item_rule();
  Outcome projection_tail_rule();
  Outcome tail_order_check();
  Outcome tail_slices();
  Outcome tail_slice_rule();
  Outcome order_by_diagnosis();
  Outcome sort_item_rule();
  std::optional<std::pair<uint8_t, TokenSpan>> tail_item();
  Outcome delete_diagnostics();
  // A separated list of item slices (units other than the separator), each
  // diagnosed by `item`, with leading/repeating/trailing separator findings;
  // `empty` tells that neither an item nor a leading run was read.
  Outcome separated_list(bool (*is_sep)(const Token&), ExpectedLabel sep, SyntaxKind ctx, Rule item, bool* empty,
                         Rule first_item = nullptr);

  // clauses
  Outcome malformed_keyword_clause(Keyword k, SyntaxKind ctx);
  Outcome missing_follow_keyword(Keyword lead, Keyword follow, SyntaxKind ctx);
  Outcome clause_keyword_suggestion();

  // skip units
  bool bracket_group();
  bool skip_unit_except(bool (*excluded)(const Token&));
  bool clause_start();
  bool clause_skip_unit();
  std::optional<Keyword> peek_keyword() const;

  // Runs `rule` over [s, e) as its whole input; it must read it all. The
  // findings come back in outer positions and the position moves to e.
  Outcome nested(uint32_t s, uint32_t e, Rule rule);
  Outcome nested_fn(uint32_t s, uint32_t e, Outcome (*rule)(DiagnosticGrammar&));

 private:
  // State of one run shared by all nested slices. Slices are copied out, so
  // their nesting depth and the tokens held by the open copies are bounded;
  // past the bounds the run gives up rather than exhaust the stack or memory.
  struct RunState {
    bool gave_up = false;
    uint32_t depth = 0;
    uint64_t copied = 0;       // tokens copied into slices so far
    uint64_t copy_budget = 0;  // 0: set from the first input's size
  };
  static constexpr uint32_t kMaxSliceDepth = 96;
  // Each slice is re-read by the compliant rules, so the tokens copied into
  // slices measure the run's work; deep nesting would make it quadratic.
  bool take_slice(uint32_t s, uint32_t e);
  // Copies [s, e) out and runs `rule` over it as a child grammar.
  template <class F>
  Outcome run_slice(uint32_t s, uint32_t e, F&& rule);
  RunState own_run_;
  RunState* run_ = &own_run_;
};

}  // namespace dalq::diagnostic
