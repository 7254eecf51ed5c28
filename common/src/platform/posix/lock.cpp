// The lock on the log on POSIX: a byte-range lock on a regular file of one
// name, taken before the file is emptied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/posix_internal.hpp"

namespace common::platform::posix {

namespace {

// How often `open_locked` tries before it gives up on a name that changes
// under it, and where its locked byte lies.
constexpr int kLockAttempts = 8;
constexpr off_t kLockOffset = off_t{1} << 40;

// True when `fd` is a regular file with no other name.
bool single_regular_file(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

}  // namespace

std::expected<std::optional<File>, IoError> SystemPlatform::open_locked(
    const std::filesystem::path& path) {
  // A name planted again and again between the steps below ends the tries.
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd =
        open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EISDIR) {
      // An empty folder under the name holds nothing: it gives way to the
      // log. One with entries is the clerk's, and the run cannot start.
      const IoError error = last_error();
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(error);
      continue;
    }
    if (fd < 0 && errno != ELOOP && errno != ENXIO && errno != EOPNOTSUPP) {
      return std::unexpected(last_error());
    }
    if (fd >= 0) {
      File file(*this, fd);
      const bool single = single_regular_file(fd);
      // An open-file-description lock: not lost when another descriptor of
      // the file is closed, and carried by NFS and SMB mounts to the
      // server as a byte-range lock, so runs on two machines see it too.
      // Its byte lies far beyond any log, so reading the log is never
      // refused. Asked of every regular file under the name, one with a
      // second name too: a run that holds it is never pushed aside.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = kLockOffset;
      lock.l_len = 1;
      int locked;
      do {
        locked = ::fcntl(fd, F_OFD_SETLK, &lock);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0) {
        if (errno == EAGAIN || errno == EACCES) return std::nullopt;
        if (single) return std::unexpected(last_error());
      } else if (single) {
        // The name may have been given to another file before the lock came.
        struct stat named;
        struct stat held;
        if (::lstat(path.c_str(), &named) != 0 || ::fstat(fd, &held) != 0 ||
            named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
          continue;
        }
        if (::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
        return std::optional<File>(std::move(file));
      }
    }
    // Not a file a run holds: a link, a FIFO, a device or a second name.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  }
  return std::unexpected(os_error(EBUSY));
}

}  // namespace common::platform::posix
