// s =~ pattern: NULL unless both sides are texts, else whether the whole
// text matches. A pattern is compiled once: one written in the statement or
// bound as a parameter is a constant of the SELECT, whose compiled form
// SQLite keeps beside the argument (auxiliary data) for every row; a pattern
// computed per row is looked up in a small cache of the connection's.
#include "core/backends/default/functions/stateful_functions.h"

#include <array>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/backends/default/functions/function_support.h"
#include "types/regex.h"

namespace dalq {
namespace {

using Shared = std::shared_ptr<CompiledRegex>;
using sqlfn::FnStatus;

// The last few patterns the connection compiled, most recent first.
class RegexCache {
 public:
  Shared find(std::string_view pattern) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (entries_[i]->pattern() != pattern) continue;
      Shared hit = entries_[i];
      for (std::size_t j = i; j > 0; --j) entries_[j] = std::move(entries_[j - 1]);
      entries_[0] = hit;
      return hit;
    }
    return nullptr;
  }
  void add(Shared re) {
    if (used_ < entries_.size()) ++used_;
    for (std::size_t j = used_ - 1; j > 0; --j) entries_[j] = std::move(entries_[j - 1]);
    entries_[0] = std::move(re);
  }

 private:
  std::array<Shared, 16> entries_;
  std::size_t used_ = 0;
};

void drop_aux(void* p) { delete static_cast<Shared*>(p); }
void drop_cache(void* p) { delete static_cast<RegexCache*>(p); }

FnStatus regex_match_impl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) return Unit{};
  const auto* s = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto ns = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const auto np = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  if (s == nullptr || p == nullptr) throw std::bad_alloc();
  const CompiledRegex* re = nullptr;
  if (auto* aux = static_cast<Shared*>(sqlite3_get_auxdata(ctx, 1))) re = aux->get();
  Shared fresh;
  if (re == nullptr) {
    const std::string_view pattern(p, np);
    auto* cache = static_cast<RegexCache*>(sqlite3_user_data(ctx));
    fresh = cache->find(pattern);
    if (!fresh) {
      auto compiled = CompiledRegex::compile(pattern);
      // The pattern is a value of the row: its text is not repeated.
      if (!compiled.ok()) return make_err("Invalid regular expression: " + regex_syntax_text(compiled.error()));
      fresh = Shared(std::move(compiled).value());
      cache->add(fresh);
    }
    re = fresh.get();
  }
  const RegexOutcome out = re->match(std::string_view(s, ns));
  if (fresh) sqlite3_set_auxdata(ctx, 1, new Shared(std::move(fresh)), drop_aux);
  switch (out) {
    case RegexOutcome::Match: sqlfn::result_bool_blob(ctx, true); break;
    case RegexOutcome::NoMatch: sqlfn::result_bool_blob(ctx, false); break;
    case RegexOutcome::BadSubject: return make_err(regex_bad_subject_text());
    case RegexOutcome::TooComplex: return make_err(regex_too_complex_text());
  }
  return Unit{};
}

void regex_match(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  sqlfn::sql_body<regex_match_impl>(ctx, argc, argv);
}

}  // namespace

Status<std::string> register_regex_functions(sqlite3* db) {
  auto* cache = new RegexCache();
  // SQLite owns the cache from here: it calls drop_cache when the function
  // is replaced or the connection closes, and on a failed registration.
  const int rc = sqlite3_create_function_v2(db, "dalq_cypher_regex_match", 2, SQLITE_UTF8 | kSqlFnDeterministic | kSqlFnInnocuous,
                                            cache, stop_checked<regex_match>, nullptr, nullptr, drop_cache);
  if (rc != SQLITE_OK) {
    const char* m = sqlite3_errmsg(db);
    return make_err(std::string(m != nullptr ? m : "function registration failed"));
  }
  return Unit{};
}

}  // namespace dalq
