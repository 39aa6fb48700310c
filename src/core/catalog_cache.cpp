/*
 * Takes the cached dictionaries back to an earlier state, either by trimming entries above
 * recorded ids or by putting back a full copy of `data`. Savepoint copies form a stack, so each
 * pop acts on the latest push. Trimming and restoring both advance the rollback counter.
 */
#include "core/catalog_cache.h"

#include <algorithm>

namespace dalq {

namespace {

void forget_dictionary_above(DictionaryCache& c, int64_t mark) {
  if (c.max_id <= mark) return;
  std::erase_if(c.ids, [mark](const auto& entry) { return entry.second > mark; });
  // Lowering the maximum lets a later load start right above the mark: with mark 5 and maximum 8,
  // ids 6 to 8 go and 5 becomes the maximum.
  c.max_id = mark;
}

}  // namespace

CatalogMarks CatalogCache::marks() const {
  return {data.keys.max_id, data.edge_types.max_id, data.labels.max_id, data.max_group_id};
}

void CatalogCache::forget_above(const CatalogMarks& m) {
  ++rollbacks_;
  forget_dictionary_above(data.keys, m.keys);
  forget_dictionary_above(data.edge_types, m.edge_types);
  forget_dictionary_above(data.labels, m.labels);
  if (data.max_group_id <= m.groups) return;
  const auto above = [&m](const auto& entry) { return entry.first > m.groups; };
  std::erase_if(data.group_by_signature, [&m](const auto& entry) { return entry.second > m.groups; });
  std::erase_if(data.group_members, above);
  std::erase_if(data.group_labels_json, above);
  // The lists are ascending, so one cut is enough: {2, 5, 9} with mark 5 becomes {2, 5}. A label
  // whose list empties keeps its entry.
  for (auto& [label, groups] : data.groups_by_label)
    groups.erase(std::upper_bound(groups.begin(), groups.end(), m.groups), groups.end());
  data.max_group_id = m.groups;
}

void CatalogCache::take_transaction_snapshot() {
  if (!tx_snapshot_) tx_snapshot_ = data;
}

void CatalogCache::discard_transaction_snapshot() { tx_snapshot_.reset(); }

void CatalogCache::restore_transaction_snapshot() {
  std::optional<CatalogSnapshot> snap = std::move(tx_snapshot_);
  // Moving from an optional leaves it engaged, so without this a snapshot would still seem to be
  // held.
  tx_snapshot_.reset();
  ++rollbacks_;
  if (snap) data = std::move(*snap);
}

void CatalogCache::push_savepoint_snapshot() {
  if (tx_snapshot_) savepoint_snapshots_.push_back(data);
}

void CatalogCache::pop_discard_savepoint_snapshot() {
  if (!savepoint_snapshots_.empty()) savepoint_snapshots_.pop_back();
}

void CatalogCache::pop_restore_savepoint_snapshot() {
  ++rollbacks_;
  if (savepoint_snapshots_.empty()) return;
  data = std::move(savepoint_snapshots_.back());
  savepoint_snapshots_.pop_back();
}

}  // namespace dalq
