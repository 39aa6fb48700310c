// The commands of the prompt (and of scripts): lines beginning with ':'.
#include "interrupt.h"
#include "session.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

namespace dalq_shell {

namespace {

// Each level of :read holds a file open and a stack of calls, so this limit stops a file that
// reads itself. command_read tests it before opening the next file.
constexpr int kMaxReadDepth = 16;

// '\r' counts as space, so a line that ends in CRLF trims the same as one that ends in LF.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the same bytes, so the result lives no longer than the text behind s. A text
// of spaces alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first word of s; s keeps the rest, trimmed.
std::string_view first_word(std::string_view& s) {
  // Trimming first means the word starts at index 0. With "  param x 1 " the word is "param" and s
  // becomes "x 1"; a blank s gives an empty word and stays empty.
  s = trim(s);
  size_t i = 0;
  while (i < s.size() && !is_space(s[i])) ++i;
  const std::string_view word = s.substr(0, i);
  s = trim(s.substr(i));
  return word;
}

}  // namespace

const char* command_help() {
  return "Statements end with ';' at the end of a line and may span lines. Commands:\n"
         "  :help                  show this text\n"
         "  :quit                  leave the shell (also Ctrl-D)\n"
         "  :schema                labels, relationship types and keys with counts; indexes\n"
         "  :format NAME           table, csv, tsv, json, jsonl or arrow\n"
         "  :output FILE|-         write results to FILE, or back to standard output\n"
         "  :param NAME JSON       set parameter $NAME (a value that is not JSON is a text)\n"
         "  :params                list the parameters\n"
         "  :unparam NAME          remove parameter $NAME\n"
         "  :timer on|off          show the time each statement takes\n"
         "  :read FILE             run the statements and commands of FILE\n"
         "  :begin                 begin a transaction spanning the next statements\n"
         "  :commit                commit it\n"
         "  :rollback              roll it back\n"
         "Ctrl-C stops a running statement or clears the line; Ctrl-D leaves.\n";
}

// Returns true when the command did its work; a failure has been reported against source by then.
// The line must hold a ':' as its first character after leading spaces, since that character is
// removed without a test. Each branch consumes what it needs from rest, and what is left over
// decides whether the arguments were right.
bool Session::run_command(std::string_view line, const std::string& source) {
  std::string_view rest = trim(line);
  rest.remove_prefix(1);  // the ':'
  const std::string word(first_word(rest));
  const auto fail = [&](const std::string& message) {
    report(source, message);
    return false;
  };
  // Captures rest by reference, so it judges what is left at the moment of the call. It yields
  // true for an empty rest, and otherwise reports and yields false through fail.
  const auto no_argument = [&]() { return rest.empty() || fail(":" + word + " takes no argument"); };

  if (word == "help") {
    if (!no_argument()) return false;
    // Results still buffered in the output stream go out ahead of the help, which is written to
    // stdout whatever :output has chosen.
    std::fflush(out_.stream());
    std::fputs(command_help(), stdout);
    return true;
  }
  if (word == "quit" || word == "exit") {
    if (!no_argument()) return false;
    // Only sets the flag; the command itself returns normally and counts as a success.
    quit_ = true;
    return true;
  }
  if (word == "timer") {
    if (rest == "on" || rest == "off") {
      timer_ = rest == "on";
      return true;
    }
    return fail("usage: :timer on|off");
  }
  if (word == "format") {
    // Parsed into a local first, so an unknown name leaves the format in use unchanged.
    Format f;
    if (rest.empty()) return fail("usage: :format table|csv|tsv|json|jsonl|arrow");
    if (!parse_format(rest, &f)) return fail("unknown format '" + std::string(rest) +
                                             "': use table, csv, tsv, json, jsonl or arrow");
    format_ = f;
    return true;
  }
  if (word == "output") {
    if (rest.empty()) return fail("usage: :output FILE|-");
    std::string err;
    // All of rest is the path, so a file name may contain spaces.
    return out_.redirect(std::string(rest), &err) || fail(err);
  }
  if (word == "param") {
    // Takes the name off and leaves the whole value in rest, inner spaces included: ":param xs [1,
    // 2]" gives the name "xs" and the value "[1, 2]".
    const std::string_view name = first_word(rest);
    if (name.empty() || rest.empty()) return fail("usage: :param NAME JSON");
    std::string err;
    return params_.set(name, rest, &err) || fail("parameter $" + std::string(name) + ": " + err);
  }
  if (word == "params") {
    if (!no_argument()) return false;
    std::fflush(out_.stream());
    std::fputs(params_.listing().c_str(), stdout);
    return true;
  }
  if (word == "unparam") {
    const std::string_view name = first_word(rest);
    // Here rest must be empty after the name, the reverse of :param, so a second word is refused
    // instead of ignored.
    if (name.empty() || !rest.empty()) return fail("usage: :unparam NAME");
    return params_.unset(name) || fail("no parameter $" + std::string(name));
  }
  if (word == "schema") return no_argument() && command_schema(source);
  if (word == "read") {
    if (rest.empty()) return fail("usage: :read FILE");
    return command_read(std::string(rest), source);
  }
  if (word == "begin" || word == "commit" || word == "rollback") return no_argument() && command_tx(word, source);
  // Reached for a lone ':' or one followed by spaces, where first_word found nothing.
  if (word.empty()) return fail("a command name must follow ':' (:help lists them)");
  return fail("unknown command ':" + word + "' (:help lists them)");
}

// Prints two results in turn, the graph's shape and then its indexes, both through execute and the
// same print callback. The first failure ends the command, so the indexes are not listed when the
// shape statement fails.
bool Session::command_schema(const std::string& source) {
  // Shared by both statements, so they follow the current :format and :output, and both hand the
  // interrupt flag to the writer.
  const auto print = [this](DalqResultTable* table, std::string* err) {
    return write_table(table, format_, out_, &g_interrupted, err);
  };
  // The library keeps a statistics row per kind of stored value, so true
  // and false are two BOOLEAN rows; the sum makes one row per key and type.
  // A relationship type shows the labels of its ends.
  static const char* const kShape =
      "SHOW CURRENT GRAPH SHAPE YIELD element_kind AS k, element_name AS e, source_label AS s, target_label AS t, "
      "property_name AS p, observed_type AS o, owner_count AS c, present_count AS pc, missing_count AS m "
      "RETURN k AS element_kind, e AS element_name, s AS source_label, t AS target_label, p AS property_name, "
      "o AS observed_type, c AS owner_count, CASE WHEN p IS NULL THEN null ELSE sum(pc) END AS present_count, "
      "m AS missing_count ORDER BY CASE element_kind WHEN 'node' THEN 0 WHEN 'relationship' THEN 1 "
      "WHEN 'node_property' THEN 2 ELSE 3 END, coalesce(element_name, ''), coalesce(source_label, ''), "
      "coalesce(target_label, ''), coalesce(property_name, ''), coalesce(observed_type, '')";
  if (!execute(kShape, source, print)) return false;

  // The indexes come from the library as JSON; bound as a table and read
  // back through a statement, they print like any result, in any format.
  uint8_t* bytes = nullptr;
  size_t len = 0;
  char* e = nullptr;
  // On failure the message in e is reported before it is freed, with a fixed text when the library
  // gave none.
  if (dalq_indexes_json_malloc(db_, &bytes, &len, &e) != DALQ_OK) {
    report(source, e ? e : "cannot list the indexes");
    dalq_string_free(e);
    return false;
  }
  // With exceptions turned off, malformed JSON gives a discarded value instead of throwing. That
  // value is not an array, so the is_array test below catches it too.
  const nlohmann::json indexes =
      nlohmann::json::parse(std::string(reinterpret_cast<const char*>(bytes), len), nullptr, false);
  // The parser worked on a string copy, so the library's buffer can go before the result is
  // examined, and no later return has to free it.
  dalq_free(bytes, len);
  static const char* const kFields[] = {"name", "kind", "entity", "labels", "properties", "state"};
  constexpr size_t kColumns = std::size(kFields);
  std::vector<std::string> texts;  // the cells' bytes, kept until bound
  if (!indexes.is_array()) {
    report(source, "cannot list the indexes");
    return false;
  }
  for (const nlohmann::json& ix : indexes) {
    for (const char* f : kFields) {
      // A missing field becomes a JSON null, so each index adds exactly kColumns texts and the
      // cells stay aligned in rows.
      const nlohmann::json v = ix.value(f, nlohmann::json());
      // Strings are stored without their JSON quotes, while other values keep their JSON form,
      // such as ["a","b"] for a list.
      texts.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    }
  }
  // Cells point into texts, so they are built only once texts has stopped growing: a reallocation
  // could move the bytes of short strings.
  std::vector<DalqCell> cells(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Positions 3 and 4 of kFields are labels and properties, bound as JSON so that they arrive as
    // lists. Cell 9, for instance, is the second index's labels, since 9 % 6 is 3. Reordering
    // kFields means changing these numbers.
    const bool list = i % kColumns == 3 || i % kColumns == 4;
    cells[i].type = list ? DALQ_CELL_JSON : DALQ_CELL_TEXT;
    cells[i].data = reinterpret_cast<const uint8_t*>(texts[i].data());
    cells[i].len = texts[i].size();
  }
  std::vector<DalqStrView> names;
  for (const char* f : kFields) names.push_back({reinterpret_cast<const uint8_t*>(f), std::strlen(f)});
  const size_t rows = texts.size() / kColumns;
  // The binding goes through the open transaction when there is one, and through the database
  // handle otherwise.
  const int rc = tx_ ? dalq_tx_bind_cells(tx_, "shell_indexes", names.data(), kColumns, cells.data(), rows, &e)
                     : dalq_bind_cells(db_, "shell_indexes", names.data(), kColumns, cells.data(), rows, &e);
  if (rc != DALQ_OK) {
    report(source, e ? e : "cannot list the indexes");
    dalq_string_free(e);
    return false;
  }
  return execute("UNWIND BIND('shell_indexes') AS i RETURN i.name AS index_name, i.kind AS kind, "
                 "i.entity AS entity, i.labels AS labels, i.properties AS properties, i.state AS state",
                 source, print);
}

bool Session::command_read(const std::string& path, const std::string& source) {
  // Sixteen nested files are accepted and the seventeenth is refused, because the depth is raised
  // only after this test.
  if (read_depth_ >= kMaxReadDepth) {
    report(source, ":read nests deeper than " + std::to_string(kMaxReadDepth) + " files");
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    report(source, "cannot open " + path + ": " + std::strerror(errno));
    return false;
  }
  ++read_depth_;
  // Errors inside the script are reported under its own path, whereas a failure to open it is
  // reported under the source that asked for it.
  const bool ok = run_script(f, path);
  --read_depth_;
  std::fclose(f);
  return ok;
}

// A non-null tx_ is the mark of an open transaction, so each path has to leave it matching the
// library's state. A word other than "begin" or "commit" rolls back.
bool Session::command_tx(std::string_view word, const std::string& source) {
  char* e = nullptr;
  if (word == "begin") {
    if (tx_) {
      report(source, "a transaction is open already (:commit or :rollback ends it)");
      return false;
    }
    if (dalq_tx_begin(db_, &tx_, &e) != DALQ_OK) {
      // Resets the handle whatever the failed call stored in it, so that the shell does not take a
      // transaction to be open.
      tx_ = nullptr;
      report(source, e ? e : "cannot begin a transaction");
      dalq_string_free(e);
      return false;
    }
    return true;
  }
  if (!tx_) {
    report(source, "no transaction is open (:begin opens one)");
    return false;
  }
  DalqTransaction* tx = tx_;
  // A failed commit therefore also leaves no transaction open, and the next one needs a new
  // :begin.
  tx_ = nullptr;  // both calls free the handle whatever their result
  const int rc = word == "commit" ? dalq_tx_commit(tx, &e) : dalq_tx_rollback(tx, &e);
  if (rc != DALQ_OK) {
    report(source, e ? e : "the transaction failed");
    dalq_string_free(e);
    return false;
  }
  return true;
}

}  // namespace dalq_shell
