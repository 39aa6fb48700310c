// Prepared result SELECTs kept per connection for reuse. Repeated reads of
// the same text skip SQLite's parse and plan; a statement is lent out to one
// table at a time and comes back reset when the table goes.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sqlite_handle.h"
#include "types/result.h"

namespace dalq {

class StatementPool {
 public:
  explicit StatementPool(size_t capacity = 64) : capacity_(capacity) {}
  StatementPool(const StatementPool&) = delete;
  StatementPool& operator=(const StatementPool&) = delete;

  // A pooled statement for this text, or null when none is idle.
  SqliteStatement take(const std::string& sql);
  // Returns a statement lent out for `sql`: reset and kept, one of the text
  // least recently returned finalized beyond the capacity. After close() it
  // is finalized.
  void give_back(const std::string& sql, SqliteStatement stmt);
  // The same for a fixed text (a string constant of the program), found by
  // the constant's address: no text is hashed or copied.
  SqliteStatement take_fixed(const char* sql);
  void give_back_fixed(const char* sql, SqliteStatement stmt);
  // Finalizes every idle statement; later returns are finalized at once.
  void close();
  size_t idle_count() const;

 private:
  // The idle statements of one text. A text's entry stays while it is lent
  // out, so that lending and returning a statement allocates nothing.
  // Slots with idle statements are linked from the least to the most
  // recently returned, so that finding the one to evict reads no others
  // (entries stay put in the map when it grows).
  struct Slot {
    std::vector<SqliteStatement> idle;
    const std::string* text = nullptr;
    Slot* older = nullptr;
    Slot* newer = nullptr;
    bool linked = false;
  };
  void link_newest(Slot& s);
  void unlink(Slot& s);
  void evict_over_capacity(std::vector<SqliteStatement>& out);

  mutable std::mutex mu_;
  size_t capacity_;
  bool closed_ = false;
  size_t idle_ = 0;
  Slot* oldest_ = nullptr;
  Slot* newest_ = nullptr;
  std::unordered_map<std::string, Slot> slots_;
  // Few (one per constant that is lent): searched in order.
  struct FixedSlot {
    const char* sql = nullptr;
    std::vector<SqliteStatement> idle;
  };
  std::vector<FixedSlot> fixed_;
};

// A statement lent by a pool for one use (prepared when none is idle) and
// given back, reset, when it goes: the write routines of native steps run the
// same few texts for every statement.
class PooledStatement {
 public:
  PooledStatement() = default;
  static Result<PooledStatement, std::string> lend(const std::shared_ptr<StatementPool>& pool, sqlite3* db,
                                                   std::string sql);
  // A fixed text: `sql` is a string constant, which names its statements by
  // its address.
  static Result<PooledStatement, std::string> lend_fixed(const std::shared_ptr<StatementPool>& pool, sqlite3* db,
                                                         const char* sql);
  PooledStatement(PooledStatement&&) = default;
  PooledStatement& operator=(PooledStatement&&) = default;
  ~PooledStatement() {
    if (!pool_ || !stmt_) return;
    if (fixed_ != nullptr) pool_->give_back_fixed(fixed_, std::move(stmt_));
    else pool_->give_back(sql_, std::move(stmt_));
  }
  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  std::shared_ptr<StatementPool> pool_;
  std::string sql_;
  const char* fixed_ = nullptr;
  SqliteStatement stmt_;
};

// The prepared statement of one kept program, lent to one result table at a
// time: running the program again needs no lookup by text. A table made
// while another still holds the statement gets one of its own, finalized
// when it comes back. One database is used by one thread at a time.
class StatementHome {
 public:
  explicit StatementHome(std::string sql) : sql_(std::move(sql)) {}
  StatementHome(const StatementHome&) = delete;
  StatementHome& operator=(const StatementHome&) = delete;

  const std::string& sql() const { return sql_; }
  Result<SqliteStatement, std::string> lend(sqlite3* db);
  // The same, telling whether the statement was prepared for this call: a
  // home serving one program whose statements bind the same constants on
  // every call binds them only on such a statement, since the home keeps
  // the bindings of a statement given back.
  Result<SqliteStatement, std::string> lend(sqlite3* db, bool& fresh);
  // Reset (its bindings left as they were: a borrower binds every
  // parameter before stepping); kept when none is idle.
  void give_back(SqliteStatement stmt);

 private:
  std::string sql_;
  SqliteStatement idle_;
};

// The pool of each open database's connection, for code that holds only
// the connection (program steps, dictionary refreshes, emitters): fixed
// statements they run on every call are prepared once per connection. Kept
// with the connection's state (core/connection_state.h); null for a
// connection no open database owns.
std::shared_ptr<StatementPool> connection_pool(sqlite3* db);

// Runs one statement without result rows through the connection's pool.
Status<std::string> exec_pooled(sqlite3* db, const std::string& sql);

}  // namespace dalq
