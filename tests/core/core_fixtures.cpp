// The out-of-line helpers of the internal tests (core_fixtures.h).
#include "core_fixtures.h"

#include "core/result_table.h"
#include "core/stream.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace core_test {
namespace {

// Runs statements and handles files for the tests, turning failures into plain values where it
// can. Scratch paths join the test directory, the stem and the process id, so two live objects of
// one class with the same stem in one process would delete each other's files.
std::string scratch_name(const std::string& stem) {
  return std::string(test_tmpdir()) + "/core_" + stem + "_" + std::to_string(::getpid());
}

}  // namespace

std::vector<std::vector<std::string>> statement_rows(dalq::Database& db, const std::string& text,
                                                     const dalq::ExecOptions& options) {
  auto t = dalq::exec_one(db, text, options);
  if (!t.ok()) return {{"error: " + t.error()}};
  std::vector<std::vector<std::string>> rows;
  // A failure while draining drops the rows read so far, so the caller sees the error row alone
  // and never a partial result.
  auto drained = dalq::drain_table_rows(t.value(), rows);
  if (!drained.ok()) return {{"error: " + drained.error()}};
  return rows;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ScratchDb::ScratchDb(const std::string& stem) : path_(scratch_name(stem) + ".db") {
  std::error_code ec;
  std::filesystem::create_directories(test_tmpdir(), ec);
  // Clears what an earlier process with the same id may have left behind.
  remove_all();
}

ScratchDb::~ScratchDb() { remove_all(); }

void ScratchDb::remove_all() const {
  // The error_code overloads keep a failed removal from throwing, which matters because the
  // destructor calls this.
  std::error_code ec;
  // The journals must go with the database: SQLite could take a leftover one for part of a new
  // file of the same name.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path_ + suffix, ec);
  std::filesystem::remove_all(path_ + ".dalq-fts", ec);
  std::filesystem::remove_all(path_ + ".dalq-vector", ec);
}

ScratchDir::ScratchDir(const std::string& stem) : path_(scratch_name(stem)) {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::filesystem::create_directories(path_, ec);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace core_test
