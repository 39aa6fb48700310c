// The columns of an import file: what its header names, the type of each
// column (written in the header or read from the cells) and the conversion
// of a cell to the value that is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dalq_shell {

enum class ValueType { Unknown, Int, Float, Bool, String, Date, DateTime, IntList, FloatList, StringList };

const char* value_type_name(ValueType t);

enum class ColumnRole { Property, Start, End };

struct ImportColumn {
  std::string header;  // as written
  std::string name;    // the property name (empty for :START and :END)
  ColumnRole role = ColumnRole::Property;
  std::string label;   // the label of :START(Label) and :END(Label)
  ValueType type = ValueType::Unknown;  // Unknown until read from the cells
  bool typed = false;  // the header gave the type
  bool has_values = true;  // false when every cell of the column is empty
};

// Reads a header row; false with *err (and *bad_column, 0-based) set when a
// column is malformed. Relationship files must have :START and :END.
bool parse_header(const std::vector<std::string_view>& fields, bool relationships, std::vector<ImportColumn>* out,
                  std::string* err, size_t* bad_column);

// What the cells of an untyped column turned out to hold.
class TypeGuess {
 public:
  void add(std::string_view cell);
  bool settled_as_text() const { return !can_int_ && !can_float_ && !can_bool_; }
  // Unknown when every cell was empty.
  ValueType result() const;

 private:
  bool any_ = false;
  bool can_int_ = true;
  bool can_float_ = true;
  bool can_bool_ = true;
};

// Cell readers; false when the cell is not of the kind.
bool read_int(std::string_view s, int64_t* out);
bool read_float(std::string_view s, double* out);
bool read_bool(std::string_view s, bool* out);

// Appends the JSON list a list cell holds (elements split on ';'); false
// with *err set when an element is not of the list's kind.
bool append_json_list(std::string& out, std::string_view cell, ValueType list_type, std::string* err);

}  // namespace dalq_shell
