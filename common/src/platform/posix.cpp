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
  return IoError::from_os(errno);
}

// The one loop that writes: all of `pieces` to `fd` in as few gathered
// writes as the system allows, going on after signals and short writes.
// Changes `pieces`.
std::expected<void, IoError> write_pieces(int fd, std::span<iovec> pieces) {
  for (;;) {
    // Empty pieces are dropped first: a write of nothing says nothing.
    while (!pieces.empty() && pieces.front().iov_len == 0)
      pieces = pieces.subspan(1);
    if (pieces.empty()) return {};
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
    const ssize_t written = ::writev(fd, pieces.data(), count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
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

std::expected<void, IoError> write_bytes(int fd, std::string_view bytes,
                                         std::size_t* written = nullptr) {
  // writev() takes the bytes as non-const but only reads them.
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  auto result = write_pieces(fd, std::span(&piece, 1));
  // The piece is shortened by what each write took; whole, it ends the loop.
  if (written != nullptr) *written = result ? bytes.size() : bytes.size() - piece.iov_len;
  return result;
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

std::basic_string_view<std::filesystem::path::value_type> file_name_of(
    const std::filesystem::path& path) {
  const std::string_view native = path.native();
  const std::size_t slash = native.rfind('/');
  return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Errors

int last_error_code() {
  return errno;
}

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

// ---------------------------------------------------------------------------
// Files

std::expected<File, IoError> File::open_for_reading(const std::filesystem::path& path) {
  // Never through a link that took the file's place after the walk.
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

std::expected<File, IoError> File::create(const std::filesystem::path& path, Creation creation) {
  // Non-blocking, so a FIFO under the name fails at once (ENXIO) instead of
  // waiting for a reader forever; regular files ignore the flag.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  flags |= creation == Creation::New ? O_EXCL | O_NOFOLLOW : O_TRUNC;
  const int fd = open_retrying(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

std::optional<std::uint64_t> File::regular_file_size() const {
  struct stat info;
  if (::fstat(static_cast<int>(handle_), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::size_t, IoError> File::read(char* buffer, std::size_t room) const {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer, room);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, IoError> File::write_all(std::span<const std::string_view> pieces) const {
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (std::string_view piece : pieces)
    vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  return write_pieces(static_cast<int>(handle_), vectors);
}

std::expected<void, IoError> File::write_all(std::string_view bytes) const {
  return write_bytes(static_cast<int>(handle_), bytes);
}

std::expected<void, IoError> File::write_all(std::string_view bytes, std::size_t& written) const {
  return write_bytes(static_cast<int>(handle_), bytes, &written);
}

std::expected<void, IoError> File::close() {
  if (handle_ == kNoHandle) return {};
  // Not retried after EINTR: on Linux the descriptor is gone either way.
  if (::close(static_cast<int>(std::exchange(handle_, kNoHandle))) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> check_writable(const std::filesystem::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// ---------------------------------------------------------------------------
// Directories

std::optional<EntryType> entry_type(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return type_of_mode(info.st_mode);
}

std::optional<DirectoryReader> DirectoryReader::open(const std::filesystem::path& path,
                                                     FinalLink link) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (link == FinalLink::DoNotFollow) flags |= O_NOFOLLOW;
  const int fd = open_retrying(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  return DirectoryReader(dir);
}

DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DirectoryReader& DirectoryReader::operator=(DirectoryReader&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::closedir(static_cast<DIR*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DirectoryReader::~DirectoryReader() {
  if (handle_ != nullptr) ::closedir(static_cast<DIR*>(handle_));
}

std::optional<DirectoryEntry> DirectoryReader::next() {
  DIR* dir = static_cast<DIR*>(handle_);
  while (const dirent* entry = ::readdir(dir)) {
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
    // Some file systems leave the type to a look of its own.
    struct stat info;
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    return DirectoryEntry{std::string(name), type_of_mode(info.st_mode)};
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, IoError> current_directory() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(last_error());
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return std::filesystem::path(std::move(buffer));
}

// ---------------------------------------------------------------------------
// Standard streams and the process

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
}

std::expected<void, IoError> write_standard_output(std::string_view bytes) {
  return write_bytes(STDOUT_FILENO, bytes);
}

std::expected<void, IoError> write_standard_error(std::string_view bytes) {
  return write_bytes(STDERR_FILENO, bytes);
}

std::tm local_time(std::time_t time) {
  std::tm local{};
  ::localtime_r(&time, &local);
  return local;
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
