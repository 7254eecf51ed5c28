// An output file that replaces its name only when complete, with every
// failure kept as an `IoError`.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/platform/io_error.hpp"
#include "common/platform/platform.hpp"

namespace common::io {

// An output file that takes the place of its name only once it is complete.
//
// The bytes go, through a buffer, to a temporary file, created anew under
// the name the caller gives, in the same folder. Anything already under that
// name (left behind by a stopped run, a link) is not this object's: it is
// never removed, written, followed or renamed; the file is made under the
// first free name of "NAME.1.tmp", "NAME.2.tmp", ... instead.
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
  // Starts the output `path`, written through `platform` (which outlives
  // it) to the file `temporary` beside it.
  static std::expected<OutputFile, IoError> create(platform::Platform& platform,
                                                   std::filesystem::path path,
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

  OutputFile(platform::Platform& platform, std::filesystem::path path,
             std::filesystem::path temporary, platform::File file);
  std::expected<void, IoError> flush_buffer();
  // Closes and removes the temporary file, if there is one still.
  void discard();

  platform::Platform* platform_;
  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty once committed or discarded
  platform::File file_;
  std::string buffer_;
};

}  // namespace common::io
