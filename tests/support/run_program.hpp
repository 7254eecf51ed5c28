// Runs a program as a child process in a given working directory and
// collects its exit status, standard output and standard error.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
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

// The messages of `directory`/log.txt without their time stamps, after
// checking that the run's standard output received the very same bytes.
std::vector<std::string> logged_lines(const RunResult& result,
                                      const std::filesystem::path& directory);

// Runs `action` in a forked child and returns the text it produced, passed
// back through a pipe. For tests that change what a process may do (limits,
// user ids) without touching the test process itself. The test fails if the
// child does not exit normally.
std::string run_in_child(const std::function<std::string()>& action);

}  // namespace velmar::testing
