#include "common/formats/read_ahead.hpp"

#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace common::formats {

namespace {

// Buffers larger than this are freed rather than kept for later files, so
// that one big file does not hold its memory for the rest of the run.
constexpr std::size_t kMaxKeptBuffer = 1024 * 1024;
constexpr std::size_t kFirstBufferSize = 64 * 1024;

}  // namespace

void read_file(ReadAheadFile& file, const ReadAheadOptions& options) {
  file.contents.clear();
  file.read = false;
  file.error.reset();
  file.valid_utf8 = false;
  file.failure = nullptr;
  if (options.wanted != nullptr && !options.wanted(file)) return;
  file.read = true;
  if (auto read = read_whole_file(file.entry.path, file.contents); !read) {
    file.error = std::move(read.error());
    return;
  }
  if (options.check_utf8) file.valid_utf8 = text::is_valid_utf8(file.contents);
}

FileReadAhead::FileReadAhead(DirWalker walker, ReadAheadOptions options)
    : walker_(std::move(walker)), options_(options) {
  // A walk without a single file (an empty folder) needs no second thread:
  // the time to start one would be most of the run.
  first_ = walker_.next();
  if (!first_) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): `next()` reads in turn.
  }
}

FileReadAhead::~FileReadAhead() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  thread_.join();
}

std::optional<ReadAheadFile> FileReadAhead::read_next(ReadAheadFile file) {
  auto entry = first_ ? std::exchange(first_, std::nullopt) : walker_.next();
  if (!entry) return std::nullopt;
  file.entry = std::move(*entry);
  try {
    read_file(file, options_);
  } catch (...) {
    file.failure = std::current_exception();
  }
  return file;
}

void FileReadAhead::run() {
  try {
    for (;;) {
      ReadAheadFile record;
      {
        std::unique_lock lock(mutex_);
        if (full()) {
          // Once full, reading waits until half the queue is taken.
          producer_waiting_ = true;
          room_.wait(lock, [&] { return stop_ || half_empty(); });
          producer_waiting_ = false;
        }
        if (stop_) return;
        record = take_record();
      }
      auto file = read_next(std::move(record));
      bool wake = false;
      // The walk ends with the last file, or with one whose reading threw:
      // the run stops there.
      const bool last = !file || file->failure;
      {
        std::lock_guard lock(mutex_);
        if (file) {
          queued_bytes_ += file->contents.size();
          queue_.push_back(std::move(*file));
        }
        finished_ = last;
        wake = consumer_waiting_ && (last || queue_.size() >= kWakeBatch || full());
      }
      if (wake) ready_.notify_one();
      if (last) return;
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      finished_ = true;
    }
    ready_.notify_one();
  }
}

std::optional<ReadAheadFile> FileReadAhead::next() {
  if (!thread_.joinable()) {
    ReadAheadFile record;
    {
      std::lock_guard lock(mutex_);
      record = take_record();
    }
    return read_next(std::move(record));
  }
  std::unique_lock lock(mutex_);
  if (queue_.empty() && !finished_) {
    // Waiting costs a wake-up from the reader: it comes when a few files are
    // there, not for each one. A file that is there is not held back longer
    // than kMaxHandOverDelay, though, so that on a slow share the log still
    // shows the files one by one as they are read.
    const auto batch_ready = [&] {
      return finished_ || queue_.size() >= kWakeBatch || (!queue_.empty() && full());
    };
    consumer_waiting_ = true;
    while (!ready_.wait_for(lock, kMaxHandOverDelay, batch_ready) && queue_.empty()) {
    }
    consumer_waiting_ = false;
  }
  if (queue_.empty()) {
    if (failure_) std::rethrow_exception(failure_);
    return std::nullopt;
  }
  ReadAheadFile file = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= file.contents.size();
  const bool wake = producer_waiting_ && half_empty();
  lock.unlock();
  if (wake) room_.notify_one();
  return file;
}

void FileReadAhead::recycle(ReadAheadFile file) {
  if (file.contents.capacity() > kMaxKeptBuffer) file.contents = std::string();
  std::lock_guard lock(mutex_);
  if (spare_records_.size() < kMaxFilesAhead + 1) spare_records_.push_back(std::move(file));
}

bool FileReadAhead::full() const {
  return !queue_.empty() && (queue_.size() >= kMaxFilesAhead || queued_bytes_ >= kMaxBytesAhead);
}

bool FileReadAhead::half_empty() const {
  return queue_.size() <= kMaxFilesAhead / 2 && queued_bytes_ <= kMaxBytesAhead / 2;
}

ReadAheadFile FileReadAhead::take_record() {
  if (spare_records_.empty()) {
    // Room for a typical export from the start: a buffer that had to grow
    // for each larger file would be allocated anew each time.
    ReadAheadFile record;
    record.contents.reserve(kFirstBufferSize);
    return record;
  }
  ReadAheadFile record = std::move(spare_records_.back());
  spare_records_.pop_back();
  return record;
}

}  // namespace common::formats
