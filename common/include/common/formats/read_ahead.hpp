// Reading the input files: whole, or in pieces for a large file, on a thread
// of their own a few files ahead of the thread that parses them.
//
// Opening and reading a file is mostly waiting for the kernel; parsing it is
// work for the processor. The reading driver hands the walk to a
// `FileReadAhead`, which reads the next files while the current one is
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

#include "common/byte_arena.hpp"
#include "common/formats/dir_walker.hpp"
#include "common/io_error.hpp"
#include "common/platform.hpp"

namespace common::formats {

// How a format wants its files read.
struct ReadOptions {
  // Decides on the file's name alone, touching nothing else, whether the
  // file is read at all; one it turns down is handed over unread. Null reads
  // every file. Runs on the reading thread.
  bool (*accepts_name)(const WalkEntry& entry) = nullptr;
  // Whether to check that the bytes are UTF-8. Reading a file stops at the
  // first piece that is not.
  bool check_utf8 = false;
  // Above this size a file is read in pieces of about this size, each ending
  // after a line feed (the last one at the end of the file), so that a large
  // file is never held whole as it was read. 0 reads every file whole.
  std::size_t piece_size = 0;
  // Memory the parsing thread stores into, which the reading thread keeps
  // ready after each piece it reads. Null for none.
  BlockPool* block_pool = nullptr;
};

// One file of the walk as the reading side hands it over: the whole file, or
// one piece of a file read in pieces.
struct InputFile {
  WalkEntry entry{};
  // False for a file whose name `accepts_name` turned down: it was not opened.
  bool name_accepted = false;
  // Where this piece lies: a whole file is its own first and last piece.
  bool first_piece = true;
  bool last_piece = true;
  // The bytes of this piece (before the error, if any).
  std::string contents{};
  // Why reading stopped in this piece; it is then the file's last piece.
  std::optional<IoError> read_error{};
  // Whether `contents` are UTF-8; checked only with `check_utf8`. A piece
  // that is not is the file's last piece.
  bool contents_utf8 = false;
  // Reading threw (no memory for the file): the driver rethrows this once it
  // has logged the file, as if the file were read only then.
  std::exception_ptr reading_failure{};
};

// Reads the files given to it, piece after piece, on the calling thread.
class FileReader {
 public:
  explicit FileReader(ReadOptions options) : options_(options) {}

  // Reads the first piece of `entry` into `file` (its memory reused).
  void start(WalkEntry entry, InputFile& file);
  // Whether the file begun last has pieces left.
  bool in_progress() const { return open_.is_open(); }
  // Reads the next piece of the file in progress into `file`.
  void continue_file(InputFile& file);

 private:
  void read_piece(InputFile& file);
  void finish_piece(InputFile& file, bool at_end);

  ReadOptions options_;
  platform::File open_;   // the file being read in pieces
  WalkEntry open_entry_;  // and its entry
  std::string carried_;   // its bytes read after the last piece's final line feed
};

class FileReadAhead {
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
  FileReadAhead(DirWalker walker, ReadOptions options);
  FileReadAhead(const FileReadAhead&) = delete;
  FileReadAhead& operator=(const FileReadAhead&) = delete;
  // Stops the reading thread and waits for it.
  ~FileReadAhead();

  // The next piece in the walk's order, or nothing after the last one. An
  // exception thrown while reading (no memory for a file) comes out here, in
  // its place in the order.
  std::optional<InputFile> next();

  // Gives a piece's record back for a later one, so that its memory is used
  // again instead of allocated anew. Buffers above a size limit, and records
  // beyond what the queue can hold, are freed here instead.
  void recycle(InputFile file);

 private:
  void run();
  // Reads the next piece into `record`; nothing at the end of the walk.
  std::optional<InputFile> read_next(InputFile record);
  // With the mutex held:
  bool full() const;
  bool half_empty() const;
  InputFile take_record();

  DirWalker walker_;
  ReadOptions options_;
  FileReader reader_;
  std::optional<WalkEntry> first_;  // found before the reading thread starts
  std::size_t kept_buffer_limit_;

  std::mutex mutex_;
  std::condition_variable ready_;  // a piece, the end or an exception is queued
  std::condition_variable room_;   // the queue has room again, or stop
  std::deque<InputFile> queue_;
  std::size_t queued_bytes_ = 0;
  std::vector<InputFile> spare_records_;
  bool finished_ = false;  // the walk is over (or failed)
  bool stop_ = false;      // the consumer is gone
  bool consumer_waiting_ = false;
  bool producer_waiting_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // not joinable when reading synchronously
};

}  // namespace common::formats
