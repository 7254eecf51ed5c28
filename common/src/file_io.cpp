#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace common {

namespace {

// Writes all of `bytes` to `fd`, retrying after signals and short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (written == 0) {
      return std::unexpected(
          IoError::with_message(IoError::Kind::WriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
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
  // Never through a link that took the file's place after the walk.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (file.get() < 0) return std::unexpected(IoError::last_os_error());

  std::string contents;
  struct stat info;
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    contents.reserve(static_cast<std::size_t>(info.st_size));
  }
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    const std::size_t old_size = contents.size();
    // Grow into the reserved capacity first, by at least one chunk.
    const std::size_t room = std::max(kChunk, contents.capacity() - old_size);
    contents.resize(old_size + room);
    const ssize_t got = ::read(file.get(), contents.data() + old_size, room);
    if (got < 0) {
      const int error = errno;
      contents.resize(old_size);
      if (error == EINTR) continue;
      return std::unexpected(IoError::from_os(error));
    }
    contents.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) return contents;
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
