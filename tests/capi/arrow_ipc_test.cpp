// Result tables written as Arrow IPC files: column types inferred from the
// values, read back by our own reader (binding the file) and by an outside
// reader (the apache-arrow npm package, when npm is on the machine); IPC
// files as bound input; malformed files refused.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "capi/write_fixture.h"

namespace capi_test {
namespace arrow_ipc_test {
namespace {

using nlohmann::json;

struct Column {
  const char* name;
  const char* type;  // Int64, Float64, Boolean, LargeUtf8
  json values;       // Int64 as decimal strings; non-finite Float64 as "NaN", "inf", "-inf"
};

struct Case {
  const char* cypher;
  std::vector<Column> columns;
};

json int_texts(int from, int to, int step = 1) {
  json out = json::array();
  for (int i = from; i <= to; i += step) out.push_back(std::to_string(i));
  return out;
}

// The cases: the mixes of values the writer must type, and a wider table
// whose validity bitmaps and offsets span many bytes.
std::vector<Case> cases() {
  json wide_i = int_texts(1, 300), wide_h = json::array(), wide_s = json::array(), wide_e = json::array(),
       wide_n = json::array();
  for (int i = 1; i <= 300; ++i) {
    wide_h.push_back(i * 0.5);
    wide_s.push_back(std::string(static_cast<size_t>(i % 5), 'x') + "é" + std::to_string(i));
    wide_e.push_back(i % 2 == 0);
    wide_n.push_back(i % 7 == 0 ? json(nullptr) : json(std::to_string(i)));
  }
  return {
      {"UNWIND [1, 2.5, 3] AS x RETURN x", {{"x", "Float64", json::parse("[1.0, 2.5, 3.0]")}}},
      {"UNWIND [1.0, 2] AS x RETURN x", {{"x", "Int64", json::parse(R"(["1", "2"])")}}},
      // An integral double outside the Int64 range stays a double.
      {"UNWIND [1e20, 2] AS x RETURN x", {{"x", "Float64", json::parse("[1e20, 2.0]")}}},
      {"UNWIND [2, 1e20] AS x RETURN x", {{"x", "Float64", json::parse("[2.0, 1e20]")}}},
      {"RETURN 2.0 ^ 63 AS x", {{"x", "Float64", json::parse("[9223372036854775808.0]")}}},
      {"RETURN -(2.0 ^ 63) AS x", {{"x", "Int64", json::parse(R"(["-9223372036854775808"])")}}},
      {"UNWIND [0.0] AS z UNWIND [z / z, 1, 1.0 / z] AS x RETURN x", {{"x", "Float64", json::parse(R"(["NaN", 1.0, "inf"])")}}},
      {"UNWIND [1, true] AS x RETURN x", {{"x", "LargeUtf8", json::parse(R"(["1", "true"])")}}},
      {"UNWIND [true, 2.5] AS x RETURN x", {{"x", "LargeUtf8", json::parse(R"(["true", "2.5"])")}}},
      {"UNWIND [null, null, 'x'] AS x RETURN x", {{"x", "LargeUtf8", json::parse(R"([null, null, "x"])")}}},
      {"UNWIND [null, 1, 'a'] AS x RETURN x", {{"x", "LargeUtf8", json::parse(R"([null, "1", "a"])")}}},
      {"UNWIND [null, null] AS x RETURN x", {{"x", "LargeUtf8", json::parse("[null, null]")}}},
      {"UNWIND [true, null, false] AS x RETURN x", {{"x", "Boolean", json::parse("[true, null, false]")}}},
      {"RETURN [1, 2] AS l, {a: 'b'} AS m",
       {{"l", "LargeUtf8", json::parse(R"(["[1,2]"])")}, {"m", "LargeUtf8", json::parse(R"(["{\"a\":\"b\"}"])")}}},
      {"UNWIND range(1, 300) AS i RETURN i, i * 0.5 AS h, "
       "substring('xxxx', 0, i % 5) + 'é' + toString(i) AS s, i % 2 = 0 AS e, "
       "CASE WHEN i % 7 = 0 THEN null ELSE i END AS n",
       {{"i", "Int64", wide_i},
        {"h", "Float64", wide_h},
        {"s", "LargeUtf8", wide_s},
        {"e", "Boolean", wide_e},
        {"n", "Int64", wide_n}}},
  };
}

class ArrowIpc : public WriteDb {
 protected:
  // The IPC file of a text's one result table; "" on failure (reported).
  std::string ipc_of(const std::string& cypher, const DalqExecOptions* opts = nullptr) {
    DalqResultTable* t = nullptr;
    char* err = nullptr;
    if (dalq_exec_one_with_options(db_, cypher.c_str(), opts, &t, &err) != DALQ_OK) {
      ADD_FAILURE() << cypher << ": " << take_err(err);
      return {};
    }
    uint8_t* p = nullptr;
    size_t len = 0;
    std::string out;
    if (dalq_table_ipc_file_malloc(t, &p, &len, &err) == DALQ_OK) {
      out.assign(reinterpret_cast<const char*>(p), len);
      dalq_free(p, len);
    } else {
      ADD_FAILURE() << cypher << ": " << take_err(err);
    }
    dalq_table_close(t);
    return out;
  }

  std::string bind_ipc(const char* name, const std::string& bytes) {
    char* err = nullptr;
    if (dalq_bind_arrow_ipc(db_, name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &err) ==
        DALQ_OK)
      return {};
    return take_err(err);
  }

  // What reading a column's value back gives: numbers as numbers; NaN is
  // stored as null by SQLite and the infinities have no JSON form.
  static json as_read(const Column& c, const json& v) {
    if (v.is_null()) return v;
    if (std::string(c.type) == "Int64") return std::stoll(v.get<std::string>());
    if (v.is_string() && std::string(c.type) == "Float64") return nullptr;
    return v;
  }
};
DALQ_WRITE_SUITE(ArrowIpc);

TEST_P(ArrowIpc, WrittenTablesReadBackThroughBind) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.cypher);
    const std::string file = ipc_of(c.cypher);
    ASSERT_EQ(bind_ipc("t", file), "");
    std::string ret = "UNWIND BIND('t') AS r RETURN ";
    for (size_t i = 0; i < c.columns.size(); ++i) ret += std::string(i ? ", " : "") + "r." + c.columns[i].name;
    json expected = json::array();
    for (size_t r = 0; r < c.columns[0].values.size(); ++r) {
      json row = json::array();
      for (const Column& col : c.columns) row.push_back(as_read(col, col.values[r]));
      expected.push_back(row);
    }
    EXPECT_EQ(rows(ret), expected);
  }
}

TEST_P(ArrowIpc, LengthCopyAndRowLimit) {
  DalqResultTable* t = nullptr;
  char* err = nullptr;
  ASSERT_EQ(dalq_exec_one(db_, "UNWIND range(1, 5) AS i RETURN i, toString(i) AS s", &t, &err), DALQ_OK);
  size_t len = 0;
  ASSERT_EQ(dalq_table_ipc_file_len(t, &len, &err), DALQ_OK) << take_err(err);
  std::string buf(len, '\0');
  size_t written = 0;
  ASSERT_EQ(dalq_table_ipc_file_write(t, reinterpret_cast<uint8_t*>(buf.data()), len, &written, &err), DALQ_OK);
  EXPECT_EQ(written, len);
  EXPECT_EQ(dalq_table_ipc_file_write(t, reinterpret_cast<uint8_t*>(buf.data()), len - 1, &written, &err),
            DALQ_ESTATE);
  take_err(err);
  uint8_t* p = nullptr;
  size_t plen = 0;
  ASSERT_EQ(dalq_table_ipc_file_malloc(t, &p, &plen, &err), DALQ_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), plen), buf);
  dalq_free(p, plen);
  dalq_table_close(t);
  EXPECT_EQ(dalq_table_ipc_file_len(nullptr, &len, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null argument");

  // A row limit of 0: the schema and one batch of no rows.
  DalqExecOptions zero{1, 0, nullptr, 0};
  const std::string empty = ipc_of("UNWIND range(1, 5) AS i RETURN i", &zero);
  ASSERT_EQ(bind_ipc("e", empty), "");
  EXPECT_EQ(rows("UNWIND BIND('e') AS r RETURN count(*)"), json::parse("[[0]]"));
}

TEST_P(ArrowIpc, CreateFromAnIpcFile) {
  const std::string file =
      ipc_of("UNWIND range(1, 50) AS i RETURN 'p' + toString(i) AS name, i AS age, i % 3 = 0 AS flag");
  ASSERT_EQ(bind_ipc("people", file), "");
  ASSERT_EQ(run("UNWIND BIND('people') AS r CREATE (:P {name: r.name, age: r.age, flag: r.flag})"), "");
  EXPECT_EQ(rows("MATCH (n:P) RETURN count(*), sum(n.age), min(n.name)"), json::parse(R"([[50, 1275, "p1"]])"));
  EXPECT_EQ(rows("MATCH (n:P {flag: true}) RETURN count(*)"), json::parse("[[16]]"));
  // In a transaction too; its table goes with it.
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_bind_arrow_ipc(tx, "more", reinterpret_cast<const uint8_t*>(file.data()), file.size(), &err),
            DALQ_OK)
      << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "UNWIND BIND('more') AS r CREATE (:Q {name: r.name})", &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(rows("MATCH (n:Q) RETURN count(*)"), json::parse("[[50]]"));
}

// Every prefix and many single-byte corruptions of a valid file: each is
// either refused with a message or binds a table whose every cell reads
// (with a value or an error), never a crash or a read outside the file.
TEST_P(ArrowIpc, TruncatedAndCorruptedFilesAreRefused) {
  const std::string file =
      ipc_of("UNWIND range(1, 20) AS i RETURN i, i * 0.5 AS h, toString(i) AS s, i % 2 = 0 AS e, "
             "CASE WHEN i % 3 = 0 THEN null ELSE 'v' END AS n");
  ASSERT_FALSE(file.empty());
  char* err = nullptr;
  for (size_t n = 1; n < file.size(); ++n) {
    std::string cut = file.substr(0, n);
    EXPECT_EQ(dalq_bind_arrow_ipc(db_, "t", reinterpret_cast<const uint8_t*>(cut.data()), n, &err), DALQ_EERR)
        << n;
    const std::string e = take_err(err);
    EXPECT_EQ(e.rfind("failed to read Arrow IPC", 0), 0u) << n << ": " << e;
  }
  int refused = 0, bound = 0;
  for (size_t at = 0; at < file.size(); ++at) {
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      std::string bad = file;
      bad[at] = static_cast<char>(bad[at] ^ x);
      if (dalq_bind_arrow_ipc(db_, "c", reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &err) !=
          DALQ_OK) {
        const std::string e = take_err(err);
        EXPECT_FALSE(e.empty());
        ++refused;
        continue;
      }
      ++bound;
      // Reading every cell must not crash; a conversion error is fine.
      DalqResultTable* t = nullptr;
      if (dalq_exec_one(db_, "UNWIND BIND('c') AS r RETURN r.i, r.h, r.s, r.e, r.n", &t, &err) == DALQ_OK) {
        uint8_t* p = nullptr;
        size_t len = 0;
        if (dalq_table_json_rows_malloc(t, 1, &p, &len, &err) == DALQ_OK) dalq_free(p, len);
        else take_err(err);
        dalq_table_close(t);
      } else {
        take_err(err);
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(bound, 0);  // flips inside values leave a valid file
}

// The outside reader: every case's file read by apache-arrow, types and
// values compared there.
TEST_P(ArrowIpc, OutsideReaderReadsEveryFile) {
#if !defined(DALQ_NODE) || !defined(DALQ_NPM_MODULES)
  GTEST_SKIP() << "npm is not on this machine: the apache-arrow read-back test does not run";
#else
  if (!std::filesystem::exists(std::string(DALQ_NPM_MODULES) + "/apache-arrow/package.json"))
    FAIL() << "npm is present but the apache-arrow package is not installed in " << DALQ_NPM_MODULES
           << " (re-run cmake with network access to the npm registry)";
  const std::string dir = std::string(test_tmpdir()) + "/arrow_js_" + std::to_string(::getpid()) +
                          (GetParam() ? "_off" : "_unset");
  std::filesystem::create_directories(dir);
  json list = json::array();
  int n = 0;
  for (const Case& c : cases()) {
    const std::string path = dir + "/case" + std::to_string(n++) + ".arrow";
    std::ofstream(path, std::ios::binary) << ipc_of(c.cypher);
    json cols = json::array();
    for (const Column& col : c.columns) cols.push_back({{"name", col.name}, {"type", col.type}, {"values", col.values}});
    list.push_back({{"file", path}, {"columns", cols}});
  }
  // A table with no rows (row limit 0) is all LargeUtf8.
  DalqExecOptions zero{1, 0, nullptr, 0};
  const std::string empty_path = dir + "/empty.arrow";
  std::ofstream(empty_path, std::ios::binary) << ipc_of("RETURN 1 AS a, 'x' AS b", &zero);
  list.push_back({{"file", empty_path},
                  {"columns", json::parse(R"([{"name":"a","type":"LargeUtf8","values":[]},
                                              {"name":"b","type":"LargeUtf8","values":[]}])")}});
  const std::string cases_path = dir + "/cases.json";
  std::ofstream(cases_path) << list.dump();
  const std::string cmd = std::string("\"") + DALQ_NODE + "\" \"" + DALQ_JS_READER + "\" \"" + DALQ_NPM_MODULES +
                          "\" \"" + cases_path + "\" 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t k = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, k);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace
}  // namespace arrow_ipc_test
}  // namespace capi_test
