#include "common/app/entry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "converter_log.hpp"
#include "fault_platform.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#endif

namespace {

using common::AppError;
using common::EntryResult;
using common::IoError;
using common::formats::FormatError;
using common::formats::Result;
using common::platform::Platform;
using velmar::testing::FaultPlatform;
using velmar::testing::io_error_of;
using velmar::testing::Operation;
using velmar::testing::read_file;
using velmar::testing::SystemError;
using velmar::testing::TempDir;

// The converter's log_target and the call of run_conversion share this one constant, so the two
// cannot drift apart.
constexpr std::string_view kTarget = "entry_test";

// The tool the runs here are entries of.
constexpr common::Tool kTestTool{.name = "velmar_test", .summary = {}};

// The report of a run that failed with `error` as its cause.
std::string io_error_report(const IoError& error) {
  // Indents the first line of the cause and no other, so it fits causes of one line; the two-line
  // case below spells out its report by hand.
  return "Error: IoError occurred\n\nCaused by:\n    " + error.display() + "\n";
}

TEST(AppError, ReportOfAnErrorWithASource) {
  struct Case {
    IoError cause;
    std::string report;
  };
  const IoError denied = io_error_of(SystemError::PermissionDenied, Operation::Create);
  const IoError full = io_error_of(SystemError::StorageFull, Operation::Write);
  const Case cases[] = {
      {denied, io_error_report(denied)},
      {full, io_error_report(full)},
      // Continuation lines of a cause are indented like its first line.
      {IoError::with_message(IoError::Kind::Other, "first line\nsecond line"),
       "Error: IoError occurred\n\nCaused by:\n    first line\n    second line\n"},
  };
  for (const auto& [cause, report] : cases) {
    SCOPED_TRACE(report);
    // The wrapping FormatError gives the headline "IoError occurred", and the IoError inside it
    // becomes the single cause.
    const AppError error(FormatError::io_error(cause));
    // The causes keep their text unindented: "first line\nsecond line" is one element here, and
    // the four spaces before each of its lines are added by report().
    EXPECT_EQ(error.causes(), std::vector<std::string>{cause.display()});
    EXPECT_EQ(error.report(), report);
  }
}

TEST(AppError, ErrorWithoutSourceReportsExactlyOneLine) {
  struct Case {
    AppError error;
    std::string_view report;
  };
  // AppError is built from a FormatError or from a logger's StartError alike. Without a cause the
  // report ends after the headline, with no blank line and no "Caused by:".
  const Case cases[] = {
      {FormatError::empty_file(), "Error: File is empty\n"},
      {FormatError::section_not_found("Bewegungsdaten"),
       "Error: Section Bewegungsdaten not found\n"},
      {FormatError::mandantennummer_not_found(), "Error: Mandantennummer not found\n"},
      {common::log::StartError{"the log outputs cannot be set up"},
       "Error: the log outputs cannot be set up\n"},
  };
  for (const auto& [error, report] : cases) {
    SCOPED_TRACE(report);
    EXPECT_TRUE(error.causes().empty());
    EXPECT_EQ(error.report(), report);
  }
}

// What a run of an entry left behind: its exit status and what it wrote to
// standard output and error.
struct RunOutcome {
  // Stays -1 when no child could be run. An exit status lies between 0 and 255, so this value
  // cannot be mistaken for one.
  int status = -1;
  std::string out;
  std::string err;
};

#ifndef _WIN32
// Runs `entry` as a tool's `main` does, with no argument but the program's
// name.
int run_as_main(const common::Entry& entry) {
  char program[] = "velmar_test";
  char* argv[] = {program, nullptr};
  return common::run_process(kTestTool, 1, argv, entry);
}

// Runs `body` in a forked child inside `directory`, with standard output and
// error sent to files in `capture`; the child exits with what `body` returns.
RunOutcome run_in_child(const std::filesystem::path& directory,
                        const std::filesystem::path& capture, const std::function<int()>& body) {
  const auto out_path = capture / "stdout";
  const auto err_path = capture / "stderr";
  // The child inherits a copy of the stdio buffers. Text still waiting in them would be flushed a
  // second time by the child, into the captured output.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Opened before the change of directory, so that a relative capture path means the same folder
    // to the child as to the parent that reads the files later.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::close(out);
    ::close(err);
    // _exit leaves the child at once, without the exit handlers and static destructors it
    // inherited from the test program. Status 126 keeps this failure apart from the 0 the callers
    // expect.
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    const int status = body();
    // _exit does not flush stdio, so whatever the body left in the buffers has to be written out
    // here or the capture would lack it.
    std::fflush(nullptr);
    ::_exit(status);
  }
  RunOutcome run;
  int status = 0;
  // A failed fork skips waitpid. The wait also has to come before the files are read, since until
  // then the child may still be writing to them.
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "cannot run the child";
    return run;
  }
  // A child ended by a signal gets 128 plus the signal's number, as in a shell: SIGPIPE, 13 on
  // Linux, gives 141, which no test can take for success.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}
#endif

class RunProcessTest : public ::testing::Test {
 protected:
  // Runs `entry` as a tool's entry inside the work directory, on a platform
  // that keeps what the run writes to standard output and error.
  RunOutcome run_entry(const common::Entry& entry) {
    const velmar::testing::ScopedChdir inside(work_.path());
    FaultPlatform platform;
    const int status = common::run_process(platform, kTestTool, {}, entry);
    return {status, platform.standard_output(), platform.standard_error()};
  }

  // For entries that have no use for the platform. Capturing by reference is enough, as the run
  // ends before this function returns.
  RunOutcome run(const std::function<EntryResult()>& entry) {
    return run_entry([&](Platform&) { return entry(); });
  }

  TempDir work_;
  TempDir capture_;
};

// Three outcomes are kept apart: 0 for success, 1 for an error the entry returns, and 101 for an
// exception that escapes it.
TEST_F(RunProcessTest, ExitStatusAndStandardErrorFollowTheOutcome) {
  struct Case {
    std::string_view name;
    std::function<EntryResult()> entry;
    int status;
    std::string err;
  };
  // An exception derived from std::exception has its text added to the report. The thrown int 42
  // has no such text, so its report stops after "internal error".
  const Case cases[] = {
      {"success", [] { return EntryResult{}; }, 0, ""},
      {"error with source",
       [] {
         return EntryResult(std::unexpect, FormatError::io_error(io_error_of(
                                               SystemError::NotFound, Operation::OpenForReading)));
       },
       1, io_error_report(io_error_of(SystemError::NotFound, Operation::OpenForReading))},
      {"error without source", [] { return EntryResult(std::unexpect, FormatError::empty_file()); },
       1, "Error: File is empty\n"},
      {"exception", []() -> EntryResult { throw std::runtime_error("pattern match failed: boom"); },
       101, "velmar_test: internal error: pattern match failed: boom\n"},
      {"foreign exception", []() -> EntryResult { throw 42; }, 101,
       "velmar_test: internal error\n"},
  };
  for (const auto& [name, entry, status, err] : cases) {
    SCOPED_TRACE(name);
    const RunOutcome result = run(entry);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.out, "");
  }
}

#ifndef _WIN32
// Checks in the entry that standard descriptor `fd` is open on /dev/null
// with access mode `mode`; an empty text means it is.
std::string check_null_device(int fd, int mode) {
  struct stat actual, null_device;
  if (::fstat(fd, &actual) != 0) return fmt::format("fd {} is closed", fd);
  if (::stat("/dev/null", &null_device) != 0) return "no /dev/null";
  // st_rdev is the device a node stands for, so this compares the device itself and not the path
  // by which it was opened.
  if (!S_ISCHR(actual.st_mode) || actual.st_rdev != null_device.st_rdev) {
    return fmt::format("fd {} is not /dev/null", fd);
  }
  // The access mode is a value within a mask, not a set of flags: O_RDONLY is 0 on Linux, so
  // testing for its bit would prove nothing. Masking also drops unrelated flags such as O_APPEND.
  if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != mode) return fmt::format("fd {} has a wrong mode", fd);
  return {};
}
#endif

TEST_F(RunProcessTest, ClosedStandardDescriptorsAreOpenedOnDevNullBeforeTheEntry) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptors opened on /dev/null are POSIX's";
#else
  struct Case {
    std::vector<int> closed;
  };
  const Case cases[] = {{{STDOUT_FILENO}}, {{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}};
  for (const Case& c : cases) {
    const std::vector<int>& closed = c.closed;
    SCOPED_TRACE(closed.size());
    const RunOutcome result = run_in_child(work_.path(), capture_.path(), [&] {
      for (int fd : closed)
        ::close(fd);
      return run_as_main([&](Platform&) -> EntryResult {
        std::string problems;
        for (int fd : closed)
          problems += check_null_device(fd, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // A file the tool opens now can never become standard output.
        const int file = ::open("new.csv", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file <= STDERR_FILENO) problems += fmt::format("a file got fd {}", file);
        if (!problems.empty()) {
          return EntryResult(std::unexpect, FormatError::invalid_line(problems));
        }
        return {};
      });
    });
    EXPECT_EQ(result.status, 0) << result.err;
  }
#endif
}

TEST_F(RunProcessTest, BrokenPipeDoesNotEndTheProcess) {
#ifdef _WIN32
  GTEST_SKIP() << "SIGPIPE is POSIX's";
#else
  const RunOutcome result = run_in_child(work_.path(), capture_.path(), [] {
    std::signal(SIGPIPE, SIG_DFL);
    return run_as_main([](Platform&) -> EntryResult {
      int channel[2];
      if (::pipe(channel) != 0) return EntryResult(std::unexpect, FormatError::empty_file());
      ::close(channel[0]);
      const bool failed = ::write(channel[1], "x", 1) < 0 && errno == EPIPE;
      ::close(channel[1]);
      if (!failed) return EntryResult(std::unexpect, FormatError::invalid_line("write succeeded"));
      return {};
    });
  });
  EXPECT_EQ(result.status, 0) << result.err;
#endif
}

// The error the test converter fails to write its output with.
IoError write_error() {
  return io_error_of(SystemError::StorageFull, Operation::Write);
}

// A converter that reads every ".csv" file as one entry of the group "k" and
// fails to write its output "out.csv".
class ReadOnlyConverter final : public common::formats::Converter {
 public:
  // Static, because file_extensions returns a span that does not own the array it points to.
  static constexpr std::array<std::string_view, 1> kFileExtensions{".csv"};

  ReadOnlyConverter()
      : Converter({.log_target = kTarget,
                   .file_extensions = kFileExtensions,
                   .default_extension = "csv",
                   .read_options = {}}) {}

 protected:
  Result<> begin_file(const common::io::FoundFile&) override { return {}; }
  Result<> take_piece(common::io::FilePiece&) override { return {}; }
  Result<common::formats::FileOutcome> finish_file() override {
    common::formats::FileOutcome outcome;
    outcome.entries = 1;
    if (!has_group_) outcome.new_group = common::formats::NewGroup{"k", "out."};
    return outcome;
  }
  void commit_file(common::formats::GroupId) override { has_group_ = true; }
  std::expected<std::size_t, IoError> write_group(common::formats::GroupId,
                                                  common::io::OutputFile&) const override {
    return std::unexpected(write_error());
  }

 private:
  bool has_group_ = false;
};

// Has the signature of an entry, so tests can hand it to run_entry directly or call it from an
// entry of their own.
EntryResult read_only_conversion(Platform& platform) {
  return common::run_conversion<ReadOnlyConverter>(platform, kTarget, "Test");
}

TEST_F(RunProcessTest, FailedConversionKeepsTheLogUpToTheFailure) {
  work_.write("input.csv", "a line");
  const RunOutcome result = run_entry(read_only_conversion);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, io_error_report(write_error()));
  const std::string log = read_file(work_.path() / "log.txt");
  EXPECT_EQ(result.out, log);
  EXPECT_EQ(velmar::testing::strip_time_stamps(log),
            (std::vector<std::string>{
                velmar::testing::banner("Test"),
                "#### Reading files:",
                "Reading file input.csv",
                "    Found 1 entries",
                "Reading files finished; read a total of 1 files",
                "#### Statistics:",
                "Found a total of 1 entries",
                "Found a total of 1 groups",
                "    Group k: found a total of 1 entries",
                "#### Writing files:",
                "Writing to file out.csv",
            }));
}

TEST_F(RunProcessTest, LoggerThatCannotStartEndsTheRunBeforeAnyLine) {
  work_.write("input.csv", "a line");
  // A logger installed already makes the conversion's own start fail; the
  // second attempt here tells the test the failure's text.
  auto installed = common::log::initialize_logger(common::platform::system_platform());
  ASSERT_TRUE(installed);
  auto second = common::log::initialize_logger(common::platform::system_platform());
  ASSERT_FALSE(second);
  const RunOutcome result = run_entry(read_only_conversion);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // An empty message would let the next comparison pass on a report that says nothing.
  ASSERT_FALSE(second.error().message.empty());
  EXPECT_EQ(result.err, "Error: " + second.error().message + "\n");
  // The two attempts above ran outside the work folder, so a log.txt here could come only from the
  // conversion, which has to fail before it makes one.
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "log.txt"));
}

// A folder whose log.txt another run holds under the lock: the run ends
// with status 1 and the busy report, and leaves log.txt as it was; once the
// lock is given back, the next run works there.
TEST_F(RunProcessTest, ARunInAFolderAnotherRunHoldsIsRefusedAndTouchesNothing) {
  work_.write("input.csv", "a line");
  // Lock holder and refused run share this one process, so the lock has to hold between two
  // openings of the file, not just between processes.
  auto held = common::platform::system_platform().open_locked(work_.path() / "log.txt");
  ASSERT_TRUE(held) << held.error().debug();
  // The check before this one rules out an error; this one makes sure that the lock was really
  // obtained.
  ASSERT_TRUE(*held);
  ASSERT_TRUE((*held)->write_all("the other run's log\n"));
  // Shows that the entry was reached, so the refusal comes from the conversion inside it and not
  // from run_process beforehand.
  bool ran = false;
  const RunOutcome refused = run_entry([&](Platform& platform) -> EntryResult {
    ran = true;
    return read_only_conversion(platform);
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: another run of the Velmar converters is working in this folder\n");
  EXPECT_EQ(read_file(work_.path() / "log.txt"), "the other run's log\n");
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "out.csv"));

  // The arrow reaches through the expected to the locked file it holds; resetting that gives the
  // lock back while the test goes on.
  held->reset();
  const RunOutcome after = run_entry(read_only_conversion);
  EXPECT_EQ(after.status, 1);  // the test converter's output cannot be written
  // Status 1 alone would also fit a refusal. A time stamp at the very start shows that the run
  // took over log.txt and replaced the other run's line instead of appending to it.
  EXPECT_TRUE(velmar::testing::starts_with_time_stamp(read_file(work_.path() / "log.txt")));
}

}  // namespace
