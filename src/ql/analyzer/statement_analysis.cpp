// The statement-level entry of the analyzer: one parsed statement on a fresh
// context, finished into the analysed statement, its reports or a fault.
#include "ql/analyzer/analyzer.h"

namespace dalq {

namespace {

// Pairs a statement form with its parameter flag. Query and EXPLAIN forms pass the context's
// made_parameter, UNION the combined flag of its queries, and the forms analysed without a context
// pass false.
AnalyzedStatement with_parameters(AnalyzedStatement::Form form, bool has_parameters) {
  AnalyzedStatement st(std::move(form));
  st.has_parameters = has_parameters;
  return st;
}

}  // namespace

// Dispatches on the variant's index, so the case numbers must follow the order of alternatives in
// ParsedStatement. If the two drift apart, the std::get in a case throws std::bad_variant_access.
StatementOutcome ql_analyze_statement(const ParsedStatement& stmt, std::string_view text,
                                      const TokenSpans& spans) {
  switch (stmt.value.index()) {
    case 0: {
      const ParsedQuery& q = std::get<StmtQuery>(stmt.value).query;
      const auto* reg = std::get_if<ParsedRegularQuery>(&q.value);
      // A query that isn't a ParsedRegularQuery, or is one with no unions, needs just one context
      // and goes through analyze_query whole.
      if (!reg || reg->unions.empty()) {
        AnalyzerContext c;
        c.source(text, spans);
        auto r = analyze_query(c, q);
        if (!r.ok()) return finish_statement(c.errors, r.error(), std::nullopt, text, spans);
        return finish_statement(c.errors, std::nullopt,
                                with_parameters(statement::Query{std::move(*r)}, c.made_parameter), text,
                                spans);
      }
      // UNION: every query on its own context; the first failure ends it.
      statement::Union u;
      std::vector<AnalysisNote> notes;
      bool made_parameter = false;
      {
        AnalyzerContext c;
        c.source(text, spans);
        auto r = analyze_regular_query(c, *reg);
        // The empty AnalyzedStatement only lets finish_statement decide between success and
        // failure and gather the notes. The analysed query itself stays in r until the outcome is
        // known.
        StatementOutcome o = finish_statement(c.errors, r.ok() ? std::nullopt
                                                               : std::optional<AnalysisStop>(r.error()),
                                              AnalyzedStatement{}, text, spans);
        // One query that made a parameter is enough to flag the whole UNION.
        made_parameter = made_parameter || c.made_parameter;
        // Dereferencing r below relies on finish_statement not returning StatementSuccess when it
        // was handed a stop.
        if (auto* s = std::get_if<StatementSuccess>(&o)) {
          u.first = std::move(*r);
          for (auto& n : s->notes) notes.push_back(std::move(n));
        } else {
          return o;
        }
      }
      for (const auto& part : reg->unions) {
        AnalyzerContext c;
        c.source(text, spans);
        auto r = analyze_single_query(c, part.query);
        StatementOutcome o = finish_statement(c.errors, r.ok() ? std::nullopt
                                                               : std::optional<AnalysisStop>(r.error()),
                                              AnalyzedStatement{}, text, spans);
        made_parameter = made_parameter || c.made_parameter;
        if (auto* s = std::get_if<StatementSuccess>(&o)) {
          // Parts keep their written order, each with its own all flag: three queries give u.first
          // and two entries in u.parts.
          u.parts.push_back(statement::UnionPart{std::move(*r), part.all});
          for (auto& n : s->notes) notes.push_back(std::move(n));
        } else {
          return o;
        }
      }
      // Built directly, since each query has already been through finish_statement and its notes
      // are collected in query order.
      return StatementSuccess{with_parameters(std::move(u), made_parameter), std::move(notes)};
    }
    case 1: {
      const auto& p = std::get<StmtPragma>(stmt.value);
      statement::Pragma out;
      out.name = p.name;
      // Without an argument, out.value keeps its default.
      if (p.argument) {
        // The post-pass already refuses integers above i64::MAX, so the
        // stored value is always in range.
        if (p.argument->kind == PragmaArgumentKind::Integer)
          out.value = statement::PragmaInteger{p.argument->integer};
        else
          out.value = statement::PragmaText{p.argument->text};
      }
      return StatementSuccess{with_parameters(std::move(out), false), {}};
    }
    case 2: {
      const auto& e = std::get<StmtExplain>(stmt.value);
      const auto* reg = std::get_if<ParsedRegularQuery>(&e.query.value);
      AnalyzerContext c;
      c.source(text, spans);
      // A UNION is refused before any analysis, with the span of the whole explained query.
      if (reg && !reg->unions.empty()) {
        return finish_statement(c.errors,
                                AnalysisStop{ConversionError{ConversionErrorKind::NotSupportedYet,
                                                             e.query.span, {}}},
                                std::nullopt, text, spans);
      }
      auto r = analyze_query(c, e.query);
      if (!r.ok()) return finish_statement(c.errors, r.error(), std::nullopt, text, spans);
      return finish_statement(
          c.errors, std::nullopt,
          with_parameters(statement::Explain{std::move(*r), static_cast<uint8_t>(e.analyze ? 1 : 0)},
                          c.made_parameter),
          text, spans);
    }
    case 3:
      return StatementSuccess{with_parameters(statement::Analyze{}, false), {}};
    default:
      // Takes every index from 4 up, so a new alternative needs its own case or std::get throws
      // here.
      return analyze_command(std::get<StmtCommand>(stmt.value).command, text, spans);
  }
}

}  // namespace dalq
