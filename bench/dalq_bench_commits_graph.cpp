#include "dalq_bench_commits_graph.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "dalq_bench_random.h"

namespace dalq_bench {

namespace {

constexpr std::array<const char*, 32> kAreas = {
    "core", "net",   "docs",  "build", "tests", "fs",     "mm",    "sched", "drivers", "sound", "arch",
    "ci",   "i18n",  "ui",    "api",   "cli",   "parser", "db",    "cache", "auth",    "log",   "crypto",
    "http", "json",  "tools", "perf",  "ipc",   "vm",     "power", "usb",   "gpu",     "misc"};
constexpr std::array<const char*, 16> kVerbs = {"fix",    "add",   "remove", "rework", "speed up", "document",
                                                "rename", "split", "merge",  "guard",  "test",     "clean up",
                                                "drop",   "port",  "check",  "update"};
constexpr std::array<const char*, 16> kNouns = {"the lock order", "a leak",       "the parser",  "error paths",
                                                "the cache",      "a race",       "the config",  "old callers",
                                                "the retry loop", "bounds",       "the fast path", "warnings",
                                                "the allocator",  "the handshake", "timeouts",   "the index"};
constexpr std::array<const char*, 24> kFirst = {"Ada",   "Brian", "Chen",  "Dana",  "Emil",  "Fatima", "Goran", "Hana",
                                                "Ivan",  "Jun",   "Kofi",  "Lena",  "Mateo", "Nadia",  "Omar",  "Priya",
                                                "Quinn", "Rosa",  "Sven",  "Tomas", "Uma",   "Viktor", "Wen",   "Yusuf"};
constexpr std::array<const char*, 16> kLast = {"Novak",  "Okafor", "Park",   "Quist", "Reyes", "Sato",
                                               "Tanaka", "Ulrich", "Varga",  "Weber", "Xu",    "Young",
                                               "Zhang",  "Abara",  "Berger", "Costa"};
constexpr std::array<const char*, 12> kDirs = {"src",  "lib",     "include", "net", "fs",    "docs",
                                               "test", "drivers", "tools",   "ui",  "parse", "util"};
constexpr std::array<const char*, 16> kStems = {"main",   "socket", "buffer", "table", "index", "queue",
                                                "config", "reader", "writer", "lock",  "hash",  "page",
                                                "token",  "stream", "driver", "cache"};
// Extensions by weight: C sources and headers, Python, Markdown, text,
// Rust and JSON.
constexpr std::array<const char*, 20> kExtensions = {".c",  ".c",  ".c",  ".c",  ".c",  ".c",  ".h",
                                                     ".h",  ".h",  ".h",  ".h",  ".py", ".py", ".py",
                                                     ".md", ".md", ".txt", ".rs", ".rs", ".json"};

std::string hex_sha(uint64_t seed, uint32_t i) {
  SplitMix h{seed * 0x2545F4914F6CDD1DULL + i};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(40);
  for (int part = 0; part < 3; ++part) {
    uint64_t v = h.next();
    for (int d = 0; d < 16 && s.size() < 40; ++d, v >>= 4) s.push_back(kHex[v & 15]);
  }
  return s;
}

}  // namespace

uint64_t CommitGraph::parent_count() const {
  uint64_t c = 0;
  for (size_t i = 0; i < shas.size(); ++i) c += (first_parent[i] >= 0) + (second_parent[i] >= 0);
  return c;
}

CommitGraph make_commit_graph(uint32_t n, uint64_t seed) {
  CommitGraph g;
  SplitMix rng{seed};
  g.shas.reserve(n);
  g.times.reserve(n);
  g.subjects.reserve(n);
  g.first_parent.assign(n, -1);
  g.second_parent.assign(n, -1);

  // Lanes of work: lane 0 is the main line; the others are branches forked
  // from it, each merged back by a commit on the main line, which ends the
  // branch. A third of the commits are merges: of a branch's head,
  // or of a commit reaching back by a power-law distance (an old branch, a
  // release merged forward), so that deep history lies a few hops away.
  constexpr size_t kMaxLanes = 24;
  std::vector<int32_t> heads = {-1};  // by lane; a merged lane is taken out
  int64_t time = 1262304000;          // 2010-01-01
  const Zipf areas(kAreas.size(), 1.0);
  for (uint32_t i = 0; i < n; ++i) {
    size_t lane = 0;
    if (i > 0 && !(rng.unit() < 0.45 || (heads.size() == 1 && rng.unit() < 0.5))) {
      if (heads.size() < kMaxLanes && rng.unit() < 0.1) {
        heads.push_back(heads[0]);
        lane = heads.size() - 1;
      } else if (heads.size() > 1) {
        lane = 1 + rng.below(heads.size() - 1);
      }
    }
    const int32_t fp = heads[lane];
    g.first_parent[i] = fp;
    if (fp >= 0 && rng.unit() < 0.33) {
      if (lane == 0 && heads.size() > 1 && rng.unit() < 0.7) {
        const size_t other = 1 + rng.below(heads.size() - 1);
        if (heads[other] >= 0 && heads[other] != fp) {
          g.second_parent[i] = heads[other];
          heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(other));
        }
      } else {
        const double d = 10.0 / std::pow(1.0 - rng.unit(), 1.0 / 0.9);
        if (d < i) {
          const auto t = static_cast<int32_t>(i - static_cast<uint32_t>(d));
          if (t != fp && t < static_cast<int32_t>(i)) g.second_parent[i] = t;
        }
      }
    }
    heads[lane] = static_cast<int32_t>(i);
    if (lane == 0) g.main_head = i;

    g.shas.push_back(hex_sha(seed, i));
    time += 30 + rng.below(7200);
    g.times.push_back(time);
    if (g.second_parent[i] >= 0)
      g.subjects.push_back(std::string("merge: ") + kAreas[rng.below(kAreas.size())] + " into main");
    else
      g.subjects.push_back(std::string(kAreas[areas.draw(rng)]) + ": " + kVerbs[rng.below(kVerbs.size())] + " " +
                           kNouns[rng.below(kNouns.size())]);
  }

  // Persons: a few thousand, commits by a power law over a shuffled order;
  // one in twenty has authored nothing.
  const uint32_t people = std::max<uint32_t>(50, n / 25);
  g.idle_people = people / 20;
  for (uint32_t p = 0; p < people; ++p) {
    const char* first = kFirst[rng.below(kFirst.size())];
    const char* last = kLast[rng.below(kLast.size())];
    g.person_names.push_back(std::string(first) + " " + last);
    std::string email = std::string(first) + "." + last + std::to_string(p) + "@example.org";
    std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return std::tolower(c); });
    g.person_emails.push_back(std::move(email));
  }
  {
    const uint32_t active = people - g.idle_people;
    std::vector<uint32_t> order(active);
    for (uint32_t p = 0; p < active; ++p) order[p] = p;
    for (size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[rng.below(k)]);
    const Zipf prolific(active, 1.0);
    g.author_of.reserve(n);
    for (uint32_t i = 0; i < n; ++i) g.author_of.push_back(order[prolific.draw(rng)]);
  }

  // Files: a quarter as many as commits, in directories up to three deep;
  // every commit but a merge touches 1 to about 10 of them, drawn by a power
  // law over a shuffled order (a few files change all the time).
  const uint32_t files = std::max<uint32_t>(100, n / 4);
  for (uint32_t f = 0; f < files; ++f) {
    std::string path;
    const uint32_t depth = 1 + rng.below(3);
    for (uint32_t d = 0; d < depth; ++d) path += std::string(kDirs[rng.below(kDirs.size())]) + "/";
    path += std::string(kStems[rng.below(kStems.size())]) + "_" + std::to_string(f) +
            kExtensions[rng.below(kExtensions.size())];
    g.file_paths.push_back(std::move(path));
  }
  {
    std::vector<uint32_t> order(files);
    for (uint32_t f = 0; f < files; ++f) order[f] = f;
    for (size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[rng.below(k)]);
    const Zipf popular(files, 1.1);
    std::vector<uint32_t> picked;
    for (uint32_t i = 0; i < n; ++i) {
      if (g.is_merge(i)) continue;
      uint32_t count = 1;
      while (count < 10 && rng.unit() < 0.55) ++count;
      picked.clear();
      for (uint32_t tries = 0; picked.size() < count && tries < count * 20; ++tries) {
        const uint32_t f = order[popular.draw(rng)];
        if (std::find(picked.begin(), picked.end(), f) == picked.end()) picked.push_back(f);
      }
      for (uint32_t f : picked) g.touches.emplace_back(i, f);
    }
  }
  return g;
}

}  // namespace dalq_bench
