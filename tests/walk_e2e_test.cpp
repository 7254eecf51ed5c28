// The walk of the real converters over real trees that are hard to walk: a
// folder or the working folder that the user may not list, a tree deeper
// than any path the system takes, a process with few file handles, and a
// folder swapped for a link to the outside while the run goes on. Each test
// checks the exit status, standard error, the log and what was written.
//
// The cases that need another user run the converter as user nobody when
// the tests run as root, and skip with a message where that cannot be done
// (see `run_as_another_user`).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/app/entry.hpp"
#include "common/formats/format_error.hpp"
#include "common/platform/platform.hpp"
#include "converter_log.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using velmar::testing::messages_of;
using velmar::testing::read_file;
using velmar::testing::RunOptions;
using velmar::testing::RunResult;
using velmar::testing::split_lines;
using velmar::testing::TempDir;

constexpr const char* kAgenda = VELMAR_AGENDA_BINARY;
constexpr const char* kLodas = VELMAR_LODAS_BINARY;

const std::string kInput = "Fehlzeiten_1_11_2023.csv";
const std::string kOutput = "Fehlzeiten_Zusammenfassung_1_11_2023.csv";

// The log of an Agenda run that read `files` files, of one group of
// `entries` entries, and wrote it.
std::vector<std::string> agenda_log(const std::vector<std::string>& reading, std::size_t files,
                                    std::size_t entries, std::size_t warnings) {
  std::vector<std::string> log = {velmar::testing::banner("Agenda"), "#### Reading files:"};
  log.insert(log.end(), reading.begin(), reading.end());
  const std::string count = std::to_string(entries);
  for (std::string line :
       {"Reading files finished; read a total of " + std::to_string(files) + " files",
        std::string("#### Statistics:"), "Found a total of " + count + " entries",
        std::string("Found a total of 1 groups"),
        "    Group Mandantennummer: 1; Abrechnungszeitraum: 11_2023: found a total of " + count +
            " entries",
        std::string("#### Writing files:"), "Writing to file " + kOutput,
        "    Wrote " + count + " entries", velmar::testing::finished(1, warnings)}) {
    log.push_back(std::move(line));
  }
  return log;
}

// The report on standard error of a run that failed with the system's
// error `code`.
std::string failure_report(int code) {
  return common::AppError(common::formats::FormatError::io_error(common::platform::os_error(code)))
      .report();
}

TEST(WalkEndToEndTest, AFolderTheUserMayNotListIsNamedAndTheRestIsRead) {
  const TempDir dir;
  dir.write(kInput, "1;oben;;;\n");
  dir.write("locked/" + kInput, "1;unten;;;\n");
  dir.write("locked/deeper/" + kInput, "1;tief;;;\n");
  RunOptions options;
  if (!velmar::testing::run_as_another_user(kAgenda, dir.path(), options)) {
    GTEST_SKIP() << "user nobody cannot run " << kAgenda;
  }
  ASSERT_EQ(::chmod((dir.path() / "locked").c_str(), 0), 0);

  const RunResult result = velmar::testing::run_program(kAgenda, dir.path(), options);
  ::chmod((dir.path() / "locked").c_str(), 0755);

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> log = messages_of(read_file(dir.path() / "log.txt"));
  const std::string skipped = "Skipping folder locked: Permission denied (os error 13)";
  EXPECT_EQ(std::count(log.begin(), log.end(), skipped), 1) << ::testing::PrintToString(log);
  std::erase(log, skipped);
  EXPECT_THAT(log, ElementsAreArray(
                       agenda_log({"Reading file " + kInput, "    Found 1 entries"}, 1, 1, 1)));
  EXPECT_EQ(read_file(dir.path() / kOutput), "1;oben;;;\r\n");
}

TEST(WalkEndToEndTest, AWorkingFolderTheUserMayNotListEndsTheRunAndNothingIsWritten) {
  const TempDir dir;
  dir.write(kInput, "1;neu;;;\n");
  dir.write(kOutput, "1;alt;;;\r\n");
  RunOptions options;
  if (!velmar::testing::run_as_another_user(kAgenda, dir.path(), options)) {
    GTEST_SKIP() << "user nobody cannot run " << kAgenda;
  }
  // Written to and entered, but not listed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0300), 0);

  const RunResult result = velmar::testing::run_program(kAgenda, dir.path(), options);
  ::chmod(dir.path().c_str(), 0755);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, failure_report(EACCES));
  EXPECT_THAT(messages_of(read_file(dir.path() / "log.txt")),
              ElementsAreArray(std::vector<std::string>{velmar::testing::banner("Agenda"),
                                                        "#### Reading files:"}));
  EXPECT_EQ(velmar::testing::files_below(dir.path()).size(), 2u);  // the input and the output
  EXPECT_EQ(read_file(dir.path() / kOutput), "1;alt;;;\r\n");
}

// A chain of `depth` folders named `name` below the open folder `top`, with
// `file` holding `bytes` at its bottom; made one level at a time, as no path
// reaches that deep.
void make_chain(int top, const char* name, int depth, const std::string& file,
                const std::string& bytes) {
  int folder = ::dup(top);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(folder, name, 0755), 0) << level;
    const int next = ::openat(folder, name, O_RDONLY | O_DIRECTORY);
    ::close(folder);
    ASSERT_GE(next, 0) << level;
    folder = next;
  }
  const int fd = ::openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::close(folder);
}

// Removes what `make_chain` made, from the bottom up.
void remove_chain(int folder, const char* name) {
  const int next = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (next < 0) return;
  remove_chain(next, name);
  for (const char* file :
       {"Fehlzeiten_1_11_2023.csv", "Fehlzeiten_Zusammenfassung_1_11_2023.csv", "log.txt"})
    ::unlinkat(next, file, 0);
  ::close(next);
  ::unlinkat(folder, name, AT_REMOVEDIR);
}

// 2,000 levels of 12 bytes make a path of 26,000 bytes, six times what the
// system takes in one path.
TEST(WalkEndToEndTest, AFileTwoThousandFoldersDeepIsRead) {
  const TempDir dir;
  const int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  make_chain(top, "folder_12345", 2000, kInput, "1;tief;;;\n");

  const RunResult result = velmar::testing::run_program(kAgenda, dir.path());
  remove_chain(top, "folder_12345");
  ::close(top);

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(
      messages_of(read_file(dir.path() / "log.txt")),
      ElementsAreArray(agenda_log({"Reading file " + kInput, "    Found 1 entries"}, 1, 1, 0)));
  EXPECT_EQ(read_file(dir.path() / kOutput), "1;tief;;;\r\n");
}

// A working folder whose path is longer than the system takes in one path
// (400 levels of 13 bytes) is read as any other: the run opens it as ".",
// which also no rename of a folder above it can swap during the run.
TEST(WalkEndToEndTest, AWorkingFolderBeyondTheLongestPathIsRead) {
  const TempDir dir;
  const int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  make_chain(top, "folder_12345", 400, kInput, "1;tief;;;\n");
  int bottom = ::dup(top);
  for (int level = 0; level < 400; ++level) {
    const int next = ::openat(bottom, "folder_12345", O_RDONLY | O_DIRECTORY);
    ::close(bottom);
    ASSERT_GE(next, 0);
    bottom = next;
  }

  RunOptions options;
  options.child_setup = [bottom] {
    if (::fchdir(bottom) != 0) ::_exit(126);
  };
  const RunResult result = velmar::testing::run_program(kAgenda, dir.path(), options);
  struct stat output;
  const bool written = ::fstatat(bottom, kOutput.c_str(), &output, 0) == 0;
  ::close(bottom);
  remove_chain(top, "folder_12345");
  ::close(top);

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(
      messages_of(result.out),
      ElementsAreArray(agenda_log({"Reading file " + kInput, "    Found 1 entries"}, 1, 1, 0)));
  EXPECT_TRUE(written);
}

// A copy is told by reading both files again, each the way the walk found
// it: the one 2,000 folders deep too, whose path no system call takes.
TEST(WalkEndToEndTest, ACopyTwoThousandFoldersDeepIsSkipped) {
  const TempDir dir;
  const int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  make_chain(top, "folder_12345", 2000, kInput, "1;tief;;;\n");
  dir.write(kInput, "1;tief;;;\n");

  const RunResult result = velmar::testing::run_program(kAgenda, dir.path());
  remove_chain(top, "folder_12345");
  ::close(top);

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto log = messages_of(read_file(dir.path() / "log.txt"));
  // Which of the two comes first is the file system's order.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return line.starts_with(
                                "    Error while reading file, skipping it: Same contents as ");
                          }),
            1);
  EXPECT_THAT(log, ::testing::Contains("Reading files finished; read a total of 2 files"));
  EXPECT_EQ(read_file(dir.path() / kOutput), "1;tief;;;\r\n");
}

// With few file handles a run reads every file, or ends with status 1 and
// the error, writing nothing; it never skips a file without a word. The
// limit is set by a shell around the converter, as a user would.
TEST(WalkEndToEndTest, FewFileHandlesLoseNoFileWithoutAWord) {
  const TempDir dir;
  const std::vector<std::string> inputs = {
      kInput, "a/" + kInput, "a/b/" + kInput, "a/b/c/" + kInput, "d/" + kInput, "d/e/" + kInput};
  // Six different exports of one size: copies would be skipped, and files
  // of one size are each read once more to tell them apart.
  std::vector<std::string> expected_lines;
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    const std::string line = std::to_string(index + 1) + ";x;;;";
    dir.write(inputs[index], line + "\n");
    expected_lines.push_back(line + "\r");
  }
  bool completed = false;
  // Below 8 handles a sanitizer's own run-time fails before the converter
  // does, with reports of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kLowest = 8;
#else
  constexpr int kLowest = 4;
#endif
  for (int limit = kLowest; limit <= 24; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    fs::remove(dir.path() / kOutput);
    RunOptions options;
    options.arguments = {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\"", kAgenda};
    // Only the standard streams reach the shell.
    options.child_setup = [] {
      for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
    };
    const RunResult result = velmar::testing::run_program("/bin/sh", dir.path(), options);
    if (result.exit_status == 0) {
      completed = true;
      EXPECT_EQ(result.err, "");
      // In walk order, which is the file system's.
      EXPECT_THAT(split_lines(read_file(dir.path() / kOutput)),
                  ::testing::UnorderedElementsAreArray(expected_lines));
      const auto log = messages_of(read_file(dir.path() / "log.txt"));
      EXPECT_THAT(log, ::testing::Contains("Reading files finished; read a total of 6 files"));
    } else {
      EXPECT_EQ(result.exit_status, 1) << result.err;
      EXPECT_THAT(result.err, ::testing::StartsWith("Error: "));
      EXPECT_THAT(result.err, ::testing::HasSubstr("Too many open files (os error 24)"));
      EXPECT_FALSE(fs::exists(dir.path() / kOutput));
    }
  }
  EXPECT_TRUE(completed);
}

// Another program swaps a folder of the tree with a link to a folder outside
// it, again and again, while the converter runs: no record from outside is
// ever read, whenever the swap falls.
TEST(WalkEndToEndTest, AFolderSwappedForALinkNeverLeadsOutside) {
  const TempDir dir;
  const fs::path root = dir.path() / "root";
  const std::string lodas = "BeraterNr=1;MandantenNr=2\n[Bewegungsdaten]\n";
  for (int index = 0; index < 200; ++index) {
    dir.write("root/sub/in" + std::to_string(index) + ".txt", lodas + "innen\n");
    // Under the same names: a path through the link finds them.
    dir.write("outside/in" + std::to_string(index) + ".txt", lodas + "aussen\n");
  }
  fs::create_directory_symlink("../outside", root / "subx");
  if (::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "subx").c_str(),
                  RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "no exchanging rename here: " << std::strerror(errno);
  }

  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    // Bounded, so that a test that goes wrong still ends.
    for (long count = 0; count < 5'000'000 && !stop; ++count) {
      if (::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "subx").c_str(),
                      RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove(root / "Zusammenfassung_1_2.txt");
    const RunResult result = velmar::testing::run_program(kLodas, root);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // Where the swap kept the folder away for the whole walk, nothing is
    // written.
    if (fs::exists(root / "Zusammenfassung_1_2.txt")) {
      EXPECT_THAT(read_file(root / "Zusammenfassung_1_2.txt"),
                  ::testing::Not(::testing::HasSubstr("aussen")));
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace
