// A progress line on a terminal: a bar of the bytes read, the rows done and
// the rows per second, redrawn at most every 100 ms; the counts never go
// back.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace dalq_shell {

class ProgressBar {
 public:
  ProgressBar(std::FILE* terminal, std::string label);  // terminal nullptr: draws nothing
  void update(uint64_t rows, uint64_t bytes, uint64_t total_bytes);
  // Erases the line.
  void clear();
  double seconds() const;

 private:
  std::FILE* out_;
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool drawn_ = false;
  uint64_t rows_ = 0;   // the most shown so far
  uint64_t bytes_ = 0;
};

// 1234567 as "1,234,567".
std::string with_commas(uint64_t n);

}  // namespace dalq_shell
