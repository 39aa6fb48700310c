// Constructs of openCypher and of Cypher as it is commonly written that this
// system does not build yet. The grammar does not take them, so a text using
// one would fail with a syntax report pointing at some token inside it; the
// front end names the construct instead, at its place.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ql/reports.h"
#include "ql/token.h"

namespace dalq {

struct GrammarError;

// The token the compliant parser failed at: the furthest of its failures.
std::optional<uint32_t> furthest_failure_token(const std::vector<GrammarError>& errors);

// A text the compliant parser rejected at token `failed_at`: the refusal of
// the construct the failure lies in ("USE is not supported yet"), if the
// failure lies in one. A construct is only named where the parser gave up
// inside it, so a keyword that merely looks like one (a variable named
// `use`) never turns an ordinary syntax error into a refusal.
std::optional<QueryReport> unsupported_construct(const std::vector<Token>& toks, const TokenSpans& spans,
                                                 uint32_t failed_at);

}  // namespace dalq
