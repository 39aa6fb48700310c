// Constant elements of list and map literals are read directly, without the
// operator levels. Every text here is parsed both ways: the tree (with the
// spans of every literal part) and, for texts that fail, the error text the
// front end renders must be the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql/parse_entry.h"
#include "parser_test_util.h"

namespace dalq::test {
namespace {

std::string span_text(TokenSpan s) { return "@" + std::to_string(s.start) + "-" + std::to_string(s.end); }

// show() with the spans of atoms and map keys, and the value kind of each
// literal, so that two trees print alike only when they are alike.
std::string dump(const ParsedExpr& e) {
  const auto* a = std::get_if<ParsedAtomExpr>(&e.node);
  if (!a) return "<" + show(e) + ">";
  const ParsedAtom& atom = *a->atom;
  std::string out;
  if (const auto* l = std::get_if<AtomListLiteral>(&atom.value)) {
    out = "[";
    for (const auto& it : l->items) out += dump(it) + ",";
    out += "]";
  } else if (const auto* m = std::get_if<AtomMapLiteral>(&atom.value)) {
    out = "{";
    for (const auto& en : m->entries) out += en.key.text + span_text(en.key.span) + ":" + dump(en.value) + ",";
    out += "}";
  } else if (const auto* lit = std::get_if<AtomLiteral>(&atom.value)) {
    out = "L" + std::to_string(static_cast<int>(lit->value.kind)) + "r" +
          std::to_string(static_cast<int>(lit->value.radix)) + ":" + show_atom(atom);
  } else {
    out = show_atom(atom);
  }
  return out + span_text(atom.span);
}

// The parse of `text`: the dumped RETURN item, or the rendered error.
std::string outcome(const std::string& text) {
  auto r = ql_parse_query(text);
  if (!r.ok()) return "error: " + r.error();
  auto stmts = parse(text);
  auto* ok = std::get_if<std::vector<ParsedStatement>>(&stmts);
  if (!ok) return "compliant parse failed";
  const ParsedExpr* e = return_item(*ok);
  return e ? dump(*e) : "parsed";
}

TEST(ConstantElements, ReadAsTheDescentReadsThem) {
  const std::vector<std::string> texts = {
      // every constant kind, as elements and as map values
      "RETURN [1, 0, 2.5, .5, 1e3, 'a', \"b\", '', true, FALSE, null, 0x1F, 0o17, 'x\\ny'] AS v",
      "RETURN [{s: 'p1', d: 'p2'}, {s: 'p3', d: 'p4'}] AS v",
      "RETURN {a: 1, b: 'x', c: null, d: true} AS v",
      "RETURN [{}, [], {a: 1}, [1, 2], {`k k`: 'v', null: 1, RETURN: 2, a: 3, a: 4}] AS v",
      "RETURN [ { s : 'p1' , d : 'p2' } , [ 1 , 2 ] ] AS v",
      "RETURN [/* c */ {a: 1} // c\n, 2] AS v",
      // nested deeper than one level: the inner levels are read directly
      "RETURN [[1, [2, 3]], {a: {b: 1}}, {a: [1, 2]}, [{a: 1}], [[]], {a: {}}] AS v",
      // elements that are not constants take the descent
      "RETURN [{a: $p}, {a: 1 + 2}, {a: -1}, {a: x}, [$p], [1 + 2], -1, +1, {a: - 1}] AS v",
      "RETURN [{a: 1}.a, [1, 2][0], {a: 1} IS NULL, [1] + [2], 1 < 2, 'a' STARTS WITH 'b'] AS v",
      "RETURN [{a: 1}[0], [1][0..1], 1 IN [1], null IS NOT NULL, {a: 1}:L, true AND false] AS v",
      "RETURN [-9223372036854775808, {a: -9223372036854775808}, [-9223372036854775808]] AS v",
      "RETURN [x IN [1, 2] | x], [x IN [{a: 1}] WHERE x.a = 1] AS v",
      "RETURN [[1, 2], {a: count(*)}, {a: [x IN [1] | x]}, {a: CASE WHEN true THEN 1 END}] AS v",
      "RETURN [{a: 1}, {b: 2}][0].a AS v",
      "UNWIND [{s: 'p1', d: 'p2'}] AS r MATCH (a:P {name: r.s, k: 1}) CREATE (a)-[:T {w: [1, 2]}]->(a)",
      // malformed lists and maps
      "RETURN [{a: 1} {b: 2}] AS v",
      "RETURN [{a: 1}, {b: 2} AS v",
      "RETURN [{a: 1, b: 2] AS v",
      "RETURN [{a: 1,}] AS v",
      "RETURN [{a 1}] AS v",
      "RETURN [{a: }] AS v",
      "RETURN [{: 1}] AS v",
      "RETURN [{'a': 1}] AS v",
      "RETURN [{a: 1}}] AS v",
      "RETURN [1 2] AS v",
      "RETURN [1,] AS v",
      "RETURN [,1] AS v",
      "RETURN [1,,2] AS v",
      "RETURN [[1, 2], [3 4]] AS v",
      "RETURN [[1, 2], [3, 4] AS v",
      "RETURN [{a: [1, 2}] AS v",
      "RETURN [{a: 1} AS v",
      "RETURN [{a: 'x}] AS v",
      "RETURN [{a: 1}, {b: 9223372036854775808}] AS v",
      "RETURN [{a: 1}, {b: 'bad \\q escape'}] AS v",
      "RETURN [1, 2]] AS v",
      "RETURN [{a: 1}, {b: 2}] AS",
      "RETURN [{a: 1}, {b: 2}] v",
      "UNWIND [{s: 'p1'}, {s: 'p2'} AS r RETURN r",
      "UNWIND [{s: 'p1'}, {s: 'p2'}] r RETURN r",
      "RETURN [{a: 1}, {b: $}] AS v",
      "RETURN [{a: 1}, {b: 1 +}] AS v",
      "MATCH (n {a: 1, b: }) RETURN n",
      "MATCH (n {a: 1 b: 2}) RETURN n",
  };
  for (const std::string& text : texts) {
    const std::string direct = outcome(text);
    std::string descent;
    {
      ConstantElementsByDescent by_descent;
      descent = outcome(text);
    }
    EXPECT_EQ(direct, descent) << text;
  }
}

// The direct read is taken for the usual shapes (its tree carries the spans
// the texts above compare), and a list of many rows parses to all its rows.
TEST(ConstantElements, ManyRows) {
  std::string text = "RETURN [";
  for (int i = 0; i < 2000; ++i) text += (i ? ", " : "") + std::string("{s: 'p") + std::to_string(i) + "', d: " + std::to_string(i) + "}";
  text += "] AS v";
  auto stmts = parse_ok(text);
  const ParsedExpr* e = return_item(stmts);
  ASSERT_NE(e, nullptr);
  const auto& list = std::get<AtomListLiteral>(std::get<ParsedAtomExpr>(e->node).atom->value);
  ASSERT_EQ(list.items.size(), 2000u);
  EXPECT_EQ(show(list.items[1999]), "{s: 'p1999', d: 1999}");
  // RETURN and "[" are tokens 0 and 1; each row takes 10 tokens with its comma
  EXPECT_EQ(dump(list.items[1]), "{s@13-14:L2r1:'p1'@15-16,d@17-18:L0r1:1@19-20,}@12-21");
}

}  // namespace
}  // namespace dalq::test
