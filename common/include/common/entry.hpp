// The program entry shared by the converter tools: the run sequence, the
// error report and the exit status.
//
// `run_process` is what a tool's `main` calls. It makes the standard streams
// safe to use, runs the tool's entry on the system's platform and maps its
// outcome to the exit status:
// 0 on success; 1 with the error report on standard error when the entry
// returns an `AppError`; 101 with a diagnostic when an unexpected internal
// failure (an exception) escapes, after the log has been flushed.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/formats/converter.hpp"
#include "common/formats/format_error.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/version.hpp"

namespace common {

// The error that ends a run: a `FormatError` or a logger start-up failure,
// with access to its chain of causes.
class AppError {
 public:
  AppError(formats::FormatError error) : error_(std::move(error)) {}
  AppError(log::StartError error) : error_(std::move(error)) {}

  // The error's own display text.
  std::string display() const;
  // The display texts of its causes, the direct cause first.
  std::vector<std::string> causes() const;
  // The whole report for standard error: "Error: ...", the "Caused by:"
  // block when there are causes, and a final line break.
  std::string report() const;

 private:
  std::variant<formats::FormatError, log::StartError> error_;
};

using EntryResult = std::expected<void, AppError>;
using Entry = std::function<EntryResult(platform::Platform& platform)>;

// Runs `entry` as the process's entry on `platform` and returns the exit
// status; a report goes to `platform`'s standard error.
int run_process(platform::Platform& platform, std::string_view program_name, const Entry& entry);

// The same on the system's platform, as a tool's `main` calls it. Before
// anything else, descriptors 0, 1 and 2 that are closed are opened on
// /dev/null (so no file the tool opens can become standard output), and
// SIGPIPE is ignored (a closed console must not end a conversion). Last, a
// console window that Explorer opened for the run is held open until Enter
// is pressed (`console_window`).
int run_process(std::string_view program_name, const Entry& entry);

// The run sequence of a converter tool on `platform`: start the logger, log
// the banner, read all files, write the output files. The converter is
// released before the logger on every path, so the log holds every line
// logged before a failure.
template <typename C>
requires std::derived_from<C, formats::Converter> EntryResult
run_conversion(platform::Platform& platform, std::string_view target, std::string_view tool_name) {
  auto logger = log::initialize_logger(platform);
  if (!logger) return std::unexpected(AppError(std::move(logger.error())));
  LOG_INFO(target, "Starting Velmar {} converter (version {})", tool_name, PKG_VERSION);

  C converter;
  if (auto read = converter.read_files(platform); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto written = converter.write_files(platform); !written) {
    return std::unexpected(std::move(written.error()));
  }
  logger->flush();
  return {};
}

}  // namespace common
