// Step programs: the sixteen step kinds every compiled statement is made of,
// the executor of the steps that are not result steps, and the explain
// description of each step.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq {

struct BindSource;
namespace ir {
struct ReturnItem;
}

// A temp table and the columns a step names.
struct BindTable {
  std::string name;
  std::vector<std::string> cols;
};

// Native code run against the connection. The error is the text the host
// reads; failures a closure detects itself go through native_step_failure.
using NativeStepFn = std::function<Status<std::string>(sqlite3*)>;

// How a closure's own failure reads: its message as it stands (an index of
// that name already exists, a vector index is not queryable), with no words
// of a kind that does not fit it put before it.
std::string native_step_failure(std::string_view message);

namespace op {
struct BeginDeferred {};
struct BeginImmediate {};
struct Commit {
  // Drops the transaction clock with the commit; a program known not to read
  // the clock (a kept read) leaves that statement out.
  bool drop_clock = true;
};
struct CreateOrTruncateBind {
  BindTable table;
};
struct InsertSelect {
  BindTable into;
  std::string select_sql;
};
struct Exec {
  std::string sql;
};
struct WholeGraphClear {
  std::string sql;
};
struct StandaloneGraphRewrite {
  std::string sql;
};
struct MigrateDatabase {};
struct VacuumDatabase {};
// The result SELECT. column_kinds: 0 value, 1 node, 2 relationship, 3 path,
// one per column (a shorter list counts as padded with 0). return_items: the
// projected items, for the paths that build them (may be empty).
// drop_tables: temp tables that only this result reads; they go as soon as
// the result table is released (closed, or dropped by its reader).
struct YieldSelect {
  std::string select_sql;
  std::vector<uint8_t> column_kinds;
  std::shared_ptr<const std::vector<ir::ReturnItem>> return_items;
  std::vector<std::string> drop_tables{};
  // Values of the SELECT's ?1, ?2, ... (a program reused for other parameter values).
  std::vector<SqliteValue> binds{};
};
struct NativeStep {
  NativeStepFn f;
  // The SQL batch the step runs when it runs one as planned (a batch fitted
  // to the kinds of the bound cells): an explained statement shows and runs
  // it in the step's place.
  std::string sql = {};
  // What the step will do, as an explained statement's step row says it
  // under `title`, read from the database just before the step runs (none:
  // the row says only that a callback runs).
  std::function<std::optional<std::string>(sqlite3*)> note = {};
  std::string title = {};
};
struct NativeStepStandaloneTx {
  NativeStepFn f;
};
struct BindRowsSource {
  std::string name;
  std::vector<std::string> columns;
  std::shared_ptr<const BindSource> rows;
  size_t row_count = 0;
};
struct BindRowsMaterializedSource {
  std::string name;
  std::vector<std::string> columns;
  std::shared_ptr<const BindSource> rows;
  size_t row_count = 0;
};
struct EnsureBindSource {
  std::string name;
};
}  // namespace op

// Kind numbers are the variant positions.
enum class OpKind : uint8_t {
  BeginDeferred = 0,
  BeginImmediate,
  Commit,
  CreateOrTruncateBind,
  InsertSelect,
  Exec,
  WholeGraphClear,
  StandaloneGraphRewrite,
  MigrateDatabase,
  VacuumDatabase,
  YieldSelect,
  NativeStep,
  NativeStepStandaloneTx,
  BindRowsSource,
  BindRowsMaterializedSource,
  EnsureBindSource,
};

struct Op {
  using Form = std::variant<op::BeginDeferred, op::BeginImmediate, op::Commit, op::CreateOrTruncateBind,
                            op::InsertSelect, op::Exec, op::WholeGraphClear, op::StandaloneGraphRewrite,
                            op::MigrateDatabase, op::VacuumDatabase, op::YieldSelect, op::NativeStep,
                            op::NativeStepStandaloneTx, op::BindRowsSource, op::BindRowsMaterializedSource,
                            op::EnsureBindSource>;
  Form v;

  Op() = default;
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, Op> && std::is_constructible_v<Form, F&&>,
                                      int> = 0>
  Op(F&& f) : v(std::forward<F>(f)) {}

  OpKind kind() const { return static_cast<OpKind>(v.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
};

using Program = std::vector<Op>;

// The steps of one statement and whether it was written as EXPLAIN.
struct CompiledStatement {
  Program steps;
  bool explain = false;
};

// "Op::BeginDeferred" and so on.
const char* op_name(OpKind kind);
// The SQL a step runs (Exec, WholeGraphClear, StandaloneGraphRewrite, the
// SELECT of InsertSelect and YieldSelect); empty for the other kinds.
std::string_view op_sql(const Op& op);

// Rolls back a transaction the stream owns when not inside an outer one:
// "ROLLBACK" and the transaction clock dropped, failures ignored, ownership
// cleared. The one rollback helper of the step executor and the streams.
void rollback_owned_transaction(sqlite3* db, bool& owns_transaction, bool inside_outer_transaction);

// Performs one step other than the four the stream performs itself.
Status<std::string> apply_op_nonyield(sqlite3* db, const Op& op, bool& owns_transaction,
                                      bool inside_outer_transaction);

// The explain description of a step: the runtime catalogue (category,
// title, op name, detail, statement position, step number and index) and,
// from the same facts, the fields of an EXPLAIN step row: the plan id is the
// statement position, the group id the step number, the phase the category,
// the source the op name and the note the detail.
struct OpDescription {
  std::string category = "runtime";
  std::string title;
  std::string op_name;
  std::string detail;
  uint64_t statement_position = 0;  // plan id
  uint32_t step_number = 0;         // from 1
  uint32_t step_index = 0;          // from 0

  uint64_t plan_id() const { return statement_position; }
  uint32_t group_id() const { return step_number; }
  const std::string& phase() const { return category; }
  const std::string& source() const { return op_name; }
  std::optional<std::string> note() const {
    if (detail.empty()) return std::nullopt;
    return detail;
  }
};
OpDescription describe_op(uint64_t statement_position, uint32_t step_index, const Op& op);

// Title of an Exec step from its SQL text.
std::string exec_step_title(std::string_view sql);

}  // namespace dalq
