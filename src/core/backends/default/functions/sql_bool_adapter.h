// The comparison functions (dalq_cypher_eq, _ne, _lt, _lte, _gt, _gte) answer
// with the INTEGERs 0 and 1, while the boolean connectives and quantifiers
// read only the boolean blobs X'00' and X'01' and take anything else as
// unknown. SQL that feeds a comparison into a connective must convert it with
// this wrapper, or `a = b AND c` would always be NULL.
#pragma once

#include <string>
#include <string_view>

namespace dalq {

// "CASE (<sql>) WHEN 1 THEN X'01' WHEN 0 THEN X'00' END": NULL stays NULL and
// the operand is evaluated once.
std::string comparison_as_bool_blob_sql(std::string_view comparison_sql);

// The same result as a JSON boolean for SQLite's JSON builders (json_array,
// json_group_array), whose arrays the quantifiers read once wrapped in the
// 0x03 list blob: "CASE (<sql>) WHEN 1 THEN json('true') WHEN 0 THEN
// json('false') END". A raw 1/0 element would count as unknown there.
std::string comparison_as_json_bool_sql(std::string_view comparison_sql);

}  // namespace dalq
