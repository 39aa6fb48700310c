#include "types/platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status<std::string> create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return make_err(ec.message());
  return Unit{};
}

Result<std::optional<std::string>, std::string> read_file_if_exists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return make_err(std::string(std::strerror(err)));
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_err(std::string("read failed: ") + path);
  return std::optional<std::string>{std::move(content)};
}

}  // namespace dalq
