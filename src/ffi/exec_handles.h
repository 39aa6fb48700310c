// What the stream, result-table and row-cursor handles hold.
#pragma once

#include <memory>
#include <utility>

#include "core/connection_state.h"
#include "core/result_table.h"
#include "core/stop_control.h"
#include "core/stream.h"

// A stream, its tables and their cursors share the clock of the statement
// that made them: the time limit covers every call that runs it.
struct DalqExecStream {
  std::unique_ptr<dalq::StatementStream> stream;
  std::shared_ptr<dalq::StatementClock> clock;
};

struct DalqTxExecStream {
  std::unique_ptr<dalq::StatementStream> stream;
  std::shared_ptr<dalq::StatementClock> clock;
};

struct DalqResultTable {
  DalqResultTable(dalq::ResultTable t, std::shared_ptr<dalq::StatementClock> c)
      : table(std::move(t)), clock(std::move(c)) {
    dalq::hand_out_table(table);
  }
  dalq::ResultTable table;
  std::shared_ptr<dalq::StatementClock> clock;

  // What stops a read of the table's rows.
  dalq::StopTarget stop_target() {
    return dalq::StopTarget{table.state ? table.state->stop.get() : nullptr, table.connection, clock.get(), false};
  }
};

struct DalqRowCursor {
  explicit DalqRowCursor(DalqResultTable& t) : table(&t), cursor(t.table) {}
  DalqResultTable* table;
  dalq::RowCursor cursor;
};
