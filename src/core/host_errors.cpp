#include "core/host_errors.h"

#include <array>
#include <cstdlib>

#include "types/name_mark.h"

namespace dalq {

namespace {

bool switch_set(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
    v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(lower.empty() || lower == "0" || lower == "false" || lower == "off" || lower == "no");
}

// SQLite's messages that end in a name or a piece of SQL: from the prefix to
// the end of the line the text is replaced by the second member.
struct TailForm {
  std::string_view prefix;
  std::string_view replacement;
};
constexpr std::array<TailForm, 25> kTailForms = {{
    {"no such table: ", "no such table"},
    {"no such column: ", "no such column"},
    {"no such function: ", "no such function"},
    {"no such index: ", "no such index"},
    {"no such view: ", "no such view"},
    {"no such trigger: ", "no such trigger"},
    {"no such module: ", "no such module"},
    {"no such collation sequence: ", "no such collation sequence"},
    {"ambiguous column name: ", "ambiguous column name"},
    {"duplicate column name: ", "duplicate column name"},
    {"object name reserved for internal use: ", "object name reserved for internal use"},
    {"constraint failed: ", "constraint failed"},
    {"unrecognized token: ", "unrecognized token"},
    {"JSON path error near ", "JSON path error"},
    {"bad JSON path: ", "bad JSON path"},
    {"hex literal too big: ", "hex literal too big"},
    {"misuse of aggregate: ", "misuse of an aggregate"},
    {"misuse of aggregate function ", "misuse of an aggregate"},
    {"misuse of window function ", "misuse of a window function"},
    {"wrong number of arguments to function ", "wrong number of arguments to a function"},
    {"unsafe use of ", "unsafe use of a function"},
    {"there is already another table or index with this name: ", "there is already a table or index of that name"},
    {"there is already an index named ", "there is already an index of that name"},
    {"too many columns on ", "too many columns"},
    {"cannot join using column ", "cannot join using a column"},
}};

// near "<token>": syntax error -> syntax error
void cut_near_tokens(std::string& line) {
  constexpr std::string_view kNear = "near \"";
  constexpr std::string_view kSyntax = "\": syntax error";
  size_t from = 0;
  for (;;) {
    const size_t at = line.find(kNear, from);
    if (at == std::string::npos) return;
    const size_t end = line.find(kSyntax, at + kNear.size());
    if (end == std::string::npos) return;
    line.replace(at, end + kSyntax.size() - at, "syntax error");
    from = at + 1;
  }
}

// A constraint of ours named to say what is wrong (a CHECK such as
// dalq_stage4_set_map_expr_must_be_object): one word, ours, kept.
bool own_constraint_name(std::string_view tail) {
  if (!tail.starts_with("dalq_")) return false;
  for (char c : tail)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

void cut_tails(std::string& line) {
  for (const TailForm& f : kTailForms) {
    const size_t at = line.find(f.prefix);
    if (at == std::string::npos) continue;
    if (f.prefix == "constraint failed: " && own_constraint_name(std::string_view(line).substr(at + f.prefix.size())))
      continue;
    line.replace(at, std::string::npos, f.replacement);
  }
}

// SQLite's messages that say nothing a host can act on: a line holding one
// becomes the second member, which says what went wrong in the graph's
// terms.
struct LineForm {
  std::string_view holds;
  std::string_view replacement;
};
// The file's foreign keys tie relationships to their nodes, properties to
// their owners, rows to the labels, types, keys and indexes they name; a
// statement that broke one failed inside its own savepoint (or migration),
// which undid it.
constexpr std::array<LineForm, 1> kLineForms = {{
    {"FOREIGN KEY constraint failed",
     "a write would have left a reference to a node, relationship, label, relationship type, property key or index "
     "that does not exist: the statement was undone and changed nothing"},
}};

void replace_lines(std::string& line) {
  for (const LineForm& f : kLineForms)
    if (line.find(f.holds) != std::string::npos) line = f.replacement;
}

bool word_start(const std::string& line, size_t at) {
  if (at == 0) return true;
  const char c = line[at - 1];
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
}

// "<kind> <name> already exists", "table <name> has ...", "table <name> may
// not be ...", "cannot modify <name> because it is a view": the name goes.
// A name in single quotes is one of our own messages and stays.
void cut_object_names(std::string& line) {
  for (std::string_view kind : {"table ", "index ", "trigger ", "view ", "cannot modify "}) {
    size_t from = 0;
    for (;;) {
      const size_t at = line.find(kind, from);
      if (at == std::string::npos) break;
      from = at + 1;
      const size_t name = at + kind.size();
      if (!word_start(line, at) || name >= line.size() || line[name] == '\'' || line[name] == ' ') continue;
      const size_t name_end = line.find(' ', name);
      if (name_end == std::string::npos) continue;
      const std::string_view rest = std::string_view(line).substr(name_end);
      if (kind == "cannot modify ") {
        if (rest.starts_with(" because it is a view")) line.replace(at, std::string::npos, "cannot modify a view");
        continue;
      }
      if (rest.starts_with(" already exists") || rest.starts_with(" may not be ") ||
          (rest.starts_with(" has ") && rest.find(" column") != std::string_view::npos)) {
        if (rest.starts_with(" has no column named ")) {
          line.replace(at, std::string::npos, std::string(kind) + "has no column of that name");
          continue;
        }
        line.erase(name, name_end + 1 - name);
      }
    }
  }
}

}  // namespace

bool debug_sql_in_errors() { return switch_set(std::getenv("DALQ_DEBUG_SQL")); }

std::string host_error_text(std::string_view raw) {
  // Written names as written (types/name_mark.h), also in the SQL debugging
  // shows.
  const std::string unmarked = without_name_marks(raw);
  const std::string_view text = unmarked;
  if (debug_sql_in_errors()) return unmarked;
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // A failed batch's SQL, as debugging shows it: never for the host.
    if (line == "--- SQL ---") break;
    cut_near_tokens(line);
    cut_object_names(line);
    cut_tails(line);
    replace_lines(line);
    if (start) out += '\n';
    out += line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace dalq
