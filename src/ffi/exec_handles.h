// What the stream, result-table and row-cursor handles hold.
#pragma once

#include <memory>

#include "core/result_table.h"
#include "core/stream.h"

struct DalqExecStream {
  std::unique_ptr<dalq::StatementStream> stream;
};

struct DalqTxExecStream {
  std::unique_ptr<dalq::StatementStream> stream;
};

struct DalqResultTable {
  dalq::ResultTable table;
};

struct DalqRowCursor {
  explicit DalqRowCursor(dalq::ResultTable& t) : cursor(t) {}
  dalq::RowCursor cursor;
};
