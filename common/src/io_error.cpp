/*
 * Turns failures into one error value and renders it as text. An error starts either from an
 * operating system code, which is sorted into a portable kind at once, or from a kind and text
 * supplied by the caller. The code, when there is one, is kept beside the kind, and the system's
 * wording is looked up only when text is asked for. The two switches at the end serve the two
 * directions: one takes a system code to a kind, the other a kind to the name printed in debug
 * output.
 */
#include "common/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace common {

namespace {

// The system's message for `code`, as strerror gives it.
std::string os_message(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  // The return type copies the text into a string, which must happen here: `text` may point into
  // `buffer`, which is gone once the function returns.
  return text;
}

}  // namespace

// The message stays empty because the text methods derive it from the code. ENOENT, for example,
// is stored as kind NotFound with code 2 on Linux.
IoError IoError::from_os(int code) {
  return {Repr::Os, decode_error_kind(code), code, {}};
}

// Call this straight after the failing call: any library call in between may overwrite `errno`.
IoError IoError::last_os_error() {
  return from_os(errno);
}

IoError IoError::with_message(Kind kind, std::string message) {
  return {Repr::SimpleMessage, kind, std::nullopt, std::move(message)};
}

// Differs from `with_message` only in the stored representation, which shows in `debug()` alone;
// `message()` and `display()` treat both alike.
IoError IoError::custom(Kind kind, std::string error) {
  return {Repr::Custom, kind, std::nullopt, std::move(error)};
}

std::string IoError::message() const {
  return code_ ? os_message(*code_) : message_;
}

// With code 2 on Linux the result ends in "(os error 2)"; an error without a code gives its stored
// text unchanged.
std::string IoError::display() const {
  if (code_) return fmt::format("{} (os error {})", os_message(*code_), *code_);
  return message_;
}

// Doubled braces in the formats are fmt's escape for a single literal brace.
std::string IoError::debug() const {
  switch (repr_) {
    case Repr::Os:
      // Dereferencing `code_` relies on the Os representation always carrying a code, as `from_os`
      // ensures.
      return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, kind_name(kind_),
                         text::quote_debug(os_message(*code_)));
    case Repr::SimpleMessage:
      return fmt::format("Error {{ kind: {}, message: {} }}", kind_name(kind_),
                         text::quote_debug(message_));
    case Repr::Custom:
      return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind_),
                         text::quote_debug(message_));
  }
  return {};
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view kind_name(IoError::Kind kind) {
  using Kind = IoError::Kind;
  switch (kind) {
    case Kind::NotFound:
      return "NotFound";
    case Kind::PermissionDenied:
      return "PermissionDenied";
    case Kind::ConnectionRefused:
      return "ConnectionRefused";
    case Kind::ConnectionReset:
      return "ConnectionReset";
    case Kind::HostUnreachable:
      return "HostUnreachable";
    case Kind::NetworkUnreachable:
      return "NetworkUnreachable";
    case Kind::ConnectionAborted:
      return "ConnectionAborted";
    case Kind::NotConnected:
      return "NotConnected";
    case Kind::AddrInUse:
      return "AddrInUse";
    case Kind::AddrNotAvailable:
      return "AddrNotAvailable";
    case Kind::NetworkDown:
      return "NetworkDown";
    case Kind::BrokenPipe:
      return "BrokenPipe";
    case Kind::AlreadyExists:
      return "AlreadyExists";
    case Kind::WouldBlock:
      return "WouldBlock";
    case Kind::NotADirectory:
      return "NotADirectory";
    case Kind::IsADirectory:
      return "IsADirectory";
    case Kind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case Kind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case Kind::FilesystemLoop:
      return "FilesystemLoop";
    case Kind::StaleNetworkFileHandle:
      return "StaleNetworkFileHandle";
    case Kind::InvalidInput:
      return "InvalidInput";
    case Kind::InvalidData:
      return "InvalidData";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::WriteZero:
      return "WriteZero";
    case Kind::StorageFull:
      return "StorageFull";
    case Kind::NotSeekable:
      return "NotSeekable";
    case Kind::FilesystemQuotaExceeded:
      return "FilesystemQuotaExceeded";
    case Kind::FileTooLarge:
      return "FileTooLarge";
    case Kind::ResourceBusy:
      return "ResourceBusy";
    case Kind::ExecutableFileBusy:
      return "ExecutableFileBusy";
    case Kind::Deadlock:
      return "Deadlock";
    case Kind::CrossesDevices:
      return "CrossesDevices";
    case Kind::TooManyLinks:
      return "TooManyLinks";
    case Kind::InvalidFilename:
      return "InvalidFilename";
    case Kind::ArgumentListTooLong:
      return "ArgumentListTooLong";
    case Kind::Interrupted:
      return "Interrupted";
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::UnexpectedEof:
      return "UnexpectedEof";
    case Kind::OutOfMemory:
      return "OutOfMemory";
    case Kind::InProgress:
      return "InProgress";
    case Kind::Other:
      return "Other";
    case Kind::Uncategorized:
      return "Uncategorized";
  }
  // Reached only by a value outside the enumerators listed above.
  return "Uncategorized";
}

// Several kinds, such as InvalidData, WriteZero, UnexpectedEof and Other, have no system code here
// and arise only when a caller names them.
IoError::Kind decode_error_kind(int code) {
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
    // Both codes become one kind; the stored code still tells them apart in `display()` and
    // `debug()`.
    case EACCES:
    case EPERM:
      return Kind::PermissionDenied;
    // On Linux EWOULDBLOCK has the same value, so a case of its own would be a duplicate label and
    // not compile.
    case EAGAIN:
      return Kind::WouldBlock;
    // A code without a case, such as EIO, loses nothing but its kind: the number and the system's
    // message remain available.
    default:
      return Kind::Uncategorized;
  }
}

}  // namespace common
