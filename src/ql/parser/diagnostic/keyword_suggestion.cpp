/*
 * Finds the keyword a mistyped word is closest to. The word is upper-cased and decoded to code
 * points, each candidate is decoded and scored against it by edit distance relative to the longer
 * length, and the best one that passes a length-dependent cut-off becomes a did-you-mean finding.
 * Working on code points rather than bytes makes one wrong accented letter cost one edit, not two.
 */
#include "ql/parser/diagnostic/keyword_suggestion.h"

#include <utf8proc.h>

#include <algorithm>
#include <map>

namespace dalq {

std::u32string to_scalars(std::string_view utf8) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(utf8.size());
  while (i < n) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t k = utf8proc_iterate(p + i, n - i, &cp);
    if (k <= 0) {
      // An undecodable byte is kept as its own value, so the loop moves on and the byte still
      // counts in the distance.
      out.push_back(static_cast<char32_t>(p[i]));
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += k;
  }
  return out;
}

std::u32string upper_scalars(std::string_view utf8) {
  std::u32string in = to_scalars(utf8), out;
  out.reserve(in.size());
  for (char32_t c : in) {
    // Full upper-case mappings that grow the text; utf8proc only has the
    // one-to-one mapping.
    switch (c) {
      case 0xDF: out += U"SS"; continue;
      case 0xFB00: out += U"FF"; continue;
      case 0xFB01: out += U"FI"; continue;
      case 0xFB02: out += U"FL"; continue;
      case 0xFB03: out += U"FFI"; continue;
      case 0xFB04: out += U"FFL"; continue;
      case 0xFB05:
      case 0xFB06: out += U"ST"; continue;
      default: break;
    }
    out.push_back(static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

std::size_t damerau_levenshtein(std::u32string_view a, std::u32string_view b) {
  const std::size_t la = a.size(), lb = b.size();
  // No real distance exceeds la + lb, so border cells holding it never win the minimum below: a
  // swap with no earlier match (i1 or j1 is 0) reads such a cell.
  const std::size_t inf = la + lb;
  const std::size_t w = lb + 2;
  std::vector<std::size_t> d((la + 2) * w, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * w + j]; };
  at(0, 0) = inf;
  for (std::size_t i = 0; i <= la; ++i) {
    at(i + 1, 0) = inf;
    at(i + 1, 1) = i;
  }
  for (std::size_t j = 0; j <= lb; ++j) {
    at(0, j + 1) = inf;
    at(1, j + 1) = j;
  }
  std::map<char32_t, std::size_t> last_row;
  for (std::size_t i = 1; i <= la; ++i) {
    std::size_t db = 0;
    for (std::size_t j = 1; j <= lb; ++j) {
      auto it = last_row.find(b[j - 1]);
      std::size_t i1 = it == last_row.end() ? 0 : it->second;
      std::size_t j1 = db;
      std::size_t cost = 1;
      if (a[i - 1] == b[j - 1]) {
        cost = 0;
        db = j;
      }
      // Cheapest of match or substitution, insertion, deletion, and a swap reaching back to the
      // last matching pair, which also pays for the characters in between. RETRUN against RETURN
      // swaps two neighbours, so the distance is 1.
      at(i + 1, j + 1) = std::min({at(i, j) + cost, at(i + 1, j) + 1, at(i, j + 1) + 1,
                                   at(i1, j1) + (i - i1 - 1) + 1 + (j - j1 - 1)});
    }
    // Stored only once the row is finished, so the lookup above sees earlier rows alone.
    last_row[a[i - 1]] = i;
  }
  return at(la + 1, lb + 1);
}

double normalized_similarity(std::u32string_view a, std::u32string_view b) {
  std::size_t m = std::max(a.size(), b.size());
  if (m == 0) return 1.0;
  return 1.0 - static_cast<double>(damerau_levenshtein(a, b)) / static_cast<double>(m);
}

std::optional<SyntaxError> suggest_keyword(const std::vector<std::string_view>& candidates,
                                           SyntaxKind context, std::string_view word, TokenSpan span) {
  std::u32string w = upper_scalars(word);
  if (candidates.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  double best_score = -1.0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::u32string c = to_scalars(candidates[i]);
    std::size_t m = std::max(c.size(), w.size());
    double t = 0.7;
    std::size_t h = 4;
    if (m <= 3) {
      t = 0.4;
      h = 1;
    } else if (m <= 6) {
      t = 0.5;
      h = 2;
    } else if (m <= 9) {
      t = 0.6;
      h = 3;
    }
    double s = normalized_similarity(c, w);
    std::size_t diff = c.size() > w.size() ? c.size() - w.size() : w.size() - c.size();
    // The score must lie strictly above the cut-off. At length 6, RETRUN against RETURN scores 1 -
    // 1/6, about 0.83, and passes 0.5; three edits score exactly 0.5 and fail.
    if (!(s > t) || diff > h) continue;
    // Equal scores: the later candidate takes over.
    if (s >= best_score) {
      best_score = s;
      best = i;
    }
  }
  if (!best) return std::nullopt;
  return SyntaxError::did_you_mean({std::string(candidates[*best])}, span, context);
}

}  // namespace dalq
