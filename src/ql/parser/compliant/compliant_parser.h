// The compliant (strict) parser: token list -> parsed statements, or the
// furthest failure as a GrammarError chain.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "ql/parse_tree.h"
#include "ql/parser/grammar_error.h"
#include "ql/token.h"

namespace dalq {

// Statements in text order, or the run's errors (in practice exactly one:
// the best failure, an InRule chain or a plain failure).
using CompliantParseResult = std::variant<std::vector<ParsedStatement>, std::vector<GrammarError>>;

// The compliant parser object. Immutable after construction; all parse state
// lives in the run. Kept per thread.
class CompliantParser {
 public:
  CompliantParseResult run(const std::vector<Token>& tokens) const;
};

std::unique_ptr<CompliantParser> ql_build_compliant_parser();
// The calling thread's compliant parser, built on first use.
const CompliantParser& thread_compliant_parser();

// Runs the thread's compliant parser over the token list.
CompliantParseResult run_compliant_parser(const std::vector<Token>& tokens);

// Pieces of the grammar run on their own over a token list (the whole list
// must be consumed), for tests and tools: an expression, a property type.
std::variant<ParsedExpr, GrammarError> parse_expression_only(const std::vector<Token>& tokens);
std::variant<PropertyType, GrammarError> parse_property_type_only(const std::vector<Token>& tokens);

// While one lives, the calling thread's parses read every element of a list
// or map literal through the operator levels, constant ones included: the
// reference that the direct read of constant elements is checked against.
class ConstantElementsByDescent {
 public:
  ConstantElementsByDescent();
  ~ConstantElementsByDescent();
  ConstantElementsByDescent(const ConstantElementsByDescent&) = delete;
  ConstantElementsByDescent& operator=(const ConstantElementsByDescent&) = delete;

 private:
  bool was_;
};

}  // namespace dalq
