/*
 * Checks that files opened through the system platform arrive in a string byte for byte and that
 * failures come back as the system's errors. read_whole joins the open and the read into one
 * result, so a test of errors need not care which of the two failed. The tests about a reused
 * buffer or a limited read open the file themselves and pass their own string, because both read
 * functions append to what it holds. Real files, folders, FIFOs and links in a temporary directory
 * serve as input.
 */
#include "common/io/piece_reader.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/platform.hpp"
#include "fault_platform.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace std::string_view_literals;
using common::IoError;
using common::io::read_more;
using common::io::read_to_end;
using common::platform::system_platform;
using velmar::testing::io_error_of;
using velmar::testing::Operation;
using velmar::testing::SystemError;
using velmar::testing::TempDir;

// The file at `path` opened on the system's platform and read to its end,
// as the reader reads a file no larger than a piece.
std::expected<std::string, IoError> read_whole(const std::filesystem::path& path) {
  auto file = system_platform().open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string contents;
  // On failure the bytes already appended go with the local string: a caller gets the complete
  // contents or the error.
  if (auto read = read_to_end(*file, contents); !read) return std::unexpected(read.error());
  return contents;
}

// GoogleTest builds a new fixture object for each test, so dir_ is not shared between tests.
class ReadingTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ReadingTest, ReadsTheWholeFileAsBytes) {
  std::string large(200 * 1024 + 7, '\0');
  // 7 and 256 have no common factor, so each run of 256 bytes holds every byte value once: 0, 7,
  // 14, and at i = 37, 259 % 256 = 3.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 % 256);
  // The sv suffix keeps the text after \0; a view made from a plain literal would end there.
  const std::string_view cases[] = {"", "one line\r\n", "bad \xFF utf-8 and \0 nul"sv, large};
  for (const auto contents : cases) {
    SCOPED_TRACE(contents.size());
    const auto path = dir_.write("input.csv", contents);
    const auto read = read_whole(path);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, contents);
  }
}

// A buffer is reused from file to file: what it holds stays in front, and
// its room, large or small, is no limit.
TEST_F(ReadingTest, ReadsOntoTheEndOfWhatTheBufferHolds) {
  const std::string large(300 * 1024, 'x');
  // The large file comes first, so the buffer must grow for it, and the short ones then meet a
  // buffer with room to spare.
  const std::string_view cases[] = {large, "short\n", "", "again a line\r\n"};
  std::string buffer = "left over from before";
  for (const auto contents : cases) {
    SCOPED_TRACE(contents.size());
    const std::string held = buffer;
    auto file = system_platform().open_for_reading(dir_.write("input.csv", contents));
    ASSERT_TRUE(file) << file.error().debug();
    ASSERT_TRUE(read_to_end(*file, buffer));
    EXPECT_EQ(buffer, held + std::string(contents));
    // Leaves this file's contents as the held text of the next round; after the empty file nothing
    // is held.
    buffer.erase(0, held.size());
  }
}

TEST_F(ReadingTest, ReadMoreTakesAtMostItsRoomWithOneRead) {
  auto file = system_platform().open_for_reading(dir_.write("input.csv", "abcdef"));
  ASSERT_TRUE(file) << file.error().debug();
  struct Step {
    std::size_t got;
    std::string_view after;
  };
  // Six bytes with room for four: 4, then the remaining 2, then 0 at the end, which is no error.
  // The leading ">" is not counted.
  const Step steps[] = {{4, ">abcd"}, {2, ">abcdef"}, {0, ">abcdef"}};
  std::string contents = ">";
  for (const auto& [got, after] : steps) {
    SCOPED_TRACE(after);
    const auto read = read_more(*file, contents, 4);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, got);
    EXPECT_EQ(contents, after);
  }
}

TEST_F(ReadingTest, ReadFailuresKeepTheOsError) {
  std::filesystem::create_directory(dir_.path() / "folder");
  struct Case {
    std::filesystem::path path;
    IoError error;
  };
  const IoError folder_error = velmar::testing::folder_read_error();
  const Case cases[] = {
      {dir_.path() / "missing.csv", io_error_of(SystemError::NotFound, Operation::OpenForReading)},
      {dir_.path() / "folder", folder_error},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    const auto read = read_whole(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().debug(), error.debug());
  }
}

TEST_F(ReadingTest, FifoDoesNotBlockTheRead) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs are POSIX's";
#else
  const auto fifo = dir_.path() / "pipe.csv";
  // A blocking open would wait here for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // Without a writer the FIFO reads as empty.
  const auto idle = read_whole(fifo);
  ASSERT_TRUE(idle) << idle.error().debug();
  EXPECT_EQ(*idle, "");

  // With a writer that sends nothing more, the read ends with an error.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  // O_RDWR counts as a writer and, on Linux, does not wait for a reader. It must stay open during
  // the read, or the FIFO would read as empty again.
  ASSERT_GE(writer, 0);
  const auto pending = read_whole(fifo);
  ::close(writer);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().display(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(pending.error().kind(), IoError::Kind::WouldBlock);
#endif
}

TEST_F(ReadingTest, ReadingDoesNotFollowALinkInPlaceOfTheFile) {
#ifdef _WIN32
  GTEST_SKIP()
      << "no links can be made here; platform_windows_test has what Windows takes for links";
#else
  const auto file = dir_.write("a.csv", "x");
  // The target is readable, so the failure can come from the link alone.
  std::filesystem::create_symlink(file, dir_.path() / "link.csv");
  const auto read = read_whole(dir_.path() / "link.csv");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), IoError::Kind::FilesystemLoop);
#endif
}

}  // namespace
