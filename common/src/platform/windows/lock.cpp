// The lock on the log on Windows: a byte-range lock on a regular file of one
// name, taken before the file is emptied.
#include <utility>

#include "platform/windows/windows_internal.hpp"

namespace common::platform::windows {

namespace {

// How often `open_locked` tries before it gives up on a name that changes
// under it, and where its locked byte lies (2^40).
constexpr int kLockAttempts = 8;
constexpr DWORD kLockOffsetHigh = 1u << 8;
// The log is shared for reading, so the clerk can look into it during a
// run, and for writing, so that a second run can open it and meet the lock
// rather than a sharing violation that says nothing about a run.
constexpr DWORD kLogShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::expected<std::optional<File>, IoError> SystemPlatform::open_locked(
    const std::filesystem::path& path) {
  const std::wstring name = system_name(path);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const HANDLE handle =
        ::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kLogShare, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // A link to a folder cannot be opened as a file.
      if (type_of(name) != EntryType::Link) return std::unexpected(error_of(error));
      if (auto removed = remove_file(path); !removed) return std::unexpected(removed.error());
      continue;
    }
    File file(*this, reinterpret_cast<FileHandle>(handle));
    if (!single_regular_file(handle)) {
      static_cast<void>(file.close());  // nothing written: nothing to lose
      if (auto removed = remove_file(path); !removed) return std::unexpected(removed.error());
      continue;
    }
    // A byte-range lock, which SMB carries to the server, so runs on two
    // machines see it too. Windows refuses reads of a locked range: the
    // byte lies far beyond any log, so reading the log is never refused.
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
      return std::unexpected(error_of(error));
    }
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
      return std::unexpected(last_error());
    }
    return std::optional<File>(std::move(file));
  }
  return std::unexpected(error_of(ERROR_BUSY));
}

}  // namespace common::platform::windows
