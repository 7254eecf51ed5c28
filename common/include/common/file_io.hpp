// Whole-file reads and output files that replace their name only when
// complete, with every failure kept as an `IoError`.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/platform.hpp"

namespace common {

// The whole contents of the file at `path`, as bytes. The file is opened
// without following a final symbolic link and without ever blocking, so a
// FIFO or a link put in a file's place cannot stall the run or lead it
// elsewhere; it is closed on every path out.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// The same into `contents`, replacing what it held and reusing its capacity,
// so a caller that reads many files need not allocate for each one. On
// failure `contents` holds what was read before it.
std::expected<void, IoError> read_whole_file(const std::filesystem::path& path,
                                             std::string& contents);

// Reads at most `room` bytes of `file` onto the end of `contents`, with one
// read; returns how many came (0 at the end of the file). The new room is
// filled by the read alone, never zeroed first.
std::expected<std::size_t, IoError> read_more(const platform::File& file, std::string& contents,
                                              std::size_t room);

// Reads what is left of `file` onto the end of `contents`. A regular file of
// known size is read with one read; anything else in chunks until a read
// returns nothing.
std::expected<void, IoError> read_to_end(const platform::File& file, std::string& contents);

// True when anything exists under `path`: a file, a directory, a symbolic
// link (also one that leads nowhere).
bool entry_exists(const std::filesystem::path& path);

// An output file that takes the place of its name only once it is complete.
//
// The bytes go, through a buffer, to a temporary file (created anew under
// the name the caller gives, in the same folder: one left behind by a killed
// run is removed first, and a link there is removed, never followed).
// `commit()` writes out the buffer, closes the file and renames it over the
// name in one step, replacing whatever file or symbolic link was there. On
// any failure, and when the object is destroyed without a commit, the
// temporary file is removed: the name keeps what it held before, a complete
// earlier file or nothing, never a part of this one.
//
// No fsync: the rename makes the replacement atomic for every program that
// opens the name, which is what protects a clerk from importing half a file
// after a failed or killed run. Surviving a power cut as well would cost a
// disk flush per file, and the run can simply be repeated: its inputs stay.
//
// Movable, not copyable.
class OutputFile {
 public:
  static std::expected<OutputFile, IoError> create(std::filesystem::path path,
                                                   std::filesystem::path temporary);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Appends `bytes`. After a failure the object must not be written to again.
  std::expected<void, IoError> write(std::string_view bytes);
  // Appends `parts` in order, as `write` would one by one; parts too large
  // for the buffer go out with what is buffered in gathered writes, without
  // being copied.
  std::expected<void, IoError> write(std::span<const std::string_view> parts);
  // Writes out the buffer, closes the file and puts it in place of its name.
  std::expected<void, IoError> commit();

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  OutputFile(std::filesystem::path path, std::filesystem::path temporary, platform::File file);
  std::expected<void, IoError> flush_buffer();
  // Closes and removes the temporary file, if there is one still.
  void discard();

  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty once committed or discarded
  platform::File file_;
  std::string buffer_;
};

}  // namespace common
