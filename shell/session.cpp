/*
 * Sends statement texts to the dalq library and hands each result table to a callback, through the
 * transaction stream calls while a transaction is open and the database ones otherwise. A script
 * is read line by line into a splitter, whose finished texts pass through run_statement to
 * execute, while ':' lines between statements go to run_command. Failures end in report, which
 * flushes the output first so that tables written earlier come before the message.
 */
#include "session.h"

#include "interrupt.h"
#include "statement_splitter.h"

#include <chrono>
#include <cstdlib>

namespace dalq_shell {

namespace {

// Frees the library's message after copying it, so e must not be used afterwards. A null e gives
// the fallback.
std::string take_error(char* e, const char* fallback) {
  std::string out = e ? e : fallback;
  dalq_string_free(e);
  return out;
}

}  // namespace

Session::Session(DalqDatabase* db) : db_(db) {}

Session::~Session() { end_open_transaction(); }

void Session::end_open_transaction() {
  // tx_ is nulled below, so a call before the destructor leaves it nothing to do.
  if (!tx_) return;
  char* e = nullptr;
  dalq_tx_rollback(tx_, &e);
  dalq_string_free(e);
  tx_ = nullptr;
  std::fputs("the open transaction was rolled back\n", stderr);
}

void Session::report(const std::string& source, const std::string& message) {
  std::fflush(out_.stream());
  std::string line = source.empty() ? message : source + ": " + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

bool Session::execute(const std::string& text, const std::string& source,
                      const std::function<bool(DalqResultTable*, std::string*)>& on_table) {
  std::string err;
  DalqQueryParams* params = params_.handle(&err);
  if (!err.empty()) {
    report(source, err);
    return false;
  }
  DalqExecOptions opts{};
  opts.params = params;
  char* e = nullptr;
  // Cleared for each statement, so that an earlier Ctrl-C does not stop this one; run_script reads
  // the flag again once the statement is done.
  g_interrupted = 0;
  RunningStatement running(db_);
  bool ok = true;
  if (tx_) {
    DalqTxExecStream* stream = nullptr;
    if (dalq_tx_exec_start_with_options(tx_, text.c_str(), &opts, &stream, &e) != DALQ_OK) {
      report(source, take_error(e, "the statement failed"));
      return false;
    }
    for (;;) {
      DalqResultTable* table = nullptr;
      int has = 0;
      if (dalq_stream_tx_next_table(stream, &table, &has, &e) != DALQ_OK) {
        err = take_error(e, "the statement failed");
        ok = false;
        break;
      }
      if (!has) break;
      // The table is closed whether or not the callback succeeded, and the stream is closed before
      // the error is reported.
      ok = on_table(table, &err);
      dalq_table_close(table);
      if (!ok) break;
    }
    dalq_exec_tx_close(stream);
  } else {
    DalqExecStream* stream = nullptr;
    if (dalq_exec_start_with_options(db_, text.c_str(), &opts, &stream, &e) != DALQ_OK) {
      report(source, take_error(e, "the statement failed"));
      return false;
    }
    for (;;) {
      DalqResultTable* table = nullptr;
      int has = 0;
      if (dalq_stream_next_table(stream, &table, &has, &e) != DALQ_OK) {
        err = take_error(e, "the statement failed");
        ok = false;
        break;
      }
      if (!has) break;
      ok = on_table(table, &err);
      dalq_table_close(table);
      if (!ok) break;
    }
    dalq_exec_close(stream);
  }
  if (!ok) report(source, err);
  return ok;
}

bool Session::run_statement(const std::string& text, const std::string& source) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = execute(text, source, [this](DalqResultTable* table, std::string* err) {
    return write_table(table, format_, out_, &g_interrupted, err);
  });
  if (timer_) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(out_.stream());
    std::fprintf(stderr, "Run time: %.3f s\n", secs);
  }
  return ok;
}

bool Session::run_script(std::FILE* in, const std::string& name) {
  StatementSplitter splitter;
  char* buf = nullptr;
  size_t cap = 0;
  uint64_t line_no = 0;
  bool all_ok = true;
  // Notes a failure and says whether to go on: a failure stops the script unless keep_going_ is
  // set, but a quit or Ctrl-C stops it in any case.
  const auto step = [&](bool ok) {
    if (!ok) all_ok = false;
    return (ok || keep_going_) && !quit_ && !g_interrupted;
  };
  bool go_on = true;
  ssize_t len = 0;
  while (go_on && (len = ::getline(&buf, &cap, in)) >= 0) {
    ++line_no;
    std::string_view line(buf, static_cast<size_t>(len));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A UTF-8 byte order mark would otherwise hide a ':' that opens the first line.
    if (line_no == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    const std::string where = name + ":" + std::to_string(line_no);
    // An open block comment still counts as blank, hence the second test. The clear drops comments
    // gathered so far, which would otherwise lead the next statement's text.
    if (splitter.blank() && !splitter.inside_quote_or_comment() && is_command_line(line)) {
      splitter.clear();
      go_on = step(run_command(line, where));
      continue;
    }
    if (!splitter.add_line(line, line_no)) continue;
    if (splitter.blank()) {
      splitter.clear();
      continue;
    }
    // Read before take(), which resets the start line to 0.
    const std::string at = name + ":" + std::to_string(splitter.start_line());
    go_on = step(run_statement(splitter.take(), at));
  }
  std::free(buf);
  // A last statement without its ';' runs too.
  if (go_on && !splitter.blank()) {
    const std::string at = name + ":" + std::to_string(splitter.start_line());
    step(run_statement(splitter.take(), at));
  }
  return all_ok;
}

}  // namespace dalq_shell
