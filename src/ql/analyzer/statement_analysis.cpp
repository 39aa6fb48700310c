// The statement-level entry of the analyzer: one parsed statement on a fresh
// context, finished into the analysed statement, its reports or a fault.
#include "ql/analyzer/analyzer.h"

namespace dalq {

StatementOutcome ql_analyze_statement(const ParsedStatement& stmt, std::string_view text,
                                      const std::vector<SourceSpan>& spans) {
  switch (stmt.value.index()) {
    case 0: {
      const ParsedQuery& q = std::get<StmtQuery>(stmt.value).query;
      const auto* reg = std::get_if<ParsedRegularQuery>(&q.value);
      if (!reg || reg->unions.empty()) {
        AnalyzerContext c;
        auto r = analyze_query(c, q);
        if (!r.ok()) return finish_statement(c.errors, r.error(), std::nullopt, text, spans);
        return finish_statement(c.errors, std::nullopt,
                                AnalyzedStatement(statement::Query{std::move(*r)}), text, spans);
      }
      // UNION: every query on its own context; the first failure ends it.
      statement::Union u;
      std::vector<AnalysisNote> notes;
      {
        AnalyzerContext c;
        auto r = analyze_regular_query(c, *reg);
        StatementOutcome o = finish_statement(c.errors, r.ok() ? std::nullopt
                                                               : std::optional<AnalysisStop>(r.error()),
                                              AnalyzedStatement{}, text, spans);
        if (auto* s = std::get_if<StatementSuccess>(&o)) {
          u.first = std::move(*r);
          for (auto& n : s->notes) notes.push_back(std::move(n));
        } else {
          return o;
        }
      }
      for (const auto& part : reg->unions) {
        AnalyzerContext c;
        auto r = analyze_single_query(c, part.query);
        StatementOutcome o = finish_statement(c.errors, r.ok() ? std::nullopt
                                                               : std::optional<AnalysisStop>(r.error()),
                                              AnalyzedStatement{}, text, spans);
        if (auto* s = std::get_if<StatementSuccess>(&o)) {
          u.parts.push_back(statement::UnionPart{std::move(*r), part.all});
          for (auto& n : s->notes) notes.push_back(std::move(n));
        } else {
          return o;
        }
      }
      return StatementSuccess{AnalyzedStatement(std::move(u)), std::move(notes)};
    }
    case 1: {
      const auto& p = std::get<StmtPragma>(stmt.value);
      statement::Pragma out;
      out.name = p.name;
      if (p.argument) {
        // The post-pass already refuses integers above i64::MAX, so the
        // stored value is always in range.
        if (p.argument->kind == PragmaArgumentKind::Integer)
          out.value = statement::PragmaInteger{p.argument->integer};
        else
          out.value = statement::PragmaText{p.argument->text};
      }
      return StatementSuccess{AnalyzedStatement(std::move(out)), {}};
    }
    case 2: {
      const auto& e = std::get<StmtExplain>(stmt.value);
      const auto* reg = std::get_if<ParsedRegularQuery>(&e.query.value);
      AnalyzerContext c;
      if (reg && !reg->unions.empty()) {
        return finish_statement(c.errors,
                                AnalysisStop{ConversionError{ConversionErrorKind::NotSupportedYet,
                                                             e.query.span}},
                                std::nullopt, text, spans);
      }
      auto r = analyze_query(c, e.query);
      if (!r.ok()) return finish_statement(c.errors, r.error(), std::nullopt, text, spans);
      return finish_statement(
          c.errors, std::nullopt,
          AnalyzedStatement(statement::Explain{std::move(*r), static_cast<uint8_t>(e.analyze ? 1 : 0)}),
          text, spans);
    }
    case 3:
      return StatementSuccess{AnalyzedStatement(statement::Analyze{}), {}};
    default:
      return analyze_command(std::get<StmtCommand>(stmt.value).command, text, spans);
  }
}

}  // namespace dalq
