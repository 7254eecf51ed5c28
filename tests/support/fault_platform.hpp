// A platform for tests that fails where a table of faults says, and is the
// system's platform everywhere else.
//
// Each `Fault` names an operation, the file or directory it hits (by the
// last component of its name), the error it fails with and which of the
// matching operations fails. The files are real: a test writes them into a
// temporary directory, runs the code under test on a `FaultPlatform`, and
// asserts what the run made of the failure. Standard output and standard
// error can be captured instead of written.
//
// Safe to use from any thread, as the reading thread and the main thread use
// the platform at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/platform.hpp"

namespace velmar::testing {

// What a fault hits.
enum class Operation {
  OpenForReading,
  Create,
  Read,
  // A look at an open file's size and modification time (`File::status`);
  // a fault makes it tell nothing, as a look that failed.
  Status,
  Write,
  Close,
  RenameReplacing,  // hits the name renamed to
  RemoveFile,
  OpenDirectory,
  ListDirectory,  // the listing of the directory named, at its `when`-th entry
  EntryType,      // the type of the entry named, as its directory's listing reads it
  CurrentDirectory,
  StandardOutput,
  StandardError,
};

// An error the system reports, named alike on every platform; the platform's
// own code for it makes the `IoError`, so its text is the system's.
enum class SystemError {
  NotFound,          // ENOENT, ERROR_FILE_NOT_FOUND
  PermissionDenied,  // EACCES, ERROR_ACCESS_DENIED
  IsADirectory,      // EISDIR, ERROR_DIRECTORY
  StorageFull,       // ENOSPC, ERROR_DISK_FULL
  FileTooLarge,      // EFBIG, ERROR_FILE_TOO_LARGE
  InputOutput,       // EIO, ERROR_READ_FAULT (reads) / ERROR_WRITE_FAULT (writes)
  BrokenPipe,        // EPIPE, ERROR_BROKEN_PIPE
  TooManyOpenFiles,  // EMFILE, ERROR_TOO_MANY_OPEN_FILES
};

// The `IoError` the platform makes of `error` for `operation`.
common::IoError io_error_of(SystemError error, Operation operation);

// The error of reading a folder as a file: POSIX opens it and fails the
// read, Windows refuses to open it.
common::IoError folder_read_error();

struct Fault {
  // The last component of the name the operation is on (for reads, writes
  // and closes, the name the file was opened under); empty for any name.
  std::string name;
  Operation operation;
  SystemError error;
  // Which of the operations on `name` fails, from 1; 0 for every one.
  std::size_t when = 1;
  // For a write: how many of its bytes reach the file before it fails.
  std::size_t bytes_before = 0;
};

class FaultPlatform final : public common::platform::Platform {
 public:
  // What the standard streams are.
  enum class Streams {
    System,    // written to the process's own
    Captured,  // kept in `standard_output()` and `standard_error()`
  };

  explicit FaultPlatform(std::vector<Fault> faults = {}, Streams streams = Streams::Captured);

  // Adds a fault to the table.
  void add(Fault fault);
  // Runs `action` once, just before the `when`-th `operation` on `name`
  // (counted as for a fault, from 1): a race of another program, made to
  // happen at that point, such as an exporting program that writes on into
  // a file between two of its reads.
  void before(Operation operation, std::string name, std::function<void()> action,
              std::size_t when = 1);
  // Says `size` is the size of the open file `name` at every look, whatever
  // its bytes: a file system whose size and contents disagree.
  void serve_size(std::string name, std::uint64_t size);
  // Answers `ignores_case` with `ignoring` instead of asking the system.
  void set_ignores_case(bool ignoring) { ignores_case_ = ignoring; }
  // What was written to the captured streams.
  std::string standard_output() const;
  std::string standard_error() const;

  std::expected<common::platform::File, common::IoError> open_for_reading(
      const std::filesystem::path& path) override;
  std::expected<common::platform::File, common::IoError> open_for_reading(
      const common::platform::DirectoryReader& folder,
      const common::platform::NativeName& name) override;
  std::expected<common::platform::File, common::IoError> create(
      const std::filesystem::path& path, common::platform::Creation creation) override;
  common::platform::FileStatus status(common::platform::FileHandle file) override;
  std::expected<std::size_t, common::IoError> read(common::platform::FileHandle file, char* buffer,
                                                   std::size_t room) override;
  std::expected<void, common::IoError> write(common::platform::FileHandle file,
                                             std::span<const std::string_view> pieces,
                                             std::size_t& written) override;
  std::expected<void, common::IoError> close(common::platform::FileHandle file) override;
  std::expected<void, common::IoError> rename_replacing(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) override;
  std::expected<void, common::IoError> check_writable(const std::filesystem::path& path) override;
  std::expected<void, common::IoError> remove_file(const std::filesystem::path& path) override;
  std::optional<common::platform::EntryType> entry_type(const std::filesystem::path& path) override;
  std::expected<common::platform::DirectoryReader, common::IoError> open_directory(
      const std::filesystem::path& path, common::platform::FinalLink link) override;
  std::expected<common::platform::DirectoryReader, common::IoError> open_directory(
      const common::platform::DirectoryReader& parent,
      const common::platform::NativeName& name) override;
  std::expected<std::optional<common::platform::DirectoryEntry>, common::IoError> next_entry(
      common::platform::DirectoryHandle directory) override;
  void close_directory(common::platform::DirectoryHandle directory) override;
  std::expected<std::filesystem::path, common::IoError> current_directory() override;
  std::expected<void, common::IoError> enter_directory(const std::filesystem::path& path) override;
  std::expected<std::optional<common::platform::File>, common::IoError> open_locked(
      const std::filesystem::path& path) override;
  std::size_t name_limit(const std::filesystem::path& folder) override;
  bool ignores_case(const std::filesystem::path& folder) override;
  std::expected<void, common::IoError> write_standard_output(std::string_view bytes) override;
  std::expected<void, common::IoError> write_standard_error(std::string_view bytes) override;
  std::chrono::system_clock::time_point now() override;
  std::tm local_time(std::time_t time) override;

 private:
  // The fault that hits this operation on `name`, if any; counts it.
  std::optional<Fault> strike(Operation operation, std::string_view name);
  std::string name_of_file(common::platform::FileHandle file) const;
  std::string name_of_directory(common::platform::DirectoryHandle directory) const;
  // Keeps the name of a file or directory the system's platform opened, and
  // makes it this platform's.
  common::platform::File adopt(common::platform::File file, const std::string& name);
  common::platform::DirectoryReader adopt(common::platform::DirectoryReader reader,
                                          const std::string& name);

  common::platform::Platform& system_;
  Streams streams_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<std::size_t> counts_;  // per fault: the matching operations so far
  struct Action {
    Operation operation;
    std::string name;
    std::function<void()> run;
    std::size_t when;
    std::size_t count = 0;  // the matching operations so far
  };
  std::vector<Action> actions_;  // not run yet
  std::map<std::string, std::uint64_t> served_sizes_;
  std::optional<bool> ignores_case_;
  std::map<common::platform::FileHandle, std::string> file_names_;
  std::map<common::platform::DirectoryHandle, std::string> directory_names_;
  std::string standard_output_;
  std::string standard_error_;
};

}  // namespace velmar::testing
