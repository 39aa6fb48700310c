// Helpers of the vector index tests: a file database with its catalog
// readable from a second connection, statements with a vector parameter, and
// a host embedder whose behaviour a test sets.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "capi_fixtures.h"

namespace capi_test {

class VectorDbTest : public ::testing::Test {
 public:
  VectorDbTest() : path_("vector") {}
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  void open() {
    char* err = nullptr;
    ASSERT_EQ(dalq_open(path_.c_str(), &db_, &err), DALQ_OK) << take_err(err);
  }
  void close() {
    if (db_) dalq_close(db_);
    db_ = nullptr;
  }
  void reopen() {
    close();
    open();
  }

  // "" on success, else the error text.
  std::string run(const std::string& cypher, DalqQueryParams* params = nullptr) {
    char* err = nullptr;
    DalqExecOptions o{};
    o.params = params;
    const int rc = dalq_run_with_options(db_, cypher.c_str(), &o, &err);
    return rc == DALQ_OK ? std::string() : take_err(err);
  }
  void write(const std::string& cypher, DalqQueryParams* params = nullptr) {
    const std::string e = run(cypher, params);
    ASSERT_EQ(e, "") << cypher;
  }
  // The rows as JSON, or "error: " and the message.
  nlohmann::json rows(const std::string& cypher, DalqQueryParams* params = nullptr) {
    char* err = nullptr;
    DalqExecOptions o{};
    o.params = params;
    DalqResultTable* t = nullptr;
    if (dalq_exec_one_with_options(db_, cypher.c_str(), &o, &t, &err) != DALQ_OK) return "error: " + take_err(err);
    return table_rows_json(t);
  }
  // The text of the error a statement fails with ("" when it succeeds).
  std::string error_of(const std::string& cypher, DalqQueryParams* params = nullptr) {
    const nlohmann::json r = rows(cypher, params);
    if (r.is_string() && r.get<std::string>().rfind("error: ", 0) == 0) return r.get<std::string>().substr(7);
    return "";
  }

  // A catalog column of an index, read through a second connection.
  std::string catalog(const std::string& index, const std::string& column) {
    RawDb raw(path_.str());
    return raw.text_value("SELECT " + column + " FROM dalq_vector_index_catalog WHERE index_name = '" + index + "'");
  }
  int64_t count(const std::string& sql) {
    RawDb raw(path_.str());
    return raw.int_value(sql);
  }
  std::string vector_root() const { return path_.str() + ".dalq-vector"; }
  // The directory of an index: the hexadecimal of its name.
  std::string index_dir(const std::string& name) const {
    std::string hex;
    char buf[3];
    for (unsigned char c : name) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      hex += buf;
    }
    return vector_root() + "/" + hex;
  }
  std::vector<std::string> sidecar_files(const std::string& name) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(index_dir(name), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchPath path_;
  DalqDatabase* db_ = nullptr;
};

// A parameter set holding one JSON value under a name.
class JsonParams {
 public:
  JsonParams() : p_(dalq_query_params_new()) {}
  ~JsonParams() { dalq_query_params_free(p_); }
  JsonParams& set(const std::string& name, const nlohmann::json& value) {
    const std::string text = value.dump();
    EXPECT_EQ(dalq_query_params_set_json(p_, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                         reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr),
              DALQ_OK);
    return *this;
  }
  DalqQueryParams* get() const { return p_; }

 private:
  DalqQueryParams* p_;
};

inline std::vector<std::vector<float>> random_unit_vectors(size_t n, size_t dims, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (auto& v : out) {
    double norm = 0;
    for (float& x : v) {
      x = d(rng);
      norm += static_cast<double>(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  }
  return out;
}

// What a body writes to stderr while DALQ_VECTOR_TRACE is set.
inline std::string traced(const std::function<void()>& body) {
  const std::string trace = std::string(test_tmpdir()) + "/vector_trace_" + std::to_string(::getpid());
  fflush(stderr);
  const int saved = dup(2);
  FILE* f = std::fopen(trace.c_str(), "w");
  dup2(fileno(f), 2);
  {
    ScopedEnv on("DALQ_VECTOR_TRACE", "");
    body();
  }
  fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  std::fclose(f);
  std::ifstream in(trace, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(trace);
  return text;
}

// How many times `what` occurs in the text (as in a trace).
inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline nlohmann::json json_vector(const std::vector<float>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (float x : v) a.push_back(static_cast<double>(x));
  return a;
}

// A host embedder whose answers a test sets. Each vector is (number of 'a',
// number of 'b', length) of the request's field texts joined by a space,
// unless the test asks for a failure, a wrong length or a NaN.
struct TestEmbedder {
  int calls = 0;
  int requests = 0;
  int released = 0;
  int fail = 0;            // the status to return; 0 succeeds
  std::string message;     // written into the error buffer on failure
  bool nan = false;
  std::vector<std::string> last_texts;
  std::vector<uint32_t> last_purposes;

  static std::string text_of(const DalqEmbedderRequest& r) {
    std::string t;
    for (size_t f = 0; f < r.field_count; ++f) {
      if (f) t += ' ';
      t.append(reinterpret_cast<const char*>(r.fields[f].text), r.fields[f].text_len);
    }
    return t;
  }

  static int call(void* user, const DalqEmbedderRequest* req, size_t n, size_t dims, float* out, char* err,
                  size_t cap) {
    auto* self = static_cast<TestEmbedder*>(user);
    ++self->calls;
    self->requests += static_cast<int>(n);
    self->last_texts.clear();
    self->last_purposes.clear();
    for (size_t i = 0; i < n; ++i) {
      const std::string t = text_of(req[i]);
      self->last_texts.push_back(t);
      self->last_purposes.push_back(req[i].purpose);
      const float v[3] = {static_cast<float>(std::count(t.begin(), t.end(), 'a')),
                          static_cast<float>(std::count(t.begin(), t.end(), 'b')), static_cast<float>(t.size())};
      for (size_t d = 0; d < dims; ++d) out[i * dims + d] = d < 3 ? v[d] : 0.0f;
      if (self->nan) out[i * dims] = std::nanf("");
    }
    if (self->fail != 0 && !self->message.empty()) std::snprintf(err, cap, "%s", self->message.c_str());
    return self->fail;
  }
  static void release(void* user) { ++static_cast<TestEmbedder*>(user)->released; }
};

inline int register_embedder(DalqDatabase* db, const std::string& name, TestEmbedder* e, std::string* error = nullptr) {
  char* err = nullptr;
  const int rc = dalq_register_vector_embedder(db, reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                               &TestEmbedder::call, e, &TestEmbedder::release, &err);
  const std::string text = take_err(err);
  if (error) *error = text;
  return rc;
}

}  // namespace capi_test
