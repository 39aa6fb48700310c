// Terminal columns a UTF-8 text takes (wide East Asian characters take two,
// combining marks none), for aligning table columns.
#pragma once

#include <cstddef>
#include <string_view>

namespace dalq_shell {

size_t display_width(std::string_view text);

}  // namespace dalq_shell
