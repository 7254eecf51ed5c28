// The platform I/O error: the error value of every file-system operation.
//
// An `IoError` is either an operating-system error (it keeps the system's own
// error code and message, so a report can show both) or an error of our own
// with a kind and a message. It is a plain value: operating-system failures
// become `IoError`s only inside the platform layer (`platform::os_error`),
// which classifies the code and supplies the message, so every one is
// wrapped the same way. Values are immutable and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

class IoError {
 public:
  // The classification of an I/O error, named as in its diagnostic form.
  enum class Kind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    Other,
    Uncategorized,
  };

  // An error reported by the operating system: its error code `code`
  // (`errno` on POSIX), the `kind` it is classified as and the system's
  // `message` for it. Made by the platform layer.
  static IoError os(int code, Kind kind, std::string message);
  // An error of our own, rendered as `Error { kind: K, message: "M" }`.
  static IoError with_message(Kind kind, std::string message);
  // A wrapped error of our own, rendered as `Custom { kind: K, error: "M" }`.
  static IoError custom(Kind kind, std::string error);

  Kind kind() const { return kind_; }
  // The system's error code for an operating-system error, nothing otherwise.
  std::optional<int> raw_os_error() const { return code_; }
  // The plain message: the system's text for an OS error, else the message.
  std::string message() const;
  // The display text: "<message> (os error N)" for an OS error, else the message.
  std::string display() const;
  // The diagnostic form: `Os { code: N, kind: K, message: "M" }` and its siblings.
  std::string debug() const;

 private:
  enum class Repr { Os, SimpleMessage, Custom };

  IoError(Repr repr, Kind kind, std::optional<int> code, std::string message)
      : repr_(repr), kind_(kind), code_(code), message_(std::move(message)) {}

  Repr repr_;
  Kind kind_;
  std::optional<int> code_;
  std::string message_;
};

// The name of `kind` as it appears in diagnostic forms, e.g. "NotFound".
std::string_view kind_name(IoError::Kind kind);

}  // namespace common
