// One shell session over an open database: runs statement texts and
// commands, keeps the parameters, the output settings and a transaction
// the user began.
#pragma once

#include "output.h"
#include "params.h"

#include <dalq.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace dalq_shell {

class Session {
 public:
  explicit Session(DalqDatabase* db);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs a text of one or more statements and writes their result tables.
  // source names where it came from in error messages ("-c", "stdin:3",
  // "script.cypher:12"; empty at the prompt). False when it failed.
  bool run_statement(const std::string& text, const std::string& source);
  // Runs a line beginning with ':'. False when it failed.
  bool run_command(std::string_view line, const std::string& source);
  // Runs the statements and commands of a stream, naming lines "name:LINE"
  // in messages; stops at the first failure unless keep_going. False when
  // anything failed.
  bool run_script(std::FILE* in, const std::string& name);

  // A message for the user on standard error, after the source.
  void report(const std::string& source, const std::string& message);

  ParamSet& params() { return params_; }
  Output& output() { return out_; }
  void set_format(Format f) { format_ = f; }
  Format format() const { return format_; }
  void set_keep_going(bool on) { keep_going_ = on; }
  void set_timer(bool on) { timer_ = on; }
  bool in_transaction() const { return tx_ != nullptr; }
  bool quit_requested() const { return quit_; }
  DalqDatabase* db() const { return db_; }
  // Rolls back a transaction still open (at exit), saying so.
  void end_open_transaction();

 private:
  bool command_schema(const std::string& source);
  bool command_read(const std::string& path, const std::string& source);
  bool command_tx(std::string_view word, const std::string& source);
  // Runs a text with the session's parameters, calling on_table for each
  // result table.
  bool execute(const std::string& text, const std::string& source,
               const std::function<bool(DalqResultTable*, std::string*)>& on_table);

  DalqDatabase* db_;
  DalqTransaction* tx_ = nullptr;
  ParamSet params_;
  Output out_;
  Format format_ = Format::Table;
  bool keep_going_ = false;
  bool timer_ = false;
  bool quit_ = false;
  int read_depth_ = 0;
};

// The help text of the prompt's commands.
const char* command_help();

}  // namespace dalq_shell
