// The checksum of a saved vector sidecar file, kept in the index's catalog
// row beside the file's token: the file's length and a 64-bit hash of all
// its bytes (XXH64), as "xxh64:{length}:{16 hexadecimal digits}". A file is
// checked against it when it is first mapped, so that one changed in place
// (overwritten, truncated) is rebuilt from the graph instead of served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/result.h"

namespace dalq {

std::string vector_sidecar_checksum(const uint8_t* data, size_t size);

// The checksum of the file at the path.
Result<std::string, std::string> vector_sidecar_file_checksum(const std::string& path);

// Whether the bytes match an expected checksum. A text of another form
// (written by a later version) cannot be checked and passes.
Status<std::string> check_vector_sidecar_checksum(const uint8_t* data, size_t size, std::string_view expected);

}  // namespace dalq
