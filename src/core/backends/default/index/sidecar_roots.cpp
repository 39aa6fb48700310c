/*
 * Builds sidecar paths by string work alone and reads the marker files that settle who owns a
 * root. An identity check reads the required marker first and stops there when none exists;
 * otherwise it reads the ready marker and compares the two byte for byte. Nothing is cached, so
 * each check reads the files again.
 */
#include "core/backends/default/index/sidecar_roots.h"

#include <fmt/format.h>

#include "types/platform.h"
#include "types/text_bytes.h"

namespace dalq {

namespace {

constexpr size_t kMaxIdentityBytes = 256;

std::string marker_path(const std::string& root, std::string_view file) { return root + "/" + std::string(file); }

}  // namespace

std::string fulltext_sidecar_root(const std::string& db_path) { return db_path + ".dalq-fts"; }
std::string vector_sidecar_root(const std::string& db_path) { return db_path + ".dalq-vector"; }

std::string index_sidecar_dir(const std::string& root, std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = root;
  // One slash plus two digits per byte, so 'a/b' adds "/612f62". Because the name is written as
  // hexadecimal, a slash or dots in it cannot lead out of the root.
  out.reserve(root.size() + 1 + 2 * name.size());
  out += '/';
  // The bytes are taken as unsigned, since a negative char would shift to a negative index into
  // kHex; 0xC3 gives "c3".
  for (unsigned char c : name) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

Result<std::optional<SidecarIdentity>, std::string> read_identity_file(const std::string& path) {
  auto content = DALQ_TRY(read_file_if_exists(path));
  // An absent file is a plain answer, while a file that exists but is empty is an error below.
  if (!content) return std::optional<SidecarIdentity>{};
  const std::string& text = *content;
  if (!is_valid_utf8(text))
    return make_err(fmt::format("auxiliary index identity is not UTF-8: invalid UTF-8 in {}", path));
  if (text.empty()) return make_err(std::string("auxiliary index identity cannot be empty"));
  if (text.size() > kMaxIdentityBytes)
    return make_err(fmt::format("auxiliary index identity is {} bytes; maximum is {}", text.size(), kMaxIdentityBytes));
  // Line breaks fall outside this range, so a marker written with a trailing newline is rejected.
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return make_err(std::string("auxiliary index identity must contain printable ASCII only"));
  return std::optional<SidecarIdentity>{std::move(*content)};
}

Result<std::optional<SidecarIdentity>, std::string> read_required_identity(const std::string& root) {
  return read_identity_file(marker_path(root, kRequiredIdentityFile));
}

Result<std::optional<SidecarIdentity>, std::string> read_ready_identity(const std::string& root) {
  return read_identity_file(marker_path(root, kReadyIdentityFile));
}

Result<bool, std::string> check_sidecar_identity(const std::string& root, std::string_view kind_word,
                                                 std::string_view index_name) {
  auto required = read_required_identity(root);
  // A marker that cannot be read must not pass for an absent one: false would tell the caller that
  // the system may rebuild the sidecars.
  if (!required.ok())
    return make_err(fmt::format("failed to read required {} sidecar identity for index '{}': {}", kind_word, index_name,
                                required.error()));
  if (!required.value()) return false;
  auto ready = read_ready_identity(root);
  if (!ready.ok())
    return make_err(fmt::format("failed to read ready {} sidecar identity for index '{}': {}", kind_word, index_name,
                                ready.error()));
  if (ready.value() && *ready.value() == *required.value()) return true;
  return make_err(fmt::format(
      "{} index '{}' is unavailable while its local sidecar is being reconciled; required identity is '{}', ready "
      "identity is {}",
      kind_word, index_name, *required.value(), ready.value() ? "'" + *ready.value() + "'" : std::string("absent")));
}

}  // namespace dalq
