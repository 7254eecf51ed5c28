// The POSIX implementation of `common::platform`.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/platform.hpp"
#include "common/text.hpp"

namespace common::platform {

namespace {

IoError last_error() {
  return os_error(errno);
}

// The one loop that writes: all of `pieces` to `fd` in as few gathered
// writes as the system allows, going on after signals and short writes.
// Changes `pieces`; adds to `written` what reached the file.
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

std::expected<void, IoError> write_bytes(int fd, std::string_view bytes) {
  // writev() takes the bytes as non-const but only reads them.
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  std::size_t written = 0;
  return write_pieces(fd, std::span(&piece, 1), written);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::RegularFile;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

}  // namespace

std::string display_name(const NativeName& name) {
  return text::to_utf8_lossy(name);
}

bool decodes_exactly(const NativeName& name) {
  return text::is_valid_utf8(name);
}

std::filesystem::path path_from_utf8(std::string_view name) {
  return std::filesystem::path(name);
}

bool same_file_name(std::string_view a, std::string_view b) {
  return a == b;
}

std::string case_folded(std::string_view name) {
  return text::ascii_lowercase(name);
}

std::basic_string_view<std::filesystem::path::value_type> file_name_of(
    const std::filesystem::path& path) {
  const std::string_view native = path.native();
  const std::size_t slash = native.rfind('/');
  return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Errors

namespace {

std::string error_message(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text;
}

IoError::Kind error_kind(int code) {
  using Kind = IoError::Kind;
  switch (code) {
    case E2BIG:
      return Kind::ArgumentListTooLong;
    case EADDRINUSE:
      return Kind::AddrInUse;
    case EADDRNOTAVAIL:
      return Kind::AddrNotAvailable;
    case EBUSY:
      return Kind::ResourceBusy;
    case ECONNABORTED:
      return Kind::ConnectionAborted;
    case ECONNREFUSED:
      return Kind::ConnectionRefused;
    case ECONNRESET:
      return Kind::ConnectionReset;
    case EDEADLK:
      return Kind::Deadlock;
    case EDQUOT:
      return Kind::FilesystemQuotaExceeded;
    case EEXIST:
      return Kind::AlreadyExists;
    case EFBIG:
      return Kind::FileTooLarge;
    case EHOSTUNREACH:
      return Kind::HostUnreachable;
    case EINTR:
      return Kind::Interrupted;
    case EINVAL:
      return Kind::InvalidInput;
    case EISDIR:
      return Kind::IsADirectory;
    case ELOOP:
      return Kind::FilesystemLoop;
    case ENOENT:
      return Kind::NotFound;
    case ENOMEM:
      return Kind::OutOfMemory;
    case ENOSPC:
      return Kind::StorageFull;
    case ENOSYS:
      return Kind::Unsupported;
    case EMLINK:
      return Kind::TooManyLinks;
    case ENAMETOOLONG:
      return Kind::InvalidFilename;
    case ENETDOWN:
      return Kind::NetworkDown;
    case ENETUNREACH:
      return Kind::NetworkUnreachable;
    case ENOTCONN:
      return Kind::NotConnected;
    case ENOTDIR:
      return Kind::NotADirectory;
    case ENOTEMPTY:
      return Kind::DirectoryNotEmpty;
    case EPIPE:
      return Kind::BrokenPipe;
    case EROFS:
      return Kind::ReadOnlyFilesystem;
    case ESPIPE:
      return Kind::NotSeekable;
    case ESTALE:
      return Kind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return Kind::TimedOut;
    case ETXTBSY:
      return Kind::ExecutableFileBusy;
    case EXDEV:
      return Kind::CrossesDevices;
    case EINPROGRESS:
      return Kind::InProgress;
    case EACCES:
    case EPERM:
      return Kind::PermissionDenied;
    case EAGAIN:
      return Kind::WouldBlock;
    default:
      return Kind::Uncategorized;
  }
}

}  // namespace

IoError os_error(int code) {
  return IoError::os(code, error_kind(code), error_message(code));
}

IoError os_error(const std::error_code& code) {
  // The C++ library reports errno values in both of its categories here.
  return os_error(code.value());
}

bool out_of_handles(const IoError& error) {
  return error.raw_os_error() == EMFILE || error.raw_os_error() == ENFILE;
}

// ---------------------------------------------------------------------------
// The system's platform

namespace {

int descriptor_of(FileHandle file) {
  return static_cast<int>(file);
}

int descriptor_of(const DirectoryReader& directory) {
  return ::dirfd(static_cast<DIR*>(directory.handle()));
}

int open_at_retrying(int folder, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(folder, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The letters a to z in upper case, every other byte as it is: the
// counterpart of `text::ascii_lower`, which only this spelling test needs.
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `name` with the letters A to Z and a to z in the other case.
std::string swapped_case(std::string_view name) {
  std::string swapped(name);
  for (char& c : swapped) {
    const char lower = text::ascii_lower(c);
    c = lower == c ? ascii_upper(c) : lower;
  }
  return swapped;
}

// How often `open_locked` tries before it gives up on a name that changes
// under it, and where its locked byte lies.
constexpr int kLockAttempts = 8;
constexpr off_t kLockOffset = off_t{1} << 40;

// True when `fd` is a regular file with no other name.
bool single_regular_file(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

class SystemPlatform final : public Platform {
 private:
  // A new regular file under `path`, never written through a link or into a
  // file that has another name: what is there unless it is a regular file of
  // one name is removed first.
  std::expected<File, IoError> create_replacing(const std::filesystem::path& path) {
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

 public:
  std::expected<File, IoError> open_for_reading(const std::filesystem::path& path) override {
    // Never through a link that took the file's place after the walk.
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_error());
    return File(*this, fd);
  }

  std::expected<File, IoError> open_for_reading(const DirectoryReader& folder,
                                                const NativeName& name) override {
    const int fd = open_at_retrying(descriptor_of(folder), name.c_str(),
                                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_error());
    return File(*this, fd);
  }

  std::expected<File, IoError> create(const std::filesystem::path& path,
                                      Creation creation) override {
    if (creation == Creation::Replace) return create_replacing(path);
    // Non-blocking, so a FIFO under the name fails at once (ENXIO) instead of
    // waiting for a reader forever; regular files ignore the flag.
    const int fd = open_retrying(
        path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(last_error());
    return File(*this, fd);
  }

  std::optional<std::uint64_t> regular_file_size(FileHandle file) override {
    struct stat info;
    if (::fstat(descriptor_of(file), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  }

  std::expected<std::size_t, IoError> read(FileHandle file, char* buffer,
                                           std::size_t room) override {
    for (;;) {
      const ssize_t got = ::read(descriptor_of(file), buffer, room);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  std::expected<void, IoError> write(FileHandle file, std::span<const std::string_view> pieces,
                                     std::size_t& written) override {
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

  std::expected<void, IoError> close(FileHandle file) override {
    // Not retried after EINTR: on Linux the descriptor is gone either way.
    if (::close(descriptor_of(file)) != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                                const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, IoError> check_writable(const std::filesystem::path& path) override {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(last_error());
    }
    return {};
  }

  std::expected<void, IoError> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }

  std::optional<EntryType> entry_type(const std::filesystem::path& path) override {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return type_of_mode(info.st_mode);
  }

  std::expected<DirectoryReader, IoError> open_directory(const std::filesystem::path& path,
                                                         FinalLink link) override {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (link == FinalLink::DoNotFollow) flags |= O_NOFOLLOW;
    const int fd = open_retrying(path.c_str(), flags);
    if (fd < 0) return std::unexpected(last_error());
    return listing_of(fd);
  }

  std::expected<DirectoryReader, IoError> open_directory(const DirectoryReader& parent,
                                                         const NativeName& name) override {
    const int fd = open_at_retrying(descriptor_of(parent), name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_error());
    return listing_of(fd);
  }

  std::expected<std::optional<DirectoryEntry>, IoError> next_entry(
      DirectoryHandle directory) override {
    DIR* dir = static_cast<DIR*>(directory);
    for (;;) {
      // readdir() tells its end from its failure only by errno.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(last_error());
        return std::nullopt;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      switch (entry->d_type) {
        case DT_REG:
          return DirectoryEntry{std::string(name), EntryType::RegularFile};
        case DT_DIR:
          return DirectoryEntry{std::string(name), EntryType::Directory};
        case DT_LNK:
          return DirectoryEntry{std::string(name), EntryType::Link};
        case DT_UNKNOWN:
          break;
        default:
          return DirectoryEntry{std::string(name), EntryType::Other};
      }
      // Some file systems leave the type to a look of its own. An entry
      // gone meanwhile is no longer there to be read.
      struct stat info;
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return DirectoryEntry{std::string(name), EntryType::Other, last_error()};
      }
      return DirectoryEntry{std::string(name), type_of_mode(info.st_mode)};
    }
  }

  void close_directory(DirectoryHandle directory) override {
    ::closedir(static_cast<DIR*>(directory));
  }

  std::expected<std::filesystem::path, IoError> current_directory() override {
    std::string buffer(256, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return std::unexpected(last_error());
      buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return std::filesystem::path(std::move(buffer));
  }

  std::expected<void, IoError> enter_directory(const std::filesystem::path& path) override {
    if (::chdir(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<std::optional<File>, IoError> open_locked(
      const std::filesystem::path& path) override {
    // A name planted again and again between the steps below ends the tries.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      const int fd = open_retrying(path.c_str(),
                                   O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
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

  std::size_t name_limit(const std::filesystem::path& folder) override {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : kUsualNameLimit;
  }

  bool ignores_case(const std::filesystem::path& folder) override {
    // Asked by trying: the first entry with a letter in its name is looked
    // up in the other case. No file under that name means the folder tells
    // case apart; the same file means it ignores case. Another file is
    // either an entry of its own, in a folder that tells case apart, or the
    // same file under an inode number of its own for each spelling, as some
    // FUSE file systems give them: only the listing tells which.
    auto listing = open_directory(folder, FinalLink::Follow);
    if (!listing) return false;
    bool other_found = false;
    std::string swapped;
    while (auto entry = listing->next().value_or(std::nullopt)) {
      swapped = swapped_case(entry->name);
      if (swapped == entry->name) continue;
      struct stat as_listed;
      struct stat other_case;
      const int fd = descriptor_of(*listing);
      if (::fstatat(fd, swapped.c_str(), &other_case, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (::fstatat(fd, entry->name.c_str(), &as_listed, AT_SYMLINK_NOFOLLOW) == 0 &&
          as_listed.st_dev == other_case.st_dev && as_listed.st_ino == other_case.st_ino) {
        return true;
      }
      other_found = true;
      break;
    }
    if (!other_found) return false;
    // The other spelling is found: the folder ignores case unless it lists
    // that spelling as an entry of its own.
    auto again = open_directory(folder, FinalLink::Follow);
    if (!again) return false;
    while (auto entry = again->next().value_or(std::nullopt)) {
      if (entry->name == swapped) return false;
    }
    return true;
  }

  std::expected<void, IoError> write_standard_output(std::string_view bytes) override {
    return write_bytes(STDOUT_FILENO, bytes);
  }

  std::expected<void, IoError> write_standard_error(std::string_view bytes) override {
    return write_bytes(STDERR_FILENO, bytes);
  }

  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

  std::tm local_time(std::time_t time) override {
    std::tm local{};
    ::localtime_r(&time, &local);
    return local;
  }

 private:
  static constexpr std::size_t kUsualNameLimit = 255;

  // The listing of the directory open as `fd`, which it takes over.
  std::expected<DirectoryReader, IoError> listing_of(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const IoError error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    return DirectoryReader(*this, dir);
  }
};

}  // namespace

Platform& system_platform() {
  // Never destroyed: the logger's flusher may still write at the very end.
  static SystemPlatform* const platform = new SystemPlatform;
  return *platform;
}

// ---------------------------------------------------------------------------
// The process

void prepare_process() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `fd` itself here.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (`ulimit -f`) would end the process at the write that
  // crosses it, leaving its temporary file and no report: ignored, the write
  // fails with EFBIG and the run ends with its error.
  std::signal(SIGXFSZ, SIG_IGN);
}

// A terminal window stays open when the program ends; nothing to hold.
ConsoleStart console_start() {
  return {};
}

void wait_for_enter(std::string_view) {}

std::vector<NativeName> command_line_arguments(int argc, char** argv) {
  std::vector<NativeName> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  return arguments;
}

// ---------------------------------------------------------------------------
// Memory

PageMemory PageMemory::allocate(std::size_t size) {
  if (size == 0) return {};
  const bool large = size % kLargePageSize == 0;
  // A large block is mapped with room to align it, and the rest given back.
  const std::size_t mapped = large ? size + kLargePageSize : size;
  void* mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  if (!large) return PageMemory(static_cast<char*>(mapping), size);
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (start + kLargePageSize - 1) & ~(kLargePageSize - 1);
  if (aligned > start) ::munmap(mapping, aligned - start);
  const std::uintptr_t tail = aligned + size;
  if (start + mapped > tail) ::munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  char* bytes = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only a hint: without large pages the block works the same.
  static_cast<void>(::madvise(bytes, size, MADV_HUGEPAGE));
#endif
  return PageMemory(bytes, size);
}

PageMemory& PageMemory::operator=(PageMemory&& other) noexcept {
  if (this != &other) {
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageMemory::~PageMemory() {
  if (bytes_ != nullptr) ::munmap(bytes_, size_);
}

}  // namespace common::platform
