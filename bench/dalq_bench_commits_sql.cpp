#include "dalq_bench_commits_sql.h"

namespace dalq_bench {

Outcome load_commit_graph(PlainGraph& plain, const CommitGraph& g) {
  sqlite3* db = plain.conn();
  Stmt node(db, "INSERT INTO node(id, label) VALUES (?1, ?2)");
  Stmt prop(db, "INSERT INTO property(node_id, key, value) VALUES (?1, ?2, ?3)");
  Stmt edge(db, "INSERT INTO edge(src, dst, type) VALUES (?1, ?2, ?3)");
  Stmt n(db, "INSERT INTO edge_property(edge_id, key, value) VALUES (last_insert_rowid(), 'n', ?1)");
  const int64_t commits = g.commits(), people = static_cast<int64_t>(g.person_emails.size());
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
    Outcome o = sqlite_failure(db);
    exec_on(db, "ROLLBACK");
    return o;
  }
  return exec_on(db, "COMMIT");
}

std::string sql_reach(Along along, std::optional<int> k, bool far_label, bool shas) {
  return plain_reach_sql({"PARENT", "Commit", "sha", along == Along::Ancestors, k, far_label, shas ? "sha" : nullptr});
}

const char* const kCommitSqlIsAncestor =
    "WITH RECURSIVE r(node) AS (SELECT e.dst FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = "
    "'Commit' CROSS JOIN edge AS e ON e.src = p.node_id AND e.type = 'PARENT' WHERE p.key = 'sha' AND p.value = ?1 "
    "UNION SELECT e.dst FROM r CROSS JOIN edge AS e ON e.src = r.node AND e.type = 'PARENT') "
    "SELECT EXISTS (SELECT 1 FROM property AS b JOIN node AS nb ON nb.id = b.node_id AND nb.label = 'Commit' "
    "JOIN r ON r.node = b.node_id WHERE b.key = 'sha' AND b.value = ?2)";

}  // namespace dalq_bench
