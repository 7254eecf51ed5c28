#include "temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "converter_log.hpp"

namespace velmar::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmar-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // a leftover temporary directory must not fail the test run
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                     std::string_view bytes) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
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
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> file_names(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ScopedChdir::ScopedChdir(const std::filesystem::path& directory)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(directory);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ignored;  // the previous directory may be gone; nothing to restore then
  std::filesystem::current_path(previous_, ignored);
}

LogCapture::LogCapture(const std::filesystem::path& directory) : chdir_(directory) {
  // The console copy goes outside `directory`, so it never shows among the files a test checks.
  std::string console_name =
      (std::filesystem::temp_directory_path() / "velmar-console-XXXXXX").string();
  int console = ::mkstemp(console_name.data());
  console_path_ = console_name;
  std::fflush(stdout);
  saved_stdout_ = ::dup(STDOUT_FILENO);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);
  auto handle = common::log::initialize_logger();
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
  if (finished_) return;
  finished_ = true;
  handle_.reset();
  std::fflush(stdout);
  ::dup2(saved_stdout_, STDOUT_FILENO);
  ::close(saved_stdout_);
  console_ = read_file(console_path_);
  std::error_code ignored;  // no log file is a valid outcome; the test compares what it expects
  if (std::filesystem::exists("log.txt", ignored)) log_file_ = read_file("log.txt");
  std::filesystem::remove(console_path_, ignored);
}

std::vector<std::string> LogCapture::lines() {
  finish();
  EXPECT_EQ(console_, log_file_) << "console and log file differ";
  return strip_time_stamps(log_file_);
}

}  // namespace velmar::testing
