// Where the sidecar stores of the indexes live: two roots beside the
// database file (one per index family), one directory per index below each,
// and the identity markers through which an outside process can claim a
// root. While a root holds ".dalq-required-identity", its content belongs to
// that process: the system never rebuilds it and serves it only once
// ".dalq-ready-identity" names the same identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace dalq {

// The database path followed by ".dalq-fts" / ".dalq-vector"; nothing is
// created.
std::string fulltext_sidecar_root(const std::string& db_path);
std::string vector_sidecar_root(const std::string& db_path);

// The directory of one index: the root joined with the lower-case
// hexadecimal of the name's UTF-8 bytes ("Doc" gives 446f63). Both families
// use it, so an index has the same directory name under either root.
std::string index_sidecar_dir(const std::string& root, std::string_view name);

// A marker's whole content: 1 to 256 printable ASCII bytes, not trimmed.
using SidecarIdentity = std::string;

inline constexpr std::string_view kRequiredIdentityFile = ".dalq-required-identity";
inline constexpr std::string_view kReadyIdentityFile = ".dalq-ready-identity";

// The marker at the path; none when the file does not exist.
Result<std::optional<SidecarIdentity>, std::string> read_identity_file(const std::string& path);
Result<std::optional<SidecarIdentity>, std::string> read_required_identity(const std::string& root);
Result<std::optional<SidecarIdentity>, std::string> read_ready_identity(const std::string& root);

// Whether an outside process owns the sidecars of the root and they are
// ready: false without a required marker (the system owns them and may
// rebuild them), true when the ready marker equals it, an error otherwise.
// kind_word: "fulltext" or "vector".
Result<bool, std::string> check_sidecar_identity(const std::string& root, std::string_view kind_word,
                                                 std::string_view index_name);

}  // namespace dalq
