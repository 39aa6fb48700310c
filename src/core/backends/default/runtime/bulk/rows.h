// The rows a bulk statement reads (UNWIND BIND('name') AS row, or UNWIND of a
// literal list of maps) and the endpoint tables that find, per row, the node
// a row names: shared by the bulk write batches and the bound-row
// relationship read, so that both resolve a row's endpoints the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/database.h"
#include "core/engine_error.h"
#include "ql/analyzer/analyzed_tree.h"
#include "types/result.h"
#include "types/sqlite_value.h"

namespace dalq {
class QueryParams;
struct QueryParamValue;
struct BindSource;
struct ArrowBacking;
}  // namespace dalq

namespace dalq::bulk_rows {

// UNWIND BIND('name') AS row, read through the pad view "__pad_<name>", or
// UNWIND [{...}, ...] AS row (or UNWIND $rows AS row, the parameter holding a
// list of maps or a row batch), decoded once and read through the view
// "__dalq_bulk_rows".
// Both number their rows densely from 1 in source order in "__rowid" (the id
// arithmetic of the write batches relies on that).
// A WITH right after the UNWIND that only renames fields (WITH row.f AS f2):
// alias -> field.
using RowAliases = std::map<std::string, std::string>;

// The kinds of value a row field holds, as bits: numbers, texts, other
// stored kinds (booleans, lists, ...), and null (also a row without the
// field). Only rows known when the statement is planned (a literal list or a
// list parameter) tell their kinds in advance.
inline constexpr uint8_t kNumberKind = 1, kTextKind = 2, kOtherKind = 4, kNullKind = 8, kAnyKind = 15;
using FieldKinds = std::map<std::string, uint8_t>;

// Rows known when the statement is planned, each value in its stored form:
// `cells` holds one value per field of `fields` for each row in turn (NULL
// where the row lacks the field), in `own_cells` or in the value the rows
// were read into (`cells_owner`: flat rows, read as they are).
struct DecodedRows {
  std::vector<std::string> fields;  // every key some row holds, sorted
  std::span<const SqliteValue> cells;
  size_t row_count = 0;
  FieldKinds kinds;  // field -> kinds its values have
  // The fields whose values of other kinds are all Booleans (one-byte
  // blobs): every cell of theirs is the value stored, as it is.
  std::set<std::string> booleans;
  std::vector<SqliteValue> own_cells;
  std::shared_ptr<const void> cells_owner;

  DecodedRows() = default;
  DecodedRows(const DecodedRows&) = delete;  // the cells may be its own
  DecodedRows& operator=(const DecodedRows&) = delete;
};

struct RowSource {
  std::string row_var;
  std::string bind_name;
  std::shared_ptr<const DecodedRows> literal = nullptr;  // rows known now (a literal list or a list parameter)
  bool single_row = false;         // one row without fields: the literal MERGE path
  RowAliases aliases = {};         // names the later clauses read fields by
  std::shared_ptr<const FieldKinds> kinds = {};  // of rows known now: field -> kinds its values have
};

inline constexpr const char* kLiteralRows = "__dalq_bulk_rows";
// The table under that view: the rows read in place from memory.
inline constexpr const char* kLiteralRowsSource = "__dalq_bulk_rows_src";

// The planning of one statement by the bulk recognisers. Each recogniser
// looks at the statement's UNWIND; its rows are decoded once for all of
// them. With `params`, an UNWIND of a parameter that holds a list of maps or
// a row batch reads that value's rows (the statement keeps the parameter
// reference; without a scope that has parameters, such an UNWIND is no row
// source). An inner scope without parameters keeps the outer one's.
class RowsPlanningScope {
 public:
  explicit RowsPlanningScope(const QueryParams* params = nullptr);
  ~RowsPlanningScope();
  RowsPlanningScope(const RowsPlanningScope&) = delete;
  RowsPlanningScope& operator=(const RowsPlanningScope&) = delete;

  // The rows of a literal list or parameter value (by address), decoded on
  // first use; null when they are no rows the batches take.
  std::shared_ptr<const DecodedRows> rows_of(const ListE& list);
  std::shared_ptr<const DecodedRows> rows_of(const QueryParamValue& value);
  const QueryParams* params() const { return params_; }
  static RowsPlanningScope* current();

 private:
  RowsPlanningScope* outer_;
  const QueryParams* params_;
  std::map<const void*, std::shared_ptr<const DecodedRows>> decoded_;
};

// While one lives, an UNWIND of the cells bound under `name` is planned for
// the kinds of value `kinds` gives each column (what the cells held when the
// statement was planned); without one, bound cells may hold any kinds.
class BoundKindsScope {
 public:
  BoundKindsScope(std::string name, std::shared_ptr<const FieldKinds> kinds);
  ~BoundKindsScope();
  BoundKindsScope(const BoundKindsScope&) = delete;
  BoundKindsScope& operator=(const BoundKindsScope&) = delete;

 private:
  BoundKindsScope* outer_;
  std::string name_;
  std::shared_ptr<const FieldKinds> kinds_;
  friend std::optional<RowSource> row_source_of_unwind(const Clause& c, const RowAliases& aliases);
};

// The row source an UNWIND reads, or none; `aliases` are the field names a
// renaming WITH after it gave (see without_row_prefix).
std::optional<RowSource> row_source_of_unwind(const Clause& c, const RowAliases& aliases = {});

// UNWIND rows AS r WITH r.f AS a, ...: the clauses without that WITH, its
// aliases in `aliases`; none when the statement has no such prefix (a WITH
// with DISTINCT, WHERE, ORDER BY, SKIP or LIMIT, or any item other than the
// row itself under its own name or a field of the row under a name other
// than the row's).
std::optional<std::vector<Clause>> without_row_prefix(const std::vector<Clause>& clauses, RowAliases& aliases);

// Whether the rows repeat a value of one field, as a key compares values
// (numbers by value whatever their storage class, anything else within its
// own class; rows without a value left out): known for rows known when the
// statement is planned, undetermined for bound rows and for list values.
enum class KeyUniqueness { Duplicates, Distinct, Undetermined };
KeyUniqueness key_values_unique_in_rows(const RowSource& src, const std::string& field);

// Rows a host bound whose kinds of value a batch can be planned for: cells,
// or Arrow columns (whose types tell their kinds without reading a row).
struct BoundRowsNow {
  std::shared_ptr<const BindSource> cells;
  std::shared_ptr<const ArrowBacking> arrow;
  explicit operator bool() const { return cells != nullptr || arrow != nullptr; }
};

// The rows the table bound under `name` reads now; neither when it is no
// table of bound cells or Arrow columns.
Result<BoundRowsNow, std::string> bound_rows_now(sqlite3* db, const std::string& name);

// The kinds of value each column of the rows holds (a float that is no
// finite number is of another kind: its stored form is refused; an Arrow
// column of a type other than texts and integers may hold any kind).
FieldKinds bound_row_kinds(const BoundRowsNow& rows);

// The storage classes the values of column `field` are read as, in counts:
// `add(kind, count)`, nothing for a column the rows lack.
void count_bound_kinds(const BoundRowsNow& rows, const std::string& field,
                       const std::function<void(SqliteKind, int64_t)>& add);

// A step over the bound table `bind_name` planned twice: `fitted` for the
// kinds its columns held when planned (`planned`), `general` for any. It
// runs `fitted` while every column still holds only those kinds, else
// `general`: a host may bind other cells under the name between the planning
// and the run of a statement (a later statement of a text of several).
NativeStepFn bound_kinds_choice_step(std::string bind_name, FieldKinds planned, NativeStepFn fitted,
                                     NativeStepFn general);

// Key values met one after another: whether each was met before, as a key
// compares values (numbers by value, an integral float being the integer;
// other floats by their bits, every NaN of one sign one key; texts and blobs
// by their bytes, each within its own class). The keys are copied into one
// buffer and found through a table of their hashes, open to the next slot
// and grown to stay at most half full: one probe per key.
class KeysSeen {
 public:
  explicit KeysSeen(size_t expected = 0);
  // False when the value was met before.
  bool fresh_integer(int64_t i);
  bool fresh_real(double d);
  bool fresh_text(std::string_view bytes) { return fresh('t', bytes); }
  bool fresh_blob(std::string_view bytes) { return fresh('b', bytes); }

 private:
  bool fresh(char kind, std::string_view bytes);
  std::string_view key(size_t k) const;
  void grow();
  std::string bytes_;            // per key: its kind, then its bytes
  std::vector<size_t> ends_;     // where each key ends in bytes_
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;  // a key's number + 1, or 0 when free
};

// The table (or view) that holds the rows.
std::string row_table_sql(const RowSource& src);

// The steps that make the row table readable with the fields given.
void push_row_source_steps(Program& p, const RowSource& src, const std::set<std::string>& fields);

// What a batch drops when it is done with its rows.
std::string row_source_cleanup_sql(const RowSource& src);

// A property value: a constant (its stored form as an SQL literal), a field
// of the row, or a sum of such parts.
struct ValueSpec {
  struct Constant {
    std::string sql;
    bool is_null = false;
    // The stored cell of a literal, for steps that bind it (none for SQL text).
    std::optional<SqliteValue> stored = std::nullopt;
  };
  struct RowField {
    std::string field;
    uint8_t kinds = kAnyKind;  // the kinds of value the rows hold in the field
    // Rows known now whose values of other kinds are Booleans alone: each
    // cell is stored as it is (see DecodedRows::booleans).
    bool stored_as_read = false;
  };
  // SET v.k = coalesce(v.k, row.f): the row's value only where v has none.
  struct KeepExisting {
    std::string field;
  };
  // a + b + ... of row fields and constants (at least one field), added left
  // to right as the language adds: each part's SQL on b, and the fields read.
  // One part alone is a conversion of one row field (toInteger(row.f),
  // toFloat(row.f)).
  struct Sum {
    std::vector<std::string> operands;
    std::vector<std::string> fields;
  };
  std::variant<Constant, RowField, KeepExisting, Sum> v;
};

// The key of v.key (written as a name, or as a string in a SET target).
std::optional<std::string> property_key_of(const AnalyzedExpr& key);

// var.key, when the expression is exactly that.
std::optional<std::pair<std::string, std::string>> property_access_parts(const AnalyzedExpr& e);

// A row field (row.f, or its alias), a constant, a + chain of them with a
// row field among its parts, or toInteger or toFloat of a row field; none for
// anything else.
std::optional<ValueSpec> value_spec_of(const AnalyzedExpr& e, const RowSource& src);

// The value on the row alias b, in the form it is stored in.
std::string value_spec_sql(const ValueSpec& spec);

// Whether the value is a row field whose cells are stored as they are read
// (numbers, texts and nulls, or Booleans of rows known now), without a
// conversion to the stored form.
bool stored_as_read(const ValueSpec& spec);

bool row_dependent(const ValueSpec& spec);

// The kinds of value `spec` can give: a constant its own, a row field those
// its rows hold, anything else every kind.
uint8_t value_kinds(const ValueSpec& spec);

void collect_fields(const ValueSpec& spec, std::set<std::string>& fields);

// coalesce(var.key, row.f): the keep-existing form of a SET of var.key.
std::optional<ValueSpec> keep_existing_of(const AnalyzedExpr& e, const std::string& var, const std::string& key,
                                          const RowSource& src);

// Drops the scratch tables a batch is about to create (or is done with).
std::string drop_tables_sql(std::initializer_list<std::string_view> tables);

// Equality of two stored values as the language compares them: numbers by
// value whatever their storage class, texts by their bytes, blobs (lists
// among them) by the language's equality; true only when they are equal
// (never for a comparison that is null).
std::string same_value_sql(const std::string& a, const std::string& b);

// How a row names one endpoint: its id (id(v) = row.f in the MATCH's WHERE),
// or at most one label and key properties.
struct EndpointSpec {
  std::string var;
  std::optional<std::string> id_field;
  std::optional<std::string> label;
  std::vector<std::pair<std::string, ValueSpec>> keys;
};

// An endpoint's resolved lookup: the label's groups (none: any node), key
// ids, and the full-equality text index of the first key when one was made.
struct ResolvedEndpoint {
  const EndpointSpec* spec = nullptr;
  std::optional<std::vector<int64_t>> groups;
  std::vector<int64_t> key_ids;
  std::optional<std::string> text_index = std::nullopt;
};

// The index a text probe of the key's node values reads (see
// text_eq_index_name), or none: the prefix index then.
Result<std::optional<std::string>, EngineError> text_eq_index_for_key(sqlite3* conn, int64_t key_id);

// Looks the endpoint's label and keys up without adding them: false when one
// is missing, so that no node can match.
Result<bool, EngineError> resolve_endpoint(Database& db, const EndpointSpec& spec, ResolvedEndpoint& out);

// Rows read in the order of one row field, one kind of value at a time:
// `field` (on b) sorts them, `columns` (a SELECT list over b) is all the
// sort carries. Rows name keys in no useful order, and in a graph larger than
// the page cache each lookup in row order reads a fresh index page and then
// the node's property and node pages; in key order the lookups walk the
// index, and the nodes (stored in the order they were made) mostly with it.
// The probe reads a copy of the rows sorted by the key, `rows` (dropped
// after): SQLite sorts numbers before texts and texts before blobs, so each
// kind's rows lie together and in the order of their key; one read and one
// sort of the rows serve every kind. A probe of one kind copies the rows of
// that kind alone.
struct KeyOrder {
  std::string field;
  std::vector<std::string> carried;  // quoted, besides __rowid
  std::string rows;
};

// The order of the rows by `key` when it is a row field (none otherwise),
// carrying `fields` and the row id; `rows` names the sorted copy.
std::optional<KeyOrder> key_order_of(const ValueSpec& key, const std::set<std::string>& fields, std::string rows);

// The nodes whose key `key_id` equals a value of each row of `src` (read as
// b; `value_sql` is the value on b), one INSERT per kind of value, each
// through the property index that holds that kind. `head` is the INSERT and
// its SELECT list up to FROM (over b, np, the matched property, and n, its
// node); `groups` limits the nodes to those label groups (none: any node);
// `more` joins further conditions on np.node_id; text values go through
// `text_index` (the key's full-equality index) when there is one, else the
// 12-character prefix index. The rows are the outer loop
// (CROSS JOIN keeps SQLite from turning it round over a bound table, whose
// cost it cannot weigh): a probe per row, never a walk of every value of the
// key per row. With `order`, the numbers and the texts are each probed in
// the order of the key (see KeyOrder).
struct KeyProbe {
  std::string head;
  std::string src;
  std::string value_sql;
  int64_t key_id = 0;
  const std::vector<int64_t>* groups = nullptr;
  std::string more;
  std::optional<std::string> text_index = std::nullopt;
  uint8_t kinds = kAnyKind;  // only the kinds of value the rows can hold are probed
  std::optional<KeyOrder> order = std::nullopt;
};
std::string key_probe_sql(const KeyProbe& probe);

// A key probe as joins inside a larger SELECT over the rows (read as b):
// the property row and its node under the names `np` and `n`, and the test
// on the row. Only a probe that is one statement has one: a single kind of
// value to probe, one key, in row order.
struct InlineProbe {
  std::string joins;     // CROSS JOINs of np and n
  std::string row_test;  // for the WHERE
};
std::optional<InlineProbe> inline_key_probe(const KeyProbe& probe, std::string_view np, std::string_view n);

// Drops and fills the endpoint table (bind row, node, label group, and with
// `with_value` the first key's stored value, or the id) from the rows of
// `src`; with `index`, the table is indexed by bind row ("<table>_bind_rowid")
// for the joins after; `keyed` makes (bind row, node) its key instead, built
// as it fills, without that index. With `key_order`, an endpoint found by a
// row field's key looks its nodes up in the order of that key (KeyOrder).
std::string endpoint_table_sql(const std::string& table, const ResolvedEndpoint& ep, const std::string& src, bool index,
                               bool with_value = false, bool keyed = false, bool key_order = false);

// The endpoint's lookup as an inline probe (see InlineProbe), when it finds
// its nodes by one key (not by id) in a single statement.
std::optional<InlineProbe> inline_endpoint_probe(const ResolvedEndpoint& ep, std::string_view np, std::string_view n);

void collect_endpoint_fields(const EndpointSpec& e, std::set<std::string>& fields);

}  // namespace dalq::bulk_rows
