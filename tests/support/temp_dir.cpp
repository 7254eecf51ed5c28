/*
 * Gives tests scratch directories, helpers that read and write files as raw bytes, directory
 * listings and a capture of what the logger writes. `LogCapture` builds on the rest: its
 * `ScopedChdir` member enters the directory first, then standard output is swapped for a file,
 * then the logger starts. `finish` releases the logger, puts standard output back and reads both
 * copies, all before the working directory is restored.
 */
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "converter_log.hpp"

namespace velmar::testing {

#ifdef _WIN32
TempDir::TempDir() {
  // A name taken between the draw and the creation makes the creation fail
  // without an error: a new name is drawn.
  for (int attempt = 0;; ++attempt) {
    auto candidate = unique_name(std::filesystem::temp_directory_path(), "velmar-test-");
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = std::move(candidate);
      return;
    }
    // Attempts 0 to 100 each draw a name, so 101 names already taken end the loop; `error` then
    // holds no error code.
    if (error || attempt == 100) {
      throw std::filesystem::filesystem_error("create temporary directory", candidate, error);
    }
  }
}
#else
TempDir::TempDir() {
  // `mkdtemp` writes the drawn name over the six X's in place, so the pattern needs a writable
  // string of its own, which afterwards holds the path.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmar-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}
#endif

// The name is free only at the moment of the check, so a caller must create it in a way that
// notices an existing entry, as `create_directory` and `CREATE_NEW` do here. A check that ends in
// an error counts as free.
std::filesystem::path TempDir::unique_name(const std::filesystem::path& directory,
                                           std::string_view prefix) {
  static std::random_device random;
  for (;;) {
    auto candidate =
        directory / (std::string(prefix) + std::to_string(random()) + std::to_string(random()));
    std::error_code ignored;
    if (!std::filesystem::exists(candidate, ignored)) return candidate;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;  // a leftover temporary directory must not fail the test run
  // Removing entries needs the owner's rights on the directory, which a test may have taken away.
  // Only the top directory gets them back.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                     std::string_view bytes) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  // Binary mode keeps Windows from turning each LF into CR LF; an existing file is replaced.
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << full;
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  // An empty file also gives "", but without a test failure.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the state returned
  // below. A failed open gives false too.
  out.close();
  return static_cast<bool>(out);
}

bool set_modified_an_hour_earlier(const std::filesystem::path& path) {
#ifdef _WIN32
  // Through a handle that asks for the attributes alone, which no sharing
  // refuses: the C library's own way opens the file for writing.
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME written{};
  bool set = ::GetFileTime(file, nullptr, nullptr, &written);
  if (set) {
    // The two 32-bit halves are joined because an hour, 36,000,000,000 steps, is more than 2^32
    // (4,294,967,296): the subtraction has to reach into the high half.
    std::uint64_t time =
        (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    time -= 36'000'000'000ULL;  // an hour in steps of 100 ns
    written.dwLowDateTime = static_cast<DWORD>(time);
    written.dwHighDateTime = static_cast<DWORD>(time >> 32);
    set = ::SetFileTime(file, nullptr, nullptr, &written);
  }
  ::CloseHandle(file);
  return set;
#else
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return false;
  std::filesystem::last_write_time(path, time - std::chrono::hours(1), error);
  return !error;
#endif
}

std::vector<std::string> file_names(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  // The iterator's order is unspecified, so sorting gives tests a fixed list to compare with.
  std::sort(names.begin(), names.end());
  return names;
}

// Left unsorted on purpose: a listing of b.txt, sub (holding x.txt) and a.txt gives b.txt, x.txt,
// a.txt.
std::vector<std::string> walk_order(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // Must come first, since `is_directory` and `is_regular_file` look at a link's target.
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      const auto below = walk_order(entry.path());
      names.insert(names.end(), below.begin(), below.end());
    } else if (entry.is_regular_file()) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

std::map<std::string, std::string> files_below(const std::filesystem::path& directory) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    const std::string name = entry.path().lexically_relative(directory).string();
    // The whole relative path is compared, so a log.txt in a subfolder is kept.
    if (entry.is_regular_file() && name != "log.txt") found[name] = read_file(entry.path());
  }
  return found;
}

// The old directory is saved before the change; if the change throws, there is nothing to restore.
ScopedChdir::ScopedChdir(const std::filesystem::path& directory)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(directory);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ignored;  // the previous directory may be gone; nothing to restore then
  std::filesystem::current_path(previous_, ignored);
}

#ifdef _WIN32
// Standard output is a handle of the process on Windows, and the program
// writes through it: the capture swaps the handle.
void LogCapture::redirect_standard_output() {
  console_path_ = TempDir::unique_name(std::filesystem::temp_directory_path(), "velmar-console-");
  const HANDLE console =
      ::CreateFileW(console_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  saved_stdout_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
  console_handle_ = reinterpret_cast<std::intptr_t>(console);
  ::SetStdHandle(STD_OUTPUT_HANDLE, console);
}

void LogCapture::restore_standard_output() {
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_stdout_));
  ::CloseHandle(reinterpret_cast<HANDLE>(console_handle_));
}
#else
void LogCapture::redirect_standard_output() {
  // The console copy goes outside `directory`, so it never shows among the files a test checks.
  std::string console_name =
      (std::filesystem::temp_directory_path() / "velmar-console-XXXXXX").string();
  int console = ::mkstemp(console_name.data());
  console_path_ = console_name;
  // Text already buffered belongs to the real output; unflushed, it would land in the capture
  // file.
  std::fflush(stdout);
  // The duplicate keeps the real output open while its usual descriptor points to the file.
  saved_stdout_ = ::dup(STDOUT_FILENO);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);
}

void LogCapture::restore_standard_output() {
  // Pushes buffered text into the capture file before the descriptor goes back.
  std::fflush(stdout);
  ::dup2(static_cast<int>(saved_stdout_), STDOUT_FILENO);
  ::close(static_cast<int>(saved_stdout_));
}
#endif

LogCapture::LogCapture(const std::filesystem::path& directory) : chdir_(directory) {
  redirect_standard_output();
  auto handle = common::log::initialize_logger(common::platform::system_platform());
  // `handle_` stays empty here, and `finish` still restores standard output.
  if (!handle) {
    ADD_FAILURE() << "logger did not start: " << handle.error().message;
    return;
  }
  handle_.emplace(std::move(*handle));
}

LogCapture::~LogCapture() {
  finish();
}

void LogCapture::finish() {
  // Both `lines` and the destructor come here; a second pass would restore from a closed
  // descriptor or handle and read a console file already removed.
  if (finished_) return;
  finished_ = true;
  // The logger goes first, so that whatever it still writes reaches the capture and both files are
  // complete when read.
  handle_.reset();
  restore_standard_output();
  console_ = read_file(console_path_);
  std::error_code ignored;  // no log file is a valid outcome; the test compares what it expects
  // The relative name works because `chdir_`, the first member, is destroyed last, after the
  // destructor's body has run this.
  if (std::filesystem::exists("log.txt", ignored)) log_file_ = read_file("log.txt");
  std::filesystem::remove(console_path_, ignored);
}

std::vector<std::string> LogCapture::lines() {
  finish();
  // Compared with the time stamps still in place; a difference fails the test but the lines are
  // returned all the same.
  EXPECT_EQ(console_, log_file_) << "console and log file differ";
  return strip_time_stamps(log_file_);
}

}  // namespace velmar::testing
