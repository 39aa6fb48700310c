#include "ql/parse_entry.h"

#include <utf8proc.h>

#include <algorithm>

#include "ql/analyzer/analyzer.h"
#include "ql/parser/compliant/compliant_parser.h"
#include "ql/parser/diagnostic/diagnostic_parser.h"
#include "ql/report_render.h"
#include "ql/token_postpass.h"
#include "ql/unsupported_constructs.h"

namespace dalq {

namespace {

// A failed compliant parse: its errors as reports, or the faults met while
// building them (every error is converted so all faults are listed).
PipelineOutcome compliant_failure(const std::vector<GrammarError>& errors, std::string_view text,
                                  const std::vector<SourceSpan>& spans) {
  std::vector<QueryReport> reports;
  std::vector<FrontEndFault> faults;
  for (const auto& e : errors) {
    auto r = compliant_error_report(e, text, spans);
    if (r.ok())
      reports.push_back(std::move(*r));
    else
      faults.push_back(r.error());
  }
  if (!faults.empty()) return faults;
  if (reports.empty()) return std::vector<FrontEndFault>{FrontEndFault::ParserFailedWithEmptyErrorList};
  return reports;
}

// The diagnostic parser over a text the compliant parser rejected. Its
// clause diagnostics are not all built yet, so a run that cannot read the
// text to its end only means the text lies outside what it knows: it then
// finds nothing and the compliant reports stand.
DiagnosticRun diagnostic_stage(const std::vector<Token>& tokens) {
  DiagnosticRun run;
  std::optional<DiagnosticOutcome> outcome = run_diagnostic_parser(tokens);
  if (!outcome) return run;
  run.findings.reserve(outcome->errors.size());
  for (const auto& e : outcome->errors) run.findings.push_back(to_syntax_finding(e));
  return run;
}

bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(s.size());
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t k = utf8proc_iterate(p + i, n - i, &cp);
    if (k <= 0) return false;
    i += k;
  }
  return true;
}

// The span from token i to token j, both included.
SourceSpan span_of(const std::vector<SourceSpan>& spans, std::size_t i, std::size_t j) {
  SourceSpan at = spans[i];
  at.byte_end = spans[j].byte_end;
  at.end_line = spans[j].end_line;
  at.end_col = spans[j].end_col;
  at.width = 0;
  for (std::size_t k = i; k <= j; ++k) at.width += spans[k].width;
  return at;
}

// Constructs of the language this system does not build: a text that uses
// one fails to parse somewhere inside it, and the failure would point at
// some token within it as unexpected. A text holding one is refused by name
// instead, at the construct: LOAD CSV at its two words. `parsed`: the text
// parsed, so only the constructs that cannot parse are looked for.
std::optional<QueryReport> construct_refusal(const std::vector<Token>& toks, const TokenSpans& token_spans,
                                             bool parsed) {
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (i > 0 && toks[i - 1].is_punct(PunctKind::Dot)) continue;  // a property or a namespace of that name
    if (!parsed && toks[i].is_keyword(Keyword::Load) && toks[i + 1].is_keyword(Keyword::Csv)) {
      const std::vector<SourceSpan>& spans = token_spans.get();
      if (i + 1 < spans.size()) return QueryReport::message("LOAD CSV is not supported yet", span_of(spans, i, i + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string fault_list_text(const std::vector<FrontEndFault>& faults) {
  std::string out = "[";
  for (size_t i = 0; i < faults.size(); ++i) {
    if (i) out += ", ";
    out += front_end_fault_name(faults[i]);
  }
  return out + "]";
}

PipelineOutcome choose_failure_outcome(std::vector<QueryReport> compliant, const DiagnosticRun& run,
                                       std::string_view text, const std::vector<SourceSpan>& spans) {
  if (run.parser_failed) return std::vector<FrontEndFault>{FrontEndFault::NegativeParserFailed};
  std::vector<QueryReport> reports;
  std::vector<FrontEndFault> faults;
  for (const auto& f : run.findings) {
    auto r = convert_syntax_error(f, text, spans);
    if (r.ok())
      reports.push_back(std::move(*r));
    else
      faults.push_back(r.error());
  }
  if (!faults.empty()) return faults;
  if (!reports.empty()) return reports;
  return compliant;
}

PipelineOutcome ql_parse_pipeline(std::string_view text) {
  PostpassOutcome lexed = ql_lex(text);
  if (auto* f = std::get_if<FrontEndFault>(&lexed)) return std::vector<FrontEndFault>{*f};
  if (auto* reps = std::get_if<std::vector<QueryReport>>(&lexed)) return std::move(*reps);
  TokenList& toks = std::get<TokenList>(lexed);
  const TokenSpans spans(text, toks.bytes);

  CompliantParseResult parsed = run_compliant_parser(toks.tokens);
  const auto* errs = std::get_if<std::vector<GrammarError>>(&parsed);
  if (auto refusal = construct_refusal(toks.tokens, spans, errs == nullptr))
    return std::vector<QueryReport>{std::move(*refusal)};
  if (errs) {
    if (std::optional<uint32_t> at = furthest_failure_token(*errs)) {
      if (auto refusal = unsupported_construct(toks.tokens, spans, *at))
        return std::vector<QueryReport>{std::move(*refusal)};
    }
    PipelineOutcome compliant = compliant_failure(*errs, text, spans.get());
    if (!std::holds_alternative<std::vector<QueryReport>>(compliant)) return compliant;
    return choose_failure_outcome(std::get<std::vector<QueryReport>>(std::move(compliant)),
                                  diagnostic_stage(toks.tokens), text, spans.get());
  }

  // Analysis reads the parsed statements and the token bytes only: the
  // tokens go now, not after the analysed tree is built beside them (a long
  // literal list holds millions of tokens).
  std::vector<Token>().swap(toks.tokens);
  std::vector<AnalyzedStatement> out;
  std::vector<QueryReport> reports;
  for (const auto& stmt : std::get<std::vector<ParsedStatement>>(parsed)) {
    StatementOutcome o = ql_analyze_statement(stmt, text, spans);
    if (auto* f = std::get_if<FrontEndFault>(&o)) return std::vector<FrontEndFault>{*f};
    if (auto* r = std::get_if<StatementReports>(&o)) {
      for (auto& rep : r->reports) reports.push_back(std::move(rep));
      continue;
    }
    // Notes of successful statements are dropped here.
    out.push_back(std::move(std::get<StatementSuccess>(o).statement));
  }
  if (!reports.empty()) return reports;
  return out;
}

Result<std::vector<AnalyzedStatement>, std::string> ql_parse_query(std::string_view text) {
  PipelineOutcome o = ql_parse_pipeline(text);
  if (auto* ok = std::get_if<std::vector<AnalyzedStatement>>(&o)) return std::move(*ok);
  if (auto* f = std::get_if<std::vector<FrontEndFault>>(&o))
    return make_err("parser is unsound: " + fault_list_text(*f));
  std::string buf;
  auto w = render_reports(text, std::get<std::vector<QueryReport>>(o), false, buf);
  if (!w.ok()) return make_err("parser is unsound: failed to create error report " + w.error());
  if (!valid_utf8(buf))
    return make_err(std::string(
        "parser is unsound: failed to create error report invalid utf-8 sequence"));
  return make_err(std::move(buf));
}

}  // namespace dalq
