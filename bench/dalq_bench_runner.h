// Timing a workload the way the whole-workload drivers do: warm-up runs,
// then timed repetitions (min, median, max), and the engine's side in a child
// process with a time and memory limit, so that a crash, a run-away
// allocation or a hang marks the workload "n/a" instead of ending the driver.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "dalq_bench_outcome.h"

namespace dalq_bench {

struct Timing {
  double min_ms = 0, median_ms = 0, max_ms = 0;
};

// One side of a workload: its timing (none when it failed, with the error),
// and the answer of its last timed run.
struct Side {
  std::optional<Timing> timing;
  std::string error;
  Outcome last;
};

using RunFn = std::function<Outcome()>;

// Runs `fn` `warmup` times, then `reps` times timed; `setup` (when given)
// runs before each of them and `after` after each, both untimed (a fresh
// copy of a file for a load; a count of what it wrote, which then stands
// for the run's answer).
Side measure(const RunFn& fn, int warmup, int reps, const RunFn& setup = nullptr, const RunFn& after = nullptr);

struct ChildLimits {
  int timeout_s = 300;
  long mem_mb = 8192;  // address space
};

// Runs `body` in a child process under the limits and hands back the side it
// returned (timing, error and answer rows), or the reason the child ended.
Side run_in_child(const ChildLimits& limits, const std::function<Side()>& body);

}  // namespace dalq_bench
