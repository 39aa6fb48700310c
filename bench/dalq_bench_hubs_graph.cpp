#include "dalq_bench_hubs_graph.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "dalq_bench_random.h"

namespace dalq_bench {

namespace {

// Prefixes of real package names: several are longer than twelve characters,
// so that many names share a long start.
constexpr std::array<const char*, 9> kPrefixes = {"lib",   "python3-", "golang-github-", "node-", "r-cran-",
                                                  "ruby-", "texlive-", "fonts-",         ""};
constexpr std::array<const char*, 24> kStems = {"alpha", "beta",  "crypt", "delta", "echo",   "fmt",   "glib",  "http",
                                                "image", "json",  "kde",   "lua",   "math",   "net",   "ogg",   "perl",
                                                "qt",    "regex", "ssl",   "tls",   "unicode", "vorbis", "xml", "zlib"};
constexpr std::array<const char*, 30> kSections = {
    "admin",   "cli-mono", "comm",  "database", "debug",  "devel",  "doc",   "editors", "education", "electronics",
    "embedded", "fonts",   "games", "gnome",    "golang", "graphics", "httpd", "java",  "javascript", "kde",
    "kernel",  "libdevel", "libs",  "lisp",     "mail",   "math",   "net",   "perl",    "python",    "web"};

// Picks `count` distinct targets by `draw`, never `self` nor one already picked.
template <typename Draw>
void pick_distinct(SplitMix& rng, uint32_t self, uint32_t count, std::vector<uint32_t>& out, const Draw& draw) {
  out.clear();
  for (uint32_t tries = 0; out.size() < count && tries < count * 20; ++tries) {
    const uint32_t t = draw(rng);
    if (t == self || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
}

}  // namespace

uint64_t HubGraph::edge_count() const {
  uint64_t c = 0;
  for (const HubEdges& e : edges) c += e.pairs.size();
  return c;
}

HubGraph make_hub_graph(uint32_t n, uint64_t seed) {
  HubGraph g;
  SplitMix rng{seed};
  const uint32_t maints = std::max<uint32_t>(1, n / 10);
  g.pkgs = n - maints;
  g.names.reserve(n);
  g.sections.reserve(g.pkgs);
  g.sizes.reserve(g.pkgs);
  for (const char* hub : {"libc6", "libgcc-s1", "libstdc++6"}) g.names.emplace_back(hub);
  for (uint32_t i = HubGraph::kHubs; i < g.pkgs; ++i) {
    if (i < HubGraph::kHubs + HubGraph::kMetas)
      g.names.push_back(std::string("task-") + kStems[i % kStems.size()] + "-desktop");
    else
      g.names.push_back(std::string(kPrefixes[rng.below(kPrefixes.size())]) + kStems[rng.below(kStems.size())] + "-" +
                        std::to_string(i));
  }
  for (uint32_t i = 0; i < maints; ++i) g.names.push_back("maint" + std::to_string(i) + "@lists.example.org");
  for (uint32_t i = 0; i < g.pkgs; ++i) {
    const uint32_t u = rng.below(100);
    if (u < 4) g.sections.emplace_back();
    else if (u < 5) g.sections.emplace_back(static_cast<int64_t>(1 + rng.below(3)));
    else g.sections.emplace_back(std::string(kSections[rng.below(kSections.size())]));
    const uint32_t v = rng.below(100);
    const int64_t size = 1 + static_cast<int64_t>(rng.below(uint64_t{1} << rng.below(20)));
    if (v < 3) g.sizes.emplace_back();
    else if (v < 13) g.sizes.emplace_back(static_cast<double>(size) + 0.5);
    else g.sizes.emplace_back(size);
  }

  // DEPENDS: about 3.2 out of each package; a quarter of them into the three
  // hubs, the rest by a power law over the other packages in a shuffled
  // order; the meta packages depend on 60 .. 69 each. One in ten has `alt`.
  HubEdges dep{"DEPENDS", "Pkg", {}, {}};
  std::vector<uint32_t> order;
  for (uint32_t i = HubGraph::kHubs; i < g.pkgs; ++i) order.push_back(i);
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
  const Zipf popular(static_cast<uint32_t>(order.size()), 0.9);
  const auto depends_target = [&](SplitMix& r) {
    return r.below(4) == 0 ? r.below(HubGraph::kHubs) : order[popular.draw(r)];
  };
  std::vector<uint32_t> picked;
  for (uint32_t p = 0; p < g.pkgs; ++p) {
    const bool meta = p >= HubGraph::kHubs && p < HubGraph::kHubs + HubGraph::kMetas;
    const uint32_t count = meta ? 60 + (p - HubGraph::kHubs) : rng.below(7) + (rng.below(5) == 0 ? 1 : 0);
    pick_distinct(rng, p, count, picked, depends_target);
    for (uint32_t t : picked) {
      dep.pairs.emplace_back(p, t);
      if (rng.below(10) == 0)
        dep.alt.emplace_back(g.names[order[rng.below(order.size())]] + " | " + g.names[t]);
      else
        dep.alt.emplace_back();
    }
  }
  g.edges.push_back(std::move(dep));

  // MAINTAINS: 15% of the packages have no maintainer, 70% one, 15% two;
  // teams by a power law (a few maintain thousands).
  HubEdges maint{"MAINTAINS", "Maint", {}, {}};
  const Zipf teams(maints, 1.0);
  for (uint32_t p = 0; p < g.pkgs; ++p) {
    const uint32_t u = rng.below(100);
    const uint32_t count = u < 15 ? 0 : u < 85 ? 1 : 2;
    pick_distinct(rng, UINT32_MAX, count, picked, [&](SplitMix& r) { return g.pkgs + teams.draw(r); });
    for (uint32_t m : picked) maint.pairs.emplace_back(m, p);
  }
  g.edges.push_back(std::move(maint));

  // SUGGESTS, CONFLICTS: a uniform other package, for 40% and 15% of them;
  // PROVIDES: one of a few "virtual" packages, for a quarter.
  const uint32_t virtuals = std::max<uint32_t>(100, g.pkgs / 50);
  const struct {
    const char* type;
    uint32_t percent;
    uint32_t range;
  } others[] = {{"SUGGESTS", 40, g.pkgs}, {"CONFLICTS", 15, g.pkgs}, {"PROVIDES", 25, std::min(g.pkgs, virtuals)}};
  for (const auto& o : others) {
    HubEdges e{o.type, "Pkg", {}, {}};
    for (uint32_t p = 0; p < g.pkgs; ++p) {
      if (rng.below(100) >= o.percent) continue;
      const uint32_t t = HubGraph::kHubs + rng.below(o.range - HubGraph::kHubs);
      if (t != p) e.pairs.emplace_back(p, t);
    }
    g.edges.push_back(std::move(e));
  }
  return g;
}

}  // namespace dalq_bench
