// Records that the stages of the staged pipeline pass to each other: the
// binds schema, the seed a block receives from the one before it, the stage
// context and the results of Stage 3 and Stage 4.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backends/default/runtime/op.h"
#include "core/engine/ir/ir.h"

namespace dalq {
struct Database;
struct EmbedderRegistry;
}  // namespace dalq

namespace dalq::staged {

// SQL type of a binds column; the numbers are the stored indexes.
enum class SqlType : std::uint8_t { Integer = 0, Real = 1, Text = 2, Blob = 3, Numeric = 4 };

// "INTEGER", "REAL", "TEXT", "BLOB", "NUMERIC".
const char* sql_type_name(SqlType t);
// "CAST(NULL AS INTEGER)" and so on.
std::string typed_null_sql(SqlType t);

// Alias kinds of the binds schema.
inline constexpr std::uint8_t kAliasNode = 0;
inline constexpr std::uint8_t kAliasRelationship = 1;
inline constexpr std::uint8_t kAliasRow = 2;
inline constexpr std::uint8_t kAliasOther = 3;

// One column of a binds table (name unquoted).
struct BindsColumn {
  std::string name;
  std::uint8_t may_be_null = 1;
  SqlType sql_type = SqlType::Blob;
};

// The ordered columns of a binds table (without "__rn", which every binds
// table has first) and the alias-kind map. A name is added only once: the
// first definition wins.
struct BindsSchema {
  std::vector<BindsColumn> columns;
  std::map<std::string, std::uint8_t> alias_kinds;

  bool has(const std::string& name) const;
  const BindsColumn* find(const std::string& name) const;
  BindsColumn* find(const std::string& name);
  // Adds the column when no column of that name exists; true when added.
  bool add(const std::string& name, SqlType type, std::uint8_t may_be_null);
  std::optional<std::uint8_t> alias_kind(const std::string& name) const;
  std::vector<std::string> names() const;
};

// A WHERE condition left to a later step (kind and payload).
using DeferredFilter = ir::FilterPlacement;

// How a variable-length path variable is rebuilt from the binds table.
struct VarlenPathBinding {
  std::string start_column;  // "{0}__id" of the start node
  std::string epath_column;  // "__vl_{n}__epath"
  std::uint64_t path_var = 0;
  std::uint8_t direction = 2;  // direction code of the segment
};

// A materialised named path table ("__path_{n}").
struct PathTableEntry {
  std::string name;
  std::string create_sql;
  std::vector<std::string> further;
};

// What the Stage 3 of a block receives from its caller.
struct BlockSeed {
  std::string binds_table;                 // this block's binds table
  std::optional<std::string> seed_table;   // the previous block's binds table
  std::vector<std::string> seed_columns;
  std::map<std::string, SqlType> seed_column_types;
  std::map<std::string, std::uint8_t> seed_column_nulls;
  std::map<std::string, std::vector<std::string>> seed_row_aliases;  // alias -> carried fields
  // Path variables whose tables the previous block carried, keyed by its
  // rows (the seed's "__src_rn" names the row each seed row came from).
  std::vector<std::uint32_t> carried_paths;
  std::optional<std::int64_t> seed_row_limit;
  // The block's binds rows are read whole besides its clauses (by the body
  // of a full EXISTS subquery): every seed column is kept in them.
  bool rows_read_whole = false;
  std::optional<std::string> fulltext_root;
  std::optional<std::string> vector_root;
  std::shared_ptr<EmbedderRegistry> embedders;
  bool index_optional_ids = true;
};

// Per-block state every stage reads: the database, the ids of the names the
// statement uses (resolved, and created where needed, before compilation; a
// name missing from a map has no id in the dictionary), the text-equality
// index map and the flags derived from the database.
struct StageContext {
  Database& db;
  std::map<std::string, std::int64_t, std::less<>> label_ids{};
  std::map<std::string, std::int64_t, std::less<>> rel_type_ids{};
  std::map<std::string, std::int64_t, std::less<>> key_ids{};
  // key id -> name of its full text-equality index ("np_txt_full_eq...").
  std::map<std::int64_t, std::string> text_eq_indexes{};
  std::optional<std::string> fulltext_root{};
  std::optional<std::string> vector_root{};
  std::shared_ptr<EmbedderRegistry> embedders{};
  std::int32_t schema_version = 0;
  bool maintain_graph_shape = false;  // schema version above 4
  bool single_node_seed = false;
  std::string binds_table{};                  // this block's binds table
  std::optional<std::string> seed_table{};    // incoming seed table (previous binds table)
  std::vector<std::string> seed_columns{};
  std::optional<std::int64_t> row_limit{};
  // Set by Stage 4 when it made a deleted-relationship-types table; read by Stage 5.
  std::optional<std::string> deleted_rel_types_table{};
  // The index reads the read fast-path switch turns off with the fast paths:
  // a node of an OPTIONAL MATCH found per row by a value of the row, and
  // pattern predicates read once from their anchored far end.
  bool anchored_lookups = true;

  std::optional<std::int64_t> key_id(const std::string& name) const;
  std::optional<std::int64_t> label_id(const std::string& name) const;
  std::optional<std::int64_t> rel_type_id(const std::string& name) const;
  bool has_text_eq_index(std::int64_t key) const { return text_eq_indexes.count(key) != 0; }
};

// What Stage 3 hands to Stage 4, Stage 5 and the staged compiler.
struct Stage3Result {
  std::string binds_table;
  BindsSchema columns;
  std::vector<PathTableEntry> path_tables;
  Program ops;
  std::vector<DeferredFilter> deferred_filters;
  std::vector<VarlenPathBinding> varlen_paths;
  std::uint64_t next_counter = 1;
};

// What Stage 4 hands on.
struct Stage4Result {
  Program ops;
  std::optional<std::string> deleted_rel_types_table;
  std::uint64_t next_counter = 1;
};

}  // namespace dalq::staged
