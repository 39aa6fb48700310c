// Arrow columns bound through the C data interface: values of every
// converted type, nested values, types read only on demand, chunked columns,
// argument checks, and release callbacks run exactly once on every path.
#include <cmath>
#include <limits>

#include "capi/arrow_host.h"
#include "capi/write_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;
using std::nullopt;
using std::optional;

class ArrowBind : public WriteDb {
 protected:
  // Binds one array per column (named a, b, c, ...); the exported records
  // stay alive in `exported_` until the test ends.
  std::string bind(const char* name, const std::vector<HostArray>& cols) {
    std::vector<ArrowSchema*> schemas;
    std::vector<ArrowArray*> arrays;
    std::vector<DalqStrView> names;
    for (size_t i = 0; i < cols.size(); ++i) {
      exported_.push_back(std::make_unique<Exported>(cols[i]));
      schemas.push_back(&exported_.back()->schema);
      arrays.push_back(&exported_.back()->array);
      names.push_back(sv(kNames[i]));
    }
    char* err = nullptr;
    if (dalq_bind_arrow(db_, name, schemas.data(), arrays.data(), names.data(), cols.size(), &err) == DALQ_OK)
      return {};
    return take_err(err);
  }

  // The values of one bound column, read back through Cypher.
  json column(const char* table, const char* col) {
    return rows(std::string("UNWIND BIND('") + table + "') AS r RETURN r." + col);
  }

  static constexpr const char* kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::vector<std::unique_ptr<Exported>> exported_;
};
DALQ_WRITE_SUITE(ArrowBind);

TEST_P(ArrowBind, ScalarTypesBecomeValues) {
  struct Case {
    const char* what;
    HostArray array;
    json expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"bool", bools({true, nullopt, false}), json::parse("[[true],[null],[false]]")},
      {"int8", prim<int8_t>("c", {-128, nullopt, 127}), json::parse("[[-128],[null],[127]]")},
      {"int16", prim<int16_t>("s", {-32768, 5, 32767}), json::parse("[[-32768],[5],[32767]]")},
      {"int32", prim<int32_t>("i", {-7, nullopt, 2147483647}), json::parse("[[-7],[null],[2147483647]]")},
      {"int64", prim<int64_t>("l", {INT64_MIN, 0, INT64_MAX}),
       json::parse("[[-9223372036854775808],[0],[9223372036854775807]]")},
      {"uint8", prim<uint8_t>("C", {255, 0, nullopt}), json::parse("[[255],[0],[null]]")},
      {"uint16", prim<uint16_t>("S", {65535, 1, 2}), json::parse("[[65535],[1],[2]]")},
      {"uint32", prim<uint32_t>("I", {4294967295u, 1, 2}), json::parse("[[4294967295],[1],[2]]")},
      // Above the 64-bit signed range a UInt64 becomes the nearest double.
      {"uint64", prim<uint64_t>("L", {9223372036854775807ull, 9223372036854775808ull, nullopt}),
       json::parse("[[9223372036854775807],[9223372036854775808.0],[null]]")},
      {"float32", prim<float>("f", {1.5f, nullopt, -0.25f}), json::parse("[[1.5],[null],[-0.25]]")},
      // SQLite stores a NaN as NULL.
      {"float64", prim<double>("g", {2.5, nan, 1e300}), json::parse("[[2.5],[null],[1e300]]")},
      {"utf8", strs("u", {"x", nullopt, ""}), json::parse(R"([["x"],[null],[""]])")},
      {"large_utf8", strs("U", {"héllo", "", nullopt}), json::parse(R"([["héllo"],[""],[null]])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(bind("t", {c.array}), "");
    EXPECT_EQ(column("t", "a"), c.expected);
  }
  // Binary values are byte strings (tag 0x02 and the bytes): raw bytes would
  // be taken for whatever stored value their first byte tags.
  ASSERT_EQ(bind("bin", {strs("z", {std::string("\x01\x32", 2), nullopt}), strs("Z", {"", "q"})}), "");
  ASSERT_EQ(run("UNWIND BIND('bin') AS r CREATE (:B {a: r.a, b: r.b})"), "");
  EXPECT_EQ(raw().texts("SELECT hex(value) FROM node_property ORDER BY node_id, key_id"),
            (std::vector<std::string>{"020132", "02", "0271"}));
}

TEST_P(ArrowBind, ListsStructsAndMaps) {
  // [1, null, 3], null, []
  const HostArray ints = list_of(prim<int64_t>("l", {1, nullopt, 3}), {0, 3, 3, 3}, {true, false, true});
  const HostArray texts = list_of(strs("u", {"a", "b"}), {0, 2, 2, 2});
  const HostArray floats = list_of(prim<double>("g", {0.5, 2.0}), {0, 1, 2, 2});
  ASSERT_EQ(bind("t", {ints, texts, floats}), "");
  EXPECT_EQ(rows("UNWIND BIND('t') AS r RETURN r.a, r.b, r.c"),
            json::parse(R"([[[1,null,3],["a","b"],[0.5]], [null,[],[2.0]], [[],[],[]]])"));

  // Struct fields and map entries become maps with keys in byte order.
  HostArray st = struct_of({named(prim<int32_t>("i", {1, nullopt}), "z"), named(strs("u", {"x", "y"}), "b"),
                            named(list_of(prim<int64_t>("l", {7}), {0, 1, 1}), "l")});
  HostArray mp = map_of(strs("u", {"b", "a", "k"}), prim<double>("g", {2.5, 1.0, 3.0}), {0, 2, 3});
  ASSERT_EQ(bind("m", {st, mp}), "");
  EXPECT_EQ(rows("UNWIND BIND('m') AS r RETURN r.a, r.b"),
            json::parse(R"([[{"b":"x","l":[7],"z":1}, {"a":1.0,"b":2.5}], [{"b":"y","l":[],"z":null}, {"k":3.0}]])"));
  ASSERT_EQ(run("UNWIND BIND('m') AS r WITH r.a AS a, r.b AS b CREATE (:M {v: a.b, w: b.k})"), "");
  EXPECT_EQ(rows("MATCH (n:M) RETURN n.v, n.w ORDER BY n.v"), json::parse(R"([["x",null],["y",3.0]])"));
}

// Values that cannot convert fail the statement that reads them, with a
// message naming the cause; the bind itself succeeds.
TEST_P(ArrowBind, ConversionFailuresWhenRead) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    HostArray array;
    const char* error;
  };
  const Case cases[] = {
      {"uint64 in a list", list_of(prim<uint64_t>("L", {9223372036854775808ull}), {0, 1}),
       "Arrow UInt64 list value exceeds Dalq integer range"},
      {"uint64 in a struct", struct_of({named(prim<uint64_t>("L", {9223372036854775808ull}), "u")}),
       "Arrow UInt64 value exceeds Dalq integer range"},
      {"NaN in a struct", struct_of({named(prim<double>("g", {nan}), "f")}),
       "non-finite Arrow float values cannot be bound inside a map"},
      {"binary in a struct", struct_of({named(strs("z", {"x"}), "b")}),
       "unsupported nested Arrow type for Dalq bind: binary"},
      {"duplicate map key", map_of(strs("u", {"a", "a"}), prim<int64_t>("l", {1, 2}), {0, 2}),
       "duplicate Arrow map key for Dalq bind: a"},
      // SQL would end the key at its NUL and read it as another.
      {"map key with a NUL", map_of(strs("u", {std::string("a\0b", 3)}), prim<int64_t>("l", {1}), {0, 1}),
       "Arrow map key 'a\\u0000b' holds a NUL character, which map keys cannot hold"},
      {"integer map key", map_of(prim<int64_t>("l", {1}), prim<int64_t>("l", {1}), {0, 1}),
       "Arrow map keys for Dalq bind must be strings, got int64"},
      {"list of binary", list_of(strs("z", {"x"}), {0, 1}),
       "unsupported Arrow list child type for Dalq bind: binary"},
      {"dictionary", dictionary_of({0}, strs("u", {"x"})),
       "unsupported Arrow type for Dalq bind: dictionary<values=string, indices=int32, ordered=0>"},
      {"date32", prim<int32_t>("tdD", {1}), "unsupported Arrow type for Dalq bind: date32[day]"},
      {"float16", prim<uint16_t>("e", {1}), "unsupported Arrow type for Dalq bind: halffloat"},
      {"timestamp", prim<int64_t>("tsu:UTC", {1}), "unsupported Arrow type for Dalq bind: timestamp[us, tz=UTC]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Beside a column that converts: reading only that one works.
    ASSERT_EQ(bind("t", {prim<int64_t>("l", {42}), c.array}), "");
    EXPECT_EQ(column("t", "a"), json::parse("[[42]]"));
    const json r = column("t", "b");
    ASSERT_TRUE(r.is_string()) << r;
    EXPECT_NE(r.get<std::string>().find(c.error), std::string::npos) << r;
  }
  // A null of any type reads as null without conversion.
  ASSERT_EQ(bind("n", {prim<int32_t>("tdD", {nullopt})}), "");
  EXPECT_EQ(column("n", "a"), json::parse("[[null]]"));
}

TEST_P(ArrowBind, ChunkedColumnsReadInOrder) {
  // Column a in chunks of 2, 0 and 3 rows; column b in one chunk.
  std::vector<std::unique_ptr<Exported>> a_chunks, b_chunks;
  for (const HostArray& h : {prim<int64_t>("l", {1, 2}), prim<int64_t>("l", {}), prim<int64_t>("l", {3, 4, 5})})
    a_chunks.push_back(std::make_unique<Exported>(h));
  b_chunks.push_back(std::make_unique<Exported>(strs("u", {"p", "q", "r", "s", "t"})));
  std::vector<ArrowSchema*> as, bs;
  std::vector<ArrowArray*> aa, ba;
  for (auto& e : a_chunks) as.push_back(&e->schema), aa.push_back(&e->array);
  for (auto& e : b_chunks) bs.push_back(&e->schema), ba.push_back(&e->array);
  DalqArrowColumnChunks chunks[2] = {{as.data(), aa.data(), 3}, {bs.data(), ba.data(), 1}};
  DalqStrView names[2] = {sv("a"), sv("b")};
  char* err = nullptr;
  ASSERT_EQ(dalq_bind_arrow_chunks(db_, "t", chunks, names, 2, &err), DALQ_OK) << take_err(err);
  EXPECT_EQ(rows("UNWIND BIND('t') AS r RETURN r.a, r.b"),
            json::parse(R"([[1,"p"],[2,"q"],[3,"r"],[4,"s"],[5,"t"]])"));
  ASSERT_EQ(run("UNWIND BIND('t') AS r CREATE (:C {a: r.a, b: r.b})"), "");
  EXPECT_EQ(rows("MATCH (n:C) RETURN sum(n.a), count(n.b)"), json::parse("[[15,5]]"));

  // Columns whose totals differ are refused, and every chunk is released.
  std::vector<std::unique_ptr<Exported>> short_b;
  short_b.push_back(std::make_unique<Exported>(strs("u", {"p"})));
  std::vector<std::unique_ptr<Exported>> a2;
  a2.push_back(std::make_unique<Exported>(prim<int64_t>("l", {1, 2})));
  ArrowSchema* s1[1] = {&a2[0]->schema};
  ArrowArray* r1[1] = {&a2[0]->array};
  ArrowSchema* s2[1] = {&short_b[0]->schema};
  ArrowArray* r2[1] = {&short_b[0]->array};
  DalqArrowColumnChunks bad[2] = {{s1, r1, 1}, {s2, r2, 1}};
  EXPECT_EQ(dalq_bind_arrow_chunks(db_, "u", bad, names, 2, &err), DALQ_EERR);
  EXPECT_EQ(take_err(err), "bind_arrow_chunks: column 1 total len 1 != 2");
  EXPECT_EQ(a2[0]->released.calls, 1);
  EXPECT_EQ(short_b[0]->released.calls, 1);
  // The first table is still there.
  EXPECT_EQ(rows("UNWIND BIND('t') AS r RETURN count(*)"), json::parse("[[5]]"));
}

TEST_P(ArrowBind, CreateFromColumnsInATransaction) {
  DalqTransaction* tx = nullptr;
  ASSERT_EQ(dalq_tx_begin(db_, &tx, nullptr), DALQ_OK);
  Exported name(strs("u", {"ann", "bob"}));
  Exported age(prim<int64_t>("l", {31, nullopt}));
  ArrowSchema* schemas[2] = {&name.schema, &age.schema};
  ArrowArray* arrays[2] = {&name.array, &age.array};
  DalqStrView cols[2] = {sv("name"), sv("age")};
  char* err = nullptr;
  ASSERT_EQ(dalq_tx_bind_arrow(tx, "people", schemas, arrays, cols, 2, &err), DALQ_OK) << take_err(err);
  ASSERT_EQ(dalq_tx_run(tx, "UNWIND BIND('people') AS r CREATE (:P {name: r.name, age: r.age})", &err), DALQ_OK)
      << take_err(err);
  EXPECT_EQ(name.released.calls, 0);
  ASSERT_EQ(dalq_tx_commit(tx, &err), DALQ_OK) << take_err(err);
  // The transaction's tables go with it.
  EXPECT_EQ(name.released.calls, 1);
  EXPECT_EQ(age.released.calls, 1);
  EXPECT_EQ(rows("MATCH (n:P) RETURN n.name, n.age ORDER BY n.name"), json::parse(R"([["ann",31],["bob",null]])"));
  EXPECT_EQ(count("node_property"), 3);
}

TEST_P(ArrowBind, ArgumentChecks) {
  Exported ok(prim<int64_t>("l", {1}));
  ArrowSchema* schemas[1] = {&ok.schema};
  ArrowArray* arrays[1] = {&ok.array};
  DalqStrView cols[1] = {sv("a")};
  DalqStrView bad_col[1] = {{u8("\xFF"), 1}};
  struct Case {
    DalqDatabase* db;
    const char* name;
    ArrowSchema** schemas;
    ArrowArray** arrays;
    const DalqStrView* cols;
    size_t n;
    int rc;
    const char* err;
  };
  const Case cases[] = {
      {nullptr, "t", schemas, arrays, cols, 1, DALQ_EARG, "null argument"},
      {db_, nullptr, schemas, arrays, cols, 1, DALQ_EARG, "null argument"},
      {db_, "t", nullptr, arrays, cols, 1, DALQ_EARG, "null argument"},
      {db_, "t", schemas, arrays, cols, 0, DALQ_EARG, "col_count == 0"},
      {db_, "\xFF", schemas, arrays, cols, 1, DALQ_EUTF, "logical name not utf-8"},
      {db_, "t", schemas, arrays, bad_col, 1, DALQ_EUTF, "column name not utf-8"},
  };
  for (const Case& c : cases) {
    char* err = nullptr;
    EXPECT_EQ(dalq_bind_arrow(c.db, c.name, c.schemas, c.arrays, c.cols, c.n, &err), c.rc) << c.err;
    EXPECT_EQ(take_err(err), c.err);
  }
  // None of those calls took the array.
  EXPECT_EQ(ok.released.calls, 0);
  ASSERT_NE(ok.array.release, nullptr);

  char* err = nullptr;
  EXPECT_EQ(dalq_bind_arrow_ipc(db_, "t", u8("x"), 0, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "ipc_len == 0");
  EXPECT_EQ(dalq_bind_arrow_ipc(db_, "t", nullptr, 4, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "ipc_ptr is null");
  EXPECT_EQ(dalq_bind_arrow_ipc(db_, nullptr, u8("x"), 1, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "logical name is null");
  EXPECT_EQ(dalq_bind_arrow_ipc(nullptr, "t", u8("x"), 1, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null db");

  EXPECT_EQ(dalq_tx_bind_arrow(nullptr, "t", schemas, arrays, cols, 1, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null tx");
  EXPECT_EQ(dalq_tx_bind_arrow_ipc(nullptr, "t", u8("x"), 1, &err), DALQ_EARG);
  EXPECT_EQ(take_err(err), "null tx");
  EXPECT_EQ(ok.released.calls, 0);
}

// Whatever happens, each array's release runs exactly once: by the library
// for the arrays it took over, by the host (this test) for the others.
TEST_P(ArrowBind, ReleaseExactlyOnceOnEveryPath) {
  struct Case {
    const char* what;
    std::vector<HostArray> cols;
    bool null_second;  // the second array pointer is NULL
    int rc;
    const char* error;  // a prefix
    std::vector<bool> taken;  // which arrays the library took over
  };
  HostArray bad_buffers = prim<int64_t>("l", {1});
  bad_buffers.buffers.pop_back();  // one buffer where two are needed
  HostArray bad_format = prim<int64_t>("l", {1});
  bad_format.format = "?";
  HostArray bad_name = prim<int64_t>("l", {1});
  bad_name.name = "\xff";
  HostArray negative = prim<int64_t>("l", {1});
  negative.length = -1;
  const Case cases[] = {
      {"success", {prim<int64_t>("l", {1}), prim<int64_t>("l", {2})}, false, DALQ_OK, "", {true, true}},
      {"second pointer null", {prim<int64_t>("l", {1}), prim<int64_t>("l", {2})}, true, DALQ_EARG,
       "schemas[i] or arrays[i] is null", {true, false}},
      {"schema unreadable", {prim<int64_t>("l", {1}), bad_format, prim<int64_t>("l", {3})}, false, DALQ_EERR,
       "Invalid or unsupported format string: '?'", {true, false, false}},
      {"array unreadable", {prim<int64_t>("l", {1}), bad_buffers, prim<int64_t>("l", {3})}, false, DALQ_EERR,
       "Expected 2 buffers for imported type int64, ArrowArray struct has 1", {true, true, false}},
      {"schema name not UTF-8", {bad_name}, false, DALQ_EERR, "ArrowSchema name is not valid UTF-8", {false}},
      {"negative length", {negative}, false, DALQ_EERR, "ArrowArray struct has a negative length", {true}},
      {"lengths differ", {prim<int64_t>("l", {1}), prim<int64_t>("l", {1, 2})}, false, DALQ_EERR,
       "bind_arrow_tx_vtab_owned: column 1 length 2 != 1", {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::vector<std::unique_ptr<Exported>> ex;
      std::vector<ArrowSchema*> schemas;
      std::vector<ArrowArray*> arrays;
      std::vector<DalqStrView> names;
      for (size_t i = 0; i < c.cols.size(); ++i) {
        ex.push_back(std::make_unique<Exported>(c.cols[i]));
        schemas.push_back(&ex.back()->schema);
        arrays.push_back(&ex.back()->array);
        names.push_back(sv(kNames[i]));
      }
      if (c.null_second) arrays[1] = nullptr;
      char* err = nullptr;
      EXPECT_EQ(dalq_bind_arrow(db_, "t", schemas.data(), arrays.data(), names.data(), c.cols.size(), &err), c.rc);
      const std::string e = take_err(err);
      EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
      for (size_t i = 0; i < ex.size(); ++i) {
        SCOPED_TRACE(i);
        // A record the library took is marked released at once.
        EXPECT_EQ(ex[i]->array.release == nullptr, c.taken[i]);
        // Failed calls have released what they took; a bound table holds on.
        EXPECT_EQ(ex[i]->released.calls, c.taken[i] && c.rc != DALQ_OK ? 1 : 0);
        if (ex[i]->array.release) ex[i]->array.release(&ex[i]->array);
      }
      if (c.rc == DALQ_OK) {
        // Binding the name again lets the first table's arrays go.
        ASSERT_EQ(bind("t", {prim<int64_t>("l", {9})}), "");
        for (const auto& e2 : ex) EXPECT_EQ(e2->released.calls, 1);
      }
      for (const auto& e2 : ex) EXPECT_EQ(e2->released.calls, 1);
    }
  }
  // Closing the database releases what its tables hold.
  Exported kept(prim<int64_t>("l", {1}));
  ArrowSchema* s[1] = {&kept.schema};
  ArrowArray* a[1] = {&kept.array};
  DalqStrView n[1] = {sv("a")};
  ASSERT_EQ(dalq_bind_arrow(db_, "k", s, a, n, 1, nullptr), DALQ_OK);
  EXPECT_EQ(kept.released.calls, 0);
  dalq_close(db_);
  db_ = nullptr;
  EXPECT_EQ(kept.released.calls, 1);
}

}  // namespace
}  // namespace capi_test
