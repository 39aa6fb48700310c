// Bulk-write benchmark: the row-driven writes a host loads data with, each
// timed at two sizes beside the same work written by hand in SQL (prepared
// once, indexed) in the same run. The growth column is the time at the larger
// size over the time at the smaller: a load that costs rows x log(persons)
// grows about as the sizes do (10x for the default sizes), one that scans per
// row grows with their square.
//
//   dalq_bench_bulk [--sizes 2000,20000] [--mode staged|fast|both] [--dir DIR]
//
// "staged" runs with DALQ_SMALL_WRITE_FAST_PATH=0 (the general pipeline),
// "fast" with the switch unset. A workload that fails shows "n/a" and its
// error text.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "dalq.h"
#include "dalq_bench_engine.h"
#include "dalq_bench_same_layout.h"

namespace dalq_bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<uint32_t> sizes{2000, 20000};
  bool staged = true;
  bool fast = true;
  std::string dir;
  std::string only;  // only the workloads whose name holds this
};

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
DalqStrView view(const char* s) { return {u8(s), std::strlen(s)}; }

std::string take(char*& err, const char* fallback) {
  std::string s = err ? err : fallback;
  dalq_string_free(err);
  err = nullptr;
  return s;
}

// One size's data: persons p0..p{n-1} and one relationship row per person.
struct Data {
  uint32_t n = 0;
  std::vector<std::string> names;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
};

Data make_data(uint32_t n) {
  Data d;
  d.n = n;
  d.names.reserve(n);
  for (uint32_t i = 0; i < n; ++i) d.names.push_back("p" + std::to_string(i));
  for (uint32_t i = 0; i < n; ++i) d.pairs.emplace_back(i, static_cast<uint32_t>((uint64_t{i} * 7919 + 1) % n));
  return d;
}

std::string json_text(const std::string& s) { return "\"" + s + "\""; }

// The rows as JSON maps {s: .., d: ..}; names, or node ids when ids is given.
std::string rows_json(const Data& d, const std::vector<int64_t>* ids) {
  std::string out = "[";
  for (size_t i = 0; i < d.pairs.size(); ++i) {
    if (i) out += ',';
    const auto [a, b] = d.pairs[i];
    if (ids)
      out += "{\"s\":" + std::to_string((*ids)[a]) + ",\"d\":" + std::to_string((*ids)[b]) + "}";
    else
      out += "{\"s\":" + json_text(d.names[a]) + ",\"d\":" + json_text(d.names[b]) + "}";
  }
  return out + "]";
}

std::string persons_json(const Data& d) {
  std::string out = "[";
  for (uint32_t i = 0; i < d.n; ++i) {
    if (i) out += ',';
    out += "{\"name\":" + json_text(d.names[i]) + ",\"age\":" + std::to_string(18 + i % 63) + "}";
  }
  return out + "]";
}

std::string rows_literal(const Data& d) {
  std::string out = "[";
  for (size_t i = 0; i < d.pairs.size(); ++i) {
    if (i) out += ',';
    out += "{s: '" + d.names[d.pairs[i].first] + "', d: '" + d.names[d.pairs[i].second] + "'}";
  }
  return out + "]";
}

// ---- the dalq side ----

struct Dalq {
  DalqDatabase* db = nullptr;
  ~Dalq() {
    if (db) dalq_close(db);
  }
};

Outcome set_json_param(DalqQueryParams* p, const char* name, const std::string& json) {
  char* err = nullptr;
  if (dalq_query_params_set_json(p, u8(name), std::strlen(name), u8(json.c_str()), json.size(), &err) != DALQ_OK)
    return Outcome::failure(take(err, "set_json failed"));
  return {};
}

Outcome bind_pairs(DalqDatabase* db, const Data& d) {
  const DalqStrView cols[2] = {view("s"), view("d")};
  std::vector<DalqCell> cells;
  cells.reserve(d.pairs.size() * 2);
  for (const auto& [a, b] : d.pairs) {
    for (uint32_t k : {a, b}) {
      DalqCell c{};
      c.type = DALQ_CELL_TEXT;
      c.data = u8(d.names[k].c_str());
      c.len = d.names[k].size();
      cells.push_back(c);
    }
  }
  char* err = nullptr;
  if (dalq_bind_cells(db, "pairs", cols, 2, cells.data(), d.pairs.size(), &err) != DALQ_OK)
    return Outcome::failure(take(err, "bind_cells failed"));
  return {};
}

int64_t age_of(uint32_t i) { return 18 + i % 63; }

Outcome bind_persons(DalqDatabase* db, const Data& d) {
  const DalqStrView cols[2] = {view("name"), view("age")};
  std::vector<DalqCell> cells;
  cells.reserve(size_t{d.n} * 2);
  for (uint32_t i = 0; i < d.n; ++i) {
    DalqCell c{};
    c.type = DALQ_CELL_TEXT;
    c.data = u8(d.names[i].c_str());
    c.len = d.names[i].size();
    cells.push_back(c);
    DalqCell a{};
    a.type = DALQ_CELL_INT;
    a.int_value = age_of(i);
    cells.push_back(a);
  }
  char* err = nullptr;
  if (dalq_bind_cells(db, "persons", cols, 2, cells.data(), d.n, &err) != DALQ_OK)
    return Outcome::failure(take(err, "bind_cells failed"));
  return {};
}

// ---- the SQL side: the plain layout of the main benchmark ----

struct Sql {
  sqlite3* db = nullptr;
  ~Sql() {
    if (db) sqlite3_close_v2(db);
  }
  Outcome exec(const char* text) {
    char* msg = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &msg) == SQLITE_OK) return {};
    Outcome o = Outcome::failure(msg ? msg : "error");
    sqlite3_free(msg);
    return o;
  }
};

constexpr const char* kSqlLayout =
    "PRAGMA journal_mode = WAL;\n"
    // The durability and the page cache dalq's own connection runs with.
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA cache_size = -65536;\n"
    "CREATE TABLE node (id INTEGER PRIMARY KEY, label TEXT NOT NULL);\n"
    "CREATE TABLE edge (id INTEGER PRIMARY KEY, src INTEGER NOT NULL, dst INTEGER NOT NULL, type TEXT NOT NULL);\n"
    "CREATE INDEX edge_src ON edge(src, type, dst);\n"
    "CREATE INDEX edge_dst ON edge(dst, type, src);\n"
    "CREATE TABLE property (node_id INTEGER NOT NULL, key TEXT NOT NULL, value,\n"
    "  PRIMARY KEY (node_id, key)) WITHOUT ROWID;\n"
    "CREATE INDEX property_key_value ON property(key, value, node_id);\n"
    "CREATE TABLE edge_property (edge_id INTEGER NOT NULL, key TEXT NOT NULL, value,\n"
    "  PRIMARY KEY (edge_id, key)) WITHOUT ROWID;\n";

Outcome sql_load_persons(Sql& s, const Data& d) {
  if (Outcome o = s.exec("BEGIN IMMEDIATE"); !o.ok) return o;
  sqlite3_stmt* node = nullptr;
  sqlite3_stmt* prop = nullptr;
  sqlite3_prepare_v2(s.db, "INSERT INTO node(label) VALUES ('Person')", -1, &node, nullptr);
  sqlite3_prepare_v2(s.db, "INSERT INTO property(node_id, key, value) VALUES (?1, ?2, ?3)", -1, &prop, nullptr);
  Outcome o;
  for (uint32_t i = 0; i < d.n && o.ok; ++i) {
    if (sqlite3_step(node) != SQLITE_DONE) o = Outcome::failure(sqlite3_errmsg(s.db));
    sqlite3_reset(node);
    const int64_t id = sqlite3_last_insert_rowid(s.db);
    for (int k = 0; k < 2 && o.ok; ++k) {
      sqlite3_bind_int64(prop, 1, id);
      sqlite3_bind_text(prop, 2, k == 0 ? "name" : "age", -1, SQLITE_STATIC);
      if (k == 0) sqlite3_bind_text(prop, 3, d.names[i].c_str(), static_cast<int>(d.names[i].size()), SQLITE_STATIC);
      else sqlite3_bind_int64(prop, 3, age_of(i));
      if (sqlite3_step(prop) != SQLITE_DONE) o = Outcome::failure(sqlite3_errmsg(s.db));
      sqlite3_reset(prop);
    }
  }
  sqlite3_finalize(node);
  sqlite3_finalize(prop);
  if (!o.ok) {
    s.exec("ROLLBACK");
    return o;
  }
  return s.exec("COMMIT");
}

// One relationship per row, endpoints found by name (or checked by id), the
// statement prepared once, all rows in one transaction.
Outcome sql_load_edges(Sql& s, const Data& d, bool by_id) {
  if (Outcome o = s.exec("BEGIN IMMEDIATE"); !o.ok) return o;
  sqlite3_stmt* ins = nullptr;
  const char* text =
      by_id ? "INSERT INTO edge(src, dst, type) SELECT a.id, b.id, 'T' FROM node a, node b WHERE a.id = ?1 AND b.id = ?2"
            : "INSERT INTO edge(src, dst, type) SELECT a.node_id, b.node_id, 'KNOWS' FROM property a, property b "
              "WHERE a.key = 'name' AND a.value = ?1 AND b.key = 'name' AND b.value = ?2";
  sqlite3_prepare_v2(s.db, text, -1, &ins, nullptr);
  Outcome o;
  for (const auto& [a, b] : d.pairs) {
    if (by_id) {
      sqlite3_bind_int64(ins, 1, a + 1);
      sqlite3_bind_int64(ins, 2, b + 1);
    } else {
      sqlite3_bind_text(ins, 1, d.names[a].c_str(), static_cast<int>(d.names[a].size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, d.names[b].c_str(), static_cast<int>(d.names[b].size()), SQLITE_STATIC);
    }
    if (sqlite3_step(ins) != SQLITE_DONE) {
      o = Outcome::failure(sqlite3_errmsg(s.db));
      break;
    }
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  if (!o.ok) {
    s.exec("ROLLBACK");
    return o;
  }
  return s.exec("COMMIT");
}

// MERGE by name, then SET of the age: an indexed lookup per row, then an
// update of the found node or a new node with both properties.
Outcome sql_merge_persons(Sql& s, const Data& d) {
  if (Outcome o = s.exec("BEGIN IMMEDIATE"); !o.ok) return o;
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* node = nullptr;
  sqlite3_stmt* prop = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT node_id FROM property WHERE key = 'name' AND value = ?1", -1, &find, nullptr);
  sqlite3_prepare_v2(s.db, "INSERT INTO node(label) VALUES ('Person')", -1, &node, nullptr);
  sqlite3_prepare_v2(s.db, "INSERT OR REPLACE INTO property(node_id, key, value) VALUES (?1, ?2, ?3)", -1, &prop,
                     nullptr);
  Outcome o;
  const auto put = [&](int64_t id, const char* key, auto bind) {
    sqlite3_bind_int64(prop, 1, id);
    sqlite3_bind_text(prop, 2, key, -1, SQLITE_STATIC);
    bind();
    if (sqlite3_step(prop) != SQLITE_DONE) o = Outcome::failure(sqlite3_errmsg(s.db));
    sqlite3_reset(prop);
  };
  for (uint32_t i = 0; i < d.n && o.ok; ++i) {
    const std::string& name = d.names[i];
    sqlite3_bind_text(find, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
    std::vector<int64_t> found;
    while (sqlite3_step(find) == SQLITE_ROW) found.push_back(sqlite3_column_int64(find, 0));
    sqlite3_reset(find);
    if (found.empty()) {
      if (sqlite3_step(node) != SQLITE_DONE) o = Outcome::failure(sqlite3_errmsg(s.db));
      sqlite3_reset(node);
      found.push_back(sqlite3_last_insert_rowid(s.db));
      put(found.back(), "name",
          [&] { sqlite3_bind_text(prop, 3, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC); });
    }
    for (int64_t id : found) put(id, "age", [&] { sqlite3_bind_int64(prop, 3, age_of(i)); });
  }
  sqlite3_finalize(find);
  sqlite3_finalize(node);
  sqlite3_finalize(prop);
  if (!o.ok) {
    s.exec("ROLLBACK");
    return o;
  }
  return s.exec("COMMIT");
}

// A statement that reads a relationship from the first name of each pair
// (?1) and may test the second (?2), run once per pair in one transaction.
Outcome sql_per_pair(Sql& s, const Data& d, const char* text) {
  if (Outcome o = s.exec("BEGIN IMMEDIATE"); !o.ok) return o;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db, text, -1, &st, nullptr);
  Outcome o;
  for (const auto& [a, b] : d.pairs) {
    sqlite3_bind_text(st, 1, d.names[a].c_str(), static_cast<int>(d.names[a].size()), SQLITE_STATIC);
    if (sqlite3_bind_parameter_count(st) > 1)
      sqlite3_bind_text(st, 2, d.names[b].c_str(), static_cast<int>(d.names[b].size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) {
      o = Outcome::failure(sqlite3_errmsg(s.db));
      break;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (!o.ok) {
    s.exec("ROLLBACK");
    return o;
  }
  return s.exec("COMMIT");
}

// Every name twice: p0..p{n/2-1}, then the same again.
Data repeated(const Data& d) {
  Data r = d;
  for (uint32_t i = 0; i < d.n; ++i) r.names[i] = d.names[i % (d.n / 2)];
  return r;
}

// Persons in batches of `batch` rows: one transaction per batch, as a host
// that loads with one statement per batch commits each.
Outcome sql_load_persons_batched(Sql& s, const Data& d, uint32_t batch) {
  for (uint32_t from = 0; from < d.n; from += batch) {
    Data part;
    part.n = std::min(batch, d.n - from);
    part.names.assign(d.names.begin() + from, d.names.begin() + from + part.n);
    if (Outcome o = sql_load_persons(s, part); !o.ok) return o;
  }
  return {};
}

// The prepared statement of `text`, stepped to its end with `bind` applied.
struct Prepared {
  sqlite3_stmt* st = nullptr;
  Prepared(sqlite3* db, const char* text) { sqlite3_prepare_v2(db, text, -1, &st, nullptr); }
  ~Prepared() { sqlite3_finalize(st); }
  bool run() {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }
  std::optional<int64_t> first_int() {
    std::optional<int64_t> v;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return v;
  }
};

Outcome in_transaction(Sql& s, const std::function<bool()>& work) {
  if (Outcome o = s.exec("BEGIN IMMEDIATE"); !o.ok) return o;
  if (!work()) {
    Outcome o = Outcome::failure(sqlite3_errmsg(s.db));
    s.exec("ROLLBACK");
    return o;
  }
  return s.exec("COMMIT");
}

// The same relationships written by hand into a copy of the engine's own
// file (its layout, indexes and foreign keys), as an expert who knows that
// layout would: the key, the label's groups and the type looked up once;
// the rows handed to SQLite through one prepared INSERT into a temporary
// table, then one INSERT ... SELECT that finds each end through the index
// of whole texts, checks its label on its node row and writes the
// relationship (one statement per row measured twice as costly on this
// layout: every run of it opens a cursor on each table and index it
// touches). Handing the rows over in the order of the far end's key
// measured the same at 1,000,000 persons. All in one transaction. The engine's graph-shape statistics are not
// kept, which makes this the stricter baseline.
Outcome sql_load_edges_same_layout(Sql& s, const Data& d) {
  if (Outcome o = s.exec(kEngineConnectionSettings); !o.ok) return o;
  std::string groups;
  int64_t key = 0;
  {
    Prepared g(s.db,
               "SELECT m.group_id FROM label_group_member AS m JOIN label_type AS t ON t.id = m.type_id "
               "WHERE t.type = 'Person'");
    while (sqlite3_step(g.st) == SQLITE_ROW)
      groups += (groups.empty() ? "" : ", ") + std::to_string(sqlite3_column_int64(g.st, 0));
    Prepared k(s.db, "SELECT id FROM key_dict WHERE name = 'name'");
    key = k.first_int().value_or(0);
  }
  if (groups.empty() || key == 0) return Outcome::failure("the engine's file holds no Person with a name");
  const auto fail = [&] {
    Outcome o = Outcome::failure(sqlite3_errmsg(s.db));
    s.exec("ROLLBACK");
    return o;
  };
  if (Outcome o = s.exec("BEGIN IMMEDIATE; INSERT OR IGNORE INTO edge_type(type) VALUES ('KNOWS');"
                         "CREATE TEMP TABLE pairs(s, d)");
      !o.ok)
    return o;
  {
    Prepared fill(s.db, "INSERT INTO temp.pairs(s, d) VALUES (?1, ?2)");
    for (const auto& [a, b] : d.pairs) {
      sqlite3_bind_text(fill.st, 1, d.names[a].c_str(), static_cast<int>(d.names[a].size()), SQLITE_STATIC);
      sqlite3_bind_text(fill.st, 2, d.names[b].c_str(), static_cast<int>(d.names[b].size()), SQLITE_STATIC);
      if (!fill.run()) return fail();
    }
  }
  const std::string k = std::to_string(key);
  const std::string text =
      "INSERT INTO edge(from_node, to_node, type_id) SELECT a.node_id, b.node_id, t.id FROM temp.pairs AS r "
      "CROSS JOIN edge_type AS t ON t.type = 'KNOWS' "
      "CROSS JOIN node_property AS a INDEXED BY idx_np_key_text ON a.key_id = " + k +
      " AND typeof(a.value) = 'text' AND a.value = r.s "
      "CROSS JOIN node AS na ON na.id = a.node_id AND na.label_group_id IN (" + groups + ") "
      "CROSS JOIN node_property AS b INDEXED BY idx_np_key_text ON b.key_id = " + k +
      " AND typeof(b.value) = 'text' AND b.value = r.d "
      "CROSS JOIN node AS nb ON nb.id = b.node_id AND nb.label_group_id IN (" + groups + ")";
  {
    Prepared ins(s.db, text.c_str());
    if (ins.st == nullptr || !ins.run()) return fail();
  }
  return s.exec("DROP TABLE temp.pairs; COMMIT");
}

// The persons written by hand into the engine's own layout, in one
// transaction per `batch` rows, as an expert who knows that layout would:
// the batch's rows handed to SQLite through one prepared INSERT into a
// temporary table, then one INSERT of the node rows and one INSERT of the
// property rows per key (the rows of one key go into its indexes side by
// side; a node and its properties one row at a time measured 1.8x slower
// on this layout), the label group and key ids looked up once. The file is
// a copy of the engine's after its own load, emptied of nodes (see
// Workload), so that its dictionaries hold what the engine's load made. The
// graph-shape statistics are not kept, which makes this the stricter
// baseline.
Outcome sql_load_persons_same_layout(Sql& s, const Data& d, uint32_t batch) {
  if (Outcome o = s.exec(kEngineConnectionSettings); !o.ok) return o;
  if (Outcome o = s.exec("CREATE TEMP TABLE rows(rn INTEGER PRIMARY KEY, name, age)"); !o.ok) return o;
  int64_t group = 0, name_key = 0, age_key = 0;
  {
    Prepared g(s.db,
               "SELECT m.group_id FROM label_group_member AS m JOIN label_type AS t ON t.id = m.type_id "
               "WHERE t.type = 'Person' AND (SELECT count(*) FROM label_group_member AS o "
               "WHERE o.group_id = m.group_id) = 1");
    group = g.first_int().value_or(0);
    Prepared k(s.db, "SELECT id FROM key_dict WHERE name = ?1");
    sqlite3_bind_text(k.st, 1, "name", -1, SQLITE_STATIC);
    name_key = k.first_int().value_or(0);
    sqlite3_bind_text(k.st, 1, "age", -1, SQLITE_STATIC);
    age_key = k.first_int().value_or(0);
  }
  if (group == 0 || name_key == 0 || age_key == 0)
    return Outcome::failure("the engine's file holds no Person label group with the keys name and age");
  Prepared clear(s.db, "DELETE FROM temp.rows");
  Prepared fill(s.db, "INSERT INTO temp.rows(rn, name, age) VALUES (?1, ?2, ?3)");
  Prepared nodes(s.db, "INSERT INTO node(label_group_id) SELECT ?1 FROM temp.rows ORDER BY rn");
  // The node ids of one INSERT in a transaction of our own follow each other.
  Prepared props(s.db,
                 "INSERT INTO node_property(node_id, key_id, value) SELECT ?1 + rn, ?2, "
                 "CASE ?2 WHEN ?3 THEN name ELSE age END FROM temp.rows ORDER BY rn");
  for (uint32_t from = 0; from < d.n; from += batch) {
    const uint32_t to = std::min(d.n, from + batch);
    Outcome o = in_transaction(s, [&] {
      if (!clear.run()) return false;
      for (uint32_t i = from; i < to; ++i) {
        sqlite3_bind_int64(fill.st, 1, i - from);
        sqlite3_bind_text(fill.st, 2, d.names[i].c_str(), static_cast<int>(d.names[i].size()), SQLITE_STATIC);
        sqlite3_bind_int64(fill.st, 3, age_of(i));
        if (!fill.run()) return false;
      }
      sqlite3_bind_int64(nodes.st, 1, group);
      if (!nodes.run()) return false;
      const int64_t first = sqlite3_last_insert_rowid(s.db) - (to - from) + 1;
      for (int64_t key : {name_key, age_key}) {
        sqlite3_bind_int64(props.st, 1, first);
        sqlite3_bind_int64(props.st, 2, key);
        sqlite3_bind_int64(props.st, 3, name_key);
        if (!props.run()) return false;
      }
      return true;
    });
    if (!o.ok) return o;
  }
  return {};
}

// The relationship import and MERGE ... SET by hand: both endpoints by name,
// the relationship looked up and created when missing, then (with_set) its
// property written.
Outcome sql_merge_edges(Sql& s, const Data& d, bool with_set) {
  Prepared find(s.db, "SELECT node_id FROM property WHERE key = 'name' AND value = ?1");
  Prepared edge(s.db, "SELECT id FROM edge WHERE src = ?1 AND type = 'KNOWS' AND dst = ?2");
  Prepared ins(s.db, "INSERT INTO edge(src, dst, type) VALUES (?1, ?2, 'KNOWS')");
  Prepared prop(s.db, "INSERT OR REPLACE INTO edge_property(edge_id, key, value) VALUES (?1, 'since', 2020)");
  return in_transaction(s, [&] {
    for (const auto& [a, b] : d.pairs) {
      int64_t ends[2];
      for (int k = 0; k < 2; ++k) {
        const std::string& name = d.names[k == 0 ? a : b];
        sqlite3_bind_text(find.st, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
        auto id = find.first_int();
        if (!id) return false;
        ends[k] = *id;
      }
      sqlite3_bind_int64(edge.st, 1, ends[0]);
      sqlite3_bind_int64(edge.st, 2, ends[1]);
      auto id = edge.first_int();
      if (!id) {
        sqlite3_bind_int64(ins.st, 1, ends[0]);
        sqlite3_bind_int64(ins.st, 2, ends[1]);
        if (!ins.run()) return false;
        id = sqlite3_last_insert_rowid(s.db);
      }
      if (with_set) {
        sqlite3_bind_int64(prop.st, 1, *id);
        if (!prop.run()) return false;
      }
    }
    return true;
  });
}

// The city of row i: one city per ten persons.
std::string city_of(const Data& d, uint32_t i) { return "c" + std::to_string(i % std::max(1u, d.n / 10)); }

std::string residents_json(const Data& d) {
  std::string out = "[";
  for (uint32_t i = 0; i < d.n; ++i) {
    if (i) out += ',';
    out += "{\"s\":" + json_text(d.names[i]) + ",\"c\":" + json_text(city_of(d, i)) + "}";
  }
  return out + "]";
}

// A person found by name, its city found by name or created, one
// relationship between them per row.
Outcome sql_link_residents(Sql& s, const Data& d) {
  Prepared person(s.db, "SELECT node_id FROM property WHERE key = 'name' AND value = ?1");
  Prepared city(s.db,
                "SELECT p.node_id FROM property AS p JOIN node AS n ON n.id = p.node_id "
                "WHERE p.key = 'name' AND p.value = ?1 AND n.label = 'City'");
  Prepared node(s.db, "INSERT INTO node(label) VALUES ('City')");
  Prepared name(s.db, "INSERT INTO property(node_id, key, value) VALUES (?1, 'name', ?2)");
  Prepared ins(s.db, "INSERT INTO edge(src, dst, type) VALUES (?1, ?2, 'LIVES_IN')");
  return in_transaction(s, [&] {
    for (uint32_t i = 0; i < d.n; ++i) {
      sqlite3_bind_text(person.st, 1, d.names[i].c_str(), static_cast<int>(d.names[i].size()), SQLITE_STATIC);
      auto a = person.first_int();
      if (!a) continue;
      const std::string c = city_of(d, i);
      sqlite3_bind_text(city.st, 1, c.c_str(), static_cast<int>(c.size()), SQLITE_STATIC);
      auto b = city.first_int();
      if (!b) {
        if (!node.run()) return false;
        b = sqlite3_last_insert_rowid(s.db);
        sqlite3_bind_int64(name.st, 1, *b);
        sqlite3_bind_text(name.st, 2, c.c_str(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
        if (!name.run()) return false;
      }
      sqlite3_bind_int64(ins.st, 1, *a);
      sqlite3_bind_int64(ins.st, 2, *b);
      if (!ins.run()) return false;
    }
    return true;
  });
}

// One property of every person set by name from the rows.
Outcome sql_set_scores(Sql& s, const Data& d) {
  Prepared set(s.db,
               "INSERT OR REPLACE INTO property(node_id, key, value) "
               "SELECT node_id, 'score', ?2 FROM property WHERE key = 'name' AND value = ?1");
  return in_transaction(s, [&] {
    for (uint32_t i = 0; i < d.n; ++i) {
      sqlite3_bind_text(set.st, 1, d.names[i].c_str(), static_cast<int>(d.names[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(set.st, 2, age_of(i));
      if (!set.run()) return false;
    }
    return true;
  });
}

// Every person with its properties and relationships removed.
Outcome sql_delete_persons(Sql& s, const Data&) {
  return s.exec(
      "BEGIN IMMEDIATE;\n"
      "DELETE FROM edge_property WHERE edge_id IN (SELECT e.id FROM edge AS e JOIN node AS n ON n.id = e.src "
      "WHERE n.label = 'Person' UNION SELECT e.id FROM edge AS e JOIN node AS n ON n.id = e.dst WHERE n.label = "
      "'Person');\n"
      "DELETE FROM edge WHERE src IN (SELECT id FROM node WHERE label = 'Person') OR dst IN (SELECT id FROM node "
      "WHERE label = 'Person');\n"
      "DELETE FROM property WHERE node_id IN (SELECT id FROM node WHERE label = 'Person');\n"
      "DELETE FROM node WHERE label = 'Person';\n"
      "COMMIT;");
}

constexpr uint32_t kSingleCreates = 1000;

// 1,000 single-node inserts of three properties each (name, age, city),
// each in its own transaction or all in one.
Outcome sql_single_creates(Sql& s, bool one_tx) {
  Prepared node(s.db, "INSERT INTO node(label) VALUES ('Person')");
  Prepared prop(s.db, "INSERT INTO property(node_id, key, value) VALUES (?1, ?2, ?3)");
  const auto one = [&](uint32_t i) {
    if (!node.run()) return false;
    const int64_t id = sqlite3_last_insert_rowid(s.db);
    const std::string name = "s" + std::to_string(i), city = "c" + std::to_string(i % 100);
    for (int k = 0; k < 3; ++k) {
      sqlite3_bind_int64(prop.st, 1, id);
      sqlite3_bind_text(prop.st, 2, k == 0 ? "name" : k == 1 ? "age" : "city", -1, SQLITE_STATIC);
      if (k == 1) sqlite3_bind_int64(prop.st, 3, age_of(i));
      else {
        const std::string& v = k == 0 ? name : city;
        sqlite3_bind_text(prop.st, 3, v.c_str(), static_cast<int>(v.size()), SQLITE_STATIC);
      }
      if (!prop.run()) return false;
    }
    return true;
  };
  if (one_tx)
    return in_transaction(s, [&] {
      for (uint32_t i = 0; i < kSingleCreates; ++i)
        if (!one(i)) return false;
      return true;
    });
  for (uint32_t i = 0; i < kSingleCreates; ++i)
    if (Outcome o = in_transaction(s, [&] { return one(i); }); !o.ok) return o;
  return {};
}

// ---- timing ----

struct Cell {
  std::optional<double> ms;
  std::string error;
};

Cell time_once(const std::function<Outcome()>& fn) {
  const auto t0 = Clock::now();
  Outcome o = fn();
  const auto t1 = Clock::now();
  if (!o.ok) return Cell{std::nullopt, o.error};
  return Cell{std::chrono::duration<double, std::milli>(t1 - t0).count(), {}};
}

struct Workload {
  std::string name;
  // The statement; literal_rows: the rows written into it as a literal list.
  std::string cypher;
  bool literal_rows = false;
  // Prepares the input (parameters, bound tables) on the open database.
  std::function<Outcome(DalqDatabase*, DalqQueryParams*, const Data&, const std::vector<int64_t>&)> input;
  bool preload = true;  // the persons are in both stores before the timed work
  // What must count one per row afterwards.
  std::string count_cypher;
  // The same work by hand in SQL.
  std::function<Outcome(Sql&, const Data&)> sql;
  // Work of several statements, timed in place of the one statement.
  std::function<Outcome(DalqDatabase*, const Data&)> custom = nullptr;
  // The count expected afterwards (the row count when unset).
  std::function<uint64_t(uint32_t)> expected = nullptr;
  // The persons' relationship rows are in both stores before the timed work.
  bool preload_edges = false;
  // A second baseline, on the engine's own layout: the same work run on a
  // copy of the engine's file taken just before the timed work, shown as
  // the row "<name>, same layout" beside the same engine times.
  std::function<Outcome(Sql&, const Data&)> same_layout_sql = nullptr;
  // For a load into an empty store: the copy is taken after the engine's
  // load and emptied of its nodes and relationships (not timed), keeping
  // the dictionaries and label groups that load made.
  bool same_layout_emptied = false;
};

// Copies the database at `from` (its log too) to `to`.
Outcome copy_database(const std::string& from, const std::string& to) {
  sqlite3* dst = nullptr;
  std::string e = sqlite3_open(to.c_str(), &dst) == SQLITE_OK ? backup_into(dst, from) : "cannot open the copy";
  sqlite3_close(dst);
  return e.empty() ? Outcome{} : Outcome::failure(e);
}

// The persons in batches of 1,000 rows, one statement (and so one
// transaction) per batch, each with its own $rows or its own bound cells.
Outcome dalq_load_batched(DalqDatabase* db, const Data& d, bool cells) {
  constexpr uint32_t kBatch = 1000;
  for (uint32_t from = 0; from < d.n; from += kBatch) {
    Data part;
    part.n = std::min(kBatch, d.n - from);
    part.names.assign(d.names.begin() + from, d.names.begin() + from + part.n);
    if (cells) {
      Outcome o = bind_persons(db, part);
      if (o.ok)
        o = dalq_collect(db, nullptr, "UNWIND BIND('persons') AS r CREATE (:Person {name: r.name, age: r.age})",
                         nullptr);
      if (!o.ok) return o;
      continue;
    }
    DalqQueryParams* p = dalq_query_params_new();
    Outcome o = set_json_param(p, "rows", persons_json(part));
    if (o.ok) o = dalq_collect(db, nullptr, "UNWIND $rows AS r CREATE (:Person {name: r.name, age: r.age})", p);
    dalq_query_params_free(p);
    if (!o.ok) return o;
  }
  return {};
}

// 1,000 single CREATEs of a node with three properties, each its own
// statement, in autocommit or in one transaction.
Outcome dalq_single_creates(DalqDatabase* db, bool one_tx) {
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  if (one_tx && dalq_tx_begin(db, &tx, &err) != DALQ_OK) return Outcome::failure(take(err, "tx_begin failed"));
  for (uint32_t i = 0; i < kSingleCreates; ++i) {
    // One text with parameters, as a host writes it: the parse is cached.
    const std::string name = "s" + std::to_string(i), city = "c" + std::to_string(i % 100);
    DalqQueryParams* p = dalq_query_params_new();
    dalq_query_params_set_text(p, u8("name"), 4, u8(name.c_str()), name.size(), nullptr);
    dalq_query_params_set_i64(p, u8("age"), 3, age_of(i), nullptr);
    dalq_query_params_set_text(p, u8("city"), 4, u8(city.c_str()), city.size(), nullptr);
    Outcome o = dalq_collect(db, tx, "CREATE (:Person {name: $name, age: $age, city: $city})", p);
    dalq_query_params_free(p);
    if (!o.ok) {
      if (tx) dalq_tx_close(tx);
      return o;
    }
  }
  if (tx && dalq_tx_commit(tx, &err) != DALQ_OK) return Outcome::failure(take(err, "tx_commit failed"));
  return {};
}

// The first `k` rows of the data (every name kept: the pairs name them).
Data first_rows(const Data& d, uint32_t k) {
  Data part = d;
  part.n = std::min(k, d.n);
  if (part.pairs.size() > part.n) part.pairs.resize(part.n);
  return part;
}

// 1,000 statements of one text in one transaction, each with its own
// parameters, as a host writes single-entity updates.
Outcome dalq_single_statements(DalqDatabase* db, const Data& d, const char* text,
                               const std::function<void(DalqQueryParams*, const Data&, uint32_t)>& fill) {
  DalqTransaction* tx = nullptr;
  char* err = nullptr;
  if (dalq_tx_begin(db, &tx, &err) != DALQ_OK) return Outcome::failure(take(err, "tx_begin failed"));
  for (uint32_t i = 0; i < std::min(kSingleCreates, d.n); ++i) {
    DalqQueryParams* p = dalq_query_params_new();
    fill(p, d, i);
    Outcome o = dalq_collect(db, tx, text, p);
    dalq_query_params_free(p);
    if (!o.ok) {
      dalq_tx_close(tx);
      return o;
    }
  }
  if (dalq_tx_commit(tx, &err) != DALQ_OK) return Outcome::failure(take(err, "tx_commit failed"));
  return {};
}

void set_text_param(DalqQueryParams* p, const char* name, const std::string& v) {
  dalq_query_params_set_text(p, u8(name), std::strlen(name), u8(v.c_str()), v.size(), nullptr);
}

struct Result {
  std::string name, mode;
  std::vector<Cell> dalq, sql;
};

void remove_db(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
  std::filesystem::remove_all(path + ".dalq-fts", ec);
  std::filesystem::remove_all(path + ".dalq-vector", ec);
}

// A fresh dalq file holding the persons of d; their node ids by index.
Outcome fresh_db(const std::string& path, Dalq& h) {
  remove_db(path);
  char* err = nullptr;
  if (dalq_open(path.c_str(), &h.db, &err) != DALQ_OK) return Outcome::failure(take(err, "dalq_open failed"));
  return {};
}

Outcome fresh_persons(const std::string& path, const Data& d, Dalq& h, std::vector<int64_t>& ids) {
  if (Outcome o = fresh_db(path, h); !o.ok) return o;
  if (Outcome o = bind_persons(h.db, d); !o.ok) return o;
  if (Outcome o = dalq_collect(h.db, nullptr, "UNWIND BIND('persons') AS r CREATE (:Person {name: r.name, age: r.age})", nullptr);
      !o.ok)
    return o;
  Outcome o = dalq_collect(h.db, nullptr, "MATCH (n:Person) RETURN n.name, id(n)", nullptr);
  if (!o.ok) return o;
  ids.assign(d.n, 0);
  for (const std::string& line : o.rows) {
    const size_t bar = line.find('|');
    const uint32_t k = static_cast<uint32_t>(std::stoul(line.substr(1, bar - 1)));
    ids[k] = std::stoll(line.substr(bar + 1));
  }
  return {};
}

std::string fmt_ms(const Cell& c) {
  if (!c.ms) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, *c.ms < 10 ? "%.2f" : "%.0f", *c.ms);
  return buf;
}

std::string fmt_ratio(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || *b <= 0) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", *a / *b);
  return buf;
}

int run(const Options& opt) {
  namespace fs = std::filesystem;
  const fs::path dir = opt.dir.empty() ? fs::temp_directory_path() / ("dalq_bench_bulk_" + std::to_string(::getpid()))
                                       : fs::path(opt.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string dalq_path = (dir / "bulk.dalq").string();
  const std::string sql_path = (dir / "bulk.sqlite").string();
  const std::string same_path = (dir / "bulk-same-layout.sqlite").string();

  const std::string edge_by_name =
      "MATCH (a:Person {name: r.s}), (b:Person {name: r.d}) CREATE (a)-[:KNOWS]->(b)";
  const std::string count_nodes = "MATCH (n:Person) RETURN count(n)";
  const std::string count_edges = "MATCH ()-[e]->() RETURN count(e)";
  const auto by_name_sql = [](Sql& s, const Data& d) { return sql_load_edges(s, d, false); };
  const auto by_id_sql = [](Sql& s, const Data& d) { return sql_load_edges(s, d, true); };
  const auto bind_cells = [](DalqDatabase* db, DalqQueryParams*, const Data& d, const std::vector<int64_t>&) {
    return bind_persons(db, d);
  };
  const auto person_rows = [](DalqDatabase*, DalqQueryParams* p, const Data& d, const std::vector<int64_t>&) {
    return set_json_param(p, "rows", persons_json(d));
  };
  const std::string merge = "MERGE (p:Person {name: r.name}) SET p.age = r.age";
  const auto persons_same_layout = [](Sql& s, const Data& d) { return sql_load_persons_same_layout(s, d, d.n); };
  const auto persons_same_layout_batched = [](Sql& s, const Data& d) {
    return sql_load_persons_same_layout(s, d, 1000);
  };
  const std::vector<Workload> loads = {
      {"Person, BIND cells", "UNWIND BIND('persons') AS r CREATE (:Person {name: r.name, age: r.age})", false,
       bind_cells, false, count_nodes, sql_load_persons, nullptr, nullptr, false, persons_same_layout, true},
      {"Person, JSON $rows", "UNWIND $rows AS r CREATE (:Person {name: r.name, age: r.age})", false, person_rows,
       false, count_nodes, sql_load_persons, nullptr, nullptr, false, persons_same_layout, true},
      // The same load as FOREACH and as a unit CALL { } per row: each beside
      // its UNWIND twin above.
      {"Person, FOREACH $rows", "FOREACH (r IN $rows | CREATE (:Person {name: r.name, age: r.age}))", false,
       person_rows, false, count_nodes, sql_load_persons},
      {"Person, CALL { } $rows", "UNWIND $rows AS r CALL { WITH r CREATE (:Person {name: r.name, age: r.age}) }",
       false, person_rows, false, count_nodes, sql_load_persons},
      {"MERGE Person, FOREACH", "FOREACH (r IN $rows | " + merge + ")", false,
       [](DalqDatabase*, DalqQueryParams* p, const Data& d, const std::vector<int64_t>&) {
         return set_json_param(p, "rows", persons_json(repeated(d)));
       },
       false, count_nodes, [](Sql& s, const Data& d) { return sql_merge_persons(s, repeated(d)); }, nullptr,
       [](uint32_t n) { return uint64_t{n / 2}; }},
      {"MERGE Person, all new", "UNWIND BIND('persons') AS r " + merge, false, bind_cells, false, count_nodes,
       sql_merge_persons},
      {"MERGE Person, existing", "UNWIND BIND('persons') AS r " + merge, false, bind_cells, true, count_nodes,
       sql_merge_persons},
      {"KNOWS, JSON $rows", "UNWIND $rows AS r " + edge_by_name, false,
       [](DalqDatabase*, DalqQueryParams* p, const Data& d, const std::vector<int64_t>&) {
         return set_json_param(p, "rows", rows_json(d, nullptr));
       },
       true, count_edges, by_name_sql, nullptr, nullptr, false, sql_load_edges_same_layout},
      {"KNOWS, BIND cells", "UNWIND BIND('pairs') AS r " + edge_by_name, false,
       [](DalqDatabase* db, DalqQueryParams*, const Data& d, const std::vector<int64_t>&) { return bind_pairs(db, d); },
       true, count_edges, by_name_sql, nullptr, nullptr, false, sql_load_edges_same_layout},
      {"KNOWS, BIND Arrow", "UNWIND BIND('pairs') AS r " + edge_by_name, false,
       [](DalqDatabase* db, DalqQueryParams*, const Data& d, const std::vector<int64_t>&) {
         std::vector<std::vector<std::string>> cols(2);
         for (const auto& [a, b] : d.pairs) {
           cols[0].push_back(d.names[a]);
           cols[1].push_back(d.names[b]);
         }
         return bind_text_columns_arrow(db, "pairs", {"s", "d"}, cols);
       },
       true, count_edges, by_name_sql, nullptr, nullptr, false, sql_load_edges_same_layout},
      {"KNOWS, literal list", edge_by_name, true, nullptr, true, count_edges, by_name_sql},
      {"T by id, JSON $rows",
       "UNWIND $rows AS r MATCH (a), (b) WHERE id(a) = r.s AND id(b) = r.d CREATE (a)-[:T]->(b)", false,
       [](DalqDatabase*, DalqQueryParams* p, const Data& d, const std::vector<int64_t>& ids) {
         return set_json_param(p, "rows", rows_json(d, &ids));
       },
       true, count_edges, by_id_sql},
      // A relationship MATCH whose start the row names: one probe of the
      // name, then the start's relationships.
      {"SET KNOWS via MATCH",
       "UNWIND BIND('pairs') AS r MATCH (a:Person {name: r.s})-[e:KNOWS]->(b:Person {name: r.d}) SET e.w = 1", false,
       [](DalqDatabase* db, DalqQueryParams*, const Data& d, const std::vector<int64_t>&) { return bind_pairs(db, d); },
       true, "MATCH ()-[e:KNOWS]->() WHERE e.w = 1 RETURN count(e)",
       [](Sql& s, const Data& d) {
         return sql_per_pair(s, d,
                             "INSERT OR REPLACE INTO edge_property(edge_id, key, value) SELECT e.id, 'w', 1 FROM "
                             "property a JOIN edge e ON e.src = a.node_id AND e.type = 'KNOWS' JOIN property b ON "
                             "b.node_id = e.dst AND b.key = 'name' AND b.value = ?2 WHERE a.key = 'name' AND a.value "
                             "= ?1");
       },
       nullptr, nullptr, true},
      {"Y from a KNOWS walk", "UNWIND BIND('pairs') AS r MATCH (a {name: r.s})-[:KNOWS]->(b) CREATE (b)-[:Y]->(a)",
       false,
       [](DalqDatabase* db, DalqQueryParams*, const Data& d, const std::vector<int64_t>&) { return bind_pairs(db, d); },
       true, "MATCH ()-[y:Y]->() RETURN count(y)",
       [](Sql& s, const Data& d) {
         return sql_per_pair(s, d,
                             "INSERT INTO edge(src, dst, type) SELECT e.dst, e.src, 'Y' FROM property a JOIN edge e "
                             "ON e.src = a.node_id AND e.type = 'KNOWS' WHERE a.key = 'name' AND a.value = ?1");
       },
       nullptr, nullptr, true},
      {"SET KNOWS, WITH $rows",
       "UNWIND $rows AS r WITH r MATCH (a:Person {name: r.s})-[e:KNOWS]->(b) SET e.w = 1", false,
       [](DalqDatabase*, DalqQueryParams* p, const Data& d, const std::vector<int64_t>&) {
         return set_json_param(p, "rows", rows_json(d, nullptr));
       },
       true, "MATCH ()-[e:KNOWS]->() WHERE e.w = 1 RETURN count(e)",
       [](Sql& s, const Data& d) {
         return sql_per_pair(s, d,
                             "INSERT OR REPLACE INTO edge_property(edge_id, key, value) SELECT e.id, 'w', 1 FROM "
                             "property a JOIN edge e ON e.src = a.node_id AND e.type = 'KNOWS' WHERE a.key = 'name' "
                             "AND a.value = ?1");
       },
       nullptr, nullptr, true},
      {"Person, batches 1000", "", false, nullptr, false, count_nodes,
       [](Sql& s, const Data& d) { return sql_load_persons_batched(s, d, 1000); },
       [](DalqDatabase* db, const Data& d) { return dalq_load_batched(db, d, false); }, nullptr, false,
       persons_same_layout_batched, true},
      {"Person, BIND batches", "", false, nullptr, false, count_nodes,
       [](Sql& s, const Data& d) { return sql_load_persons_batched(s, d, 1000); },
       [](DalqDatabase* db, const Data& d) { return dalq_load_batched(db, d, true); }, nullptr, false,
       persons_same_layout_batched, true},
      {"MERGE Person, repeats", "UNWIND $rows AS r " + merge, false,
       [](DalqDatabase*, DalqQueryParams* p, const Data& d, const std::vector<int64_t>&) {
         return set_json_param(p, "rows", persons_json(repeated(d)));
       },
       false, count_nodes, [](Sql& s, const Data& d) { return sql_merge_persons(s, repeated(d)); }, nullptr,
       [](uint32_t n) { return uint64_t{n / 2}; }},
      {"KNOWS import, $rows",
       "UNWIND $rows AS r MERGE (a:Person {name: r.s}) MERGE (b:Person {name: r.d}) MERGE (a)-[:KNOWS]->(b)", false,
       [](DalqDatabase*, DalqQueryParams* p, const Data& d, const std::vector<int64_t>&) {
         return set_json_param(p, "rows", rows_json(d, nullptr));
       },
       true, count_edges, [](Sql& s, const Data& d) { return sql_merge_edges(s, d, false); }},
      {"KNOWS MERGE ... SET",
       "UNWIND $rows AS r MATCH (a:Person {name: r.s}), (b:Person {name: r.d}) MERGE (a)-[e:KNOWS]->(b) "
       "SET e.since = 2020",
       false,
       [](DalqDatabase*, DalqQueryParams* p, const Data& d, const std::vector<int64_t>&) {
         return set_json_param(p, "rows", rows_json(d, nullptr));
       },
       true, "MATCH ()-[e:KNOWS]->() WHERE e.since = 2020 RETURN count(e)",
       [](Sql& s, const Data& d) { return sql_merge_edges(s, d, true); }},
      {"LIVES_IN, MERGE City",
       "UNWIND $rows AS r MATCH (a:Person {name: r.s}) MERGE (b:City {name: r.c}) CREATE (a)-[:LIVES_IN]->(b)",
       false,
       [](DalqDatabase*, DalqQueryParams* p, const Data& d, const std::vector<int64_t>&) {
         return set_json_param(p, "rows", residents_json(d));
       },
       true, "MATCH ()-[e:LIVES_IN]->() RETURN count(e)", sql_link_residents},
      {"SET score, all", "UNWIND BIND('persons') AS r MATCH (p:Person {name: r.name}) SET p.score = r.age", false,
       bind_cells, true, "MATCH (n:Person) WHERE n.score IS NOT NULL RETURN count(n)", sql_set_scores},
      {"DETACH DELETE Person", "MATCH (n:Person) DETACH DELETE n", false, nullptr, true, "MATCH (n) RETURN count(n)",
       sql_delete_persons, nullptr, [](uint32_t) { return uint64_t{0}; }, true},
      {"1000 SET by key, one tx", "", false, nullptr, true,
       "MATCH (n:Person) WHERE n.score IS NOT NULL RETURN count(n)",
       [](Sql& s, const Data& d) { return sql_set_scores(s, first_rows(d, kSingleCreates)); },
       [](DalqDatabase* db, const Data& d) {
         return dalq_single_statements(db, d, "MATCH (p:Person {name: $name}) SET p.score = $score",
                                       [](DalqQueryParams* p, const Data& d, uint32_t i) {
                                         set_text_param(p, "name", d.names[i]);
                                         dalq_query_params_set_i64(p, u8("score"), 5, age_of(i), nullptr);
                                       });
       },
       [](uint32_t n) { return uint64_t{std::min(kSingleCreates, n)}; }},
      {"1000 MERGE key, one tx", "", false, nullptr, true, count_nodes,
       [](Sql& s, const Data& d) { return sql_merge_persons(s, first_rows(d, kSingleCreates)); },
       [](DalqDatabase* db, const Data& d) {
         return dalq_single_statements(db, d, "MERGE (p:Person {name: $name}) SET p.age = $age",
                                       [](DalqQueryParams* p, const Data& d, uint32_t i) {
                                         set_text_param(p, "name", d.names[i]);
                                         dalq_query_params_set_i64(p, u8("age"), 3, age_of(i), nullptr);
                                       });
       }},
      {"1000 KNOWS links, one tx", "", false, nullptr, true, count_edges,
       [](Sql& s, const Data& d) { return sql_load_edges(s, first_rows(d, kSingleCreates), false); },
       [](DalqDatabase* db, const Data& d) {
         return dalq_single_statements(db, d,
                                       "MATCH (a:Person {name: $s}), (b:Person {name: $d}) CREATE (a)-[:KNOWS]->(b)",
                                       [](DalqQueryParams* p, const Data& d, uint32_t i) {
                                         set_text_param(p, "s", d.names[d.pairs[i].first]);
                                         set_text_param(p, "d", d.names[d.pairs[i].second]);
                                       });
       },
       [](uint32_t n) { return uint64_t{std::min(kSingleCreates, n)}; }},
      // Into a graph that holds the size's persons already.
      {"1000 CREATE, autocommit", "", false, nullptr, true, count_nodes,
       [](Sql& s, const Data&) { return sql_single_creates(s, false); },
       [](DalqDatabase* db, const Data&) { return dalq_single_creates(db, false); },
       [](uint32_t n) { return uint64_t{n} + kSingleCreates; }},
      {"1000 CREATE, one tx", "", false, nullptr, true, count_nodes,
       [](Sql& s, const Data&) { return sql_single_creates(s, true); },
       [](DalqDatabase* db, const Data&) { return dalq_single_creates(db, true); },
       [](uint32_t n) { return uint64_t{n} + kSingleCreates; }},
  };

  std::vector<std::string> modes;
  if (opt.staged) modes.push_back("staged");
  if (opt.fast) modes.push_back("fast");

  std::vector<Result> results;
  for (const Workload& w : loads) {
    if (!opt.only.empty() && w.name.find(opt.only) == std::string::npos) continue;
    for (const std::string& mode : modes) {
      Result r{w.name, mode, {}, {}};
      Result same{w.name + ", same layout", mode, {}, {}};
      const bool with_same = w.same_layout_sql && mode == modes.front();
      for (uint32_t n : opt.sizes) {
        const Data d = make_data(n);
        std::printf("  %s [%s], %u persons ...\n", w.name.c_str(), mode.c_str(), n);
        std::fflush(stdout);
        if (mode == "staged") ::setenv("DALQ_SMALL_WRITE_FAST_PATH", "0", 1);
        else ::unsetenv("DALQ_SMALL_WRITE_FAST_PATH");
        Dalq h;
        std::vector<int64_t> ids;
        Cell cell, same_cell;
        if (Outcome o = w.preload ? fresh_persons(dalq_path, d, h, ids) : fresh_db(dalq_path, h); !o.ok) {
          cell.error = o.error;
        } else {
          DalqQueryParams* params = dalq_query_params_new();
          std::string text = w.cypher;
          Outcome in;
          if (w.input) in = w.input(h.db, params, d, ids);
          if (w.literal_rows) text = "UNWIND " + rows_literal(d) + " AS r " + w.cypher;
          if (in.ok && w.preload_edges) {
            DalqQueryParams* ep = dalq_query_params_new();
            in = set_json_param(ep, "rows", rows_json(d, nullptr));
            if (in.ok) in = dalq_collect(h.db, nullptr, "UNWIND $rows AS r " + edge_by_name, ep);
            dalq_query_params_free(ep);
          }
          if (in.ok && with_same && !w.same_layout_emptied) {
            remove_db(same_path);
            if (Outcome c = copy_database(dalq_path, same_path); !c.ok) same_cell.error = c.error;
          }
          if (!in.ok) cell.error = in.error;
          else if (w.custom) cell = time_once([&] { return w.custom(h.db, d); });
          else cell = time_once([&] { return dalq_collect(h.db, nullptr, text, params); });
          dalq_query_params_free(params);
          if (cell.ms) {
            // One node per row (merged or created); every relationship row
            // names two persons that exist: one relationship each.
            const uint64_t want = w.expected ? w.expected(n) : n;
            Outcome c = dalq_collect(h.db, nullptr, w.count_cypher, nullptr);
            if (!c.ok || c.rows.size() != 1 || c.rows[0] != std::to_string(want))
              cell = Cell{std::nullopt, "wrong count: " + (c.rows.empty() ? c.error : c.rows[0])};
          }
          if (with_same && in.ok && w.same_layout_emptied && cell.ms) {
            remove_db(same_path);
            if (Outcome c = copy_database(dalq_path, same_path); !c.ok) same_cell.error = c.error;
            Sql s;
            if (same_cell.error.empty() &&
                sqlite3_open_v2(same_path.c_str(), &s.db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
              Outcome e = s.exec(
                  "DELETE FROM edge_property; DELETE FROM edge; DELETE FROM node_property; DELETE FROM node;"
                  "DELETE FROM sqlite_sequence WHERE name IN ('node', 'edge'); VACUUM;");
              if (!e.ok) same_cell.error = e.error;
            }
          }
          if (with_same && in.ok && same_cell.error.empty() && cell.ms) {
            Sql s;
            if (sqlite3_open_v2(same_path.c_str(), &s.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
              same_cell.error = "cannot open the copy of the engine's file";
            else
              same_cell = time_once([&] { return w.same_layout_sql(s, d); });
            // Checked after the timing: a relationship per row, or a node
            // with its two properties per row.
            const char* count = w.same_layout_emptied ? "SELECT count(*) FROM node_property" : "SELECT count(*) FROM edge";
            const int64_t want = (w.same_layout_emptied ? 2 : 1) * static_cast<int64_t>(n);
            if (same_cell.ms && Prepared(s.db, count).first_int().value_or(-1) != want)
              same_cell = Cell{std::nullopt, "the same-layout baseline wrote a wrong number of rows"};
          }
        }
        r.dalq.push_back(cell);
        if (with_same) {
          if (!same_cell.ms && same_cell.error.empty()) same_cell.error = "not run: the engine's side failed";
          same.dalq.push_back(cell);
          same.sql.push_back(same_cell);
        }
        if (mode == modes.front()) {
          remove_db(sql_path);
          Sql s;
          Cell sc;
          if (sqlite3_open_v2(sql_path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
              SQLITE_OK) {
            sc.error = "cannot open the baseline";
          } else if (Outcome o = s.exec(kSqlLayout); !o.ok) {
            sc.error = o.error;
          } else if (Outcome p = w.preload ? sql_load_persons(s, d) : Outcome{}; !p.ok) {
            sc.error = p.error;
          } else if (Outcome e = w.preload_edges ? sql_load_edges(s, d, false) : Outcome{}; !e.ok) {
            sc.error = e.error;
          } else {
            sc = time_once([&] { return w.sql(s, d); });
          }
          r.sql.push_back(sc);
        } else {
          r.sql = results.back().sql;
        }
      }
      results.push_back(std::move(r));
      if (with_same) results.push_back(std::move(same));
    }
  }
  remove_db(dalq_path);
  remove_db(sql_path);
  remove_db(same_path);
  if (opt.dir.empty()) fs::remove(dir, ec);

  const uint32_t s0 = opt.sizes.front(), s1 = opt.sizes.back();
  std::printf("\ndalq_bench_bulk: one node or one relationship per row, %u and %u persons; times in ms\n\n", s0, s1);
  std::printf("%-32s %-7s %10s %10s %8s  %10s %10s %8s  %9s\n", "workload", "mode", "dalq@S", "dalq@L", "growth",
              "sql@S", "sql@L", "growth", "ratio@L");
  std::vector<std::string> notes;
  for (const Result& r : results) {
    std::string e;
    for (const Cell& c : r.dalq)
      if (!c.ms && e.empty()) e = c.error;
    if (!e.empty()) notes.push_back(r.name + " [" + r.mode + "]: " + e.substr(0, e.find('\n')).substr(0, 200));
    std::printf("%-32s %-7s %10s %10s %8s  %10s %10s %8s  %9s\n", r.name.c_str(), r.mode.c_str(),
                fmt_ms(r.dalq.front()).c_str(), fmt_ms(r.dalq.back()).c_str(),
                fmt_ratio(r.dalq.back().ms, r.dalq.front().ms).c_str(), fmt_ms(r.sql.front()).c_str(),
                fmt_ms(r.sql.back()).c_str(), fmt_ratio(r.sql.back().ms, r.sql.front().ms).c_str(),
                fmt_ratio(r.dalq.back().ms, r.sql.back().ms).c_str());
  }
  for (const std::string& n : notes) std::printf("  n/a: %s\n", n.c_str());
  return 0;
}

bool parse_args(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      opt.sizes.clear();
      std::string list = argv[++i];
      size_t at = 0;
      while (at <= list.size()) {
        const size_t comma = list.find(',', at);
        const long v = std::strtol(list.substr(at, comma - at).c_str(), nullptr, 10);
        if (v < 10 || v > 10000000) return false;
        opt.sizes.push_back(static_cast<uint32_t>(v));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (opt.sizes.size() != 2) return false;
    } else if (a == "--mode" && i + 1 < argc) {
      const std::string m = argv[++i];
      opt.staged = m == "staged" || m == "both";
      opt.fast = m == "fast" || m == "both";
      if (!opt.staged && !opt.fast) return false;
    } else if (a == "--dir" && i + 1 < argc) {
      opt.dir = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      opt.only = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace dalq_bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  dalq_bench::Options opt;
  if (!dalq_bench::parse_args(argc, argv, opt)) {
    std::fprintf(stderr, "usage: dalq_bench_bulk [--sizes S,L] [--mode staged|fast|both] [--dir DIR] [--only NAME-PART]\n");
    return 2;
  }
  return dalq_bench::run(opt);
}
