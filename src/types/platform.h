// The one place that talks to the operating system: clocks, files and
// environment. Everything else stays portable C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "types/result.h"

namespace dalq {

// Wall clock in whole milliseconds since 1970-01-01T00:00:00Z (truncated).
// Fails with a readable text when the clock reads before the epoch.
Result<int64_t, std::string> wall_clock_epoch_millis();

// True when something (file, directory, link) exists at the path.
bool path_exists(const std::string& path);

// Removes a file or a directory with everything below it; a missing path is
// no error. The error is the operating system's text.
Status<std::string> remove_tree(const std::string& path);

// True when the path names a directory.
bool is_directory(const std::string& path);

// Creates a directory and any missing parents; an existing directory is no
// error. The error is the operating system's text.
Status<std::string> create_directories(const std::string& path);

// The whole content of a file, or none when nothing exists at the path; any
// other failure is the operating system's text.
Result<std::optional<std::string>, std::string> read_file_if_exists(const std::string& path);

}  // namespace dalq
