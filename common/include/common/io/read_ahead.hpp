// Reading the input files on a thread of their own, a few files ahead of
// the thread that parses them.
//
// Opening and reading a file is mostly waiting for the kernel; parsing it is
// work for the processor. The reading driver hands the walk to a
// `ReadAhead`, which reads the next files while the current one is
// parsed, and hands them over in the walk's order, so that the run logs and
// groups exactly what it would reading one file after the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/io/piece_reader.hpp"
#include "common/io/walker.hpp"
#include "common/platform/platform.hpp"

namespace common::io {

class ReadAhead {
 public:
  // At most this many pieces, and beyond the first one this many bytes, are
  // read before they are taken.
  static constexpr std::size_t kMaxFilesAhead = 64;
  static constexpr std::size_t kMaxBytesAhead = 16 * 1024 * 1024;
  // A waiting parser is woken when this many pieces are ready (or the walk
  // is over), so that the threads hand files over in batches; but it takes a
  // piece that has waited this long anyway.
  static constexpr std::size_t kWakeBatch = 16;
  static constexpr std::chrono::milliseconds kMaxHandOverDelay{20};

  // Finds the first file and starts reading. Where there is no file, or no
  // thread can be started, `next()` reads each piece itself when asked.
  ReadAhead(platform::Platform& platform, Walker walker, ReadOptions options);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the reading thread and waits for it.
  ~ReadAhead();

  // The next piece in the walk's order, or nothing after the last one. What
  // the walk passed over comes as a piece of its own (`Unreadable`), and so
  // does a file it names (`LeftOutFile`); one that ends the walk is the
  // last. An exception thrown while reading (no memory for a file) comes as
  // a `ReadFailure`, in its place in the order, and is the last. A file that
  // finds no file handle free is opened again once the walk has closed the
  // folders it holds.
  std::optional<Piece> next();

  // Gives a piece's buffer back for a later one, so that its memory is used
  // again instead of allocated anew. Buffers above a size limit, and buffers
  // beyond what the queue can hold, are freed here instead.
  void recycle(Piece piece);

 private:
  void run();
  // Reads the next piece into `buffer`'s memory; nothing at the end of the
  // walk.
  std::optional<Piece> read_next(std::string buffer);
  // With the mutex held:
  bool full() const;
  bool half_empty() const;
  std::string take_buffer();

  Walker walker_;
  ReadOptions options_;
  PieceReader reader_;
  std::optional<WalkStep> first_;  // found before the reading thread starts
  std::size_t kept_buffer_limit_;

  std::mutex mutex_;
  std::condition_variable ready_;  // a piece, the end or an exception is queued
  std::condition_variable room_;   // the queue has room again, or stop
  std::deque<Piece> queue_;
  std::size_t queued_bytes_ = 0;
  std::vector<std::string> spare_buffers_;
  bool finished_ = false;  // the walk is over (or failed)
  bool stop_ = false;      // the consumer is gone
  bool consumer_waiting_ = false;
  bool producer_waiting_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // not joinable when reading synchronously
};

}  // namespace common::io
