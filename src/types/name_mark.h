// Names a statement writes and names the engine makes for itself never meet.
// Every name the engine makes (pattern elements it names, hidden ORDER BY
// and aggregate columns, row drivers, SQL columns and tables: "__anon_n0",
// "__ob_0", "__rn", ...) begins with two underscores. A name a statement
// writes may begin so too: from analysis on it is carried behind a mark, the
// byte 0xFF, which no statement text holds (statements are UTF-8, where that
// byte never occurs). A carried name therefore never begins with two
// underscores and never spells one of the engine's names, neither in the
// lowering nor in SQL, whatever the user wrote; every other name is carried
// as written. Every text the host reads (result column names, error texts,
// EXPLAIN's rows) drops the marks, so the user sees the names as written.
#pragma once

#include <string>
#include <string_view>

namespace dalq {

inline constexpr char kNameMark = '\xFF';

// Whether a written name is carried behind the mark: one that begins with
// two underscores.
inline bool name_needs_mark(std::string_view name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

// The carried form of a written name, in place.
void mark_written_name(std::string& name);

// Whether a text holds a mark.
inline bool has_name_mark(std::string_view text) { return text.find(kNameMark) != std::string_view::npos; }

// The text as the host reads it: every mark dropped.
void drop_name_marks(std::string& text);
std::string without_name_marks(std::string_view text);

}  // namespace dalq
