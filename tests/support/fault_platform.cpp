/*
 * Passes file, directory and stream operations on to the system's platform, unless an entry in the
 * fault table makes one fail. Most overrides work out a name, ask `strike` whether a fault is due
 * and only then call the system. Opened handles go through `adopt`, which records their names so
 * that later operations, which get only a handle, can be matched too. One mutex guards the fault
 * table, the pending actions, the name maps and the captured output, and it is not held while an
 * action or a system call runs.
 */
#include "fault_platform.hpp"

#include <algorithm>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#endif

namespace velmar::testing {

namespace {

using common::IoError;
namespace platform = common::platform;

// Gives the name in the same display form that the overloads taking a `NativeName` use, so one
// fault entry matches a file however it is opened.
std::string last_component(const std::filesystem::path& path) {
  return platform::display_name(platform::NativeName(platform::file_name_of(path)));
}

// Only Windows looks at `operation`, and only for `InputOutput`: a write gives the write fault,
// and every other operation, a close included, gives the read fault.
int code_of(SystemError error, Operation operation) {
#ifdef _WIN32
  switch (error) {
    case SystemError::NotFound:
      return ERROR_FILE_NOT_FOUND;
    case SystemError::PermissionDenied:
      return ERROR_ACCESS_DENIED;
    case SystemError::IsADirectory:
      return ERROR_DIRECTORY;
    case SystemError::StorageFull:
      return ERROR_DISK_FULL;
    case SystemError::FileTooLarge:
      return ERROR_FILE_TOO_LARGE;
    case SystemError::InputOutput:
      return operation == Operation::Write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
    case SystemError::BrokenPipe:
      return ERROR_BROKEN_PIPE;
    case SystemError::TooManyOpenFiles:
      return ERROR_TOO_MANY_OPEN_FILES;
  }
#else
  static_cast<void>(operation);
  switch (error) {
    case SystemError::NotFound:
      return ENOENT;
    case SystemError::PermissionDenied:
      return EACCES;
    case SystemError::IsADirectory:
      return EISDIR;
    case SystemError::StorageFull:
      return ENOSPC;
    case SystemError::FileTooLarge:
      return EFBIG;
    case SystemError::InputOutput:
      return EIO;
    case SystemError::BrokenPipe:
      return EPIPE;
    case SystemError::TooManyOpenFiles:
      return EMFILE;
  }
#endif
  // Reached only by a value that is none of the enumerators, as each of those returns above.
  return 0;
}

}  // namespace

IoError io_error_of(SystemError error, Operation operation) {
  return platform::os_error(code_of(error, operation));
}

IoError folder_read_error() {
#ifdef _WIN32
  return io_error_of(SystemError::PermissionDenied, Operation::OpenForReading);
#else
  return io_error_of(SystemError::IsADirectory, Operation::Read);
#endif
}

// `counts_` takes its length from the member `faults_`, not from the moved-from parameter, so
// `faults_` must stay declared before `counts_` in the class.
FaultPlatform::FaultPlatform(std::vector<Fault> faults, Streams streams)
    : system_(platform::system_platform()),
      streams_(streams),
      faults_(std::move(faults)),
      counts_(faults_.size(), 0) {}

// `faults_` and `counts_` are parallel by index, so both grow under one lock. The new count starts
// at 0: operations that ran earlier do not count towards `when`.
void FaultPlatform::add(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
  counts_.push_back(0);
}

std::string FaultPlatform::standard_output() const {
  std::lock_guard lock(mutex_);
  return standard_output_;
}

std::string FaultPlatform::standard_error() const {
  std::lock_guard lock(mutex_);
  return standard_error_;
}

// Unlike a fault, an action needs an exact name, so an empty one matches only operations without a
// name. A `when` of 0 does not mean every time either, as the count is already 1 at the first
// match.
void FaultPlatform::before(Operation operation, std::string name, std::function<void()> action,
                           std::size_t when) {
  std::lock_guard lock(mutex_);
  actions_.push_back({operation, std::move(name), std::move(action), when});
}

void FaultPlatform::serve_size(std::string name, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  served_sizes_[std::move(name)] = size;
}

// Runs the actions that are due, then looks for a fault. The fault is returned by value because
// another thread may grow the table as soon as the lock is released.
std::optional<Fault> FaultPlatform::strike(Operation operation, std::string_view name) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    for (auto action = actions_.begin(); action != actions_.end();) {
      // The increment comes last in the condition, so only operations that match in kind and name
      // are counted.
      if (action->operation == operation && action->name == name &&
          ++action->count == action->when) {
        // Moved out and erased under the lock, so that no second thread can run the same action.
        due.push_back(std::move(action->run));
        action = actions_.erase(action);
      } else {
        ++action;
      }
    }
  }
  // Run without the lock, as `mutex_` is not recursive and an action may call this platform
  // itself. A fault that an action adds can already hit the operation in progress.
  for (const auto& action : due)
    action();
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    const Fault& fault = faults_[i];
    if (fault.operation != operation || (!fault.name.empty() && fault.name != name)) continue;
    const std::size_t count = ++counts_[i];
    // With `when` 2, the first match counts 1 and passes, the second counts 2 and fails, and the
    // third passes again. The first entry in table order that is due ends the search.
    if (fault.when == 0 || fault.when == count) return fault;
  }
  return std::nullopt;
}

// An unknown handle gives an empty name, which faults for any name still match.
std::string FaultPlatform::name_of_file(platform::FileHandle file) const {
  std::lock_guard lock(mutex_);
  const auto found = file_names_.find(file);
  return found == file_names_.end() ? std::string() : found->second;
}

std::string FaultPlatform::name_of_directory(platform::DirectoryHandle directory) const {
  std::lock_guard lock(mutex_);
  const auto found = directory_names_.find(directory);
  return found == directory_names_.end() ? std::string() : found->second;
}

// `release` takes the handle from the system's `File`, so that only the new one, bound to this
// platform, owns it. The assignment replaces a name left under a reused handle value.
platform::File FaultPlatform::adopt(platform::File file, const std::string& name) {
  const platform::FileHandle handle = file.release();
  std::lock_guard lock(mutex_);
  file_names_[handle] = name;
  return platform::File(*this, handle);
}

platform::DirectoryReader FaultPlatform::adopt(platform::DirectoryReader reader,
                                               const std::string& name) {
  const platform::DirectoryHandle handle = reader.release();
  std::lock_guard lock(mutex_);
  directory_names_[handle] = name;
  return platform::DirectoryReader(*this, handle);
}

std::expected<platform::File, IoError> FaultPlatform::open_for_reading(
    const std::filesystem::path& path) {
  const std::string name = last_component(path);
  // Asked before the system is, so a failing open touches no file.
  if (auto fault = strike(Operation::OpenForReading, name))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  auto file = system_.open_for_reading(path);
  if (!file) return file;
  return adopt(std::move(*file), name);
}

std::expected<platform::File, IoError> FaultPlatform::open_for_reading(
    const platform::DirectoryReader& folder, const platform::NativeName& native) {
  const std::string name = platform::display_name(native);
  if (auto fault = strike(Operation::OpenForReading, name))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  // The handle is the system's: this platform only keeps its name.
  auto file = system_.open_for_reading(folder, native);
  if (!file) return file;
  return adopt(std::move(*file), name);
}

std::expected<platform::File, IoError> FaultPlatform::create(const std::filesystem::path& path,
                                                             platform::Creation creation) {
  const std::string name = last_component(path);
  // A fault here comes before the system's create, so no file is made and an existing one keeps
  // its contents.
  if (auto fault = strike(Operation::Create, name))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  auto file = system_.create(path, creation);
  if (!file) return file;
  return adopt(std::move(*file), name);
}

platform::FileStatus FaultPlatform::status(platform::FileHandle file) {
  const std::string name = name_of_file(file);
  if (strike(Operation::Status, name)) return {};
  platform::FileStatus status = system_.status(file);
  std::lock_guard lock(mutex_);
  // The served size only replaces one the system reported; where `regular_size` is empty, it stays
  // empty.
  if (const auto served = served_sizes_.find(name);
      served != served_sizes_.end() && status.regular_size) {
    status.regular_size = served->second;
  }
  return status;
}

std::expected<std::size_t, IoError> FaultPlatform::read(platform::FileHandle file, char* buffer,
                                                        std::size_t room) {
  // A faulted read takes nothing from the file and leaves `buffer` as it was.
  if (auto fault = strike(Operation::Read, name_of_file(file)))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  return system_.read(file, buffer, room);
}

std::expected<void, IoError> FaultPlatform::write(platform::FileHandle file,
                                                  std::span<const std::string_view> pieces,
                                                  std::size_t& written) {
  const auto fault = strike(Operation::Write, name_of_file(file));
  if (!fault) return system_.write(file, pieces, written);
  // The bytes that get through first, as a disk that fills up lets them.
  std::vector<std::string_view> through;
  // With `bytes_before` 5 and the pieces "abc" and "defg", "abc" goes through whole and leaves 2,
  // then "de" leaves 0 and the loop stops. The shortened pieces are views into the caller's bytes.
  for (std::size_t left = fault->bytes_before; std::string_view piece : pieces) {
    if (left == 0) break;
    through.push_back(piece.substr(0, left));
    left -= through.back().size();
  }
  // A real failure while writing these first bytes is returned in place of the planned one.
  if (auto wrote = system_.write(file, through, written); !wrote) return wrote;
  return std::unexpected(io_error_of(fault->error, fault->operation));
}

std::expected<void, IoError> FaultPlatform::close(platform::FileHandle file) {
  const std::string name = name_of_file(file);
  {
    // The name is forgotten before the system closes the file. Afterwards another thread could be
    // given the same handle value, and erasing then would drop the name of its newly opened file.
    std::lock_guard lock(mutex_);
    file_names_.erase(file);
  }
  // The file is closed whatever the fault says: only the report fails.
  auto closed = system_.close(file);
  // The planned error replaces whatever the real close reported.
  if (auto fault = strike(Operation::Close, name)) {
    return std::unexpected(io_error_of(fault->error, fault->operation));
  }
  return closed;
}

std::expected<void, IoError> FaultPlatform::rename_replacing(const std::filesystem::path& from,
                                                             const std::filesystem::path& to) {
  // A faulted rename leaves both paths untouched; the name of `from` plays no part in the match.
  if (auto fault = strike(Operation::RenameReplacing, last_component(to))) {
    return std::unexpected(io_error_of(fault->error, fault->operation));
  }
  return system_.rename_replacing(from, to);
}

// Not an `Operation`, so no fault can hit it and it counts towards none.
std::expected<void, IoError> FaultPlatform::check_writable(const std::filesystem::path& path) {
  return system_.check_writable(path);
}

std::expected<void, IoError> FaultPlatform::remove_file(const std::filesystem::path& path) {
  // When the fault strikes, the file stays on disk.
  if (auto fault = strike(Operation::RemoveFile, last_component(path))) {
    return std::unexpected(io_error_of(fault->error, fault->operation));
  }
  return system_.remove_file(path);
}

std::optional<platform::EntryType> FaultPlatform::entry_type(const std::filesystem::path& path) {
  return system_.entry_type(path);
}

std::expected<platform::DirectoryReader, IoError> FaultPlatform::open_directory(
    const std::filesystem::path& path, platform::FinalLink link) {
  const std::string name = last_component(path);
  // As with files, a fault leaves the directory unopened, and a name is recorded only after a real
  // success.
  if (auto fault = strike(Operation::OpenDirectory, name))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  auto reader = system_.open_directory(path, link);
  if (!reader) return reader;
  return adopt(std::move(*reader), name);
}

std::expected<platform::DirectoryReader, IoError> FaultPlatform::open_directory(
    const platform::DirectoryReader& parent, const platform::NativeName& native) {
  const std::string name = platform::display_name(native);
  if (auto fault = strike(Operation::OpenDirectory, name))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  auto reader = system_.open_directory(parent, native);
  if (!reader) return reader;
  return adopt(std::move(*reader), name);
}

std::expected<std::optional<platform::DirectoryEntry>, IoError> FaultPlatform::next_entry(
    platform::DirectoryHandle directory) {
  // Counted per call, including the one that finds the end: `when` 3 lets two entries through and
  // fails the third call without moving the system's listing on.
  if (auto fault = strike(Operation::ListDirectory, name_of_directory(directory))) {
    return std::unexpected(io_error_of(fault->error, fault->operation));
  }
  auto entry = system_.next_entry(directory);
  // Both tests are needed: the outer value is missing on an error, the inner one at the end of the
  // listing. A fault on the type does not fail the call; the entry is still delivered, as `Other`
  // with the error attached.
  if (entry && *entry) {
    if (auto fault = strike(Operation::EntryType, platform::display_name((*entry)->name))) {
      (*entry)->type = platform::EntryType::Other;
      (*entry)->type_error = io_error_of(fault->error, fault->operation);
    }
  }
  return entry;
}

void FaultPlatform::close_directory(platform::DirectoryHandle directory) {
  {
    // Erased before the system's close for the same reason as in `close`: the handle value may be
    // reused at once.
    std::lock_guard lock(mutex_);
    directory_names_.erase(directory);
  }
  system_.close_directory(directory);
}

std::expected<std::filesystem::path, IoError> FaultPlatform::current_directory() {
  // There is no name to match here, so only a fault with an empty name can hit.
  if (auto fault = strike(Operation::CurrentDirectory, ""))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  return system_.current_directory();
}

std::expected<void, IoError> FaultPlatform::enter_directory(const std::filesystem::path& path) {
  return system_.enter_directory(path);
}

std::expected<std::optional<common::platform::File>, IoError> FaultPlatform::open_locked(
    const std::filesystem::path& path) {
  // Counts as a creation of the file, as the logger's own would be.
  if (auto fault = strike(Operation::Create, last_component(path)))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  auto locked = system_.open_locked(path);
  // An error and an empty optional both pass through as they are; only a file that was really
  // opened is adopted.
  if (!locked || !*locked) return locked;
  return std::optional(adopt(std::move(**locked), last_component(path)));
}

std::size_t FaultPlatform::name_limit(const std::filesystem::path& folder) {
  return system_.name_limit(folder);
}

bool FaultPlatform::ignores_case(const std::filesystem::path& folder) {
  // A value that was set answers for every folder, whatever `folder` is.
  if (ignores_case_) return *ignores_case_;
  return system_.ignores_case(folder);
}

std::expected<void, IoError> FaultPlatform::write_standard_output(std::string_view bytes) {
  // Asked before the choice of stream, so a fault hits captured output as well, and the failed
  // bytes are not kept.
  if (auto fault = strike(Operation::StandardOutput, ""))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  if (streams_ == Streams::System) return system_.write_standard_output(bytes);
  std::lock_guard lock(mutex_);
  standard_output_.append(bytes);
  return {};
}

std::expected<void, IoError> FaultPlatform::write_standard_error(std::string_view bytes) {
  // Counted apart from standard output, so a fault can hit one stream and spare the other.
  if (auto fault = strike(Operation::StandardError, ""))
    return std::unexpected(io_error_of(fault->error, fault->operation));
  if (streams_ == Streams::System) return system_.write_standard_error(bytes);
  std::lock_guard lock(mutex_);
  standard_error_.append(bytes);
  return {};
}

std::chrono::system_clock::time_point FaultPlatform::now() {
  return system_.now();
}

std::tm FaultPlatform::local_time(std::time_t time) {
  return system_.local_time(time);
}

}  // namespace velmar::testing
