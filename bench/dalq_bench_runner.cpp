#include "dalq_bench_runner.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dalq_bench {

Side measure(const RunFn& fn, int warmup, int reps, const RunFn& setup, const RunFn& after) {
  using Clock = std::chrono::steady_clock;
  Side side;
  std::fflush(stdout);
  const auto prepare = [&]() -> bool {
    if (!setup) return true;
    Outcome o = setup();
    if (!o.ok) side.error = o.error;
    return o.ok;
  };
  for (int i = 0; i < warmup; ++i) {
    if (!prepare()) return side;
    Outcome o = fn();
    if (!o.ok) {
      side.error = o.error;
      return side;
    }
  }
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    if (!prepare()) return side;
    const auto t0 = Clock::now();
    Outcome o = fn();
    const auto t1 = Clock::now();
    if (!o.ok) {
      side.error = o.error;
      return side;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (after) {
      o = after();
      if (!o.ok) {
        side.error = o.error;
        return side;
      }
    }
    side.last = std::move(o);
  }
  if (ms.empty()) return side;
  std::sort(ms.begin(), ms.end());
  side.timing = Timing{ms.front(), ms[ms.size() / 2], ms.back()};
  return side;
}

Side run_in_child(const ChildLimits& limits, const std::function<Side()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (::pipe(fds) != 0) return Side{std::nullopt, "pipe failed", {}};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Side{std::nullopt, "fork failed", {}};
  }
  if (pid == 0) {
    ::close(fds[0]);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(limits.mem_mb) * 1024 * 1024;
    ::setrlimit(RLIMIT_AS, &lim);
    ::alarm(static_cast<unsigned>(limits.timeout_s));
    // The body runs on a thread of its own, so that what it allocates comes
    // from a malloc arena of its own. On the main thread it would reuse the
    // chunks the parent freed, in pages still shared with the parent: each
    // first write to one copies the page (and flushes the TLB, which in a
    // virtual machine took about 0.1 ms), and a statement of 0.03 ms took
    // 0.2 to 2 ms per call for its first 50 calls or so, as no host process
    // calling it again sees it.
    Side s;
    std::thread([&] { s = body(); }).join();
    nlohmann::json out;
    if (s.timing) out["timing"] = {s.timing->min_ms, s.timing->median_ms, s.timing->max_ms};
    out["error"] = s.error;
    out["ok"] = s.last.ok;
    out["rows"] = s.last.rows;
    const std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Side side;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    side.error = sig == SIGALRM ? "timed out after " + std::to_string(limits.timeout_s) + " s"
                                : "engine process ended by signal " + std::to_string(sig) +
                                      (sig == SIGKILL || sig == SIGABRT || sig == SIGSEGV
                                           ? " (memory limit " + std::to_string(limits.mem_mb) + " MB or a crash)"
                                           : "");
    return side;
  }
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) {
    side.error = "engine process gave no result";
    return side;
  }
  side.error = j.value("error", "");
  if (j.contains("timing") && j["timing"].is_array() && j["timing"].size() == 3)
    side.timing = Timing{j["timing"][0].get<double>(), j["timing"][1].get<double>(), j["timing"][2].get<double>()};
  if (j.contains("rows")) side.last.rows = j["rows"].get<std::vector<std::string>>();
  side.last.ok = j.value("ok", true);
  return side;
}

}  // namespace dalq_bench
