// Node MERGE by key from rows when some keys are stored and some are not,
// and when a stored key belongs to several nodes: the nodes made, the values
// set, the relationships merged and the statistics are the staged MERGE's
// (bulk_fixture.h), whether the rows are a list parameter or bound cells.
#include <string>

#include "capi/bulk_fixture.h"

namespace capi_test {
namespace {

using nlohmann::json;

class NodeMergeRoads : public BothRoads {};

// Each row set runs after the ones before it, on stores that hold two :P
// nodes of key 'dup', one of key 'one', and a :Q of key 'new'.
const char* const kRowSets[] = {
    // As many found pairs as rows, yet the second row finds no node.
    R"([{"k": "dup", "d": "one", "v": 1}, {"k": "new", "d": "one", "v": 2}])",
    // Every row found, one of them twice.
    R"([{"k": "dup", "d": "new", "v": 3}, {"k": "one", "d": "dup", "v": 4}])",
    // Every row found, one key named by two rows.
    R"([{"k": "one", "d": "one", "v": 5}, {"k": "one", "d": "new", "v": 6}, {"k": "new", "d": "dup", "v": 7}])",
    // A new key named twice around a stored one; a number beside a text.
    R"([{"k": "n2", "d": "n3", "v": 8}, {"k": "dup", "d": "n2", "v": 9}, {"k": "n2", "d": 3, "v": 10},
        {"k": 3, "d": "n3", "v": 11}])",
};

TEST_F(NodeMergeRoads, KeysHalfStoredOrStoredTwice) {
  const char* const statements[] = {
      "MERGE (n:P {k: r.k}) SET n.v = r.v",
      "MERGE (n:P {k: r.d})",
      "MERGE (a:P {k: r.k}) MERGE (b:P {k: r.d}) MERGE (a)-[:R]->(b)",
      "MERGE (a:P {k: r.k}) SET a.v = r.v MERGE (b:P {k: r.d}) MERGE (a)-[:S]->(b)",
  };
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound cells" : "list parameter");
    setup("MATCH (n) DETACH DELETE n");
    setup("CREATE (:P {k: 'dup', v: 0}), (:P {k: 'dup', v: 0}), (:P {k: 'one'}), (:Q {k: 'new'})");
    for (const char* statement : statements) {
      for (const char* set : kRowSets) {
        const json rows = json::parse(set);
        if (bound) {
          bind_both("rows", rows);
          both(std::string("UNWIND BIND('rows') AS r ") + statement);
        } else {
          both(std::string("UNWIND $rows AS r ") + statement, "", &rows);
        }
      }
    }
  }
}

}  // namespace
}  // namespace capi_test
