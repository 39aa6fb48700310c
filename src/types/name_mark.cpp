/*
 * Puts the mark on names that need it and strips marks from text meant for the host.
 */
#include "types/name_mark.h"

#include <algorithm>

namespace dalq {

// Marking twice is harmless: a marked name no longer begins with underscores.
void mark_written_name(std::string& name) {
  if (name_needs_mark(name)) name.insert(name.begin(), kNameMark);
}

void drop_name_marks(std::string& text) {
  if (!has_name_mark(text)) return;
  text.erase(std::remove(text.begin(), text.end(), kNameMark), text.end());
}

std::string without_name_marks(std::string_view text) {
  std::string out(text);
  drop_name_marks(out);
  return out;
}

}  // namespace dalq
