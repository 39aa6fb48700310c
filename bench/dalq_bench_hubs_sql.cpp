/*
 * Stores the generated hub graph in SQLite under two table layouts and holds the SQL texts that
 * count and query it. The plain loaders write row by row through prepared statements. The engine
 * layout loaders first stage rows in temp tables, then move them with a few set-wide INSERTs per
 * transaction. Nodes have to go in before edges, because both edge loaders find the two ends by
 * name, and a pair with no match adds no edge. An absent property is stored as no row at all in
 * both layouts, which is why the queries use LEFT JOIN or EXISTS to deal with it.
 */
#include "dalq_bench_hubs_sql.h"

#include "dalq_bench_same_layout.h"

namespace dalq_bench {

namespace {

// Keeps the variant's kind as the SQLite storage class, so a size of 7 is bound as an integer and
// 7.5 as a float. A monostate falls through to the last branch and becomes NULL.
void bind_value(sqlite3_stmt* st, int i, const HubValue& v) {
  if (const auto* x = std::get_if<int64_t>(&v)) sqlite3_bind_int64(st, i, *x);
  else if (const auto* d = std::get_if<double>(&v)) sqlite3_bind_double(st, i, *d);
  else if (const auto* s = std::get_if<std::string>(&v)) bind_text(st, i, *s);
  else sqlite3_bind_null(st, i);
}

// Returns a reference to one of two static strings, so it stays valid after the call and no string
// is built per node.
const std::string& label_of(const HubGraph& g, uint32_t node) {
  static const std::string pkg = "Pkg", maint = "Maint";
  return g.is_pkg(node) ? pkg : maint;
}

}  // namespace

// Passes the node count both as the total and as the batch size, so all nodes form a single batch.
Outcome load_hub_nodes(PlainGraph& plain, const HubGraph& g) {
  sqlite3* db_ = plain.conn();
  Stmt node(db_, "INSERT INTO node(id, label) VALUES (?1, ?2)");
  Stmt prop(db_, "INSERT INTO property(node_id, key, value) VALUES (?1, ?2, ?3)");
  return in_batches(db_, g.names.size(), g.names.size(), [&](size_t i) {
    // The id is the graph index plus one. With n = 100 there are 90 packages, so Pkg 0 gets id 1
    // and the first Maint, index 90, gets id 91.
    const auto id = static_cast<int64_t>(i + 1);
    sqlite3_bind_int64(node.st, 1, id);
    bind_text(node.st, 2, label_of(g, static_cast<uint32_t>(i)));
    if (!node.done()) return false;
    // Returns true for an absent value: writing no row is the intended result, and false would be
    // taken as a failed statement.
    const auto put = [&](const char* key, const HubValue& v) {
      if (std::holds_alternative<std::monostate>(v)) return true;
      sqlite3_bind_int64(prop.st, 1, id);
      sqlite3_bind_text(prop.st, 2, key, -1, SQLITE_STATIC);
      bind_value(prop.st, 3, v);
      return prop.done();
    };
    if (!put("name", HubValue(g.names[i]))) return false;
    // Maint nodes have to stop here, because sections and sizes hold entries for packages only and
    // an index of pkgs or more would run past their end.
    if (!g.is_pkg(static_cast<uint32_t>(i))) return true;
    return put("section", g.sections[i]) && put("size", g.sizes[i]);
  });
}

// Finds both ends by name and checks their labels, so it does not depend on how node ids were
// given out. The target is a Pkg for each type; only the source label varies.
Outcome load_hub_edges(PlainGraph& plain, const HubGraph& g, const HubEdges& e, size_t batch) {
  sqlite3* db_ = plain.conn();
  Stmt edge(db_,
            "INSERT INTO edge(src, dst, type) SELECT a.node_id, b.node_id, ?3 "
            "FROM property AS a JOIN node AS na ON na.id = a.node_id AND na.label = ?4, "
            "property AS b JOIN node AS nb ON nb.id = b.node_id AND nb.label = 'Pkg' "
            "WHERE a.key = 'name' AND a.value = ?1 AND b.key = 'name' AND b.value = ?2");
  // Relies on running right after the edge INSERT on the same connection, since
  // last_insert_rowid() has to be that edge's id.
  Stmt alt(db_, "INSERT INTO edge_property(edge_id, key, value) VALUES (last_insert_rowid(), 'alt', ?1)");
  return in_batches(db_, e.pairs.size(), batch, [&](size_t i) {
    bind_text(edge.st, 1, g.names[e.pairs[i].first]);
    bind_text(edge.st, 2, g.names[e.pairs[i].second]);
    bind_text(edge.st, 3, e.type);
    bind_text(edge.st, 4, e.from_label);
    if (!edge.done()) return false;
    // The empty test comes first because alt has no entries for types without it. An edge INSERT
    // that matched no nodes reports zero changes and leaves last_insert_rowid() at an older row,
    // so an alt written then would land on the wrong edge.
    if (e.alt.empty() || !e.alt[i] || sqlite3_changes(db_) == 0) return true;
    bind_text(alt.st, 1, *e.alt[i]);
    return alt.done();
  });
}

// Expects a file in which the engine has already created the label groups and property keys; it
// looks them up and fails if one is missing. It loads packages and maintainers in two separate
// transactions.
Outcome load_nodes_on_engine_layout(sqlite3* db, const HubGraph& g) {
  if (Outcome o = exec_on(db, kEngineConnectionSettings); !o.ok) return o;
  // Picks the group whose one and only member is this label, since a group that combines it with
  // other labels would give the nodes those labels too. Zero stands for not found.
  const auto group_of = [&](const char* label) -> int64_t {
    Stmt q(db,
           "SELECT m.group_id FROM label_group_member AS m JOIN label_type AS t ON t.id = m.type_id "
           "WHERE t.type = ?1 AND (SELECT count(*) FROM label_group_member AS o WHERE o.group_id = m.group_id) = 1");
    sqlite3_bind_text(q.st, 1, label, -1, SQLITE_STATIC);
    return sqlite3_step(q.st) == SQLITE_ROW ? sqlite3_column_int64(q.st, 0) : 0;
  };
  const auto key_of = [&](const char* key) -> int64_t {
    Stmt q(db, "SELECT id FROM key_dict WHERE name = ?1");
    sqlite3_bind_text(q.st, 1, key, -1, SQLITE_STATIC);
    return sqlite3_step(q.st) == SQLITE_ROW ? sqlite3_column_int64(q.st, 0) : 0;
  };
  const int64_t pkg = group_of("Pkg"), maint = group_of("Maint");
  // The order must match the columns v0, v1, v2 and the statements in props, as one index k
  // selects from both arrays.
  const int64_t keys[] = {key_of("name"), key_of("section"), key_of("size")};
  if (pkg == 0 || maint == 0 || keys[0] == 0 || keys[1] == 0 || keys[2] == 0)
    return Outcome::failure("the engine's file holds no Pkg and Maint groups with the keys name, section and size");
  // The temp table outlives this call on the same connection, hence IF NOT EXISTS here and the
  // clearing at the start of each load. It has to exist before the statements below are prepared.
  if (Outcome o = exec_on(db, "CREATE TEMP TABLE IF NOT EXISTS hub_nodes(rn INTEGER PRIMARY KEY, v0, v1, v2)"); !o.ok)
    return o;
  Stmt clear(db, "DELETE FROM temp.hub_nodes");
  Stmt fill(db, "INSERT INTO temp.hub_nodes(rn, v0, v1, v2) VALUES (?1, ?2, ?3, ?4)");
  Stmt nodes(db, "INSERT INTO node(label_group_id) SELECT ?1 FROM temp.hub_nodes ORDER BY rn");
  // One statement per key, the rows of one key going into its indexes side
  // by side; an absent value writes no row.
  Stmt props[] = {
      Stmt(db, "INSERT INTO node_property(node_id, key_id, value) SELECT ?1 + rn, ?2, v0 FROM temp.hub_nodes "
               "WHERE v0 IS NOT NULL ORDER BY rn"),
      Stmt(db, "INSERT INTO node_property(node_id, key_id, value) SELECT ?1 + rn, ?2, v1 FROM temp.hub_nodes "
               "WHERE v1 IS NOT NULL ORDER BY rn"),
      Stmt(db, "INSERT INTO node_property(node_id, key_id, value) SELECT ?1 + rn, ?2, v2 FROM temp.hub_nodes "
               "WHERE v2 IS NOT NULL ORDER BY rn")};
  if (!clear.st || !fill.st || !nodes.st || !props[0].st || !props[1].st || !props[2].st) return sqlite_failure(db);
  // One transaction per label, as the engine's load runs one statement each.
  const auto load = [&](int64_t group, size_t from, size_t to, int width) -> Outcome {
    // Takes the write lock at once, so no other connection can insert nodes between this load's
    // rows and break the run of ids.
    if (Outcome o = exec_on(db, "BEGIN IMMEDIATE"); !o.ok) return o;
    bool ok = clear.done();
    for (size_t i = from; ok && i < to; ++i) {
      // rn counts from 0 within this load, not within the graph, so that adding it to the first
      // node id gives the row's own id.
      sqlite3_bind_int64(fill.st, 1, static_cast<int64_t>(i - from));
      bind_text(fill.st, 2, g.names[i]);
      // For Maint only v0 is bound. The property loop below stops at width, so v1 and v2 are not
      // read for those rows.
      if (width > 1) {
        bind_value(fill.st, 3, g.sections[i]);
        bind_value(fill.st, 4, g.sizes[i]);
      }
      ok = fill.done();
    }
    sqlite3_bind_int64(nodes.st, 1, group);
    ok = ok && nodes.done();
    // The node ids of one INSERT in a transaction of our own follow each other.
    const int64_t first = sqlite3_last_insert_rowid(db) - static_cast<int64_t>(to - from) + 1;
    // In an empty file, 90 packages end at id 90, so first is 1 and rn 89 maps to id 90; ten
    // maintainers then end at 100 and start at 91. The first id is taken before this loop because
    // property inserts can move the last rowid.
    for (int k = 0; ok && k < width; ++k) {
      sqlite3_bind_int64(props[k].st, 1, first);
      sqlite3_bind_int64(props[k].st, 2, keys[k]);
      ok = props[k].done();
    }
    if (!ok) {
      // The error is read before the ROLLBACK, which would otherwise replace it on the connection.
      Outcome o = sqlite_failure(db);
      exec_on(db, "ROLLBACK");
      return o;
    }
    return exec_on(db, "COMMIT");
  };
  // Packages are committed before the maintainers start, so a failure in the second load leaves
  // the packages in the file.
  if (Outcome o = load(pkg, 0, g.pkgs, 3); !o.ok) return o;
  return load(maint, g.pkgs, g.names.size(), 1);
}

// After a full load into an empty database the first two numbers both equal the node count, while
// the section and size counts are the package count less the absent values.
const char* const kHubSqlNodeLoadCheck =
    "SELECT count(*), (SELECT count(*) FROM property WHERE key = 'name'), "
    "(SELECT count(*) FROM property WHERE key = 'section'), (SELECT count(*) FROM property WHERE key = 'size') "
    "FROM node";

// Gives the same four numbers for the engine layout. The LEFT JOINs keep nodes that lack a key and
// count(value) skips their nulls; count(*) is right as long as a node has one row per key.
const char* const kHubNodeLoadCheckOnEngineLayout =
    "SELECT count(*), count(p0.value), count(p1.value), count(p2.value) FROM node AS n "
    "LEFT JOIN node_property AS p0 ON p0.node_id = n.id AND p0.key_id = (SELECT id FROM key_dict WHERE name = 'name') "
    "LEFT JOIN node_property AS p1 ON p1.node_id = n.id AND p1.key_id = (SELECT id FROM key_dict WHERE name = 'section') "
    "LEFT JOIN node_property AS p2 ON p2.node_id = n.id AND p2.key_id = (SELECT id FROM key_dict WHERE name = 'size')";

// Each batch passes through four steps in one transaction: names into hub_rows, node ids into
// hub_ends, edges from hub_ends, then their alt values. The batch size must be above zero, because
// the loop advances by it.
Outcome load_edges_on_engine_layout(sqlite3* db, const HubGraph& g, const HubEdges& e, size_t batch) {
  if (Outcome o = exec_on(db, kEngineConnectionSettings); !o.ok) return o;
  // Unlike the node loader's lookup, this collects every group that contains the label, as a list
  // such as "3, 8" for an IN clause. The ids are read as integers, so they can be joined into the
  // SQL without quoting.
  const auto groups_of = [&](const std::string& label) {
    std::string groups;
    Stmt q(db,
           "SELECT m.group_id FROM label_group_member AS m JOIN label_type AS t ON t.id = m.type_id "
           "WHERE t.type = ?1");
    bind_text(q.st, 1, label);
    while (sqlite3_step(q.st) == SQLITE_ROW)
      groups += (groups.empty() ? "" : ", ") + std::to_string(sqlite3_column_int64(q.st, 0));
    return groups;
  };
  const std::string from_groups = groups_of(e.from_label), to_groups = groups_of("Pkg");
  if (from_groups.empty() || to_groups.empty()) return Outcome::failure("the engine's file holds no such labels");
  if (Outcome o = exec_on(db,
                          "INSERT OR IGNORE INTO key_dict(name) VALUES ('alt');"
                          "CREATE TEMP TABLE IF NOT EXISTS hub_rows(rn INTEGER PRIMARY KEY, s, d, alt);"
                          "CREATE TEMP TABLE IF NOT EXISTS hub_ends(rn INTEGER PRIMARY KEY, a, b, alt);");
      !o.ok)
    return o;
  int64_t name_key = 0, alt_key = 0, type_id = 0;
  {
    // The id is read back by name afterwards, because an ignored INSERT does not set the last
    // rowid when the type already exists.
    Stmt ins(db, "INSERT OR IGNORE INTO edge_type(type) VALUES (?1)");
    bind_text(ins.st, 1, e.type);
    if (!ins.done()) return sqlite_failure(db);
    Stmt t(db, "SELECT id FROM edge_type WHERE type = ?1");
    bind_text(t.st, 1, e.type);
    if (sqlite3_step(t.st) == SQLITE_ROW) type_id = sqlite3_column_int64(t.st, 0);
    // Two scalar subqueries yield one row even if a key is missing; the missing one is NULL, which
    // reads as 0 and is caught below.
    Stmt k(db, "SELECT (SELECT id FROM key_dict WHERE name = 'name'), (SELECT id FROM key_dict WHERE name = 'alt')");
    if (sqlite3_step(k.st) == SQLITE_ROW) {
      name_key = sqlite3_column_int64(k.st, 0);
      alt_key = sqlite3_column_int64(k.st, 1);
    }
  }
  if (type_id == 0 || name_key == 0 || alt_key == 0) return Outcome::failure("the engine's file holds no name key");
  const std::string k = std::to_string(name_key);
  // Both tables must be emptied for each batch: their rn is assigned by SQLite and restarts at 1
  // only in an empty table, and the alt statement counts on that.
  Stmt clear(db, "DELETE FROM temp.hub_rows");
  Stmt clear_ends(db, "DELETE FROM temp.hub_ends");
  Stmt fill(db, "INSERT INTO temp.hub_rows(s, d, alt) VALUES (?1, ?2, ?3)");
  // CROSS JOIN makes SQLite keep the written order: each staged row first, then its source by
  // name, then its target. Pairs without a match drop out here, so rn in hub_ends has no gaps and
  // numbers just the edges to be inserted.
  Stmt ends(db,
            "INSERT INTO temp.hub_ends(a, b, alt) SELECT a.node_id, b.node_id, r.alt FROM temp.hub_rows AS r "
            "CROSS JOIN node_property AS a ON a.key_id = " + k + " AND typeof(a.value) = 'text' AND a.value = r.s "
            "CROSS JOIN node AS na ON na.id = a.node_id AND na.label_group_id IN (" + from_groups + ") "
            "CROSS JOIN node_property AS b ON b.key_id = " + k + " AND typeof(b.value) = 'text' AND b.value = r.d "
            "CROSS JOIN node AS nb ON nb.id = b.node_id AND nb.label_group_id IN (" + to_groups + ") "
            "ORDER BY r.rn");
  // Inserting in rn order makes the new edge ids rise in step with rn, which lets the alt values
  // find their edge by arithmetic alone.
  Stmt edges(db, "INSERT INTO edge(from_node, to_node, type_id) SELECT a, b, ?1 FROM temp.hub_ends ORDER BY rn");
  Stmt alts(db,
            "INSERT INTO edge_property(edge_id, key_id, value) SELECT ?1 + rn - 1, ?2, alt FROM temp.hub_ends "
            "WHERE alt IS NOT NULL");
  if (!clear.st || !clear_ends.st || !fill.st || !ends.st || !edges.st || !alts.st) return sqlite_failure(db);
  for (size_t from = 0; from < e.pairs.size(); from += batch) {
    // The last batch may be short: 2500 pairs with a batch of 1000 run as 1000, 1000 and 500.
    const size_t to = std::min(e.pairs.size(), from + batch);
    if (Outcome o = exec_on(db, "BEGIN IMMEDIATE"); !o.ok) return o;
    bool ok = clear.done() && clear_ends.done();
    for (size_t i = from; ok && i < to; ++i) {
      bind_text(fill.st, 1, g.names[e.pairs[i].first]);
      bind_text(fill.st, 2, g.names[e.pairs[i].second]);
      // NULL is bound explicitly because SQLite keeps bindings across a reset, and the previous
      // row's alt would otherwise be stored again.
      if (!e.alt.empty() && e.alt[i]) bind_text(fill.st, 3, *e.alt[i]);
      else sqlite3_bind_null(fill.st, 3);
      ok = fill.done();
    }
    ok = ok && ends.done();
    sqlite3_bind_int64(edges.st, 1, type_id);
    ok = ok && edges.done();
    // If 1000 edges went in and the last has id 5000, the first is 4001, so rn 1 maps to 4001 and
    // rn 1000 to 5000. With zero changes the last rowid belongs to some earlier insert, so the
    // step is skipped.
    if (ok && sqlite3_changes(db) > 0) {
      // The relationship ids of one INSERT in a transaction of our own follow each other.
      sqlite3_bind_int64(alts.st, 1, sqlite3_last_insert_rowid(db) - sqlite3_changes(db) + 1);
      sqlite3_bind_int64(alts.st, 2, alt_key);
      ok = alts.done();
    }
    if (!ok) {
      Outcome o = sqlite_failure(db);
      exec_on(db, "ROLLBACK");
      return o;
    }
    // Each batch is committed on its own, so a later failure leaves the earlier batches stored.
    if (Outcome o = exec_on(db, "COMMIT"); !o.ok) return o;
  }
  return {};
}

// Returns one row with the edges of the type and how many of them carry an alt. An aggregate
// without GROUP BY gives a row even for an unknown type, so no row means an error.
Outcome count_edges_on_engine_layout(sqlite3* db, const std::string& type) {
  Stmt q(db,
         "SELECT count(*), count(p.value) FROM edge AS e JOIN edge_type AS t ON t.id = e.type_id AND t.type = ?1 "
         "LEFT JOIN edge_property AS p ON p.edge_id = e.id AND p.key_id = (SELECT id FROM key_dict WHERE name = 'alt')");
  bind_text(q.st, 1, type);
  Outcome out;
  if (sqlite3_step(q.st) != SQLITE_ROW) return sqlite_failure(db);
  append_sqlite_row(q.st, out);
  return out;
}

// The reads below are planned on the statistics of ANALYZE, run once the
// graph is loaded, as a host that loads in bulk does.
// Walks of one to four DEPENDS from the package named ?1: every node reached
// at each length (a shortest walk repeats no relationship), then the
// shortest length that ends at the package named ?2.
const char* const kHubSqlShortestWalk =
    "WITH RECURSIVE walk(node, len) AS ("
    " SELECT e.dst, 1 FROM property AS a JOIN node AS na ON na.id = a.node_id AND na.label = 'Pkg'"
    " JOIN edge AS e ON e.src = a.node_id AND e.type = 'DEPENDS' WHERE a.key = 'name' AND a.value = ?1"
    " UNION SELECT e.dst, w.len + 1 FROM walk AS w CROSS JOIN edge AS e ON e.src = w.node AND e.type = 'DEPENDS'"
    " WHERE w.len < 4) "
    "SELECT w.len FROM walk AS w JOIN property AS b ON b.node_id = w.node AND b.key = 'name' AND b.value = ?2 "
    "JOIN node AS nb ON nb.id = w.node AND nb.label = 'Pkg' ORDER BY w.len LIMIT 1";

// A package without a size gives one row with NULL, while an unknown name gives no row.
const char* const kHubSqlSizeByName =
    "SELECT z.value FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = 'Pkg' "
    "LEFT JOIN property AS z ON z.node_id = p.node_id AND z.key = 'size' WHERE p.key = 'name' AND p.value = ?1";

const char* const kHubSqlDependentsOfName =
    "SELECT count(DISTINCT e.src) FROM property AS h JOIN node AS hn ON hn.id = h.node_id AND hn.label = 'Pkg' "
    "JOIN edge AS e ON e.dst = h.node_id AND e.type = 'DEPENDS' JOIN node AS p ON p.id = e.src AND p.label = 'Pkg' "
    "WHERE h.key = 'name' AND h.value = ?1";

// A package's MAINTAINS from a Maint, or one row of nulls.
const char* const kHubSqlUnmaintained =
    "SELECT count(*) FROM node AS p LEFT JOIN edge AS e ON e.dst = p.id AND e.type = 'MAINTAINS' "
    "AND (SELECT m.label FROM node AS m WHERE m.id = e.src) = 'Maint' WHERE p.label = 'Pkg' AND e.id IS NULL";

// Returns names 101 to 110 from the end of the order. Names are unique, so the page is the same on
// each run.
const char* const kHubSqlNamesDescPage =
    "SELECT p.value FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = 'Pkg' "
    "WHERE p.key = 'name' ORDER BY p.value DESC LIMIT 10 OFFSET 100";

// Ordered pages under filters: the sort key's index read in order, the
// filter tested on each node, or the few nodes the filter's index finds
// sorted.
const char* const kHubSqlSectionNamesDescPage =
    "SELECT p.value FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = 'Pkg' WHERE p.key = 'name' "
    "AND EXISTS (SELECT 1 FROM property AS s WHERE s.node_id = p.node_id AND s.key = 'section') "
    "ORDER BY p.value DESC LIMIT 10 OFFSET 100";
// EXISTS is enough to test that a value is present, since absent values have no row.
const char* const kHubSqlSectionSizeNamesDescPage =
    "SELECT p.value FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = 'Pkg' WHERE p.key = 'name' "
    "AND EXISTS (SELECT 1 FROM property AS s WHERE s.node_id = p.node_id AND s.key = 'section') "
    "AND EXISTS (SELECT 1 FROM property AS z WHERE z.node_id = p.node_id AND z.key = 'size') "
    "ORDER BY p.value DESC LIMIT 10 OFFSET 100";
// Many packages share a small size, so the name breaks ties. Integers and floats compare by
// number: 1 sorts before 1.5, and that before 2.
const char* const kHubSqlSmallestSizes =
    "SELECT m.value, z.value FROM property AS z JOIN node AS n ON n.id = z.node_id AND n.label = 'Pkg' "
    "JOIN property AS m ON m.node_id = z.node_id AND m.key = 'name' WHERE z.key = 'size' "
    "ORDER BY z.value, m.value LIMIT 5";
// Generated sizes reach at most 524288.5, and only the largest of the twenty ranges goes beyond
// 500000, so the filter keeps well under one package in a hundred.
const char* const kHubSqlLargeSizesDesc =
    "SELECT m.value, z.value FROM property AS z JOIN node AS n ON n.id = z.node_id AND n.label = 'Pkg' "
    "JOIN property AS m ON m.node_id = z.node_id AND m.key = 'name' WHERE z.key = 'size' AND z.value > 500000 "
    "ORDER BY z.value DESC, m.value LIMIT 10";
// The bound lies just below the largest possible size, leaving about two or three of 90,000
// packages to be sorted by name.
const char* const kHubSqlRareSizesByName =
    "SELECT m.value FROM property AS z JOIN node AS n ON n.id = z.node_id AND n.label = 'Pkg' "
    "JOIN property AS m ON m.node_id = z.node_id AND m.key = 'name' WHERE z.key = 'size' AND z.value > 524000 "
    "ORDER BY m.value LIMIT 10";
const char* const kHubSqlCountPerType = "SELECT type, count(*) FROM edge GROUP BY type";
// The stem is the text before the first hyphen: "python3-json-57" gives "python3", "libssl-40"
// gives "libssl", and "libc6" has no hyphen and stays whole.
const char* const kHubSqlNameStems =
    "SELECT CASE WHEN instr(p.value, '-') > 0 THEN substr(p.value, 1, instr(p.value, '-') - 1) ELSE p.value END "
    "AS stem, count(*) AS c FROM property AS p JOIN node AS n ON n.id = p.node_id AND n.label = 'Pkg' "
    "WHERE p.key = 'name' GROUP BY stem ORDER BY c DESC, stem LIMIT 5";

const char* const kHubSqlCountPkg = "SELECT count(*) FROM node WHERE label = 'Pkg'";
const char* const kHubSqlCountEdges = "SELECT count(*) FROM edge";
const char* const kHubSqlCountDepends = "SELECT count(*) FROM edge WHERE type = 'DEPENDS'";

// In a large graph the ten meta packages fill the result with 69 down to 60 dependencies, as other
// packages have at most 7. Their counts differ, so the order needs no tie-break.
const char* const kHubSqlTopDependers =
    "SELECT pn.value, count(*) AS c FROM edge AS e JOIN node AS p ON p.id = e.src AND p.label = 'Pkg' "
    "LEFT JOIN property AS pn ON pn.node_id = e.src AND pn.key = 'name' WHERE e.type = 'DEPENDS' "
    "GROUP BY e.src ORDER BY c DESC LIMIT 10";

// Packages without a section form a group of their own under NULL. The count includes packages
// without a size, but avg leaves them out.
const char* const kHubSqlSections =
    "SELECT s.value, count(*), avg(z.value) FROM node AS p "
    "LEFT JOIN property AS s ON s.node_id = p.id AND s.key = 'section' "
    "LEFT JOIN property AS z ON z.node_id = p.id AND z.key = 'size' WHERE p.label = 'Pkg' GROUP BY s.value";

const char* const kHubSqlAltAboveM =
    "SELECT count(*) FROM edge AS e JOIN edge_property AS p ON p.edge_id = e.id AND p.key = 'alt' "
    "WHERE e.type = 'DEPENDS' AND p.value > 'm'";

// Packages with no DEPENDS are missing from the inner query, so they enter neither number:
// out-degrees of 2, 4 and none in a section give a count of 2 and an average of 3.
const char* const kHubSqlSectionDegrees =
    "SELECT s.value, count(*), avg(x.d) FROM (SELECT e.src AS id, count(*) AS d FROM edge AS e "
    "JOIN node AS p ON p.id = e.src AND p.label = 'Pkg' WHERE e.type = 'DEPENDS' GROUP BY e.src) AS x "
    "LEFT JOIN property AS s ON s.node_id = x.id AND s.key = 'section' GROUP BY s.value";

const char* const kHubSqlLongestNames =
    "SELECT pn.value FROM node AS p JOIN property AS pn ON pn.node_id = p.id AND pn.key = 'name' "
    "WHERE p.label = 'Pkg' ORDER BY length(pn.value) DESC, pn.value LIMIT 5";

// The plain layout's counterpart of count_edges_on_engine_layout for DEPENDS, with the same two
// columns.
const char* const kHubSqlCountDependsAlt =
    "SELECT count(*), count(p.value) FROM edge AS e LEFT JOIN edge_property AS p ON p.edge_id = e.id "
    "AND p.key = 'alt' WHERE e.type = 'DEPENDS'";

}  // namespace dalq_bench
