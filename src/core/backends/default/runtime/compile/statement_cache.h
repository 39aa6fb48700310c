// The per-database cache of analysed statements, keyed by the exact Cypher
// text: at most 64 texts, the least recently used evicted first. It holds
// analysed statements, not programs, so nothing in it goes stale when the
// data, the dictionaries or the indexes change.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ql/analyzer/analyzed_tree.h"

namespace dalq {

struct StatementCache {
  static constexpr size_t kCapacity = 64;

  // Moved, never copied: the map's keys view the texts of the list.
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  StatementCache(StatementCache&&) = default;
  StatementCache& operator=(StatementCache&&) = default;

  // The cached statements of a text, shared and never changed (a compiler
  // that consumes them takes a copy), moving the text to the most recently
  // used end; nothing on a miss.
  using Shared = std::shared_ptr<const std::vector<AnalyzedStatement>>;
  Shared find(const std::string& text);
  // Stores a parse result, evicting the least recently used texts first, and
  // hands it back shared.
  Shared store(const std::string& text, std::vector<AnalyzedStatement> statements);

  // The same as copies (for tests).
  bool lookup(const std::string& text, std::vector<AnalyzedStatement>& out);
  void insert(const std::string& text, const std::vector<AnalyzedStatement>& statements);

  size_t size() const { return map_.size(); }
  bool contains(const std::string& text) const { return map_.count(std::string_view(text)) != 0; }
  // Texts from least to most recently used (for tests).
  std::vector<std::string> texts_in_use_order() const { return {order_.begin(), order_.end()}; }
  // Number of parses the cache has stored (misses that parsed).
  size_t parses() const { return parses_; }

  // Set while one preparation holds the cache; preparation is not reentrant.
  bool borrowed = false;

 private:
  struct Entry {
    Shared statements;
    std::list<std::string>::iterator position;
  };
  // The texts themselves, front: least recently used. The map's keys view
  // them (a list keeps its strings in place), so a long text is held and
  // copied once.
  std::list<std::string> order_;
  std::unordered_map<std::string_view, Entry> map_;
  size_t parses_ = 0;
};

}  // namespace dalq
