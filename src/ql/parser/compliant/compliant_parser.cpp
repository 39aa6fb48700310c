#include "ql/parser/compliant/compliant_parser.h"

#include "ql/parser/compliant/compliant_grammar.h"

namespace dalq {

namespace {

// The run's error list: the best failure, or, when a failed run recorded
// none, an ExpectedFound with nothing expected or found at the stop position.
std::vector<GrammarError> run_errors(grammar::ParseMachinery& m) {
  std::vector<GrammarError> errors;
  if (m.best()) {
    errors.push_back(std::move(m.best()->error));
  } else {
    errors.push_back(GrammarError{ExpectedFound{{}, std::nullopt, TokenSpan{m.pos(), m.pos()}}});
  }
  return errors;
}

template <class T, class F>
std::variant<T, GrammarError> run_piece(const std::vector<Token>& tokens, F&& rule) {
  grammar::CompliantGrammar g(tokens);
  auto v = rule(g);
  if (v && g.at_end()) return std::move(*v);
  if (v) g.fail_end_expected(g.pos());
  return std::move(run_errors(g).front());
}

}  // namespace

CompliantParseResult CompliantParser::run(const std::vector<Token>& tokens) const {
  // Most texts parse: read them quietly first, and read a failing one again
  // with its failures recorded.
  {
    grammar::CompliantGrammar quiet(tokens);
    quiet.keep_no_failures();
    if (auto stmts = quiet.statement_list()) return std::move(*stmts);
  }
  grammar::CompliantGrammar g(tokens);
  auto stmts = g.statement_list();
  if (stmts) return std::move(*stmts);
  return run_errors(g);
}

std::unique_ptr<CompliantParser> ql_build_compliant_parser() { return std::make_unique<CompliantParser>(); }

const CompliantParser& thread_compliant_parser() {
  thread_local std::unique_ptr<CompliantParser> parser = ql_build_compliant_parser();
  return *parser;
}

CompliantParseResult run_compliant_parser(const std::vector<Token>& tokens) {
  return thread_compliant_parser().run(tokens);
}

std::variant<ParsedExpr, GrammarError> parse_expression_only(const std::vector<Token>& tokens) {
  return run_piece<ParsedExpr>(tokens, [](grammar::CompliantGrammar& g) { return g.expression(); });
}

std::variant<PropertyType, GrammarError> parse_property_type_only(const std::vector<Token>& tokens) {
  return run_piece<PropertyType>(tokens, [](grammar::CompliantGrammar& g) { return g.property_type(); });
}

}  // namespace dalq
