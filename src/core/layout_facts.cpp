#include "core/layout_facts.h"

#include "core/connection_state.h"

namespace dalq {

namespace {

void forget_facts(LayoutFactsState& s) {
  s.facts = LayoutFacts{};
  s.checked = false;
}

// A transaction that changed the layout has committed: what was read during
// it may hold what it changed, and the next reading finds what it left.
int on_commit(void* arg) {
  auto* s = static_cast<LayoutFactsState*>(arg);
  if (s->changing) {
    s->changing = false;
    forget_facts(*s);
  }
  return 0;  // the commit goes on
}

// A rollback may take back what a statement of the transaction changed
// (or a commit that failed left open), so the facts go in any case.
void on_rollback(void* arg) {
  auto* s = static_cast<LayoutFactsState*>(arg);
  s->changing = false;
  forget_facts(*s);
}

unsigned int pager_data_version(sqlite3* conn) {
  unsigned int v = 0;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) return 0;
  return v;
}

thread_local LayoutFactsScope::Current t_current;

// Whether the facts still hold, emptying them when another connection has
// committed since they were read; false when that cannot be told.
bool check(sqlite3* conn, LayoutFactsState& s) {
  // In a transaction the pager's count moves only with a commit seen since
  // the last reading (this connection's, or another's found as the
  // transaction began): while it stands, so does the data version.
  if (s.checked && sqlite3_txn_state(conn, "main") != SQLITE_TXN_NONE && pager_data_version(conn) == s.file_version)
    return true;
  if (!s.data_version_statement) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(conn, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      forget_facts(s);
      return false;
    }
    s.data_version_statement.reset(stmt);
  }
  sqlite3_stmt* stmt = s.data_version_statement.get();
  if (sqlite3_step(stmt) != SQLITE_ROW) {
    sqlite3_reset(stmt);
    forget_facts(s);
    return false;
  }
  const sqlite3_int64 dv = sqlite3_column_int64(stmt, 0);
  // Read while the pragma's read transaction (or the open one) holds.
  const unsigned int fv = pager_data_version(conn);
  sqlite3_reset(stmt);
  if (!s.checked || dv != s.data_version) s.facts = LayoutFacts{};
  s.checked = true;
  s.data_version = dv;
  s.file_version = fv;
  return true;
}

LayoutFacts* checked_facts(sqlite3* conn, LayoutFactsState& s) {
  if (s.changing) {
    forget_facts(s);
    return nullptr;
  }
  return check(conn, s) ? &s.facts : nullptr;
}

}  // namespace

LayoutFactsScope::LayoutFactsScope(sqlite3* conn, LayoutFactsState* state) : outer_(t_current) {
  t_current = Current{conn, state, false};
}

LayoutFactsScope::~LayoutFactsScope() { t_current = outer_; }

LayoutFacts* layout_facts(sqlite3* conn) {
  if (t_current.conn == conn && t_current.state != nullptr) {
    LayoutFactsState& s = *t_current.state;
    if (t_current.checked && !s.changing) return &s.facts;
    LayoutFacts* facts = checked_facts(conn, s);
    t_current.checked = facts != nullptr;
    return facts;
  }
  // The database holds the state while its statements compile.
  const std::shared_ptr<ConnectionState> state = connection_state(conn);
  if (!state) return nullptr;
  return checked_facts(conn, state->layout);
}

void note_layout_change(sqlite3* conn) {
  if (t_current.conn == conn) t_current.checked = false;
  const std::shared_ptr<ConnectionState> state = connection_state(conn);
  if (!state) return;
  state->layout.changing = true;
  forget_facts(state->layout);
}

void watch_layout_changes(sqlite3* conn, LayoutFactsState& state) {
  sqlite3_commit_hook(conn, on_commit, &state);
  sqlite3_rollback_hook(conn, on_rollback, &state);
}

void stop_watching_layout_changes(sqlite3* conn) {
  sqlite3_commit_hook(conn, nullptr, nullptr);
  sqlite3_rollback_hook(conn, nullptr, nullptr);
}

}  // namespace dalq
