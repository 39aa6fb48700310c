// Seeded random read queries over a small random Person/KNOWS graph (with
// self-loops), run through the C interface and checked against answers
// computed here from the graph: WHERE filters of comparisons, AND/OR/XOR/NOT,
// IS NULL, IN, CASE, arithmetic and string predicates in every road a read
// takes (the one-SELECT read, the staged pipeline behind an UNWIND, a WITH
// in front of the WHERE), projections of the same expressions, groupings with
// aggregates and DISTINCT, grouping WITHs with their own WHERE, and ORDER BY
// with SKIP and LIMIT. Every generated statement is valid and must run.
//
// DALQ_RANDOM_READ_SEEDS (a count, default 3) and DALQ_RANDOM_READ_QUERIES
// (queries per seed, default 250) make a longer run; DALQ_RANDOM_READ_SEED
// runs that one seed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "capi/capi_fixtures.h"
#include "dalq.h"

namespace capi_test {
namespace random_read_test {
namespace {

using nlohmann::json;

// ---- values and the query language's rules over them ------------------------

struct Null {
  // Two nulls are equal as C++ values, which the grouping and DISTINCT code relies on to gather
  // null keys into one group. The query language's own =, where null = null is null, lives in
  // equals().
  bool operator==(const Null&) const = default;
  // The variant's < needs an ordering for each alternative. Since no null is less than another,
  // sorting by it stays a valid strict ordering.
  bool operator<(const Null&) const { return false; }
};
using V = std::variant<Null, bool, int64_t, double, std::string>;

bool is_null(const V& v) { return std::holds_alternative<Null>(v); }
bool is_num(const V& v) { return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v); }
// Precondition: v holds a number. For any other kind std::get<double> throws
// std::bad_variant_access, so callers test is_num first or pass operands known to be numeric.
double num(const V& v) { return std::holds_alternative<int64_t>(v) ? double(std::get<int64_t>(v)) : std::get<double>(v); }
// Null and every non-boolean come back as nullopt, so callers can tell unknown from false.
// Comparing the result with optional(true) lets neither through.
std::optional<bool> truth(const V& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

// = : null when a side is null; values of different kinds are unequal.
V equals(const V& a, const V& b) {
  if (is_null(a) || is_null(b)) return Null{};
  // Numbers go through double before the kind test, so integer 2 equals 2.0 even though the
  // variant holds different alternatives.
  if (is_num(a) && is_num(b)) return num(a) == num(b);
  // Reached with two non-null values that are not both numbers: 'm' = 3 is plain false rather than
  // null.
  if (a.index() != b.index()) return false;
  return a == b;
}

// <, <= ...: null unless both sides are numbers, texts or booleans alike.
V compare(const std::string& op, const V& a, const V& b) {
  // c is a three-way result (-1, 0 or 1) that the operator tests at the end turn into a boolean.
  // With 3 and 2.5, c is 1, so < gives false and >= gives true.
  int c = 0;
  if (is_num(a) && is_num(b)) {
    c = num(a) < num(b) ? -1 : num(a) > num(b) ? 1 : 0;
  } else if (a.index() == b.index() && (std::holds_alternative<std::string>(a) || std::holds_alternative<bool>(a))) {
    // Both sides hold the same alternative here, so the variant's < compares the held values:
    // texts character by character, and false before true.
    c = a < b ? -1 : b < a ? 1 : 0;
  } else {
    // Mismatched kinds and nulls still have an answer for = and <>, while the ordering operators
    // give null. So 'm' <> 3 is true, 'm' < 3 is null, and null <> 3 is null because equals()
    // already returned null.
    if (op == "=") return equals(a, b);
    if (op == "<>") {
      V e = equals(a, b);
      return is_null(e) ? e : V{!std::get<bool>(e)};
    }
    return Null{};
  }
  if (op == "=") return c == 0;
  if (op == "<>") return c != 0;
  if (op == "<") return c < 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  return c >= 0;
}

// Null in either operand gives null, two texts concatenate, two integers stay in int64_t, and any
// other pair is computed as double. The generator's shallow depth and small literals keep the
// integer results far from overflow.
V arith(char op, const V& a, const V& b) {
  if (is_null(a) || is_null(b)) return Null{};
  if (op == '+' && std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b))
    return std::get<std::string>(a) + std::get<std::string>(b);
  if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
    const int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
    switch (op) {
      case '+': return x + y;
      case '-': return x - y;
      case '*': return x * y;
      // C++ gives the remainder the sign of the dividend, so -7 % 3 is -1, and the generated
      // queries are held to the same answer.
      default: return x % y;  // the divisor is a positive literal
    }
  }
  // At least one side is a double here. % does not get this far, because its left operand comes
  // from integer() or a.age and its divisor is an integer.
  const double x = num(a), y = num(b);
  switch (op) {
    case '+': return x + y;
    case '-': return x - y;
    default: return x * y;
  }
}

// ---- expressions --------------------------------------------------------------

// One generated expression: its text and its value in an environment.
struct Env {
  // The maps are borrowed from the Graph, so an Env must not outlive it. A property missing from
  // its map stands for null.
  std::map<std::string, const std::map<std::string, V>*> props;  // variable -> properties
  std::map<std::string, bool> admin;                              // node variable -> :Admin
  std::map<std::string, V> values;                                // UNWIND names
};
// The two members are built side by side and must mean the same: text goes to the database, eval
// computes the answer expected from it. Sub-expressions are captured by value, so an Ex can be
// copied and kept after its parts are gone.
struct Ex {
  std::string text;
  std::function<V(const Env&)> eval;
};

std::string lit_text(const V& v) {
  if (is_null(v)) return "null";
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    // The JSON writer supplies the shortest digits that read back as the same double. If they look
    // like an integer, .0 is added so that the literal stays a floating-point one in the query.
    json j = *d;
    std::string s = j.dump();
    return s.find_first_of(".e") == std::string::npos ? s + ".0" : s;
  }
  // The text is quoted without escaping, so a text literal must not contain a quote or a
  // backslash. The names, cities and tags used here have neither.
  return "'" + std::get<std::string>(v) + "'";
}

Ex lit(V v) {
  std::string t = lit_text(v);
  return {t, [v](const Env&) { return v; }};
}
Ex prop(const std::string& var, const std::string& key) {
  // at() throws if the variable is not in the environment, so the Scope a generator works with
  // must offer no variable that the query's Env lacks. A missing key, by contrast, is an ordinary
  // null.
  return {var + "." + key, [var, key](const Env& e) -> V {
            const auto& m = *e.props.at(var);
            auto it = m.find(key);
            return it == m.end() ? V{Null{}} : it->second;
          }};
}

const char* const kNames[] = {"Anna", "Ann", "Bob", "Bo", "Cy", "Dee", "Eve"};
const char* const kCities[] = {"Oslo", "Lima", "Rome"};

// Vars in scope: nodes (a, maybe b), a relationship (r), an UNWIND value (x).
struct Scope {
  // Each flag widens what Gen may mention: rel allows r.w, row allows x, and nodes lists the
  // variables whose properties and label can be read.
  std::vector<std::string> nodes{"a"};
  bool rel = false;
  bool row = false;
  bool columns = false;  // the properties of a as columns of a WITH
};

class Gen {
 public:
  // The engine is held by reference, so a Gen carries on its owner's random sequence instead of
  // starting one. The owner must outlive the Gen.
  Gen(std::mt19937_64& rng, Scope s) : rng_(rng), s_(std::move(s)) {}

  // Gives 0 to n - 1 inclusive, so n must be at least 1. The standard does not fix how the
  // distribution uses the engine's output, so a seed can give other queries under another standard
  // library.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // A property of a node, or the column a WITH made of it.
  Ex p(const std::string& var, const std::string& key) {
    // Only the text changes for a column. eval still reads the node's property, because the WITH
    // passes each property on under its own key.
    Ex x = prop(var, key);
    if (s_.columns) x.text = key;
    return x;
  }
  bool chance(int percent) { return pick(100) < percent; }
  const std::string& node() { return s_.nodes[pick(int(s_.nodes.size()))]; }

  // Yields an integer or null, which lets callers use std::get<int64_t> on any non-null result. At
  // depth 0 only the four leaves can be drawn, and every nested call passes depth - 1, so the
  // recursion ends.
  Ex integer(int depth) {
    const int k = depth <= 0 ? pick(4) : pick(12);
    switch (k) {
      case 0: return p(node(), chance(70) ? "age" : "id");
      // Literals run from -10 to 69, which overlaps the ages of 18 to 67, so comparisons go both
      // ways.
      case 1: return lit(int64_t(pick(80) - 10));
      case 2:
        // Without an UNWIND value in scope this case falls back to age, so x is written only where
        // the query defines it.
        if (s_.row) return {"x", [](const Env& e) { return e.values.at("x"); }};
        return p(node(), "age");
      case 3: return s_.rel ? prop("r", "w") : p(node(), "id");
      case 4: {
        Ex a = integer(depth - 1);
        // The parentheses keep two minus signs apart when the operand is a negative literal, as in
        // -(-5).
        return {"-(" + a.text + ")", [a](const Env& e) -> V {
                  V v = a.eval(e);
                  return is_null(v) ? v : V{-std::get<int64_t>(v)};
                }};
      }
      case 5:
      case 6:
      case 7: {
        static const char ops[] = {'+', '-', '*'};
        const char op = ops[pick(3)];
        Ex a = integer(depth - 1), b = integer(depth - 1);
        return {"(" + a.text + " " + op + " " + b.text + ")", [a, b, op](const Env& e) { return arith(op, a.eval(e), b.eval(e)); }};
      }
      case 8: {
        Ex a = integer(depth - 1);
        // The divisor lies between 2 and 5, so there is no remainder by zero.
        const int64_t m = 2 + pick(4);
        return {"(" + a.text + " % " + std::to_string(m) + ")", [a, m](const Env& e) { return arith('%', a.eval(e), V{m}); }};
      }
      case 10: return int_call(depth);
      case 11: return int_call(depth);
      // Only 9 lands here. The lambda lets case_of draw a fresh integer for each arm.
      default: return case_of([&] { return integer(depth - 1); }, depth);
    }
  }

  // Function calls with integer answers.
  Ex int_call(int depth) {
    switch (pick(5)) {
      case 0: {
        Ex a = text(depth - 1);
        return {"size(" + a.text + ")", [a](const Env& e) -> V {
                  const V v = a.eval(e);
                  if (is_null(v)) return v;
                  // size() counts bytes, which equals the number of characters only because the
                  // generated texts are ASCII.
                  return int64_t(std::get<std::string>(v).size());
                }};
      }
      case 1: {
        Ex a = integer(depth - 1);
        return {"abs(" + a.text + ")", [a](const Env& e) -> V {
                  const V v = a.eval(e);
                  return is_null(v) ? v : V{std::abs(std::get<int64_t>(v))};
                }};
      }
      case 2: {
        // The fallback is a non-null literal, so this expression has an integer answer for every
        // row.
        Ex a = integer(depth - 1), b = lit(int64_t(pick(50)));
        return {"coalesce(" + a.text + ", " + b.text + ")", [a, b](const Env& e) -> V {
                  const V v = a.eval(e);
                  return is_null(v) ? b.eval(e) : v;
                }};
      }
      case 3: {
        Ex a = integer(depth - 1);
        return {"sign(" + a.text + ")", [a](const Env& e) -> V {
                  const V v = a.eval(e);
                  if (is_null(v)) return v;
                  const int64_t i = std::get<int64_t>(v);
                  return int64_t(i > 0 ? 1 : i < 0 ? -1 : 0);
                }};
      }
      default: {
        // The round trip through text gives back the same integer, and null stays null, so the
        // operand's own eval already is the answer.
        Ex a = integer(depth - 1);
        return {"toInteger(toString(" + a.text + "))", a.eval};
      }
    }
  }

  // Function calls with text answers (the generated texts are ASCII).
  Ex text_call(int depth) {
    Ex a = text(depth - 1);
    // Wraps a plain string function with the null rule: a null operand gives null before f is
    // called, so f deals with real texts alone.
    auto on_text = [a](std::string name, std::function<std::string(const std::string&)> f) -> Ex {
      return {name, [a, f](const Env& e) -> V {
                const V v = a.eval(e);
                if (is_null(v)) return v;
                return f(std::get<std::string>(v));
              }};
    };
    // Drawn for every function, including those that do not use it. Values 0 to 3 cover the empty
    // result as well as lengths beyond a two-letter name.
    const std::size_t k = std::size_t(pick(4));
    switch (pick(8)) {
      case 0: return on_text("toUpper(" + a.text + ")", [](std::string s) {
          for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
          return s;
        });
      case 1: return on_text("toLower(" + a.text + ")", [](std::string s) {
          for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
          return s;
        });
      case 2: return on_text("left(" + a.text + ", " + std::to_string(k) + ")", [k](const std::string& s) { return s.substr(0, k); });
      // When k is larger than the text the whole text is returned, since the subtraction would
      // wrap around. For 'Anna' and 3 the start is 1, giving 'nna'; for 'Cy' and 3 it is 0, giving
      // 'Cy'.
      case 3: return on_text("right(" + a.text + ", " + std::to_string(k) + ")",
                             [k](const std::string& s) { return s.substr(s.size() > k ? s.size() - k : 0); });
      case 4: return on_text("replace(" + a.text + ", 'n', 'N')", [](std::string s) {
          for (auto& c : s)
            if (c == 'n') c = 'N';
          return s;
        });
      // A text of one character or none gives the empty text.
      case 5: return on_text("substring(" + a.text + ", 1)", [](const std::string& s) { return s.size() > 1 ? s.substr(1) : ""; });
      case 6: return on_text("reverse(" + a.text + ")", [](std::string s) {
          std::reverse(s.begin(), s.end());
          return s;
        });
      // The blanks are added in the query text alone. Trimming removes them again, so eval can
      // trim the bare operand and reach the same result, and a null operand still makes the whole
      // expression null.
      default: return on_text("trim('  ' + " + a.text + " + ' ')", [](const std::string& s) {
          const auto b = s.find_first_not_of(' ');
          if (b == std::string::npos) return std::string();
          return s.substr(b, s.find_last_not_of(' ') - b + 1);
        });
    }
  }

  // Half the draws are integers, the rest a score or a sum, so a result can be an integer, a
  // double or null. The sum case stays open even at depth 0 and below; the recursion then ends by
  // chance, with one draw in four going on. The scores are exact in binary, so the sums carry no
  // rounding.
  Ex number(int depth) {
    switch (pick(4)) {
      case 0: return p(node(), "score");
      case 1: {
        Ex a = number(depth - 1), b = integer(depth - 1);
        return {"(" + a.text + " + " + b.text + ")", [a, b](const Env& e) { return arith('+', a.eval(e), b.eval(e)); }};
      }
      default: return integer(depth);
    }
  }

  Ex text(int depth) {
    // Depth 0 leaves name, city and a literal. Deeper, 3 and 4 concatenate, 5 is a CASE, and 6 and
    // 7 are function calls.
    switch (depth <= 0 ? pick(3) : pick(8)) {
      case 0: return p(node(), "name");
      case 1: return p(node(), "city");
      case 2: return lit(std::string(chance(50) ? kNames[pick(7)] : kCities[pick(3)]));
      case 3: {
        Ex a = text(depth - 1);
        // Adding one letter can turn one stored name into another, such as 'Ann' + 'a' into
        // 'Anna', so equality on the result has a chance to hold.
        Ex b = lit(std::string(pick(2) ? "n" : "a"));
        return {"(" + a.text + " + " + b.text + ")", [a, b](const Env& e) { return arith('+', a.eval(e), b.eval(e)); }};
      }
      // The result is 'Anna' or 'Ann', both of them names that nodes can carry.
      case 4: {
        // A constant expression as an operand.
        Ex a = lit(std::string("An")), b = lit(std::string(pick(2) ? "na" : "n"));
        return {"(" + a.text + " + " + b.text + ")", [a, b](const Env& e) { return arith('+', a.eval(e), b.eval(e)); }};
      }
      case 6:
      case 7: return text_call(depth);
      default: return case_of([&] { return text(depth - 1); }, depth);
    }
  }

  // Generic CASE over boolean tests, or simple CASE over a property.
  Ex case_of(const std::function<Ex()>& value, int depth) {
    // value is called once for each THEN and once for an ELSE, so the arms hold different
    // expressions. All of them must yield the kind the caller relies on, or null.
    if (chance(50)) {
      Ex subject = p(node(), "city");
      std::vector<std::pair<Ex, Ex>> arms;
      for (int i = 0, n = 1 + pick(2); i < n; ++i) arms.emplace_back(lit(std::string(kCities[pick(3)])), value());
      Ex other = value();
      std::string t = "CASE " + subject.text;
      for (const auto& [w, v] : arms) t += " WHEN " + w.text + " THEN " + v.text;
      t += " ELSE " + other.text + " END";
      return {t, [subject, arms, other](const Env& e) {
                const V s = subject.eval(e);
                // The first matching arm wins, even if two arms name the same city. A null subject
                // makes equals() null, which is not true, so it matches no arm and takes the ELSE.
                for (const auto& [w, v] : arms)
                  if (truth(equals(s, w.eval(e))) == std::optional<bool>(true)) return v.eval(e);
                return other.eval(e);
              }};
    }
    std::vector<std::pair<Ex, Ex>> arms;
    for (int i = 0, n = 1 + pick(2); i < n; ++i) arms.emplace_back(boolean(depth - 1), value());
    const bool has_else = chance(70);
    // A CASE without ELSE answers null when no arm holds. The null literal serves eval only and is
    // kept out of the text.
    Ex other = has_else ? value() : lit(Null{});
    std::string t = "CASE";
    for (const auto& [w, v] : arms) t += " WHEN " + w.text + " THEN " + v.text;
    if (has_else) t += " ELSE " + other.text;
    t += " END";
    return {t, [arms, other](const Env& e) {
              // A test that is null is passed over just like a false one.
              for (const auto& [w, v] : arms)
                if (truth(w.eval(e)) == std::optional<bool>(true)) return v.eval(e);
              return other.eval(e);
            }};
  }

  // Draws operands that mostly share a kind, plus a null literal and the mixed tag property.
  // Operands at depth 0 may still include another comparison, through boolean(); such nesting ends
  // by chance.
  Ex comparison(int depth) {
    static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
    const std::string op = ops[pick(6)];
    Ex a, b;
    switch (pick(7)) {
      case 0:
      case 1: a = number(depth - 1), b = number(depth - 1); break;
      case 2:
      case 3: a = text(depth - 1), b = text(depth - 1); break;
      // With a null literal every operator gives null, so this case checks that such a condition
      // keeps no row.
      case 4: a = number(depth - 1), b = lit(Null{}); break;
      case 5: {
        // A property holding values of every kind.
        static const V tags[] = {V{int64_t(3)}, V{2.5}, V{std::string("m")}, V{true}};
        // A node's tag may be an integer, a double, a text, a boolean or missing, so one query
        // meets matching and mismatched kinds. Against the literal 3, the tag 2.5 compares as a
        // number, while 'm' is unequal under = and null under <.
        a = p(node(), "tag");
        b = lit(tags[pick(4)]);
        break;
      }
      default: a = boolean(depth - 1), b = lit(V{pick(2) == 0}); break;
    }
    // The swap has to come before the text and the lambda are built, so that both see the same
    // operand order. It puts literals on the left at times.
    if (chance(20)) std::swap(a, b);
    return {"(" + a.text + " " + op + " " + b.text + ")", [a, b, op](const Env& e) { return compare(op, a.eval(e), b.eval(e)); }};
  }

  Ex membership(int depth) {
    Ex a;
    std::vector<V> items;
    const int n = pick(4);
    if (chance(50)) {
      // The CASE variant yields 0, 1, 2 or null, small values that can also occur among the items.
      a = chance(70) ? integer(depth - 1) : case_of([&] { return lit(int64_t(pick(3))); }, depth);
      for (int i = 0; i < n; ++i) items.push_back(int64_t(pick(70)));
    } else {
      a = text(depth - 1);
      for (int i = 0; i < n; ++i) items.push_back(std::string(chance(50) ? kNames[pick(7)] : kCities[pick(3)]));
    }
    // Null joins only a list that already has items, so an empty list stays empty and a list of
    // nothing but null is not produced.
    if (n > 0 && chance(25)) items.push_back(Null{});
    std::string t = "(" + a.text + " IN [";
    for (size_t i = 0; i < items.size(); ++i) t += (i ? ", " : "") + lit_text(items[i]);
    t += "])";
    return {t, [a, items](const Env& e) -> V {
              // This test must come before the null test: nothing is a member of an empty list, so
              // even null IN [] is false.
              if (items.empty()) return false;
              const V x = a.eval(e);
              if (is_null(x)) return Null{};
              // A null item leaves the answer open unless another item matches: 3 IN [3, null] is
              // true, 5 IN [3, null] is null, and 5 IN [3] is false.
              bool unknown = false;
              for (const auto& i : items) {
                const V q = equals(x, i);
                if (is_null(q)) unknown = true;
                else if (std::get<bool>(q)) return true;
              }
              return unknown ? V{Null{}} : V{false};
            }};
  }

  // Yields true, false or null. At depth 0 only the first five cases can be drawn; deeper, 10 to
  // 13 all reach the AND/OR/XOR case, which makes connectives the commonest choice.
  Ex boolean(int depth) {
    const int k = depth <= 0 ? pick(5) : pick(14);
    switch (k) {
      case 0:
      case 1: return comparison(0);
      case 2: {
        Ex a = chance(50) ? p(node(), chance(50) ? "age" : "city") : number(depth - 1);
        const bool neg = chance(50);
        // neg flips the outcome of the null test. The result is true or false for every operand,
        // null included.
        return {"(" + a.text + (neg ? " IS NOT NULL)" : " IS NULL)"),
                [a, neg](const Env& e) -> V { return is_null(a.eval(e)) != neg; }};
      }
      case 3: return p(node(), "active");
      case 4: {
        // The label test is left out when a's properties are columns, so a condition over the
        // columns names nothing but columns and literals.
        if (!s_.columns && chance(50)) {
          const std::string n = node();
          return {n + ":Admin", [n](const Env& e) -> V { return e.admin.at(n); }};
        }
        static const V ls[] = {V{true}, V{false}, V{Null{}}};
        return lit(ls[pick(3)]);
      }
      case 5:
      case 6: return comparison(depth);
      case 7: return membership(depth);
      case 8: {
        static const char* const kinds[] = {"STARTS WITH", "ENDS WITH", "CONTAINS"};
        const int kind = pick(3);
        Ex a = text(depth - 1);
        Ex b = chance(70) ? lit(std::string(chance(50) ? "A" : "n")) : text(depth - 1);
        return {"(" + a.text + " " + kinds[kind] + " " + b.text + ")", [a, b, kind](const Env& e) -> V {
                  const V x = a.eval(e), y = b.eval(e);
                  // A null on either side makes the predicate null. An empty pattern, by contrast,
                  // is a text, and all three predicates hold for it.
                  if (!std::holds_alternative<std::string>(x) || !std::holds_alternative<std::string>(y)) return Null{};
                  const auto& s = std::get<std::string>(x);
                  const auto& p = std::get<std::string>(y);
                  if (kind == 0) return s.compare(0, p.size(), p) == 0 && s.size() >= p.size();
                  // The length test must come first. Sizes are unsigned, so a pattern longer than
                  // the text would make the start position wrap around, and compare() would throw.
                  if (kind == 1) return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
                  return s.find(p) != std::string::npos;
                }};
      }
      case 9: {
        Ex a = boolean(depth - 1);
        // NOT null stays null, so negating a condition does not bring back the rows it left
        // undecided.
        return {"(NOT " + a.text + ")", [a](const Env& e) -> V {
                  auto t = truth(a.eval(e));
                  return t ? V{!*t} : V{Null{}};
                }};
      }
      default: {
        static const char* const ops[] = {"AND", "OR", "XOR"};
        const int op = pick(3);
        Ex a = boolean(depth - 1), b = boolean(depth - 1);
        return {"(" + a.text + " " + ops[op] + " " + b.text + ")", [a, b, op](const Env& e) -> V {
                  // Both sides are evaluated in full, which is harmless because eval changes
                  // nothing. An empty optional stands for null in the three tables below.
                  const auto x = truth(a.eval(e)), y = truth(b.eval(e));
                  if (op == 0) {
                    // One false side settles an AND, even beside null. Otherwise a null on either
                    // side leaves it null, and only true AND true is true.
                    if (x == std::optional<bool>(false) || y == std::optional<bool>(false)) return false;
                    return x && y ? V{true} : V{Null{}};
                  }
                  if (op == 1) {
                    // The mirror of AND: true OR null is true, false OR null is null.
                    if (x == std::optional<bool>(true) || y == std::optional<bool>(true)) return true;
                    return x && y ? V{false} : V{Null{}};
                  }
                  // XOR needs both sides, so a single null makes it null.
                  return x && y ? V{*x != *y} : V{Null{}};
                }};
      }
    }
  }

  // A WHERE condition: a boolean expression, at the top an AND/OR/XOR/NOT
  // tree over leaves.
  Ex where(int depth) { return boolean(depth); }

 private:
  std::mt19937_64& rng_;
  Scope s_;
};

// ---- the graph ------------------------------------------------------------------

struct Node {
  // Equals the property id and the node's index plus 1. The unique, ascending ids let expected
  // rows be written in index order without sorting.
  int64_t id;
  bool admin;
  std::map<std::string, V> props;
};
struct Rel {
  // These are indexes into Graph::nodes, not ids: index 0 is the node with id 1.
  size_t from, to;
  std::map<std::string, V> props;
};
struct Graph {
  std::vector<Node> nodes;
  std::vector<Rel> rels;
};

// The map yields its keys in sorted order, so a graph has one fixed text. Without properties the
// result is {}, as happens for a relationship lacking w.
std::string props_text(const std::map<std::string, V>& props) {
  std::string t;
  for (const auto& [k, v] : props) t += (t.empty() ? "" : ", ") + k + ": " + lit_text(v);
  return "{" + t + "}";
}

// Builds the graph in memory alone; run_seed writes it to the database. Apart from id, each
// property is left out at random, so nulls turn up in all of the expressions.
Graph random_graph(std::mt19937_64& rng) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  Graph g;
  // Five to nine nodes: few enough for names and cities to repeat, so groups and sort ties form.
  const int n = 5 + pick(5);
  for (int i = 0; i < n; ++i) {
    Node node{i + 1, pick(100) < 30, {}};
    node.props["id"] = int64_t(i + 1);
    if (pick(100) < 75) node.props["age"] = int64_t(18 + pick(50));
    if (pick(100) < 85) node.props["name"] = std::string(kNames[pick(7)]);
    if (pick(100) < 75) node.props["city"] = std::string(kCities[pick(3)]);
    if (pick(100) < 50) {
      static const double scores[] = {0.5, 1.5, 2.0, -1.25, 40.0};
      node.props["score"] = scores[pick(5)];
    }
    if (pick(100) < 60) node.props["active"] = pick(2) == 0;
    if (pick(100) < 70) {
      static const V tags[] = {V{int64_t(3)}, V{int64_t(7)}, V{2.5}, V{std::string("m")}, V{std::string("z")}, V{true}};
      node.props["tag"] = tags[pick(6)];
    }
    g.nodes.push_back(std::move(node));
  }
  // Gives n to 3n - 1 relationships. Ends are drawn independently, so parallel relationships
  // between the same two nodes can occur and count as separate matches.
  const int m = n + pick(2 * n);
  for (int i = 0; i < m; ++i) {
    Rel r{size_t(pick(n)), size_t(pick(n)), {}};
    if (pick(100) < 15) r.to = r.from;  // self-loops
    if (pick(100) < 80) r.props["w"] = int64_t(1 + pick(5));
    g.rels.push_back(std::move(r));
  }
  return g;
}

// ---- expected answers -------------------------------------------------------------

json to_json(const V& v) {
  if (is_null(v)) return nullptr;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::get<std::string>(v);
}

// ORDER BY of the query language for values of one kind: null last.
bool order_less(const V& a, const V& b) {
  if (is_null(a) != is_null(b)) return is_null(b);
  if (is_null(a)) return false;
  if (is_num(a) && is_num(b)) return num(a) < num(b);
  return a < b;
}

// One match of a pattern: the environment of its variables.
using Rows = std::vector<Env>;

struct Query {
  std::string text;
  json expected;
};

class RandomReads {
 public:
  // The graph is kept by reference and must outlive this object. The engine is its own, so the
  // queries follow from the seed and the graph alone.
  RandomReads(uint64_t seed, const Graph& g) : rng_(seed), g_(g) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  // The Env points into g_, whose nodes do not change during a run. The optional name lets
  // rel_rows use the same node as either end.
  Env node_env(size_t i, const std::string& var = "a") const {
    Env e;
    e.props[var] = &g_.nodes[i].props;
    e.admin[var] = g_.nodes[i].admin;
    return e;
  }

  // Matches of (a:Person)-[r:KNOWS]->(b:Person), or of the undirected
  // pattern: a self-loop once, any other relationship once from each end.
  Rows rel_rows(bool undirected) const {
    Rows out;
    // r must stay a reference: the address of its props goes into each Env, and a copy local to
    // the loop would leave those pointers dangling.
    for (const auto& r : g_.rels) {
      auto add = [&](size_t x, size_t y) {
        Env e = node_env(x, "a");
        e.props["b"] = &g_.nodes[y].props;
        e.admin["b"] = g_.nodes[y].admin;
        e.props["r"] = &r.props;
        out.push_back(std::move(e));
      };
      add(r.from, r.to);
      if (undirected && r.from != r.to) add(r.to, r.from);
    }
    return out;
  }

  static bool holds(const Ex& w, const Env& e) { return truth(w.eval(e)) == std::optional<bool>(true); }

  // A filter on one node in one of the roads of a read, maybe beside an
  // inline property map.
  Query node_filter() {
    // Road 0 is the plain MATCH, 1 sets an UNWIND before it, 2 filters after WITH a, and 3 filters
    // on properties turned into columns. The expected ids are computed the same way for all four.
    const int road = pick(4);
    Scope scope;
    scope.columns = road == 3;
    Gen gen(rng_, scope);
    Ex w = gen.where(1 + pick(3));
    std::string map;
    std::optional<std::pair<std::string, V>> inline_prop;
    // Road 3 writes its own MATCH without the map, so an inline property there would filter the
    // expected ids but not the query.
    if (road != 3 && chance(25)) {
      inline_prop = chance(50) ? std::make_pair(std::string("city"), V{std::string(kCities[pick(3)])})
                               : std::make_pair(std::string("active"), V{pick(2) == 0});
      map = " {" + inline_prop->first + ": " + lit_text(inline_prop->second) + "}";
    }
    std::vector<int64_t> ids;
    for (size_t i = 0; i < g_.nodes.size(); ++i) {
      if (inline_prop) {
        auto it = g_.nodes[i].props.find(inline_prop->first);
        // A node without the property fails the inline map, as a null would. Both values are of
        // one kind, so the plain C++ comparison is enough.
        if (it == g_.nodes[i].props.end() || it->second != inline_prop->second) continue;
      }
      if (holds(w, node_env(i))) ids.push_back(g_.nodes[i].id);
    }
    const std::string match = (road == 1 ? "UNWIND [1] AS z MATCH (a:Person" : "MATCH (a:Person") + map + ")";
    std::string head;
    if (road == 2) head = match + " WITH a WHERE " + w.text;
    else if (road == 3)
      head = "MATCH (a:Person) WITH a, a.id AS id, a.age AS age, a.name AS name, a.city AS city, a.score AS score, "
             "a.active AS active, a.tag AS tag WHERE " + w.text;
    else head = match + " WHERE " + w.text;
    // count(*) without a key gives one row even when nothing matches, so the expected answer is
    // then [[0]] and not an empty list.
    if (chance(40)) return {head + " RETURN count(*) AS c", json::array({json::array({ids.size()})})};
    const bool desc = chance(30);
    // The ids were gathered in ascending order and are distinct, so reversing them equals sorting
    // by i DESC.
    if (desc) std::reverse(ids.begin(), ids.end());
    std::string tail = std::string(" RETURN a.id AS i ORDER BY i") + (desc ? " DESC" : "");
    size_t skip = 0, limit = ids.size();
    if (chance(40)) {
      skip = size_t(pick(3));
      tail += " SKIP " + std::to_string(skip);
    }
    if (chance(50)) {
      limit = size_t(pick(4));
      tail += " LIMIT " + std::to_string(limit);
    }
    json rows = json::array();
    // A SKIP beyond the end and a LIMIT of 0 both give no rows. With ids 1 to 5, SKIP 1 LIMIT 2
    // leaves 2 and 3.
    for (size_t i = skip; i < ids.size() && i < skip + limit; ++i) rows.push_back(json::array({ids[i]}));
    return {head + tail, rows};
  }

  // A filter over a relationship and its two ends, directed or not.
  Query rel_filter() {
    // The scope must agree with rel_rows, which fills in exactly a, b and r; x stays out because
    // no UNWIND names it.
    Gen gen(rng_, Scope{{"a", "b"}, true, false});
    Ex w = gen.where(1 + pick(3));
    const bool undirected = chance(40);
    size_t n = 0;
    // Counts matches, not relationships: in the undirected pattern one relationship can count
    // twice, as the condition may hold with a and b either way round.
    for (const auto& e : rel_rows(undirected))
      if (holds(w, e)) ++n;
    const std::string pattern = undirected ? "(a:Person)-[r:KNOWS]-(b:Person)" : "(a:Person)-[r:KNOWS]->(b:Person)";
    const int road = pick(3);
    std::string q;
    if (road == 0) q = "MATCH " + pattern + " WHERE " + w.text;
    else if (road == 1) q = "UNWIND [1] AS z MATCH " + pattern + " WHERE " + w.text;
    else q = "MATCH " + pattern + " WITH a, r, b WHERE " + w.text;
    return {q + " RETURN count(*) AS c", json::array({json::array({n})})};
  }

  // Two undirected hops that never use one relationship twice.
  Query two_hops() {
    // One relationship walked in one direction. rel keeps its index, so that both directions are
    // known to be the same relationship.
    struct Step {
      size_t from, rel, to;
    };
    std::vector<Step> steps;
    for (size_t i = 0; i < g_.rels.size(); ++i) {
      steps.push_back({g_.rels[i].from, i, g_.rels[i].to});
      if (g_.rels[i].from != g_.rels[i].to) steps.push_back({g_.rels[i].to, i, g_.rels[i].from});
    }
    const bool closed = chance(30);
    size_t n = 0;
    // s ends where t begins, at b, and the two must be different relationships; a closed path must
    // also return to its start. With relationships 1-2 and 2-3, the open pattern has two matches,
    // 1-2-3 and 3-2-1, while 1-2-1 is ruled out because it reuses a relationship.
    for (const auto& s : steps)
      for (const auto& t : steps)
        if (s.to == t.from && s.rel != t.rel && (!closed || t.to == s.from)) ++n;
    std::string q = closed ? "MATCH (a)-[r1:KNOWS]-(b)-[r2:KNOWS]-(a)" : "MATCH (a)-[r1:KNOWS]-(b)-[r2:KNOWS]-(c)";
    if (chance(50)) q = "UNWIND [1] AS z " + q;
    return {q + " RETURN count(*) AS c", json::array({json::array({n})})};
  }

  // An UNWIND value inside the WHERE: the count over every value.
  Query row_values() {
    Gen gen(rng_, Scope{{"a"}, false, true});
    Ex w = gen.where(1 + pick(2));
    std::vector<int64_t> xs;
    // One to three values that may repeat. A repeated value counts its matches again, since UNWIND
    // makes a row of each element.
    for (int i = 0, k = 1 + pick(3); i < k; ++i) xs.push_back(int64_t(pick(60)));
    size_t n = 0;
    std::string list;
    for (int64_t x : xs) {
      list += (list.empty() ? "" : ", ") + std::to_string(x);
      for (size_t i = 0; i < g_.nodes.size(); ++i) {
        Env e = node_env(i);
        e.values["x"] = x;
        if (holds(w, e)) ++n;
      }
    }
    return {"UNWIND [" + list + "] AS x MATCH (a:Person) WHERE " + w.text + " RETURN count(*) AS c",
            json::array({json::array({n})})};
  }

  // A projected expression per node, in id order.
  Query projection() {
    Gen gen(rng_, Scope{});
    const int kind = pick(3);
    Ex x = kind == 0 ? gen.boolean(1 + pick(2)) : kind == 1 ? gen.number(1 + pick(2)) : gen.text(1 + pick(2));
    json rows = json::array();
    // Walking the nodes by index gives the rows in the order of ORDER BY i. The three query forms
    // below share these rows, because neither UNWIND [1] nor the WITH changes their number.
    for (size_t i = 0; i < g_.nodes.size(); ++i)
      rows.push_back(json::array({g_.nodes[i].id, to_json(x.eval(node_env(i)))}));
    std::string q = "MATCH (a:Person) RETURN a.id AS i, " + x.text + " AS v ORDER BY i";
    if (chance(30)) q = "UNWIND [1] AS z " + q;
    else if (chance(30)) q = "MATCH (a:Person) WITH a, " + x.text + " AS v RETURN a.id AS i, v ORDER BY i";
    return {q, rows};
  }

  // A grouping: a key, count(*) and one more aggregate, ordered by the key.
  Query grouping() {
    Gen gen(rng_, Scope{});
    Ex key;
    switch (pick(6)) {
      case 0: key = prop("a", "city"); break;
      case 1: key = prop("a", "active"); break;
      case 2: key = lit(int64_t(pick(9))); break;  // a literal key is one group
      case 3: key = gen.boolean(1); break;
      // The key is 0, 1 or 2, or null when a CASE without ELSE has no arm that holds.
      case 4: key = gen.case_of([&] { return lit(int64_t(pick(3))); }, 1); break;
      default: {
        Ex a = prop("a", "age");
        key = {"(" + a.text + " % 3)", [a](const Env& e) { return arith('%', a.eval(e), V{int64_t(3)}); }};
      }
    }
    // of receives the argument's value for each row of the group, nulls included, and drops them
    // itself. The text sent to the database is Agg::text; arg is used for its eval.
    struct Agg {
      std::string text;
      std::function<V(const std::vector<V>&)> of;  // over the argument per row
      Ex arg;
    };
    auto ages = prop("a", "age");
    auto neg_ages = Ex{"-a.age", [ages](const Env& e) -> V {
                         V v = ages.eval(e);
                         return is_null(v) ? v : V{-std::get<int64_t>(v)};
                       }};
    // Aggregates over an expression ignore nulls, unlike count(*), which counts rows and so uses
    // the group's size directly.
    auto non_null = [](const std::vector<V>& vs) {
      std::vector<V> out;
      for (const auto& v : vs)
        if (!is_null(v)) out.push_back(v);
      return out;
    };
    // unique() removes only neighbours, so the sort has to come first. Nulls are already gone when
    // this is called.
    auto distinct = [](std::vector<V> vs) {
      std::sort(vs.begin(), vs.end(), order_less);
      vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
      return vs;
    };
    // With nothing to add the sum is 0, whereas avg, min and max of no values are null.
    auto sum = [](const std::vector<V>& vs) -> V {
      int64_t s = 0;
      for (const auto& v : vs) s += std::get<int64_t>(v);
      return s;
    };
    auto avg = [](const std::vector<V>& vs) -> V {
      if (vs.empty()) return Null{};
      double s = 0;
      for (const auto& v : vs) s += num(v);
      return s / double(vs.size());
    };
    auto extreme = [](bool max) {
      return [max](const std::vector<V>& vs) -> V {
        if (vs.empty()) return Null{};
        return max ? *std::max_element(vs.begin(), vs.end(), order_less) : *std::min_element(vs.begin(), vs.end(), order_less);
      };
    };
    std::vector<Agg> aggs = {
        {"sum(a.age)", [=](const std::vector<V>& vs) { return sum(non_null(vs)); }, ages},
        {"sum(-a.age)", [=](const std::vector<V>& vs) { return sum(non_null(vs)); }, neg_ages},
        {"min(a.age)", [=](const std::vector<V>& vs) { return extreme(false)(non_null(vs)); }, ages},
        {"max(a.age)", [=](const std::vector<V>& vs) { return extreme(true)(non_null(vs)); }, ages},
        {"avg(a.age)", [=](const std::vector<V>& vs) { return avg(non_null(vs)); }, ages},
        {"avg(DISTINCT -a.age)", [=](const std::vector<V>& vs) { return avg(distinct(non_null(vs))); }, neg_ages},
        {"count(a.city)", [=](const std::vector<V>& vs) -> V { return int64_t(non_null(vs).size()); }, prop("a", "city")},
        {"count(DISTINCT a.city)", [=](const std::vector<V>& vs) -> V { return int64_t(distinct(non_null(vs)).size()); },
         prop("a", "city")},
        {"count(DISTINCT coalesce(a.age, 89))",
         [=](const std::vector<V>& vs) -> V { return int64_t(distinct(non_null(vs)).size()); },
         Ex{"", [ages](const Env& e) -> V {
              // 89 is above every generated age (18 to 67), so rows without an age add one
              // distinct value of their own: ages 20, 20 and null count as 2.
              V v = ages.eval(e);
              return is_null(v) ? V{int64_t(89)} : v;
            }}},
    };
    const Agg& agg = aggs[size_t(pick(int(aggs.size())))];
    std::optional<Ex> where;
    if (chance(50)) where = gen.where(1 + pick(2));
    // Groups in key order.
    std::vector<std::pair<V, std::vector<size_t>>> groups;
    for (size_t i = 0; i < g_.nodes.size(); ++i) {
      const Env e = node_env(i);
      if (where && !holds(*where, e)) continue;
      const V k = key.eval(e);
      // The C++ comparison is meant here: with equals(), null would not match null and each row
      // without a key would open a new group.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& gr) { return gr.first == k; });
      if (it == groups.end()) groups.push_back({k, {i}});
      else it->second.push_back(i);
    }
    // Keys are distinct by now, so the order is fully determined and ORDER BY k has a single right
    // answer.
    std::sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return order_less(x.first, y.first); });
    const int min_count = pick(3);
    const bool with = chance(50), having = with && chance(50);
    // The WITH's WHERE over the count, or XOR with a test of the key.
    const bool key_xor = having && chance(40);
    json rows = json::array();
    for (const auto& [k, members] : groups) {
      std::vector<V> args;
      for (size_t i : members) args.push_back(agg.arg.eval(node_env(i)));
      // Without the XOR, a group is dropped when its count is below min_count. With it, exactly
      // one of the two tests must hold: at min_count 2, a null key with one row stays, and a null
      // key with three rows goes.
      if (having && (int(members.size()) >= min_count) == (key_xor && is_null(k))) continue;
      rows.push_back(json::array({to_json(k), members.size(), to_json(agg.of(args))}));
    }
    std::string q = "MATCH (a:Person)";
    if (where) q += " WHERE " + where->text;
    // Sometimes the aggregate sits inside a larger expression.
    const bool nested = agg.text.rfind("count(", 0) == 0 && chance(30);
    // Rewrites the finished rows to match the larger expression: a count of 3 in a group of 4 rows
    // becomes 3 * 2 + 4 = 10. The HAVING-like filter is unaffected, as it looks at c and k.
    if (nested)
      for (auto& row : rows) row[2] = row[2].get<int64_t>() * 2 + row[1].get<int64_t>();
    const std::string items = key.text + " AS k, count(*) AS c, " +
                              (nested ? agg.text + " * 2 + count(*)" : agg.text) + " AS v";
    if (with) {
      q += " WITH " + items;
      if (having) q += " WHERE c >= " + std::to_string(min_count) + (key_xor ? " XOR k IS NULL" : "");
      q += " RETURN k, c, v ORDER BY k";
    } else {
      q += " RETURN " + items + " ORDER BY k";
    }
    // A one-element UNWIND leaves the number of rows unchanged, so the expected answer holds for
    // both forms.
    if (chance(25)) q = "UNWIND [1] AS z " + q;
    return {q, rows};
  }

  // Paging after a grouping WITH, the sort key renamed by the RETURN.
  Query grouped_paging() {
    Gen gen(rng_, Scope{});
    Ex key = chance(50) ? prop("a", "city") : prop("a", "active");
    std::vector<std::pair<V, int64_t>> groups;
    for (size_t i = 0; i < g_.nodes.size(); ++i) {
      const V k = key.eval(node_env(i));
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& gr) { return gr.first == k; });
      if (it == groups.end()) groups.push_back({k, 1});
      else ++it->second;
    }
    // ORDER BY c DESC, k: the key breaks ties.
    std::sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) {
      if (x.second != y.second) return x.second > y.second;
      return order_less(x.first, y.first);
    });
    const size_t limit = 1 + size_t(pick(3));
    json rows = json::array();
    for (size_t i = 0; i < groups.size() && i < limit; ++i)
      rows.push_back(json::array({groups[i].second, to_json(groups[i].first)}));
    return {"MATCH (a:Person) WITH " + key.text + " AS k, count(*) AS g RETURN g AS c, k ORDER BY c DESC, k LIMIT " +
                std::to_string(limit),
            rows};
  }

  // A WITH that orders and pages the nodes: age descending (null first),
  // then id.
  Query ordered_with() {
    std::vector<size_t> order(g_.nodes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const bool desc = chance(50);
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const V ax = prop("a", "age").eval(node_env(x)), ay = prop("a", "age").eval(node_env(y));
      // Swapping the arguments for DESC puts missing ages first. Two missing ages compare equal
      // here and go on to the id, which ascends in both directions, so the order has no ties.
      if (ax != ay) return desc ? order_less(ay, ax) : order_less(ax, ay);
      return g_.nodes[x].id < g_.nodes[y].id;
    });
    const size_t skip = size_t(pick(3)), limit = size_t(pick(6));
    json rows = json::array();
    // The RETURN has no ORDER BY of its own, so the expected rows are listed in the order the WITH
    // set up.
    for (size_t i = skip; i < order.size() && i < skip + limit; ++i) rows.push_back(json::array({g_.nodes[order[i]].id}));
    return {std::string("MATCH (a:Person) WITH a ORDER BY a.age") + (desc ? " DESC" : "") + ", a.id SKIP " +
                std::to_string(skip) + " LIMIT " + std::to_string(limit) + " RETURN a.id AS i",
            rows};
  }

  // DISTINCT values of a generated expression, ordered.
  Query distinct_values() {
    Gen gen(rng_, Scope{});
    const int kind = pick(3);
    // integer() is used rather than number(), so that all values share one kind besides null; the
    // C++ equality below would hold 2 and 2.0 apart.
    Ex x = kind == 0 ? gen.boolean(1) : kind == 1 ? gen.integer(1) : gen.text(1);
    std::optional<Ex> where;
    if (chance(50)) where = gen.where(1 + pick(2));
    std::vector<V> vs;
    for (size_t i = 0; i < g_.nodes.size(); ++i) {
      if (where && !holds(*where, node_env(i))) continue;
      const V v = x.eval(node_env(i));
      // Plain equality keeps a single null, as DISTINCT does.
      if (std::find(vs.begin(), vs.end(), v) == vs.end()) vs.push_back(v);
    }
    std::sort(vs.begin(), vs.end(), order_less);
    json rows = json::array();
    for (const auto& v : vs) rows.push_back(json::array({to_json(v)}));
    std::string q = "MATCH (a:Person)";
    if (where) q += " WHERE " + where->text;
    if (chance(50)) q += " RETURN DISTINCT " + x.text + " AS k ORDER BY k";
    else q += " WITH DISTINCT " + x.text + " AS k RETURN k ORDER BY k";
    return {q, rows};
  }

  Query next() {
    // Repeated cases act as weights: of 13 draws, node_filter has three, grouping and
    // grouped_paging two each, and the others one.
    switch (pick(13)) {
      case 0:
      case 1:
      case 2: return node_filter();
      case 3: return rel_filter();
      case 4: return two_hops();
      case 5: return row_values();
      case 6: return projection();
      case 7:
      case 8: return grouping();
      case 9: return ordered_with();
      case 10: return distinct_values();
      default: return grouped_paging();
    }
  }

 private:
  std::mt19937_64 rng_;
  const Graph& g_;
};

// ---- the run ------------------------------------------------------------------------

json run_rows(DalqDatabase* db, const std::string& cypher, std::string& error) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  if (dalq_exec_one(db, cypher.c_str(), &t, &err) != DALQ_OK) {
    error = take_err(err);
    return nullptr;
  }
  uint8_t* p = nullptr;
  size_t len = 0;
  const int rc = dalq_table_json_rows_malloc(t, 1, &p, &len, &err);
  // Closed before rc is looked at, so the table is released whether or not the conversion worked.
  // The JSON bytes are a separate buffer with its own release.
  dalq_table_close(t);
  if (rc != DALQ_OK) {
    error = take_err(err);
    return nullptr;
  }
  json j = json::parse(std::string(reinterpret_cast<const char*>(p), len));
  // The bytes were copied into a string for parsing, so nothing refers to the buffer any more. It
  // is returned through the library's own call, with its length.
  dalq_free(p, len);
  return j;
}

// Has to return void, because the ASSERT macros leave a failing function with a plain return.
void run_seed(uint64_t seed, size_t queries) {
  std::mt19937_64 graph_rng(seed);
  const Graph g = random_graph(graph_rng);
  ScratchPath path("random_read");
  DalqDatabase* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_open(path.c_str(), &db, &err), DALQ_OK) << take_err(err);
  // Declared after path, so it is destroyed first: the database is closed before the scratch path
  // goes away, also when an ASSERT returns early.
  std::unique_ptr<DalqDatabase, void (*)(DalqDatabase*)> guard(db, [](DalqDatabase* d) { dalq_close(d); });
  std::string create;
  // All nodes go into one CREATE, separated by commas, with :Admin added after :Person where the
  // node has it.
  for (const auto& n : g.nodes)
    create += (create.empty() ? "CREATE " : ", ") + std::string("(:Person") + (n.admin ? ":Admin " : " ") +
              props_text(n.props) + ")";
  ASSERT_EQ(dalq_run(db, create.c_str(), &err), DALQ_OK) << take_err(err) << "\n" << create;
  for (const auto& r : g.rels) {
    // The ends are found by their unique ids, so each statement creates one relationship. For a
    // self-loop both patterns match the same node.
    const std::string q = "MATCH (a:Person {id: " + std::to_string(g.nodes[r.from].id) + "}), (b:Person {id: " +
                          std::to_string(g.nodes[r.to].id) + "}) CREATE (a)-[:KNOWS " + props_text(r.props) + "]->(b)";
    ASSERT_EQ(dalq_run(db, q.c_str(), &err), DALQ_OK) << take_err(err) << "\n" << q;
  }
  // The queries have an engine of their own, started from a different number than the graph's; for
  // seed 1 that is 7920.
  RandomReads gen(seed * 7919 + 1, g);
  size_t failures = 0;
  // Stops after ten failures, since one defect tends to show up in many queries and would flood
  // the log.
  for (size_t i = 0; i < queries && failures < 10; ++i) {
    const Query q = gen.next();
    std::string error;
    const json got = run_rows(db, q.text, error);
    // A refusal counts as a failure too, because every generated statement is meant to be valid.
    // Failures are recorded without stopping, so later queries still run.
    if (!error.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": refused or failed: " << q.text << "\n  " << error;
    } else if (!capi_test::close_json(got, q.expected, capi_test::NumberKinds::Either)) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": wrong answer: " << q.text << "\n  got      " << got.dump()
                    << "\n  expected " << q.expected.dump();
    }
  }
}

// One test per seed, so that sharded runs spread the seeds over the
// processors. DALQ_RANDOM_READ_SEED runs one seed of your choice instead,
// DALQ_RANDOM_READ_SEEDS more of them; sanitized builds run fewer queries.
class RandomGraphReads : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomGraphReads, AnswersMatchTheGraph) {
  const size_t queries = env_count("DALQ_RANDOM_READ_QUERIES", kSanitizedBuild ? 100 : 250);
  if (const char* one = std::getenv("DALQ_RANDOM_READ_SEED"); one && *one) {
    // Every instance of the suite sees the same variable, so only the one with parameter 1 does
    // the work and the others return at once. Otherwise the chosen seed would run once per
    // instance.
    if (GetParam() == 1) run_seed(std::strtoull(one, nullptr, 10), queries);
    return;
  }
  run_seed(GetParam(), queries);
}

// The range excludes its end, so the default count of 3 gives the seeds 1, 2 and 3.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphReads,
                         ::testing::Range(uint64_t{1}, uint64_t{1} + env_count("DALQ_RANDOM_READ_SEEDS", 3)));

}  // namespace
}  // namespace random_read_test
}  // namespace capi_test
