#include "common/log.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.hpp"
#include "converter_log.hpp"
#include "temp_dir.hpp"

namespace {

using common::log::initialize_logger;
using common::log::LoggerHandle;
using common::platform::system_platform;
using velmar::testing::kTimeStampSize;
using velmar::testing::read_file;
using velmar::testing::starts_with_time_stamp;
using velmar::testing::TempDir;

// How often a `Counted` argument was formatted.
int format_calls = 0;

struct Counted {};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(Counted, fmt::format_context& context) const {
    ++format_calls;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace {

// Checks that `log` consists of exactly `messages`, each as one line
// "<YYYY-MM-DD HH:MM:SS> <message>\n". A message may hold line breaks.
::testing::AssertionResult is_log_of(std::string_view log,
                                     const std::vector<std::string>& messages) {
  for (std::size_t index = 0; index < messages.size(); ++index) {
    if (!starts_with_time_stamp(log)) {
      return ::testing::AssertionFailure()
             << "line " << index << " lacks a time stamp: \"" << log.substr(0, 80) << '"';
    }
    log.remove_prefix(kTimeStampSize);
    std::string line = messages[index] + "\n";
    if (!log.starts_with(line)) {
      return ::testing::AssertionFailure() << "line " << index << " is not \"" << messages[index]
                                           << "\\n\": \"" << log.substr(0, line.size()) << '"';
    }
    log.remove_prefix(line.size());
  }
  if (!log.empty()) return ::testing::AssertionFailure() << "extra bytes: \"" << log << '"';
  return ::testing::AssertionSuccess();
}

// Sends file descriptor `fd` into `file` until `take()`, which puts the
// original back and returns what was written.
class CapturedFd {
 public:
  CapturedFd(int fd, const std::filesystem::path& file) : fd_(fd), file_(file) {
    int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::fflush(nullptr);  // what stdio holds belongs before the capture
    saved_ = ::dup(fd);
    ::dup2(capture, fd);
    ::close(capture);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  ~CapturedFd() { restore(); }

  std::string take() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  std::filesystem::path file_;
  int saved_ = -1;
};

class LoggerTest : public ::testing::Test {
 protected:
  struct Output {
    std::string console;
    std::string errors;
  };

  // Runs `body` in the work directory with standard output and standard
  // error captured. `body` must not assert: gtest reports on standard output.
  Output run(const std::function<void()>& body) {
    velmar::testing::ScopedChdir chdir(work_.path());
    CapturedFd console(STDOUT_FILENO, captures_.path() / "console");
    CapturedFd errors(STDERR_FILENO, captures_.path() / "errors");
    body();
    return {console.take(), errors.take()};
  }

  // Like `run`, between starting and releasing the logger.
  Output run_logger(const std::function<void(LoggerHandle&)>& body) {
    std::optional<std::string> start_error;
    auto output = run([&] {
      auto handle = initialize_logger(system_platform());
      if (!handle) {
        start_error = handle.error().message;
        return;
      }
      body(*handle);
    });
    EXPECT_EQ(start_error, std::nullopt);
    return output;
  }

  std::string log_file() const { return read_file(work_.path() / "log.txt"); }

  TempDir work_;
  TempDir captures_;
};

struct FormatCase {
  int year, month, day, hour, minute, second;
  std::string message;
  std::string line;
};

TEST(CustomFormatSimple, WritesLocalTimeOneBlankAndTheMessage) {
  const FormatCase cases[] = {
      {2024, 1, 5, 9, 3, 7, "Reading file Fehlzeiten_048274_11_2023.csv",
       "2024-01-05 09:03:07 Reading file Fehlzeiten_048274_11_2023.csv"},
      {1999, 12, 31, 23, 59, 59, "", "1999-12-31 23:59:59 "},
      {2023, 11, 30, 0, 0, 0, "    Found {} entries", "2023-11-30 00:00:00     Found {} entries"},
      {2024, 2, 29, 12, 30, 45, "first\nsecond", "2024-02-29 12:30:45 first\nsecond"},
  };
  for (const auto& test : cases) {
    std::tm local{};
    local.tm_year = test.year - 1900;
    local.tm_mon = test.month - 1;
    local.tm_mday = test.day;
    local.tm_hour = test.hour;
    local.tm_min = test.minute;
    local.tm_sec = test.second;
    local.tm_isdst = -1;
    // Just before the next second: the time stamp must not round up.
    auto now = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
               std::chrono::milliseconds(999);
    // The record's own time is now; the line must show `now` instead.
    const common::log::Record record{.level = common::log::Level::Info,
                                     .target = "log_test",
                                     .message = test.message,
                                     .time = std::chrono::system_clock::now(),
                                     .location = {}};
    fmt::memory_buffer writer;
    common::log::custom_format_simple(writer, now, record, system_platform());
    EXPECT_EQ(fmt::to_string(writer), test.line);
  }
}

TEST_F(LoggerTest, KeptRecordsReachConsoleAndFileAsIdenticalLines) {
  auto output = run_logger([](LoggerHandle&) {
    LOG_ERROR("log_test", "cannot read {}", "a.csv");
    LOG_WARN("log_test", "    skipped {} entries", 3);
    LOG_INFO("log_test", "#### Reading files:");
  });
  EXPECT_TRUE(is_log_of(output.console,
                        {"cannot read a.csv", "    skipped 3 entries", "#### Reading files:"}));
  EXPECT_EQ(log_file(), output.console);
  EXPECT_EQ(output.errors, "");
}

TEST_F(LoggerTest, LinesOfAnySizeAndShapeAreWrittenUnchanged) {
  const std::vector<std::string> messages = {
      "before",
      std::string(8192 - 21, 'x'),  // with time stamp and line feed exactly the file buffer
      std::string(10000, 'y'),      // more than the file buffer holds
      "first\n    second",
      "{} is no placeholder in an argument",
      "after",
  };
  auto output = run_logger([&](LoggerHandle&) {
    for (const auto& message : messages)
      LOG_INFO("log_test", "{}", message);
  });
  EXPECT_TRUE(is_log_of(output.console, messages));
  EXPECT_EQ(log_file(), output.console);
  EXPECT_EQ(output.errors, "");
}

TEST_F(LoggerTest, DebugAndTraceRecordsAreDroppedUnformatted) {
  format_calls = 0;
  auto output = run_logger([](LoggerHandle&) {
    LOG_DEBUG("log_test", "{}", Counted{});
    LOG_TRACE("log_test", "{}", Counted{});
    common::log::write(common::log::Level::Debug, "log_test", common::log::SourceLocation{}, "{}",
                       Counted{});
    LOG_INFO("log_test", "{}", Counted{});
  });
  EXPECT_EQ(format_calls, 1);
  EXPECT_TRUE(is_log_of(output.console, {"counted"}));
  EXPECT_EQ(log_file(), output.console);
  EXPECT_EQ(output.errors, "");
}

TEST_F(LoggerTest, NothingIsWrittenOutsideTheLoggersLifetimeNorWithoutRecords) {
  format_calls = 0;
  bool started = false;
  auto output = run([&] {
    LOG_ERROR("log_test", "{}", Counted{});
    started =
        initialize_logger(system_platform()).has_value();  // released at once, without a record
    LOG_ERROR("log_test", "{}", Counted{});
  });
  EXPECT_TRUE(started);
  EXPECT_EQ(format_calls, 0);
  EXPECT_EQ(output.console, "");
  EXPECT_EQ(output.errors, "");
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

TEST_F(LoggerTest, EachRunTruncatesTheLogFileAtItsFirstRecord) {
  work_.write("log.txt", "a longer log of a run before this test\n");
  run_logger([](LoggerHandle&) { LOG_INFO("log_test", "first run"); });
  EXPECT_TRUE(is_log_of(log_file(), {"first run"}));

  std::string before_first_record;
  run_logger([&](LoggerHandle&) {
    before_first_record = log_file();
    LOG_INFO("log_test", "second run");
  });
  EXPECT_TRUE(is_log_of(before_first_record, {"first run"}));
  EXPECT_TRUE(is_log_of(log_file(), {"second run"}));
}

TEST_F(LoggerTest, FlushAndTheFlusherThreadWriteOutBufferedLines) {
  std::string after_flush;
  bool flusher_wrote = false;
  run_logger([&](LoggerHandle& handle) {
    LOG_INFO("log_test", "flushed by the handle");
    handle.flush();
    after_flush = log_file();
    LOG_INFO("log_test", "flushed by the thread");
    // A generous bound: the flusher runs every second.
    for (int attempt = 0; attempt < 1000 && !flusher_wrote; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      flusher_wrote = log_file().ends_with("flushed by the thread\n");
    }
  });
  EXPECT_TRUE(is_log_of(after_flush, {"flushed by the handle"}));
  EXPECT_TRUE(flusher_wrote);
  EXPECT_TRUE(is_log_of(log_file(), {"flushed by the handle", "flushed by the thread"}));
}

TEST_F(LoggerTest, UnopenableLogFileKeepsTheConsoleAndIsRetriedAtEachRecord) {
  std::filesystem::create_directory(work_.path() / "log.txt");
  auto output = run_logger([&](LoggerHandle&) {
    LOG_ERROR("log_test", "first");
    LOG_WARN("log_test", "second");
    std::filesystem::remove(work_.path() / "log.txt");
    LOG_INFO("log_test", "third");
  });
  EXPECT_TRUE(is_log_of(output.console, {"first", "second", "third"}));
  EXPECT_EQ(output.errors,
            "Logger: cannot open log file log.txt: Is a directory (os error 21)\n"
            "Logger: cannot open log file log.txt: Is a directory (os error 21)\n");
  EXPECT_TRUE(is_log_of(log_file(), {"third"}));
}

TEST_F(LoggerTest, ReadOnlyWorkingDirectoryKeepsTheConsoleAndReportsEachRecord) {
  using std::filesystem::perms;
  std::filesystem::permissions(work_.path(), perms::owner_read | perms::owner_exec |
                                                 perms::group_read | perms::group_exec |
                                                 perms::others_read | perms::others_exec);
  auto console_path = captures_.path() / "console";
  auto errors_path = captures_.path() / "errors";
  int console = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errors = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(console, 0);
  ASSERT_GE(errors, 0);
  // Root writes into any directory, so the logger runs in a child that gives
  // up root; the child only reports through its exit status.
  constexpr int kCannotDropRoot = 90;
  constexpr uid_t kNobody = 65534;
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(kCannotDropRoot);
    }
    if (::dup2(console, STDOUT_FILENO) < 0 || ::dup2(errors, STDERR_FILENO) < 0) ::_exit(91);
    if (::chdir(work_.path().c_str()) != 0) ::_exit(92);
    {
      auto handle = initialize_logger(system_platform());
      if (!handle) ::_exit(93);
      LOG_INFO("log_test", "first");
      LOG_WARN("log_test", "second");
    }
    ::_exit(0);
  }
  ::close(console);
  ::close(errors);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotDropRoot) {
    GTEST_SKIP() << "cannot switch to an unprivileged user, so no directory is read-only here";
  }
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(is_log_of(read_file(console_path), {"first", "second"}));
  EXPECT_EQ(read_file(errors_path),
            "Logger: cannot open log file log.txt: Permission denied (os error 13)\n"
            "Logger: cannot open log file log.txt: Permission denied (os error 13)\n");
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

TEST_F(LoggerTest, FailedFileWriteIsReportedAndFlushErrorsAreNot) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to make writes fail";
  std::filesystem::create_symlink("/dev/full", work_.path() / "log.txt");
  const std::string long_message(10000, 'x');
  auto output = run_logger([&](LoggerHandle& handle) {
    LOG_INFO("log_test", "buffered");
    LOG_INFO("log_test", "{}", long_message);  // needs the buffer written out first
    handle.flush();
  });
  EXPECT_TRUE(is_log_of(output.console, {"buffered", long_message}));
  EXPECT_EQ(output.errors,
            "Logger: cannot write to log file log.txt: No space left on device (os error 28)\n");
}

TEST_F(LoggerTest, FailedConsoleWriteIsReportedAndSkipsTheFile) {
  auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
  auto output = run_logger([](LoggerHandle&) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return;
    ::close(pipe_ends[0]);
    int console = ::dup(STDOUT_FILENO);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[1]);
    LOG_INFO("log_test", "lost");
    ::dup2(console, STDOUT_FILENO);
    ::close(console);
    LOG_INFO("log_test", "kept");
  });
  std::signal(SIGPIPE, previous_handler);
  EXPECT_TRUE(is_log_of(output.console, {"kept"}));
  EXPECT_EQ(log_file(), output.console);
  EXPECT_EQ(output.errors, "Logger: cannot write to standard output: Broken pipe (os error 32)\n");
}

TEST(InitializeLogger, FailsWhileALoggerIsInstalled) {
  std::optional<LoggerHandle> owner;
  {
    auto first = initialize_logger(system_platform());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    owner.emplace(std::move(*first));
  }  // the moved-from handle releases nothing
  auto second = initialize_logger(system_platform());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "a logger is already installed in this process");
  owner.reset();
  EXPECT_TRUE(initialize_logger(system_platform()).has_value());
}

}  // namespace
