/*
 * Runs programs and functions in child processes and hands their output and exit status back to a
 * test. One way waits for the program to end; `HeldRun` leaves it running, so a test can wait for
 * a text, act, and then collect the result. Options are applied in the child between fork and
 * exec, which is also how a run drops root. Failures to start are reported to the test, not
 * thrown.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "converter_log.hpp"
#include "temp_dir.hpp"

namespace velmar::testing {

namespace {

// A temporary file to take one output stream of the child; files rather than
// pipes, so a child that writes much cannot block on a full pipe.
struct CaptureFile {
  std::string path;
  int fd;

  CaptureFile() {
    path = (std::filesystem::temp_directory_path() / "velmar-run-XXXXXX").string();
    // `mkstemp` writes the chosen name over the X's in `path`, which afterwards names the real
    // file.
    fd = ::mkstemp(path.data());
  }
  ~CaptureFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string contents() const {
    // Opened afresh by path, because `fd` shares its offset with the child's stream and stands at
    // the end of what was written.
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
  // Holds pointers into `arguments`, which must not change until the exec. Both are built before
  // the fork, so the child need not allocate for them.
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
    // Comes before the exec, so a relative program path is resolved against `directory`. `_exit`
    // skips the exit handlers and stream buffers copied from the test process.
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
  // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out.contents();
  result.err = err.contents();
  return result;
}

HeldRun::HeldRun(const std::filesystem::path& program, const std::filesystem::path& directory,
                 const RunOptions& options) {
  std::vector<std::string> arguments{program.string()};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Runs held at once by one process need directories with different last components, or they
  // share this file.
  err_path_ = std::filesystem::temp_directory_path() /
              ("velmar-held-" + std::to_string(::getpid()) + "-" + directory.filename().string());
  int pipe_ends[2];
  // Close-on-exec drops the child's two original ends at the exec; the copy `dup2` makes on
  // standard output lacks the flag and stays open.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, STDIN_FILENO);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    if (options.child_setup) options.child_setup();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  // The parent has given up its write end, so a read reports the end once the last writer in the
  // child is gone.
  out_ = pipe_ends[0];
}

HeldRun::~HeldRun() {
  // `finish` sets `pid_` to -1, so a process already waited for is not signalled; its number may
  // belong to another by then.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  std::filesystem::remove(err_path_);
}

bool HeldRun::read_until(std::string_view text) {
  char buffer[256];
  // Searches everything read so far, so a text split over two reads is found, and one that came
  // earlier returns true without reading.
  while (out_text_.find(text) == std::string::npos) {
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) return false;
    out_text_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

RunResult HeldRun::finish() {
  // Reads to the end of the output before waiting; a child blocked on a full pipe would never
  // exit.
  read_until(std::string_view("\x01never in a log\x01"));
  RunResult result;
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) {
    ADD_FAILURE() << "the held program did not run";
    return result;
  }
  pid_ = -1;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = out_text_;
  result.err = read_file(err_path_);
  return result;
}

bool run_as_another_user(const std::filesystem::path& program,
                         const std::filesystem::path& directory, RunOptions& options) {
  if (::geteuid() != 0) return true;
  constexpr uid_t kNobody = 65534;
  // The groups go before the user, since a process that has given up root may no longer change
  // them.
  const auto become_nobody = [] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(125);
    }
  };
  // The shell takes the argument after the script as `$0`, so the path needs no quoting of its
  // own. A failed probe returns before any owner or option is changed.
  RunOptions probe{.arguments = {"-c", "test -x \"$0\"", program.string()},
                   .child_setup = become_nobody};
  if (run_program("/bin/sh", std::filesystem::temp_directory_path(), probe).exit_status != 0) {
    return false;
  }
  // `lchown` changes a symbolic link itself, not its target, which may lie outside the directory.
  static_cast<void>(::lchown(directory.c_str(), kNobody, kNobody));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
    static_cast<void>(::lchown(entry.path().c_str(), kNobody, kNobody));
  auto setup = std::move(options.child_setup);
  // The caller's own setup still runs as root; the user changes last, just before the exec.
  options.child_setup = [setup = std::move(setup), become_nobody] {
    if (setup) setup();
    become_nobody();
  };
  return true;
}

std::vector<std::string> logged_lines(const RunResult& result,
                                      const std::filesystem::path& directory) {
  const std::string log = read_file(directory / "log.txt");
  EXPECT_EQ(result.out, log) << "standard output and log.txt differ";
  return strip_time_stamps(log);
}

std::string run_in_child(const std::function<std::string()>& action) {
  int channel[2];
  if (::pipe(channel) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Runs in a copy of the process, so changes to its user, directory or memory do not reach the
    // test; only the string comes back.
    const std::string result = action();
    std::string_view pending = result;
    while (!pending.empty()) {
      // A write may take only part of the text, so the rest is sent in further passes.
      const ssize_t written = ::write(channel[1], pending.data(), pending.size());
      if (written <= 0) ::_exit(3);
      pending.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string result;
  char buffer[4096];
  // Drains the pipe before waiting, as a child with more text than the pipe holds would otherwise
  // block.
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    result.append(buffer, static_cast<std::size_t>(got));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return result;
}

}  // namespace velmar::testing
