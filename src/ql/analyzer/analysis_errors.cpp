/*
 * Turns the problems collected while analysing a statement into its final outcome. Each error is
 * first worded, then becomes either a note or, for a fatal kind, a report with a source position
 * where one can be found. finish_statement runs this over the whole list, adds the conversion
 * error that ended the analysis early, if any, and picks success or reports. A front-end fault at
 * any step replaces the whole outcome, dropping what was gathered so far.
 */
#include "ql/analyzer/analysis_errors.h"

#include <fmt/format.h>

#include "ql/report_render.h"

namespace dalq {

// Names the non-fatal kinds, so a newly added kind fails the statement unless it is listed here.
bool analysis_error_is_fatal(AnalysisErrorKind k) {
  return k != AnalysisErrorKind::NoSuchVariable && k != AnalysisErrorKind::IllegallyShadowing &&
         k != AnalysisErrorKind::TypeMismatch;
}

std::string analysis_error_text(const AnalysisError& e) {
  // There is no default case, which lets compilers warn when a kind lacks its text; the empty
  // string at the end is reached only by a value outside the enum.
  switch (e.kind) {
    case AnalysisErrorKind::NoSuchVariable:
      return fmt::format("No such variable: '{}'", e.name);
    case AnalysisErrorKind::IllegallyShadowing:
      return fmt::format("Illegally shadowing variable '{}'", e.name);
    // The text starts with a line break. With expected types A and B and found type C, its second
    // line reads "expected: [A, B], got: C"; an empty list prints as [].
    case AnalysisErrorKind::TypeMismatch: {
      std::string list = "[";
      for (size_t i = 0; i < e.expected.size(); ++i) {
        if (i) list += ", ";
        list += inferred_type_debug(e.expected[i]);
      }
      list += "]";
      return fmt::format("\nexpected: {}, got: {}", list, inferred_type_debug(e.found));
    }
    case AnalysisErrorKind::IntegerDivisionByZero:
      return "Integer division by zero";
    case AnalysisErrorKind::IntegerModuloByZero:
      return "Integer modulo by zero";
    case AnalysisErrorKind::RealDivideByZero:
      return "Real divide by zero";
    case AnalysisErrorKind::RealModuloByZero:
      return "Real modulo by zero";
    case AnalysisErrorKind::IntegerNumericOverflow:
      return "Integer numeric overflow";
    case AnalysisErrorKind::RealNumericOverflow:
      return "Real numeric overflow";
    case AnalysisErrorKind::DuplicateMapKey:
      return "Duplicate map key";
    case AnalysisErrorKind::IndexVariableMismatch:
      return "The name of the node / relationship variable in command 'CREATE INDEX ...' differs "
             "between definition and when used for property lookup";
    case AnalysisErrorKind::VectorCachePolicyNeedsEmbedder:
      return "CREATE VECTOR INDEX cache_policy other than 'none' requires an embedder; stored "
             "vector indexes use the indexed property as the durable rebuild source";
    case AnalysisErrorKind::ConstraintVariableMismatch:
      return "The name of the node / relationship variable in command 'CREATE CONSTRAINT ...' "
             "differs between definition and when used for property lookup";
    case AnalysisErrorKind::InvalidRange:
      return "Invalid range: the end of the range is less than the start of the range";
    case AnalysisErrorKind::InvalidRelationshipDirection:
      return "Invalid relationship direction";
    case AnalysisErrorKind::InvalidBareDots:
      return "Invalid bare dots";
    case AnalysisErrorKind::InvalidRegularExpression:
      return "Invalid regular expression: " + e.name;
    case AnalysisErrorKind::WrongForm:
      return e.name;
  }
  return "";
}

Result<AnalysisErrorOutcome, FrontEndFault> analysis_error_report(const AnalysisError& e, std::string_view text,
                                                                  const TokenSpans& spans) {
  std::string msg = analysis_error_text(e);
  // Checked ahead of the fatal test, so a reversed span is a fault even for a note. A span from 5
  // to 3 fails, while the empty span from 5 to 5 passes.
  if (e.span && e.span->start > e.span->end) return make_err(FrontEndFault::SpanHadNegativeLength);
  // Notes leave here with their token span as it is, before any position is resolved.
  if (!analysis_error_is_fatal(e.kind)) return AnalysisErrorOutcome{AnalysisNote{std::move(msg), e.span}};
  std::optional<SourceSpan> at;
  if (e.span) {
    // A span that cannot be located is no fault: `at` stays empty and the report carries the
    // message without a position.
    ResolvedSpan r = DALQ_TRY(resolve_report_span(*e.span, text, spans.get()));
    if (r.located) at = r.span;
  }
  return AnalysisErrorOutcome{QueryReport::message(std::move(msg), at)};
}

// When there is no `stop` and no fatal error, `statement` must hold a value, because it is
// dereferenced unchecked at the end.
StatementOutcome finish_statement(const std::vector<AnalysisError>& errors,
                                  std::optional<AnalysisStop> stop,
                                  std::optional<AnalyzedStatement> statement,
                                  std::string_view text, const TokenSpans& spans) {
  if (stop) {
    // A fault outranks everything collected, so the errors are not even looked at.
    if (auto* f = std::get_if<FrontEndFault>(&*stop)) return *f;
  }
  std::vector<QueryReport> fatal;
  std::vector<AnalysisNote> notes;
  // Order is kept within each list. For example, NoSuchVariable followed by IntegerDivisionByZero
  // gives one note and one fatal report, and so StatementReports.
  for (const auto& e : errors) {
    auto r = analysis_error_report(e, text, spans);
    if (!r.ok()) return r.error();
    if (auto* n = std::get_if<AnalysisNote>(&*r))
      notes.push_back(std::move(*n));
    else
      fatal.push_back(std::get<QueryReport>(std::move(*r)));
  }
  if (stop) {
    // A fault has already returned above, so the variant can only hold a ConversionError and
    // std::get cannot throw. Its report goes after the collected ones, and the statement fails
    // even if `errors` was empty.
    auto r = conversion_error_report(std::get<ConversionError>(*stop), text, spans.get());
    if (!r.ok()) return r.error();
    fatal.push_back(std::move(*r));
    return StatementReports{std::move(fatal), std::move(notes)};
  }
  if (!fatal.empty()) return StatementReports{std::move(fatal), std::move(notes)};
  // Reached with notes at most, which travel along with the successful statement.
  return StatementSuccess{std::move(*statement), std::move(notes)};
}

}  // namespace dalq
