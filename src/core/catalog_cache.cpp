#include "core/catalog_cache.h"

namespace dalq {

void CatalogCache::take_transaction_snapshot() {
  if (!tx_snapshot_) tx_snapshot_ = data;
}

void CatalogCache::discard_transaction_snapshot() { tx_snapshot_.reset(); }

void CatalogCache::restore_transaction_snapshot() {
  std::optional<CatalogSnapshot> snap = std::move(tx_snapshot_);
  tx_snapshot_.reset();
  if (snap) data = std::move(*snap);
}

void CatalogCache::push_savepoint_snapshot() {
  if (tx_snapshot_) savepoint_snapshots_.push_back(data);
}

void CatalogCache::pop_discard_savepoint_snapshot() {
  if (!savepoint_snapshots_.empty()) savepoint_snapshots_.pop_back();
}

void CatalogCache::pop_restore_savepoint_snapshot() {
  if (savepoint_snapshots_.empty()) return;
  data = std::move(savepoint_snapshots_.back());
  savepoint_snapshots_.pop_back();
}

}  // namespace dalq
