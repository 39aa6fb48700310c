// What one run of a workload gives back: its result rows rendered as text (so
// that the engine's answer can be compared with the SQL baseline's) or the
// error text that stopped it.
#pragma once

#include <string>
#include <vector>

namespace dalq_bench {

struct Outcome {
  bool ok = true;
  std::string error;
  std::vector<std::string> rows;  // one line per row, cells joined with "|"

  static Outcome failure(std::string message) {
    Outcome o;
    o.ok = false;
    o.error = std::move(message);
    return o;
  }
};

}  // namespace dalq_bench
