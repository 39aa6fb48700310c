/*
 * Decides what each column of an import file holds and converts its cells. parse_header turns the
 * header row into ImportColumn entries, taking a type where the header writes one. For columns
 * without one, TypeGuess narrows the possible types cell by cell using the same read_int,
 * read_float and read_bool that convert single values, so a guessed type fits the cells it was
 * drawn from. List cells are rewritten as JSON text by append_json_list.
 */
#include "import_columns.h"

#include "output.h"

#include <charconv>
#include <cmath>
#include <set>

namespace dalq_shell {

namespace {

struct TypeName {
  const char* name;
  ValueType type;
};
// Serves both directions, from a header's type to the enum and back to a name for messages.
// Unknown has no entry, so a header cannot ask for it.
constexpr TypeName kTypes[] = {
    {"int", ValueType::Int},         {"float", ValueType::Float},       {"bool", ValueType::Bool},
    {"string", ValueType::String},   {"date", ValueType::Date},         {"datetime", ValueType::DateTime},
    {"int[]", ValueType::IntList},   {"float[]", ValueType::FloatList}, {"string[]", ValueType::StringList},
};

// The match is exact and case matters, so "Int" names no type.
std::optional<ValueType> type_named(std::string_view name) {
  for (const TypeName& t : kTypes)
    if (name == t.name) return t.type;
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]digits, or with a fraction and/or an exponent for floats; no spaces,
// no words such as "nan" or "inf".
bool number_shape(std::string_view s, bool* has_point_or_exponent) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" do not.
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  bool frac = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = true;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    frac = true;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent needs digits of its own: "1e5" passes, "1e" and "1e+" do not.
    if (exp_digits == 0) return false;
  }
  *has_point_or_exponent = frac;
  return i == s.size();
}

// Only a is folded to lower case, so b must be passed in lower case already.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// ":START", ":START(Label)", optionally followed by ":type".
bool parse_end_column(std::string_view h, ImportColumn* c, std::string* err) {
  std::string_view rest;
  if (h.substr(0, 6) == ":START") {
    c->role = ColumnRole::Start;
    rest = h.substr(6);
  } else if (h.substr(0, 4) == ":END") {
    c->role = ColumnRole::End;
    rest = h.substr(4);
  } else {
    *err = "unknown column '" + std::string(h) + "' (a relationships file has :START, :END and properties)";
    return false;
  }
  if (!rest.empty() && rest.front() == '(') {
    const size_t close = rest.find(')');
    // A position of 1 means the parentheses are empty, as in ":START()".
    if (close == std::string_view::npos || close == 1) {
      *err = "column '" + std::string(h) + "': write the label as :START(Label)";
      return false;
    }
    c->label = std::string(rest.substr(1, close - 1));
    // What follows the label can only be a type: ":START(Person):int" leaves ":int" here.
    rest = rest.substr(close + 1);
  }
  if (!rest.empty()) {
    // Text without a leading ':' gives no type, so this also refuses a header such as ":STARTX",
    // whose prefix matched but which has "X" left over.
    const auto t = rest.front() == ':' ? type_named(rest.substr(1)) : std::nullopt;
    if (!t || *t == ValueType::IntList || *t == ValueType::FloatList || *t == ValueType::StringList) {
      *err = "column '" + std::string(h) + "': unknown type '" + std::string(rest.substr(rest.front() == ':')) +
             "' for a key (int, float, bool, string, date or datetime)";
      return false;
    }
    c->type = *t;
    c->typed = true;
  }
  return true;
}

}  // namespace

const char* value_type_name(ValueType t) {
  for (const TypeName& n : kTypes)
    if (n.type == t) return n.name;
  return "unknown";
}

// Stops at the first malformed column, and out then holds the columns before it. Bad_column
// follows the loop, and is one past the last index when a required end column is absent.
bool parse_header(const std::vector<std::string_view>& fields, bool relationships, std::vector<ImportColumn>* out,
                  std::string* err, size_t* bad_column) {
  out->clear();
  std::set<std::string> names;
  bool start = false;
  bool end = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    *bad_column = i;
    const std::string_view h = fields[i];
    ImportColumn c;
    c.header = std::string(h);
    // Applies to relationship files only. In other files a header such as ":START" goes through
    // the property rules below and fails there, as "START" is no type.
    if (relationships && !h.empty() && h.front() == ':') {
      if (!parse_end_column(h, &c, err)) return false;
      // Refers to the flag for this column's role, so one test and one assignment serve both ends.
      bool& seen = c.role == ColumnRole::Start ? start : end;
      if (seen) {
        *err = std::string("the header has two ") + (c.role == ColumnRole::Start ? ":START" : ":END") + " columns";
        return false;
      }
      seen = true;
      out->push_back(std::move(c));
      continue;
    }
    // name or name:type; the type follows the last ':' when it names one.
    std::string_view name = h;
    // Searching from the right lets a name contain colons: "a:b:int" is the property "a:b" of type
    // int. Such a name needs a type after it, because whatever follows the last colon must be one.
    const size_t colon = h.rfind(':');
    if (colon != std::string_view::npos) {
      const auto t = type_named(h.substr(colon + 1));
      if (!t) {
        *err = "column '" + std::string(h) + "': unknown type '" + std::string(h.substr(colon + 1)) +
               "' (int, float, bool, string, date, datetime, int[], float[] or string[])";
        return false;
      }
      c.type = *t;
      c.typed = true;
      name = h.substr(0, colon);
    }
    if (name.empty()) {
      *err = h.empty() ? "a column has no name" : "column '" + std::string(h) + "' has no name before its type";
      return false;
    }
    c.name = std::string(name);
    // Names are compared without their types, so "x" and "x:int" collide.
    if (!names.insert(c.name).second) {
      *err = "two columns name the property '" + c.name + "'";
      return false;
    }
    out->push_back(std::move(c));
  }
  if (relationships && (!start || !end)) {
    *bad_column = fields.size();
    *err = std::string("a relationships file needs the columns :START and :END; the header has no ") +
           (start ? ":END" : ":START");
    return false;
  }
  return true;
}

// Each flag starts true and can only turn false, so the order of the cells does not matter. Empty
// cells are passed over and rule nothing out.
void TypeGuess::add(std::string_view cell) {
  if (cell.empty()) return;
  any_ = true;
  bool frac = false;
  const bool number = number_shape(cell, &frac);
  int64_t i;
  // An integer too large for 64 bits is no float either: its digits would
  // be lost, and such columns are identifiers more often than quantities.
  const bool int_shaped = number && !frac;
  // For "12345678901234567890" the shape is an integer but read_int overflows, so fits is false
  // and both the integer and float flags fall. The column then ends as a string with its digits
  // intact.
  const bool fits = int_shaped && read_int(cell, &i);
  can_int_ = can_int_ && fits;
  // Integers that fit keep this flag true, so a column of "1" and "2.5" loses only the integer
  // flag and becomes a float.
  if (can_float_) {
    double v;
    can_float_ = number && (!int_shaped || fits) && read_float(cell, &v);
  }
  if (can_bool_) {
    bool v;
    can_bool_ = read_bool(cell, &v);
  }
}

ValueType TypeGuess::result() const {
  if (!any_) return ValueType::Unknown;
  // Integer has to be tested before float, because a column of whole numbers satisfies both.
  // Numbers and booleans exclude each other, so "1" mixed with "true" ends as a string.
  if (can_int_) return ValueType::Int;
  if (can_float_) return ValueType::Float;
  if (can_bool_) return ValueType::Bool;
  return ValueType::String;
}

bool read_int(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  // from_chars takes no leading '+', which is why it was removed above. The end pointer must reach
  // the end of the cell, so "12x" fails, and a value beyond 64 bits fails through ec.
  const auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool read_float(std::string_view s, double* out) {
  bool frac = false;
  // The shape test comes first because from_chars would also accept words such as "inf" and "nan".
  // It also guarantees at least one digit, so s.front() below is valid.
  if (!number_shape(s, &frac)) return false;
  if (s.front() == '+') s.remove_prefix(1);
  const auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Out of range (1e400) is no float we can store.
  return res.ec == std::errc() && res.ptr == s.data() + s.size() && std::isfinite(*out);
}

bool read_bool(std::string_view s, bool* out) {
  if (ascii_iequals(s, "true")) {
    *out = true;
    return true;
  }
  if (ascii_iequals(s, "false")) {
    *out = false;
    return true;
  }
  return false;
}

// Splits "1;2;3" into [1,2,3]. An empty cell is one empty element, giving [""] for a string list
// and an error for the numeric kinds. On failure out keeps the '[' and the elements written so
// far, so the caller must not use it as a list.
bool append_json_list(std::string& out, std::string_view cell, ValueType list_type, std::string* err) {
  out += '[';
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t semi = cell.find(';', start);
    const std::string_view item = cell.substr(start, semi == std::string_view::npos ? semi : semi - start);
    if (!first) out += ',';
    if (list_type == ValueType::StringList) {
      append_json_string(out, item);
    } else if (list_type == ValueType::IntList) {
      int64_t v;
      if (!read_int(item, &v)) {
        *err = "'" + std::string(item) + "' in the list is not an integer";
        return false;
      }
      // Writing the parsed value instead of the cell's text keeps the JSON valid: "+007" becomes
      // 7.
      out += std::to_string(v);
    } else {
      double v;
      if (!read_float(item, &v)) {
        *err = "'" + std::string(item) + "' in the list is not a number";
        return false;
      }
      // Floats are written by the shared cell formatter, wrapped in a temporary cell, and not
      // copied as typed, since forms such as ".5" are not JSON.
      DalqCell c{};
      c.type = DALQ_CELL_FLOAT;
      c.float_value = v;
      append_cell_text(out, c);
    }
    if (semi == std::string_view::npos) break;
    // After a trailing ';' start equals the cell's size, which substr allows, so "a;" gives a last
    // empty element.
    start = semi + 1;
  }
  out += ']';
  return true;
}

}  // namespace dalq_shell
