// Module `common::log`: the process-wide logger and its line format.
//
// `initialize_logger` installs the logger once per run and returns the handle
// that owns it. Every kept record (levels Error, Warn, Info) is written first
// to standard output, one whole line per write, then to `log.txt` in the
// working directory through an 8192-byte buffer that a background thread
// flushes every second; the file gets the record also when the console
// write failed. A line reads "<local time> <message>\n".
//
// Log calls go through the LOG_* macros below. Each compares its level with
// the process-wide maximum level (one atomic word, read without a lock) and
// formats nothing when the record would be discarded. Before
// `initialize_logger` succeeds and after the handle is released, the maximum
// level is "off" and log calls do nothing. Records are written under a mutex,
// so any thread may log; this program logs from the main thread only.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace common::platform {
class Platform;
class File;
}  // namespace common::platform

namespace common::log {

// The log file every run writes in its working directory.
inline constexpr std::string_view kLogFileName = "log.txt";

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Where in the source a log call stands, as the LOG_* macros capture it.
struct SourceLocation {
  const char* file = nullptr;
  int line = 0;
  const char* function = nullptr;
};

// One record on its way to the outputs. `target` and `message` are views of
// the caller's storage, valid while the record is being written.
struct Record {
  Level level = Level::Off;
  std::string_view target;
  std::string_view message;
  // When the record was written: the outputs stamp it with the clock of
  // their platform.
  std::chrono::system_clock::time_point time;
  SourceLocation location;
};

namespace detail {

// The process-wide maximum level; written only by the logger handle.
inline std::atomic<int> max_level{static_cast<int>(Level::Off)};

// Formats the message and hands the record to the installed outputs.
void write(Level level, std::string_view target, SourceLocation location, fmt::string_view format,
           fmt::format_args args);

}  // namespace detail

// True when a record of `level` would be kept.
inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

template <typename... Args>
void write(Level level, std::string_view target, SourceLocation location,
           fmt::format_string<Args...> format, Args&&... args) {
  detail::write(level, target, location, format, fmt::make_format_args(args...));
}

// A failure to start the logger; its text is the logger's own.
struct StartError {
  std::string message;
};

class LoggerState;

// Owns the running log outputs. Releasing it (destruction) stops the flusher,
// writes out everything buffered and returns at once; no line is logged after.
class LoggerHandle {
 public:
  explicit LoggerHandle(std::unique_ptr<LoggerState> state);
  LoggerHandle(LoggerHandle&&) noexcept;
  LoggerHandle& operator=(LoggerHandle&&) noexcept;
  LoggerHandle(const LoggerHandle&) = delete;
  LoggerHandle& operator=(const LoggerHandle&) = delete;
  ~LoggerHandle();

  // Writes out what the outputs buffer. Errors are ignored.
  void flush();
  // Makes `file`, open for writing and empty, the log file, in place of the
  // "./log.txt" opened at the first record; before the first record only.
  void use_file(platform::File file);

 private:
  std::unique_ptr<LoggerState> state_;
};

// Installs the process-wide logger: maximum level Info, standard output and
// "./log.txt" (created or truncated at the first record), both written
// through `platform`, whose clock stamps the records. Fails if a logger is
// installed already or the flusher thread cannot be started. `platform`
// outlives the handle.
std::expected<LoggerHandle, StartError> initialize_logger(platform::Platform& platform);

// The number of Warn records the logger installed last has written (to
// the console, the file or both), from its start until now.
std::size_t warnings_logged();

// The line formatter: writes the local time of `now` (as `platform` tells
// it) as "%Y-%m-%d %H:%M:%S", one blank and the record's message to
// `writer`, without a terminator.
void custom_format_simple(fmt::memory_buffer& writer, std::chrono::system_clock::time_point now,
                          const Record& record, platform::Platform& platform);

}  // namespace common::log

#define VELMAR_LOG(level, target, ...)                                                           \
  do {                                                                                           \
    if (::common::log::enabled(level)) {                                                         \
      ::common::log::write(                                                                      \
          level, target,                                                                         \
          ::common::log::SourceLocation{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
          __VA_ARGS__);                                                                          \
    }                                                                                            \
  } while (false)

#define LOG_ERROR(target, ...) VELMAR_LOG(::common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VELMAR_LOG(::common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VELMAR_LOG(::common::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VELMAR_LOG(::common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) VELMAR_LOG(::common::log::Level::Trace, target, __VA_ARGS__)
