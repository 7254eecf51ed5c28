#include "common/io/output_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform/platform.hpp"
#include "fault_platform.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include "run_program.hpp"
#endif

namespace {

using common::IoError;
using common::io::OutputFile;
using common::platform::os_error;
using velmar::testing::Fault;
using velmar::testing::FaultPlatform;
using velmar::testing::io_error_of;
using velmar::testing::Operation;
using velmar::testing::read_file;
using velmar::testing::SystemError;
using velmar::testing::TempDir;

#ifndef _WIN32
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
#endif

// An output file on `platform` whose temporary file is its own name with
// ".tmp" appended.
std::expected<OutputFile, IoError> create_output(
    const std::filesystem::path& path,
    common::platform::Platform& platform = common::platform::system_platform()) {
  auto temporary = path;
  temporary += ".tmp";
  return OutputFile::create(platform, path, std::move(temporary));
}

class OutputFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// A FIFO under the output name or under its temporary name is never opened
// (no reader would come): the one under the temporary name is left alone,
// the other replaced.
TEST_F(OutputFileTest, FifosUnderTheNamesAreReplacedWithoutWaitingForAReader) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs are POSIX's";
#else
  for (const char* fifo : {"out.csv", "out.csv.tmp"}) {
    SCOPED_TRACE(fifo);
    const auto path = dir_.path() / "out.csv";
    ASSERT_EQ(::mkfifo((dir_.path() / fifo).c_str(), 0600), 0);
    auto file = create_output(path);
    ASSERT_TRUE(file) << file.error().debug();
    ASSERT_TRUE(file->write("data"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_file(path), "data");
    const bool left = std::string_view(fifo) == "out.csv.tmp";
    EXPECT_EQ(velmar::testing::file_names(dir_.path()), std::vector<std::string>{"out.csv"});
    EXPECT_EQ(std::filesystem::is_fifo(dir_.path() / fifo), left);
    std::filesystem::remove(path);
    std::filesystem::remove(dir_.path() / fifo);
  }
#endif
}

// Whatever stands under the temporary name, and under the numbered names
// after it, is not this output's: it is never removed, written or renamed,
// and the output is made under the first free name and put in place.
TEST_F(OutputFileTest, TemporaryFilesItDidNotMakeAreLeftAlone) {
  const auto path = dir_.path() / "out.csv";
  dir_.write("out.csv.tmp", "a stopped run's");
  dir_.write("out.csv.1.tmp", "another stopped run's");
  {
    auto file = create_output(path);
    ASSERT_TRUE(file) << file.error().debug();
    EXPECT_EQ(read_file(dir_.path() / "out.csv.2.tmp"), "");
    ASSERT_TRUE(file->write("data"));
    ASSERT_TRUE(file->commit());
  }
  {
    auto discarded = create_output(path);
    ASSERT_TRUE(discarded) << discarded.error().debug();
    ASSERT_TRUE(discarded->write("never"));
  }
  EXPECT_EQ(read_file(path), "data");
  EXPECT_EQ(read_file(dir_.path() / "out.csv.tmp"), "a stopped run's");
  EXPECT_EQ(read_file(dir_.path() / "out.csv.1.tmp"), "another stopped run's");
  EXPECT_EQ(velmar::testing::file_names(dir_.path()),
            (std::vector<std::string>{"out.csv", "out.csv.1.tmp", "out.csv.tmp"}));
}

TEST_F(OutputFileTest, OutputFileWritesEveryPieceInOrder) {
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

TEST_F(OutputFileTest, GatheredWritesKeepEveryPartInOrder) {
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

// A file-size limit of the real system, where a write can stop part of the
// way: the first gathered write ends inside the second part; the next one
// fails.
TEST_F(OutputFileTest, GatheredWriteFailureLeavesThePreviousFile) {
#ifdef _WIN32
  GTEST_SKIP()
      << "file-size limits are POSIX's; AFailureAtAnyStepLeavesThePreviousFile has the failure";
#else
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
#endif
}

TEST_F(OutputFileTest, OutputFileTruncatesAnExistingFile) {
  const auto path = dir_.write("out.csv", "an older and much longer content\n");
  auto file = create_output(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new\r\n"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(path), "new\r\n");
}

TEST_F(OutputFileTest, OutputFileWithoutCommitLeavesTheNameAsItWas) {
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

TEST_F(OutputFileTest, MoveAssignmentDiscardsTheTargetsFileFirst) {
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

// The errors the system gives where the names are taken: a folder that is
// missing, a folder under the temporary name, and a folder under the output
// name when the file is put in its place (Windows says "access denied").
#ifdef _WIN32
constexpr int kMissingFolder = 3;        // ERROR_PATH_NOT_FOUND
constexpr int kFolderUnderNewName = 80;  // ERROR_FILE_EXISTS
constexpr int kFolderUnderRename = 5;    // ERROR_ACCESS_DENIED
#else
constexpr int kMissingFolder = ENOENT;
constexpr int kFolderUnderNewName = EEXIST;
constexpr int kFolderUnderRename = EISDIR;
#endif

TEST_F(OutputFileTest, CreateAndCommitFailuresKeepTheOsError) {
  const auto missing = create_output(dir_.path() / "missing" / "out.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), os_error(kMissingFolder).debug());

  // A directory under every temporary name the output may take.
  std::filesystem::create_directory(dir_.path() / "blocked.csv.tmp");
  for (int number = 1; number <= 100; ++number)
    std::filesystem::create_directory(dir_.path() /
                                      ("blocked.csv." + std::to_string(number) + ".tmp"));
  const auto blocked = create_output(dir_.path() / "blocked.csv");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().debug(), os_error(kFolderUnderNewName).debug());

  // A directory under the output name is found only when the file is put in
  // its place; the file written meanwhile goes.
  std::filesystem::create_directory(dir_.path() / "folder");
  {
    auto folder = create_output(dir_.path() / "folder");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->write("data"));
    const auto committed = folder->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().debug(), os_error(kFolderUnderRename).debug());
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "folder.tmp"));
}

// A failure of the system at any step, from the creation to the rename,
// leaves the name as it was and no temporary file behind, and comes back as
// the system's error.
TEST_F(OutputFileTest, AFailureAtAnyStepLeavesThePreviousFile) {
  struct Case {
    std::string_view name;
    Fault fault;
    std::vector<std::string> writes;  // written one after the other
    bool gathered;                    // ... or all at once, as one gathered write
    std::string_view step;            // where the failure shows
  };
  const std::string allowed(4096, 'a');
  const std::string large(70000, 'b');  // larger than the buffer: written at once
  const Case cases[] = {
      {"creation",
       {"out.csv.tmp", Operation::Create, SystemError::PermissionDenied},
       {},
       false,
       "create"},
      {"a write past the buffer",
       {"out.csv.tmp", Operation::Write, SystemError::FileTooLarge},
       {allowed, large},
       false,
       "write"},
      {"the last write, at the commit",
       {"out.csv.tmp", Operation::Write, SystemError::FileTooLarge},
       {allowed, "bbbb"},
       false,
       "commit"},
      {"a gathered write",
       {"out.csv.tmp", Operation::Write, SystemError::StorageFull},
       {allowed, large},
       true,
       "write"},
      {"the close",
       {"out.csv.tmp", Operation::Close, SystemError::InputOutput},
       {"data"},
       false,
       "commit"},
      {"the rename",
       {"out.csv", Operation::RenameReplacing, SystemError::PermissionDenied},
       {"data"},
       false,
       "commit"},
  };
  for (const auto& [name, fault, writes, gathered, step] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir_.write("out.csv", "previous");
    FaultPlatform platform({fault});
    const std::string outcome = [&]() -> std::string {
      auto file = create_output(path, platform);
      if (!file) return "create: " + file.error().display();
      if (gathered) {
        const std::vector<std::string_view> parts(writes.begin(), writes.end());
        if (auto written = file->write(parts); !written) {
          return "write: " + written.error().display();
        }
      } else {
        for (const std::string& piece : writes) {
          if (auto written = file->write(piece); !written) {
            return "write: " + written.error().display();
          }
        }
      }
      if (auto committed = file->commit(); !committed) {
        return "commit: " + committed.error().display();
      }
      return "no error";
    }();
    EXPECT_EQ(outcome,
              std::string(step) + ": " + io_error_of(fault.error, fault.operation).display());
    EXPECT_EQ(read_file(path), "previous");
    EXPECT_EQ(velmar::testing::file_names(dir_.path()), std::vector<std::string>{"out.csv"});
  }
}

// The same on the real system, with a file-size limit.
TEST_F(OutputFileTest, WriteFailureLeavesThePreviousFile) {
#ifdef _WIN32
  GTEST_SKIP()
      << "file-size limits are POSIX's; AFailureAtAnyStepLeavesThePreviousFile has the failure";
#else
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
#endif
}

// An output file the user may not write is reported as writing into it
// would be, and left as it is, though the folder would let it be replaced.
// (On Windows the file is read-only; on POSIX its mode says so, and the
// check runs as a user that is not root, which may write anything.)
TEST_F(OutputFileTest, AnOutputFileTheUserMayNotWriteStaysAsItIs) {
  using std::filesystem::perms;
  const auto path = dir_.write("out.csv", "protected");
  std::filesystem::permissions(path, perms::owner_read | perms::group_read | perms::others_read);
  const auto try_to_create = [&]() -> std::string {
    auto file = create_output(path);
    if (!file) return file.error().display();
    return "created";
  };
#ifdef _WIN32
  const std::string result = try_to_create();
#else
  constexpr uid_t kNobody = 65534;
  ::chmod(dir_.path().c_str(), 0777);
  const std::string result = velmar::testing::run_in_child([&]() -> std::string {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return "no user";
    return try_to_create();
  });
#endif
  EXPECT_EQ(result, io_error_of(SystemError::PermissionDenied, Operation::Create).display());
  EXPECT_EQ(read_file(path), "protected");
  EXPECT_EQ(velmar::testing::file_names(dir_.path()), std::vector<std::string>{"out.csv"});
  // Writable again, so that the temporary directory can be removed.
  std::filesystem::permissions(path, perms::owner_write, std::filesystem::perm_options::add);
}

}  // namespace
