// The program entry shared by the converter tools: the run sequence, the
// error report and the exit status.
//
// `run_process` is what a tool's `main` calls. It makes the standard streams
// safe to use, reads the command line, runs the tool's entry on the system's
// platform and maps its outcome to the exit status:
// 0 on success, and after --help or --version; 1 with the error report on
// standard error when the entry returns an `AppError`; 2 with one line on
// standard error for a command line it cannot use, before anything is read
// or written; 101 with a diagnostic when an unexpected internal failure (an
// exception) escapes, after the log has been flushed.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/app/version.hpp"
#include "common/formats/driver.hpp"
#include "common/formats/format_error.hpp"
#include "common/log.hpp"
#include "common/platform/platform.hpp"

namespace common {

// A run that does not start because another run works in its folder.
struct FolderBusy {};

// The error that ends a run: a `FormatError`, a logger start-up failure or a
// busy folder, with access to its chain of causes.
class AppError {
 public:
  AppError(formats::FormatError error) : error_(std::move(error)) {}
  AppError(log::StartError error) : error_(std::move(error)) {}
  AppError(FolderBusy error) : error_(error) {}

  // The error's own display text.
  std::string display() const;
  // The display texts of its causes, the direct cause first.
  std::vector<std::string> causes() const;
  // The whole report for standard error: "Error: ...", the "Caused by:"
  // block when there are causes, and a final line break.
  std::string report() const;

 private:
  std::variant<formats::FormatError, log::StartError, FolderBusy> error_;
};

using EntryResult = std::expected<void, AppError>;
using Entry = std::function<EntryResult(platform::Platform& platform)>;

// What a tool tells of itself in its usage (--help).
struct Tool {
  // The program's name, as the clerk types it.
  std::string_view name;
  // What it reads and writes: lines of the usage, each ended by a line feed.
  std::string_view summary;
};

// Runs `entry` as the process's entry on `platform`, with the command line
// `arguments` (without the program's name), and returns the exit status;
// reports go to `platform`'s standard error. No argument runs `entry` in the
// working directory; one that names a folder makes it the working directory
// first (`Platform::enter_directory`), so the run is the one started there.
int run_process(platform::Platform& platform, const Tool& tool,
                std::span<const platform::NativeName> arguments, const Entry& entry);

// The same on the system's platform, with the process's command line, as a
// tool's `main` calls it. Before anything else, descriptors 0, 1 and 2 that
// are closed are opened on /dev/null (so no file the tool opens can become
// standard output), and SIGPIPE is ignored (a closed console must not end a
// conversion). Last, a console window that Explorer opened for the run is
// held open until Enter is pressed (`console_window`).
int run_process(const Tool& tool, int argc, char** argv, const Entry& entry);

// The message of a run refused because another run works in its folder.
inline constexpr std::string_view kFolderBusyMessage =
    "another run of the Velmar converters is working in this folder";

// Starts the logger of a run on `platform`, holding the folder for this run
// alone: log.txt is opened under the lock that every run of these tools
// takes, before a byte of it changes. Fails with `FolderBusy`, touching
// nothing, when another run holds it. Where log.txt cannot be opened at all
// (a folder the user may not write), the run goes on without the lock and
// the logger reports the file as it would without it.
std::expected<log::LoggerHandle, AppError> start_logger_locked(platform::Platform& platform);

// The run sequence of a converter tool on `platform`: start the logger on
// the locked log.txt, log the banner, read all files, write the output
// files, log how the run ended. The converter is released before the logger
// on every path, so the log holds every line logged before a failure.
template <typename C>
requires std::derived_from<C, formats::Converter> EntryResult
run_conversion(platform::Platform& platform, std::string_view target, std::string_view tool_name) {
  auto logger = start_logger_locked(platform);
  if (!logger) return std::unexpected(std::move(logger.error()));
  LOG_INFO(target, "Starting Velmar {} converter (version {})", tool_name, PKG_VERSION);

  C converter;
  if (auto read = converter.read_files(platform); !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto written = converter.write_files(platform);
  if (!written) return std::unexpected(std::move(written.error()));
  LOG_INFO(target, "#### Finished: import files written: {}, warnings: {}", *written,
           log::warnings_logged());
  logger->flush();
  return {};
}

}  // namespace common
