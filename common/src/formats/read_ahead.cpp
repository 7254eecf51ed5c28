#include "common/formats/read_ahead.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace common::formats {

namespace {

// Buffers larger than this (or than two pieces) are freed rather than kept
// for later files, so that one big file does not hold its memory for the
// rest of the run.
constexpr std::size_t kMaxKeptBuffer = 1024 * 1024;
constexpr std::size_t kFirstBufferSize = 64 * 1024;

// Blocks for what the parsing thread will store of `file`. Only a head
// start: without memory for them, the parsing thread makes its own, and
// fails there, in the file's place, if it finds none either.
void prepare_memory(BlockPool& pool, const InputFile& file) {
  try {
    pool.fill(file.contents.size());
  } catch (const std::bad_alloc&) {
  }
}

void reset(InputFile& file) {
  file.name_accepted = true;
  file.first_piece = true;
  file.last_piece = true;
  file.contents.clear();
  file.read_error.reset();
  file.contents_utf8 = false;
  file.reading_failure = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// FileReader

void FileReader::start(WalkEntry entry, InputFile& file) {
  file.entry = std::move(entry);
  reset(file);
  if (options_.accepts_name != nullptr && !options_.accepts_name(file.entry)) {
    file.name_accepted = false;
    return;
  }
  auto opened = platform::File::open_for_reading(file.entry.path);
  if (!opened) {
    file.read_error = std::move(opened.error());
    return;
  }
  const auto size = opened->regular_file_size();
  if (options_.piece_size > 0 && size && *size > options_.piece_size) {
    open_ = std::move(*opened);
    open_entry_ = file.entry;
    carried_.clear();
    read_piece(file);
    return;
  }
  if (auto read = read_to_end(*opened, file.contents); !read) {
    file.read_error = std::move(read.error());
    return;
  }
  if (options_.check_utf8) file.contents_utf8 = text::is_valid_utf8(file.contents);
}

void FileReader::continue_file(InputFile& file) {
  file.entry = open_entry_;
  reset(file);
  file.first_piece = false;
  read_piece(file);
}

void FileReader::read_piece(InputFile& file) {
  file.contents.swap(carried_);
  carried_.clear();
  // A piece ends after the last line feed once it holds `piece_size` bytes;
  // a line longer than that makes its piece longer.
  std::size_t wanted = options_.piece_size;
  std::size_t searched = 0;  // no line feed before this
  for (;;) {
    const std::size_t room = std::max(wanted, file.contents.size() + 1) - file.contents.size();
    auto got = read_more(open_, file.contents, room);
    if (!got) {
      file.read_error = std::move(got.error());
      finish_piece(file, /*at_end=*/true);
      return;
    }
    if (*got == 0) {
      finish_piece(file, /*at_end=*/true);
      return;
    }
    if (file.contents.size() < wanted) continue;
    // Only the bytes read since the last look can hold a line feed: a long
    // line is searched once, not once per read.
    const std::size_t found = std::string_view(file.contents).substr(searched).rfind('\n');
    if (found != std::string_view::npos) {
      const std::size_t line_feed = searched + found;
      carried_.assign(file.contents, line_feed + 1);
      file.contents.resize(line_feed + 1);
      finish_piece(file, /*at_end=*/false);
      return;
    }
    searched = file.contents.size();
    wanted += options_.piece_size;
  }
}

void FileReader::finish_piece(InputFile& file, bool at_end) {
  if (options_.check_utf8 && !file.read_error) {
    file.contents_utf8 = text::is_valid_utf8(file.contents);
    // A file that is not UTF-8 is not used: its later pieces are not read.
    at_end = at_end || !file.contents_utf8;
  }
  file.last_piece = at_end;
  if (at_end) {
    static_cast<void>(open_.close());  // read-only: nothing to lose
    carried_.clear();
  }
}

// ---------------------------------------------------------------------------
// FileReadAhead

FileReadAhead::FileReadAhead(DirWalker walker, ReadOptions options)
    : walker_(std::move(walker)),
      options_(options),
      reader_(options),
      kept_buffer_limit_(std::max(kMaxKeptBuffer, 2 * options.piece_size)) {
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

std::optional<InputFile> FileReadAhead::read_next(InputFile file) {
  if (!reader_.in_progress()) {
    auto entry = first_ ? std::exchange(first_, std::nullopt) : walker_.next();
    if (!entry) return std::nullopt;
    try {
      reader_.start(std::move(*entry), file);
    } catch (...) {
      file.reading_failure = std::current_exception();
    }
    return file;
  }
  try {
    reader_.continue_file(file);
  } catch (...) {
    file.reading_failure = std::current_exception();
  }
  return file;
}

void FileReadAhead::run() {
  try {
    for (;;) {
      InputFile record;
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
      if (options_.block_pool != nullptr && file) prepare_memory(*options_.block_pool, *file);
      bool wake = false;
      // The walk ends with the last file, or with one whose reading threw:
      // the run stops there.
      const bool last = !file || file->reading_failure;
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

std::optional<InputFile> FileReadAhead::next() {
  if (!thread_.joinable()) {
    InputFile record;
    {
      std::lock_guard lock(mutex_);
      record = take_record();
    }
    return read_next(std::move(record));
  }
  std::unique_lock lock(mutex_);
  if (queue_.empty() && !finished_) {
    // Waiting costs a wake-up from the reader: it comes when a few pieces are
    // there, not for each one. A piece that is there is not held back longer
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
  InputFile file = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= file.contents.size();
  const bool wake = producer_waiting_ && half_empty();
  lock.unlock();
  if (wake) room_.notify_one();
  return file;
}

void FileReadAhead::recycle(InputFile file) {
  if (file.contents.capacity() > kept_buffer_limit_) file.contents = std::string();
  std::lock_guard lock(mutex_);
  if (spare_records_.size() < kMaxFilesAhead + 1) spare_records_.push_back(std::move(file));
}

bool FileReadAhead::full() const {
  return !queue_.empty() && (queue_.size() >= kMaxFilesAhead || queued_bytes_ >= kMaxBytesAhead);
}

bool FileReadAhead::half_empty() const {
  return queue_.size() <= kMaxFilesAhead / 2 && queued_bytes_ <= kMaxBytesAhead / 2;
}

InputFile FileReadAhead::take_record() {
  if (spare_records_.empty()) {
    // Room for a typical export from the start: a buffer that had to grow
    // for each larger file would be allocated anew each time.
    InputFile record;
    record.contents.reserve(kFirstBufferSize);
    return record;
  }
  InputFile record = std::move(spare_records_.back());
  spare_records_.pop_back();
  return record;
}

}  // namespace common::formats
