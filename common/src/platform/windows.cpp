// The Windows implementation of `common::platform`.
//
// Only the wide-character calls are used: names are UTF-16 as Windows holds
// them, converted to UTF-8 for display only. A name is opened through its
// wide form even when it is not valid UTF-16, so every file that can be
// listed can be read. Absolute paths are given to the system in the
// extended-length form ("\\?\C:\..."), so folder chains deeper than 260
// characters work and no name is changed by the path normalisation of the
// Win32 layer (trailing dots and blanks stay part of a name).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// tlhelp32.h and shellapi.h need what windows.h declares.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/platform.hpp"
#include "common/text.hpp"

namespace common::platform {

namespace {

// The largest single read or write: Windows counts bytes in a DWORD.
constexpr std::size_t kMaxTransfer = 1u << 30;

IoError last_error() {
  return os_error(static_cast<int>(::GetLastError()));
}

IoError error_of(DWORD code) {
  return os_error(static_cast<int>(code));
}

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::u16string to_u16(std::wstring_view wide) {
  return std::u16string(wide.begin(), wide.end());
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// `path` as the name to hand to the system: always absolute, in the
// extended-length form. A relative name is made absolute first: Windows
// limits relative names to 260 characters in all, whatever the form.
std::wstring system_name(const std::filesystem::path& path);

// The folder a run was given to work in, absolute; empty for the process's
// working directory. Set once, before any other thread starts. Kept here
// rather than made the process's working directory, which Windows limits to
// 260 characters.
std::wstring& working_folder() {
  static std::wstring folder;
  return folder;
}

std::wstring system_name(const std::filesystem::path& path) {
  std::wstring name = path.native();
  std::replace(name.begin(), name.end(), L'/', L'\\');
  if (name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\")) return name;
  const bool drive_absolute = name.size() >= 3 && name[1] == L':' && name[2] == L'\\';
  const bool unc = name.starts_with(L"\\\\");
  if (!drive_absolute && !unc && !working_folder().empty() && !name.starts_with(L"\\")) {
    return system_name(std::filesystem::path(working_folder() + L"\\" + name));
  }
  if (!drive_absolute && !unc) {
    const DWORD needed = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return name;
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return name;
    full.resize(length);
    // Made absolute, a name is never relative again.
    if (full.size() < 3 || (full[1] != L':' && !full.starts_with(L"\\\\"))) return full;
    return system_name(std::filesystem::path(std::move(full)));
  }
  // The extended form takes the name as it stands: "." and ".." must be gone.
  name = std::filesystem::path(name).lexically_normal().native();
  if (unc) return L"\\\\?\\UNC\\" + name.substr(2);
  return L"\\\\?\\" + name;
}

// The attributes and reparse tag of the open `handle`.
std::optional<FILE_ATTRIBUTE_TAG_INFO> attribute_tag(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  return info;
}

// Every byte of `bytes` to `handle`; `written` tells how many reached it.
std::expected<void, IoError> write_bytes(HANDLE handle, std::string_view bytes,
                                         std::size_t* written = nullptr) {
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

// Writes to a console are wide text, so that every character shows whatever
// the console's code page; a UTF-8 sequence split between two writes is held
// back until its end arrives.
class ConsoleWriter {
 public:
  std::expected<void, IoError> write(HANDLE console, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    pending_.append(bytes);
    const std::size_t complete = text::complete_utf8_prefix(pending_);
    const std::u16string wide =
        text::utf8_to_utf16_lossy(std::string_view(pending_).substr(0, complete));
    pending_.erase(0, complete);
    std::size_t done = 0;
    while (done < wide.size()) {
      std::size_t chunk = std::min<std::size_t>(wide.size() - done, 8192);
      // A surrogate pair is never split between two writes.
      if (chunk > 1 && done + chunk < wide.size() && wide[done + chunk - 1] >= 0xD800 &&
          wide[done + chunk - 1] <= 0xDBFF) {
        --chunk;
      }
      const std::wstring piece(wide.begin() + done, wide.begin() + done + chunk);
      DWORD wrote = 0;
      if (!::WriteConsoleW(console, piece.data(), static_cast<DWORD>(chunk), &wrote, nullptr)) {
        return std::unexpected(last_error());
      }
      if (wrote == 0) {
        return std::unexpected(
            IoError::with_message(IoError::Kind::WriteZero, "failed to write whole buffer"));
      }
      done += wrote;
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::string pending_;
};

std::expected<void, IoError> write_standard(DWORD which, ConsoleWriter& console,
                                            std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return console.write(handle, bytes);
  // A pipe or a file gets the bytes unchanged, as log.txt does.
  return write_bytes(handle, bytes);
}

}  // namespace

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

std::filesystem::path path_from_utf8(std::string_view name) {
  const std::u16string wide = text::utf8_to_utf16_lossy(name);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

bool same_file_name(std::string_view a, std::string_view b) {
  const std::filesystem::path first = path_from_utf8(a);
  const std::filesystem::path second = path_from_utf8(b);
  return ::CompareStringOrdinal(first.c_str(), -1, second.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::string case_folded(std::string_view name) {
  const std::filesystem::path wide = path_from_utf8(name);
  const std::wstring& source = wide.native();
  if (source.empty()) return {};
  // The invariant upper case, which is what the file system's comparison of
  // names without regard to case amounts to.
  std::wstring upper(source.size(), L'\0');
  const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, source.c_str(),
                                     static_cast<int>(source.size()), upper.data(),
                                     static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (length <= 0) return std::string(name);
  upper.resize(static_cast<std::size_t>(length));
  return text::utf16_to_utf8_lossy(to_u16(upper));
}

std::string display_name(const NativeName& name) {
  return text::utf16_to_utf8_lossy(to_u16(name));
}

bool decodes_exactly(const NativeName& name) {
  return text::is_valid_utf16(to_u16(name));
}

std::basic_string_view<std::filesystem::path::value_type> file_name_of(
    const std::filesystem::path& path) {
  const std::wstring_view native = path.native();
  const auto separator = std::find_if(native.rbegin(), native.rend(), is_separator);
  if (separator == native.rend()) return native;
  return native.substr(static_cast<std::size_t>(native.rend() - separator));
}

// ---------------------------------------------------------------------------
// Errors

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
  return text::utf16_to_utf8_lossy(to_u16(message));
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

// ---------------------------------------------------------------------------
// The system's platform

namespace {

// Inputs are shared for reading, writing and deleting, so that another
// program may keep a file open, or go on writing it, while the run reads it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The identity of a file on its volume.
struct FileId {
  DWORD volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> file_id(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// An open directory, listed through its own handle: what is listed is the
// directory that was opened, whatever its name leads to by then.
struct Listing {
  std::wstring name;                        // as given to the system
  HANDLE directory = INVALID_HANDLE_VALUE;  // held open so it cannot be swapped meanwhile
  DWORD volume = 0;                         // the directory's volume
  std::unique_ptr<unsigned char[]> batch;   // the entries the system gave last
  std::size_t offset = 0;                   // of the next entry in `batch`
  bool has_batch = false;
  bool started = false;  // whether `next_entry` has asked for entries
  bool ended = false;
  // The file ID the listing saw for each name given out (or looked up).
  std::unordered_map<std::wstring, std::uint64_t> ids;

  ~Listing() {
    if (directory != INVALID_HANDLE_VALUE) ::CloseHandle(directory);
  }
};

// Room for a few dozen entries per call; small, since the walk may hold
// many folders open at once.
constexpr std::size_t kBatchSize = 8 * 1024;

// Fills `listing.batch` with the next entries; false at the end.
std::expected<bool, IoError> next_batch(Listing& listing, bool restart) {
  if (!listing.batch) listing.batch = std::make_unique<unsigned char[]>(kBatchSize);
  if (!::GetFileInformationByHandleEx(
          listing.directory, restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
          listing.batch.get(), kBatchSize)) {
    const DWORD error = ::GetLastError();
    // A drive's empty root lists nothing at all, not even "." and "..".
    if (error == ERROR_NO_MORE_FILES || (restart && error == ERROR_FILE_NOT_FOUND)) {
      return false;
    }
    return std::unexpected(error_of(error));
  }
  listing.offset = 0;
  return true;
}

// The entry at `listing.offset` of the batch, and the offset moved past it.
const FILE_ID_BOTH_DIR_INFO& take_entry(Listing& listing) {
  const auto& info =
      *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing.batch.get() + listing.offset);
  if (info.NextEntryOffset == 0) {
    listing.has_batch = false;
  } else {
    listing.offset += info.NextEntryOffset;
  }
  return info;
}

std::wstring_view name_of(const FILE_ID_BOTH_DIR_INFO& info) {
  return std::wstring_view(info.FileName, info.FileNameLength / sizeof(wchar_t));
}

// The file ID the listing saw for `name`. A directory opened again, or
// opened only to reach one entry, has listed nothing yet: it is listed
// whole once, from its start, before it gives out entries.
std::expected<std::uint64_t, IoError> listed_id(Listing& listing, const NativeName& name) {
  if (const auto found = listing.ids.find(name); found != listing.ids.end()) {
    return found->second;
  }
  if (listing.started) return std::unexpected(error_of(ERROR_FILE_NOT_FOUND));
  for (bool restart = true;; restart = false) {
    auto more = next_batch(listing, restart);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    listing.has_batch = true;
    while (listing.has_batch) {
      const auto& info = take_entry(listing);
      listing.ids.emplace(name_of(info), static_cast<std::uint64_t>(info.FileId.QuadPart));
    }
  }
  listing.batch.reset();
  if (const auto found = listing.ids.find(name); found != listing.ids.end()) {
    return found->second;
  }
  return std::unexpected(error_of(ERROR_FILE_NOT_FOUND));
}

// The system name of the entry `name` of the listed directory.
std::wstring entry_name(const Listing& listing, const NativeName& name) {
  std::wstring entry = listing.name;
  if (!entry.empty() && !is_separator(entry.back())) entry += L'\\';
  return entry + name;
}

// Where the open `handle` is now on its volume, as the system resolves it:
// every link and junction on the way taken out.
std::optional<std::wstring> final_path(HANDLE handle) {
  // Room for the longest path there is.
  constexpr std::size_t kRoom = sizeof(FILE_NAME_INFO) + 32'768 * sizeof(wchar_t);
  auto buffer = std::make_unique<unsigned char[]>(kRoom);
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.get());
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, info, kRoom)) return std::nullopt;
  return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

// Whether the open `child` is the entry `name` of `parent`. An entry is
// opened by its path, so a folder on the way may have been swapped for a
// link or junction, or for another folder, since `parent` was listed: the
// child is then some other file. Its file ID tells, on Windows and under
// wine alike; the name the system resolved for the handle does not tell
// under wine, which gives back the name it was asked for. A file system
// that lists no IDs (0, or all ones where an ID does not fit in 64 bits)
// is left to that name.
std::expected<void, IoError> check_entry_of(Listing& parent, HANDLE child, const NativeName& name) {
  const auto listed = listed_id(parent, name);
  if (!listed) return std::unexpected(listed.error());
  if (*listed != 0 && *listed != ~std::uint64_t{0}) {
    const auto opened = file_id(child);
    if (!opened) return std::unexpected(last_error());
    if (*opened != FileId{parent.volume, *listed}) {
      return std::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
    }
    return {};
  }
  auto parent_path = final_path(parent.directory);
  auto child_path = final_path(child);
  if (!parent_path || !child_path) return std::unexpected(last_error());
  if (!parent_path->empty() && !is_separator(parent_path->back())) *parent_path += L'\\';
  if (*child_path != *parent_path + name) {
    return std::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
  }
  return {};
}

// The type of what `name` (a system name) is, without following a link.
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

// The error `code` of replacing `path`, which another program holds open:
// an import file the clerk is looking at in Excel, as a rule. The report
// names the file and what to do, and keeps the system's message and code.
IoError held_file_error(const std::filesystem::path& path, DWORD code) {
  return IoError::os(
      static_cast<int>(code), error_kind(static_cast<int>(code)),
      "Cannot replace " + display_name(NativeName(file_name_of(path))) +
          ": another program, such as Excel, probably has it open; close it there and run "
          "again. " +
          error_message(static_cast<int>(code)));
}

// How often `open_locked` tries before it gives up on a name that changes
// under it, and where its locked byte lies (2^40).
constexpr int kLockAttempts = 8;
constexpr DWORD kLockOffsetHigh = 1u << 8;
// The log is shared for reading, so the clerk can look into it during a
// run, and for writing, so that a second run can open it and meet the lock
// rather than a sharing violation that says nothing about a run.
constexpr DWORD kLogShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// True when `handle` is a regular file on disk with no other name.
bool single_regular_file(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  const auto tag = attribute_tag(handle);
  return tag && ::GetFileInformationByHandle(handle, &info) &&
         ::GetFileType(handle) == FILE_TYPE_DISK && info.nNumberOfLinks <= 1 &&
         entry_type_of(tag->FileAttributes, tag->ReparseTag) == EntryType::RegularFile;
}

class SystemPlatform final : public Platform {
 public:
  std::expected<File, IoError> open_for_reading(const std::filesystem::path& path) override {
    const std::wstring name = system_name(path);
    // The entry itself is looked at first, so a link is seen, not followed.
    const HANDLE probe =
        ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    const File probed(*this, reinterpret_cast<FileHandle>(probe));
    const auto info = attribute_tag(probe);
    if (!info) return std::unexpected(last_error());
    if ((info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(info->ReparseTag)) {
      return std::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
    }
    // Then it is opened normally, so that a placeholder or a deduplicated
    // file gives its contents through its filter, and held open.
    const HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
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
        seen.nFileIndexHigh != opened.nFileIndexHigh ||
        seen.nFileIndexLow != opened.nFileIndexLow) {
      return std::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
    }
    return file;
  }

  std::expected<File, IoError> create(const std::filesystem::path& path,
                                      Creation creation) override {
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

  std::optional<std::uint64_t> regular_file_size(FileHandle file) override {
    const HANDLE handle = handle_of(file);
    if (::GetFileType(handle) != FILE_TYPE_DISK) return std::nullopt;
    FILE_STANDARD_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) ||
        info.Directory) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
  }

  std::expected<std::size_t, IoError> read(FileHandle file, char* buffer,
                                           std::size_t room) override {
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

  std::expected<void, IoError> write(FileHandle file, std::span<const std::string_view> pieces,
                                     std::size_t& written) override {
    written = 0;
    for (std::string_view piece : pieces) {
      std::size_t done = 0;
      auto result = write_bytes(handle_of(file), piece, &done);
      written += done;
      if (!result) return result;
    }
    return {};
  }

  std::expected<void, IoError> close(FileHandle file) override {
    if (!::CloseHandle(handle_of(file))) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                                const std::filesystem::path& to) override {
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

  std::expected<void, IoError> check_writable(const std::filesystem::path& path) override {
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

  std::expected<void, IoError> remove_file(const std::filesystem::path& path) override {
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

  std::optional<EntryType> entry_type(const std::filesystem::path& path) override {
    return type_of(system_name(path));
  }

  std::expected<File, IoError> open_for_reading(const DirectoryReader& folder,
                                                const NativeName& name) override {
    auto& listing = *static_cast<Listing*>(folder.handle());
    auto opened = open_for_reading(std::filesystem::path(entry_name(listing, name)));
    if (!opened) return opened;
    // Taken out of its `File` for the check, and given back to one at once.
    const FileHandle handle = opened->release();
    File file(*this, handle);
    if (auto checked = check_entry_of(listing, handle_of(handle), name); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return file;
  }

  std::expected<DirectoryReader, IoError> open_directory(const DirectoryReader& parent,
                                                         const NativeName& name) override {
    auto& listing = *static_cast<Listing*>(parent.handle());
    auto reader = open_listing(entry_name(listing, name), FinalLink::DoNotFollow);
    if (!reader) return reader;
    const auto& opened = *static_cast<const Listing*>(reader->handle());
    if (auto checked = check_entry_of(listing, opened.directory, name); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return reader;
  }

  std::expected<DirectoryReader, IoError> open_directory(const std::filesystem::path& path,
                                                         FinalLink link) override {
    return open_listing(system_name(path), link);
  }

  std::expected<DirectoryReader, IoError> open_listing(std::wstring name, FinalLink link) {
    auto listing = std::make_unique<Listing>();
    // The directory is held without delete sharing while it is listed:
    // nobody can rename it away and put a link in its place between the
    // check below and the listing.
    listing->directory =
        ::CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS |
                          (link == FinalLink::DoNotFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                      nullptr);
    if (listing->directory == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    auto info = attribute_tag(listing->directory);
    if (!info) {
      // Some file systems and network redirectors do not answer for tags:
      // the attributes alone then say what it is, and a reparse point of
      // unknown kind counts as a link.
      BY_HANDLE_FILE_INFORMATION basic{};
      if (!::GetFileInformationByHandle(listing->directory, &basic)) {
        return std::unexpected(last_error());
      }
      info = FILE_ATTRIBUTE_TAG_INFO{basic.dwFileAttributes, IO_REPARSE_TAG_SYMLINK};
    }
    if ((info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(error_of(ERROR_DIRECTORY));
    }
    if (link == FinalLink::DoNotFollow &&
        (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(info->ReparseTag)) {
      return std::unexpected(error_of(ERROR_CANT_RESOLVE_FILENAME));
    }
    const auto id = file_id(listing->directory);
    if (!id) return std::unexpected(last_error());
    listing->volume = id->volume;
    listing->name = std::move(name);
    return DirectoryReader(*this, listing.release());
  }

  std::expected<std::optional<DirectoryEntry>, IoError> next_entry(
      DirectoryHandle directory) override {
    auto& listing = *static_cast<Listing*>(directory);
    for (;;) {
      if (!listing.has_batch) {
        if (listing.ended) return std::nullopt;
        auto more = next_batch(listing, !listing.started);
        listing.started = true;
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
          listing.ended = true;
          listing.batch.reset();
          return std::nullopt;
        }
        listing.has_batch = true;
      }
      const auto& info = take_entry(listing);
      const std::wstring_view name = name_of(info);
      if (name == L"." || name == L"..") continue;
      listing.ids.insert_or_assign(std::wstring(name),
                                   static_cast<std::uint64_t>(info.FileId.QuadPart));
      // EaSize holds the reparse tag of a reparse point.
      return DirectoryEntry{std::wstring(name), entry_type_of(info.FileAttributes, info.EaSize)};
    }
  }

  void close_directory(DirectoryHandle directory) override {
    delete static_cast<Listing*>(directory);
  }

  std::expected<void, IoError> enter_directory(const std::filesystem::path& path) override {
    const std::wstring name = system_name(path);
    const HANDLE handle = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    const auto info = attribute_tag(handle);
    ::CloseHandle(handle);
    if (!info) return std::unexpected(last_error());
    if ((info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(error_of(ERROR_DIRECTORY));
    }
    // Kept as the clerk would write it, without the extended-length prefix.
    std::wstring folder = name;
    if (folder.starts_with(L"\\\\?\\UNC\\")) {
      folder = L"\\" + folder.substr(7);
    } else if (folder.starts_with(L"\\\\?\\")) {
      folder = folder.substr(4);
    }
    while (folder.size() > 3 && folder.ends_with(L'\\'))
      folder.pop_back();
    working_folder() = std::move(folder);
    return {};
  }

  std::expected<std::optional<File>, IoError> open_locked(
      const std::filesystem::path& path) override {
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
      if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &at)) {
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

  std::expected<std::filesystem::path, IoError> current_directory() override {
    if (!working_folder().empty()) return std::filesystem::path(working_folder());
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
      if (length == 0) return std::unexpected(last_error());
      if (length < buffer.size()) {
        buffer.resize(length);
        return std::filesystem::path(std::move(buffer));
      }
      buffer.resize(length);  // the size needed, with its terminating NUL
    }
  }

  // Every file system Windows writes to (NTFS, ReFS, exFAT, FAT with long
  // names) takes 255 UTF-16 units; asking the volume would cost a call that
  // some systems answer with a complaint on standard error.
  std::size_t name_limit(const std::filesystem::path&) override { return 255; }

  // Windows compares names without regard to case in every folder (a
  // folder set to take case into account is rare enough to be treated alike).
  bool ignores_case(const std::filesystem::path&) override { return true; }

  std::expected<void, IoError> write_standard_output(std::string_view bytes) override {
    return write_standard(STD_OUTPUT_HANDLE, output_console_, bytes);
  }

  std::expected<void, IoError> write_standard_error(std::string_view bytes) override {
    return write_standard(STD_ERROR_HANDLE, error_console_, bytes);
  }

  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

  std::tm local_time(std::time_t time) override {
    std::tm local{};
    ::localtime_s(&local, &time);
    return local;
  }

 private:
  ConsoleWriter output_console_;
  ConsoleWriter error_console_;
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
  // A missing standard handle, or one that names nothing, is the null
  // device: writes to it vanish, as on /dev/null, and no file the program
  // opens is taken for it.
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = ::GetStdHandle(which);
    bool usable = handle != nullptr && handle != INVALID_HANDLE_VALUE;
    if (usable) {
      ::SetLastError(NO_ERROR);
      usable = ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
    }
    if (usable) continue;
    const HANDLE null =
        ::CreateFileW(L"NUL", which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null != INVALID_HANDLE_VALUE) ::SetStdHandle(which, null);
  }
  // No error box for a failed load or a crash: the clerk sees the exit
  // status and the report on standard error instead.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

namespace {

// The file name of this process's parent, as the system lists processes;
// nothing when it has ended or cannot be looked at.
std::optional<std::wstring> parent_process_name() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    processes.push_back(entry);
  }
  ::CloseHandle(snapshot);
  const DWORD self = ::GetCurrentProcessId();
  const auto own = std::find_if(processes.begin(), processes.end(), [self](const auto& process) {
    return process.th32ProcessID == self;
  });
  if (own == processes.end()) return std::nullopt;
  const DWORD parent = own->th32ParentProcessID;
  const auto found =
      std::find_if(processes.begin(), processes.end(),
                   [parent](const auto& process) { return process.th32ProcessID == parent; });
  if (found == processes.end()) return std::nullopt;
  return std::wstring(found->szExeFile);
}

}  // namespace

ConsoleStart console_start() {
  ConsoleStart start;
  // Room for more processes than share a console in practice; the count
  // comes back whole even when the list does not fit.
  DWORD processes[16];
  start.attached_processes = ::GetConsoleProcessList(processes, 16);
  const auto parent = parent_process_name();
  start.parent_is_explorer = parent && ::CompareStringOrdinal(parent->c_str(), -1, L"explorer.exe",
                                                              -1, TRUE) == CSTR_EQUAL;
  DWORD mode = 0;
  start.input_is_console = ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  return start;
}

void wait_for_enter(std::string_view text) {
  // The console itself, whatever standard output is: the words belong to
  // the window, never to a file the output goes to.
  const HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  ConsoleWriter writer;
  const bool shown = writer.write(console, text).has_value();
  ::CloseHandle(console);
  if (!shown) return;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  // An Enter pressed while the run worked must not close the window unread.
  ::FlushConsoleInputBuffer(input);
  wchar_t typed[256];
  for (;;) {
    DWORD count = 0;
    if (!::ReadConsoleW(input, typed, 256, &count, nullptr) || count == 0) return;
    const std::wstring_view line(typed, count);
    if (line.find_first_of(L"\r\n") != std::wstring_view::npos) return;
  }
}

std::vector<NativeName> command_line_arguments(int, char**) {
  std::vector<NativeName> arguments;
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (split == nullptr) return arguments;
  for (int i = 1; i < count; ++i)
    arguments.emplace_back(split[i]);
  ::LocalFree(split);
  return arguments;
}

// ---------------------------------------------------------------------------
// Memory

PageMemory PageMemory::allocate(std::size_t size) {
  if (size == 0) return {};
  // Committed memory reads as zeros. Large pages would need a privilege that
  // users do not have, so these are normal pages.
  void* bytes = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (bytes == nullptr) throw std::bad_alloc();
  return PageMemory(static_cast<char*>(bytes), size);
}

PageMemory& PageMemory::operator=(PageMemory&& other) noexcept {
  if (this != &other) {
    if (bytes_ != nullptr) ::VirtualFree(bytes_, 0, MEM_RELEASE);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageMemory::~PageMemory() {
  if (bytes_ != nullptr) ::VirtualFree(bytes_, 0, MEM_RELEASE);
}

}  // namespace common::platform
