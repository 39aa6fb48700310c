/*
 * Shares a grammar error through a pointer whose deleter destroys the nested chain under the stack
 * guard.
 */
#include "ql/parser/grammar_error.h"

#include "ql/parser/stack_guard.h"

namespace dalq {

std::shared_ptr<const GrammarError> share_error(GrammarError e) {
  return std::shared_ptr<const GrammarError>(new GrammarError(std::move(e)), [](const GrammarError* p) {
    with_stack_guard([p] {
      delete p;
      return 0;
    });
  });
}

}  // namespace dalq
