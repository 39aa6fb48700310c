// Temporal constructor calls: name classification, construction from text,
// from a field map and from another temporal value, and the evaluation of
// calls with literal arguments while a statement is lowered.
//
// Lowering hands a call over as a `TemporalFoldExpr` (a small literal tree:
// constants, list and map literals, nested calls, and `Opaque` for anything
// that is not a literal, such as a variable or a parameter). Constant
// subexpressions (e.g. -1, 2 + 3) should already be folded into constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/result.h"
#include "types/temporal/temporal_arith.h"
#include "types/temporal/temporal_kinds.h"
#include "types/temporal/temporal_zone.h"

namespace dalq {

// Constructor kinds as the SQL functions receive them.
enum class TemporalCtorKind : uint8_t {
  Date = 0,
  LocalTime = 1,
  Time = 2,
  LocalDateTime = 3,
  DateTime = 4,
  DateTimeFromEpoch = 5,
  DateTimeFromEpochMillis = 6,
  Duration = 7,
};

// "date", "localtime", ..., "datetime.fromepochmillis", "duration".
std::string_view temporal_ctor_kind_name(int kind);

// --- name classifiers (ASCII case-insensitive unless noted) --------------------
int temporal_constructor_kind(std::string_view name);  // 0..7, else -1
int duration_function_kind(std::string_view name);     // 0..3, else -1
int temporal_truncate_kind(std::string_view name);     // 0..4 for "<kind>.truncate", else -1
struct CurrentTemporalFunction {
  int kind = 0;  // 0..4
  ClockKind clock = ClockKind::Statement;
};
// "<kind>.transaction", ".statement", ".realtime" (suffix compared in lower case).
std::optional<CurrentTemporalFunction> current_temporal_function_kind(std::string_view name);

// --- field maps ------------------------------------------------------------------
// Entries in written order; keys are matched case-insensitively, first match wins.
using TemporalFieldMap = std::vector<std::pair<std::string, TemporalFieldValue>>;

// Readers of field maps; errors are the plain messages of the constructors.
Result<DateValue, std::string> date_from_fields(const TemporalFieldMap& map, std::optional<DateValue> base);
Result<LocalTimeValue, std::string> time_from_fields(const TemporalFieldMap& map,
                                                     std::optional<LocalTimeValue> base,
                                                     bool hour_required);
// The "timezone" entry as an offset only (absent: none).
Result<std::optional<int32_t>, std::string> read_offset_timezone_field(const TemporalFieldMap& map);
// The "timezone" entry: an offset, or any other text kept as a zone name.
struct TimezoneField {
  std::optional<int32_t> offset;
  std::string name;  // when offset is absent
};
Result<std::optional<TimezoneField>, std::string> read_timezone_field(const TemporalFieldMap& map);

// --- constructors ---------------------------------------------------------------
// kind 0..4 or 7; 5 and 6 refuse text.
Result<TemporalValue, std::string> temporal_from_text(int kind, std::string_view text);
Result<TemporalValue, std::string> temporal_from_fields(int kind, const TemporalFieldMap& map);
// nullopt for a null input.
Result<std::optional<TemporalValue>, std::string> temporal_to_kind(int kind, const TemporalFieldValue& v);
Result<ZonedDateTimeValue, std::string> datetime_from_epoch_args(int64_t seconds, int64_t nanos);
Result<ZonedDateTimeValue, std::string> datetime_from_epoch_millis_arg(int64_t millis);

// --- folding ----------------------------------------------------------------------
struct TemporalFoldExpr {
  enum class Kind : uint8_t { Null, Bool, Integer, Float, String, List, Map, Call, Opaque };
  Kind kind = Kind::Opaque;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string text;                     // String value, or the called function's name
  bool distinct = false;                // Call: DISTINCT flag
  std::vector<TemporalFoldExpr> items;  // List items, Map values, Call arguments
  std::vector<std::string> keys;        // Map keys, parallel to items

  static TemporalFoldExpr null();
  static TemporalFoldExpr boolean(bool v);
  static TemporalFoldExpr integer(int64_t v);
  static TemporalFoldExpr float_(double v);
  static TemporalFoldExpr string(std::string v);
  static TemporalFoldExpr list(std::vector<TemporalFoldExpr> v);
  static TemporalFoldExpr map(std::vector<std::pair<std::string, TemporalFoldExpr>> entries);
  static TemporalFoldExpr call(std::string name, std::vector<TemporalFoldExpr> args, bool distinct = false);
  static TemporalFoldExpr opaque();
};

// The map entry value of `f({timezone: x})`, the current-time form; else null.
const TemporalFoldExpr* timezone_only_map_argument(const std::vector<TemporalFoldExpr>& args);

struct TemporalNotFoldable {
  friend bool operator==(TemporalNotFoldable, TemporalNotFoldable) { return true; }
};
struct TemporalFoldError {
  std::string message;
  friend bool operator==(const TemporalFoldError&, const TemporalFoldError&) = default;
};
// Outcome of a fold: not foldable (lower to SQL), Null, a value, or an error
// that fails the statement.
using TemporalFoldOutcome = std::variant<TemporalNotFoldable, TemporalNull, TemporalValue, TemporalFoldError>;

TemporalFoldOutcome fold_temporal_function(const TemporalFoldExpr& e);

}  // namespace dalq
