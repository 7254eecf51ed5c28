// Runs a program as a child process in a given working directory and
// collects its exit status, standard output and standard error.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::testing {

struct RunResult {
  int exit_status = -1;  // the exit code, or 128 + signal number when a signal ended it
  std::string out;       // standard output
  std::string err;       // standard error
};

struct RunOptions {
  std::vector<std::string> arguments = {};
  // Runs in the child after fork, before exec: set limits, close descriptors...
  std::function<void()> child_setup = {};
};

RunResult run_program(const std::filesystem::path& program, const std::filesystem::path& directory,
                      const RunOptions& options = {});

// A program started as by `run_program` but with its standard output on a
// pipe that the test reads only when asked: once the pipe is full, the
// program waits in its next console write, holding whatever it holds then.
class HeldRun {
 public:
  HeldRun(const std::filesystem::path& program, const std::filesystem::path& directory,
          const RunOptions& options = {});
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  // Ends the program if it still runs.
  ~HeldRun();

  // Reads standard output until it holds `text`; false at its end without.
  bool read_until(std::string_view text);
  // Reads standard output to its end, waits for the program and returns
  // how it ended.
  RunResult finish();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string out_text_;
  std::filesystem::path err_path_;
};

// The messages of `directory`/log.txt without their time stamps, after
// checking that the run's standard output received the very same bytes.
std::vector<std::string> logged_lines(const RunResult& result,
                                      const std::filesystem::path& directory);

// What a test needs to run a program as another user than the owner of the
// files it made unreadable: when the test runs as root (who reads
// everything), the program runs as user nobody, and everything below
// `directory` is given to nobody first, so that only the permissions bar the
// way; otherwise it runs as the test's own user. `options` gets the change of
// user. False when nobody cannot run `program` (it lies in a folder nobody
// may not enter): the test should skip.
bool run_as_another_user(const std::filesystem::path& program,
                         const std::filesystem::path& directory, RunOptions& options);

// Runs `action` in a forked child and returns the text it produced, passed
// back through a pipe. For tests that change what a process may do (limits,
// user ids) without touching the test process itself. The test fails if the
// child does not exit normally.
std::string run_in_child(const std::function<std::string()>& action);

}  // namespace velmar::testing
