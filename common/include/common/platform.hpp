// Module `common::platform`: every call into the operating system.
//
// Files, directories, the working directory, the standard streams, the
// process set-up, memory for large buffers, local time and the system's error
// codes: nothing else in the program talks to the operating system, so a port
// fills this interface and nothing above it changes. The implementations are
// platform/posix.cpp and platform/windows.cpp.
//
// Names are kept as the platform holds them (`std::filesystem::path`: bytes
// on POSIX, UTF-16 on Windows) and shown through `display_name`. Every
// failure comes back as an `IoError` carrying the system's own code and
// message. Unless a function says otherwise, it is safe to call from any
// thread; an object is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/io_error.hpp"

namespace common::platform {

// A name as the platform holds it.
using NativeName = std::filesystem::path::string_type;

// `name` as UTF-8 text, one U+FFFD for each part that does not decode.
std::string display_name(const NativeName& name);
// True when every part of `name` decodes, so that `display_name` is the name
// itself rather than a picture of it.
bool decodes_exactly(const NativeName& name);

// The path of the UTF-8 name `name` (a name the program makes, such as an
// output's): on Windows converted to UTF-16, on POSIX its bytes.
std::filesystem::path path_from_utf8(std::string_view name);

// True when the file system takes the UTF-8 names `a` and `b` for one name:
// on Windows letter case does not count, on POSIX every byte does.
bool same_file_name(std::string_view a, std::string_view b);

// The last component of `path` as the platform holds it, without building a
// second path.
std::basic_string_view<std::filesystem::path::value_type> file_name_of(
    const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Errors

// The code of the error the last failed system call left on this thread.
int last_error_code();
// True where the C library's errno values are the system's error codes
// (POSIX); on Windows they are two different sets.
#ifdef _WIN32
inline constexpr bool kErrnoIsSystemError = false;
#else
inline constexpr bool kErrnoIsSystemError = true;
#endif
// The classification of the system's error `code`.
IoError::Kind error_kind(int code);
// The system's own message for `code`.
std::string error_message(int code);

// ---------------------------------------------------------------------------
// Files

// How `File::create` treats an entry that exists under the name already.
enum class Creation {
  // Truncates it; a symbolic link there is followed, as for any existing file.
  Truncate,
  // Fails with "already exists" whatever it is; a link is never followed.
  New,
};

// An open file. Movable, not copyable; closed on destruction, where an error
// of the close is dropped (`close()` reports it).
class File {
 public:
  // Opens `path` for reading without following a symbolic link in its last
  // component and without ever blocking (a FIFO reads as empty).
  static std::expected<File, IoError> open_for_reading(const std::filesystem::path& path);
  // Creates `path` for writing, as `creation` says. Never blocks: a FIFO
  // without a reader under the name fails at once.
  static std::expected<File, IoError> create(const std::filesystem::path& path, Creation creation);

  File() = default;
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      static_cast<void>(close());  // dropped as in the destructor
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // The error of a close here is dropped: it is reached only where the file
  // is read, or where an error is reported already.
  ~File() { static_cast<void>(close()); }

  bool is_open() const { return handle_ != kNoHandle; }

  // The size of a regular file; nothing for anything else (a FIFO, a device).
  std::optional<std::uint64_t> regular_file_size() const;
  // Reads at most `room` bytes into `buffer`; 0 at the end of the file.
  std::expected<std::size_t, IoError> read(char* buffer, std::size_t room) const;
  // Writes every byte of `pieces`, in order, with as few system calls as the
  // system allows. On failure the bytes before the failing write are written.
  std::expected<void, IoError> write_all(std::span<const std::string_view> pieces) const;
  std::expected<void, IoError> write_all(std::string_view bytes) const;
  // The same, telling in `written` how many bytes reached the file, all of
  // them or those before the failure.
  std::expected<void, IoError> write_all(std::string_view bytes, std::size_t& written) const;
  // Closes the file. A failed close can mean written data that never reached
  // the disk, so it is reported.
  std::expected<void, IoError> close();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}

  std::intptr_t handle_ = kNoHandle;
};

// Renames `from` to `to` in one step, replacing whatever file or link `to`
// names (a link is replaced, not followed). A directory under `to` fails.
std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to);
// Succeeds when this process may write to the file `path` names (a link is
// not followed); fails with the system's error ("Permission denied") if not.
std::expected<void, IoError> check_writable(const std::filesystem::path& path);
// Removes the file or link `path` names (a link itself, not its target).
std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Directories

// What a directory entry is, found without following a link.
enum class EntryType {
  RegularFile,
  Directory,
  // A symbolic link; on Windows, a reparse point that is a name surrogate
  // (symbolic link, junction).
  Link,
  // A FIFO, socket, device or anything else.
  Other,
};

// The type of what `path` names, without following a final link; nothing
// when there is nothing (or it cannot be looked at).
std::optional<EntryType> entry_type(const std::filesystem::path& path);

#ifdef _WIN32
// The type of an entry with the Windows file `attributes` and, for a reparse
// point, `reparse_tag`: a name surrogate is a link, any other reparse point
// (a cloud-storage placeholder, a deduplicated file) is what it stands for.
EntryType entry_type_of(std::uint32_t attributes, std::uint32_t reparse_tag);
#endif

struct DirectoryEntry {
  NativeName name;
  EntryType type;
};

// The entries of one directory, in the platform's order. Movable, not
// copyable; the directory is closed on destruction.
class DirectoryReader {
 public:
  enum class FinalLink { Follow, DoNotFollow };

  // Opens the directory `path`; a link in its last component is followed
  // only with `FinalLink::Follow`. Nothing when it cannot be opened.
  static std::optional<DirectoryReader> open(const std::filesystem::path& path, FinalLink link);

  DirectoryReader(DirectoryReader&& other) noexcept;
  DirectoryReader& operator=(DirectoryReader&& other) noexcept;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader();

  // The next entry other than "." and ".."; nothing at the end of the
  // listing or when reading it fails. An entry that vanishes before its type
  // is known is left out.
  std::optional<DirectoryEntry> next();

 private:
  explicit DirectoryReader(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The process's current working directory.
std::expected<std::filesystem::path, IoError> current_directory();

// ---------------------------------------------------------------------------
// Standard streams and the process

// Makes the standard streams safe to use, before anything else runs: a
// missing one is opened on the null device (so no file the program opens
// becomes standard output), and a closed console or pipe makes writes fail
// instead of ending the process.
void prepare_process();

// Writes every byte to standard output or standard error.
std::expected<void, IoError> write_standard_output(std::string_view bytes);
std::expected<void, IoError> write_standard_error(std::string_view bytes);

// The local time of `time`.
std::tm local_time(std::time_t time);

// ---------------------------------------------------------------------------
// Memory

// A block of zero-filled memory straight from the system, for buffers of
// megabytes. On Linux, blocks of a multiple of `kLargePageSize` are aligned
// to it and backed by large pages where the system grants them, so that
// filling them costs one page fault per large page rather than per 4 KiB
// (Windows grants them only with a privilege users lack: normal pages there).
// Movable, not copyable; given back on destruction.
class PageMemory {
 public:
  static constexpr std::size_t kLargePageSize = 2 * 1024 * 1024;

  // Throws `std::bad_alloc` when the system has no memory for it.
  static PageMemory allocate(std::size_t size);

  PageMemory() = default;
  PageMemory(PageMemory&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageMemory& operator=(PageMemory&& other) noexcept;
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;
  ~PageMemory();

  char* data() { return bytes_; }
  const char* data() const { return bytes_; }
  std::size_t size() const { return size_; }

 private:
  PageMemory(char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace common::platform
