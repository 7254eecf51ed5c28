// Directories on POSIX: listings read through their descriptors, files and
// folders opened in an open folder, the working directory, and what a
// folder's file system takes (the length of a name, letter case).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "platform/posix/posix_internal.hpp"

namespace common::platform::posix {

namespace {

// The letters a to z in upper case, every other byte as it is: the
// counterpart of `text::ascii_lower`, which only this spelling test needs.
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `name` with the letters A to Z and a to z in the other case.
std::string swapped_case(std::string_view name) {
  std::string swapped(name);
  for (char& c : swapped) {
    const char lower = text::ascii_lower(c);
    c = lower == c ? ascii_upper(c) : lower;
  }
  return swapped;
}

}  // namespace

std::expected<File, IoError> SystemPlatform::open_for_reading(const DirectoryReader& folder,
                                                              const NativeName& name) {
  const int fd = open_at_retrying(descriptor_of(folder), name.c_str(),
                                  O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(last_error());
  return File(*this, fd);
}

std::expected<DirectoryReader, IoError> SystemPlatform::open_directory(
    const std::filesystem::path& path, FinalLink link) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (link == FinalLink::DoNotFollow) flags |= O_NOFOLLOW;
  const int fd = open_retrying(path.c_str(), flags);
  if (fd < 0) return std::unexpected(last_error());
  return listing_of(fd);
}

std::expected<DirectoryReader, IoError> SystemPlatform::open_directory(
    const DirectoryReader& parent, const NativeName& name) {
  const int fd = open_at_retrying(descriptor_of(parent), name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(last_error());
  return listing_of(fd);
}

std::expected<std::optional<DirectoryEntry>, IoError> SystemPlatform::next_entry(
    DirectoryHandle directory) {
  DIR* dir = static_cast<DIR*>(directory);
  for (;;) {
    // readdir() tells its end from its failure only by errno.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return std::nullopt;
    }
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
    // Some file systems leave the type to a look of its own. An entry
    // gone meanwhile is no longer there to be read.
    struct stat info;
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return DirectoryEntry{std::string(name), EntryType::Other, last_error()};
    }
    return DirectoryEntry{std::string(name), type_of_mode(info.st_mode)};
  }
}

void SystemPlatform::close_directory(DirectoryHandle directory) {
  ::closedir(static_cast<DIR*>(directory));
}

std::expected<std::filesystem::path, IoError> SystemPlatform::current_directory() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(last_error());
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return std::filesystem::path(std::move(buffer));
}

std::expected<void, IoError> SystemPlatform::enter_directory(const std::filesystem::path& path) {
  if (::chdir(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::size_t SystemPlatform::name_limit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kUsualNameLimit;
}

bool SystemPlatform::ignores_case(const std::filesystem::path& folder) {
  // Asked by trying: the first entry with a letter in its name is looked
  // up in the other case. No file under that name means the folder tells
  // case apart; the same file means it ignores case. Another file is
  // either an entry of its own, in a folder that tells case apart, or the
  // same file under an inode number of its own for each spelling, as some
  // FUSE file systems give them: only the listing tells which.
  auto listing = open_directory(folder, FinalLink::Follow);
  if (!listing) return false;
  bool other_found = false;
  std::string swapped;
  while (auto entry = listing->next().value_or(std::nullopt)) {
    swapped = swapped_case(entry->name);
    if (swapped == entry->name) continue;
    struct stat as_listed;
    struct stat other_case;
    const int fd = descriptor_of(*listing);
    if (::fstatat(fd, swapped.c_str(), &other_case, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstatat(fd, entry->name.c_str(), &as_listed, AT_SYMLINK_NOFOLLOW) == 0 &&
        as_listed.st_dev == other_case.st_dev && as_listed.st_ino == other_case.st_ino) {
      return true;
    }
    other_found = true;
    break;
  }
  if (!other_found) return false;
  // The other spelling is found: the folder ignores case unless it lists
  // that spelling as an entry of its own.
  auto again = open_directory(folder, FinalLink::Follow);
  if (!again) return false;
  while (auto entry = again->next().value_or(std::nullopt)) {
    if (entry->name == swapped) return false;
  }
  return true;
}

// The listing of the directory open as `fd`, which it takes over.
std::expected<DirectoryReader, IoError> SystemPlatform::listing_of(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const IoError error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return DirectoryReader(*this, dir);
}

}  // namespace common::platform::posix
