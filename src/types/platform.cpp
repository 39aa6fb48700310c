#include "types/platform.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace dalq {

Result<int64_t, std::string> wall_clock_epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return make_err(std::string("system clock is before the Unix epoch"));
  const int64_t secs = ns / 1000000000;
  const int64_t sub = ns % 1000000000;
  return secs * 1000 + sub / 1000000;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status<std::string> remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return make_err(ec.message());
  return Unit{};
}

}  // namespace dalq
