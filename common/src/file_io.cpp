#include "common/file_io.hpp"

#include <utility>
#include <vector>

namespace common {

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  std::string contents;
  if (auto read = read_whole_file(path, contents); !read) return std::unexpected(read.error());
  return contents;
}

std::expected<void, IoError> read_whole_file(const std::filesystem::path& path,
                                             std::string& contents) {
  contents.clear();
  auto file = platform::File::open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_to_end(*file, contents);
}

std::expected<std::size_t, IoError> read_more(const platform::File& file, std::string& contents,
                                              std::size_t room) {
  const std::size_t old_size = contents.size();
  std::expected<std::size_t, IoError> got = 0;
  contents.resize_and_overwrite(old_size + room, [&](char* data, std::size_t) {
    got = file.read(data + old_size, room);
    return old_size + got.value_or(0);
  });
  return got;
}

std::expected<void, IoError> read_to_end(const platform::File& file, std::string& contents) {
  // A regular file is read with room for one byte more than its size. When
  // the first read brings exactly that size, it met the end of the file: one
  // read takes the whole file. Anything else (a file that changed meanwhile,
  // one whose size says nothing, not a regular file) is read on in chunks
  // until a read returns nothing.
  constexpr std::size_t kChunk = 64 * 1024;
  const auto size = file.regular_file_size();
  std::size_t room = size ? static_cast<std::size_t>(*size) + 1 : kChunk;
  const std::size_t start = contents.size();
  for (;;) {
    const std::size_t old_size = contents.size();
    auto got = read_more(file, contents, room);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return {};
    if (old_size == start && size && contents.size() - start == *size) return {};
    const std::size_t spare = contents.capacity() - contents.size();
    room = spare > 0 ? spare : kChunk;
  }
}

bool entry_exists(const std::filesystem::path& path) {
  return platform::entry_type(path).has_value();
}

std::expected<OutputFile, IoError> OutputFile::create(std::filesystem::path path,
                                                      std::filesystem::path temporary) {
  // An output file the user may not write stays as it is, and the run says
  // so, as writing into it would.
  if (platform::entry_type(path) == platform::EntryType::RegularFile) {
    if (auto writable = platform::check_writable(path); !writable) {
      return std::unexpected(std::move(writable.error()));
    }
  }
  // The temporary file is always made anew, so no link under its name is
  // ever followed. What a killed run left there, or a link planted there, is
  // removed first; anything that cannot be removed makes the creation fail.
  auto file = platform::File::create(temporary, platform::Creation::New);
  if (!file && file.error().kind() == IoError::Kind::AlreadyExists) {
    static_cast<void>(platform::remove_file(temporary));
    file = platform::File::create(temporary, platform::Creation::New);
  }
  if (!file) return std::unexpected(std::move(file.error()));
  return OutputFile(std::move(path), std::move(temporary), std::move(*file));
}

OutputFile::OutputFile(std::filesystem::path path, std::filesystem::path temporary,
                       platform::File file)
    : path_(std::move(path)), temporary_(std::move(temporary)), file_(std::move(file)) {
  buffer_.reserve(kBufferSize);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() {
  if (temporary_.empty()) return;
  static_cast<void>(file_.close());  // the bytes are thrown away anyway
  // Removal can fail only where the file could not be made in the first
  // place or the folder changed under the run; the error already reported
  // is the one that matters.
  static_cast<void>(platform::remove_file(temporary_));
  temporary_.clear();
}

std::expected<void, IoError> OutputFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    if (bytes.size() >= kBufferSize) return file_.write_all(bytes);
  }
  buffer_.append(bytes);
  return {};
}

std::expected<void, IoError> OutputFile::write(std::span<const std::string_view> parts) {
  std::size_t total = 0;
  for (std::string_view part : parts)
    total += part.size();
  if (buffer_.size() + total <= kBufferSize) {
    for (std::string_view part : parts)
      buffer_.append(part);
    return {};
  }
  std::vector<std::string_view> pieces;
  pieces.reserve(parts.size() + 1);
  pieces.push_back(buffer_);
  pieces.insert(pieces.end(), parts.begin(), parts.end());
  auto written = file_.write_all(pieces);
  buffer_.clear();
  return written;
}

std::expected<void, IoError> OutputFile::flush_buffer() {
  auto written = file_.write_all(buffer_);
  buffer_.clear();
  return written;
}

std::expected<void, IoError> OutputFile::commit() {
  if (auto flushed = flush_buffer(); !flushed) return flushed;
  if (auto closed = file_.close(); !closed) return closed;
  if (auto renamed = platform::rename_replacing(temporary_, path_); !renamed) return renamed;
  temporary_.clear();
  return {};
}

}  // namespace common
