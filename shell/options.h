// The shell's command line.
#pragma once

#include "output.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dalq_shell {

struct ImportFile {
  std::string name;  // the label of a nodes file, the type of a relationships file
  std::string path;
  bool relationships = false;
};

struct Options {
  std::string file;  // empty: an in-memory database
  bool readonly = false;
  std::vector<std::string> commands;  // -c, in order
  std::optional<Format> format;
  std::string output;
  std::vector<std::pair<std::string, std::string>> params;  // name, value
  bool keep_going = false;
  std::vector<ImportFile> imports;  // nodes files first
  std::string key = "id";
  uint64_t batch = 0;  // 0: one transaction
  char delimiter = ',';
  bool help = false;
  bool version = false;
};

// Reads argv into *out; false with *err set on a usage error.
bool parse_options(int argc, char** argv, Options* out, std::string* err);

const char* usage_text();

}  // namespace dalq_shell
