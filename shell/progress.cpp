/*
 * Draws a one-line progress display over itself and formats counts for it. update takes in the new
 * counts on each call but redraws only when kRedraw has passed, and clear removes the line so that
 * other output can follow.
 */
#include "progress.h"

#include <algorithm>

namespace dalq_shell {

namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedraw = std::chrono::milliseconds(100);

}  // namespace

std::string with_commas(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 1234567, before the 2 (6
    // left) and the 5 (3 left).
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

ProgressBar::ProgressBar(std::FILE* terminal, std::string label)
    : out_(terminal), label_(std::move(label)), start_(std::chrono::steady_clock::now()), last_(start_) {}

double ProgressBar::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressBar::update(uint64_t rows, uint64_t bytes, uint64_t total_bytes) {
  if (!out_) return;
  // The rows read from the file and the rows a running statement reports
  // are counted apart: the line shows the larger so far, never going back.
  rows = rows_ = std::max(rows, rows_);
  bytes = bytes_ = std::max(bytes, bytes_);
  const auto now = std::chrono::steady_clock::now();
  // Comes after the counts are stored, so a skipped redraw loses nothing. The first update, and
  // the first after clear, draws at once.
  if (drawn_ && now - last_ < kRedraw) return;
  last_ = now;
  drawn_ = true;
  // An unknown total of 0 shows an empty bar at 0%. 50 of 200 bytes give 0.25, so 6 of the 24
  // places are filled.
  const double fraction = total_bytes ? static_cast<double>(bytes) / static_cast<double>(total_bytes) : 0.0;
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '.');
  const double secs = std::chrono::duration<double>(now - start_).count();
  const uint64_t rate = secs > 0 ? static_cast<uint64_t>(static_cast<double>(rows) / secs) : 0;
  // The carriage return goes back to the start of the line, and the closing escape erases what a
  // longer earlier line left behind.
  std::fprintf(out_, "\r%s [%s] %3d%%  %s rows  %s rows/s\x1b[K", label_.c_str(), bar.c_str(),
               static_cast<int>(fraction * 100), with_commas(rows).c_str(), with_commas(rate).c_str());
  std::fflush(out_);
}

void ProgressBar::clear() {
  if (!out_ || !drawn_) return;
  std::fputs("\r\x1b[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace dalq_shell
