// Internal fault codes of the Cypher front end: a broken invariant of the
// front end itself (never an error in the user's text). A parse that meets
// one ends with "parser is unsound: {}".
#pragma once

#include <cstdint>
#include <string>

#include "ql/token.h"

namespace dalq {

// Codes 0-9 are DiagnosticParser(PseudoParserError) with the pseudo error's
// own code; the others are listed in their fixed order.
enum class FrontEndFault : uint8_t {
  DiagnosticParserFirst = 0,  // .. 9: DiagnosticParser(PseudoParserError code)
  RealRegularDecimalParseError = 10,
  RealExponentDecimalParseError = 11,
  LineColCursorError = 12,
  LexingFailure = 13,
  CreateIndexEmptyPropertyList = 14,
  CreateIndexEmptyTypeUnion = 15,
  SpanHadNegativeLength = 16,
  SpanHadNonPositiveLength = 17,
  SpanOutOfBoundsOfSourceSpanLut = 18,
  SourceSpanHadNonPositiveLength = 19,
  SourceSpanOutOfBoundsOfSource = 20,
  EmptySourceSpanLut = 21,
  PunctGroupIdOverflow = 22,
  PunctGroupDelimiterInfoMissing = 23,
  UncaughtPseudoParserError = 24,
  FailedToMapPunctToGroupEndDelimiter = 25,
  SyntaxErrorRecoveryError = 26,
  ParserExpectedAtLeastOneItemInCollectedRepetition = 27,
  ParserFailedWithEmptyErrorList = 28,
  GroupTokenLookupFailed = 29,
  TokenSpanLookupFailed = 30,
  SourceSpanUnionOfNonEmptySliceWasNone = 31,
  TestingErrorOccuredDuringNormalOperation = 32,
  NegativeParserFailed = 33,
  PrecedingNegativeParserDidNotReturnAnError = 34,
  PrecedingPositiveParserDidNotFail = 35,
  EncounteredInvalidGroupDuringParsing = 36,
};

inline FrontEndFault diagnostic_parser_fault(PseudoParserError e) {
  return static_cast<FrontEndFault>(static_cast<uint8_t>(e));
}

// Printed name: "LexingFailure", or "DiagnosticParser(Unreachable)" for 0-9.
std::string front_end_fault_name(FrontEndFault f);

}  // namespace dalq
