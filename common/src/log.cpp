#include "common/log.hpp"

#include <fmt/chrono.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/platform/io_error.hpp"
#include "common/platform/platform.hpp"
#include "thread_scratch.hpp"

namespace common::log {

namespace {

constexpr std::size_t kFileBufferSize = 8192;
constexpr std::chrono::seconds kFlushInterval{1};

// The console and file outputs as one sink: the console is served first, the
// file gets every record whatever became of its console write (the record of
// the run must not be lost when nobody watches the console), and every
// failure is reported by us.
// One mutex guards the open file and its buffer; the console write happens
// under it too, so both outputs see the records in the same order.
class LogOutputs {
 public:
  LogOutputs() = default;
  LogOutputs(const LogOutputs&) = delete;
  LogOutputs& operator=(const LogOutputs&) = delete;
  ~LogOutputs() { close(); }

  // Takes records again, written through `platform`, the log file to be
  // opened at the first one; the platform's clock stamps them.
  void open(platform::Platform& platform);
  // Makes `file` (open, empty) the log file instead of one opened at the
  // first record.
  void use_file(platform::File file);
  void log(const Record& record);
  // Writes the buffer out; errors are ignored (see `write_buffer`).
  void flush();
  // Flushes, closes the file and drops every later record.
  void close();
  // The Warn records written since the last `open`.
  std::size_t warnings() const { return warnings_.load(std::memory_order_relaxed); }

 private:
  void append_to_file(std::string_view line);
  bool open_file();
  std::expected<void, IoError> write_buffer();
  void report(std::string_view what, const IoError& error);
  void report_file_write(const IoError& error);

  // Set while open; read without the lock for the records' time stamps.
  std::atomic<platform::Platform*> platform_{nullptr};
  std::mutex mutex_;
  platform::File file_;
  bool closed_ = true;
  std::array<char, kFileBufferSize> buffer_{};
  std::size_t buffered_ = 0;
  std::atomic<std::size_t> warnings_{0};
};

void LogOutputs::use_file(platform::File file) {
  std::lock_guard lock(mutex_);
  if (closed_ || file_.is_open()) return;
  file_ = std::move(file);
}

void LogOutputs::open(platform::Platform& platform) {
  std::lock_guard lock(mutex_);
  platform_.store(&platform, std::memory_order_release);
  closed_ = false;
  buffered_ = 0;
  warnings_.store(0, std::memory_order_relaxed);
}

// Reports a failure of the log outputs on standard error. Standard error is
// the last place to report to, so a failure to write there is dropped.
void LogOutputs::report(std::string_view what, const IoError& error) {
  (void)platform_.load(std::memory_order_relaxed)
      ->write_standard_error(fmt::format("Logger: {}: {}\n", what, error.display()));
}

// The failure report of a write to the log file.
void LogOutputs::report_file_write(const IoError& error) {
  report(fmt::format("cannot write to log file {}", kLogFileName), error);
}

void LogOutputs::log(const Record& record) {
  // Formatted once, under the lock that keeps the platform of the open
  // outputs in place: both outputs get these very bytes.
  struct Line;
  fmt::memory_buffer& line = thread_scratch<fmt::memory_buffer, Line>();
  std::lock_guard lock(mutex_);
  if (closed_) return;
  platform::Platform& platform = *platform_.load(std::memory_order_relaxed);
  line.clear();
  Record stamped = record;
  stamped.time = platform.now();
  custom_format_simple(line, stamped.time, stamped, platform);
  line.push_back('\n');
  const std::string_view bytes(line.data(), line.size());
  if (record.level == Level::Warn) warnings_.fetch_add(1, std::memory_order_relaxed);
  if (auto written = platform.write_standard_output(bytes); !written) {
    report("cannot write to standard output", written.error());
  }
  append_to_file(bytes);
}

void LogOutputs::append_to_file(std::string_view line) {
  if (!file_.is_open() && !open_file()) return;
  if (line.size() > buffer_.size() - buffered_) {
    if (auto written = write_buffer(); !written) {
      // Whatever is still buffered stays for a later attempt; this record
      // is the one the file loses, so the buffer never grows.
      report_file_write(written.error());
      return;
    }
  }
  if (line.size() > buffer_.size()) {
    if (auto written = file_.write_all(line); !written) report_file_write(written.error());
    return;
  }
  std::memcpy(buffer_.data() + buffered_, line.data(), line.size());
  buffered_ += line.size();
}

// Opens the log file in the current working directory: a regular file of
// that name is truncated, anything else there (a link, a FIFO) is replaced by
// a new file, so the log never writes through a name planted in the folder.
// On failure the file stays unopened and the next record retries.
bool LogOutputs::open_file() {
  auto file = platform_.load(std::memory_order_relaxed)
                  ->create(platform::path_from_utf8(kLogFileName), platform::Creation::Replace);
  if (!file) {
    report(fmt::format("cannot open log file {}", kLogFileName), file.error());
    return false;
  }
  file_ = std::move(*file);
  return true;
}

std::expected<void, IoError> LogOutputs::write_buffer() {
  std::size_t done = 0;
  auto written = file_.write_all(std::string_view(buffer_.data(), buffered_), done);
  // Keep only what did not reach the file, so no byte is written twice.
  std::memmove(buffer_.data(), buffer_.data() + done, buffered_ - done);
  buffered_ -= done;
  return written;
}

void LogOutputs::flush() {
  std::lock_guard lock(mutex_);
  // Flush errors are ignored: the flusher has no record to report with, and
  // a release must not fail.
  if (file_.is_open()) (void)write_buffer();
}

void LogOutputs::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  platform_.store(nullptr, std::memory_order_release);
  if (!file_.is_open()) return;
  (void)write_buffer();  // ignored like every flush: release must not fail
  (void)file_.close();   // ignored for the same reason
}

// The outputs of the process's logger, open while a logger is installed and
// closed (dropping every record) before and after. They live as long as the
// process, so a record being written, on whatever thread, needs no reference
// to keep them alive.
LogOutputs& process_outputs() {
  static auto* const outputs = new LogOutputs();  // never destroyed, see above
  return *outputs;
}
// Claimed by the one live logger handle of the process.
std::atomic<bool> logger_claimed{false};

}  // namespace

// The running logger: its outputs and the thread that flushes them every
// second. Destroying it releases the logger.
class LoggerState {
 public:
  explicit LoggerState(LogOutputs& outputs)
      : outputs_(outputs), flusher_([this] { run_flusher(); }) {}
  LoggerState(const LoggerState&) = delete;
  LoggerState& operator=(const LoggerState&) = delete;
  ~LoggerState();

  void flush() { outputs_.flush(); }
  void use_file(platform::File file) { outputs_.use_file(std::move(file)); }

 private:
  void run_flusher();

  LogOutputs& outputs_;
  // Declared before the thread, which waits on them until it is joined.
  std::mutex tick_mutex_;
  std::condition_variable tick_;
  bool stopping_ = false;  // guarded by `tick_mutex_`
  std::thread flusher_;
};

void LoggerState::run_flusher() {
  std::unique_lock lock(tick_mutex_);
  // A stop wakes the wait at once, so release never waits for a tick.
  while (!tick_.wait_for(lock, kFlushInterval, [this] { return stopping_; })) {
    outputs_.flush();
  }
}

LoggerState::~LoggerState() {
  detail::max_level.store(static_cast<int>(Level::Off), std::memory_order_relaxed);
  // Joined, not detached: once release returns, no thread touches the logger.
  {
    std::lock_guard lock(tick_mutex_);
    stopping_ = true;
  }
  tick_.notify_one();
  flusher_.join();
  outputs_.close();
  logger_claimed.store(false);
}

LoggerHandle::LoggerHandle(std::unique_ptr<LoggerState> state) : state_(std::move(state)) {}
LoggerHandle::LoggerHandle(LoggerHandle&&) noexcept = default;
LoggerHandle& LoggerHandle::operator=(LoggerHandle&&) noexcept = default;
LoggerHandle::~LoggerHandle() = default;

void LoggerHandle::flush() {
  if (state_) state_->flush();
}

void LoggerHandle::use_file(platform::File file) {
  if (state_) state_->use_file(std::move(file));
}

std::expected<LoggerHandle, StartError> initialize_logger(platform::Platform& platform) {
  if (logger_claimed.exchange(true)) {
    return std::unexpected(StartError{"a logger is already installed in this process"});
  }
  std::unique_ptr<LoggerState> state;
  try {
    state = std::make_unique<LoggerState>(process_outputs());
  } catch (const std::system_error& error) {
    logger_claimed.store(false);
    return std::unexpected(StartError{fmt::format("cannot start the log flusher thread: {}",
                                                  platform::os_error(error.code()).display())});
  }
  process_outputs().open(platform);
  detail::max_level.store(static_cast<int>(Level::Info), std::memory_order_relaxed);
  return LoggerHandle(std::move(state));
}

std::size_t warnings_logged() {
  return process_outputs().warnings();
}

void custom_format_simple(fmt::memory_buffer& writer, std::chrono::system_clock::time_point now,
                          const Record& record, platform::Platform& platform) {
  // A run logs many records per second: the local time of each second is
  // looked up and formatted once per thread.
  struct TimeStamp {
    std::time_t second = 0;
    fmt::basic_memory_buffer<char, 32> text;
  };
  TimeStamp& stamp = thread_scratch<TimeStamp>();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  if (stamp.text.size() == 0 || seconds != stamp.second) {
    const std::tm local = platform.local_time(seconds);
    stamp.text.clear();
    fmt::format_to(fmt::appender(stamp.text), "{:%Y-%m-%d %H:%M:%S}", local);
    stamp.second = seconds;
  }
  writer.append(stamp.text);
  writer.push_back(' ');
  writer.append(record.message);
}

namespace detail {

void write(Level level, std::string_view target, SourceLocation location, fmt::string_view format,
           fmt::format_args args) {
  // Callers that skip the macros still must not format a discarded record.
  if (!enabled(level)) return;
  struct Message;
  fmt::memory_buffer& message = thread_scratch<fmt::memory_buffer, Message>();
  message.clear();
  fmt::vformat_to(fmt::appender(message), format, args);
  const Record record{
      .level = level,
      .target = target,
      .message = std::string_view(message.data(), message.size()),
      .time = {},  // stamped by the outputs
      .location = location,
  };
  process_outputs().log(record);
}

}  // namespace detail

}  // namespace common::log
