// Module `common::platform`: every call into the operating system.
//
// Files, directories, the working directory, the standard streams and the
// clock go through a `Platform` object, which the program's entry hands down
// and a test can replace. The process set-up, memory for large buffers, the
// conventions of names and the system's error codes are free functions: they
// are the same for every run. Nothing else in the program talks to the
// operating system, so a port fills this interface and nothing above it
// changes. The implementations are in platform/posix/ and platform/windows/,
// a source file for each concern.
//
// Names are kept as the platform holds them (`std::filesystem::path`: bytes
// on POSIX, UTF-16 on Windows) and shown through `display_name`. Every
// failure comes back as an `IoError` carrying the system's own code and
// message. Unless a function says otherwise, it is safe to call from any
// thread; an object is used from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/platform/io_error.hpp"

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
// The UTF-8 name `name` as a folder that ignores letter case compares it:
// two names are one there when these are equal. On Windows in the system's
// invariant upper case; on POSIX with the letters A to Z in lower case.
std::string case_folded(std::string_view name);

// The last component of `path` as the platform holds it, without building a
// second path.
std::basic_string_view<std::filesystem::path::value_type> file_name_of(
    const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Errors

// The `IoError` of the system's error `code` (`errno` on POSIX, a Windows
// error code on Windows): its kind, the system's own message and the code.
// The one place where a system error becomes a value.
IoError os_error(int code);
// The `IoError` of an error the C++ library reports, such as a thread that
// cannot be started: the system's error where the code is one, else the
// library's message.
IoError os_error(const std::error_code& code);
// True when `error` says that the process or the system has no file handle
// left (EMFILE, ENFILE; ERROR_TOO_MANY_OPEN_FILES): closing some makes room.
bool out_of_handles(const IoError& error);

// ---------------------------------------------------------------------------
// What the program does to the system

class Platform;

// How `Platform::create` treats an entry that exists under the name already.
enum class Creation {
  // A regular file of this name and no other is truncated; anything else
  // there (a link, a FIFO, a device, a file with a second name) is removed
  // and a new file made in its place. A link is never followed, so the bytes
  // never land outside the folder.
  Replace,
  // Fails with "already exists" whatever it is; a link is never followed.
  New,
};

// What the system says of an open file, from one look at it.
struct FileStatus {
  // The size of a regular file; nothing for anything else (a FIFO, a
  // device), or when the system does not tell.
  std::optional<std::uint64_t> regular_size{};
  // When its bytes were last changed, in the system's own units
  // (nanoseconds on POSIX, steps of 100 nanoseconds on Windows): only for
  // comparing with another look at the same file.
  std::int64_t modified = 0;

  bool operator==(const FileStatus&) const = default;
};

// The system's handle of an open file (a descriptor or a HANDLE), as the
// platform that opened it hands it around.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFileHandle = -1;

// An open file of a `Platform`, which serves its operations. Movable, not
// copyable; closed on destruction, where an error of the close is dropped
// (`close()` reports it). The platform outlives its files.
class File {
 public:
  File() = default;
  File(Platform& platform, FileHandle handle) : platform_(&platform), handle_(handle) {}
  File(File&& other) noexcept
      : platform_(other.platform_), handle_(std::exchange(other.handle_, kNoFileHandle)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      static_cast<void>(close());  // dropped as in the destructor
      platform_ = other.platform_;
      handle_ = std::exchange(other.handle_, kNoFileHandle);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // The error of a close here is dropped: it is reached only where the file
  // is read, or where an error is reported already.
  ~File() { static_cast<void>(close()); }

  bool is_open() const { return handle_ != kNoFileHandle; }
  // Gives the handle up without closing it, for a platform that serves the
  // file itself (a test platform wrapping the system's).
  FileHandle release() { return std::exchange(handle_, kNoFileHandle); }

  // Its size, if it is a regular file, and the time of its last change.
  FileStatus status() const;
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
  Platform* platform_ = nullptr;
  FileHandle handle_ = kNoFileHandle;
};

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

#ifdef _WIN32
// The type of an entry with the Windows file `attributes` and, for a reparse
// point, `reparse_tag`: a name surrogate is a link, any other reparse point
// (a cloud-storage placeholder, a deduplicated file) is what it stands for.
EntryType entry_type_of(std::uint32_t attributes, std::uint32_t reparse_tag);
#endif

struct DirectoryEntry {
  NativeName name;
  EntryType type;
  // Why the type could not be read, if it could not; `type` is then `Other`.
  std::optional<IoError> type_error{};
};

// The platform's handle of an open directory listing.
using DirectoryHandle = void*;

// Whether opening a directory follows a link in its last component.
enum class FinalLink { Follow, DoNotFollow };

// The entries of one directory of a `Platform`, in the platform's order.
// Movable, not copyable; the directory is closed on destruction.
class DirectoryReader {
 public:
  DirectoryReader(Platform& platform, DirectoryHandle handle)
      : platform_(&platform), handle_(handle) {}
  DirectoryReader(DirectoryReader&& other) noexcept
      : platform_(other.platform_), handle_(std::exchange(other.handle_, nullptr)) {}
  DirectoryReader& operator=(DirectoryReader&& other) noexcept;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader();

  // The platform's handle, for the platform to open entries in it.
  DirectoryHandle handle() const { return handle_; }
  // Gives the handle up without closing it (see `File::release`).
  DirectoryHandle release() { return std::exchange(handle_, nullptr); }

  // The next entry other than "." and ".."; nothing at the end of the
  // listing. An entry that vanishes before its type is known is left out.
  std::expected<std::optional<DirectoryEntry>, IoError> next();

 private:
  Platform* platform_;
  DirectoryHandle handle_;
};

// Everything the converters do to the system: files, directories, the
// working directory, the standard streams and the clock. The program gets
// the system's platform (`system_platform()`) at its entry and hands it down
// to whatever touches the system, so a test can give it a platform of its
// own that fails where the test wants (tests/support/fault_platform.hpp).
//
// Names are kept as the platform holds them (`std::filesystem::path`: bytes
// on POSIX, UTF-16 on Windows). Every failure comes back as an `IoError`
// carrying the system's own code and message. Implementations are safe to
// call from any thread: the reading thread opens and reads files while the
// main thread writes the log and the outputs.
class Platform {
 public:
  virtual ~Platform() = default;

  // Files. Each `File` these return calls back here for its operations.
  //
  // Opens `path` for reading without following a symbolic link in its last
  // component and without ever blocking (a FIFO reads as empty).
  virtual std::expected<File, IoError> open_for_reading(const std::filesystem::path& path) = 0;
  // The same for the file `name` in the open directory `folder`, found
  // there and nowhere else: however the folder was renamed or replaced by a
  // link meanwhile, the file is one of its own entries.
  virtual std::expected<File, IoError> open_for_reading(const DirectoryReader& folder,
                                                        const NativeName& name) = 0;
  // Creates `path` for writing, as `creation` says. Never blocks: a FIFO
  // without a reader under the name fails at once.
  virtual std::expected<File, IoError> create(const std::filesystem::path& path,
                                              Creation creation) = 0;
  // The operations of `File`, on the handle this platform gave it.
  virtual FileStatus status(FileHandle file) = 0;
  virtual std::expected<std::size_t, IoError> read(FileHandle file, char* buffer,
                                                   std::size_t room) = 0;
  // Writes every byte of `pieces` in order; `written` tells how many reached
  // the file, all of them or those before the failure.
  virtual std::expected<void, IoError> write(FileHandle file,
                                             std::span<const std::string_view> pieces,
                                             std::size_t& written) = 0;
  virtual std::expected<void, IoError> close(FileHandle file) = 0;

  // Renames `from` to `to` in one step, replacing whatever file or link `to`
  // names (a link is replaced, not followed). A directory under `to` fails.
  // On Windows, a file under `to` that another program holds open fails with
  // an error whose message names the file and says to close that program,
  // before the system's message.
  virtual std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) = 0;
  // Succeeds when this process may write to the file `path` names (a link is
  // not followed); fails with the system's error ("Permission denied") if not,
  // on Windows with the message of `rename_replacing` for a file that another
  // program holds open.
  virtual std::expected<void, IoError> check_writable(const std::filesystem::path& path) = 0;
  // Removes the file or link `path` names (a link itself, not its target).
  virtual std::expected<void, IoError> remove_file(const std::filesystem::path& path) = 0;
  // The type of what `path` names, without following a final link; nothing
  // when there is nothing (or it cannot be looked at).
  virtual std::optional<EntryType> entry_type(const std::filesystem::path& path) = 0;

  // Directories.
  //
  // Opens the directory `path`; a link in its last component is followed
  // only with `FinalLink::Follow` (one there fails otherwise).
  virtual std::expected<DirectoryReader, IoError> open_directory(const std::filesystem::path& path,
                                                                 FinalLink link) = 0;
  // Opens the directory `name` in the open directory `parent`, never through
  // a link: only an entry of `parent` itself is opened, so a walk that opens
  // each folder in its parent never leaves the tree it started in.
  virtual std::expected<DirectoryReader, IoError> open_directory(const DirectoryReader& parent,
                                                                 const NativeName& name) = 0;
  // The operations of `DirectoryReader`, on the handle this platform gave it.
  virtual std::expected<std::optional<DirectoryEntry>, IoError> next_entry(
      DirectoryHandle directory) = 0;
  virtual void close_directory(DirectoryHandle directory) = 0;
  // The process's current working directory.
  virtual std::expected<std::filesystem::path, IoError> current_directory() = 0;
  // Makes the folder `path` the working directory of the run: every relative
  // name is taken in it from now on, and `current_directory` names it.
  // Fails, changing nothing, when `path` is not a folder. Call it before any
  // other thread runs.
  virtual std::expected<void, IoError> enter_directory(const std::filesystem::path& path) = 0;
  // Opens the regular file `path` for writing, as `Creation::Replace` would
  // (a new file in place of a link or anything else, never followed), and
  // takes an exclusive lock on it that every other process asking this way
  // respects, on a local disk or a network share that carries locks. Only
  // once the lock is held is the file emptied. The lock covers no byte of
  // the file, so a program may read it meanwhile; it lasts while the
  // returned file is open, at most as long as the process. Nothing, with
  // the file's bytes untouched, when another process holds the lock.
  virtual std::expected<std::optional<File>, IoError> open_locked(
      const std::filesystem::path& path) = 0;
  // The longest name of an entry that the file system of the directory
  // `folder` takes, in the units of `NativeName` (bytes on POSIX, UTF-16
  // units on Windows); the usual 255 where the system does not say.
  virtual std::size_t name_limit(const std::filesystem::path& folder) = 0;
  // Whether the directory `folder` takes names that differ only in letter
  // case for one name: always on Windows; on POSIX as its file system says
  // when asked about one of its entries (a case-folding folder, a FAT or
  // SMB mount).
  virtual bool ignores_case(const std::filesystem::path& folder) = 0;

  // Standard streams and the clock.
  //
  // Writes every byte to standard output or standard error.
  virtual std::expected<void, IoError> write_standard_output(std::string_view bytes) = 0;
  virtual std::expected<void, IoError> write_standard_error(std::string_view bytes) = 0;
  // The time now, and the local time of `time`.
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::tm local_time(std::time_t time) = 0;
};

// The platform of the system the program runs on. It lives as long as the
// process.
Platform& system_platform();

// ---------------------------------------------------------------------------
// The process

// Makes the standard streams safe to use, before anything else runs: a
// missing one is opened on the null device (so no file the program opens
// becomes standard output), and a closed console or pipe makes writes fail
// instead of ending the process; a write beyond a file-size limit fails
// instead of ending the process.
void prepare_process();

// What tells whether Explorer opened the console window for this run alone,
// as a double-click on the program does: the window then closes the moment
// the run ends.
struct ConsoleStart {
  // The processes attached to this process's console, this one included;
  // 0 without a console.
  std::size_t attached_processes = 0;
  // Whether the parent process is Explorer.
  bool parent_is_explorer = false;
  // Whether standard input is the console.
  bool input_is_console = false;
};

// This process's `ConsoleStart`, looked up now. On POSIX no window is ever
// the program's own: all zero.
ConsoleStart console_start();

// Shows `text` on the console alone (not on a redirected standard output)
// and returns once Enter is pressed there, or at once when the console
// cannot be read. Keys pressed before the call do not count. Does nothing on
// POSIX.
void wait_for_enter(std::string_view text);

// The program's arguments, without the program's name: on POSIX the bytes
// of `argv`; on Windows the wide command line as the system splits it
// (`argc` and `argv` are not used there: they went through the code page).
std::vector<NativeName> command_line_arguments(int argc, char** argv);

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
