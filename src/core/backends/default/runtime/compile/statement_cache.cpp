/*
 * Keeps the list and the map in step: a hit or a store moves the text to the back of the list, and
 * eviction takes from the front.
 */
#include "core/backends/default/runtime/compile/statement_cache.h"

#include <memory>

#include "core/subsystem_seams.h"

namespace dalq {

StatementCache::Shared StatementCache::find(const std::string& text) {
  auto it = map_.find(std::string_view(text));
  if (it == map_.end()) return nullptr;
  // splice relinks the element without copying the string, so the stored position and the map key
  // viewing it stay valid.
  order_.splice(order_.end(), order_, it->second.position);
  return it->second.statements;
}

StatementCache::Shared StatementCache::store(const std::string& text, std::vector<AnalyzedStatement> statements) {
  ++parses_;
  auto shared = std::make_shared<const std::vector<AnalyzedStatement>>(std::move(statements));
  auto it = map_.find(std::string_view(text));
  if (it != map_.end()) {
    it->second.statements = shared;
    order_.splice(order_.end(), order_, it->second.position);
    return shared;
  }
  while (map_.size() >= kCapacity && !order_.empty()) {
    // The map entry goes first: its key views the string that pop_front destroys.
    map_.erase(std::string_view(order_.front()));
    order_.pop_front();
  }
  order_.push_back(text);
  // The key views the list's copy, since the caller's text may be gone after the call.
  map_.emplace(std::string_view(order_.back()), Entry{shared, std::prev(order_.end())});
  return shared;
}

bool StatementCache::lookup(const std::string& text, std::vector<AnalyzedStatement>& out) {
  Shared found = find(text);
  if (!found) return false;
  out = *found;
  return true;
}

void StatementCache::insert(const std::string& text, const std::vector<AnalyzedStatement>& statements) {
  store(text, statements);
}

std::shared_ptr<StatementCache> new_statement_cache() { return std::make_shared<StatementCache>(); }

}  // namespace dalq
