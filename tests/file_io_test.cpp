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

// An output file whose temporary file is its own name with ".tmp" appended.
std::expected<OutputFile, IoError> create_output(const std::filesystem::path& path) {
  return OutputFile::create(path, path.string() + ".tmp");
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

TEST_F(FileIoTest, EntryExistsForAnythingUnderTheName) {
  const auto file = dir_.write("a.csv", "x");
  std::filesystem::create_symlink(file, dir_.path() / "link.csv");
  std::filesystem::create_symlink(dir_.path() / "gone.csv", dir_.path() / "dangling.csv");
  EXPECT_TRUE(common::entry_exists(file));
  EXPECT_TRUE(common::entry_exists(dir_.path()));
  EXPECT_TRUE(common::entry_exists(dir_.path() / "link.csv"));
  EXPECT_TRUE(common::entry_exists(dir_.path() / "dangling.csv"));
  EXPECT_FALSE(common::entry_exists(dir_.path() / "gone.csv"));
}

TEST_F(FileIoTest, ReadingDoesNotFollowALinkInPlaceOfTheFile) {
  const auto file = dir_.write("a.csv", "x");
  std::filesystem::create_symlink(file, dir_.path() / "link.csv");
  const auto read = read_whole_file(dir_.path() / "link.csv");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), IoError::Kind::FilesystemLoop);
}

// A FIFO under the output name or under its temporary name is never opened
// (no reader would come): the temporary one is removed, the other replaced.
TEST_F(FileIoTest, FifosUnderTheNamesAreReplacedWithoutWaitingForAReader) {
  for (const char* fifo : {"out.csv", "out.csv.tmp"}) {
    SCOPED_TRACE(fifo);
    const auto path = dir_.path() / "out.csv";
    ASSERT_EQ(::mkfifo((dir_.path() / fifo).c_str(), 0600), 0);
    auto file = create_output(path);
    ASSERT_TRUE(file) << file.error().debug();
    ASSERT_TRUE(file->write("data"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_file(path), "data");
    EXPECT_EQ(velmar::testing::file_names(dir_.path()), std::vector<std::string>{"out.csv"});
    std::filesystem::remove(path);
  }
}

TEST_F(FileIoTest, OutputFileWritesEveryPieceInOrder) {
  // Small pieces, one larger than the buffer, and one that overflows a partly filled buffer.
  const std::string pieces[] = {"head;", std::string(100 * 1024, 'b'), std::string(60000, 'c'),
                                std::string(10000, 'd'), "tail\r\n"};
  const auto path = dir_.path() / "out.csv";
  auto file = create_output(path);
  ASSERT_TRUE(file) << file.error().debug();
  std::string expected;
  for (const auto& piece : pieces) {
    ASSERT_TRUE(file->write(piece));
    expected += piece;
  }
  ASSERT_TRUE(file->commit());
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
    auto file = create_output(path);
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
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_file(path), expected + "tail");
  }
}

TEST_F(FileIoTest, GatheredWriteFailureLeavesThePreviousFile) {
  // The first gathered write ends inside the second part; the next one fails.
  constexpr std::size_t kLimit = 4096;
  const std::string first(3000, 'a'), second(70000, 'b');
  const auto path = dir_.write("out.csv", "previous");
  const std::string result = in_child_with_file_limit(kLimit, [&]() -> std::string {
    auto file = create_output(path);
    if (!file) return "create: " + file.error().display();
    const std::string_view parts[] = {first, second};
    if (auto written = file->write(parts); !written) return "write: " + written.error().display();
    return "no error";
  });
  EXPECT_EQ(result, "write: File too large (os error 27)");
  EXPECT_EQ(read_file(path), "previous");
  EXPECT_EQ(velmar::testing::file_names(dir_.path()), std::vector<std::string>{"out.csv"});
}

TEST_F(FileIoTest, OutputFileTruncatesAnExistingFile) {
  const auto path = dir_.write("out.csv", "an older and much longer content\n");
  auto file = create_output(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new\r\n"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(path), "new\r\n");
}

TEST_F(FileIoTest, OutputFileWithoutCommitLeavesTheNameAsItWas) {
  const auto path = dir_.write("out.csv", "previous");
  const auto unwritten = dir_.path() / "new.csv";
  {
    auto file = create_output(path);
    auto other = create_output(unwritten);
    ASSERT_TRUE(file && other);
    OutputFile moved = std::move(*file);
    ASSERT_TRUE(moved.write(std::string(200 * 1024, 'x')));  // partly on disk already
    ASSERT_TRUE(other->write("y"));
  }
  EXPECT_EQ(read_file(path), "previous");
  EXPECT_EQ(velmar::testing::file_names(dir_.path()), std::vector<std::string>{"out.csv"});
}

TEST_F(FileIoTest, MoveAssignmentDiscardsTheTargetsFileFirst) {
  const auto first_path = dir_.path() / "first.csv";
  const auto second_path = dir_.path() / "second.csv";
  auto first = create_output(first_path);
  auto second = create_output(second_path);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write("first"));
  ASSERT_TRUE(second->write("second"));
  *first = std::move(*second);
  ASSERT_TRUE(first->write(" more"));
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(read_file(second_path), "second more");
  EXPECT_EQ(velmar::testing::file_names(dir_.path()), std::vector<std::string>{"second.csv"});
}

TEST_F(FileIoTest, CreateAndCommitFailuresKeepTheOsError) {
  const auto missing = create_output(dir_.path() / "missing" / "out.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  // A directory under the temporary name cannot be cleared away.
  std::filesystem::create_directory(dir_.path() / "blocked.csv.tmp");
  const auto blocked = create_output(dir_.path() / "blocked.csv");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "File exists (os error 17)");

  // A directory under the output name is found only when the file is put in
  // its place; the file written meanwhile goes.
  std::filesystem::create_directory(dir_.path() / "folder");
  {
    auto folder = create_output(dir_.path() / "folder");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->write("data"));
    const auto committed = folder->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().debug(),
              R"(Os { code: 21, kind: IsADirectory, message: "Is a directory" })");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "folder.tmp"));
}

TEST_F(FileIoTest, WriteFailureLeavesThePreviousFile) {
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
      {"small.csv", "bbbb", "commit: File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.write(c.name, "previous");
    const std::string_view second_piece = c.second_piece;
    const std::string result = in_child_with_file_limit(kLimit, [&]() -> std::string {
      auto file = create_output(path);
      if (!file) return "create: " + file.error().display();
      if (auto written = file->write(allowed); !written)
        return "first write: " + written.error().display();
      if (auto written = file->write(second_piece); !written) {
        return "write: " + written.error().display();
      }
      if (auto committed = file->commit(); !committed) {
        return "commit: " + committed.error().display();
      }
      return "no error";
    });
    EXPECT_EQ(result, c.outcome);
    EXPECT_EQ(read_file(path), "previous");
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  }
}

// An output file the user may not write is reported as writing into it
// would be, and left as it is, though the folder would let it be replaced.
TEST_F(FileIoTest, AnOutputFileTheUserMayNotWriteStaysAsItIs) {
  constexpr uid_t kNobody = 65534;
  const auto path = dir_.write("out.csv", "protected");
  ::chmod(path.c_str(), 0444);
  ::chmod(dir_.path().c_str(), 0777);
  const std::string result = velmar::testing::run_in_child([&]() -> std::string {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return "no user";
    auto file = create_output(path);
    if (!file) return file.error().display();
    return "created";
  });
  EXPECT_EQ(result, "Permission denied (os error 13)");
  EXPECT_EQ(read_file(path), "protected");
  EXPECT_EQ(velmar::testing::file_names(dir_.path()), std::vector<std::string>{"out.csv"});
}

}  // namespace
