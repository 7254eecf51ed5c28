// Directories on Windows: listings read through their own handles, with the
// file ID of each name, so that an entry opened by its path is known to be
// that entry (the walk never leaves its tree through a swapped folder); the
// folder the run works in, and what a folder's file system takes.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/windows/windows_internal.hpp"

namespace common::platform::windows {

namespace {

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

}  // namespace

std::expected<File, IoError> SystemPlatform::open_for_reading(const DirectoryReader& folder,
                                                              const NativeName& name) {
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

std::expected<DirectoryReader, IoError> SystemPlatform::open_directory(
    const DirectoryReader& parent, const NativeName& name) {
  auto& listing = *static_cast<Listing*>(parent.handle());
  auto reader = open_listing(entry_name(listing, name), FinalLink::DoNotFollow);
  if (!reader) return reader;
  const auto& opened = *static_cast<const Listing*>(reader->handle());
  if (auto checked = check_entry_of(listing, opened.directory, name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return reader;
}

std::expected<DirectoryReader, IoError> SystemPlatform::open_directory(
    const std::filesystem::path& path, FinalLink link) {
  return open_listing(system_name(path), link);
}

std::expected<DirectoryReader, IoError> SystemPlatform::open_listing(std::wstring name,
                                                                     FinalLink link) {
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

std::expected<std::optional<DirectoryEntry>, IoError> SystemPlatform::next_entry(
    DirectoryHandle directory) {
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

void SystemPlatform::close_directory(DirectoryHandle directory) {
  delete static_cast<Listing*>(directory);
}

std::expected<void, IoError> SystemPlatform::enter_directory(const std::filesystem::path& path) {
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

std::expected<std::filesystem::path, IoError> SystemPlatform::current_directory() {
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
std::size_t SystemPlatform::name_limit(const std::filesystem::path&) {
  return 255;
}

// Windows compares names without regard to case in every folder (a
// folder set to take case into account is rare enough to be treated alike).
bool SystemPlatform::ignores_case(const std::filesystem::path&) {
  return true;
}

}  // namespace common::platform::windows
