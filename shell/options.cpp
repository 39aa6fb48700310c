/*
 * Turns the command line into an Options value, or into one error message at the first thing that
 * is wrong. Arguments are taken from left to right, each as the database file or as an option with
 * its value, and checks that involve several options wait until all have been read. Imports are
 * finally reordered with nodes files first, keeping the given order within each kind, which the
 * importer depends on.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace dalq_shell {

// The text is kept by hand, so a change to an option, a default or an exit status has to be made
// here as well.
const char* usage_text() {
  return "Usage: dalq [OPTIONS] [FILE]\n"
         "Opens FILE (created when absent; without FILE, or with :memory:, an in-memory\n"
         "database) and runs openCypher statements given with -c, read from standard\n"
         "input, or typed at the prompt. Statements end with ';' at the end of a line.\n"
         "\n"
         "Options:\n"
         "  -c TEXT                    run TEXT, then exit (repeatable)\n"
         "  --readonly                 open an existing FILE read-only\n"
         "  --format NAME              table, csv, tsv, json, jsonl or arrow\n"
         "                             (default: table on a terminal, else csv)\n"
         "  --output FILE              write results to FILE\n"
         "  --param NAME=JSON          set parameter $NAME (repeatable); a value that\n"
         "                             is not JSON is a text\n"
         "  --keep-going               run on after an error; exit status 1 at the end\n"
         "  --import-nodes LABEL=CSV   load nodes of LABEL from a CSV file (repeatable)\n"
         "  --import-rels TYPE=CSV     load relationships of TYPE from a CSV file\n"
         "                             (repeatable; after every nodes file)\n"
         "  --key NAME                 the node property :START and :END refer to\n"
         "                             (default id)\n"
         "  --batch N                  commit every N rows (default: one transaction)\n"
         "  --delimiter C              the CSV field delimiter (default ','; \\t for tab)\n"
         "  -h, --help                 show this help\n"
         "  --version                  show the version\n"
         "\n"
         "At the prompt :help lists the commands. Exit status: 0, 1 when a statement\n"
         "failed, 2 for a usage error.\n";
}

// Returns false with *err set at the first error, and *out may then be partly filled. Repeatable
// options append in the order given, while for the others the last one wins.
bool parse_options(int argc, char** argv, Options* out, std::string* err) {
  bool positional_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" counts as a file name, and so does everything after "--", even if it begins with
    // a dash. An empty argument comes here too, so that it gets its own message.
    if (positional_only || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!out->file.empty()) {
        *err = "more than one database file given ('" + out->file + "' and '" + std::string(arg) + "')";
        return false;
      }
      if (arg.empty()) {
        *err = "the database file name is empty";
        return false;
      }
      out->file = std::string(arg);
      continue;
    }
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    // --name=value or --name value.
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only long options are split, and at the first equals sign: --param=x=a=b gives the value
    // x=a=b. A short form such as -c=TEXT stays whole and ends up as an unknown option.
    if (arg.substr(0, 2) == "--") {
      const size_t eq = arg.find('=');
      if (eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    // Prefers the value after the equals sign, which may be empty, and otherwise consumes the next
    // argument by advancing i. That argument is taken as it is, even when it starts with a dash.
    const auto value = [&](std::string_view* v) {
      if (inline_value) {
        *v = *inline_value;
        return true;
      }
      if (i + 1 >= argc) {
        *err = "option " + std::string(name) + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    // Refuses a value on a switch, so --readonly=no is an error and does not quietly turn the
    // switch on.
    const auto flag = [&]() {
      if (!inline_value) return true;
      *err = "option " + std::string(name) + " takes no value";
      return false;
    };
    std::string_view v;
    if (name == "-h" || name == "--help") {
      if (!flag()) return false;
      out->help = true;
    } else if (name == "--version") {
      if (!flag()) return false;
      out->version = true;
    } else if (name == "--readonly") {
      if (!flag()) return false;
      out->readonly = true;
    } else if (name == "--keep-going") {
      if (!flag()) return false;
      out->keep_going = true;
    } else if (name == "-c") {
      if (!value(&v)) return false;
      out->commands.emplace_back(v);
    } else if (name == "--format") {
      if (!value(&v)) return false;
      Format f;
      if (!parse_format(v, &f)) {
        *err = "unknown format '" + std::string(v) + "': use table, csv, tsv, json, jsonl or arrow";
        return false;
      }
      out->format = f;
    } else if (name == "--output") {
      if (!value(&v)) return false;
      if (v.empty()) {
        *err = "the output file name is empty";
        return false;
      }
      out->output = std::string(v);
    } else if (name == "--param") {
      if (!value(&v)) return false;
      const size_t eq = v.find('=');
      // The name must be more than nothing or a bare $. An empty value is allowed here, and a
      // leading $ stays part of the name that is passed on.
      if (eq == std::string_view::npos || eq == 0 || (eq == 1 && v[0] == '$')) {
        *err = "--param takes NAME=VALUE, not '" + std::string(v) + "'";
        return false;
      }
      out->params.emplace_back(std::string(v.substr(0, eq)), std::string(v.substr(eq + 1)));
    } else if (name == "--import-nodes" || name == "--import-rels") {
      if (!value(&v)) return false;
      const bool rels = name == "--import-rels";
      // The first equals sign divides the two, so a path may contain one but a label or type may
      // not. Several labels joined by colons pass through whole and are split by the importer.
      const size_t eq = v.find('=');
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == v.size()) {
        *err = std::string(name) + " takes " + (rels ? "TYPE" : "LABEL") + "=FILE, not '" + std::string(v) + "'";
        return false;
      }
      out->imports.push_back({std::string(v.substr(0, eq)), std::string(v.substr(eq + 1)), rels});
    } else if (name == "--key") {
      if (!value(&v)) return false;
      if (v.empty()) {
        *err = "--key needs a property name";
        return false;
      }
      out->key = std::string(v);
    } else if (name == "--batch") {
      if (!value(&v)) return false;
      uint64_t n = 0;
      // from_chars accepts neither a sign nor leading spaces for an unsigned number and reports
      // overflow. Comparing the end pointer refuses trailing text such as 10k. Zero is refused
      // because in the settings it stands for a single transaction.
      const auto res = std::from_chars(v.data(), v.data() + v.size(), n);
      if (res.ec != std::errc() || res.ptr != v.data() + v.size() || n == 0) {
        *err = "--batch takes a positive number of rows, not '" + std::string(v) + "'";
        return false;
      }
      out->batch = n;
    } else if (name == "--delimiter") {
      if (!value(&v)) return false;
      // A shell usually passes \t as a backslash and a letter, so that pair is recognised, as is
      // the word tab.
      if (v == "\\t" || v == "tab") {
        out->delimiter = '\t';
      } else if (v.size() == 1 && v[0] != '"' && v[0] != '\n' && v[0] != '\r') {
        out->delimiter = v[0];
      } else {
        *err = "--delimiter takes one character other than a quote or a line end";
        return false;
      }
    } else {
      *err = "unknown option " + std::string(name);
      return false;
    }
  }
  // Done after the loop, so that a second file name following :memory: is still caught as a
  // duplicate. From here on an empty name means the in-memory database.
  if (out->file == ":memory:") out->file.clear();
  // Checked here because FILE and the imports may come after --readonly on the command line.
  if (out->readonly && out->file.empty()) {
    *err = "--readonly needs a database file";
    return false;
  }
  if (out->readonly && !out->imports.empty()) {
    *err = "cannot import into a database opened with --readonly";
    return false;
  }
  // Nodes files load first, so relationships find their ends.
  std::stable_partition(out->imports.begin(), out->imports.end(),
                        [](const ImportFile& f) { return !f.relationships; });
  return true;
}

}  // namespace dalq_shell
