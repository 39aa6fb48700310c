// Problems found while analysing a statement. Most are raised on the
// analyzer context and sorted at the end into fatal reports (the statement
// fails) and notes (kept beside the result, never shown to the caller).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql/analyzer/analyzed_tree.h"
#include "ql/front_end_fault.h"
#include "ql/reports.h"
#include "ql/token.h"
#include "types/result.h"

namespace dalq {

enum class AnalysisErrorKind : uint8_t {
  NoSuchVariable = 0,
  IllegallyShadowing = 1,
  TypeMismatch = 2,
  IntegerDivisionByZero = 3,
  IntegerModuloByZero = 4,
  RealDivideByZero = 5,
  RealModuloByZero = 6,
  IntegerNumericOverflow = 7,
  RealNumericOverflow = 8,
  DuplicateMapKey = 9,
  IndexVariableMismatch = 10,
  VectorCachePolicyNeedsEmbedder = 11,
  ConstraintVariableMismatch = 12,
  InvalidRange = 13,
  InvalidRelationshipDirection = 14,
  InvalidBareDots = 15,
  InvalidRegularExpression = 16,  // `name` holds what is wrong with the pattern
  WrongForm = 17,                 // `name` holds the whole message
};

struct AnalysisError {
  AnalysisErrorKind kind = AnalysisErrorKind::NoSuchVariable;
  std::string name;               // NoSuchVariable, IllegallyShadowing; the text of InvalidRegularExpression, WrongForm
  std::optional<TokenSpan> span;  // the use, declaration, expression or key
  std::vector<InferredType> expected;  // TypeMismatch
  InferredType found;                  // TypeMismatch
};

// Notes never fail a statement; every other kind does.
bool analysis_error_is_fatal(AnalysisErrorKind k);
std::string analysis_error_text(const AnalysisError& e);

// A non-fatal analysis error with the tokens it is about. Notes are never
// shown, so their lines and columns are not counted.
struct AnalysisNote {
  std::string message;
  std::optional<TokenSpan> span;
};

// A note, or (for a fatal kind) a Message report; a fault of the span table
// is an internal fault.
using AnalysisErrorOutcome = std::variant<AnalysisNote, QueryReport>;
Result<AnalysisErrorOutcome, FrontEndFault> analysis_error_report(const AnalysisError& e, std::string_view text,
                                                                  const TokenSpans& spans);

// What stops a statement's analysis at once: a conversion error (reported)
// or a broken invariant (internal fault).
using AnalysisStop = std::variant<ConversionError, FrontEndFault>;

// Result of analysing one statement.
struct StatementSuccess {
  AnalyzedStatement statement;
  std::vector<AnalysisNote> notes;
};
struct StatementReports {
  std::vector<QueryReport> reports;
  std::vector<AnalysisNote> notes;
};
using StatementOutcome = std::variant<StatementSuccess, StatementReports, FrontEndFault>;

// Sorts the accumulated errors into notes and fatal reports and decides the
// statement's outcome; `stop` is the error that ended the analysis early.
StatementOutcome finish_statement(const std::vector<AnalysisError>& errors,
                                  std::optional<AnalysisStop> stop,
                                  std::optional<AnalyzedStatement> statement,
                                  std::string_view text, const TokenSpans& spans);

}  // namespace dalq
