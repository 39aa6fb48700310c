// Full-text indexes beside two baselines in the same process: SQLite FTS5
// over the same texts (top 10 by its bm25) and Xapian called directly on the
// same documents (the floor: dalq's index is a Xapian database).
//
// Documents: N nodes (default 100,000) with a text of 24 to 48 words drawn
// from a Zipf-like vocabulary of 20,000 words; queries of 1 to 3 words.
// Reports: building the index over the existing graph (documents per
// second), the median top-10 query, every hit of a rarer word ordered by
// the document's name (the call followed by ORDER BY a property, beside FTS5
// joined to a table of names), and what the index adds to a committed small
// write (one CREATE of an indexed text).
//
// usage: dalq_bench_fulltext [documents] [scratch directory]
#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dalq.h"

namespace {

using dalq_bench::Clock;
using dalq_bench::die;
using dalq_bench::median;
using dalq_bench::ms_since;

// A pronounceable word for a rank: letters from the rank's digits in base 20.
std::string word_of(size_t rank) {
  static const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "ba",
                              "do", "fu", "ga", "hi", "jo", "pe", "qu", "wa", "xi", "yo"};
  std::string w;
  size_t r = rank + 20;
  while (r) {
    w += syl[r % 20];
    r /= 20;
  }
  return w;
}

struct Corpus {
  std::vector<std::string> vocabulary;
  std::vector<std::string> texts;
  std::vector<std::string> names;  // distinct, in no order of the ids
  std::vector<std::string> queries;
  std::vector<std::string> rare;  // one word each, a few dozen hits
};

Corpus make_corpus(size_t docs) {
  Corpus c;
  const size_t vocab = 20000;
  for (size_t i = 0; i < vocab; ++i) c.vocabulary.push_back(word_of(i));
  std::vector<double> cdf(vocab);
  double sum = 0;
  for (size_t i = 0; i < vocab; ++i) cdf[i] = (sum += 1.0 / std::pow(static_cast<double>(i + 1), 1.07));
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0, sum);
  std::uniform_int_distribution<int> len(24, 48);
  const auto draw = [&] { return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()); };
  c.texts.reserve(docs);
  for (size_t d = 0; d < docs; ++d) {
    std::string t;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) {
      if (i) t += ' ';
      t += c.vocabulary[draw()];
    }
    c.texts.push_back(std::move(t));
    c.names.push_back(word_of((d * 7919) % 1000003) + "-" + std::to_string(d));
  }
  // Queries: 1 to 3 words of ranks 20 to 5,000 (neither stop-word-like nor
  // absent), OR-ed as every engine's default here.
  std::uniform_int_distribution<size_t> rank(20, 5000);
  std::uniform_int_distribution<int> qlen(1, 3);
  for (int q = 0; q < 300; ++q) {
    std::string text;
    const int n = qlen(rng);
    for (int i = 0; i < n; ++i) text += (i ? " OR " : "") + c.vocabulary[rank(rng)];
    c.queries.push_back(text);
  }
  // Ranks past 5,000 hold a few dozen documents each at 100,000 documents.
  std::uniform_int_distribution<size_t> rare(5000, 12000);
  for (int q = 0; q < 300; ++q) c.rare.push_back(c.vocabulary[rare(rng)]);
  return c;
}

// ---- dalq ----

void run(DalqDatabase* db, const std::string& cypher) {
  char* err = nullptr;
  if (dalq_run(db, cypher.c_str(), &err) != DALQ_OK) die(cypher.substr(0, 200) + ": " + (err ? err : ""));
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void load_graph(DalqDatabase* db, const Corpus& c) {
  const size_t chunk = 20000;
  for (size_t at = 0; at < c.texts.size(); at += chunk) {
    std::string rows = "[";
    for (size_t i = at; i < std::min(c.texts.size(), at + chunk); ++i)
      rows += (i > at ? ",{\"t\":" : "{\"t\":") + json_string(c.texts[i]) + ",\"n\":" + json_string(c.names[i]) + "}";
    rows += "]";
    DalqQueryParams* p = dalq_query_params_new();
    char* err = nullptr;
    const std::string name = "rows";
    if (dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                   reinterpret_cast<const uint8_t*>(rows.data()), rows.size(), &err) != DALQ_OK)
      die(err);
    DalqExecOptions o{};
    o.params = p;
    if (dalq_run_with_options(db, "UNWIND $rows AS r CREATE (:Doc {text: r.t, name: r.n})", &o, &err) != DALQ_OK) die(err);
    dalq_query_params_free(p);
  }
}

// Median milliseconds of the query text run once per search text ($q);
// with `texts`, the first column of every row, as text, per query.
double dalq_query_median(DalqDatabase* db, const std::vector<std::string>& queries, const char* cypher, size_t* hits,
                         std::vector<std::vector<std::string>>* texts = nullptr) {
  std::vector<double> times;
  *hits = 0;
  if (texts) texts->assign(queries.size(), {});
  size_t at = 0;
  for (const std::string& q : queries) {
    DalqQueryParams* p = dalq_query_params_new();
    char* err = nullptr;
    const std::string name = "q";
    const std::string value = json_string(q);
    dalq_query_params_set_json(p, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                               reinterpret_cast<const uint8_t*>(value.data()), value.size(), &err);
    DalqExecOptions o{};
    o.params = p;
    const auto t = Clock::now();
    DalqResultTable* table = nullptr;
    if (dalq_exec_one_with_options(db, cypher, &o, &table, &err) != DALQ_OK) die(err ? err : "query");
    DalqRowCursor* cur = nullptr;
    dalq_table_rows_open(table, &cur, &err);
    DalqCell cells[2];
    size_t got = 0;
    std::vector<std::string> first;
    while (dalq_rows_next(cur, cells, 2, &got, &err) == 1) {
      ++*hits;
      if (texts)
        first.push_back(cells[0].type == DALQ_CELL_TEXT
                            ? std::string(reinterpret_cast<const char*>(cells[0].data), cells[0].len)
                            : std::string("(not a text)"));
    }
    dalq_rows_close(cur);
    dalq_table_close(table);
    times.push_back(ms_since(t));
    if (texts) (*texts)[at] = std::move(first);
    ++at;
    dalq_query_params_free(p);
  }
  return median(times);
}

// Median milliseconds of one small CREATE of an indexed text.
double dalq_write_median(DalqDatabase* db, const Corpus& c, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const std::string cypher = "CREATE (:Doc {text: '" + c.texts[static_cast<size_t>(i)] + "'})";
    const auto t = Clock::now();
    run(db, cypher);
    times.push_back(ms_since(t));
  }
  return median(times);
}

// ---- SQLite FTS5 ----

void sql(sqlite3* db, const char* text) {
  char* msg = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &msg) != SQLITE_OK) die(std::string(text) + ": " + (msg ? msg : ""));
}

// ---- Xapian alone ----

void xapian_add(Xapian::WritableDatabase& db, Xapian::TermGenerator& tg, size_t id, const std::string& text) {
  Xapian::Document doc;
  tg.set_document(doc);
  tg.index_text(text);
  doc.add_boolean_term("Q" + std::to_string(id));
  doc.add_value(0, std::to_string(id));
  db.add_document(doc);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/dalq_bench_fulltext";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("corpus: %zu documents, 24-48 words from a Zipf-like vocabulary of 20,000 words\n", docs);
  const Corpus corpus = make_corpus(docs);

  // dalq: the graph, then the index over it.
  const std::string path = dir + "/graph.db";
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  if (dalq_open(path.c_str(), &db, &err) != DALQ_OK) die(err);
  auto t = Clock::now();
  load_graph(db, corpus);
  std::printf("dalq graph load: %.0f ms\n", ms_since(t));
  const double write_plain = dalq_write_median(db, corpus, 200);
  // The written documents repeat texts of the graph without a name: gone
  // before the index is built, so that every engine holds the same ones.
  run(db, "MATCH (d:Doc) WHERE d.name IS NULL DELETE d");
  t = Clock::now();
  run(db, "CREATE FULLTEXT INDEX docs FOR (n:Doc) ON EACH [n.text]");
  const double build_ms = ms_since(t);

  // Xapian alone: the same documents, indexed once (dalq indexes each text
  // twice: all texts and the property's own field).
  t = Clock::now();
  {
    Xapian::WritableDatabase x(dir + "/xapian", Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
    Xapian::TermGenerator tg;
    for (size_t i = 0; i < corpus.texts.size(); ++i) xapian_add(x, tg, i + 1, corpus.texts[i]);
    x.commit();
  }
  const double xapian_build_ms = ms_since(t);

  // FTS5.
  sqlite3* lite = nullptr;
  sqlite3_open_v2((dir + "/fts5.db").c_str(), &lite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  sql(lite,
      "PRAGMA journal_mode = WAL; PRAGMA cache_size = -65536; CREATE VIRTUAL TABLE docs USING fts5(text);"
      "CREATE TABLE doc(id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
  t = Clock::now();
  sql(lite, "BEGIN");
  {
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO docs(rowid, text) VALUES (?1, ?2)", -1, &ins, nullptr);
    for (size_t i = 0; i < corpus.texts.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_text(ins, 2, corpus.texts[i].data(), static_cast<int>(corpus.texts[i].size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // The names the ordered query joins, keyed by the same ids.
    sqlite3_prepare_v2(lite, "INSERT INTO doc(id, name) VALUES (?1, ?2)", -1, &ins, nullptr);
    for (size_t i = 0; i < corpus.names.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_text(ins, 2, corpus.names[i].data(), static_cast<int>(corpus.names[i].size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  }
  sql(lite, "COMMIT");
  const double fts5_build_ms = ms_since(t);

  std::printf("\nbuild over the existing documents:\n");
  std::printf("  dalq CREATE FULLTEXT INDEX  %8.0f ms  %8.0f docs/s\n", build_ms, docs / build_ms * 1000);
  std::printf("  Xapian alone                %8.0f ms  %8.0f docs/s\n", xapian_build_ms, docs / xapian_build_ms * 1000);
  std::printf("  SQLite FTS5                 %8.0f ms  %8.0f docs/s\n", fts5_build_ms, docs / fts5_build_ms * 1000);

  // Queries, top 10.
  size_t hits_entity = 0, hits_score = 0;
  const double dalq_entity = dalq_query_median(
      db, corpus.queries, "CALL db.index.fulltext.queryNodes('docs', $q) YIELD node, score RETURN node, score LIMIT 10",
      &hits_entity);
  const double dalq_score = dalq_query_median(
      db, corpus.queries, "CALL db.index.fulltext.queryNodes('docs', $q) YIELD node, score RETURN score LIMIT 10", &hits_score);
  std::vector<double> xt;
  size_t xhits = 0;
  {
    Xapian::Database x(dir + "/xapian");
    for (const std::string& q : corpus.queries) {
      const auto s = Clock::now();
      Xapian::QueryParser qp;
      qp.set_database(x);
      Xapian::Enquire e(x);
      e.set_query(qp.parse_query(q));
      Xapian::MSet m = e.get_mset(0, 10);
      for (auto it = m.begin(); it != m.end(); ++it) {
        const std::string id = it.get_document().get_value(0);
        xhits += !id.empty();
        (void)it.get_weight();
      }
      xt.push_back(ms_since(s));
    }
  }
  std::vector<double> ft;
  size_t fhits = 0;
  {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(lite, "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ?1 ORDER BY bm25(docs) LIMIT 10", -1,
                       &q, nullptr);
    for (const std::string& text : corpus.queries) {
      const auto s = Clock::now();
      sqlite3_bind_text(q, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      while (sqlite3_step(q) == SQLITE_ROW) ++fhits;
      sqlite3_reset(q);
      ft.push_back(ms_since(s));
    }
    sqlite3_finalize(q);
  }
  std::printf("\ntop-10 query median (%zu queries of 1-3 words, OR):\n", corpus.queries.size());
  std::printf("  dalq RETURN node, score     %8.3f ms  (%zu rows)\n", dalq_entity, hits_entity);
  std::printf("  dalq RETURN score           %8.3f ms  (%zu rows)\n", dalq_score, hits_score);
  std::printf("  Xapian alone                %8.3f ms  (%zu rows)\n", median(xt), xhits);
  std::printf("  SQLite FTS5                 %8.3f ms  (%zu rows)\n", median(ft), fhits);
  std::printf("  dalq / Xapian %.2fx, dalq / FTS5 %.2fx (entity rows)\n", dalq_entity / median(xt),
              dalq_entity / median(ft));

  // Every hit of a rarer word, ordered by a property of the node: the call
  // followed by ORDER BY beside FTS5 joined to its table of names by id.
  size_t hits_ordered = 0, hits_general = 0, fts_ordered_hits = 0, differ = 0;
  std::vector<std::vector<std::string>> dalq_names, general_names;
  const char* ordered =
      "CALL db.index.fulltext.queryNodes('docs', $q) YIELD node WITH node RETURN node.name ORDER BY node.name";
  const double dalq_ordered = dalq_query_median(db, corpus.rare, ordered, &hits_ordered, &dalq_names);
  // The same on the general road (the read fast paths off): the statement's
  // pipeline of tables, compiled for each new text.
  setenv("DALQ_READ_FAST_PATH", "0", 1);
  const double dalq_general = dalq_query_median(db, corpus.rare, ordered, &hits_general, &general_names);
  unsetenv("DALQ_READ_FAST_PATH");
  std::vector<double> fo;
  {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(lite,
                       "SELECT d.name FROM docs JOIN doc d ON d.id = docs.rowid WHERE docs MATCH ?1 ORDER BY d.name",
                       -1, &q, nullptr);
    for (size_t i = 0; i < corpus.rare.size(); ++i) {
      const std::string& text = corpus.rare[i];
      std::vector<std::string> names;
      const auto s = Clock::now();
      sqlite3_bind_text(q, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      while (sqlite3_step(q) == SQLITE_ROW) {
        ++fts_ordered_hits;
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
      }
      sqlite3_reset(q);
      fo.push_back(ms_since(s));
      differ += names != dalq_names[i] || names != general_names[i];
    }
    sqlite3_finalize(q);
  }
  // FTS5 on the engine's own layout: the same FTS5 table (its rowids are
  // the nodes' ids) joined to the graph file's property rows by (node, key),
  // as a SQLite expert would read the names dalq keeps.
  std::vector<double> fl;
  size_t fts_layout_hits = 0, differ_layout = 0;
  {
    sql(lite, ("ATTACH 'file:" + path + "?mode=ro' AS g").c_str());
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(lite,
                           "SELECT p.value FROM docs JOIN g.node_property AS p ON p.node_id = docs.rowid AND p.key_id = "
                           "(SELECT id FROM g.key_dict WHERE name = 'name') WHERE docs MATCH ?1 ORDER BY p.value",
                           -1, &q, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(lite));
    // A first pass reads the property pages into this connection's cache,
    // as dalq's own connection has them from the runs above.
    for (const bool timed : {false, true}) {
      for (size_t i = 0; i < corpus.rare.size(); ++i) {
        const std::string& text = corpus.rare[i];
        std::vector<std::string> names;
        const auto s = Clock::now();
        sqlite3_bind_text(q, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        while (sqlite3_step(q) == SQLITE_ROW)
          names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
        sqlite3_reset(q);
        if (!timed) continue;
        fl.push_back(ms_since(s));
        fts_layout_hits += names.size();
        differ_layout += names != dalq_names[i];
      }
    }
    sqlite3_finalize(q);
    sql(lite, "DETACH g");
  }
  // The search alone: every hit of the word in Xapian (up to 1,000), each
  // hit's id read; ranked, and unranked (every hit weighing the same, as
  // dalq asks when nothing reads the score).
  std::vector<double> xo, xu;
  size_t xapian_ids = 0, xapian_unranked_ids = 0;
  for (const bool ranked : {true, false}) {
    Xapian::Database x(dir + "/xapian");
    for (const std::string& q : corpus.rare) {
      const auto s = Clock::now();
      Xapian::QueryParser qp;
      qp.set_database(x);
      Xapian::Enquire e(x);
      e.set_query(qp.parse_query(q));
      if (!ranked) e.set_weighting_scheme(Xapian::BoolWeight());
      Xapian::MSet m = e.get_mset(0, 1000);
      for (auto it = m.begin(); it != m.end(); ++it)
        (ranked ? xapian_ids : xapian_unranked_ids) += !it.get_document().get_value(0).empty();
      (ranked ? xo : xu).push_back(ms_since(s));
    }
  }
  std::printf("\nevery hit of one rarer word, ORDER BY the node's name (%zu queries):\n", corpus.rare.size());
  std::printf("  dalq CALL ... YIELD node WITH node RETURN node.name ORDER BY node.name  %8.3f ms  (%zu rows)\n",
              dalq_ordered, hits_ordered);
  std::printf("  the same, general road (DALQ_READ_FAST_PATH=0)                          %8.3f ms  (%zu rows)\n",
              dalq_general, hits_general);
  std::printf("  SQLite FTS5 joined to the names, ORDER BY name                         %8.3f ms  (%zu rows)\n",
              median(fo), fts_ordered_hits);
  std::printf("  SQLite FTS5 joined to dalq's property rows, ORDER BY name              %8.3f ms  (%zu rows)\n",
              median(fl), fts_layout_hits);
  std::printf("  Xapian alone, the search (every hit, its id)                             %8.3f ms  (%zu ids)\n", median(xo),
              xapian_ids);
  std::printf("  Xapian alone, the search unranked (BoolWeight)                           %8.3f ms  (%zu ids)\n", median(xu),
              xapian_unranked_ids);
  std::printf("  dalq / FTS5 %.2fx (on dalq's layout %.2fx), general road / FTS5 %.2fx; answers %s\n",
              dalq_ordered / median(fo), dalq_ordered / median(fl), dalq_general / median(fo),
              differ || differ_layout
                  ? (std::to_string(differ) + " and " + std::to_string(differ_layout) + " queries differ").c_str()
                  : "the same");

  // A committed small write with the index beside the same write without.
  const double write_indexed = dalq_write_median(db, corpus, 200);
  std::printf("\nsmall committed write (CREATE of one indexed text), median of 200:\n");
  std::printf("  without a full-text index   %8.3f ms\n", write_plain);
  std::printf("  with the index              %8.3f ms  (+%.0f%%)\n", write_indexed,
              (write_indexed / write_plain - 1) * 100);
  dalq_close(db);
  sqlite3_close(lite);
  std::filesystem::remove_all(dir);
  return 0;
}
