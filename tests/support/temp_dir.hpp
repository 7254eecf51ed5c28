// Test helpers: a fresh temporary directory, file I/O in bytes, and a capture
// of the log lines that the code under test writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/platform/platform.hpp"

namespace velmar::testing {

// A fresh directory below the system's temporary directory, removed (with
// everything in it) when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `relative` (creating parent directories); returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

  // A name in `directory`, starting with `prefix`, that nothing has yet.
  static std::filesystem::path unique_name(const std::filesystem::path& directory,
                                           std::string_view prefix);

 private:
  std::filesystem::path path_;
};

// The whole contents of `path`; fails the test and returns "" if unreadable.
std::string read_file(const std::filesystem::path& path);

// What another program does to a file while the code under test reads it:
// writes `bytes` on at its end, or sets the time of its last change an hour
// back, as a copy that keeps its original's time does. Each returns whether
// the system let it (Windows keeps writers out of a file the tools read).
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);
bool set_modified_an_hour_earlier(const std::filesystem::path& path);

// The names of the regular files directly in `directory`, sorted.
std::vector<std::string> file_names(const std::filesystem::path& directory);

// The names of the regular files below `directory` in the order in which a
// depth-first walk of its listings meets them, as the converters' walk does
// (a subfolder where its listing names it; no links followed).
std::vector<std::string> walk_order(const std::filesystem::path& directory);

// Every regular file below `directory` but its log.txt, by its path relative
// to `directory`, with its bytes.
std::map<std::string, std::string> files_below(const std::filesystem::path& directory);

// Changes the working directory for its lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& directory);
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;
  ~ScopedChdir();

 private:
  std::filesystem::path previous_;
};

// Runs the real logger on the system's platform inside `directory` (which
// becomes the working directory) with standard output sent to a file there,
// so a test can assert the exact lines logged. `lines()` releases the
// logger, restores standard output and returns the messages of log.txt
// without their time stamps; it also checks that the console received
// exactly the same bytes.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& directory);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<std::string> lines();

 private:
  void finish();
  void redirect_standard_output();
  void restore_standard_output();

  ScopedChdir chdir_;
  std::filesystem::path console_path_;
  std::intptr_t saved_stdout_ = -1;    // the descriptor or handle to put back
  std::intptr_t console_handle_ = -1;  // Windows: the capture file's handle
  std::optional<common::log::LoggerHandle> handle_;
  std::string log_file_;
  std::string console_;
  bool finished_ = false;
};

}  // namespace velmar::testing
