#include "common/io/output_file.hpp"

#include <string>
#include <utility>
#include <vector>

namespace common::io {

namespace {

// Temporary names tried beside the first, before the creation fails.
constexpr int kMaxTemporaryNumber = 100;

// `temporary` with `.number` before its extension.
std::filesystem::path numbered(const std::filesystem::path& temporary, int number) {
  std::filesystem::path name = temporary;
  name.replace_extension(std::to_string(number));
  name += temporary.extension();
  return name;
}

}  // namespace

std::expected<OutputFile, IoError> OutputFile::create(platform::Platform& platform,
                                                      std::filesystem::path path,
                                                      std::filesystem::path temporary) {
  // An output file the user may not write stays as it is, and the run says
  // so, as writing into it would.
  if (platform.entry_type(path) == platform::EntryType::RegularFile) {
    if (auto writable = platform.check_writable(path); !writable) {
      return std::unexpected(std::move(writable.error()));
    }
  }
  // The temporary file is always made anew, so no link under its name is
  // ever followed. Whatever stands under its name already (a stopped run's
  // leftover, a file of another program, a planted link) is not this run's
  // and is left as it is: the file is made under the next free name,
  // "NAME.1.tmp", "NAME.2.tmp" and so on.
  std::filesystem::path candidate = temporary;
  auto file = platform.create(candidate, platform::Creation::New);
  for (int number = 1; !file && file.error().kind() == IoError::Kind::AlreadyExists &&
                       number <= kMaxTemporaryNumber;
       ++number) {
    candidate = numbered(temporary, number);
    file = platform.create(candidate, platform::Creation::New);
  }
  if (!file) return std::unexpected(std::move(file.error()));
  temporary = std::move(candidate);
  return OutputFile(platform, std::move(path), std::move(temporary), std::move(*file));
}

OutputFile::OutputFile(platform::Platform& platform, std::filesystem::path path,
                       std::filesystem::path temporary, platform::File file)
    : platform_(&platform),
      path_(std::move(path)),
      temporary_(std::move(temporary)),
      file_(std::move(file)) {
  buffer_.reserve(kBufferSize);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : platform_(other.platform_),
      path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    platform_ = other.platform_;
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
  static_cast<void>(platform_->remove_file(temporary_));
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
  if (auto renamed = platform_->rename_replacing(temporary_, path_); !renamed) return renamed;
  temporary_.clear();
  return {};
}

}  // namespace common::io
