/*
 * Loads one CommitGraph into SQLite in two table layouts and supplies the SQL that checks and
 * queries the result. In the plain layout a node carries its label as text and its id is computed;
 * in the engine's layout labels, keys and types are dictionary ids and SQLite hands out the node
 * and edge ids. For the engine's layout, empty_engine_file first saves the CREATE INDEX statements
 * and clears the tables, and load_commit_graph_on_engine_layout then takes those statements back
 * and runs them between the nodes and the edges. Both load checks give eight counts in the same
 * order, so the two loads can be compared.
 */
#include "dalq_bench_commits_sql.h"

#include <functional>
#include <memory>

#include "dalq_bench_same_layout.h"

namespace dalq_bench {

// Everything goes in under one transaction. The flag ok short-circuits each later step after the
// first failure, so the loops fall through to the single rollback at the end.
Outcome load_commit_graph(PlainGraph& plain, const CommitGraph& g) {
  sqlite3* db = plain.conn();
  Stmt node(db, "INSERT INTO node(id, label) VALUES (?1, ?2)");
  Stmt prop(db, "INSERT INTO property(node_id, key, value) VALUES (?1, ?2, ?3)");
  Stmt edge(db, "INSERT INTO edge(src, dst, type) VALUES (?1, ?2, ?3)");
  // last_insert_rowid() is the id of the edge just added, so this must run straight after the
  // add_edge it belongs to, with no other insert on the connection in between.
  Stmt n(db, "INSERT INTO edge_property(edge_id, key, value) VALUES (last_insert_rowid(), 'n', ?1)");
  const int64_t commits = g.commits(), people = static_cast<int64_t>(g.person_emails.size());
  // Ids are laid out in three adjoining ranges, so edges can be written without looking any node
  // up. With 100 commits and 50 persons, commits take 1 to 100, persons 101 to 150, and file 0
  // gets 151.
  const auto person_id = [&](size_t p) { return commits + 1 + static_cast<int64_t>(p); };
  const auto file_id = [&](size_t f) { return commits + people + 1 + static_cast<int64_t>(f); };
  const auto add_node = [&](int64_t id, const char* label) {
    sqlite3_bind_int64(node.st, 1, id);
    sqlite3_bind_text(node.st, 2, label, -1, SQLITE_STATIC);
    return node.done();
  };
  const auto put_text = [&](int64_t id, const char* key, const std::string& v) {
    sqlite3_bind_int64(prop.st, 1, id);
    sqlite3_bind_text(prop.st, 2, key, -1, SQLITE_STATIC);
    bind_text(prop.st, 3, v);
    return prop.done();
  };
  const auto put_int = [&](int64_t id, const char* key, int64_t v) {
    sqlite3_bind_int64(prop.st, 1, id);
    sqlite3_bind_text(prop.st, 2, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(prop.st, 3, v);
    return prop.done();
  };
  const auto add_edge = [&](int64_t src, int64_t dst, const char* type) {
    sqlite3_bind_int64(edge.st, 1, src);
    sqlite3_bind_int64(edge.st, 2, dst);
    sqlite3_bind_text(edge.st, 3, type, -1, SQLITE_STATIC);
    return edge.done();
  };
  if (Outcome o = exec_on(db, "BEGIN IMMEDIATE"); !o.ok) return o;
  bool ok = true;
  // The id is the commit's index plus one; the edge loops below rely on the same shift for both
  // ends of a PARENT edge.
  for (uint32_t c = 0; ok && c < g.commits(); ++c) {
    const int64_t id = c + 1;
    // is_merge is a Boolean: 1 or 0 in SQLite.
    ok = add_node(id, "Commit") && put_text(id, "sha", g.shas[c]) && put_int(id, "time", g.times[c]) &&
         put_text(id, "subject", g.subjects[c]) && put_int(id, "is_merge", g.is_merge(c) ? 1 : 0);
  }
  for (size_t p = 0; ok && p < g.person_emails.size(); ++p)
    ok = add_node(person_id(p), "Person") && put_text(person_id(p), "name", g.person_names[p]) &&
         put_text(person_id(p), "email", g.person_emails[p]);
  for (size_t f = 0; ok && f < g.file_paths.size(); ++f)
    ok = add_node(file_id(f), "File") && put_text(file_id(f), "path", g.file_paths[f]);
  for (uint32_t c = 0; ok && c < g.commits(); ++c) {
    // Slot 0 is the first parent and slot 1 the second; -1 marks an absent one and is skipped. The
    // position is stored as n, 1 or 2, which is what tells the two PARENT edges of a merge apart.
    const int32_t parents[] = {g.first_parent[c], g.second_parent[c]};
    for (int i = 0; ok && i < 2; ++i) {
      if (parents[i] < 0) continue;
      ok = add_edge(c + 1, parents[i] + 1, "PARENT");
      sqlite3_bind_int64(n.st, 1, i + 1);
      ok = ok && n.done();
    }
    ok = ok && add_edge(c + 1, person_id(g.author_of[c]), "AUTHORED_BY");
  }
  for (size_t t = 0; ok && t < g.touches.size(); ++t)
    ok = add_edge(g.touches[t].first + 1, file_id(g.touches[t].second), "TOUCHES");
  if (!ok) {
    // The failure is read before the rollback, because a further call on the connection replaces
    // SQLite's last error.
    Outcome o = sqlite_failure(db);
    exec_on(db, "ROLLBACK");
    return o;
  }
  return exec_on(db, "COMMIT");
}

// One row of eight counts: nodes and then properties for Commit, Person and File, then all edges,
// then edges with an n. The loader above writes four properties per commit, two per person and one
// per file, so 100 commits should show 100 and 400. The last count should equal
// CommitGraph::parent_count().
const char* const kCommitSqlLoadCheck =
    "SELECT (SELECT count(*) FROM node WHERE label = 'Commit'), "
    "(SELECT count(*) FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = 'Commit'), "
    "(SELECT count(*) FROM node WHERE label = 'Person'), "
    "(SELECT count(*) FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = 'Person'), "
    "(SELECT count(*) FROM node WHERE label = 'File'), "
    "(SELECT count(*) FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = 'File'), "
    "(SELECT count(*) FROM edge), (SELECT count(*) FROM edge_property WHERE key = 'n')";

// Returns through `indexes` the SQL of the indexes listed in dalq_index_meta, sorted by name, and
// leaves the tables empty. The dictionaries of labels, keys and types stay, since the later load
// looks its ids up there. It must be called outside a transaction, as VACUUM cannot run inside
// one.
Outcome empty_engine_file(sqlite3* db, std::vector<std::string>& indexes) {
  indexes.clear();
  {
    Stmt q(db,
           "SELECT s.sql FROM sqlite_master AS s JOIN dalq_index_meta AS m ON m.index_name = s.name "
           "WHERE s.type = 'index' ORDER BY s.name");
    if (q.st == nullptr) return sqlite_failure(db);
    while (sqlite3_step(q.st) == SQLITE_ROW)
      indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q.st, 0)));
  }
  if (indexes.empty()) return Outcome::failure("the engine's file holds no index CREATE INDEX made");
  // The drops are built as one string, with each quote in a name doubled: a"b becomes DROP INDEX
  // "a""b";. The query's block closes before the string is run, because this Stmt is still on its
  // row and SQLite refuses to VACUUM while a statement is in progress.
  std::string drop;
  {
    Stmt q(db,
           "SELECT group_concat('DROP INDEX \"' || replace(name, '\"', '\"\"') || '\";', ' ') FROM sqlite_master "
           "WHERE type = 'index' AND name IN (SELECT index_name FROM dalq_index_meta)");
    if (sqlite3_step(q.st) == SQLITE_ROW && sqlite3_column_text(q.st, 0))
      drop = reinterpret_cast<const char*>(sqlite3_column_text(q.st, 0));
  }
  // Rows that refer to others go before the rows they refer to. Clearing sqlite_sequence makes
  // AUTOINCREMENT ids start from 1 again, and VACUUM rebuilds the file without the freed pages.
  return exec_on(db, (drop +
                      "DELETE FROM edge_property; DELETE FROM edge; DELETE FROM node_property; DELETE FROM node; "
                      "DELETE FROM sqlite_sequence WHERE name IN ('node', 'edge'); VACUUM")
                         .c_str());
}

namespace {

// The ids the load looks up once in the engine's dictionaries.
struct LayoutIds {
  sqlite3* db;
  // Turns false at the first lookup that finds nothing and stays false, so the caller can do all
  // its lookups and test once.
  bool ok = true;
  // Picks the group whose sole member is this label. A group holding Commit together with another
  // label also has a Commit row, but its member count is 2, so it is passed over.
  int64_t group(const char* label) {
    Stmt q(db,
           "SELECT m.group_id FROM label_group_member AS m JOIN label_type AS t ON t.id = m.type_id "
           "WHERE t.type = ?1 AND (SELECT count(*) FROM label_group_member AS o WHERE o.group_id = m.group_id) = 1");
    return first(q, label);
  }
  int64_t key(const char* name) {
    Stmt q(db, "SELECT id FROM key_dict WHERE name = ?1");
    return first(q, name);
  }
  int64_t type(const char* name) {
    Stmt q(db, "SELECT id FROM edge_type WHERE type = ?1");
    return first(q, name);
  }
  // Runs a one-parameter lookup and returns the first column of its first row. 0 stands for "not
  // found", both here and for the n_key of load_edges.
  int64_t first(Stmt& q, const char* arg) {
    sqlite3_bind_text(q.st, 1, arg, -1, SQLITE_STATIC);
    const int64_t id = sqlite3_step(q.st) == SQLITE_ROW ? sqlite3_column_int64(q.st, 0) : 0;
    ok = ok && id != 0;
    return id;
  }
};

// Runs `body` in a transaction of its own; false from it rolls back.
Outcome in_transaction(sqlite3* db, const std::function<bool()>& body) {
  if (Outcome o = exec_on(db, "BEGIN IMMEDIATE"); !o.ok) return o;
  if (!body()) {
    Outcome o = sqlite_failure(db);
    exec_on(db, "ROLLBACK");
    return o;
  }
  return exec_on(db, "COMMIT");
}

// The nodes of one label: `count` rows of `width` values, `bind(row, stmt)`
// binding a row's values from ?2 on; one node row each, then one property
// row per key and value.
Outcome load_nodes(sqlite3* db, int64_t group, const std::vector<int64_t>& keys, size_t count,
                   const std::function<void(size_t, sqlite3_stmt*)>& bind) {
  // Four keys give the columns v0 to v3 and the parameters ?2 to ?5, ?1 being the row number. The
  // columns have no declared type, so text, integers and blobs keep the storage class they were
  // bound with.
  const size_t width = keys.size();
  std::string cols, params;
  for (size_t k = 0; k < width; ++k) {
    cols += ", v" + std::to_string(k);
    params += ", ?" + std::to_string(k + 2);
  }
  // The table is made anew for each label because its width follows the keys. It has to exist
  // before the statements below are prepared, as SQLite resolves table and column names at that
  // point.
  if (Outcome o = exec_on(db, ("DROP TABLE IF EXISTS temp.rows; CREATE TEMP TABLE rows(rn INTEGER PRIMARY KEY" +
                               cols + ")")
                                  .c_str());
      !o.ok)
    return o;
  Stmt fill(db, "INSERT INTO temp.rows(rn" + cols + ") VALUES (?1" + params + ")");
  Stmt nodes(db, "INSERT INTO node(label_group_id) SELECT ?1 FROM temp.rows ORDER BY rn");
  std::vector<std::unique_ptr<Stmt>> props;
  // One statement per key, so the properties go in key by key, in node order within each key. A
  // value bound as NULL yields no property row.
  for (size_t k = 0; k < width; ++k) {
    const std::string v = "v" + std::to_string(k);
    props.push_back(std::make_unique<Stmt>(db, "INSERT INTO node_property(node_id, key_id, value) SELECT ?1 + rn, ?2, " +
                                                   v + " FROM temp.rows WHERE " + v + " IS NOT NULL ORDER BY rn"));
  }
  return in_transaction(db, [&] {
    for (size_t i = 0; i < count; ++i) {
      sqlite3_bind_int64(fill.st, 1, static_cast<int64_t>(i));
      bind(i, fill.st);
      if (!fill.done()) return false;
    }
    sqlite3_bind_int64(nodes.st, 1, group);
    if (!nodes.done()) return false;
    // The node ids of one INSERT in a transaction of our own follow each other.
    const int64_t first = sqlite3_last_insert_rowid(db) - static_cast<int64_t>(count) + 1;
    for (size_t k = 0; k < width; ++k) {
      sqlite3_bind_int64(props[k]->st, 1, first);
      sqlite3_bind_int64(props[k]->st, 2, keys[k]);
      if (!props[k]->done()) return false;
    }
    return true;
  });
}

// The relationships of one type between nodes found by key (texts): `count`
// rows, `bind(row, stmt)` binding s, d and, with `n_key`, n from ?2 on.
Outcome load_edges(sqlite3* db, int64_t type, int64_t from_group, int64_t from_key, int64_t to_group, int64_t to_key,
                   int64_t n_key, size_t count, const std::function<void(size_t, sqlite3_stmt*)>& bind) {
  // Two stages: rows holds the ends as key texts, and ends holds the node ids they resolve to. The
  // rn of ends is assigned by SQLite from 1 up in the order of the insert, unlike the rn of rows,
  // which starts at 0.
  if (Outcome o = exec_on(db,
                          "DROP TABLE IF EXISTS temp.rows; DROP TABLE IF EXISTS temp.ends;"
                          "CREATE TEMP TABLE rows(rn INTEGER PRIMARY KEY, s, d, n);"
                          "CREATE TEMP TABLE ends(rn INTEGER PRIMARY KEY, a, b, n);");
      !o.ok)
    return o;
  Stmt fill(db, "INSERT INTO temp.rows(rn, s, d, n) VALUES (?1, ?2, ?3, ?4)");
  // SQLite keeps the written table order for CROSS JOIN, so each row leads to the property with
  // its text, then to that property's node to check the group, first for s and then for d. These
  // are inner joins: a row with an end that matches no node gives no edge.
  const std::string ends_sql =
      "INSERT INTO temp.ends(a, b, n) SELECT a.node_id, b.node_id, r.n FROM temp.rows AS r "
      "CROSS JOIN node_property AS a ON a.key_id = " + std::to_string(from_key) +
      " AND typeof(a.value) = 'text' AND a.value = r.s "
      "CROSS JOIN node AS na ON na.id = a.node_id AND na.label_group_id = " + std::to_string(from_group) +
      " CROSS JOIN node_property AS b ON b.key_id = " + std::to_string(to_key) +
      " AND typeof(b.value) = 'text' AND b.value = r.d "
      "CROSS JOIN node AS nb ON nb.id = b.node_id AND nb.label_group_id = " + std::to_string(to_group) +
      " ORDER BY r.rn";
  Stmt ends(db, ends_sql);
  Stmt edges(db, "INSERT INTO edge(from_node, to_node, type_id) SELECT a, b, ?1 FROM temp.ends ORDER BY rn");
  Stmt ns(db, "INSERT INTO edge_property(edge_id, key_id, value) SELECT ?1 + rn - 1, ?2, n FROM temp.ends "
              "WHERE n IS NOT NULL");
  if (!fill.st || !ends.st || !edges.st || !ns.st) return sqlite_failure(db);
  return in_transaction(db, [&] {
    for (size_t i = 0; i < count; ++i) {
      // Bindings survive from one run of a statement to the next, so n is set back to NULL before
      // each bind; a row that binds no n then stores none.
      sqlite3_bind_null(fill.st, 4);
      bind(i, fill.st);
      if (!fill.done()) return false;
    }
    if (!ends.done()) return false;
    sqlite3_bind_int64(edges.st, 1, type);
    if (!edges.done()) return false;
    // With no edge inserted, the last rowid would belong to some earlier insert, so there is
    // nothing to number from.
    if (n_key == 0 || sqlite3_changes(db) == 0) return true;
    // The relationship ids of one INSERT in a transaction of our own follow each other.
    sqlite3_bind_int64(ns.st, 1, sqlite3_last_insert_rowid(db) - sqlite3_changes(db) + 1);
    sqlite3_bind_int64(ns.st, 2, n_key);
    return ns.done();
  });
}

}  // namespace

// Expects emptied tables whose dictionaries still know the graph's labels, keys and types. Each
// node or edge load commits by itself, so a failure part way leaves the earlier ones in place.
Outcome load_commit_graph_on_engine_layout(sqlite3* db, const CommitGraph& g, const std::vector<std::string>& indexes) {
  if (Outcome o = exec_on(db, kEngineConnectionSettings); !o.ok) return o;
  LayoutIds id{db};
  const int64_t commit = id.group("Commit"), person = id.group("Person"), file = id.group("File");
  const int64_t sha = id.key("sha"), time = id.key("time"), subject = id.key("subject"), merge = id.key("is_merge");
  const int64_t name = id.key("name"), email = id.key("email"), path = id.key("path"), n = id.key("n");
  const int64_t parent = id.type("PARENT"), authored = id.type("AUTHORED_BY"), touches = id.type("TOUCHES");
  if (!id.ok) return Outcome::failure("the engine's file lacks a label, key or type of the commit graph");
  // A Boolean is stored as one byte.
  static const char kFalse = 0, kTrue = 1;
  if (Outcome o = load_nodes(db, commit, {sha, time, subject, merge}, g.commits(),
                             [&](size_t c, sqlite3_stmt* st) {
                               bind_text(st, 2, g.shas[c]);
                               sqlite3_bind_int64(st, 3, g.times[c]);
                               bind_text(st, 4, g.subjects[c]);
                               // SQLITE_STATIC makes SQLite keep the pointer instead of copying
                               // the byte, so it must stay valid until the statement has run; the
                               // two statics do.
                               sqlite3_bind_blob(st, 5, g.is_merge(static_cast<uint32_t>(c)) ? &kTrue : &kFalse, 1,
                                                 SQLITE_STATIC);
                             });
      !o.ok)
    return o;
  if (Outcome o = load_nodes(db, person, {name, email}, g.person_emails.size(),
                             [&](size_t p, sqlite3_stmt* st) {
                               bind_text(st, 2, g.person_names[p]);
                               bind_text(st, 3, g.person_emails[p]);
                             });
      !o.ok)
    return o;
  if (Outcome o = load_nodes(db, file, {path}, g.file_paths.size(),
                             [&](size_t f, sqlite3_stmt* st) { bind_text(st, 2, g.file_paths[f]); });
      !o.ok)
    return o;
  // Built after the nodes, so that the bulk inserts need not maintain them, and before the edges,
  // whose joins search node_property by key and text.
  for (const std::string& index : indexes)
    if (Outcome o = exec_on(db, index.c_str()); !o.ok) return o;
  // Flattens both parent columns into (child, (parent, position)). Commit 7 with parents 6 and 3
  // gives (7, (6, 1)) and (7, (3, 2)); a root gives no entry.
  std::vector<std::pair<uint32_t, std::pair<uint32_t, int>>> parents;
  for (uint32_t c = 0; c < g.commits(); ++c) {
    const int32_t ps[] = {g.first_parent[c], g.second_parent[c]};
    for (int i = 0; i < 2; ++i)
      if (ps[i] >= 0) parents.push_back({c, {static_cast<uint32_t>(ps[i]), i + 1}});
  }
  if (Outcome o = load_edges(db, parent, commit, sha, commit, sha, n, parents.size(),
                             [&](size_t i, sqlite3_stmt* st) {
                               bind_text(st, 2, g.shas[parents[i].first]);
                               bind_text(st, 3, g.shas[parents[i].second.first]);
                               sqlite3_bind_int64(st, 4, parents[i].second.second);
                             });
      !o.ok)
    return o;
  // Every commit has one author, hence one row per commit; the 0 for n_key leaves these edges
  // without properties. The email identifies the person because it contains the person's index,
  // while names may repeat.
  if (Outcome o = load_edges(db, authored, commit, sha, person, email, 0, g.commits(),
                             [&](size_t c, sqlite3_stmt* st) {
                               bind_text(st, 2, g.shas[c]);
                               bind_text(st, 3, g.person_emails[g.author_of[c]]);
                             });
      !o.ok)
    return o;
  return load_edges(db, touches, commit, sha, file, path, 0, g.touches.size(), [&](size_t t, sqlite3_stmt* st) {
    bind_text(st, 2, g.shas[g.touches[t].first]);
    bind_text(st, 3, g.file_paths[g.touches[t].second]);
  });
}

Outcome commit_load_check_on_engine_layout(sqlite3* db) {
  // The first step maps each label to the groups that contain it, so counting by label here
  // matches counting by node.label in kCommitSqlLoadCheck. The eight columns must stay in the
  // order used there.
  Stmt q(db,
         "WITH g(label, group_id) AS (SELECT t.type, m.group_id FROM label_group_member AS m "
         "JOIN label_type AS t ON t.id = m.type_id) "
         "SELECT (SELECT count(*) FROM node AS n JOIN g ON g.group_id = n.label_group_id AND g.label = 'Commit'), "
         "(SELECT count(*) FROM node_property AS p JOIN node AS n ON n.id = p.node_id "
         "JOIN g ON g.group_id = n.label_group_id AND g.label = 'Commit'), "
         "(SELECT count(*) FROM node AS n JOIN g ON g.group_id = n.label_group_id AND g.label = 'Person'), "
         "(SELECT count(*) FROM node_property AS p JOIN node AS n ON n.id = p.node_id "
         "JOIN g ON g.group_id = n.label_group_id AND g.label = 'Person'), "
         "(SELECT count(*) FROM node AS n JOIN g ON g.group_id = n.label_group_id AND g.label = 'File'), "
         "(SELECT count(*) FROM node_property AS p JOIN node AS n ON n.id = p.node_id "
         "JOIN g ON g.group_id = n.label_group_id AND g.label = 'File'), "
         "(SELECT count(*) FROM edge), "
         "(SELECT count(*) FROM edge_property WHERE key_id = (SELECT id FROM key_dict WHERE name = 'n'))");
  Outcome out;
  if (q.st == nullptr || sqlite3_step(q.st) != SQLITE_ROW) return sqlite_failure(db);
  append_sqlite_row(q.st, out);
  return out;
}

// The direction becomes a flag that is true for ancestors, and `shas` decides whether the sha key
// or a null pointer is passed on as the last field.
std::string sql_reach(Along along, std::optional<int> k, bool far_label, bool shas) {
  return plain_reach_sql({"PARENT", "Commit", "sha", along == Along::Ancestors, k, far_label, shas ? "sha" : nullptr});
}

// ?1 is the sha of the commit to start from and ?2 that of the possible ancestor; the answer is 1
// or 0. The walk is seeded with the parents, so a commit does not count as its own ancestor. UNION
// drops commits already reached, so history shared by both sides of a merge is expanded once. In a
// chain 3, 2, 1 starting at 3, r holds 2 and then 1.
const char* const kCommitSqlIsAncestor =
    "WITH RECURSIVE r(node) AS (SELECT e.dst FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = "
    "'Commit' CROSS JOIN edge AS e ON e.src = p.node_id AND e.type = 'PARENT' WHERE p.key = 'sha' AND p.value = ?1 "
    "UNION SELECT e.dst FROM r CROSS JOIN edge AS e ON e.src = r.node AND e.type = 'PARENT') "
    "SELECT EXISTS (SELECT 1 FROM property AS b JOIN node AS nb ON nb.id = b.node_id AND nb.label = 'Commit' "
    "JOIN r ON r.node = b.node_id WHERE b.key = 'sha' AND b.value = ?2)";

}  // namespace dalq_bench
