// The system's files on Windows: opened without following a link, created,
// read, written, renamed (waiting a moment for a program that holds the
// file) and removed by their paths; what an entry's attributes make it.
#include <algorithm>
#include <string>

#include "platform/windows/windows_internal.hpp"

namespace common::platform {

// A name surrogate (symbolic link, junction, ...) stands for another entry
// and is what POSIX calls a link; other reparse points (cloud-storage
// placeholders, deduplicated files) are the files themselves. A reparse
// point listed without its tag counts as a link: no file system uses the
// tag 0, and wine lists a Unix link to a folder so.
EntryType entry_type_of(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag))) {
    return EntryType::Link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::Directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryType::Other;
  // Sockets, FIFOs and devices of the Linux subsystem are not files to read.
  constexpr std::uint32_t kAfUnix = 0x80000023, kLxBlockDevice = 0x80000026;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && reparse_tag >= kAfUnix &&
      reparse_tag <= kLxBlockDevice) {
    return EntryType::Other;
  }
  return EntryType::RegularFile;
}

namespace windows {

namespace {

// The largest single read or write: Windows counts bytes in a DWORD.
constexpr std::size_t kMaxTransfer = 1u << 30;

bool is_sharing_violation(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// Whether `target` (a system name) may be written by this process but for
// another program holding it: a regular file without the read-only
// attribute that opens for writing, or that is shared too little to open.
bool writable_but_for_another_program(const std::wstring& target) {
  if (type_of(target) != EntryType::RegularFile) return false;
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return false;
  }
  const HANDLE handle = ::CreateFileW(target.c_str(), FILE_WRITE_DATA, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return is_sharing_violation(::GetLastError());
  ::CloseHandle(handle);
  return true;
}

}  // namespace

std::optional<FILE_ATTRIBUTE_TAG_INFO> attribute_tag(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  return info;
}

std::expected<void, IoError> write_bytes(HANDLE handle, std::string_view bytes,
                                         std::size_t* written) {
  std::size_t done = 0;
  std::expected<void, IoError> result;
  while (done < bytes.size()) {
    const auto chunk = static_cast<DWORD>(std::min(bytes.size() - done, kMaxTransfer));
    DWORD wrote = 0;
    if (!::WriteFile(handle, bytes.data() + done, chunk, &wrote, nullptr)) {
      result = std::unexpected(last_error());
      break;
    }
    if (wrote == 0) {
      result = std::unexpected(
          IoError::with_message(IoError::Kind::WriteZero, "failed to write whole buffer"));
      break;
    }
    done += wrote;
  }
  if (written != nullptr) *written = done;
  return result;
}

std::optional<EntryType> type_of(const std::wstring& name) {
  const HANDLE handle =
      ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    const auto info = attribute_tag(handle);
    ::CloseHandle(handle);
    if (info) return entry_type_of(info->FileAttributes, info->ReparseTag);
  }
  // What cannot be opened (a file held without any sharing, say) may still
  // show its attributes; a reparse point of unknown kind is never followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return entry_type_of(data.dwFileAttributes, IO_REPARSE_TAG_SYMLINK);
}

bool single_regular_file(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  const auto tag = attribute_tag(handle);
  return tag && ::GetFileInformationByHandle(handle, &info) &&
         ::GetFileType(handle) == FILE_TYPE_DISK && info.nNumberOfLinks <= 1 &&
         entry_type_of(tag->FileAttributes, tag->ReparseTag) == EntryType::RegularFile;
}

std::expected<File, IoError> SystemPlatform::open_for_reading(const std::filesystem::path& path) {
  const std::wstring name = system_name(path);
  // A file that another program holds so that it cannot be read is named
  // with what to do about it.
  const auto open_error = [&path] {
    const DWORD error = ::GetLastError();
    return is_sharing_violation(error) ? held_input_error(path, error) : error_of(error);
  };
  // The entry itself is looked at first, so a link is seen, not followed.
  const HANDLE probe =
      ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return std::unexpected(open_error());
  const File probed(*this, reinterpret_cast<FileHandle>(probe));
  const auto info = attribute_tag(probe);
  if (!info) return std::unexpected(last_error());
  if ((info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsReparseTagNameSurrogate(info->ReparseTag)) {
    return std::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
  }
  // Then it is opened normally, so that a placeholder or a deduplicated
  // file gives its contents through its filter, and held open, with no
  // program writing it meanwhile.
  const HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ, kShareInput, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(open_error());
  File file(*this, reinterpret_cast<FileHandle>(handle));
  // A link put in the entry's place between the two opens is followed by
  // the second: the two handles then name different files.
  BY_HANDLE_FILE_INFORMATION seen{};
  BY_HANDLE_FILE_INFORMATION opened{};
  if (!::GetFileInformationByHandle(probe, &seen) ||
      !::GetFileInformationByHandle(handle, &opened)) {
    return std::unexpected(last_error());
  }
  if (seen.dwVolumeSerialNumber != opened.dwVolumeSerialNumber ||
      seen.nFileIndexHigh != opened.nFileIndexHigh || seen.nFileIndexLow != opened.nFileIndexLow) {
    return std::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
  }
  return file;
}

std::expected<File, IoError> SystemPlatform::create(const std::filesystem::path& path,
                                                    Creation creation) {
  const std::wstring name = system_name(path);
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  if (creation == Creation::New) {
    const HANDLE handle =
        ::CreateFileW(name.c_str(), GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return File(*this, reinterpret_cast<FileHandle>(handle));
  }
  // Opened and then cut to nothing rather than created anew: creating anew
  // fails on a file with the hidden or system attribute. Opened without
  // following a link and checked by the handle: only a regular file of one
  // name is cut; anything else under the name is removed and made anew.
  const HANDLE handle =
      ::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShare, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A link to a folder cannot be opened as a file.
    if (type_of(name) != EntryType::Link) return std::unexpected(error_of(error));
  } else {
    File file(*this, reinterpret_cast<FileHandle>(handle));
    if (single_regular_file(handle)) {
      FILE_END_OF_FILE_INFO end{};
      if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
        return std::unexpected(last_error());
      }
      return file;
    }
  }
  if (auto removed = remove_file(path); !removed) return std::unexpected(removed.error());
  return create(path, Creation::New);
}

FileStatus SystemPlatform::status(FileHandle file) {
  const HANDLE handle = handle_of(file);
  if (::GetFileType(handle) != FILE_TYPE_DISK) return {};
  // One call gives the size and the time of the last write.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return {};
  FileStatus status{.modified = static_cast<std::int64_t>(
                        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                        info.ftLastWriteTime.dwLowDateTime)};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    status.regular_size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  return status;
}

std::expected<std::size_t, IoError> SystemPlatform::read(FileHandle file, char* buffer,
                                                         std::size_t room) {
  DWORD got = 0;
  const auto chunk = static_cast<DWORD>(std::min(room, kMaxTransfer));
  if (!::ReadFile(handle_of(file), buffer, chunk, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // The writer of a pipe has closed it: that is its end.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(error_of(error));
  }
  return static_cast<std::size_t>(got);
}

std::expected<void, IoError> SystemPlatform::write(FileHandle file,
                                                   std::span<const std::string_view> pieces,
                                                   std::size_t& written) {
  written = 0;
  for (std::string_view piece : pieces) {
    std::size_t done = 0;
    auto result = write_bytes(handle_of(file), piece, &done);
    written += done;
    if (!result) return result;
  }
  return {};
}

std::expected<void, IoError> SystemPlatform::close(FileHandle file) {
  if (!::CloseHandle(handle_of(file))) return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> SystemPlatform::rename_replacing(const std::filesystem::path& from,
                                                              const std::filesystem::path& to) {
  const std::wstring source = system_name(from);
  const std::wstring target = system_name(to);
  // A virus scanner, the search indexer or a sync client may hold the new
  // file, or the one it replaces, for a moment after it was closed: the
  // replacement is tried again for about a second before it counts as
  // failed. A directory under the name fails at once.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD error = ::GetLastError();
    const bool held = is_sharing_violation(error) ||
                      (error == ERROR_ACCESS_DENIED && type_of(target) != EntryType::Directory);
    if (!held) return std::unexpected(error_of(error));
    if (attempt == 10) {
      // Windows denies the replacement of a file that a program holds
      // open; one that is writable otherwise is held, not protected.
      if (is_sharing_violation(error) || writable_but_for_another_program(target)) {
        return std::unexpected(held_file_error(to, error));
      }
      return std::unexpected(error_of(error));
    }
    ::Sleep(100);
  }
}

std::expected<void, IoError> SystemPlatform::check_writable(const std::filesystem::path& path) {
  const std::wstring name = system_name(path);
  // The read-only attribute is the user's own "do not overwrite"; the
  // access rights answer when the file is opened for writing.
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return std::unexpected(error_of(ERROR_ACCESS_DENIED));
  }
  const HANDLE handle = ::CreateFileW(name.c_str(), FILE_WRITE_DATA, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (is_sharing_violation(error)) return std::unexpected(held_file_error(path, error));
    return std::unexpected(error_of(error));
  }
  ::CloseHandle(handle);
  return {};
}

std::expected<void, IoError> SystemPlatform::remove_file(const std::filesystem::path& path) {
  const std::wstring name = system_name(path);
  if (::DeleteFileW(name.c_str())) return {};
  const DWORD error = ::GetLastError();
  // A link to a directory is removed as a directory, the link alone.
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (::RemoveDirectoryW(name.c_str())) return {};
    return std::unexpected(last_error());
  }
  return std::unexpected(error_of(error));
}

std::optional<EntryType> SystemPlatform::entry_type(const std::filesystem::path& path) {
  return type_of(system_name(path));
}

}  // namespace windows

}  // namespace common::platform
