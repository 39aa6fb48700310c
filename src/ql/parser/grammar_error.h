// Failure values of the parsers over the token list.
//
// A failed compliant parse ends in a chain of InRule errors (each a grammar
// rule that was being tried, with the token span it covered) down to one
// ExpectedFound (a token test failed) or ExpectedKind (a composite token kind
// was expected). GrammarInternal carries a front-end fault instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ql/front_end_fault.h"
#include "ql/token.h"

namespace dalq {

struct ExpectedItem {
  enum class Kind : uint8_t {
    EndOfInput = 0,  // the end of the token list was expected
    Label = 1,       // `label` was expected
    OtherToken = 2,  // some token other than the one found
    AnyToken = 3,    // any token (found: the end of input)
  };
  Kind kind = Kind::OtherToken;
  ExpectedLabel label;
  friend bool operator==(const ExpectedItem&, const ExpectedItem&) = default;
};

struct GrammarError;

struct ExpectedFound {
  std::vector<ExpectedItem> expected;
  std::optional<Token> found;  // absent at the end of input
  TokenSpan span;
};

// The inner error is shared and never changed once made: the parser keeps
// failures of rules it has tried (so that a rule is not tried twice at one
// position), and copying such a chain must not copy its whole depth.
struct InRule {
  std::shared_ptr<const GrammarError> inner;
  TokenSpan span;  // from where the rule started to where the input had reached
  GrammarRule rule = GrammarRule::Statement;
};

struct ExpectedKind {
  TokenKind kind;
  TokenSpan span;
};

struct GrammarInternal {
  FrontEndFault fault = FrontEndFault::PunctGroupDelimiterInfoMissing;
  TokenSpan span;
};

struct GrammarError {
  std::variant<ExpectedFound, InRule, ExpectedKind, GrammarInternal> v;

  // Only ExpectedFound is a plain failure in the furthest-failure rules.
  bool is_plain() const { return v.index() == 0; }
};

// A shared inner error; releasing a chain thousands of rules deep goes
// through the stack guard.
std::shared_ptr<const GrammarError> share_error(GrammarError e);

}  // namespace dalq
