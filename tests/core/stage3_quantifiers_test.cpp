// all(), any() and single() over lists as Stage 3 evaluates them per row:
// three-valued results, empty and NULL lists, and the element filter.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/staged/stage3/quantifiers.h"
#include "core/database.h"
#include "core_fixtures.h"

namespace stage3_quantifiers_test {
namespace {

using namespace dalq;
using namespace dalq::staged;
using E = ir::ResExpr;

E b(bool v) { return E::Const{PrimV{BoolV{v}}}; }
E null_e() { return E::Const{PrimV{NullV{}}}; }
E list(std::vector<E> items) { return E::List{std::move(items)}; }

class Stage3Quantifiers : public ::testing::Test {
 protected:
  // "true", "false" or "null": the quantifier over `l` with the element itself
  // as the predicate (iterator x), keeping the elements `filter` holds for.
  std::string eval(ListQuantifier q, const E& l, const E* filter = nullptr) {
    Stage3ExprContext ctx;
    ctx.scalar_names = {"x"};
    const E x = E::Var{0};
    auto sql = stage3_list_quantifier_sql(ctx, {}, "x", l, filter, &x, static_cast<std::uint8_t>(q));
    if (!sql.ok()) return "error: " + sql.error().display();
    const std::string text = "SELECT CASE WHEN v IS NULL THEN 'null' WHEN v = X'01' THEN 'true' WHEN v = X'00' THEN "
                             "'false' ELSE 'other' END FROM (SELECT " + sql.value() + " AS v)";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db->conn(), text.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return std::string("sql: ") + sqlite3_errmsg(db->conn());
    std::string out = "none";
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  std::unique_ptr<Database> db = core_test::open_memory();
};

TEST_F(Stage3Quantifiers, ThreeValuedResults) {
  using Q = ListQuantifier;
  struct Case {
    Q q;
    E l;
    const char* expected;
  } cases[] = {
      {Q::All, list({}), "true"},
      {Q::Any, list({}), "false"},
      {Q::Single, list({}), "false"},
      {Q::All, null_e(), "null"},  // over a NULL list every quantifier is NULL
      {Q::Any, null_e(), "null"},
      {Q::Single, null_e(), "null"},
      {Q::All, list({b(true), null_e()}), "null"},
      {Q::All, list({b(false), null_e()}), "false"},
      {Q::All, list({b(true), b(true)}), "true"},
      {Q::Any, list({null_e(), b(true)}), "true"},
      {Q::Any, list({null_e(), b(false)}), "null"},
      {Q::Single, list({b(true), b(true), null_e()}), "false"},
      {Q::Single, list({b(true), null_e()}), "null"},
      {Q::Single, list({b(false), b(true)}), "true"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(eval(cases[i].q, cases[i].l), cases[i].expected) << "case " << i;
}

// Only the elements the filter keeps take part: here the true ones.
TEST_F(Stage3Quantifiers, FilterKeepsElements) {
  const E x = E::Var{0};
  const E l = list({b(true), b(false), null_e()});
  EXPECT_EQ(eval(ListQuantifier::All, l, &x), "true");
  EXPECT_EQ(eval(ListQuantifier::Single, l, &x), "true");
  EXPECT_EQ(eval(ListQuantifier::All, l), "false");
}

}  // namespace
}  // namespace stage3_quantifiers_test
