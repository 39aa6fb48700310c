#include "core/backends/default/index/sidecar_leftovers.h"

#include <set>
#include <vector>

#include "core/backends/default/index/sidecar_roots.h"
#include "core/sqlite_handle.h"
#include "types/platform.h"

namespace dalq {

namespace {

constexpr std::string_view kPartInfix = ".part-";

bool is_lower_hex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The index directory name an entry of the root belongs to: itself for an
// index directory, its base for a build part; none for any other name.
std::optional<std::string_view> index_dir_name_of(std::string_view entry) {
  const size_t part = entry.find(kPartInfix);
  if (part == std::string_view::npos) return is_lower_hex(entry) ? std::optional<std::string_view>(entry) : std::nullopt;
  const std::string_view base = entry.substr(0, part);
  if (!is_lower_hex(base) || !all_digits(entry.substr(part + kPartInfix.size()))) return std::nullopt;
  return base;
}

// The directory names (lower-case hexadecimal) of the family's indexes.
Result<std::set<std::string>, std::string> catalog_dir_names(sqlite3* db, SidecarFamily family) {
  const char* table = family == SidecarFamily::Fulltext ? "dalq_fulltext_index_catalog" : "dalq_vector_index_catalog";
  std::set<std::string> out;
  auto exists = DALQ_TRY(prepare_statement_sql(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  DALQ_TRY(bind_text(db, exists.get(), 1, table));
  if (sqlite3_step(exists.get()) != SQLITE_ROW) return make_err(sqlite_errmsg(db));
  if (sqlite3_column_int64(exists.get(), 0) == 0) return out;
  auto names = DALQ_TRY(prepare_statement_sql(db, family == SidecarFamily::Fulltext
                                                      ? "SELECT index_name FROM dalq_fulltext_index_catalog"
                                                      : "SELECT index_name FROM dalq_vector_index_catalog"));
  for (;;) {
    const int rc = sqlite3_step(names.get());
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return make_err(sqlite_errmsg(db));
    // The directory is the root joined with the name's hexadecimal.
    const std::string dir = index_sidecar_dir("", column_text(names.get(), 0));
    out.insert(dir.substr(1));
  }
}

// The entries of the root that belong to no index of the family.
Result<std::vector<std::string>, std::string> leftovers(sqlite3* db, const std::string& root, SidecarFamily family) {
  std::vector<std::string> out;
  if (!is_directory(root)) return out;
  auto entries = list_directory(root);
  if (!entries.ok()) return out;  // an unreadable root is the open's to report, not ours
  std::optional<std::set<std::string>> known;
  for (const DirEntry& e : entries.value()) {
    if (!e.directory) continue;
    const auto base = index_dir_name_of(e.name);
    if (!base) continue;
    if (!known) known = DALQ_TRY(catalog_dir_names(db, family));
    if (known->count(std::string(*base)) == 0) out.push_back(e.name);
  }
  return out;
}

}  // namespace

Status<std::string> remove_leftover_index_dirs(sqlite3* db, const std::string& root, SidecarFamily family) {
  // Most opens find nothing, and take no lock for it.
  if (DALQ_TRY(leftovers(db, root, family)).empty()) return Unit{};
  if (!exec_sql(db, "BEGIN IMMEDIATE").ok()) return Unit{};
  auto found = leftovers(db, root, family);
  if (found.ok())
    for (const std::string& name : found.value()) (void)remove_tree(root + "/" + name);
  (void)exec_sql(db, "COMMIT");
  if (!found.ok()) return make_err(std::move(found).error());
  return Unit{};
}

Status<std::string> remove_fulltext_build_parts(const std::string& root, std::string_view index_name) {
  const std::string dir = index_sidecar_dir(root, index_name);
  const std::string prefix = dir.substr(root.size() + 1) + std::string(kPartInfix);
  auto entries = list_directory(root);
  if (!entries.ok()) return Unit{};  // no root yet: no parts
  for (const DirEntry& e : entries.value()) {
    if (!e.directory || e.name.rfind(prefix, 0) != 0 || !all_digits(std::string_view(e.name).substr(prefix.size())))
      continue;
    DALQ_TRY(remove_tree(root + "/" + e.name));
  }
  return Unit{};
}

}  // namespace dalq
