// Windows error codes made into `IoError`s, with their kind and the
// system's own message on one line; the error of replacing a file that
// another program holds open.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "platform/windows/windows_internal.hpp"

namespace common::platform {

namespace {

std::string error_message(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(buffer, &::LocalFree);
  if (length == 0 || buffer == nullptr) return "Unknown error " + std::to_string(code);
  // A log line must hold no line break: the message ends with one, and some
  // messages have more inside.
  std::wstring message(buffer, length);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  std::replace(message.begin(), message.end(), L'\r', L' ');
  std::replace(message.begin(), message.end(), L'\n', L' ');
  return text::utf16_to_utf8_lossy(windows::to_u16(message));
}

IoError::Kind error_kind(int code) {
  using Kind = IoError::Kind;
  // Not in every SDK's headers.
  constexpr DWORD ERROR_DISK_QUOTA_EXCEEDED = 1295;
  constexpr DWORD kDirectoryNotSupported = 336;
  constexpr DWORD kStoppedOnSymlink = 681;
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return Kind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return Kind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return Kind::AlreadyExists;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return Kind::BrokenPipe;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Kind::StorageFull;
    case ERROR_DISK_QUOTA_EXCEEDED:
      return Kind::FilesystemQuotaExceeded;
    case ERROR_FILE_TOO_LARGE:
      return Kind::FileTooLarge;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Kind::OutOfMemory;
    case ERROR_INVALID_PARAMETER:
      return Kind::InvalidInput;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return Kind::InvalidFilename;
    case ERROR_DIRECTORY:
      return Kind::NotADirectory;
    case kDirectoryNotSupported:
      return Kind::IsADirectory;
    case ERROR_DIR_NOT_EMPTY:
      return Kind::DirectoryNotEmpty;
    case ERROR_WRITE_PROTECT:
      return Kind::ReadOnlyFilesystem;
    case ERROR_NOT_SAME_DEVICE:
      return Kind::CrossesDevices;
    case ERROR_CANT_RESOLVE_FILENAME:
    case kStoppedOnSymlink:
      return Kind::FilesystemLoop;
    case ERROR_TOO_MANY_LINKS:
      return Kind::TooManyLinks;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return Kind::ResourceBusy;
    case ERROR_POSSIBLE_DEADLOCK:
      return Kind::Deadlock;
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED:
      return Kind::Unsupported;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_OPERATION_ABORTED:
      return Kind::TimedOut;
    case ERROR_NETWORK_UNREACHABLE:
      return Kind::NetworkUnreachable;
    case ERROR_HOST_UNREACHABLE:
      return Kind::HostUnreachable;
    case ERROR_CONNECTION_REFUSED:
      return Kind::ConnectionRefused;
    case ERROR_NEGATIVE_SEEK:
      return Kind::InvalidInput;
    case ERROR_SEEK_ON_DEVICE:
      return Kind::NotSeekable;
    default:
      return Kind::Uncategorized;
  }
}

}  // namespace

IoError os_error(int code) {
  return IoError::os(code, error_kind(code), error_message(code));
}

bool out_of_handles(const IoError& error) {
  return error.raw_os_error() == ERROR_TOO_MANY_OPEN_FILES;
}

IoError os_error(const std::error_code& code) {
  // The C++ library reports errno values in its generic category: those are
  // no Windows error codes.
  if (code.category() != std::system_category()) {
    return IoError::custom(IoError::Kind::Uncategorized, code.message());
  }
  return os_error(code.value());
}

namespace windows {

namespace {

// "Cannot <doing> <file>: <what to do>. <the system's message>": the clerk
// does the same whether the program holds an import file or an input.
IoError held_error(std::string_view doing, const std::filesystem::path& path, DWORD code) {
  return IoError::os(
      static_cast<int>(code), error_kind(static_cast<int>(code)),
      "Cannot " + std::string(doing) + " " + display_name(NativeName(file_name_of(path))) +
          ": another program, such as Excel, probably has it open; close it there and run "
          "again. " +
          error_message(static_cast<int>(code)));
}

}  // namespace

IoError held_file_error(const std::filesystem::path& path, DWORD code) {
  return held_error("replace", path, code);
}

IoError held_input_error(const std::filesystem::path& path, DWORD code) {
  return held_error("read", path, code);
}

}  // namespace windows

}  // namespace common::platform
