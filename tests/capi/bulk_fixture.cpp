// The out-of-line helpers of the row-driven write tests (bulk_fixture.h).
#include "capi/bulk_fixture.h"

namespace capi_test {

// Rows print in order and an empty array gives "[]". Keys follow the JSON object's own order, so
// {"s": "x", "d": [1.5, "a"]} comes out as {d: [1.5,"a"], s: 'x'}: only a top-level string gets
// single quotes, the rest is its JSON dump.
std::string cypher_list(const nlohmann::json& rows) {
  std::string out = "[";
  for (const auto& row : rows) {
    // The opening bracket makes the size 1, so a longer text means a row came before.
    out += out.size() > 1 ? ", {" : "{";
    bool first = true;
    for (const auto& [k, v] : row.items()) {
      out += (first ? "" : ", ") + k + ": " + (v.is_string() ? "'" + v.get<std::string>() + "'" : v.dump());
      first = false;
    }
    out += "}";
  }
  return out + "]";
}

void bind_json_rows(DalqDatabase* db, const char* name, const std::vector<std::string>& columns,
                    const nlohmann::json& rows) {
  std::vector<DalqStrView> views;
  for (const std::string& c : columns) views.push_back({reinterpret_cast<const uint8_t*>(c.data()), c.size()});
  std::vector<std::string> texts;
  // One slot per cell is the most that can be needed. Cells point into these strings, and a
  // reallocation would leave those pointers dangling.
  texts.reserve(rows.size() * columns.size());
  std::vector<DalqCell> cells;
  for (const auto& row : rows)
    for (const std::string& c : columns) {
      // A null or missing key enters no branch below and leaves the cell zeroed.
      DalqCell cell{};
      const nlohmann::json v = row.contains(c) ? row[c] : nlohmann::json();
      if (v.is_string() || v.is_structured()) {
        texts.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        cell.type = v.is_string() ? DALQ_CELL_TEXT : DALQ_CELL_JSON;
        cell.data = reinterpret_cast<const uint8_t*>(texts.back().data());
        cell.len = texts.back().size();
      } else if (v.is_boolean()) {
        cell.type = DALQ_CELL_BOOL;
        // 1 and 1.0 part ways here: the first is an INT cell, the second a FLOAT one.
        cell.int_value = v.get<bool>() ? 1 : 0;
      } else if (v.is_number_integer()) {
        cell.type = DALQ_CELL_INT;
        cell.int_value = v.get<int64_t>();
      } else if (v.is_number_float()) {
        cell.type = DALQ_CELL_FLOAT;
        cell.float_value = v.get<double>();
      }
      cells.push_back(cell);
    }
  char* err = nullptr;
  // Cells lie row by row, each row in column order.
  ASSERT_EQ(dalq_bind_cells(db, name, views.data(), views.size(), cells.data(), rows.size(), &err), DALQ_OK)
      << take_err(err);
}

void bind_json_rows(DalqDatabase* db, const char* name, const nlohmann::json& rows) {
  std::vector<std::string> columns;
  // Needs at least one row. A key that first appears in a later row gets no column.
  for (const auto& [k, v] : rows.front().items()) columns.push_back(k);
  bind_json_rows(db, name, columns, rows);
}

DalqQueryParams* rows_param(const nlohmann::json& rows) {
  DalqQueryParams* params = dalq_query_params_new();
  const std::string j = rows.dump();
  EXPECT_EQ(dalq_query_params_set_json(params, reinterpret_cast<const uint8_t*>("rows"), 4,
                                       reinterpret_cast<const uint8_t*>(j.data()), j.size(), nullptr),
            DALQ_OK);
  return params;
}

bool plan_on_fast_path(const std::string& plan) {
  // An error text holds no "== STEP" either, and would pass below for a native step.
  if (plan.rfind("error: ", 0) == 0) return false;
  return plan.find("__dalq_bulk_") != std::string::npos || plan.find("__dalq_detach_delete_") != std::string::npos ||
         plan.find("== STEP") == std::string::npos;
}

}  // namespace capi_test
