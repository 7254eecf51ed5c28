// Whole-file reads and output files, with every failure kept as an `IoError`
// that carries the operating system's error number.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace common {

// The whole contents of the file at `path`, as bytes. The file is opened
// non-blocking and without following a final symbolic link, so a FIFO or a
// link put in a file's place cannot stall the run or lead it elsewhere; it is
// closed on every path out.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// The same into `contents`, replacing what it held and reusing its capacity,
// so a caller that reads many files need not allocate for each one. On
// failure `contents` holds what was read before it.
std::expected<void, IoError> read_whole_file(const std::filesystem::path& path,
                                             std::string& contents);

// True when something exists under `path`: its metadata can be read (through
// a final symbolic link, as opening it for writing would go).
bool entry_exists(const std::filesystem::path& path);

// An output file, created or truncated (an existing link under its name is
// followed, as for any existing file), written through a buffer. Movable,
// not copyable. `finish()` writes out the buffer and closes the file; an
// object destroyed without `finish()` (an error path) writes out what it
// buffered as far as it can and closes the file.
class OutputFile {
 public:
  static std::expected<OutputFile, IoError> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Appends `bytes`. On failure the bytes before the failing write are in the
  // file and the object must not be written to again.
  std::expected<void, IoError> write(std::string_view bytes);
  // Appends `parts` in order, as `write` would one by one; parts too large
  // for the buffer go out with what is buffered in gathered writes, without
  // being copied.
  std::expected<void, IoError> write(std::span<const std::string_view> parts);
  // Writes out the buffer and closes the file.
  std::expected<void, IoError> finish();

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  explicit OutputFile(int fd);
  std::expected<void, IoError> flush_buffer();
  void close_quietly();

  int fd_ = -1;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace common
