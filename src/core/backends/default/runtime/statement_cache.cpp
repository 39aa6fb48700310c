/*
 * Keeps the analyzed form of statement texts, in a map for lookup and a list for age: a hit or a
 * repeated insert moves its text to the back, and a full cache drops texts from the front.
 */
#include "core/backends/default/runtime/statement_cache.h"

#include <memory>

#include "core/subsystem_seams.h"

namespace dalq {

bool StatementCache::lookup(const std::string& text, std::vector<AnalyzedStatement>& out) {
  auto it = map_.find(text);
  if (it == map_.end()) return false;
  // Splicing moves the node itself, so the stored position stays valid.
  order_.splice(order_.end(), order_, it->second.position);
  out = it->second.statements;
  return true;
}

void StatementCache::insert(const std::string& text, const std::vector<AnalyzedStatement>& statements) {
  ++parses_;
  auto it = map_.find(text);
  if (it != map_.end()) {
    it->second.statements = statements;
    order_.splice(order_.end(), order_, it->second.position);
    return;
  }
  while (map_.size() >= kCapacity && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(text);
  map_.emplace(text, Entry{statements, std::prev(order_.end())});
}

std::shared_ptr<StatementCache> new_statement_cache() { return std::make_shared<StatementCache>(); }

}  // namespace dalq
