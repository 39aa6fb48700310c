// Fuzz target: query parameters from the host, then statements that read
// them. The input is text, one line per parameter:
//   j NAME JSON      dalq_query_params_set_json
//   t NAME TEXT      dalq_query_params_set_text
//   i NAME INTEGER   dalq_query_params_set_i64
//   f NAME NUMBER    dalq_query_params_set_f64
//   b NAME 0|1       dalq_query_params_set_bool
//   n NAME           dalq_query_params_set_null
//   m NAME JSON      dalq_query_params_set_row_maps      } from a JSON array of
//   c NAME JSON      ..._set_row_map_columns             } objects; a string
//   p NAME JSON      ..._set_row_map_packed_columns_u8_u32 } "~Kpayload" is a
//                                                          cell of type code K
// Every other line is Cypher; the lines together form one statement text.
// Without one, a few statements read each parameter set.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using nlohmann::json;

// The pointer is borrowed: it holds only while the string lives and is not changed or moved.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The name and value are raw bytes cut from an input line, so either may be empty, hold a NUL or
// not be UTF-8.
struct Param {
  char code;
  std::string name;
  std::string value;
};

// A cell for one JSON value; strings "~K..." give a cell of raw type code K.
DalqCell cell_of(const json& v, std::vector<std::string>& payloads) {
  DalqCell c{};
  // Keeps the bytes alive in payloads and points the cell at them. Short strings store their bytes
  // inside the string object, so a reallocation of payloads would leave the pointers of earlier
  // cells dangling; the caller has to reserve room first.
  auto bytes = [&](std::string s) {
    payloads.push_back(std::move(s));
    c.data = u8(payloads.back());
    c.len = payloads.back().size();
  };
  if (v.is_null()) {
    c.type = DALQ_CELL_NULL;
  } else if (v.is_boolean()) {
    c.type = DALQ_CELL_BOOL;
    c.int_value = v.get<bool>();
  } else if (v.is_number_integer()) {
    c.type = DALQ_CELL_INT;
    // The parser keeps non-negative integers unsigned, so a value above the signed range wraps:
    // 18446744073709551615 becomes -1.
    c.int_value = v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
  } else if (v.is_number_float()) {
    c.type = DALQ_CELL_FLOAT;
    c.float_value = v.get<double>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // "~3abc" gives type code 3 with the payload "abc", while a lone "~" stays plain text. The
    // character after the tilde need not be a digit: "~z" gives 74, so codes outside the known
    // cell types are reached too.
    if (s.size() >= 2 && s[0] == '~') {
      c.type = s[1] - '0';
      bytes(s.substr(2));
    } else {
      c.type = DALQ_CELL_TEXT;
      bytes(s);
    }
  } else {
    c.type = DALQ_CELL_JSON;
    bytes(v.dump());
  }
  return c;
}

void set_row_maps(DalqQueryParams* params, const Param& p) {
  json doc = json::parse(p.value, nullptr, false);
  // Malformed JSON comes back as a discarded value instead of an exception. It and anything but an
  // array end here, before a setter is called.
  if (doc.is_discarded() || !doc.is_array()) return;
  const size_t rows = doc.size();
  // The columns are the union of the keys of all rows, sorted and without duplicates: [{"b": 1},
  // {"a": 2, "b": 3}] gives a, b. A row that is no object adds no key but still counts in rows.
  std::set<std::string> keyset;
  for (const auto& row : doc)
    if (row.is_object())
      for (const auto& [k, v] : row.items()) keyset.insert(k);
  const std::vector<std::string> columns(keyset.begin(), keyset.end());
  std::vector<std::string> payloads;
  // One payload at most per row and column, so this reservation rules out a reallocation while
  // cells point into payloads.
  payloads.reserve(rows * columns.size() + 1);
  char* err = nullptr;
  int rc;
  if (p.code == 'm') {
    // The sparse form: an entry carries its row number, and a missing key simply has no entry. The
    // key pointers lead into doc, which must outlive the setter call.
    std::vector<DalqRowMapEntry> entries;
    for (size_t r = 0; r < rows; ++r)
      if (doc[r].is_object())
        for (const auto& [k, v] : doc[r].items())
          entries.push_back({r, reinterpret_cast<const uint8_t*>(k.data()), k.size(), cell_of(v, payloads)});
    rc = dalq_query_params_set_row_maps(params, u8(p.name), p.name.size(), rows, entries.data(), entries.size(), &err);
    dalq_fuzz::check_status("dalq_query_params_set_row_maps", rc, err);
    return;
  }
  std::vector<DalqStrView> cols;
  for (const auto& k : columns) cols.push_back({u8(k), k.size()});
  std::vector<DalqCell> cells(rows * columns.size());
  // Cells lie row by row, at r * columns + c, and this mask tells a missing key from an explicit
  // null. For [{"a": 1}, {"b": null}] it reads 1, 0, 0, 1.
  std::vector<uint8_t> present(cells.size(), 0);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < columns.size(); ++c)
      if (doc[r].is_object() && doc[r].contains(columns[c])) {
        cells[r * columns.size() + c] = cell_of(doc[r][columns[c]], payloads);
        present[r * columns.size() + c] = 1;
      }
  if (p.code == 'c') {
    rc = dalq_query_params_set_row_map_columns(params, u8(p.name), p.name.size(), rows, cols.data(), cols.size(),
                                               cells.data(), present.data(), &err);
    dalq_fuzz::check_status("dalq_query_params_set_row_map_columns", rc, err);
    return;
  }
  // Packed: every payload in one pool.
  std::vector<uint8_t> types(cells.size());
  std::vector<int64_t> ints(cells.size());
  std::vector<double> floats(cells.size());
  std::vector<uint32_t> offsets(cells.size()), lengths(cells.size());
  std::string pool;
  for (size_t k = 0; k < cells.size(); ++k) {
    // Packing narrows the code to one byte, so a negative code wraps: "~ " gives -16, which
    // becomes 240.
    types[k] = static_cast<uint8_t>(cells[k].type);
    ints[k] = cells[k].int_value;
    floats[k] = cells[k].float_value;
    // A cell without payload takes the current end of the pool and length 0. Payloads "ab", none,
    // "cde" give offsets 0, 2, 2 and lengths 2, 0, 3.
    offsets[k] = static_cast<uint32_t>(pool.size());
    lengths[k] = static_cast<uint32_t>(cells[k].len);
    if (cells[k].len) pool.append(reinterpret_cast<const char*>(cells[k].data), cells[k].len);
  }
  rc = dalq_query_params_set_row_map_packed_columns_u8_u32(
      params, u8(p.name), p.name.size(), rows, cols.data(), cols.size(), types.data(), ints.data(), floats.data(),
      offsets.data(), lengths.data(), reinterpret_cast<const uint8_t*>(pool.data()), pool.size(), present.data(),
      &err);
  dalq_fuzz::check_status("dalq_query_params_set_row_map_packed_columns_u8_u32", rc, err);
}

// Returns whether the parameter is now set.
bool set_param(DalqQueryParams* params, const Param& p) {
  char* err = nullptr;
  int rc = DALQ_EARG;
  const uint8_t* name = u8(p.name);
  const size_t len = p.name.size();
  switch (p.code) {
    case 'j':
      rc = dalq_query_params_set_json(params, name, len, u8(p.value), p.value.size(), &err);
      // The check runs one way: taking what the JSON library rejects is a finding, refusing what
      // it accepts is not.
      if (rc == DALQ_OK && !json::accept(p.value)) dalq_fuzz::finding("dalq_query_params_set_json", "took non-JSON");
      break;
    case 't':
      rc = dalq_query_params_set_text(params, name, len, u8(p.value), p.value.size(), &err);
      if (rc == DALQ_OK && !dalq_fuzz::valid_utf8(p.value))
        dalq_fuzz::finding("dalq_query_params_set_text", "took text that is not UTF-8");
      break;
    // strtoll clamps on overflow and gives 0 for text without a number, so any value yields a
    // call.
    case 'i': rc = dalq_query_params_set_i64(params, name, len, std::strtoll(p.value.c_str(), nullptr, 10), &err); break;
    // strtod also reads "nan" and "inf", so non-finite numbers reach the setter.
    case 'f': rc = dalq_query_params_set_f64(params, name, len, std::strtod(p.value.c_str(), nullptr), &err); break;
    case 'b': rc = dalq_query_params_set_bool(params, name, len, std::atoi(p.value.c_str()), &err); break;
    case 'n': rc = dalq_query_params_set_null(params, name, len, &err); break;
    case 'm':
    case 'c':
    // Row maps check their own status and skip the name check below.
    case 'p': set_row_maps(params, p); return true;
    // Reached by a line that begins with a NUL and a space, since strchr also matches the
    // terminator of its list.
    default: return false;
  }
  rc = dalq_fuzz::check_status("query parameter setter", rc, err);
  // A setter may refuse its input only as a bad argument or bad encoding; another failure status
  // is a finding.
  if (rc != DALQ_OK && rc != DALQ_EARG && rc != DALQ_EUTF)
    dalq_fuzz::finding("query parameter setter", "unexpected status " + std::to_string(rc));
  if (rc == DALQ_OK && (p.name.empty() || p.name[0] == '$' || !dalq_fuzz::valid_utf8(p.name)))
    dalq_fuzz::finding("query parameter setter", "took a bad name");
  return rc == DALQ_OK;
}

// `name` with backticks doubled, as Cypher escapes them.
std::string quoted(const std::string& name) {
  std::string out = "`";
  for (char ch : name) {
    out += ch;
    if (ch == '`') out += '`';
  }
  return out + "`";
}

// Asks which columns of a row-map parameter the statement needs. It passes only the text and the
// name, so no value has to be set. Output must come with success and be a JSON array; success
// without output is accepted.
void required_columns(const std::string& cypher, const std::string& name) {
  char* out = nullptr;
  char* err = nullptr;
  int rc = dalq_query_param_row_map_required_columns(u8(cypher), cypher.size(), u8(name), name.size(), &out, &err);
  dalq_fuzz::check_status("dalq_query_param_row_map_required_columns", rc, err);
  if (out) {
    if (rc != DALQ_OK) dalq_fuzz::finding("dalq_query_param_row_map_required_columns", "output with a failure");
    json cols = json::parse(out, nullptr, false);
    if (cols.is_discarded() || !cols.is_array())
      dalq_fuzz::finding("dalq_query_param_row_map_required_columns", "not a JSON array");
    dalq_string_free(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<Param> params;
  std::string cypher;
  size_t at = 0;
  // The bound is inclusive, so the empty rest after a final newline is still visited; at then
  // passes the size and the loop ends.
  while (at <= input.size()) {
    size_t nl = input.find('\n', at);
    if (nl == std::string::npos) nl = input.size();
    const std::string line = input.substr(at, nl - at);
    at = nl + 1;
    if (line.size() >= 2 && line[1] == ' ' && std::strchr("jtifbnmcp", line[0])) {
      // The name ends at the second space and the rest is the value, spaces included: "j a [1, 2]"
      // gives "a" and "[1, 2]". Two spaces after the code give an empty name, and without a second
      // space the value is empty.
      const size_t sp = line.find(' ', 2);
      Param p{line[0], line.substr(2, sp == std::string::npos ? std::string::npos : sp - 2),
              sp == std::string::npos ? std::string() : line.substr(sp + 1)};
      params.push_back(std::move(p));
    } else if (!line.empty()) {
      cypher += line;
      cypher += '\n';
    }
  }
  // Text that begins with a NUL becomes empty here, and the built-in statements run instead.
  cypher.resize(std::strlen(cypher.c_str()));

  dalq_fuzz::MemoryDb db;
  DalqQueryParams* map = dalq_query_params_new();
  std::vector<std::string> names;
  for (const auto& p : params)
    if (set_param(map, p)) names.push_back(p.name);

  dalq_fuzz::RunOptions opts;
  opts.params = map;
  opts.deterministic = cypher.find("rand") == std::string::npos;
  std::vector<std::string> statements;
  if (!cypher.empty()) {
    statements.push_back(cypher);
  } else {
    for (const auto& n : names) {
      // Such a name can be set by pointer and length, but would cut short a statement text that
      // ends at its first NUL.
      if (n.find('\0') != std::string::npos) continue;
      const std::string q = "$" + quoted(n);
      // These read the value whole, as a list, by its fields, as a stored property, as the source
      // of a write and in a comparison.
      statements.push_back("RETURN " + q + " AS v");
      statements.push_back("UNWIND " + q + " AS r RETURN r");
      statements.push_back("UNWIND " + q + " AS r RETURN r.id, r.name ORDER BY r.id");
      statements.push_back("CREATE (n:P {v: " + q + "}) RETURN n.v");
      statements.push_back("UNWIND " + q + " AS r CREATE (n:Q {id: r.id}) RETURN count(n)");
      statements.push_back("CREATE (:P {v: 1}) WITH 1 AS one MATCH (n:P) WHERE n.v = " + q + " RETURN count(*)");
    }
  }
  for (const auto& s : statements) {
    dalq_fuzz::run_and_read(db.get(), s, opts);
    // Every name is tried against every statement, also names the statement does not mention.
    for (const auto& n : names) required_columns(s, n);
  }
  // opts holds this pointer, so it is freed only after the last statement has run.
  dalq_query_params_free(map);
  return 0;
}
