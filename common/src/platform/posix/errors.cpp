// System errors (`errno` values) made into `IoError`s, with their kind and
// the system's own message.
#include <cerrno>
#include <cstring>
#include <string>

#include "common/platform/platform.hpp"

namespace common::platform {

namespace {

// Works for a code the system doesn't know too: GNU strerror_r then gives a text such as "Unknown
// error 9999".
std::string error_message(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  // The std::string returned copies the text while `buffer` still exists; handing out the pointer
  // itself could leave it dangling.
  return text;
}

// Picks the portable kind for an errno value; codes without a case of their own end as
// Uncategorized.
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
    // Also what an open with O_NOFOLLOW gives when the name is a link, so this kind does not prove
    // a cycle of links.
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
    // Both refusals share one kind; only the raw code still tells them apart.
    case EACCES:
    case EPERM:
      return Kind::PermissionDenied;
    // EWOULDBLOCK has the same value on Linux, so a case for it beside this one would not compile.
    case EAGAIN:
      return Kind::WouldBlock;
    // EMFILE, ENFILE and ENXIO, among others, land here, so callers that care about them must look
    // at the raw code.
    default:
      return Kind::Uncategorized;
  }
}

}  // namespace

// Takes the code by value, so a later change of errno cannot mix two errors. It need not come from
// a failed call: `open_locked` passes EBUSY when its tries run out, which becomes ResourceBusy.
IoError os_error(int code) {
  return IoError::os(code, error_kind(code), error_message(code));
}

IoError os_error(const std::error_code& code) {
  // The C++ library reports errno values in both of its categories here.
  return os_error(code.value());
}

// True when the process (EMFILE) or the whole system (ENFILE) has no descriptor left. Compares raw
// codes because `error_kind` makes both Uncategorized.
bool out_of_handles(const IoError& error) {
  return error.raw_os_error() == EMFILE || error.raw_os_error() == ENFILE;
}

}  // namespace common::platform
