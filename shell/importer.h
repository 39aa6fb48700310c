// Loads nodes and relationships from CSV files through the library's bulk
// write path (bound cells read by UNWIND BIND(...)), in one transaction
// unless a batch size is given.
#pragma once

#include "options.h"

#include <dalq.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dalq_shell {

struct ImportSettings {
  std::string key = "id";  // the node property :START and :END values name
  uint64_t batch_rows = 0;  // commit every so many rows; 0: one transaction
  char delimiter = ',';
  // Rows bound and written per statement: large enough that a statement's
  // fixed cost is nothing beside its rows, small enough to keep the cells of
  // one statement in a few tens of megabytes.
  uint64_t rows_per_statement = 100000;
  bool progress = false;    // draw a progress bar on standard error
  std::FILE* summary = stderr;  // one line per file at the end; nullptr: none
};

// Imports the files in order (nodes files before relationships files).
// False with *err set ("FILE:LINE:COLUMN: what") when anything failed;
// what the import wrote is then rolled back (with a batch size: the batch
// that failed).
bool import_files(DalqDatabase* db, const std::vector<ImportFile>& files, const ImportSettings& settings,
                  std::string* err);

}  // namespace dalq_shell
