// The walk and the reading of the files, on a thread of their own, a few
// files ahead of the thread that parses them.
//
// Opening and reading a file is mostly waiting for the kernel; parsing it is
// work for the processor. The reading driver hands the walk to a
// `FileReadAhead`, which reads the next files while the current one is parsed,
// and takes them back in the walk's order, so that the run logs and groups
// exactly what it would reading one file after the other.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/formats/dir_walker.hpp"
#include "common/io_error.hpp"

namespace common::formats {

struct ReadAheadFile;

// What a converter wants of the files it is given.
struct ReadAheadOptions {
  // Runs on the reading thread before a file is read, touching nothing but
  // that file's record: false hands the file over unread. It may leave what
  // it found out (the key in the file's name, say) in `file.prepared`. Null
  // reads every file.
  bool (*wanted)(ReadAheadFile& file) = nullptr;
  // Whether to check that the contents are UTF-8.
  bool check_utf8 = false;
};

// One file of the walk, read or not.
struct ReadAheadFile {
  WalkEntry entry{};
  bool read = false;               // false for a file `wanted` rejected
  std::optional<IoError> error{};  // why it could not be read
  std::string contents{};          // the bytes read (before the error, if any)
  bool valid_utf8 = false;         // checked only with `check_utf8`
  // What `wanted` found. It is not cleared between files: a recycled record
  // brings back what `wanted` left for its former file, so that its memory
  // can be reused. So `wanted` sets it for every file it accepts, and it
  // describes this file only when `read` is true.
  std::any prepared{};
  // Reading it threw (no memory for it): the driver rethrows this once it has
  // logged the file, as if the file were read only then.
  std::exception_ptr failure{};
};

// Reads the file of `file.entry` into `file.contents` (its memory reused), as
// `options` say, on the calling thread. Everything but `entry` and
// `prepared` is set anew.
void read_file(ReadAheadFile& file, const ReadAheadOptions& options);

class FileReadAhead {
 public:
  // At most this many files, and beyond the first file this many bytes, are
  // read before they are taken.
  static constexpr std::size_t kMaxFilesAhead = 64;
  static constexpr std::size_t kMaxBytesAhead = 16 * 1024 * 1024;
  // A waiting parser is woken when this many files are ready (or the walk is
  // over), so that the threads hand files over in batches; but it takes a
  // file that has waited this long anyway.
  static constexpr std::size_t kWakeBatch = 16;
  static constexpr std::chrono::milliseconds kMaxHandOverDelay{20};

  // Finds the first file and starts reading. Where there is no file, or no
  // thread can be started, `next()` reads each file itself when it is asked
  // for.
  FileReadAhead(DirWalker walker, ReadAheadOptions options);
  FileReadAhead(const FileReadAhead&) = delete;
  FileReadAhead& operator=(const FileReadAhead&) = delete;
  // Stops the reading thread and waits for it.
  ~FileReadAhead();

  // The next file in the walk's order, or nothing after the last one. An
  // exception thrown while reading (no memory for a file) comes out here, in
  // its place in the order.
  std::optional<ReadAheadFile> next();

  // Gives a file's record back for a later file, so that its memory (the
  // buffer, the path, what the hooks keep) is used again instead of
  // allocated anew, and freed, if ever, on the thread that allocated it.
  void recycle(ReadAheadFile file);

 private:
  void run();
  // Walks to and reads the next file; nothing at the end of the walk.
  std::optional<ReadAheadFile> read_next(ReadAheadFile record);
  // With the mutex held:
  bool full() const;
  bool half_empty() const;
  ReadAheadFile take_record();

  DirWalker walker_;
  ReadAheadOptions options_;
  std::optional<WalkEntry> first_;  // found before the reading thread starts

  std::mutex mutex_;
  std::condition_variable ready_;  // a file, the end or an exception is queued
  std::condition_variable room_;   // the queue has room again, or stop
  std::deque<ReadAheadFile> queue_;
  std::size_t queued_bytes_ = 0;
  std::vector<ReadAheadFile> spare_records_;
  bool finished_ = false;  // the walk is over (or failed)
  bool stop_ = false;      // the consumer is gone
  bool consumer_waiting_ = false;
  bool producer_waiting_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // not joinable when reading synchronously
};

}  // namespace common::formats
