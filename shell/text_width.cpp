/*
 * Adds up the columns of a text by decoding it one code point at a time and summing the widths
 * utf8proc gives.
 */
#include "text_width.h"

#include <utf8proc.h>

namespace dalq_shell {

size_t display_width(std::string_view text) {
  size_t width = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: one column per byte
      ++width;
      ++p;
      --left;
      continue;
    }
    // Zero or negative widths add nothing, so the sum cannot shrink.
    const int w = utf8proc_charwidth(cp);
    width += w > 0 ? static_cast<size_t>(w) : 0;
    p += n;
    left -= n;
  }
  return width;
}

}  // namespace dalq_shell
