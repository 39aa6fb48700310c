#include "core/statement_pool.h"

#include <unordered_map>
#include <utility>

namespace dalq {

SqliteStatement StatementPool::take(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  SqliteStatement out = std::move(it->second->second);
  lru_.erase(it->second);
  index_.erase(it);
  return out;
}

void StatementPool::give_back(const std::string& sql, SqliteStatement stmt) {
  if (!stmt) return;
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  SqliteStatement evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || capacity_ == 0) {
      evicted = std::move(stmt);
    } else {
      lru_.emplace_front(sql, std::move(stmt));
      index_.emplace(lru_.front().first, lru_.begin());
      if (lru_.size() > capacity_) {
        auto last = std::prev(lru_.end());
        auto range = index_.equal_range(last->first);
        for (auto i = range.first; i != range.second; ++i)
          if (i->second == last) {
            index_.erase(i);
            break;
          }
        evicted = std::move(last->second);
        lru_.erase(last);
      }
    }
  }
  // Finalized outside the lock.
  evicted.reset();
}

void StatementPool::close() {
  std::list<Entry> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    index_.clear();
    drop.swap(lru_);
  }
}

size_t StatementPool::idle_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

Result<PooledStatement, std::string> PooledStatement::lend(const std::shared_ptr<StatementPool>& pool, sqlite3* db,
                                                          std::string sql) {
  PooledStatement out;
  if (pool) out.stmt_ = pool->take(sql);
  if (!out.stmt_) out.stmt_ = DALQ_TRY(prepare_statement_sql(db, sql));
  out.pool_ = pool;
  out.sql_ = std::move(sql);
  return out;
}

namespace {

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<sqlite3*, std::weak_ptr<StatementPool>>& registry() {
  static std::unordered_map<sqlite3*, std::weak_ptr<StatementPool>> pools;
  return pools;
}

}  // namespace

void register_connection_pool(sqlite3* db, const std::shared_ptr<StatementPool>& pool) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry()[db] = pool;
}

void unregister_connection_pool(sqlite3* db) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().erase(db);
}

std::shared_ptr<StatementPool> connection_pool(sqlite3* db) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(db);
  return it == registry().end() ? nullptr : it->second.lock();
}

Status<std::string> exec_pooled(sqlite3* db, const std::string& sql) {
  auto st = DALQ_TRY(PooledStatement::lend(connection_pool(db), db, sql));
  for (;;) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return Unit{};
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  }
}

}  // namespace dalq
