// min/max by the query language's order, collect() and the two percentiles.
// Each group's state is a heap object whose pointer lives in SQLite's
// aggregate context; the final (which SQLite also runs to clean up after a
// failed step) consumes it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/backends/default/functions/function_bodies.h"
#include "core/backends/default/functions/function_support.h"
#include "types/render.h"
#include "types/runtime_blobs.h"
#include "types/sort_key.h"

namespace dalq::sqlfn {
namespace {

template <class State>
State* state_for_step(sqlite3_context* ctx) {
  auto** slot = static_cast<State**>(sqlite3_aggregate_context(ctx, sizeof(State*)));
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr) *slot = new State();
  return *slot;
}

// Takes the group's state out of the context; null for a group without steps.
template <class State>
std::unique_ptr<State> take_state(sqlite3_context* ctx) {
  auto** slot = static_cast<State**>(sqlite3_aggregate_context(ctx, 0));
  if (slot == nullptr || *slot == nullptr) return nullptr;
  std::unique_ptr<State> s(*slot);
  *slot = nullptr;
  return s;
}

template <FnStatus (*Step)(sqlite3_context*, int, sqlite3_value**)>
void step_body(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  sql_body<Step>(ctx, argc, argv);
}

// ---- min / max -------------------------------------------------------------------

struct MinMaxState {
  bool has = false;
  SqliteValue value;
  std::string key;
  std::string scratch;  // the candidate's key, reused from row to row
};

FnStatus minmax_step_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) return Unit{};
  DALQ_TRY(check_text_utf8(v));
  MinMaxState* s = state_for_step<MinMaxState>(ctx);
  if (s == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return Unit{};
  }
  s->scratch.clear();
  auto st = append_cypher_sort_key(s->scratch, v);
  if (!st.ok()) return make_err(st.error().to_string());
  bool replace = !s->has;
  if (!replace) {
    // std::string compares as unsigned bytes with a proper prefix first.
    const int c = s->scratch.compare(s->key);
    replace = operation_of(ctx) == 0 ? c < 0 : c > 0;
  }
  if (replace) {
    s->has = true;
    s->key.swap(s->scratch);
    s->value = sql_value_from_ref(v);
  }
  return Unit{};
}

void minmax_final(sqlite3_context* ctx) {
  auto s = take_state<MinMaxState>(ctx);
  if (!s || !s->has) {
    sqlite3_result_null(ctx);
    return;
  }
  result_value(ctx, s->value.as_ref());
}

// ---- collect -----------------------------------------------------------------------

struct CollectState {
  std::string text = std::string(1, static_cast<char>(tag::kJsonValue)) + "[";
  bool any = false;
};

// Appends one element to the list being collected; a value that cannot be
// written leaves the list as it was.
FnStatus append_collected(CollectState& s, const SqliteValueRef& v) {
  const size_t mark = s.text.size();
  if (s.any) s.text.push_back(',');
  auto st = append_element_json(s.text, v);
  if (!st.ok()) {
    s.text.resize(mark);
    return make_err(st.error().to_string());
  }
  s.any = true;
  return Unit{};
}

FnStatus collect_step_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) return Unit{};
  DALQ_TRY(check_text_utf8(v));
  CollectState* s = state_for_step<CollectState>(ctx);
  if (s == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return Unit{};
  }
  return append_collected(*s, v);
}

// The list of the collected elements ([] when no row gave one).
template <class State>
void collect_final_of(sqlite3_context* ctx) {
  auto s = take_state<State>(ctx);
  if (!s) {
    static const char kEmpty[] = {static_cast<char>(tag::kJsonValue), '[', ']'};
    result_blob(ctx, std::string_view(kEmpty, sizeof kEmpty));
    return;
  }
  s->text.push_back(']');
  result_blob(ctx, s->text);
}

// collect(DISTINCT x) over values that may be lists or maps: an element is
// kept unless an equivalent one was (by the canonical sort key, so [1] and
// [1.0], {a: 1, b: 2} and {b: 2, a: 1} are one), in the order first seen.
struct CollectDistinctState : CollectState {
  std::unordered_set<std::string> seen;
};

FnStatus collect_distinct_step_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) return Unit{};
  DALQ_TRY(check_text_utf8(v));
  auto key = cypher_sort_key(v);
  if (!key.ok()) return make_err(key.error().to_string());
  CollectDistinctState* s = state_for_step<CollectDistinctState>(ctx);
  if (s == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return Unit{};
  }
  if (!s->seen.insert(std::move(*key)).second) return Unit{};
  return append_collected(*s, v);
}

// ---- list comprehension ----------------------------------------------------------------

// Rows (element value, element key) of a comprehension's walk over its
// source's list JSON. A row whose key is NULL is the walk of a source that is
// not a list: the result is NULL. Otherwise the list of the values in key
// order (the empty list without rows).
struct ListCollectState {
  bool null_source = false;
  bool in_key_order = true;
  std::string text;  // the elements' JSON texts one after another
  struct Item {
    int64_t key;
    size_t begin, end;  // the element's JSON in text
  };
  std::vector<Item> items;
};

FnStatus list_collect_step_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ListCollectState* s = state_for_step<ListCollectState>(ctx);
  if (s == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return Unit{};
  }
  const SqliteValueRef key = arg_ref(argv, 1);
  if (key.kind != SqliteKind::Integer) {
    s->null_source = true;
    return Unit{};
  }
  if (!s->items.empty() && key.i < s->items.back().key) s->in_key_order = false;
  const size_t begin = s->text.size();
  const SqliteValueRef v = arg_ref(argv, 0);
  if (v.kind == SqliteKind::Null) {
    s->text += "null";
  } else {
    DALQ_TRY(check_text_utf8(v));
    auto st = append_element_json(s->text, v);
    if (!st.ok()) {
      s->text.resize(begin);
      return make_err(st.error().to_string());
    }
  }
  s->items.push_back({key.i, begin, s->text.size()});
  return Unit{};
}

void list_collect_final(sqlite3_context* ctx) {
  auto s = take_state<ListCollectState>(ctx);
  if (s && s->null_source) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string out;
  out.reserve(s ? s->text.size() + s->items.size() + 3 : 3);
  out += static_cast<char>(tag::kJsonValue);
  out += '[';
  if (s) {
    // Walks give their rows in key order; anything else is sorted by key.
    if (!s->in_key_order)
      std::stable_sort(s->items.begin(), s->items.end(),
                       [](const ListCollectState::Item& x, const ListCollectState::Item& y) { return x.key < y.key; });
    for (size_t i = 0; i < s->items.size(); ++i) {
      if (i) out += ',';
      out.append(s->text, s->items[i].begin, s->items[i].end - s->items[i].begin);
    }
  }
  out += ']';
  result_blob(ctx, out);
}

// ---- percentiles -------------------------------------------------------------------

struct PercentileState {
  bool has_percentile = false;
  double percentile = 0;
  std::vector<double> values;
};

FnResult<std::optional<double>> percentile_value_arg(const SqliteValueRef& v) {
  using Out = std::optional<double>;
  switch (v.kind) {
    case SqliteKind::Null: return Out{};
    case SqliteKind::Integer: return Out{static_cast<double>(v.i)};
    case SqliteKind::Real:
      if (!std::isfinite(v.f)) return make_err(std::string("ArgumentError: TypeError: percentile value must be a finite number"));
      return Out{v.f};
    default: break;
  }
  return make_err(std::string("ArgumentError: TypeError: percentile value must be numeric"));
}

FnStatus percentile_step_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto p = DALQ_TRY(percentile_value_arg(arg_ref(argv, 1)));
  if (!p) return Unit{};
  if (!(*p >= 0.0 && *p <= 1.0)) {
    return make_err(std::string("ArgumentError: NumberOutOfRange: percentile must be between 0.0 and 1.0"));
  }
  PercentileState* s = state_for_step<PercentileState>(ctx);
  if (s == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return Unit{};
  }
  if (!s->has_percentile) {
    s->has_percentile = true;
    s->percentile = *p;
  } else if (std::memcmp(&s->percentile, &*p, sizeof(double)) != 0) {
    // Compared by representation: 0.0 and -0.0 differ.
    return make_err(std::string("ArgumentError: percentile argument must be constant within an aggregation group"));
  }
  const auto value = DALQ_TRY(percentile_value_arg(arg_ref(argv, 0)));
  if (value) s->values.push_back(*value);
  return Unit{};
}

// The k-th smallest value by selection (no full sort).
double kth_smallest(std::vector<double>& v, size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void percentile_final(sqlite3_context* ctx) {
  auto s = take_state<PercentileState>(ctx);
  if (!s || !s->has_percentile || s->values.empty()) {
    sqlite3_result_null(ctx);
    return;
  }
  std::vector<double>& v = s->values;
  const double p = s->percentile;
  const size_t n = v.size();
  if (operation_of(ctx) == 0) {
    const double d = p * static_cast<double>(n);
    const int64_t k = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(d)) - 1, 0, static_cast<int64_t>(n) - 1);
    sqlite3_result_double(ctx, kth_smallest(v, static_cast<size_t>(k)));
    return;
  }
  if (n == 1) {
    sqlite3_result_double(ctx, v[0]);
    return;
  }
  const double f = p * static_cast<double>(n - 1);
  const auto hi = static_cast<size_t>(std::ceil(f));
  const auto lo = static_cast<size_t>(std::floor(f));
  const double vlo = kth_smallest(v, lo);
  if (lo == hi) {
    sqlite3_result_double(ctx, vlo);
    return;
  }
  // After selecting lo, the next smallest is the minimum of the upper part.
  const double vhi = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  sqlite3_result_double(ctx, vlo + (f - static_cast<double>(lo)) * (vhi - vlo));
}

template <void (*Final)(sqlite3_context*)>
void final_body(sqlite3_context* ctx) noexcept {
  try {
    Final(ctx);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    note_sql_function_error(e.what());
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

void fn_minmax_step(sqlite3_context* c, int n, sqlite3_value** v) { step_body<minmax_step_impl>(c, n, v); }
void fn_minmax_final(sqlite3_context* c) { final_body<minmax_final>(c); }
void fn_collect_step(sqlite3_context* c, int n, sqlite3_value** v) { step_body<collect_step_impl>(c, n, v); }
void fn_collect_final(sqlite3_context* c) { final_body<collect_final_of<CollectState>>(c); }
void fn_collect_distinct_step(sqlite3_context* c, int n, sqlite3_value** v) {
  step_body<collect_distinct_step_impl>(c, n, v);
}
void fn_collect_distinct_final(sqlite3_context* c) { final_body<collect_final_of<CollectDistinctState>>(c); }
void fn_percentile_step(sqlite3_context* c, int n, sqlite3_value** v) { step_body<percentile_step_impl>(c, n, v); }
void fn_percentile_final(sqlite3_context* c) { final_body<percentile_final>(c); }
void fn_list_collect_step(sqlite3_context* c, int n, sqlite3_value** v) { step_body<list_collect_step_impl>(c, n, v); }
void fn_list_collect_final(sqlite3_context* c) { final_body<list_collect_final>(c); }

}  // namespace dalq::sqlfn
