// Fuzz target: Cypher text from the host. Each input runs against a fresh
// in-memory database that holds a few parameters and a bound table, so that
// statements reading $a ... $rows and BIND('t') get somewhere.
//
// The input is the statement text itself. A first line of the form
//   // limit=N tx
// (a Cypher comment, so the text stays valid) sets a row limit and runs the
// text inside an explicit transaction.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

void set_json(DalqQueryParams* p, const char* name, const char* json) {
  char* err = nullptr;
  if (dalq_query_params_set_json(p, u8(name), std::strlen(name), u8(json), std::strlen(json), &err) != DALQ_OK)
    dalq_fuzz::finding("fixture parameter", err ? err : name);
}

void bind_fixture(DalqDatabase* db) {
  const DalqStrView cols[3] = {{u8("id"), 2}, {u8("name"), 4}, {u8("score"), 5}};
  DalqCell cells[9] = {};
  const char* names[3] = {"ann", "bob", ""};
  for (int r = 0; r < 3; ++r) {
    cells[r * 3] = {DALQ_CELL_INT, r + 1, 0, nullptr, 0};
    cells[r * 3 + 1] = {DALQ_CELL_TEXT, 0, 0, u8(names[r]), std::strlen(names[r])};
    cells[r * 3 + 2] = {r == 2 ? DALQ_CELL_NULL : DALQ_CELL_FLOAT, 0, 0.5 * r, nullptr, 0};
  }
  char* err = nullptr;
  if (dalq_bind_cells(db, "t", cols, 3, cells, 3, &err) != DALQ_OK) dalq_fuzz::finding("fixture bind", err ? err : "");
}

bool contains_nocase(const std::string& s, const char* word) {
  auto it = std::search(s.begin(), s.end(), word, word + std::strlen(word),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != s.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The C interface takes NUL-terminated text: an embedded NUL ends it.
  text.resize(std::strlen(text.c_str()));

  dalq_fuzz::RunOptions opts;
  if (text.rfind("//", 0) == 0) {
    const std::string first = text.substr(0, text.find('\n'));
    if (auto at = first.find("limit="); at != std::string::npos) {
      opts.has_row_limit = true;
      opts.row_limit = std::strtoull(first.c_str() + at + 6, nullptr, 10);
    }
    opts.in_transaction = first.find(" tx") != std::string::npos;
  }
  // rand() makes the three readings of a table differ legitimately.
  opts.deterministic = !contains_nocase(text, "rand");

  dalq_fuzz::MemoryDb db;
  bind_fixture(db.get());
  DalqQueryParams* params = dalq_query_params_new();
  set_json(params, "a", "1");
  set_json(params, "s", "\"text\"");
  set_json(params, "l", "[1, 2.5, \"x\", null, [true]]");
  set_json(params, "m", "{\"k\": 1, \"name\": \"ann\", \"tags\": [\"a\", \"b\"]}");
  set_json(params, "rows", "[{\"id\": 1, \"name\": \"ann\"}, {\"id\": 2, \"name\": \"bob\", \"x\": null}]");
  opts.params = params;

  dalq_fuzz::run_and_read(db.get(), text, opts);
  dalq_query_params_free(params);
  return 0;
}
