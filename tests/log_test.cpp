#include "common/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/platform.hpp"
#include "converter_log.hpp"
#include "fault_platform.hpp"
#include "temp_dir.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using common::log::initialize_logger;
using common::log::LoggerHandle;
using common::platform::Platform;
using common::platform::system_platform;
using velmar::testing::FaultPlatform;
using velmar::testing::io_error_of;
using velmar::testing::kTimeStampSize;
using velmar::testing::Operation;
using velmar::testing::read_file;
using velmar::testing::starts_with_time_stamp;
using velmar::testing::SystemError;
using velmar::testing::TempDir;

// How often a `Counted` argument was formatted.
int format_calls = 0;

// Its formatter has a side effect, so a test can tell whether the arguments of a record were
// formatted at all.
struct Counted {};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Parsing is inherited from the string_view formatter, so "{}" works as for a string and prints
  // "counted".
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
    // The stamp is checked before it is cut off, because remove_prefix must not go past the end of
    // the view.
    if (!starts_with_time_stamp(log)) {
      return ::testing::AssertionFailure()
             << "line " << index << " lacks a time stamp: \"" << log.substr(0, 80) << '"';
    }
    log.remove_prefix(kTimeStampSize);
    // Comparing with the line feed included rejects a message that merely begins as expected:
    // "first" does not match "first run\n".
    std::string line = messages[index] + "\n";
    if (!log.starts_with(line)) {
      return ::testing::AssertionFailure() << "line " << index << " is not \"" << messages[index]
                                           << "\\n\": \"" << log.substr(0, line.size()) << '"';
    }
    log.remove_prefix(line.size());
  }
  // Bytes left over mean more output than `messages` accounts for; with an empty list the log
  // itself must be empty.
  if (!log.empty()) return ::testing::AssertionFailure() << "extra bytes: \"" << log << '"';
  return ::testing::AssertionSuccess();
}

// Sends standard output or standard error into `file` until `take()`, which
// puts the original back and returns what was written.
class CapturedStream {
 public:
  enum class Which { Output, Error };

  CapturedStream(Which which, const std::filesystem::path& file) : which_(which), file_(file) {
    std::fflush(nullptr);  // what stdio holds belongs before the capture
#ifdef _WIN32
    // The program writes through the process's standard handles.
    const DWORD handle = which == Which::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    // Sharing for reading and deleting lets the file be opened by others while the capture still
    // holds it for writing.
    capture_ = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The original handle has to be fetched before it is replaced, or restore() would have nothing
    // to put back.
    saved_ = ::GetStdHandle(handle);
    ::SetStdHandle(handle, capture_);
#else
    const int fd = descriptor();
    // O_TRUNC lets a second run in the same test reuse the file name without seeing the output of
    // the first.
    int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // dup2 closes what `fd` referred to, so the original stream must be kept alive under another
    // descriptor first. Afterwards `fd` refers to the file by itself and `capture` can be closed.
    saved_ = ::dup(fd);
    ::dup2(capture, fd);
    ::close(capture);
#endif
  }
  // Two copies would both put back and close the same saved stream.
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  // Puts the stream back even if the body throws before take(); after take() it does nothing.
  ~CapturedStream() {
    restore();
  }

  // Restoring comes first, so that the capture is finished before the file is read.
  std::string take() {
    restore();
    return read_file(file_);
  }

 private:
#ifdef _WIN32
  void restore() {
    if (capture_ == nullptr) return;
    ::SetStdHandle(which_ == Which::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, saved_);
    ::CloseHandle(capture_);
    // Null marks the capture as ended, which makes a second restore() harmless.
    capture_ = nullptr;
  }

  HANDLE saved_ = nullptr;
  HANDLE capture_ = nullptr;
#else
  int descriptor() const {
    return which_ == Which::Output ? STDOUT_FILENO : STDERR_FILENO;
  }

  void restore() {
    if (saved_ < 0) return;
    // Text still held by stdio must go out while the descriptor refers to the file; after dup2 it
    // would land on the original stream.
    std::fflush(nullptr);
    ::dup2(saved_, descriptor());
    ::close(saved_);
    // The closed number may be reused by another open, so the destructor must not close it again
    // after take().
    saved_ = -1;
  }

  // Negative while there is nothing to put back.
  int saved_ = -1;
#endif

  Which which_;
  std::filesystem::path file_;
};

// A logger's report of its own failure, as it writes it to standard error.
std::string logger_report(std::string_view what, const common::IoError& error) {
  return "Logger: " + std::string(what) + ": " + error.display() + "\n";
}

// Two directories keep the capture files out of the working directory, so a test can require that
// the logger left it empty. gtest builds a new fixture for each test: runs within one test share
// log.txt, different tests do not.
class LoggerTest : public ::testing::Test {
 protected:
  struct Output {
    std::string console;
    std::string errors;
  };

  // Runs `body` in the work directory with standard output and standard
  // error captured. `body` must not assert: gtest reports on standard output.
  Output run(const std::function<void()>& body) {
    // The name log.txt is relative, so the change of directory has to last for the whole body.
    // Locals are destroyed in reverse order: the streams are back before the directory is.
    velmar::testing::ScopedChdir chdir(work_.path());
    CapturedStream console(CapturedStream::Which::Output, captures_.path() / "console");
    CapturedStream errors(CapturedStream::Which::Error, captures_.path() / "errors");
    body();
    return {console.take(), errors.take()};
  }

  // Like `run`, between starting and releasing the logger on `platform`.
  Output run_logger(const std::function<void(LoggerHandle&)>& body,
                    Platform& platform = system_platform()) {
    // Carries a failed start out of the captured section, where nothing may be asserted; it is
    // checked once the streams are restored.
    std::optional<std::string> start_error;
    auto output = run([&] {
      auto handle = initialize_logger(platform);
      if (!handle) {
        start_error = handle.error().message;
        return;
      }
      // The handle dies when this lambda returns, so the logger is released before run() collects
      // the streams and before a test reads the finished log.txt.
      body(*handle);
    });
    EXPECT_EQ(start_error, std::nullopt);
    return output;
  }

  // Reads what is on disk at this moment; during a run, lines still in the logger's buffer are
  // missing.
  std::string log_file() const { return read_file(work_.path() / "log.txt"); }

  TempDir work_;
  TempDir captures_;
};

// Holds calendar values as written, with the full year and months from 1; `line` has no line feed.
struct FormatCase {
  int year, month, day, hour, minute, second;
  std::string message;
  std::string line;
};

TEST(CustomFormatSimple, WritesLocalTimeOneBlankAndTheMessage) {
  // Covers zero padding, an empty message that still gets the blank after the time stamp, braces
  // that stay as they are, a leap day and a line break.
  const FormatCase cases[] = {
      {2024, 1, 5, 9, 3, 7, "Reading file Fehlzeiten_048274_11_2023.csv",
       "2024-01-05 09:03:07 Reading file Fehlzeiten_048274_11_2023.csv"},
      {1999, 12, 31, 23, 59, 59, "", "1999-12-31 23:59:59 "},
      {2023, 11, 30, 0, 0, 0, "    Found {} entries", "2023-11-30 00:00:00     Found {} entries"},
      {2024, 2, 29, 12, 30, 45, "first\nsecond", "2024-02-29 12:30:45 first\nsecond"},
  };
  for (const auto& test : cases) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0: January 2024 becomes 124 and 0.
    local.tm_year = test.year - 1900;
    local.tm_mon = test.month - 1;
    local.tm_mday = test.day;
    local.tm_hour = test.hour;
    local.tm_min = test.minute;
    local.tm_sec = test.second;
    // A negative value makes mktime work out daylight saving itself; the zero from the initializer
    // would claim standard time and could shift the hour.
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
  // The comparison includes the time stamps, so both outputs must show the same second for a
  // record, even when the clock ticks between the two writes.
  EXPECT_EQ(log_file(), output.console);
  EXPECT_EQ(output.errors, "");
}

TEST_F(LoggerTest, WarningsAreCountedForTheRunThatLoggedThem) {
  std::size_t counted = 0;
  run_logger([&](LoggerHandle&) {
    LOG_WARN("log_test", "    first warning");
    LOG_INFO("log_test", "Reading file a.csv");
    LOG_ERROR("log_test", "    an error is no warning");
    LOG_WARN("log_test", "    second warning");
    LOG_DEBUG("log_test", "    dropped");
    // Read while the logger is still installed. Of the five records two are warnings; the error,
    // info and debug records must not add to the count.
    counted = common::log::warnings_logged();
  });
  EXPECT_EQ(counted, 2u);
  // The next run counts from nothing.
  run_logger([&](LoggerHandle&) { counted = common::log::warnings_logged(); });
  EXPECT_EQ(counted, 0u);
}

TEST_F(LoggerTest, LinesOfAnySizeAndShapeAreWrittenUnchanged) {
  // A time stamp with its blank takes 20 bytes and the line feed 1, so 8192 - 21 = 8171 characters
  // give a line of 8192 bytes. The 27 bytes of "before" are logged ahead of it, so the buffer need
  // not be empty when it arrives.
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
  // The counter is global and other tests raise it too.
  format_calls = 0;
  auto output = run_logger([](LoggerHandle&) {
    LOG_DEBUG("log_test", "{}", Counted{});
    LOG_TRACE("log_test", "{}", Counted{});
    // Calls the function behind the level check directly, so that dropping is tested without the
    // help of a macro.
    common::log::write(common::log::Level::Debug, "log_test", common::log::SourceLocation{}, "{}",
                       Counted{});
    LOG_INFO("log_test", "{}", Counted{});
  });
  // Of four records one is formatted, and just once although its line goes to two places.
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
  // Starting the logger must not create log.txt; the file appears with the first record.
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

TEST_F(LoggerTest, EachRunTruncatesTheLogFileAtItsFirstRecord) {
  // These 39 bytes are longer than the 30 byte line of the first run, so overwriting without
  // truncation would leave a tail.
  work_.write("log.txt", "a longer log of a run before this test\n");
  run_logger([](LoggerHandle&) { LOG_INFO("log_test", "first run"); });
  EXPECT_TRUE(is_log_of(log_file(), {"first run"}));

  std::string before_first_record;
  run_logger([&](LoggerHandle&) {
    // Taken after the start but before a record, when the log of the previous run must still be
    // intact.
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
    // Read inside the run, since the release at its end would hide a flush that did nothing.
    after_flush = log_file();
    LOG_INFO("log_test", "flushed by the thread");
    // A generous bound: the flusher runs every second.
    for (int attempt = 0; attempt < 1000 && !flusher_wrote; ++attempt) {
      // 1000 attempts of 10 ms wait about 10 seconds at most, and the loop ends as soon as the
      // line is there.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      flusher_wrote = log_file().ends_with("flushed by the thread\n");
    }
  });
  EXPECT_TRUE(is_log_of(after_flush, {"flushed by the handle"}));
  EXPECT_TRUE(flusher_wrote);
  EXPECT_TRUE(is_log_of(log_file(), {"flushed by the handle", "flushed by the thread"}));
}

TEST_F(LoggerTest, UnopenableLogFileKeepsTheConsoleAndIsRetriedAtEachRecord) {
  // A directory under the name; Windows opens none as a file, "access denied".
#ifdef _WIN32
  const auto error = io_error_of(SystemError::PermissionDenied, Operation::Create);
#else
  // POSIX refuses to open a directory for writing with this error.
  const auto error = io_error_of(SystemError::IsADirectory, Operation::Create);
#endif
  std::filesystem::create_directory(work_.path() / "log.txt");
  auto output = run_logger([&](LoggerHandle&) {
    LOG_ERROR("log_test", "first");
    LOG_WARN("log_test", "second");
    // With the directory gone, the next record can create the file.
    std::filesystem::remove(work_.path() / "log.txt");
    LOG_INFO("log_test", "third");
  });
  EXPECT_TRUE(is_log_of(output.console, {"first", "second", "third"}));
  // One report for each of the two records logged while the directory was in the way, and none for
  // the third.
  EXPECT_EQ(output.errors, logger_report("cannot open log file log.txt", error) +
                               logger_report("cannot open log file log.txt", error));
  // Records missed by the file are not added later, though the console has them.
  EXPECT_TRUE(is_log_of(log_file(), {"third"}));
}

// A working directory the user may not write into: no log file, every
// record says so.
TEST_F(LoggerTest, ReadOnlyWorkingDirectoryKeepsTheConsoleAndReportsEachRecord) {
  // Injecting the error makes the outcome independent of the rights of the user who runs the test.
  // The system streams stay in use, so the captures still receive the output.
  FaultPlatform platform({{"log.txt", Operation::Create, SystemError::PermissionDenied, 0}},
                         FaultPlatform::Streams::System);
  auto output = run_logger(
      [](LoggerHandle&) {
        LOG_INFO("log_test", "first");
        LOG_WARN("log_test", "second");
      },
      platform);
  const auto error = io_error_of(SystemError::PermissionDenied, Operation::Create);
  EXPECT_TRUE(is_log_of(output.console, {"first", "second"}));
  EXPECT_EQ(output.errors, logger_report("cannot open log file log.txt", error) +
                               logger_report("cannot open log file log.txt", error));
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

// A disk that is full: the record that needs the buffer written out is the
// one reported; the flushes fail without a word.
TEST_F(LoggerTest, FailedFileWriteIsReportedAndFlushErrorsAreNot) {
  FaultPlatform platform({{"log.txt", Operation::Write, SystemError::StorageFull, 0}},
                         FaultPlatform::Streams::System);
  // Longer than the 8192 byte file buffer, whereas the 29 bytes of the line before it fit and
  // cause no write yet.
  const std::string long_message(10000, 'x');
  auto output = run_logger(
      [&](LoggerHandle& handle) {
        LOG_INFO("log_test", "buffered");
        LOG_INFO("log_test", "{}", long_message);  // needs the buffer written out first
        handle.flush();
      },
      platform);
  EXPECT_TRUE(is_log_of(output.console, {"buffered", long_message}));
  // A single report is expected: the explicit flush after the failed record must add nothing to
  // standard error.
  EXPECT_EQ(output.errors, logger_report("cannot write to log file log.txt",
                                         io_error_of(SystemError::StorageFull, Operation::Write)));
}

// A console that is gone (a closed pipe): the record is reported, and the
// file keeps it all the same.
TEST_F(LoggerTest, FailedConsoleWriteIsReportedAndTheFileKeepsTheRecord) {
  FaultPlatform platform({{"", Operation::StandardOutput, SystemError::BrokenPipe, 1}},
                         FaultPlatform::Streams::System);
  auto output = run_logger(
      [](LoggerHandle&) {
        LOG_INFO("log_test", "lost");
        LOG_INFO("log_test", "kept");
      },
      platform);
  // The failed record is not repeated on the console, and the failure does not stop the next one.
  EXPECT_TRUE(is_log_of(output.console, {"kept"}));
  EXPECT_TRUE(is_log_of(log_file(), {"lost", "kept"}));
  EXPECT_EQ(output.errors,
            logger_report("cannot write to standard output",
                          io_error_of(SystemError::BrokenPipe, Operation::StandardOutput)));
}

TEST(InitializeLogger, FailsWhileALoggerIsInstalled) {
  // Lives outside the block below, so the logger stays installed after `first` is destroyed.
  std::optional<LoggerHandle> owner;
  {
    auto first = initialize_logger(system_platform());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // If the moved-from `first` still released the logger at the end of the block, the second
    // start would succeed and the test would fail.
    owner.emplace(std::move(*first));
  }  // the moved-from handle releases nothing
  auto second = initialize_logger(system_platform());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "a logger is already installed in this process");
  // Releasing the real owner makes room for a new logger. The handle started next is a temporary
  // and is gone at the end of its statement, so no logger remains for later tests.
  owner.reset();
  EXPECT_TRUE(initialize_logger(system_platform()).has_value());
}

}  // namespace
