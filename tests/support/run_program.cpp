#include "run_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velmar::testing {

namespace {

// A temporary file to take one output stream of the child; files rather than
// pipes, so a child that writes much cannot block on a full pipe.
struct CaptureFile {
  std::string path;
  int fd;

  CaptureFile() {
    path = (std::filesystem::temp_directory_path() / "velmar-run-XXXXXX").string();
    fd = ::mkstemp(path.data());
  }
  ~CaptureFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string contents() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

}  // namespace

RunResult run_program(const std::filesystem::path& program, const std::filesystem::path& directory,
                      const RunOptions& options) {
  CaptureFile out, err;
  std::vector<std::string> arguments{program.string()};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out.fd, STDOUT_FILENO);
    ::dup2(err.fd, STDERR_FILENO);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    if (options.child_setup) options.child_setup();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  RunResult result;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "cannot run " << program;
    return result;
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out.contents();
  result.err = err.contents();
  return result;
}

}  // namespace velmar::testing
