// The one place that talks to the operating system: clocks, files and
// environment. Everything else stays portable C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Writes a whole file over what it held, in place: no truncation to empty
// and no rename, which some file systems answer with a flush to disk. Not
// atomic: a write cut short can leave old and new content mixed, so it
// suits notes a reader can do without.
Status<std::string> overwrite_file(const std::string& path, std::string_view content);

// What stat tells of a path: its length, its modification time in
// nanoseconds since the Unix epoch (none where the system cannot give it),
// its file serial number (inode) and whether it is a regular file. None when
// nothing is at the path.
struct FileStat {
  uint64_t size = 0;
  uint64_t file_id = 0;
  std::optional<int64_t> mtime_ns;
  bool regular = false;
};
Result<std::optional<FileStat>, std::string> stat_path(const std::string& path);

// Removes one file; the error is the operating system's text.
Status<std::string> remove_file(const std::string& path);

// The entries of a directory (names only, "." and ".." left out) with
// whether each is a regular file. A failure to open the directory and a
// failure while reading an entry are told apart.
struct DirEntry {
  std::string name;
  bool regular = false;
  bool directory = false;  // a directory itself, not a link to one
};
struct DirListError {
  bool at_entry = false;  // false: the directory could not be opened
  std::string message;
};
Result<std::vector<DirEntry>, DirListError> list_directory(const std::string& path);

// A read-only memory map of a whole file, unmapped when dropped.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile();
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  friend Result<MappedFile, std::string> map_file_readonly(const std::string& path);
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
Result<MappedFile, std::string> map_file_readonly(const std::string& path);

// Processors this process may run on (its affinity where the system tells
// it), at least 1.
unsigned available_processors();

}  // namespace dalq
