/*
 * Converts compliant parser errors, diagnostic findings and conversion errors into reports, and
 * turns reports into the message and labels a renderer draws. Conversion comes first: it resolves
 * token ranges against the source text and copies the needed wording into the report, so building
 * the parts later needs neither the text nor the token table. Diagnostic findings go through the
 * strict resolver, where any unresolvable span becomes a fault. The other two use the lenient one,
 * where an empty or out-of-table span merely loses its location.
 */
#include "ql/reports.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ql/parser/grammar_error.h"
#include "ql/report_render.h"

namespace dalq {

namespace {

// "{label} in {Kind}" when the finding carries its context.
std::string with_context(const std::string& label, const std::optional<SyntaxKind>& ctx) {
  if (!ctx) return label;
  return fmt::format("{} in {}", label, syntax_kind_text(*ctx));
}

}  // namespace

// The wording depends on which of the two strings is set. Both can be missing: the expected list
// may name nothing, and a located error may still have no source text.
std::string compliant_failure_text(const QueryReport::InvalidSyntax& r) {
  if (r.expected && r.found) return fmt::format("expected: {} but got \"{}\"", *r.expected, *r.found);
  if (r.expected) return fmt::format("expected: {}", *r.expected);
  if (r.found) return fmt::format("unexpected token(s) \"{}\"", *r.found);
  return "unexpected token(s)";
}

ReportParts invalid_syntax_report(const QueryReport::InvalidSyntax& r) {
  ReportParts p;
  // Without an error position the expected text and the rule are dropped too, even if the rule's
  // context was located.
  if (!r.error_located) {
    p.message = "Failed to determine location of syntax error";
    return p;
  }
  p.located = true;
  p.message = "Invalid Syntax";
  p.primary = r.error_span;
  p.primary_label = compliant_failure_text(r);
  // A rule whose context has no location gets no label, since its span would hold only default
  // values.
  if (r.rule && r.context_located) {
    p.extra_labels.emplace_back(fmt::format("tried to match {} starting here", *r.rule),
                                r.context_span);
  }
  return p;
}

ReportParts build_syntax_report_item(const SyntaxReport& r) {
  ReportParts p;
  p.located = true;
  p.primary = r.span;
  const auto& L = r.label;
  // Sets both texts from one label: the headline gains " in {context}" when a context is known,
  // while the label under the source stays short. The headline has to be built first, because the
  // label is moved away afterwards.
  auto label_in_k = [&](std::string label) {
    p.message = with_context(label, r.context);
    p.primary_label = std::move(label);
  };
  switch (r.kind) {
    case SyntaxReportKind::UnsupportedCharacters:
      p.message = p.primary_label = "Unsupported character(s)";
      break;
    case SyntaxReportKind::IntegerTooLarge:
      p.message = p.primary_label = "Integer is larger than i64::MAX";
      break;
    case SyntaxReportKind::FloatTooLarge:
      p.message = p.primary_label = "Float is larger than f64::MAX";
      break;
    case SyntaxReportKind::InvalidEscapeSequence:
      p.message = p.primary_label = "Invalid escape sequence";
      break;
    case SyntaxReportKind::MissingEndDelimiter:
      // The label describes what the span marks, the opening delimiter, while the message says
      // what is absent.
      p.primary_label = "Start delimiter";
      p.message = "Missing end delimiter";
      break;
    case SyntaxReportKind::MissingGroupEndDelimiter:
      p.primary_label = "Start delimiter";
      p.message = "Missing group end delimiter";
      break;
    case SyntaxReportKind::SuperfluousGroupEndDelimiter:
      p.primary_label = "Superfluous delimiter";
      p.message = "Superfluous group end delimiter";
      break;
    case SyntaxReportKind::DidYouMean:
      // Several suggestions are joined into one question: A and B give "Did you mean A | B?".
      label_in_k(fmt::format("Did you mean {}?", fmt::to_string(fmt::join(r.suggestions, " | "))));
      break;
    case SyntaxReportKind::MissingBefore:
      label_in_k(fmt::format("Missing {} before '{}'", L, r.token));
      break;
    case SyntaxReportKind::MissingAfter:
      label_in_k(fmt::format("Missing {} after '{}'", L, r.token));
      break;
    case SyntaxReportKind::MissingFor:
      label_in_k(fmt::format("Missing {} for '{}'", L, r.token));
      break;
    case SyntaxReportKind::Leading:
    case SyntaxReportKind::Repeating:
    case SyntaxReportKind::Trailing: {
      const char* word = r.kind == SyntaxReportKind::Leading     ? "leading"
                         : r.kind == SyntaxReportKind::Repeating ? "repeating"
                                                                 : "trailing";
      p.primary_label = fmt::format("{} {}", word, L);
      p.message = r.context ? fmt::format("{} {} in {}", word, L, syntax_kind_text(*r.context))
                            : p.primary_label;
      break;
    }
    case SyntaxReportKind::UnexpectedAfter:
      // An empty label means the finding did not classify the unexpected element, so its source
      // text is quoted instead.
      if (!L.empty()) {
        label_in_k(fmt::format("unexpected {} after {}", L, r.token));
      } else {
        label_in_k(fmt::format("unexpected token(s) '{}' after {}", r.source, r.token));
      }
      break;
    case SyntaxReportKind::Superfluous:
      label_in_k(fmt::format("superfluous occurence of {}", L));
      if (r.extra_span) p.extra_labels.emplace_back(fmt::format("first {}", L), *r.extra_span);
      break;
    case SyntaxReportKind::Malformed:
      // Without a label the context itself is what is called malformed. The message then equals
      // the label, as adding the context would name the same kind twice.
      if (L.empty()) {
        p.primary_label = fmt::format(
            "malformed {}", r.context ? std::string(syntax_kind_text(*r.context)) : std::string());
        p.message = p.primary_label;
      } else {
        label_in_k(fmt::format("malformed {}", L));
      }
      break;
    case SyntaxReportKind::ExpectedButGot:
      // With a label for the found element, the source text moves into parentheses behind it;
      // otherwise it stands alone.
      if (!r.found_label.empty()) {
        label_in_k(fmt::format("Expected {} but got {} ('{}')", L, r.found_label, r.source));
      } else {
        label_in_k(fmt::format("Expected {} but got '{}'", L, r.source));
      }
      break;
    case SyntaxReportKind::ExpectedAfter:
      label_in_k(fmt::format("expected {} after {}", L, r.token));
      if (r.extra_span) {
        p.extra_labels.emplace_back(fmt::format("unexpected {} after {}", r.other_token, r.token),
                                    *r.extra_span);
      }
      break;
    case SyntaxReportKind::WrongPositionAfter:
    case SyntaxReportKind::WrongPositionBefore:
      label_in_k(fmt::format("wrong position of {}", r.token));
      // Both directions share the main wording; only this second label, placed on the reference
      // element, tells which side was expected.
      if (r.extra_span) {
        p.extra_labels.emplace_back(
            (r.kind == SyntaxReportKind::WrongPositionAfter ? "expected after "
                                                            : "expected before ") +
                r.other_token,
            *r.extra_span);
      }
      break;
  }
  return p;
}

Result<QueryReport, FrontEndFault> compliant_error_report(const GrammarError& e,
                                                          std::string_view text,
                                                          const std::vector<SourceSpan>& spans) {
  QueryReport::InvalidSyntax r;
  // Walk the rule contexts down to the final error; only the innermost
  // context names the rule in the report, but every span must resolve.
  const GrammarError* cur = &e;
  // Each level overwrites the rule and its span, so the innermost one remains. A reversed span at
  // any level, even an outer one, ends the conversion with a fault.
  while (const auto* in = std::get_if<InRule>(&cur->v)) {
    ResolvedSpan ctx = DALQ_TRY(resolve_report_span(in->span, text, spans));
    r.rule = std::string(grammar_rule_name(in->rule));
    r.context_located = ctx.located;
    r.context_span = ctx.span;
    // A context without an inner error ends the walk here. None of the branches below then match,
    // so `at` keeps its default and no expected text is set.
    if (!in->inner.get()) break;
    cur = in->inner.get();
  }
  TokenSpan at;
  if (const auto* ef = std::get_if<ExpectedFound>(&cur->v)) {
    at = ef->span;
    std::vector<std::string> named;
    for (const auto& item : ef->expected) {
      switch (item.kind) {
        case ExpectedItem::Kind::EndOfInput:
          named.emplace_back("end of input");
          break;
        case ExpectedItem::Kind::Label:
          named.emplace_back(expected_label_text(item.label));
          break;
        case ExpectedItem::Kind::AnyToken:
          named.emplace_back("any token");
          break;
        case ExpectedItem::Kind::OtherToken:
          break;  // names no particular token
      }
    }
    // If every expected item was an unnamed token, `expected` stays unset and the report falls
    // back to the "unexpected token(s)" wording. Two names are joined as "end of input | any
    // token".
    if (!named.empty()) r.expected = fmt::to_string(fmt::join(named, " | "));
  } else if (const auto* ek = std::get_if<ExpectedKind>(&cur->v)) {
    at = ek->span;
    r.expected = token_kind_text(ek->kind);
  } else if (const auto* gi = std::get_if<GrammarInternal>(&cur->v)) {
    // An internal fault replaces the report altogether, but only after the contexts above it
    // resolved; a fault from one of those is returned first.
    return make_err(gi->fault);
  }
  ResolvedSpan err = DALQ_TRY(resolve_report_span(at, text, spans));
  r.error_located = err.located;
  r.error_span = err.span;
  // The text may still be absent for a located error, when its bytes could not be cut from the
  // source.
  if (err.located) r.found = err.text;
  return QueryReport{std::move(r)};
}

Result<QueryReport, FrontEndFault> convert_syntax_error(const SyntaxFinding& f,
                                                        std::string_view text,
                                                        const std::vector<SourceSpan>& spans) {
  using Tag = SyntaxFinding::Tag;
  // Has to come before any span is resolved: this finding carries a fault code and produces no
  // report.
  if (f.tag == Tag::Pseudo) return make_err(diagnostic_parser_fault(f.pseudo));
  auto label_text = [](ExpectedLabel l) { return std::string(expected_label_text(l)); };
  // A token shown in a message: its source text, or its label's name when
  // the text is long.
  auto token_text = [&](const ResolvedSyntaxSpan& s, ExpectedLabel l) {
    return report_token_text(s.text, expected_label_text(l));
  };
  // The main span is resolved for every remaining tag, so a bad one gives a fault before any field
  // is filled.
  ResolvedSyntaxSpan primary = DALQ_TRY(resolve_syntax_span(f.span, text, spans));
  SyntaxReport r;
  r.span = primary.span;
  r.context = f.context;
  switch (f.tag) {
    case Tag::DidYouMean:
      r.kind = SyntaxReportKind::DidYouMean;
      r.suggestions = f.suggestions;
      break;
    case Tag::MissingBefore:
    case Tag::MissingAfter:
    case Tag::MissingFor:
      r.kind = f.tag == Tag::MissingBefore  ? SyntaxReportKind::MissingBefore
               : f.tag == Tag::MissingAfter ? SyntaxReportKind::MissingAfter
                                            : SyntaxReportKind::MissingFor;
      r.label = label_text(f.label2);
      r.token = token_text(primary, f.label);
      break;
    case Tag::Leading:
    case Tag::Repeating:
    case Tag::Trailing:
      r.kind = f.tag == Tag::Leading     ? SyntaxReportKind::Leading
               : f.tag == Tag::Repeating ? SyntaxReportKind::Repeating
                                         : SyntaxReportKind::Trailing;
      r.label = label_text(f.label);
      break;
    case Tag::UnexpectedAfter: {
      ResolvedSyntaxSpan anchor = DALQ_TRY(resolve_syntax_span(f.span2, text, spans));
      r.kind = SyntaxReportKind::UnexpectedAfter;
      r.token = token_text(anchor, f.label);
      // Leaving the label empty is what makes the message builder quote `source` instead.
      if (!f.found.is_none()) r.label = label_text(f.found);
      // Takes the cut text directly, so a long source appears with its trailing dots rather than
      // being replaced by a label.
      r.source = primary.text;
      break;
    }
    case Tag::Malformed:
      r.kind = SyntaxReportKind::Malformed;
      // When nothing was found the label stays empty, and the message names the context instead.
      if (!f.found.is_none()) r.label = label_text(f.found);
      break;
    case Tag::ExpectedButGot:
      r.kind = SyntaxReportKind::ExpectedButGot;
      r.label = label_text(f.label);
      if (!f.found.is_none()) r.found_label = label_text(f.found);
      r.source = token_text(primary, f.found.is_none() ? f.label : f.found);
      break;
    case Tag::Expected: {
      ResolvedSyntaxSpan after = DALQ_TRY(resolve_syntax_span(f.span2, text, spans));
      r.kind = SyntaxReportKind::ExpectedAfter;
      r.label = label_text(f.label2);
      r.token = token_text(after, f.label);
      // The element standing in the wrong place is passed in `other_token`; `found_label` is not
      // filled for this kind. If its text is too long, the found label is shown, or the expected
      // one when there is none.
      r.other_token = token_text(primary, f.found.is_none() ? f.label2 : f.found);
      r.extra_span = after.span;
      break;
    }
    case Tag::WrongPositionAfter:
    case Tag::WrongPositionBefore: {
      ResolvedSyntaxSpan ref = DALQ_TRY(resolve_syntax_span(f.span2, text, spans));
      r.kind = f.tag == Tag::WrongPositionAfter ? SyntaxReportKind::WrongPositionAfter
                                                : SyntaxReportKind::WrongPositionBefore;
      r.token = token_text(primary, f.label);
      r.other_token = token_text(ref, f.label2);
      // The reference element gets the second label, while the main span stays on the misplaced
      // item.
      r.extra_span = ref.span;
      break;
    }
    case Tag::Superfluous: {
      ResolvedSyntaxSpan first = DALQ_TRY(resolve_syntax_span(f.span2, text, spans));
      r.kind = SyntaxReportKind::Superfluous;
      r.label = label_text(f.label);
      // The main span marks the surplus occurrence; this one lets the renderer point back to the
      // first.
      r.extra_span = first.span;
      break;
    }
    // Already returned as a fault before the switch; listed so that the switch covers every tag.
    case Tag::Pseudo:
      break;
  }
  return QueryReport::syntax(std::move(r));
}

std::string_view conversion_error_text(ConversionErrorKind k) {
  switch (k) {
    case ConversionErrorKind::NotSupportedYet:
      return "Not supported yet";
    case ConversionErrorKind::InvalidClauseComposition:
      return "Invalid clause composition";
    case ConversionErrorKind::IntegerOverflow:
      return "IntegerOverflow: Integer is larger than i64::MAX";
  }
  // Reached only for a value outside the enumerators, which yields empty text.
  return "";
}

Result<QueryReport, FrontEndFault> conversion_error_report(const ConversionError& e,
                                                           std::string_view text,
                                                           const std::vector<SourceSpan>& spans) {
  // A message set by the converter takes precedence over the standard text of the kind.
  std::string msg = e.message.empty() ? std::string(conversion_error_text(e.kind)) : e.message;
  if (!e.span) return QueryReport::message(std::move(msg));
  ResolvedSpan r = DALQ_TRY(resolve_report_span(*e.span, text, spans));
  // An empty or out-of-table span costs only the location, and the message is still reported. A
  // reversed span has already been returned as a fault by the line above.
  if (!r.located) return QueryReport::message(std::move(msg));
  return QueryReport::message(std::move(msg), r.span);
}

std::string report_token_text(const std::optional<std::string>& source, std::string_view label) {
  if (source) {
    // Count characters, not bytes: the cut text is at most 20 characters
    // plus "..." when the source was longer.
    size_t chars = 0;
    for (unsigned char c : *source) chars += (c & 0xC0) != 0x80;
    // A 20-character source is kept. A longer one arrives as 20 characters plus three dots, 23 in
    // all, and so gives way to the label, as does an absent source.
    if (chars < 21) return *source;
  }
  return std::string(label);
}

ExpectedLabel token_kind_to_label(uint32_t family, uint32_t index) {
  switch (family) {
    case 0:
      // The index is not checked: 0 to 2 give 75 to 77, but 3 would give 78, which the next family
      // uses for its own index 0.
      return ExpectedLabel::named(75 + index);
    case 1: {
      // A table rather than an addition, because the numbers do not follow the index: 2 maps to 82
      // and 3 to 81, and 80 is skipped.
      static constexpr uint32_t kUpdating[5] = {78, 79, 82, 81, 83};
      // An index of 5 or more falls back to the first entry's number instead of reading past the
      // table.
      return ExpectedLabel::named(index < 5 ? kUpdating[index] : 78);
    }
    case 2:
      return ExpectedLabel::named(84);
    // Family 3 lands here, and so does any larger value.
    default:
      return ExpectedLabel::named(85);
  }
}

}  // namespace dalq
