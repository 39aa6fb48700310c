// What the stream, result-table and row-cursor handles hold.
#pragma once

#include <memory>
#include <utility>

#include "core/result_table.h"
#include "core/stream.h"

struct DalqExecStream {
  std::unique_ptr<dalq::StatementStream> stream;
};

struct DalqTxExecStream {
  std::unique_ptr<dalq::StatementStream> stream;
};

struct DalqResultTable {
  explicit DalqResultTable(dalq::ResultTable t) : table(std::move(t)) { dalq::hand_out_table(table); }
  dalq::ResultTable table;
};

struct DalqRowCursor {
  explicit DalqRowCursor(dalq::ResultTable& t) : cursor(t) {}
  dalq::RowCursor cursor;
};
