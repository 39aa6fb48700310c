/*
 * Matches a whole clause list against two shapes, by its size and the kinds of clause it holds,
 * then moves the matched body behind one leading UNWIND; a list of neither shape is passed on
 * unchanged.
 */
#include "core/engine/unwind_forms.h"

#include <algorithm>

namespace dalq {

namespace {

// An empty list passes too, since all_of holds when there is nothing to test.
bool only_writes(const ClauseList& clauses) {
  return std::all_of(clauses.begin(), clauses.end(), [](const Clause& c) {
    return std::holds_alternative<Clause::Create>(c.v) || std::holds_alternative<Clause::Merge>(c.v) ||
           std::holds_alternative<Clause::Set>(c.v) || std::holds_alternative<Clause::Delete>(c.v) ||
           std::holds_alternative<Clause::DetachDelete>(c.v) || std::holds_alternative<Clause::Foreach>(c.v);
  });
}

ClauseList spliced(Clause::Unwind unwind, ClauseList&& body) {
  ClauseList out;
  out.reserve(body.size() + 1);
  out.push_back(Clause{std::move(unwind)});
  for (Clause& c : body) out.push_back(std::move(c));
  return out;
}

}  // namespace

ClauseList unwind_form(ClauseList&& clauses) {
  // FOREACH must stand alone: as an UNWIND it would multiply the rows and leave its variable bound
  // for clauses after it.
  if (clauses.size() == 1)
    if (auto* each = std::get_if<Clause::Foreach>(&clauses.front().v))
      return spliced(Clause::Unwind{std::move(each->list), std::move(each->var)}, std::move(each->body.clauses));
  if (clauses.size() == 2) {
    const auto* unwind = std::get_if<Clause::Unwind>(&clauses.front().v);
    auto* call = std::get_if<Clause::CallSubquery>(&clauses.back().v);
    // The body sees the UNWIND's variable, the only one there is, so its
    // names mean the same once spliced.
    if (unwind != nullptr && call != nullptr && call->returns.empty() && call->branches.size() == 1 &&
        call->imports.size() == 1 && call->imports.front() == unwind->as_var && only_writes(call->branches.front().clauses))
      return spliced(*unwind, std::move(call->branches.front().clauses));
  }
  // Nothing is moved out until a shape has matched in full, so the list is still whole here.
  return std::move(clauses);
}

}  // namespace dalq
