/*
 * Builds I/O error values in three forms and turns them into text. The three factories fix the
 * form, the kind and whether there is a system code, and the renderers later choose their output
 * from those fields. `display` is the wording for reports such as the logger's, while `debug` also
 * names the form and the kind through `kind_name`.
 */
#include "common/platform/io_error.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace common {

// The one factory that stores a system code, so the one whose errors get a code suffix from
// `display`. The caller works out `kind` from the code beforehand, as `os_error` does.
IoError IoError::os(int code, Kind kind, std::string message) {
  return {Repr::Os, kind, code, std::move(message)};
}

// For failures detected without a system code, such as a write that accepts zero bytes and is
// reported as `WriteZero`.
IoError IoError::with_message(Kind kind, std::string message) {
  return {Repr::SimpleMessage, kind, std::nullopt, std::move(message)};
}

// Stored like `with_message`; the form differs only so that `debug` labels the text as `error`
// instead of `message`.
IoError IoError::custom(Kind kind, std::string error) {
  return {Repr::Custom, kind, std::nullopt, std::move(error)};
}

std::string IoError::message() const {
  return message_;
}

// The suffix depends on the code being present, not on the form: code 2 with the text "No such
// file" gives "No such file (os error 2)", and without a code the text stands alone.
std::string IoError::display() const {
  if (code_) return fmt::format("{} (os error {})", message_, *code_);
  return message_;
}

std::string IoError::debug() const {
  switch (repr_) {
    case Repr::Os:
      // Reading `*code_` unchecked relies on `os` always setting it with this form. Doubled braces
      // print as single ones.
      return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, kind_name(kind_),
                         text::quote_debug(message_));
    case Repr::SimpleMessage:
      return fmt::format("Error {{ kind: {}, message: {} }}", kind_name(kind_),
                         text::quote_debug(message_));
    case Repr::Custom:
      return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind_),
                         text::quote_debug(message_));
  }
  // Reached only if `repr_` holds none of the values above.
  return {};
}

// The views point at string literals, so they stay valid after the error is gone. Each name
// matches its enumerator's spelling, and a new kind needs a case here.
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
  // Without a `default`, compilers can warn about a kind left out; a value with no case still gets
  // a usable name.
  return "Uncategorized";
}

}  // namespace common
