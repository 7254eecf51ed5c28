#include "common/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::string_view_literals;
using common::IoError;
using common::OutputFile;
using common::read_whole_file;
using velmar::testing::read_file;
using velmar::testing::TempDir;

// Runs `action` in a forked child whose files may grow to `limit` bytes at
// most, and returns the text it produced (through a pipe, which no file
// size limit applies to).
std::string in_child_with_file_limit(rlim_t limit, const std::function<std::string()>& action) {
  return velmar::testing::run_in_child([&] {
    const rlimit file_size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    std::signal(SIGXFSZ, SIG_IGN);  // report EFBIG instead of ending the process
    return action();
  });
}

class FileIoTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileIoTest, ReadsWholeFileAsBytes) {
  std::string large(200 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 % 256);
  const std::string_view cases[] = {"", "one line\r\n", "bad \xFF utf-8 and \0 nul"sv, large};
  for (const auto contents : cases) {
    SCOPED_TRACE(contents.size());
    const auto path = dir_.write("input.csv", contents);
    const auto read = read_whole_file(path);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, contents);
  }
}

TEST_F(FileIoTest, ReadingIntoABufferReplacesWhatItHeld) {
  const std::string large(300 * 1024, 'x');
  const std::string_view cases[] = {large, "short\n", "", "again a line\r\n"};
  std::string buffer = "left over from before";
  for (const auto contents : cases) {
    SCOPED_TRACE(contents.size());
    ASSERT_TRUE(read_whole_file(dir_.write("input.csv", contents), buffer));
    EXPECT_EQ(buffer, contents);
  }
}

TEST_F(FileIoTest, ReadFailuresKeepTheOsError) {
  std::filesystem::create_directory(dir_.path() / "folder");
  struct Case {
    std::filesystem::path path;
    std::string_view debug;
  };
  const Case cases[] = {
      {dir_.path() / "missing.csv",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {dir_.path() / "folder", R"(Os { code: 21, kind: IsADirectory, message: "Is a directory" })"},
  };
  for (const auto& [path, debug] : cases) {
    SCOPED_TRACE(path);
    const auto read = read_whole_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().debug(), debug);
  }
}

TEST_F(FileIoTest, FifoDoesNotBlockTheRead) {
  const auto fifo = dir_.path() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // Without a writer the FIFO reads as empty.
  const auto idle = read_whole_file(fifo);
  ASSERT_TRUE(idle) << idle.error().debug();
  EXPECT_EQ(*idle, "");

  // With a writer that sends nothing more, the read ends with an error.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  const auto pending = read_whole_file(fifo);
  ::close(writer);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().display(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(pending.error().kind(), IoError::Kind::WouldBlock);
}

TEST_F(FileIoTest, EntryExistsWhenItsMetadataCanBeRead) {
  const auto file = dir_.write("a.csv", "x");
  std::filesystem::create_symlink(file, dir_.path() / "link.csv");
  std::filesystem::create_symlink(dir_.path() / "gone.csv", dir_.path() / "dangling.csv");
  EXPECT_TRUE(common::entry_exists(file));
  EXPECT_TRUE(common::entry_exists(dir_.path()));
  EXPECT_TRUE(common::entry_exists(dir_.path() / "link.csv"));
  EXPECT_FALSE(common::entry_exists(dir_.path() / "dangling.csv"));
  EXPECT_FALSE(common::entry_exists(dir_.path() / "gone.csv"));
}

TEST_F(FileIoTest, ReadingDoesNotFollowALinkInPlaceOfTheFile) {
  const auto file = dir_.write("a.csv", "x");
  std::filesystem::create_symlink(file, dir_.path() / "link.csv");
  const auto read = read_whole_file(dir_.path() / "link.csv");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), IoError::Kind::FilesystemLoop);
}

TEST_F(FileIoTest, CreatingOverAFifoFailsInsteadOfWaitingForAReader) {
  const auto fifo = dir_.path() / "out.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto file = OutputFile::create(fifo);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "No such device or address (os error 6)");
}

TEST_F(FileIoTest, OutputFileWritesEveryPieceInOrder) {
  // Small pieces, one larger than the buffer, and one that overflows a partly filled buffer.
  const std::string pieces[] = {"head;", std::string(100 * 1024, 'b'), std::string(60000, 'c'),
                                std::string(10000, 'd'), "tail\r\n"};
  const auto path = dir_.path() / "out.csv";
  auto file = OutputFile::create(path);
  ASSERT_TRUE(file) << file.error().debug();
  std::string expected;
  for (const auto& piece : pieces) {
    ASSERT_TRUE(file->write(piece));
    expected += piece;
  }
  ASSERT_TRUE(file->finish());
  EXPECT_EQ(read_file(path), expected);
}

TEST_F(FileIoTest, GatheredWritesKeepEveryPartInOrder) {
  // Parts that fit the buffer, parts too large for it after a buffered head,
  // empty parts, and more parts than one gathered write takes.
  const std::vector<std::string> many(3000, std::string(40, 'm'));
  const std::vector<std::vector<std::string>> cases = {
      {"a;", "", "b\r\n"},
      {std::string(50000, 'p'), "", std::string(30000, 'q'), "r"},
      many,
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto path = dir_.path() / "out.csv";
    auto file = OutputFile::create(path);
    ASSERT_TRUE(file) << file.error().debug();
    ASSERT_TRUE(file->write("head\r\n"));
    std::string expected = "head\r\n";
    std::vector<std::string_view> parts;
    for (const auto& part : cases[i]) {
      parts.push_back(part);
      expected += part;
    }
    ASSERT_TRUE(file->write(parts));
    ASSERT_TRUE(file->write("tail"));
    ASSERT_TRUE(file->finish());
    EXPECT_EQ(read_file(path), expected + "tail");
  }
}

TEST_F(FileIoTest, GatheredWriteFailureKeepsTheBytesBeforeIt) {
  // The first gathered write ends inside the second part; the next one fails.
  constexpr std::size_t kLimit = 4096;
  const std::string first(3000, 'a'), second(70000, 'b');
  const auto path = dir_.path() / "out.csv";
  const std::string result = in_child_with_file_limit(kLimit, [&]() -> std::string {
    auto file = OutputFile::create(path);
    if (!file) return "create: " + file.error().display();
    const std::string_view parts[] = {first, second};
    if (auto written = file->write(parts); !written) return "write: " + written.error().display();
    return "no error";
  });
  EXPECT_EQ(result, "write: File too large (os error 27)");
  EXPECT_EQ(read_file(path), first + second.substr(0, kLimit - first.size()));
}

TEST_F(FileIoTest, OutputFileTruncatesAnExistingFile) {
  const auto path = dir_.write("out.csv", "an older and much longer content\n");
  auto file = OutputFile::create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new\r\n"));
  ASSERT_TRUE(file->finish());
  EXPECT_EQ(read_file(path), "new\r\n");
}

TEST_F(FileIoTest, OutputFileWithoutFinishStillWritesItsBuffer) {
  const auto path = dir_.path() / "out.csv";
  {
    auto file = OutputFile::create(path);
    ASSERT_TRUE(file);
    OutputFile moved = std::move(*file);
    ASSERT_TRUE(moved.write("kept"));
  }
  EXPECT_EQ(read_file(path), "kept");
}

TEST_F(FileIoTest, MoveAssignmentClosesTheTargetsFileFirst) {
  const auto first_path = dir_.path() / "first.csv";
  const auto second_path = dir_.path() / "second.csv";
  auto first = OutputFile::create(first_path);
  auto second = OutputFile::create(second_path);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write("first"));
  ASSERT_TRUE(second->write("second"));
  *first = std::move(*second);
  EXPECT_EQ(read_file(first_path), "first");
  ASSERT_TRUE(first->write(" more"));
  ASSERT_TRUE(first->finish());
  EXPECT_EQ(read_file(second_path), "second more");
}

TEST_F(FileIoTest, CreateFailuresKeepTheOsError) {
  std::filesystem::create_directory(dir_.path() / "folder");
  struct Case {
    std::filesystem::path path;
    std::string_view display;
  };
  const Case cases[] = {
      {dir_.path() / "missing" / "out.csv", "No such file or directory (os error 2)"},
      {dir_.path() / "folder", "Is a directory (os error 21)"},
  };
  for (const auto& [path, display] : cases) {
    SCOPED_TRACE(path);
    const auto file = OutputFile::create(path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().display(), display);
  }
}

TEST_F(FileIoTest, FullDeviceReportsStorageFull) {
  auto file = OutputFile::create("/dev/full");
  ASSERT_TRUE(file) << file.error().debug();
  ASSERT_TRUE(file->write("data"));
  const auto finished = file->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().debug(),
            R"(Os { code: 28, kind: StorageFull, message: "No space left on device" })");
}

TEST_F(FileIoTest, WriteFailureKeepsTheBytesBeforeIt) {
  constexpr std::size_t kLimit = 4096;
  const std::string allowed(kLimit, 'a');
  struct Case {
    std::string_view name;
    std::string_view second_piece;  // written after `allowed`, beyond the limit
    std::string_view outcome;
  };
  const std::string large(70000, 'b');  // larger than the buffer: fails in write()
  const Case cases[] = {
      {"large.csv", large, "write: File too large (os error 27)"},
      {"small.csv", "bbbb", "finish: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / c.name;
    const std::string_view second_piece = c.second_piece;
    const std::string result = in_child_with_file_limit(kLimit, [&]() -> std::string {
      auto file = OutputFile::create(path);
      if (!file) return "create: " + file.error().display();
      if (auto written = file->write(allowed); !written)
        return "first write: " + written.error().display();
      if (auto written = file->write(second_piece); !written) {
        return "write: " + written.error().display();
      }
      if (auto finished = file->finish(); !finished) return "finish: " + finished.error().display();
      return "no error";
    });
    EXPECT_EQ(result, c.outcome);
    EXPECT_EQ(read_file(path), allowed);
  }
}

}  // namespace
