/*
 * Answers which nodes lie at the far ends of paths from a start node, as a table-valued function
 * over the `edge` table. SQLite first asks reach_best_index for a plan, then reach_filter runs the
 * whole search through reach::far_ends and stores the node ids in the cursor; the remaining cursor
 * calls only walk that list. The edge reads are prepared statements cached in the ReachTable of
 * the connection. The functions at the end turn a pattern's direction, types and hop bounds into
 * the codes that reach_search expects, so both sides have to change together.
 */
#include "core/backends/default/functions/reach_module.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backends/default/runtime/compile/compile.h"
#include "core/backends/default/runtime/native/reach_search.h"

namespace dalq {

namespace reach_vtab {
namespace {

// Hidden columns in the order a call passes its arguments.
enum ReachColumn : int { kNode = 0, kStart, kWay, kTypes, kMinHops, kMaxHops, kColumns };
// A bit in idxNum, set by reach_best_index and tested by reach_search: argv[5] exists only when it
// is set.
constexpr int kTargetPlan = 1;

struct ReachTable {
  // Has to stay the first member: SQLite holds a pointer to `base`, and the callbacks cast it back
  // to the whole struct.
  sqlite3_vtab base{};
  sqlite3* db = nullptr;
  // The relationship reads, prepared once per connection for each way and
  // set of types a statement asks.
  std::map<std::string, sqlite3_stmt*> reads;

  ~ReachTable() {
    // SQLite refuses to close a connection that still has unfinalized statements, so the cache
    // gives them up with the table.
    for (auto& [sql, st] : reads) sqlite3_finalize(st);
  }
};

// One scan's complete answer and the position in it. As in ReachTable, `base` comes first because
// of the casts.
struct ReachCursor {
  sqlite3_vtab_cursor base{};
  std::vector<int64_t> rows;
  size_t at = 0;
};

void reach_set_error(sqlite3_vtab* vt, const std::string& msg) {
  // SQLite frees zErrMsg with sqlite3_free, so the text must come from its own allocator, and an
  // earlier message is released before it is replaced. The "%s" keeps percent signs in the message
  // from being read as a format.
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", msg.c_str());
}

// " AND type_id IN (...)" of a list the generated SQL wrote, each id read
// as a number and written again: nothing of the text reaches SQL as it is.
Result<std::string, std::string> type_condition(std::string_view text) {
  // An empty list means any type, so no condition is added.
  if (text.empty()) return std::string();
  std::vector<int64_t> ids;
  size_t at = 0;
  // The `<=` gives a trailing comma an empty last piece, which fails to parse. For "3,7" the
  // commas are found at 1 and, by the min, at 3; `at` then becomes 4, the loop ends, and the
  // result is " AND type_id IN (3, 7)".
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    int64_t id = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + comma;
    const auto [end, ec] = std::from_chars(first, last, id);
    // Comparing `end` with `last` refuses leftovers such as "3x", which from_chars alone would
    // read as 3.
    if (ec != std::errc() || end != last) return make_err(std::string("dalq_reach: a type list of numbers expected"));
    ids.push_back(id);
    at = comma + 1;
  }
  return fmt::format(" AND type_id IN ({})", fmt::join(ids, ", "));
}

// The SQL text itself is the cache key, so each mix of direction and type list is prepared once.
// The table owns the statement; callers must not finalize it.
Result<sqlite3_stmt*, std::string> read_statement(ReachTable& t, const std::string& sql) {
  auto it = t.reads.find(sql);
  if (it != t.reads.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(t.db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    std::string e = sqlite3_errmsg(t.db);
    sqlite3_finalize(st);
    return make_err(std::move(e));
  }
  t.reads.emplace(sql, st);
  return st;
}

// Appends the (relationship, other end) rows of `st` run for `node`.
Status<std::string> read_steps(sqlite3* db, sqlite3_stmt* st, int64_t node, std::vector<reach::Step>& out) {
  sqlite3_bind_int64(st, 1, node);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)});
  // Runs after success and failure alike, since a cached statement must be reset before it can be
  // bound again. Each read is drained here before returning, so several cursors of one table can
  // share the statement.
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return make_err(std::string(sqlite3_errmsg(db)));
  return Unit{};
}

int reach_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char** pzErr) {
  // The columns must keep the order of ReachColumn. SQLite turns the arguments of a table-valued
  // call into equality conditions on the HIDDEN columns, in this order.
  const int rc = sqlite3_declare_vtab(
      db, "CREATE TABLE x(node INTEGER, start HIDDEN, way HIDDEN, types HIDDEN, min_hops HIDDEN, max_hops HIDDEN)");
  if (rc != SQLITE_OK) {
    *pzErr = sqlite3_mprintf("%s", sqlite3_errmsg(db));
    return rc;
  }
  // The nothrow form is used because an exception must not unwind through SQLite's C code.
  auto* t = new (std::nothrow) ReachTable();
  if (t == nullptr) return SQLITE_NOMEM;
  t->db = db;
  *out = &t->base;
  return SQLITE_OK;
}

int reach_disconnect(sqlite3_vtab* vt) {
  delete reinterpret_cast<ReachTable*>(vt);
  return SQLITE_OK;
}

// Every argument is needed; a condition node = x makes the search answer
// for x alone, which costs far less than listing every end.
int reach_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  // Holds, for each column, the index of a usable equality constraint, or -1.
  int argument[kColumns];
  for (int& a : argument) a = -1;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    // A constraint is unusable when its other side depends on a table that this plan joins later.
    // The rowid shows up as column -1, which the range test drops.
    if (!c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ || c.iColumn < 0 || c.iColumn >= kColumns) continue;
    argument[c.iColumn] = i;
  }
  // SQLITE_CONSTRAINT tells the planner that this combination cannot be run, so it looks for
  // another join order in which all five arguments are known.
  for (int col = kStart; col < kColumns; ++col)
    if (argument[col] < 0) return SQLITE_CONSTRAINT;
  for (int col = kStart; col < kColumns; ++col) {
    // argvIndex counts from 1 and so does kStart, so column `col` arrives as argv[col - 1]: start
    // in argv[0], up to max_hops in argv[4].
    info->aConstraintUsage[argument[col]].argvIndex = col;
    // Asks SQLite not to test the condition again. reach_column gives NULL for the argument
    // columns, so a second test would drop every row.
    info->aConstraintUsage[argument[col]].omit = 1;
  }
  if (argument[kNode] >= 0) {
    // kColumns is 6, so the target arrives after the five arguments, as argv[5].
    info->aConstraintUsage[argument[kNode]].argvIndex = kColumns;
    info->aConstraintUsage[argument[kNode]].omit = 1;
    info->idxNum = kTargetPlan;
    // Only the relation to the other plan's 10000 matters: it draws the planner to the target plan
    // when both are possible.
    info->estimatedCost = 1000;
    info->estimatedRows = 1;
  } else {
    info->idxNum = 0;
    info->estimatedCost = 10000;
    info->estimatedRows = 1000;
  }
  return SQLITE_OK;
}

int reach_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) ReachCursor();
  if (c == nullptr) return SQLITE_NOMEM;
  *out = &c->base;
  return SQLITE_OK;
}

int reach_close(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<ReachCursor*>(cur);
  return SQLITE_OK;
}

Result<std::vector<int64_t>, std::string> reach_search(ReachTable& t, int idx_num, sqlite3_value** argv) {
  std::vector<int64_t> none;
  // A NULL start gives no rows and no error. Without this test sqlite3_value_int64 would turn it
  // into node 0.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return none;
  reach::Search s;
  s.start = sqlite3_value_int64(argv[0]);
  const int64_t way = sqlite3_value_int64(argv[1]);
  // Checked before the cast, so no number outside the three codes of reach_way_code becomes a
  // reach::Way.
  if (way < 0 || way > 2) return make_err(std::string("dalq_reach: way 0, 1 or 2 expected"));
  s.way = static_cast<reach::Way>(way);
  const auto* types = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
  const std::string cond = DALQ_TRY(type_condition(types ? std::string_view(types) : std::string_view()));
  s.min_hops = sqlite3_value_int64(argv[3]);
  const int64_t max = sqlite3_value_int64(argv[4]);
  // A negative maximum leaves the search's own default in place; reach_max_hops sends -1 for "no
  // bound".
  if (max >= 0) s.max_hops = max;
  if (idx_num & kTargetPlan) {
    // Like an SQL equality, a NULL target matches nothing.
    if (sqlite3_value_type(argv[5]) == SQLITE_NULL) return none;
    s.target = sqlite3_value_int64(argv[5]);
  }
  // Both ways, a self-loop is read once: along its direction.
  sqlite3_stmt* out = nullptr;
  sqlite3_stmt* in = nullptr;
  // INDEXED BY makes the prepare fail if the named index is absent, rather than fall back to
  // another plan.
  if (s.way != reach::Way::In)
    out = DALQ_TRY(read_statement(
        t, "SELECT id, to_node FROM edge INDEXED BY idx_edge_from_type_to_id WHERE from_node = ?1" + cond));
  // With both ways, an edge 9 from node 4 to node 4 comes out of the first read as (9, 4), and the
  // added condition keeps it out of this one.
  if (s.way != reach::Way::Out)
    in = DALQ_TRY(read_statement(t, "SELECT id, from_node FROM edge INDEXED BY idx_edge_to_type_from_id WHERE to_node = ?1" +
                                        cond + (s.way == reach::Way::Both ? " AND from_node <> to_node" : "")));
  sqlite3* db = t.db;
  // The callback supplies the steps of one node at a time, outgoing before incoming. The raw
  // pointers stay valid because the table owns the statements and outlives the call.
  return reach::far_ends(s, [db, out, in](int64_t node, std::vector<reach::Step>& steps) -> Status<std::string> {
    if (out) DALQ_TRY(read_steps(db, out, node, steps));
    if (in) DALQ_TRY(read_steps(db, in, node, steps));
    return Unit{};
  });
}

int reach_filter(sqlite3_vtab_cursor* cur, int idx_num, const char*, int, sqlite3_value** argv) {
  auto* c = reinterpret_cast<ReachCursor*>(cur);
  auto* t = reinterpret_cast<ReachTable*>(cur->pVtab);
  // SQLite may run xFilter many times on one cursor, for instance once per outer row of a join, so
  // the earlier answer is dropped first.
  c->rows.clear();
  c->at = 0;
  // Nothing may be thrown into SQLite's C code, so exceptions become result codes here. Running
  // out of memory sets no message, as building one would need memory too.
  try {
    auto found = reach_search(*t, idx_num, argv);
    if (!found.ok()) {
      reach_set_error(cur->pVtab, found.error());
      return SQLITE_ERROR;
    }
    c->rows = std::move(found).value();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (const std::exception& e) {
    reach_set_error(cur->pVtab, e.what());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

int reach_next(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<ReachCursor*>(cur)->at;
  return SQLITE_OK;
}

int reach_eof(sqlite3_vtab_cursor* cur) {
  const auto* c = reinterpret_cast<ReachCursor*>(cur);
  return c->at >= c->rows.size();
}

int reach_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  const auto* c = reinterpret_cast<ReachCursor*>(cur);
  // Unchecked indexing relies on SQLite asking for a column only while reach_eof is false.
  if (col == kNode) sqlite3_result_int64(ctx, c->rows[c->at]);
  else sqlite3_result_null(ctx);
  return SQLITE_OK;
}

// The rowid is the position in this answer: unique within one run of the filter, but no lasting
// name for a node.
int reach_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<ReachCursor*>(cur)->at);
  return SQLITE_OK;
}

sqlite3_module reach_module() {
  // Members not set below stay null. With no xUpdate, SQLite treats the table as read-only.
  sqlite3_module m{};
  m.iVersion = 0;
  // Eponymous only: no CREATE VIRTUAL TABLE makes one.
  m.xCreate = nullptr;
  m.xConnect = reach_connect;
  m.xBestIndex = reach_best_index;
  m.xDisconnect = reach_disconnect;
  m.xDestroy = reach_disconnect;
  m.xOpen = reach_open;
  m.xClose = reach_close;
  m.xFilter = reach_filter;
  m.xNext = reach_next;
  m.xEof = reach_eof;
  m.xColumn = reach_column;
  m.xRowid = reach_rowid;
  return m;
}

// SQLite keeps the pointer given at registration rather than a copy, so the definition needs
// static storage.
const sqlite3_module kReachModuleDef = reach_module();

}  // namespace
}  // namespace reach_vtab

bool reach_search_enabled() { return small_write_fast_path_value_enabled(std::getenv("DALQ_REACH_SEARCH")); }

// Any gives 2. Otherwise the code is 1 when exactly one of "direction is Right" and from_right
// holds: Right gives 1 from the left end and 0 from the right end, and the opposite direction
// gives the reverse.
int reach_way_code(ir::IRDirection d, bool from_right) {
  if (d == ir::IRDirection::Any) return 2;
  return (d == ir::IRDirection::Right) != from_right ? 1 : 0;
}

std::string reach_type_list(const std::vector<std::string>& types, const std::vector<int64_t>& ids) {
  if (types.empty()) return std::string();
  // No relationship has an id of -1.
  if (ids.empty()) return "-1";
  return fmt::format("{}", fmt::join(ids, ","));
}

// No lower bound written means 1 hop; a negative one is raised to 0.
int64_t reach_min_hops(std::optional<int64_t> min) { return min ? std::max<int64_t>(*min, 0) : 1; }

// -1 stands for no bound; a negative one written finds nothing, as 0 does
// beside a lower bound of 1 (and 0 only follows a written 0).
int64_t reach_max_hops(std::optional<int64_t> max) { return max ? std::max<int64_t>(*max, 0) : -1; }

// Modules belong to a connection, so each connection that runs such a search needs this call
// first.
Status<std::string> register_reach_module(sqlite3* db) {
  if (sqlite3_create_module_v2(db, kReachModule, &reach_vtab::kReachModuleDef, nullptr, nullptr) != SQLITE_OK)
    return make_err(std::string(sqlite3_errmsg(db)));
  return Unit{};
}

}  // namespace dalq
