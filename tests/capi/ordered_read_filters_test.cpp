// Ordered reads with a LIMIT under a filter on the node: null tests (which no
// index can give candidates for, so the filter is tested as the sort key's
// index is walked), filters that need the sort key itself (the nodes without
// it are never looked for), later sort keys, and filters whose candidates are
// counted at run time to choose between walking the sort key's index and
// sorting the candidates (few and many candidates, an equality among them).
// Every answer is checked against rows worked out by a plain model of the
// graph in this file, and against the general read (the fast paths off).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace ordered_read_filters_test {
namespace {

using nlohmann::json;

// One node of the model: what the CREATE below writes for i.
struct Pkg {
  int i = 0;
  std::string name;
  std::string kind;
  std::optional<std::variant<std::string, int64_t, double>> size;  // absent: null
  bool is_virtual = false;
};

constexpr int kNodes = 1500;

std::vector<Pkg> model() {
  std::vector<Pkg> out;
  for (int i = 0; i < kNodes; ++i) {
    Pkg p;
    p.i = i;
    p.name = "p" + std::to_string(i % 700);
    p.kind = i % 4 == 0 ? "b" : "a";
    if (i % 7 == 0) p.size.reset();
    else if (i % 13 == 0) p.size = std::string("big");
    else if (i % 11 == 0) p.size = i / 2.0;
    else p.size = int64_t{(i * 37) % 1000};
    p.is_virtual = i % 5 == 0;
    out.push_back(std::move(p));
  }
  return out;
}

constexpr const char* kCreate =
    "UNWIND range(0, 1499) AS i CREATE (:Pkg {name: 'p' + toString(i % 700), kind: CASE WHEN i % 4 = 0 THEN 'b' "
    "ELSE 'a' END, size: CASE WHEN i % 7 = 0 THEN null WHEN i % 13 = 0 THEN 'big' WHEN i % 11 = 0 THEN i / 2.0 "
    "ELSE (i * 37) % 1000 END, virtual: CASE WHEN i % 5 = 0 THEN true END})";

// The language's ascending order of the size values: texts, then numbers
// (integers and floats by value), then null. -1, 0 or 1.
int compare_size(const Pkg& a, const Pkg& b) {
  const auto rank = [](const Pkg& p) { return !p.size ? 2 : std::holds_alternative<std::string>(*p.size) ? 0 : 1; };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (!a.size) return 0;
  if (rank(a) == 0) {
    const auto& x = std::get<std::string>(*a.size);
    const auto& y = std::get<std::string>(*b.size);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const auto num = [](const Pkg& p) {
    if (const auto* i = std::get_if<int64_t>(&*p.size)) return static_cast<double>(*i);
    return std::get<double>(*p.size);
  };
  return num(a) < num(b) ? -1 : num(a) > num(b) ? 1 : 0;
}

int compare_name(const Pkg& a, const Pkg& b) { return a.name < b.name ? -1 : a.name > b.name ? 1 : 0; }

json size_json(const Pkg& p) {
  if (!p.size) return nullptr;
  return std::visit([](const auto& v) { return json(v); }, *p.size);
}

struct Key {
  std::function<int(const Pkg&, const Pkg&)> compare;
  bool descending = false;
};

// The rows the statement must give: the nodes that pass, sorted by the keys,
// paged, projected. Rows tied on every key must project alike (else the
// statement's order would be open and the case not a test).
json expected(const std::function<bool(const Pkg&)>& pass, const std::vector<Key>& keys, size_t skip, size_t limit,
              const std::function<json(const Pkg&)>& project) {
  std::vector<Pkg> rows;
  for (const Pkg& p : model())
    if (pass(p)) rows.push_back(p);
  const auto order = [&](const Pkg& a, const Pkg& b) {
    for (const Key& k : keys)
      if (const int c = k.compare(a, b); c != 0) return k.descending ? c > 0 : c < 0;
    return false;
  };
  std::stable_sort(rows.begin(), rows.end(), order);
  json out = json::array();
  for (size_t r = skip; r < rows.size() && r < skip + limit; ++r) {
    const bool tied_before = r > 0 && !order(rows[r - 1], rows[r]);
    const bool tied_after = r + 1 < rows.size() && !order(rows[r], rows[r + 1]);
    if (tied_before) {
      EXPECT_EQ(project(rows[r - 1]), project(rows[r])) << "the case's order is open at row " << r;
    }
    if (tied_after) {
      EXPECT_EQ(project(rows[r + 1]), project(rows[r])) << "the case's order is open at row " << r;
    }
    out.push_back(project(rows[r]));
  }
  return out;
}

class OrderedReadFilters : public capi_test::MemoryDb {
 protected:
  json rows(const std::string& cypher) {
    const std::string text = capi_test::json_rows(db_, cypher, capi_test::CellJson::Embedded, params_);
    const json j = json::parse(text, nullptr, false);
    EXPECT_TRUE(j.is_array()) << cypher << ": " << text;
    return j;
  }

  // The statement's rows, on the fast road and on the general one.
  void check(const std::string& cypher, const json& want) {
    EXPECT_EQ(rows(cypher), want) << cypher;
    capi_test::ScopedEnv off("DALQ_READ_FAST_PATH", "0");
    EXPECT_EQ(rows(cypher), want) << cypher << " (general read)";
  }
};

const auto by_size = [](const Pkg& a, const Pkg& b) { return compare_size(a, b); };
const auto by_name = [](const Pkg& a, const Pkg& b) { return compare_name(a, b); };
const auto name_only = [](const Pkg& p) { return json::array({p.name}); };
const auto name_size = [](const Pkg& p) { return json::array({p.name, size_json(p)}); };
const auto is_number = [](const Pkg& p) { return p.size && !std::holds_alternative<std::string>(*p.size); };
const auto number = [](const Pkg& p) {
  if (const auto* i = std::get_if<int64_t>(&*p.size)) return static_cast<double>(*i);
  return std::get<double>(*p.size);
};

TEST_F(OrderedReadFilters, AnswersMatchTheModel) {
  write(kCreate);
  // Nodes of another label holding the keys are never read.
  write("CREATE (:Other {name: 'zzz', size: 1, kind: 'a'}), (:Other {name: 'a', size: 'a'})");
  const auto not_virtual = [](const Pkg& p) { return !p.is_virtual; };
  struct Case {
    std::string cypher;
    std::function<bool(const Pkg&)> pass;
    std::vector<Key> keys;
    size_t skip, limit;
    std::function<json(const Pkg&)> project;
  };
  const std::vector<Case> cases = {
      // A null test alone: the name's index walked backwards, the filter
      // tested on each node.
      {"MATCH (p:Pkg) WHERE p.virtual IS NULL RETURN p.name ORDER BY p.name DESC SKIP 100 LIMIT 10", not_virtual,
       {{by_name, true}}, 100, 10, name_only},
      {"MATCH (p:Pkg) WHERE p.virtual IS NULL AND p.size IS NOT NULL RETURN p.name ORDER BY p.name LIMIT 7",
       [](const Pkg& p) { return !p.is_virtual && p.size; }, {{by_name, false}}, 0, 7, name_only},
      // Two keys, the filter requiring the first: texts, then numbers with
      // floats among the integers; no node without the size.
      {"MATCH (p:Pkg) WHERE p.size IS NOT NULL RETURN p.name, p.size ORDER BY p.size, p.name LIMIT 5",
       [](const Pkg& p) { return p.size.has_value(); }, {{by_size, false}, {by_name, false}}, 0, 5, name_size},
      {"MATCH (p:Pkg) WHERE p.size IS NOT NULL RETURN p.name, p.size ORDER BY p.size, p.name SKIP 60 LIMIT 12",
       [](const Pkg& p) { return p.size.has_value(); }, {{by_size, false}, {by_name, false}}, 60, 12, name_size},
      {"MATCH (p:Pkg) WHERE p.size > 500 RETURN p.name, p.size ORDER BY p.size DESC, p.name LIMIT 10",
       [&](const Pkg& p) { return is_number(p) && number(p) > 500; }, {{by_size, true}, {by_name, false}}, 0, 10,
       name_size},
      // Numeric bounds on the sort key: only numbers within them are read,
      // floats and integers alike, in either direction.
      {"MATCH (p:Pkg) WHERE p.size > 500 AND p.size <= 505.5 RETURN p.name, p.size ORDER BY p.size, p.name LIMIT 20",
       [&](const Pkg& p) { return is_number(p) && number(p) > 500 && number(p) <= 505.5; },
       {{by_size, false}, {by_name, false}}, 0, 20, name_size},
      {"MATCH (p:Pkg) WHERE p.size < 11 AND p.kind = 'a' RETURN p.name, p.size ORDER BY p.size DESC, p.name SKIP 2 "
       "LIMIT 6",
       [&](const Pkg& p) { return p.kind == "a" && is_number(p) && number(p) < 11; },
       {{by_size, true}, {by_name, false}}, 2, 6, name_size},
      // Descending with a filter that does not need the size: the nodes
      // without it come first, by name.
      {"MATCH (p:Pkg) WHERE p.virtual IS NULL RETURN p.name, p.size ORDER BY p.size DESC, p.name LIMIT 6",
       not_virtual, {{by_size, true}, {by_name, false}}, 0, 6, name_size},
      {"MATCH (p:Pkg) WHERE p.virtual IS NULL RETURN p.name, p.size ORDER BY p.size DESC, p.name SKIP 170 LIMIT 8",
       not_virtual, {{by_size, true}, {by_name, false}}, 170, 8, name_size},
      // Few candidates (below the bound): the candidates are sorted; many:
      // the walk. An equality with many candidates walks too.
      {"MATCH (p:Pkg) WHERE p.size > 990 RETURN p.name ORDER BY p.name LIMIT 10",
       [&](const Pkg& p) { return is_number(p) && number(p) > 990; }, {{by_name, false}}, 0, 10, name_only},
      {"MATCH (p:Pkg) WHERE p.size >= 0 RETURN p.name ORDER BY p.name DESC LIMIT 10",
       [&](const Pkg& p) { return is_number(p); }, {{by_name, true}}, 0, 10, name_only},
      {"MATCH (p:Pkg) WHERE p.kind = 'a' RETURN p.name, p.size ORDER BY p.name, p.size DESC SKIP 5 LIMIT 10",
       [](const Pkg& p) { return p.kind == "a"; }, {{by_name, false}, {by_size, true}}, 5, 10, name_size},
      {"MATCH (p:Pkg) WHERE p.kind = 'b' AND p.size < 100 RETURN p.name, p.size ORDER BY p.name DESC, p.size LIMIT 10",
       [&](const Pkg& p) { return p.kind == "b" && is_number(p) && number(p) < 100; },
       {{by_name, true}, {by_size, false}}, 0, 10, name_size},
      {"MATCH (p:Pkg) WHERE p.size = 'big' OR p.size < 3 RETURN p.size, p.name ORDER BY p.size, p.name LIMIT 40",
       [&](const Pkg& p) {
         return (p.size && std::holds_alternative<std::string>(*p.size)) || (is_number(p) && number(p) < 3);
       },
       {{by_size, false}, {by_name, false}}, 0, 40,
       [](const Pkg& p) { return json::array({size_json(p), p.name}); }},
      // No node passes.
      {"MATCH (p:Pkg) WHERE p.size > 5000 RETURN p.name ORDER BY p.name LIMIT 10", [](const Pkg&) { return false; },
       {{by_name, false}}, 0, 10, name_only},
  };
  for (const Case& c : cases) check(c.cypher, expected(c.pass, c.keys, c.skip, c.limit, c.project));
  // With an index on the size the same answers come.
  write("CREATE INDEX pkg_size FOR (n:Pkg) ON (n.size)");
  for (const Case& c : cases) check(c.cypher, expected(c.pass, c.keys, c.skip, c.limit, c.project));
}

}  // namespace
}  // namespace ordered_read_filters_test
