// The system's files on POSIX: opened, created, read, written, renamed and
// removed by their paths, through the one loop that writes.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/posix/posix_internal.hpp"

namespace common::platform::posix {

std::expected<void, IoError> write_pieces(int fd, std::span<iovec> pieces, std::size_t& written) {
  for (;;) {
    // Empty pieces are dropped first: a write of nothing says nothing.
    while (!pieces.empty() && pieces.front().iov_len == 0)
      pieces = pieces.subspan(1);
    if (pieces.empty()) return {};
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
    const ssize_t wrote = ::writev(fd, pieces.data(), count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (wrote == 0) {
      return std::unexpected(
          IoError::with_message(IoError::Kind::WriteZero, "failed to write whole buffer"));
    }
    // Drop what was written: whole pieces, then the start of the next one.
    auto done = static_cast<std::size_t>(wrote);
    written += done;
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

// A new regular file under `path`, never written through a link or into a
// file that has another name: what is there unless it is a regular file of
// one name is removed first.
std::expected<File, IoError> SystemPlatform::create_replacing(const std::filesystem::path& path) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  const int fd = open_retrying(path.c_str(), flags | O_CREAT, 0666);
  if (fd >= 0) {
    File file(*this, fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
    if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
      if (::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
      return file;
    }
  } else if (errno != ELOOP && errno != ENXIO && errno != EOPNOTSUPP) {
    // ELOOP: a link; ENXIO: a FIFO without reader or a socket.
    return std::unexpected(last_error());
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  const int created = open_retrying(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
  if (created < 0) return std::unexpected(last_error());
  return File(*this, created);
}

std::expected<File, IoError> SystemPlatform::open_for_reading(const std::filesystem::path& path) {
  // Never through a link that took the file's place after the walk.
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(last_error());
  return File(*this, fd);
}

std::expected<File, IoError> SystemPlatform::create(const std::filesystem::path& path,
                                                    Creation creation) {
  if (creation == Creation::Replace) return create_replacing(path);
  // Non-blocking, so a FIFO under the name fails at once (ENXIO) instead of
  // waiting for a reader forever; regular files ignore the flag.
  const int fd = open_retrying(
      path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return File(*this, fd);
}

FileStatus SystemPlatform::status(FileHandle file) {
  struct stat info;
  if (::fstat(descriptor_of(file), &info) != 0) return {};
  FileStatus status{.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                info.st_mtim.tv_nsec};
  if (S_ISREG(info.st_mode)) status.regular_size = static_cast<std::uint64_t>(info.st_size);
  return status;
}

std::expected<std::size_t, IoError> SystemPlatform::read(FileHandle file, char* buffer,
                                                         std::size_t room) {
  for (;;) {
    const ssize_t got = ::read(descriptor_of(file), buffer, room);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, IoError> SystemPlatform::write(FileHandle file,
                                                   std::span<const std::string_view> pieces,
                                                   std::size_t& written) {
  written = 0;
  // writev() takes the bytes as non-const but only reads them.
  if (pieces.size() == 1) {
    iovec piece{const_cast<char*>(pieces.front().data()), pieces.front().size()};
    return write_pieces(descriptor_of(file), std::span(&piece, 1), written);
  }
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (std::string_view piece : pieces)
    vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  return write_pieces(descriptor_of(file), vectors, written);
}

std::expected<void, IoError> SystemPlatform::close(FileHandle file) {
  // Not retried after EINTR: on Linux the descriptor is gone either way.
  if (::close(descriptor_of(file)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> SystemPlatform::rename_replacing(const std::filesystem::path& from,
                                                              const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> SystemPlatform::check_writable(const std::filesystem::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, IoError> SystemPlatform::remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::optional<EntryType> SystemPlatform::entry_type(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return type_of_mode(info.st_mode);
}

}  // namespace common::platform::posix
