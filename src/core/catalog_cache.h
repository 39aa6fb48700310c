// In-memory copies of the append-only dictionaries (property keys, labels,
// relationship types, label groups) of one database. The tables only grow and
// their ids only increase, so a copy refreshes by loading rows above the
// largest id it has seen. Snapshots keep the copies true across rollbacks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dalq {

// One dictionary's copy: name -> id and the largest id loaded.
struct DictionaryCache {
  std::unordered_map<std::string, int64_t> ids;
  int64_t max_id = 0;
};

// Everything a snapshot copies: the seven maps and the four counters.
struct CatalogSnapshot {
  DictionaryCache keys;
  DictionaryCache edge_types;
  DictionaryCache labels;
  std::unordered_map<std::string, int64_t> group_by_signature;
  std::unordered_map<int64_t, std::vector<int64_t>> group_members;   // ordinal order
  std::unordered_map<int64_t, std::vector<int64_t>> groups_by_label; // ascending, unique
  std::unordered_map<int64_t, std::string> group_labels_json;
  int64_t max_group_id = 0;
};

// The largest id of each copy at one moment.
struct CatalogMarks {
  int64_t keys = 0, edge_types = 0, labels = 0, groups = 0;
};

class CatalogCache {
 public:
  // The live copies (what a snapshot saves and restores).
  CatalogSnapshot data;

  // Rows added after `marks()` and then rolled back: forget_above drops
  // every entry above the marks, so that the copies reload what is left.
  CatalogMarks marks() const;
  void forget_above(const CatalogMarks& m);

  // Explicit transaction: taken at BEGIN (kept when one is already held).
  void take_transaction_snapshot();
  void discard_transaction_snapshot();
  void restore_transaction_snapshot();
  bool has_transaction_snapshot() const { return tx_snapshot_.has_value(); }

  // Savepoints: pushed only while a transaction snapshot is held.
  void push_savepoint_snapshot();
  void pop_discard_savepoint_snapshot();
  void pop_restore_savepoint_snapshot();
  size_t savepoint_snapshot_depth() const { return savepoint_snapshots_.size(); }

  // Counts the times the copies were put back to an earlier state (forget
  // or restore): ids read before may name rows a rollback took away.
  uint64_t rollbacks() const { return rollbacks_; }

 private:
  uint64_t rollbacks_ = 0;
  std::vector<CatalogSnapshot> savepoint_snapshots_;
  std::optional<CatalogSnapshot> tx_snapshot_;
};

}  // namespace dalq
