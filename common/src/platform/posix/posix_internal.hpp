// The POSIX implementation of `common::platform`, as its pieces share it:
// the system's platform, whose operations each source file of this folder
// defines for one concern, and the helpers more than one of them calls
// (`errno` as an `IoError`, opening retried after a signal, the descriptors
// of open files and folders).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <span>

#include "common/platform/platform.hpp"

namespace common::platform::posix {

inline IoError last_error() {
  return os_error(errno);
}

// The one loop that writes: all of `pieces` to `fd` in as few gathered
// writes as the system allows, going on after signals and short writes.
// Changes `pieces`; adds to `written` what reached the file.
std::expected<void, IoError> write_pieces(int fd, std::span<iovec> pieces, std::size_t& written);

// open() and openat(), tried again while a signal breaks them off.
inline int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

inline int open_at_retrying(int folder, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(folder, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

inline int descriptor_of(FileHandle file) {
  return static_cast<int>(file);
}

inline int descriptor_of(const DirectoryReader& directory) {
  return ::dirfd(static_cast<DIR*>(directory.handle()));
}

inline EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::RegularFile;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

class SystemPlatform final : public Platform {
 public:
  // Files (files.cpp).
  std::expected<File, IoError> open_for_reading(const std::filesystem::path& path) override;
  std::expected<File, IoError> create(const std::filesystem::path& path,
                                      Creation creation) override;
  FileStatus status(FileHandle file) override;
  std::expected<std::size_t, IoError> read(FileHandle file, char* buffer,
                                           std::size_t room) override;
  std::expected<void, IoError> write(FileHandle file, std::span<const std::string_view> pieces,
                                     std::size_t& written) override;
  std::expected<void, IoError> close(FileHandle file) override;
  std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                                const std::filesystem::path& to) override;
  std::expected<void, IoError> check_writable(const std::filesystem::path& path) override;
  std::expected<void, IoError> remove_file(const std::filesystem::path& path) override;
  std::optional<EntryType> entry_type(const std::filesystem::path& path) override;

  // Directories and what is opened in them (directories.cpp).
  std::expected<File, IoError> open_for_reading(const DirectoryReader& folder,
                                                const NativeName& name) override;
  std::expected<DirectoryReader, IoError> open_directory(const std::filesystem::path& path,
                                                         FinalLink link) override;
  std::expected<DirectoryReader, IoError> open_directory(const DirectoryReader& parent,
                                                         const NativeName& name) override;
  std::expected<std::optional<DirectoryEntry>, IoError> next_entry(
      DirectoryHandle directory) override;
  void close_directory(DirectoryHandle directory) override;
  std::expected<std::filesystem::path, IoError> current_directory() override;
  std::expected<void, IoError> enter_directory(const std::filesystem::path& path) override;
  std::size_t name_limit(const std::filesystem::path& folder) override;
  bool ignores_case(const std::filesystem::path& folder) override;

  // The lock (lock.cpp).
  std::expected<std::optional<File>, IoError> open_locked(
      const std::filesystem::path& path) override;

  // Standard streams and the clock (process.cpp).
  std::expected<void, IoError> write_standard_output(std::string_view bytes) override;
  std::expected<void, IoError> write_standard_error(std::string_view bytes) override;
  std::chrono::system_clock::time_point now() override;
  std::tm local_time(std::time_t time) override;

 private:
  static constexpr std::size_t kUsualNameLimit = 255;

  std::expected<File, IoError> create_replacing(const std::filesystem::path& path);  // files.cpp
  std::expected<DirectoryReader, IoError> listing_of(int fd);  // directories.cpp
};

}  // namespace common::platform::posix
