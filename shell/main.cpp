// dalq: the command-line shell over the library's C interface.
#include "importer.h"
#include "interrupt.h"
#include "options.h"
#include "prompt.h"
#include "session.h"
#include "statement_splitter.h"

#include <dalq.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace dalq_shell;

namespace {

// Exit statuses of the shell; 130 is the usual 128 plus the number of SIGINT.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

int usage_error(const std::string& message) {
  std::fprintf(stderr, "dalq: %s\nTry 'dalq --help' for more.\n", message.c_str());
  return kExitUsage;
}

}  // namespace

// Opens the database, then runs imports first and -c commands second. Standard input is read only
// when neither was given. Errors go to standard error, and the exit status sums up the whole run.
int main(int argc, char** argv) {
  Options opts;
  std::string err;
  if (!parse_options(argc, argv, &opts, &err)) return usage_error(err);
  if (opts.help) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("dalq %s\n", DALQ_SHELL_VERSION);
    return 0;
  }

  DalqDatabase* db = nullptr;
  char* e = nullptr;
  const char* path = opts.file.empty() ? ":memory:" : opts.file.c_str();
  const int rc = opts.readonly ? dalq_open_existing_readonly(path, &db, &e) : dalq_open(path, &db, &e);
  if (rc != DALQ_OK) {
    std::fprintf(stderr, "dalq: cannot open %s: %s\n", path, e ? e : "unknown error");
    dalq_string_free(e);
    return kExitFailed;
  }
  // Installed only after the database is open, so until then Ctrl-C ends the process in the
  // default way.
  install_interrupt_handler();

  int status = 0;
  {
    Session session(db);
    session.set_keep_going(opts.keep_going);
    // Comes before the choice of format, because the default depends on whether the output, as
    // redirected, is a terminal.
    if (!opts.output.empty() && !session.output().redirect(opts.output, &err)) {
      std::fprintf(stderr, "dalq: %s\n", err.c_str());
      dalq_close(db);
      return kExitFailed;
    }
    session.set_format(opts.format ? *opts.format
                                   : session.output().is_terminal() ? Format::Table : Format::Csv);
    for (const auto& [name, value] : opts.params) {
      if (!session.params().set(name, value, &err)) {
        std::fprintf(stderr, "dalq: --param %s: %s\n", name.c_str(), err.c_str());
        dalq_close(db);
        return kExitUsage;
      }
    }

    bool ok = true;
    if (!opts.imports.empty()) {
      ImportSettings settings;
      settings.key = opts.key;
      settings.batch_rows = opts.batch;
      settings.delimiter = opts.delimiter;
      settings.progress = ::isatty(STDERR_FILENO) == 1;
      // atoll returns 0 for text that is not a number, so such a value, like zero or a negative
      // one, leaves the default in place.
      if (const char* n = std::getenv("DALQ_IMPORT_ROWS_PER_STATEMENT")) {
        const long long v = std::atoll(n);
        if (v > 0) settings.rows_per_statement = static_cast<uint64_t>(v);
      }
      ok = import_files(db, opts.imports, settings, &err);
      if (!ok) std::fprintf(stderr, "%s\n", err.c_str());
    }
    // A failed import also stops the commands unless --keep-going was given. Quitting or an
    // interrupt ends the loop in either case.
    for (size_t i = 0; ok || opts.keep_going; ++i) {
      if (i >= opts.commands.size() || session.quit_requested() || g_interrupted) break;
      const std::string& text = opts.commands[i];
      const bool step = is_command_line(text) ? session.run_command(text, "-c") : session.run_statement(text, "-c");
      // A failure sticks: later successes under --keep-going do not turn the exit status back to
      // 0.
      ok = ok && step;
    }
    if (opts.commands.empty() && opts.imports.empty()) {
      if (::isatty(STDIN_FILENO) == 1) {
        run_prompt(session);
      } else {
        ok = session.run_script(stdin, "stdin");
      }
    }
    session.end_open_transaction();
    // An interrupt still noted at this point outranks both success and failure.
    status = g_interrupted ? kExitInterrupted : ok ? 0 : kExitFailed;
  }
  dalq_close(db);
  return status;
}
