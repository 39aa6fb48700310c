/*
 * Keeps prepared SQLite statements for reuse, so that running the same SQL again can skip
 * compiling it. A borrower takes an idle statement or prepares a new one, and a returned one
 * becomes idle again. Statements keyed by text are held to a capacity by evicting the least
 * recently returned texts; fixed ones sit in a separate list outside that count. One mutex guards
 * the pool's state, and closing it is final.
 */
#include "core/statement_pool.h"

#include <iterator>
#include <unordered_map>
#include <utility>

namespace dalq {

// Hands out the statement returned last for this text. A text left with nothing idle leaves the
// recency list but keeps its map entry, so a later return finds it again.
SqliteStatement StatementPool::take(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(sql);
  if (it == slots_.end() || it->second.idle.empty()) return nullptr;
  SqliteStatement out = std::move(it->second.idle.back());
  it->second.idle.pop_back();
  --idle_;
  if (it->second.idle.empty()) unlink(it->second);
  return out;
}

// The slot must be unlinked first, since its old neighbours are overwritten without being joined
// to each other.
void StatementPool::link_newest(Slot& s) {
  s.older = newest_;
  s.newer = nullptr;
  if (newest_) newest_->newer = &s;
  else oldest_ = &s;
  newest_ = &s;
  s.linked = true;
}

void StatementPool::unlink(Slot& s) {
  if (!s.linked) return;
  (s.older ? s.older->newer : oldest_) = s.newer;
  (s.newer ? s.newer->older : newest_) = s.older;
  s.older = s.newer = nullptr;
  s.linked = false;
}

void StatementPool::give_back(const std::string& sql, SqliteStatement stmt) {
  if (!stmt) return;
  // Without the reset, a statement put aside halfway through its rows could keep a read
  // transaction open; clearing the bindings frees the values it held.
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  std::vector<SqliteStatement> evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || capacity_ == 0) {
      evicted.push_back(std::move(stmt));
    } else {
      auto [it, added] = slots_.try_emplace(sql);
      Slot& slot = it->second;
      // The map does not move its keys when it grows, so this pointer holds until the entry is
      // erased.
      if (added) slot.text = &it->first;
      slot.idle.push_back(std::move(stmt));
      // Moves the text to the newest end. After returns of A, B and A again, B is the oldest.
      unlink(slot);
      link_newest(slot);
      ++idle_;
      evict_over_capacity(evicted);
    }
  }
  // Finalized outside the lock.
  evicted.clear();
}

// Beyond the capacity, statements of the texts least recently returned go,
// and so do entries of texts with nothing idle once there are many of them.
void StatementPool::evict_over_capacity(std::vector<SqliteStatement>& out) {
  // With a capacity of 2 and one idle statement each for A and B, returning C makes three, so A's
  // statement goes and its entry with it.
  while (idle_ > capacity_ && oldest_) {
    Slot& oldest = *oldest_;
    out.push_back(std::move(oldest.idle.back()));
    oldest.idle.pop_back();
    --idle_;
    if (oldest.idle.empty()) {
      unlink(oldest);
      // The slot and its text die with this erase, so nothing may use oldest afterwards.
      slots_.erase(slots_.find(*oldest.text));
    }
  }
  // Taking statements leaves empty entries behind. With a capacity of 10 they are swept once the
  // map holds more than 56 texts; they are already unlinked, so the list is unaffected.
  if (slots_.size() > 4 * capacity_ + 16)
    for (auto it = slots_.begin(); it != slots_.end();) it = it->second.idle.empty() ? slots_.erase(it) : std::next(it);
}

SqliteStatement StatementPool::take_fixed(const char* sql) {
  std::lock_guard<std::mutex> lock(mu_);
  for (FixedSlot& slot : fixed_) {
    if (slot.sql != sql) continue;
    if (slot.idle.empty()) return nullptr;
    SqliteStatement out = std::move(slot.idle.back());
    slot.idle.pop_back();
    return out;
  }
  return nullptr;
}

// Fixed statements are not counted in idle_ and are not evicted; they stay until taken or until
// the pool closes.
void StatementPool::give_back_fixed(const char* sql, SqliteStatement stmt) {
  if (!stmt) return;
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;  // finalized as `stmt` goes
  for (FixedSlot& slot : fixed_)
    if (slot.sql == sql) {
      slot.idle.push_back(std::move(stmt));
      return;
    }
  fixed_.push_back(FixedSlot{sql, {}});
  fixed_.back().idle.push_back(std::move(stmt));
}

void StatementPool::close() {
  // Declared outside the locked block, so the statements swapped into them are finalized after the
  // mutex is released.
  std::unordered_map<std::string, Slot> drop;
  std::vector<FixedSlot> drop_fixed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle_ = 0;
    oldest_ = newest_ = nullptr;
    drop.swap(slots_);
    drop_fixed.swap(fixed_);
  }
}

size_t StatementPool::idle_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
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

Result<PooledStatement, std::string> PooledStatement::lend_fixed(const std::shared_ptr<StatementPool>& pool,
                                                                sqlite3* db, const char* sql) {
  PooledStatement out;
  if (pool) out.stmt_ = pool->take_fixed(sql);
  if (!out.stmt_) out.stmt_ = DALQ_TRY(prepare_statement_sql(db, sql));
  out.pool_ = pool;
  out.fixed_ = sql;
  return out;
}

Result<SqliteStatement, std::string> StatementHome::lend(sqlite3* db) {
  // The move leaves idle_ empty, so a second borrower before the return gets a newly prepared
  // statement.
  if (idle_) return std::move(idle_);
  return prepare_statement_sql(db, sql_);
}

Result<SqliteStatement, std::string> StatementHome::lend(sqlite3* db, bool& fresh) {
  // Must be read before the call below, which empties idle_.
  fresh = !idle_;
  return lend(db);
}

// Keeps at most one statement; a second one returned while one is idle is finalized when the
// parameter goes.
void StatementHome::give_back(SqliteStatement stmt) {
  if (!stmt) return;
  // A statement run to its end or reset already needs no second reset.
  if (sqlite3_stmt_busy(stmt.get())) sqlite3_reset(stmt.get());
  // The bindings stay: whoever borrows the statement binds every parameter
  // before its first step.
  if (!idle_) idle_ = std::move(stmt);
}

Status<std::string> exec_pooled(sqlite3* db, const std::string& sql) {
  auto st = DALQ_TRY(PooledStatement::lend(connection_pool(db), db, sql));
  for (;;) {
    const int rc = step_generated(st.get());
    if (rc == SQLITE_DONE) return Unit{};
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  }
}

}  // namespace dalq
