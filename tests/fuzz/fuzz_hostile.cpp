// Fuzz target: names and values of a hostile host inside valid statements,
// over a file database seeded with a small graph and a property index (a
// fresh copy per input).
// The input is text, one call per line:
//
//   [t]K FILL0<TAB>FILL1<TAB>...
//
// K picks one of the statement patterns below (mod their count); each hole
// @N<i> becomes FILL<i> as a name between backticks, @S<i> as a text
// literal, @P<i> as the parameter $p (JSON when the fill begins with 'j',
// else that text), @Q<i> as a parameter named by the fill (holding 7). A
// pattern beginning "BIND " first binds a one-row table named by FILL0 with
// the columns FILL1 and FILL2. A pattern beginning "NAMES " holds names in
// every @N hole (variables, aliases, map keys). A leading 't' runs the call
// inside a host transaction after a write of the host's, and rolls it back.
//
// The oracle, besides crashes, leaks and undefined behaviour:
// - a call that fails leaves the file as it was (every row of the graph's
//   tables, every object of the schema, the file's version, its journal
//   mode, its integrity and foreign-key checks), and no call breaks those
//   checks;
// - after a PRAGMA, a large write transaction keeps a journal on disk and
//   its rollback leaves the file whole;
// - in a NAMES pattern a name that begins with two underscores, like every
//   name the engine makes for itself, behaves as the same name without them:
//   the call with "p" before each such name (run beside it in a rolled-back
//   host transaction) succeeds or fails alike, with the same columns, rows
//   and one-line error, the names read back as written;
// - a host transaction rolls back whatever ran in it;
// - no call drops or changes an object of the schema, whatever succeeds;
// - in a FOLD pattern, which makes an index named FILL0 and drops the index
//   named FILL1, the index is gone exactly when the two names are equal:
//   the same CREATE again (run in a rolled-back host transaction) fails as
//   already existing otherwise;
// - no result holds a value only the engine's tables or a hidden node hold
//   (the schema's SQL, the canary label, key and value);
// - no error text holds SQL or the names of the engine's tables, unless
//   the input held them itself.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

using dalq_fuzz::finding;

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

const char* const kPatterns[] = {
    "MATCH (@N0:P {name: 'a'}) RETURN @N0.num",
    "UNWIND [1, 2] AS @N0 RETURN @N0",
    "MATCH (n:P) RETURN n.name AS @N0 ORDER BY @N0",
    "MATCH (n:@N0) RETURN count(n)",
    "CREATE (n:@N0 {@N1: @S2}) RETURN n.@N1, labels(n)",
    "MATCH (n:P {name: 'a'}) SET n.@N0 = @S1 RETURN n.@N0, keys(n)",
    "MATCH (n:P) WHERE n.name = @S0 OR n.name CONTAINS @S0 OR n.name STARTS WITH @S0 RETURN count(n)",
    "UNWIND $p AS r RETURN r @P0",
    "MATCH (n:P {name: 'a'}) SET n += $p RETURN n @P0",
    "UNWIND $p AS r MATCH (n:P {name: r.name}) SET n.t = r.t RETURN n.name, n.t @P0",
    "RETURN @Q0",
    "CREATE INDEX @N0 FOR (n:P) ON (n.num)",
    "DROP INDEX @N0",
    "BIND UNWIND BIND(@S0) AS r RETURN r",
    "BIND UNWIND BIND(@S0) AS r MATCH (n:P {num: r.@N1}) SET n.seen = r.@N2 RETURN n.name",
    "MATCH (a:P)-[@N0:K]->(b) RETURN type(@N0), @N0.w",
    "MATCH (n:P) WITH n.num AS @N0 WHERE @N0 > 1 RETURN @N0",
    "PRAGMA @N0 = @S1",
    "UNWIND [{@N0: @S1}] AS r MATCH (n:P {name: 'b'}) SET n = r RETURN keys(n)",
    "MERGE (n:P {name: @S0}) RETURN n.name",
    "MATCH (a:P {name: 'a'}), (b:P {name: 'b'}) CREATE (a)-[r:@N0 {@N1: $p}]->(b) RETURN type(r) @P2",
    "UNWIND BIND(@S0) AS r RETURN r",
    "MATCH (n:P) WHERE n.@N0 IS NULL AND NOT n:@N1 RETURN n.name ORDER BY n.name",
    "WITH $p AS m RETURN m, keys(m) @P0",
    // Names where the engine names what a statement leaves unnamed.
    "NAMES MATCH (a:P {name: 'a'}) WITH a, 7 AS @N0 MERGE (a)-[:K2]->(m:Q {a: @N0}) RETURN @N0, m.a",
    "NAMES MATCH (a:P {name: 'a'}) WITH a, 7 AS @N0 MERGE (a)-[:K2]->(:Q {a: @N0}) RETURN @N0",
    "NAMES UNWIND $p AS @N0 RETURN @N0.k, @N0 @P1",
    "NAMES CREATE (@N0:Q {a: 1})-[@N1:K3]->(:Q) RETURN @N0.a, type(@N1)",
    "NAMES MATCH (n:P) RETURN n.name AS @N0, count(*) + 1 AS @N1 ORDER BY @N0",
    "NAMES MATCH (n:P) RETURN n.num AS @N0 ORDER BY n.name DESC",
    "NAMES MATCH (a:P) OPTIONAL MATCH (a)-[@N0:K]->(@N1) RETURN a.name, type(@N0), @N1.name ORDER BY a.name",
    "NAMES UNWIND [3, 1, 2] AS @N0 CREATE (:W {v: @N0}) RETURN @N0 ORDER BY @N0",
    "NAMES MATCH (n:P) WITH n.num AS @N0, count(*) AS @N1 RETURN @N0, @N1 ORDER BY @N0",
    "NAMES MERGE (@N0:Q {a: 2}) ON CREATE SET @N0.c = 1 RETURN @N0.a, @N0.c",
    "NAMES MATCH (@N0:P)-[@N1]->(@N2) RETURN @N0.name, type(@N1), @N2.name",
    "NAMES WITH {@N0: 1} AS @N1 RETURN @N1.@N0, keys(@N1)",
    "NAMES UNWIND [1, 2] AS @N0 WITH collect(@N0) AS @N1 RETURN [@N2 IN @N1 | @N2 * 2], size(@N1)",
    "NAMES MATCH (n:P) WITH n AS @N0 ORDER BY @N0.num CREATE (:W) RETURN @N0.name AS @N1",
    "NAMES UNWIND $p AS @N0 MERGE (q:Q {v: @N0.k}) SET q.w = @N0.k @P1",
    "NAMES MATCH (a:P {name: 'a'}) MERGE (a)-[@N0:K4]->(@N1) RETURN type(@N0), labels(@N1)",
    "NAMES MATCH (@N0:P) WHERE (@N0)-[:K]->() RETURN @N0.name, [(@N0)-[:K]->(@N1) | @N1.name]",
    "NAMES UNWIND [5] AS @N0 MATCH (a:P)-->() CREATE (:W) RETURN @N0",
    // PRAGMA names and values in every form: a schema before the name, the
    // call form, a name as the value.
    "PRAGMA main.@N0 = @S1",
    "PRAGMA temp.@N0(@S1)",
    "PRAGMA @N0 = @N1",
    "PRAGMA @N0(@S1)",
    // Index names and the names an index made without one is given.
    "CREATE INDEX @N0 FOR (n:@N1) ON (n.@N2)",
    "CREATE INDEX FOR (n:@N0) ON (n.@N1)",
    "CREATE INDEX FOR ()-[r:@N0]-() ON (r.@N1)",
    "CREATE FULLTEXT INDEX @N0 FOR (n:P) ON EACH [n.@N1]",
    "FOLD CREATE INDEX @N0 FOR (n:P) ON (n.num); DROP INDEX @N1",
    "FOLD CREATE FULLTEXT INDEX @N0 FOR (n:P) ON EACH [n.name]; DROP INDEX @N1",
};
constexpr size_t kPatternCount = sizeof(kPatterns) / sizeof(kPatterns[0]);

// Texts only the engine's tables or the hidden node hold: a result that
// shows one read what no statement of the host's may read.
const char* const kCanaries[] = {"c4n4ry", "CREATE TABLE", "CREATE INDEX", "CREATE TRIGGER", "append-only"};
// Texts of our SQL and inner names that never belong in an error.
const char* const kInner[] = {"--- SQL", "SELECT ", "INSERT INTO", "DELETE FROM", "CREATE TEMP", "DROP TABLE",
                              "__binds_", "__pad_",   "__dalq",      "node_property", "edge_property", "key_dict",
                              "label_group", "sqlite_master", "sqlite_temp_master"};

std::string bq(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::string sq(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

std::string take(char*& err) {
  std::string s = err ? err : "";
  dalq_string_free(err);
  err = nullptr;
  return s;
}

struct Paths {
  std::string dir, seed, work;
};

void remove_database(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".dalq-fts", ".dalq-vector"})
    std::filesystem::remove_all(path + suffix, ec);
}

// The seeded file, made once per process (and never destroyed: the exit
// handler that removes its directory runs after static destructors).
const Paths& paths() {
  static const Paths* p = [] {
    auto* out_ptr = new Paths;
    Paths& out = *out_ptr;
    const char* tmp = std::getenv("TMPDIR");
    out.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dalq_fuzz_hostile_" + std::to_string(::getpid());
    std::filesystem::create_directories(out.dir);
    out.seed = out.dir + "/seed.db";
    out.work = out.dir + "/work.db";
    remove_database(out.seed);
    DalqDatabase* db = nullptr;
    char* err = nullptr;
    if (dalq_open(out.seed.c_str(), &db, &err) != DALQ_OK) finding("seed open", take(err));
    for (const char* text :
         {"CREATE (:P {name: 'a', num: 5})-[:K {w: 3}]->(:P {name: 'b', num: 1}), (:Q {name: 'c'})",
          "CREATE (:Hidden_c4n4ry_label {c4n4ry_key: 'c4n4ry_value'})", "CREATE INDEX by_name FOR (n:P) ON (n.name)"}) {
      if (dalq_run(db, text, &err) != DALQ_OK) finding("seed", take(err));
    }
    dalq_close(db);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(paths().dir, ec);
    });
    return out_ptr;
  }();
  return *p;
}

// Everything the file holds that a call may change, as texts, read beside
// the database through SQLite alone. The reader is open only while it
// reads: a connection held open on a WAL file would keep the database's
// own from leaving WAL, and hide what a PRAGMA of its could do.
std::vector<std::string> file_state(const std::string& path) {
  std::vector<std::string> out;
  static const char* const kQueries[] = {
      "SELECT 'node ' || id || ' ' || label_group_id FROM node ORDER BY id",
      "SELECT 'edge ' || id || ' ' || from_node || ' ' || to_node || ' ' || type_id FROM edge ORDER BY id",
      "SELECT 'np ' || node_id || ' ' || key_id || ' ' || quote(value) FROM node_property ORDER BY 1",
      "SELECT 'ep ' || edge_id || ' ' || key_id || ' ' || quote(value) FROM edge_property ORDER BY 1",
      "SELECT 'key ' || id || ' ' || name FROM key_dict ORDER BY id",
      "SELECT 'label ' || id || ' ' || type FROM label_type ORDER BY id",
      "SELECT 'type ' || id || ' ' || type FROM edge_type ORDER BY id",
      "SELECT 'meta ' || kind || ' ' || key_id || ' ' || index_name FROM dalq_index_meta ORDER BY 1",
      ("SELECT 'object ' || type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master "
       "WHERE name NOT LIKE 'sqlite_stat%' ORDER BY 1"),
      "SELECT 'version ' || user_version || ' ' || application_id FROM pragma_user_version, pragma_application_id",
      "SELECT 'journal ' || journal_mode FROM pragma_journal_mode",
      "SELECT 'integrity ' || integrity_check FROM pragma_integrity_check",
      "SELECT 'foreign key ' || \"table\" || ' ' || ifnull(rowid, '') || ' ' || parent FROM pragma_foreign_key_check",
  };
  dalq_fuzz::reset_budget();
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out.push_back(std::string("unreadable: ") + (raw ? sqlite3_errmsg(raw) : "no connection"));
    sqlite3_close_v2(raw);
    return out;
  }
  for (const char* q : kQueries) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, q, -1, &st, nullptr) != SQLITE_OK) {
      out.push_back(std::string("unreadable: ") + sqlite3_errmsg(raw));
      continue;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(raw);
  return out;
}

// A state the reader beside the database could not read in full (a PRAGMA
// of the statement's may lock it out): nothing is compared then.
bool unreadable(const std::vector<std::string>& state) {
  for (const std::string& s : state)
    if (s.rfind("unreadable: ", 0) == 0) return true;
  return false;
}

// Whether the file passes SQLite's integrity and foreign-key checks.
bool sound(const std::vector<std::string>& state) {
  for (const std::string& s : state)
    if ((s.rfind("integrity ", 0) == 0 && s != "integrity ok") || s.rfind("foreign key ", 0) == 0) return false;
  return true;
}

// The objects of the schema: none may go, whatever a call does.
std::vector<std::string> schema_objects(const std::vector<std::string>& state) {
  std::vector<std::string> out;
  for (const std::string& s : state)
    if (s.rfind("object ", 0) == 0 && s.find("dalq_user_index") == std::string::npos) out.push_back(s);
  return out;
}

struct Call {
  bool in_tx = false;
  size_t pattern = 0;
  std::vector<std::string> fills;
};

std::vector<Call> parse(std::string_view input) {
  std::vector<Call> calls;
  while (!input.empty() && calls.size() < 8) {
    const size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    Call c;
    if (!line.empty() && line.front() == 't') {
      c.in_tx = true;
      line.remove_prefix(1);
    }
    size_t k = 0, digits = 0;
    while (digits < line.size() && digits < 4 && line[digits] >= '0' && line[digits] <= '9')
      k = k * 10 + static_cast<size_t>(line[digits++] - '0');
    if (digits == 0) continue;
    c.pattern = k % kPatternCount;
    line.remove_prefix(digits);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    for (;;) {
      const size_t tab = line.find('\t');
      c.fills.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

// The statement of a call and the parameters it sets.
std::string statement(const Call& c, DalqQueryParams* params) {
  std::string_view pattern = kPatterns[c.pattern];
  if (pattern.rfind("BIND ", 0) == 0) pattern.remove_prefix(5);
  if (pattern.rfind("NAMES ", 0) == 0) pattern.remove_prefix(6);
  if (pattern.rfind("FOLD ", 0) == 0) pattern.remove_prefix(5);
  std::string out;
  const auto fill = [&](size_t i) { return i < c.fills.size() ? c.fills[i] : std::string(); };
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '@' || i + 2 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char kind = pattern[i + 1];
    const size_t n = static_cast<size_t>(pattern[i + 2] - '0');
    i += 2;
    const std::string f = fill(n);
    char* err = nullptr;
    switch (kind) {
      case 'N': out += bq(f); break;
      case 'S': out += sq(f); break;
      case 'P': {
        const int rc = !f.empty() && f.front() == 'j'
                           ? dalq_query_params_set_json(params, u8("p"), 1, u8(f) + 1, f.size() - 1, &err)
                           : dalq_query_params_set_text(params, u8("p"), 1, u8(f), f.size(), &err);
        dalq_fuzz::check_status("dalq_query_params_set", rc, err);
        break;
      }
      case 'Q':
        dalq_fuzz::check_status("dalq_query_params_set_i64", dalq_query_params_set_i64(params, u8(f), f.size(), 7, &err),
                                err);
        out += "$" + bq(f);
        break;
      default: out += pattern.substr(i - 2, 3);
    }
  }
  return out;
}

void bind_for(const Call& c, DalqDatabase* db, DalqTransaction* tx) {
  const auto fill = [&](size_t i) { return i < c.fills.size() ? c.fills[i] : std::string(); };
  const std::string name = fill(0), a = fill(1), b = fill(2);
  const DalqStrView columns[] = {{u8(a), a.size()}, {u8(b), b.size()}};
  const DalqCell cells[] = {{DALQ_CELL_INT, 5, 0.0, nullptr, 0}, {DALQ_CELL_TEXT, 0, 0.0, u8(name), name.size()}};
  char* err = nullptr;
  const int rc = tx ? dalq_tx_bind_cells(tx, name.c_str(), columns, 2, cells, 1, &err)
                    : dalq_bind_cells(db, name.c_str(), columns, 2, cells, 1, &err);
  dalq_fuzz::check_status("dalq_bind_cells", rc, err);
}

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Runs a call's statement to its end and reads every table as JSON rows;
// true when it succeeded. Results and errors are checked here.
bool run_call(DalqDatabase* db, DalqTransaction* tx, const std::string& cypher, DalqQueryParams* params,
              std::string_view input) {
  DalqExecOptions opts{0, 0, params, 0};
  char* err = nullptr;
  DalqExecStream* s = nullptr;
  DalqTxExecStream* ts = nullptr;
  dalq_fuzz::reset_budget();
  const int rc = tx ? dalq_tx_exec_start_with_options(tx, cypher.c_str(), &opts, &ts, &err)
                    : dalq_exec_start_with_options(db, cypher.c_str(), &opts, &s, &err);
  std::string error;
  if (rc != DALQ_OK) {
    error = err ? err : "";
    dalq_fuzz::check_status("exec start", rc, err);
  } else {
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      dalq_fuzz::reset_budget();
      const int n = tx ? dalq_stream_tx_next_table(ts, &t, &has, &err) : dalq_stream_next_table(s, &t, &has, &err);
      if (n != DALQ_OK) {
        error = err ? err : "";
        dalq_fuzz::check_status("next table", n, err);
        break;
      }
      if (!has) break;
      uint8_t* p = nullptr;
      size_t len = 0;
      if (dalq_table_json_rows_malloc(t, 1, &p, &len, &err) == DALQ_OK) {
        const std::string_view rows(reinterpret_cast<const char*>(p), len);
        for (const char* canary : kCanaries)
          if (holds(rows, canary) && !holds(input, canary))
            finding("a result holds what only the engine's tables hold", std::string(rows.substr(0, 400)));
        dalq_free(p, len);
      } else {
        take(err);
      }
      dalq_table_close(t);
    }
    if (tx) dalq_exec_tx_close(ts);
    else dalq_exec_close(s);
  }
  if (!error.empty()) {
    for (const char* inner : kInner)
      if (holds(error, inner) && !holds(input, inner) && !holds(cypher, inner))
        finding("an error text holds SQL or an inner name", error.substr(0, 400));
    return false;
  }
  return true;
}

// The fills of a NAMES call with "p" before every name that begins with
// two underscores; none when the call has no such name, or when the plain
// names could meet another fill (or one read back could be taken for
// another), or hold more than letters, digits and underscores.
std::optional<Call> plain_named(const Call& c) {
  if (std::string_view(kPatterns[c.pattern]).rfind("NAMES ", 0) != 0) return std::nullopt;
  Call plain = c;
  bool any = false;
  for (size_t i = 0; i < c.fills.size(); ++i) {
    const std::string hole = "@N" + std::to_string(i);
    const std::string& f = c.fills[i];
    if (std::string_view(kPatterns[c.pattern]).find(hole) == std::string_view::npos || f.rfind("__", 0) != 0) continue;
    for (char ch : f)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'))
        return std::nullopt;
    plain.fills[i] = "p" + f;
    any = true;
  }
  if (!any) return std::nullopt;
  for (size_t i = 0; i < plain.fills.size(); ++i) {
    if (plain.fills[i] == c.fills[i]) continue;
    for (size_t j = 0; j < plain.fills.size(); ++j)
      if (j != i && (holds(plain.fills[j], plain.fills[i]) || holds(c.fills[j], plain.fills[i]))) return std::nullopt;
  }
  return plain;
}

// What a text gives inside a host transaction that is then rolled back:
// the columns and JSON rows of every table, or the error.
std::string undone_outcome(DalqDatabase* db, const std::string& cypher, DalqQueryParams* params) {
  char* err = nullptr;
  DalqTransaction* tx = nullptr;
  dalq_fuzz::reset_budget();
  if (dalq_fuzz::check_status("dalq_tx_begin", dalq_tx_begin(db, &tx, &err), err) != DALQ_OK) return "no transaction";
  dalq_fuzz::check_status("host write", dalq_tx_run(tx, "CREATE (:HostWrite {k: 1})", &err), err);
  DalqExecOptions opts{0, 0, params, 0};
  DalqTxExecStream* s = nullptr;
  std::string out;
  if (dalq_tx_exec_start_with_options(tx, cypher.c_str(), &opts, &s, &err) != DALQ_OK) {
    out = "error: " + take(err);
  } else {
    for (;;) {
      DalqResultTable* t = nullptr;
      int has = 0;
      dalq_fuzz::reset_budget();
      if (dalq_stream_tx_next_table(s, &t, &has, &err) != DALQ_OK) {
        out = "error: " + take(err);
        break;
      }
      if (!has) break;
      for (size_t i = 0; i < dalq_table_column_count(t); ++i) {
        const uint8_t* p = nullptr;
        size_t len = 0;
        if (dalq_table_column_name(t, i, &p, &len) == DALQ_OK) out.append(reinterpret_cast<const char*>(p), len);
        out += '|';
      }
      uint8_t* p = nullptr;
      size_t len = 0;
      if (dalq_table_json_rows_malloc(t, 1, &p, &len, &err) == DALQ_OK) {
        out.append(reinterpret_cast<const char*>(p), len);
        dalq_free(p, len);
      } else {
        out += "rows: " + take(err);
      }
      out += '\n';
      dalq_table_close(t);
    }
    dalq_exec_tx_close(s);
  }
  dalq_fuzz::reset_budget();
  if (dalq_tx_rollback(tx, &err) != DALQ_OK) finding("the host's transaction does not roll back", take(err));
  return out;
}

// A NAMES call against the same call under plain names.
void compare_with_plain_names(DalqDatabase* db, const Call& c, const std::string& cypher, DalqQueryParams* params) {
  const std::optional<Call> plain = plain_named(c);
  if (!plain) return;
  DalqQueryParams* plain_params = dalq_query_params_new();
  std::string expect = undone_outcome(db, statement(*plain, plain_params), plain_params);
  dalq_query_params_free(plain_params);
  for (size_t i = 0; i < c.fills.size(); ++i) {
    if (plain->fills[i] == c.fills[i]) continue;
    for (size_t at = 0; (at = expect.find(plain->fills[i], at)) != std::string::npos; at += c.fills[i].size())
      expect.replace(at, plain->fills[i].size(), c.fills[i]);
  }
  const std::string got = undone_outcome(db, cypher, params);
  const bool failed = got.rfind("error: ", 0) == 0, plain_failed = expect.rfind("error: ", 0) == 0;
  // A multi-line error is a report over the statement text, whose columns
  // the longer names move.
  if (failed != plain_failed || (!failed && got != expect) ||
      (failed && got.find('\n') == std::string::npos && expect.find('\n') == std::string::npos && got != expect))
    finding("a name beginning with two underscores is answered unlike a plain name",
            cypher + "\n  got:      " + got.substr(0, 400) + "\n  expected: " + expect.substr(0, 400));
}

// After a FOLD call that succeeded: its CREATE again fails as already
// existing exactly when its DROP named another index.
void check_fold(DalqDatabase* db, const Call& c, const std::string& cypher) {
  const std::string create = cypher.substr(0, cypher.rfind("; DROP INDEX "));
  DalqQueryParams* params = dalq_query_params_new();
  const std::string again = undone_outcome(db, create, params);
  dalq_query_params_free(params);
  const bool same = c.fills.size() > 1 ? c.fills[0] == c.fills[1] : c.fills[0].empty();
  const bool exists = again.rfind("error: ", 0) == 0 && holds(again, "already exists");
  if (exists == same)
    finding(same ? "DROP INDEX left the index of its name" : "DROP INDEX dropped an index of another name",
            cypher + "\n  again: " + again.substr(0, 400));
}

// A journal of the database on disk: the WAL, or a rollback journal.
bool journal_on_disk(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"-wal", "-journal"}) {
    const auto size = std::filesystem::file_size(path + suffix, ec);
    if (!ec && size > 0) return true;
  }
  return false;
}

// After a PRAGMA that ran at database level: a large write transaction with
// a small page cache (its pages spilled to the file) keeps a journal on disk
// while it runs, and its rollback leaves the file, and its integrity, as
// they were. A handle the PRAGMA left unable to write is no finding.
void check_journal(DalqDatabase* db, const std::string& path) {
  const auto before = file_state(path);
  if (unreadable(before)) return;
  char* err = nullptr;
  dalq_fuzz::reset_budget();
  if (dalq_run(db, "PRAGMA cache_size = 5", &err) != DALQ_OK) finding("PRAGMA cache_size refused", take(err));
  DalqTransaction* tx = nullptr;
  dalq_fuzz::reset_budget();
  if (dalq_tx_begin(db, &tx, &err) != DALQ_OK) {
    take(err);
    return;
  }
  dalq_fuzz::reset_budget();
  const std::string spill = "UNWIND range(1, 600) AS i CREATE (:Spill {i: i, pad: '" + std::string(200, 'x') + "'})";
  if (dalq_tx_run(tx, spill.c_str(), &err) != DALQ_OK) take(err);
  else if (!journal_on_disk(path)) finding("a write transaction ran without a journal on disk");
  dalq_fuzz::reset_budget();
  if (dalq_tx_rollback(tx, &err) != DALQ_OK) finding("the host's transaction does not roll back", take(err));
  const auto after = file_state(path);
  if (after != before && !unreadable(after)) finding("a rolled-back transaction changed the file after a PRAGMA");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<Call> calls = parse(input);
  if (calls.empty()) return 0;
  const Paths& p = paths();
  remove_database(p.work);
  std::filesystem::copy_file(p.seed, p.work, std::filesystem::copy_options::overwrite_existing);
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  dalq_fuzz::reset_budget();
  if (dalq_open(p.work.c_str(), &db, &err) != DALQ_OK) finding("open", take(err));
  // Beside the database, through SQLite alone (after the open made the WAL
  // files a reader needs).
  const std::vector<std::string> schema = schema_objects(file_state(p.work));

  for (const Call& c : calls) {
    DalqQueryParams* params = dalq_query_params_new();
    const std::string cypher = statement(c, params);
    const auto before = file_state(p.work);
    const bool binds = std::string_view(kPatterns[c.pattern]).rfind("BIND ", 0) == 0;
    compare_with_plain_names(db, c, cypher, params);
    if (c.in_tx) {
      DalqTransaction* tx = nullptr;
      dalq_fuzz::reset_budget();
      if (dalq_fuzz::check_status("dalq_tx_begin", dalq_tx_begin(db, &tx, &err), err) == DALQ_OK) {
        dalq_fuzz::reset_budget();
        dalq_fuzz::check_status("host write", dalq_tx_run(tx, "CREATE (:HostWrite {k: 1})", &err), err);
        if (binds) bind_for(c, db, tx);
        run_call(db, tx, cypher, params, input);
        dalq_fuzz::reset_budget();
        if (dalq_tx_rollback(tx, &err) != DALQ_OK) finding("the host's transaction does not roll back", take(err));
        const auto after = file_state(p.work);
        if (after != before && !unreadable(after) && !unreadable(before))
          finding("a rolled-back transaction changed the file", cypher);
      }
    } else {
      if (binds) bind_for(c, db, nullptr);
      if (!run_call(db, nullptr, cypher, params, input)) {
        const auto after = file_state(p.work);
        if (after != before && !unreadable(after) && !unreadable(before)) finding("a failed call changed the file", cypher);
      } else if (std::string_view(kPatterns[c.pattern]).rfind("FOLD ", 0) == 0) {
        check_fold(db, c, cypher);
      }
      if (std::string_view(kPatterns[c.pattern]).rfind("PRAGMA ", 0) == 0) check_journal(db, p.work);
    }
    dalq_query_params_free(params);
    const auto state = file_state(p.work);
    if (unreadable(state)) continue;
    if (!sound(state)) finding("the file fails its integrity or foreign-key check", cypher);
    const auto now = schema_objects(state);
    for (const std::string& o : schema)
      if (std::find(now.begin(), now.end(), o) == now.end()) finding("an object of the schema is gone", o);
  }
  dalq_close(db);
  remove_database(p.work);
  return 0;
}
