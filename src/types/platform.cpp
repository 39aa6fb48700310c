/*
 * Wraps POSIX and std::filesystem calls so that failures come back as values carrying the system's
 * text. Functions that open a descriptor close it before they return, on failure paths too, and
 * save errno first because close may change it. A file mapping outlives its descriptor and belongs
 * to one MappedFile, which unmaps it.
 */
#include "types/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace dalq {

Result<int64_t, std::string> wall_clock_epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return make_err(std::string("system clock is before the Unix epoch"));
  // Split before scaling: 1234567890 ns gives 1 s and 234567890 ns, so 1000 + 234 = 1234 ms, with
  // the rest cut off.
  const int64_t secs = ns / 1000000000;
  const int64_t sub = ns % 1000000000;
  return secs * 1000 + sub / 1000000;
}

bool path_exists(const std::string& path) {
  struct stat st;
  // Whatever makes stat fail gives false, so false alone does not prove that the path is free.
  return ::stat(path.c_str(), &st) == 0;
}

Status<std::string> remove_tree(const std::string& path) {
  std::error_code ec;
  // Not all or nothing: an error can leave part of the tree already removed.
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
  // Plain descriptors, so that every failure (a directory at the path, a
  // read error) is the system's text and never a stream exception.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Only ENOENT counts as an absent file; other open failures are reported as errors.
    if (err == ENOENT) return std::optional<std::string>{};
    return make_err(std::string(std::strerror(err)));
  }
  // Takes the error number by value, so errno is read before close can overwrite it.
  const auto fail = [fd](int err) {
    ::close(fd);
    return make_err(std::string(std::strerror(err)));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  std::string content;
  // The size is only a hint to save reallocations; the loop reads until end of file, so a file
  // that grows meanwhile is still read on.
  if (S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(content)};
}

Status<std::string> overwrite_file(const std::string& path, std::string_view content) {
  // Without O_TRUNC the old bytes stay until they are overwritten, and the tail is cut after the
  // last write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return make_err(std::string(std::strerror(errno)));
  const auto fail = [fd](int err) {
    ::close(fd);
    return make_err(std::string(std::strerror(err)));
  };
  size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than asked, so done moves both the source pointer and the file
    // offset.
    const ssize_t n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Writing 3 bytes over a 10-byte file leaves 7 old ones behind; this drops them. It also empties
  // the file when content is empty, as the loop then never runs.
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return fail(errno);
  // close can report a late write error. It is not routed through fail, which would close the
  // descriptor a second time.
  if (::close(fd) != 0) return make_err(std::string(std::strerror(errno)));
  return Unit{};
}

Result<std::optional<FileStat>, std::string> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a directory, so nothing can be at the path
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStat>{};
    return make_err(std::string(std::strerror(errno)));
  }
  FileStat out;
  out.size = static_cast<uint64_t>(st.st_size);
  out.file_id = static_cast<uint64_t>(st.st_ino);
  out.regular = S_ISREG(st.st_mode);
#if defined(__APPLE__)
  out.mtime_ns = static_cast<int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
  return std::optional<FileStat>{out};
}

Status<std::string> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return make_err(std::string(std::strerror(errno)));
  return Unit{};
}

Result<std::vector<DirEntry>, DirListError> list_directory(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return make_err(DirListError{false, ec.message()});
  std::vector<DirEntry> out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return make_err(DirListError{true, ec.message()});
    DirEntry e;
    e.name = it->path().filename().string();
    // Follows symbolic links, so a link to a regular file counts as regular.
    e.regular = it->is_regular_file(ec);
    if (ec) return make_err(DirListError{true, ec.message()});
    // A symbolic link to a directory is not one of ours to walk or remove.
    e.directory = it->is_directory(ec) && !it->is_symlink(ec);
    if (ec) return make_err(DirListError{true, ec.message()});
    out.push_back(std::move(e));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so without
  // this check a listing cut short would pass for a complete one.
  if (ec) return make_err(DirListError{true, ec.message()});
  return out;
}

// The source is left null and empty, so its destructor does not unmap what this object now owns.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // Without this test a self-move would unmap the very pages the object goes on pointing to.
  if (this != &o) {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Result<MappedFile, std::string> map_file_readonly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(std::string(std::strerror(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return make_err(std::string(std::strerror(err)));
  }
  MappedFile out;
  // mmap refuses a length of zero, so an empty file yields a MappedFile with null data and size 0,
  // which is a success.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return make_err(std::string(std::strerror(err)));
    }
    out.data_ = static_cast<const uint8_t*>(p);
    out.size_ = static_cast<size_t>(st.st_size);
  }
  ::close(fd);
  return out;
}

unsigned available_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the affinity call fails, the count falls through to the hardware figure below.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it cannot tell.
  return n == 0 ? 1 : n;
}

}  // namespace dalq
