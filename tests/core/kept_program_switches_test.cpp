// The environment switches a kept program depends on are read once and read
// again only when the environment changed: every change between two calls on
// one database is seen by the second call, whether a variable was added,
// given another value in place or removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/backends/default/runtime/compile/program_cache.h"
#include "core/database.h"
#include "core/stream.h"
#include "core_fixtures.h"

using namespace dalq;

namespace {

const char* const kSwitches[] = {"DALQ_PROGRAM_CACHE", "DALQ_SMALL_WRITE_FAST_PATH", "DALQ_READ_FAST_PATH",
                                 "DALQ_UNRELATED_SWITCH"};

void clear_switches() {
  for (const char* name : kSwitches) ::unsetenv(name);
}

struct SwitchesCleared {
  SwitchesCleared() { clear_switches(); }
  ~SwitchesCleared() { clear_switches(); }
};

}  // namespace

TEST(KeptProgramSwitches, EveryChangeOfTheEnvironmentIsSeenByTheNextCall) {
  const SwitchesCleared cleared;
  auto db = core_test::open_memory();
  int made = 0;
  // Whether the call ran the kept program of the CREATE.
  const auto hit = [&] {
    const size_t before = program_cache_hits(*db);
    ExecOptions o;
    EXPECT_TRUE(o.params.set("name", "p" + std::to_string(made++)).ok());
    EXPECT_TRUE(run_query(*db, "CREATE (:Person {name: $name})", o).ok());
    return program_cache_hits(*db) != before;
  };
  ASSERT_FALSE(hit());  // compiled and kept
  ASSERT_TRUE(hit());

  struct Step {
    const char* name;
    const char* value;  // null: removed
    bool hit;
  };
  const Step steps[] = {
      {"DALQ_UNRELATED_SWITCH", "1", true},  // a variable added
      {"DALQ_PROGRAM_CACHE", "0", false},
      {"DALQ_PROGRAM_CACHE", "off", false},  // another value in place
      {"DALQ_PROGRAM_CACHE", "1", true},
      {"DALQ_PROGRAM_CACHE", nullptr, true},
      {"DALQ_SMALL_WRITE_FAST_PATH", "0", false},
      {"DALQ_SMALL_WRITE_FAST_PATH", nullptr, true},
      {"DALQ_READ_FAST_PATH", "0", false},  // it keys every program: compiled and kept again
      {"DALQ_READ_FAST_PATH", "false", true},
      {"DALQ_READ_FAST_PATH", nullptr, true},
      {"DALQ_UNRELATED_SWITCH", nullptr, true},  // a variable removed
      {"DALQ_PROGRAM_CACHE", "no", false},
      {"DALQ_UNRELATED_SWITCH", "2", false},  // a variable added after a switch
      {"DALQ_PROGRAM_CACHE", nullptr, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.name) + "=" + (s.value ? s.value : "(removed)"));
    if (s.value != nullptr) ::setenv(s.name, s.value, 1);
    else ::unsetenv(s.name);
    EXPECT_EQ(hit(), s.hit);
  }
  auto count = exec_one(*db, "MATCH (n:Person) RETURN count(n)", default_exec_options());
  ASSERT_TRUE(count.ok()) << count.error();
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(drain_table_rows(count.value(), rows).ok());
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{std::to_string(made)}}));
}
