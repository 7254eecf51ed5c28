#include "common/io/read_ahead.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace common::io {

namespace {

// Buffers larger than this (or than two pieces) are freed rather than kept
// for later files, so that one big file does not hold its memory for the
// rest of the run.
constexpr std::size_t kMaxKeptBuffer = 1024 * 1024;
constexpr std::size_t kFirstBufferSize = 64 * 1024;

// The bytes a piece holds: only a file's piece holds any.
std::size_t bytes_of(const Piece& piece) {
  const auto* file_piece = std::get_if<FilePiece>(&piece);
  return file_piece != nullptr ? file_piece->bytes.size() : 0;
}

// Whether nothing comes after `piece`: a read that threw, or a walk that
// cannot go on.
bool ends_the_walk(const Piece& piece) {
  if (std::holds_alternative<ReadFailure>(piece)) return true;
  const auto* unreadable = std::get_if<Unreadable>(&piece);
  return unreadable != nullptr && unreadable->what == Unreadable::What::Walk;
}

// Blocks for what the parsing thread will store of `piece`. Only a head
// start: without memory for them, the parsing thread makes its own, and
// fails there, in the file's place, if it finds none either.
void prepare_memory(BlockPool& pool, const Piece& piece) {
  try {
    pool.fill(bytes_of(piece));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ReadAhead

ReadAhead::ReadAhead(platform::Platform& platform, Walker walker, ReadOptions options)
    : walker_(std::move(walker)),
      options_(options),
      reader_(platform, options),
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

ReadAhead::~ReadAhead() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  thread_.join();
}

std::optional<Piece> ReadAhead::read_next(std::string buffer) {
  if (reader_.in_progress()) {
    try {
      return reader_.continue_file(std::move(buffer));
    } catch (...) {
      return ReadFailure{reader_.file_name(), false, std::current_exception()};
    }
  }
  auto step = first_ ? std::exchange(first_, std::nullopt) : walker_.next();
  if (!step) return std::nullopt;
  if (auto* unreadable = std::get_if<Unreadable>(&*step)) return std::move(*unreadable);
  if (auto* left_out = std::get_if<LeftOutFile>(&*step)) return std::move(*left_out);
  FoundFile& file = std::get<FoundFile>(*step);
  std::string name = file.name;  // for a read that throws
  try {
    FilePiece piece = reader_.start(std::move(file), std::move(buffer));
    if (piece.read_error && platform::out_of_handles(*piece.read_error) &&
        walker_.release_folders()) {
      piece = reader_.start(std::move(piece.file), std::move(piece.bytes));
    }
    // The folder is the walk's, and moves on with it.
    piece.file.folder = nullptr;
    return piece;
  } catch (...) {
    return ReadFailure{std::move(name), true, std::current_exception()};
  }
}

void ReadAhead::run() {
  try {
    for (;;) {
      std::string buffer;
      {
        std::unique_lock lock(mutex_);
        if (full()) {
          // Once full, reading waits until half the queue is taken.
          producer_waiting_ = true;
          room_.wait(lock, [&] { return stop_ || half_empty(); });
          producer_waiting_ = false;
        }
        if (stop_) return;
        buffer = take_buffer();
      }
      auto piece = read_next(std::move(buffer));
      if (options_.block_pool != nullptr && piece) prepare_memory(*options_.block_pool, *piece);
      bool wake = false;
      // The walk ends with the last file, or with one whose reading threw:
      // the run stops there.
      const bool last = !piece || ends_the_walk(*piece);
      {
        std::lock_guard lock(mutex_);
        if (piece) {
          queued_bytes_ += bytes_of(*piece);
          queue_.push_back(std::move(*piece));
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

std::optional<Piece> ReadAhead::next() {
  if (!thread_.joinable()) {
    std::string buffer;
    {
      std::lock_guard lock(mutex_);
      buffer = take_buffer();
    }
    return read_next(std::move(buffer));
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
  Piece piece = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= bytes_of(piece);
  const bool wake = producer_waiting_ && half_empty();
  lock.unlock();
  if (wake) room_.notify_one();
  return piece;
}

void ReadAhead::recycle(Piece piece) {
  auto* file_piece = std::get_if<FilePiece>(&piece);
  if (file_piece == nullptr || file_piece->bytes.capacity() > kept_buffer_limit_) return;
  std::lock_guard lock(mutex_);
  if (spare_buffers_.size() < kMaxFilesAhead + 1) {
    spare_buffers_.push_back(std::move(file_piece->bytes));
  }
}

bool ReadAhead::full() const {
  return !queue_.empty() && (queue_.size() >= kMaxFilesAhead || queued_bytes_ >= kMaxBytesAhead);
}

bool ReadAhead::half_empty() const {
  return queue_.size() <= kMaxFilesAhead / 2 && queued_bytes_ <= kMaxBytesAhead / 2;
}

std::string ReadAhead::take_buffer() {
  if (spare_buffers_.empty()) {
    // Room for a typical export from the start: a buffer that had to grow
    // for each larger file would be allocated anew each time.
    std::string buffer;
    buffer.reserve(kFirstBufferSize);
    return buffer;
  }
  std::string buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buffer;
}

}  // namespace common::io
