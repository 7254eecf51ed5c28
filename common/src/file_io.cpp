#include "common/file_io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace common {

namespace {

// Writes all of `pieces` to `fd` with as few gathered writes as the system
// allows, retrying after signals and short writes. Changes `pieces`.
std::expected<void, IoError> write_all(int fd, std::span<iovec> pieces) {
  for (;;) {
    // Empty pieces are dropped first: a write of nothing says nothing.
    while (!pieces.empty() && pieces.front().iov_len == 0)
      pieces = pieces.subspan(1);
    if (pieces.empty()) return {};
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
    const ssize_t written = ::writev(fd, pieces.data(), count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (written == 0) {
      return std::unexpected(
          IoError::with_message(IoError::Kind::WriteZero, "failed to write whole buffer"));
    }
    // Drop what was written: whole pieces, then the start of the next one.
    auto done = static_cast<std::size_t>(written);
    while (!pieces.empty() && done >= pieces.front().iov_len) {
      done -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (done > 0) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + done;
      pieces.front().iov_len -= done;
    }
  }
}

// Writes all of `bytes` to `fd`, retrying after signals and short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return write_all(fd, std::span(&piece, 1));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);  // a read-only descriptor has nothing to lose on close
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  std::string contents;
  if (auto read = read_whole_file(path, contents); !read) return std::unexpected(read.error());
  return contents;
}

std::expected<void, IoError> read_whole_file(const std::filesystem::path& path,
                                             std::string& contents) {
  contents.clear();
  // Never through a link that took the file's place after the walk.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (file.get() < 0) return std::unexpected(IoError::last_os_error());

  // A regular file is read with room for one byte more than its size. When
  // the first read brings exactly that size, it met the end of the file: one
  // read takes the whole file. Anything else (a file that changed meanwhile,
  // one whose size says nothing, not a regular file) is read on in chunks
  // until a read returns nothing.
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t room = kChunk;
  std::optional<std::size_t> size;
  struct stat info;
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    size = static_cast<std::size_t>(info.st_size);
    room = *size + 1;
  }
  for (;;) {
    const std::size_t old_size = contents.size();
    ssize_t got = 0;
    int error = 0;
    // The new room is filled by read() alone: it is never zeroed first.
    contents.resize_and_overwrite(old_size + room, [&](char* data, std::size_t) {
      got = ::read(file.get(), data + old_size, room);
      error = errno;
      return old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      if (error == EINTR) continue;
      return std::unexpected(IoError::from_os(error));
    }
    if (got == 0 || (old_size == 0 && size && contents.size() == *size)) return {};
    const std::size_t spare = contents.capacity() - contents.size();
    room = spare > 0 ? spare : kChunk;
  }
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO under the name fails at once (ENXIO) instead of
  // waiting for a reader forever; regular files ignore the flag.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return OutputFile(fd);
}

OutputFile::OutputFile(int fd) : fd_(fd) {
  buffer_.reserve(kBufferSize);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      failed_(other.failed_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close_quietly();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    failed_ = other.failed_;
  }
  return *this;
}

OutputFile::~OutputFile() {
  close_quietly();
}

void OutputFile::close_quietly() {
  if (fd_ < 0) return;
  // Only reached on a path that already reports an error (or an internal
  // failure): keep as much of the output as the disk takes, then close.
  if (!failed_) static_cast<void>(write_all(fd_, buffer_));
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, IoError> OutputFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    if (bytes.size() >= kBufferSize) {
      auto written = write_all(fd_, bytes);
      failed_ = !written;
      return written;
    }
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
  std::vector<iovec> pieces;
  pieces.reserve(parts.size() + 1);
  if (!buffer_.empty()) pieces.push_back(iovec{buffer_.data(), buffer_.size()});
  for (std::string_view part : parts) {
    // writev() takes the bytes as non-const but only reads them.
    if (!part.empty()) pieces.push_back(iovec{const_cast<char*>(part.data()), part.size()});
  }
  auto written = write_all(fd_, pieces);
  buffer_.clear();
  failed_ = !written;
  return written;
}

std::expected<void, IoError> OutputFile::flush_buffer() {
  auto written = write_all(fd_, buffer_);
  buffer_.clear();
  failed_ = !written;
  return written;
}

std::expected<void, IoError> OutputFile::finish() {
  auto flushed = flush_buffer();
  const int fd = std::exchange(fd_, -1);
  // A failed close can mean data that never reached the disk.
  if (::close(fd) != 0 && flushed) return std::unexpected(IoError::last_os_error());
  return flushed;
}

}  // namespace common
