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

}  // namespace velmar::testing
