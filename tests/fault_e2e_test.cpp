// Fault injection: the real converters run in a fresh directory while their
// surroundings fail them: no room on the file system, a log file or a folder
// that cannot be written, a console that goes away, input files that change
// under the walk, awkward trees and names, and a signal in the middle of a
// run. Each test checks the exit status, standard error, log.txt and every
// file in the directory. Faults that need no real system to show (files that
// vanish between the walk and the read, failing reads, writes and renames)
// are rows of fault_table_test.cpp instead.
//
// Where the sandbox forbids a mount, the test that needs one is skipped with
// a message. Faults already covered by the converters' own end-to-end tests
// (a file-size limit, a closed or broken console, a directory under an
// output's name) are not repeated here.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/app/entry.hpp"
#include "common/formats/format_error.hpp"
#include "common/platform/platform.hpp"
#include "converter_log.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using velmar::testing::cut_log;
using velmar::testing::finished;
using velmar::testing::messages_of;
using velmar::testing::read_file;
using velmar::testing::RunLog;
using velmar::testing::RunOptions;
using velmar::testing::RunResult;
using velmar::testing::split_lines;
using velmar::testing::TempDir;

constexpr const char* kAgenda = VELMAR_AGENDA_BINARY;
constexpr const char* kLodas = VELMAR_LODAS_BINARY;
const std::string kAgendaBanner = velmar::testing::banner("Agenda");
const std::string kLodasBanner = velmar::testing::banner("LODAS");

// Every entry below `directory` but its log.txt: a regular file maps to its
// bytes, a directory to "<directory>", a symbolic link to "-> " and its target.
std::map<std::string, std::string> entries(const fs::path& directory) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(directory); it != fs::end(it); ++it) {
    const std::string name = it->path().lexically_relative(directory).string();
    if (it->is_symlink()) {
      found[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      found[name] = "<directory>";
    } else if (name != "log.txt") {
      found[name] = read_file(it->path());
    }
  }
  return found;
}

std::string repeated(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += text;
  return out;
}

// The log of an Agenda run over the one file `name` with one data line, up
// to and including "Writing to file" of its group.
std::vector<std::string> one_file_agenda_log(const std::string& name, const std::string& group,
                                             const std::string& output) {
  return {kAgendaBanner,
          "#### Reading files:",
          "Reading file " + name,
          "    Found 1 entries",
          "Reading files finished; read a total of 1 files",
          "#### Statistics:",
          "Found a total of 1 entries",
          "Found a total of 1 groups",
          "    Group " + group + ": found a total of 1 entries",
          "#### Writing files:",
          "Writing to file " + output};
}

const std::string kInput = "Fehlzeiten_1_11_2023.csv";
const std::string kOutput = "Fehlzeiten_Zusammenfassung_1_11_2023.csv";
const std::string kGroup = "Mandantennummer: 1; Abrechnungszeitraum: 11_2023";

class FaultEndToEndTest : public ::testing::Test {
 protected:
  RunResult run(const char* binary, const RunOptions& options = {}) {
    return velmar::testing::run_program(binary, dir_.path(), options);
  }
  std::vector<std::string> log_messages() {
    return messages_of(read_file(dir_.path() / "log.txt"));
  }
  // A run of `binary` that ended well: status 0, nothing on standard error,
  // the same lines on the console and in log.txt, the banner and heading,
  // then one of `blocks` per file read, in any order, then `tail`.
  void expect_completed_run(const RunResult& result, const char* binary,
                            const std::vector<std::vector<std::string>>& blocks,
                            const std::vector<std::string>& tail) {
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const auto lines = log_messages();
    EXPECT_EQ(messages_of(result.out), lines);
    const RunLog log = cut_log(lines);
    EXPECT_THAT(log.head, ElementsAre(binary == kAgenda ? kAgendaBanner : kLodasBanner,
                                      "#### Reading files:"));
    EXPECT_THAT(log.files, UnorderedElementsAreArray(blocks));
    EXPECT_EQ(log.tail, tail);
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------
// The output cannot be written

// A tmpfs mounted on `mount_point` (created here) with `options`, unmounted
// again at the end of the test; `error` says why it could not be mounted.
struct SmallTmpfs {
  SmallTmpfs(const fs::path& mount_point, const char* options) : path(mount_point) {
    fs::create_directory(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0) error = std::strerror(errno);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (error.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }

  fs::path path;
  std::string error;
};

TEST_F(FaultEndToEndTest, FileSystemWithoutRoomForTheOutputEndsTheRun) {
  // A tmpfs with inodes for its root, the input and log.txt, and none more.
  const fs::path mount_point = dir_.path() / "full";
  const SmallTmpfs tmpfs(mount_point, "size=1m,nr_inodes=3");
  if (!tmpfs.error.empty()) GTEST_SKIP() << "the sandbox forbids mounting a tmpfs: " << tmpfs.error;
  std::ofstream(mount_point / kInput) << "1;a;;;\n";

  const RunResult result = velmar::testing::run_program(kAgenda, mount_point);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "Error: IoError occurred\n\nCaused by:\n    No space left on device (os error 28)\n");
  const auto expected = one_file_agenda_log(kInput, kGroup, kOutput);
  EXPECT_EQ(messages_of(result.out), expected);
  EXPECT_EQ(messages_of(read_file(mount_point / "log.txt")), expected);
  EXPECT_EQ(entries(mount_point), (std::map<std::string, std::string>{{kInput, "1;a;;;\n"}}));
}

// A file-size limit set by a shell whose own file-size signal does what it
// does by default, ending the process, as a user's shell does (a test
// harness written in Python would ignore it): the converter's output
// crosses the limit, the run ends with the error, and no part of it stays.
TEST_F(FaultEndToEndTest, FileSizeLimitFromAShellEndsTheRunWithTheError) {
  // 40,000 lines of 31 bytes: an output of about 1.3 MB, beyond any unit of
  // `ulimit -f 200` (blocks of 512 or 1,024 bytes).
  const std::string line = "1;Urlaub;01.11.2023;8,0;gut\n";
  std::ofstream(dir_.path() / kInput, std::ios::binary) << repeated(line, 40'000);
  RunOptions options;
  options.arguments = {"-c", "ulimit -f 200 && exec \"$0\"", kAgenda};
  options.child_setup = [] { std::signal(SIGXFSZ, SIG_DFL); };

  const RunResult result = velmar::testing::run_program("/bin/sh", dir_.path(), options);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "Error: IoError occurred\n\nCaused by:\n    File too large (os error 27)\n");
  std::vector<std::string> expected = one_file_agenda_log(kInput, kGroup, kOutput);
  expected[3] = "    Found 40000 entries";
  expected[6] = "Found a total of 40000 entries";
  expected[8] = "    Group " + kGroup + ": found a total of 40000 entries";
  EXPECT_EQ(messages_of(read_file(dir_.path() / "log.txt")), expected);
  EXPECT_EQ(entries(dir_.path()),
            (std::map<std::string, std::string>{{kInput, repeated(line, 40'000)}}));
}

// A tmpfs that fills up half-way through the output: the output's name keeps
// the complete file of the run before, and no part of the new one is left.
// log.txt keeps what reached it before the disk was full; its last flush
// finds no room, and flush failures are not reported.
TEST_F(FaultEndToEndTest, FileSystemFullInTheMiddleOfTheOutputKeepsTheFormerOutput) {
  const fs::path mount_point = dir_.path() / "full";
  const SmallTmpfs tmpfs(mount_point, "size=64k");
  if (!tmpfs.error.empty()) GTEST_SKIP() << "the sandbox forbids mounting a tmpfs: " << tmpfs.error;
  std::string input, output;
  for (int i = 0; i < 1300; ++i) {  // some 43 KB, two thirds of the file system
    const std::string line = std::to_string(i) + ";Urlaub;01.11.2023;8,00;Zeile";
    input += line + "\n";
    output += line + "\r\n";
  }
  std::ofstream(mount_point / kInput) << input;
  const std::string former = "1;the run before;;;\r\n";
  std::ofstream(mount_point / kOutput) << former;

  const RunResult result = velmar::testing::run_program(kAgenda, mount_point);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "Error: IoError occurred\n\nCaused by:\n    No space left on device (os error 28)\n");
  auto expected = one_file_agenda_log(kInput, kGroup, kOutput);
  expected[3] = "    Found 1300 entries";
  expected[6] = "Found a total of 1300 entries";
  expected[8] = "    Group " + kGroup + ": found a total of 1300 entries";
  expected.push_back("    File already exists, overwriting it");
  EXPECT_EQ(messages_of(result.out), expected);
  EXPECT_TRUE(result.out.starts_with(read_file(mount_point / "log.txt")));
  EXPECT_EQ(entries(mount_point),
            (std::map<std::string, std::string>{{kInput, input}, {kOutput, former}}));
}

// An output name that links to /dev/full, where every write would fail: the
// link is replaced by the output, never followed, and the run completes.
TEST_F(FaultEndToEndTest, LinkToTheFullDeviceUnderTheOutputNameIsReplaced) {
  dir_.write(
      "lohn.txt",
      "BeraterNr=1;MandantenNr=2\r\n[Satzbeschreibung]\r\n10;u;\r\n[Bewegungsdaten]\r\n10;x\r\n");
  fs::create_symlink("/dev/full", dir_.path() / "Zusammenfassung_1_2.txt");

  const RunResult result = run(kLodas);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> expected{
      kLodasBanner,
      "#### Reading files:",
      "Reading file lohn.txt",
      "    Found 1 entries",
      "Reading files finished; read a total of 1 files",
      "#### Statistics:",
      "Found a total of 1 entries",
      "Found a total of 1 groups",
      "    Group Beraternummer: 1; Mandantennummer: 2: found a total of 1 entries",
      "#### Writing files:",
      "Writing to file Zusammenfassung_1_2.txt",
      "    File already exists, overwriting it",
      "    Wrote 1 entries",
      finished(1, 0)};
  EXPECT_EQ(messages_of(result.out), expected);
  EXPECT_EQ(log_messages(), expected);
  EXPECT_EQ(entries(dir_.path()),
            (std::map<std::string, std::string>{
                {"lohn.txt",
                 "BeraterNr=1;MandantenNr=2\r\n[Satzbeschreibung]\r\n10;u;\r\n[Bewegungsdaten]"
                 "\r\n10;x\r\n"},
                {"Zusammenfassung_1_2.txt",
                 "[Satzbeschreibung]\r\n10;u;\r\n[Bewegungsdaten]\r\n10;x\r\n"}}));
}

// ---------------------------------------------------------------------------
// The log or the folder cannot be written

// An empty folder named log.txt holds nothing: it gives way to the log, and
// the run holds the folder as any other.
TEST_F(FaultEndToEndTest, LogFileThatIsAnEmptyDirectoryIsReplacedByTheLog) {
  dir_.write(kInput, "1;a;;;\n");
  fs::create_directory(dir_.path() / "log.txt");

  const RunResult result = run(kAgenda);
  EXPECT_EQ(result.exit_status, 0);
  auto expected = one_file_agenda_log(kInput, kGroup, kOutput);
  expected.push_back("    Wrote 1 entries");
  expected.push_back(finished(1, 0));
  EXPECT_EQ(messages_of(result.out), expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir_.path() / "log.txt"), result.out);
}

// A folder with entries named log.txt is the clerk's: without its log and
// the lock of one run per folder the run does not start, and writes nothing.
TEST_F(FaultEndToEndTest, LogFileThatIsAFolderWithEntriesEndsTheRunBeforeItStarts) {
  dir_.write(kInput, "1;a;;;\n");
  dir_.write("log.txt/notiz.txt", "x\n");

  const RunResult result = run(kAgenda);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(
      result.err,
      common::AppError(common::formats::FormatError::io_error(common::platform::os_error(EISDIR)))
          .report());
  EXPECT_EQ(entries(dir_.path()),
            (std::map<std::string, std::string>{
                {kInput, "1;a;;;\n"}, {"log.txt", "<directory>"}, {"log.txt/notiz.txt", "x\n"}}));
}

TEST_F(FaultEndToEndTest, ReadOnlyFolderKeepsTheConsoleAndEndsTheRunAtTheOutput) {
  dir_.write(kInput, "1;a;;;\n");
  // Root writes anywhere, so the folder is made read-only by a read-only bind
  // mount of itself, in a mount namespace of the converter's own.
  constexpr int kNoMount = 77;
  const std::string folder = dir_.path().string();
  const RunResult result =
      run(kAgenda, {.child_setup = [&folder] {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                        nullptr) != 0 ||
                ::chdir(folder.c_str()) != 0) {
              ::_exit(kNoMount);
            }
          }});
  if (result.exit_status == kNoMount) {
    GTEST_SKIP() << "the sandbox forbids a read-only bind mount";
  }
  EXPECT_EQ(result.exit_status, 1);
  const auto expected = one_file_agenda_log(kInput, kGroup, kOutput);
  EXPECT_EQ(messages_of(result.out), expected);
  EXPECT_EQ(result.err,
            repeated("Logger: cannot open log file log.txt: Read-only file system (os error 30)\n",
                     expected.size()) +
                "Error: IoError occurred\n\nCaused by:\n    Read-only file system (os error 30)\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "log.txt"));
  EXPECT_EQ(entries(dir_.path()), (std::map<std::string, std::string>{{kInput, "1;a;;;\n"}}));
}

// ---------------------------------------------------------------------------
// The console goes away

// The console piped into `head -n 1`: head takes the first line and leaves;
// every later console write fails and is reported, that record does not reach
// log.txt either, and the conversion completes.
TEST_F(FaultEndToEndTest, ConsolePipedIntoHeadReportsTheFailuresAndWritesEveryFile) {
  constexpr std::size_t kFiles = 1000;  // some 120 KiB of console output, more than a pipe holds
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kFiles; ++i) {
    lines.push_back(std::to_string(i) + ";Urlaub;01.11.2023;8,00;");
    dir_.write("a/F" + std::to_string(i) + "_1_11_2023.csv", lines.back() + "\r\n");
  }
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  const fs::path head_output = dir_.path() / "head.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, console[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, head_output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t head = 0;
  const char* head_argv[] = {"head", "-n", "1", nullptr};
  ASSERT_EQ(
      ::posix_spawnp(&head, "head", &actions, nullptr, const_cast<char**>(head_argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(console[0]);  // head is the only reader

  const int write_end = console[1];
  const RunResult result =
      run(kAgenda, {.child_setup = [write_end] { ::dup2(write_end, STDOUT_FILENO); }});
  ::close(console[1]);
  int head_status = 0;
  ASSERT_EQ(::waitpid(head, &head_status, 0), head);

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_THAT(messages_of(read_file(head_output)), ElementsAre(kAgendaBanner));
  const std::string report = "Logger: cannot write to standard output: Broken pipe (os error 32)\n";
  const auto reports = result.err.size() / report.size();
  EXPECT_GE(reports, 1u);
  EXPECT_EQ(result.err, repeated(report, reports));
  // log.txt holds every record, whatever became of its console write:
  // banner, heading, two per file, five of the statistics with one group
  // line, the writing heading, two for the one output and the last line.
  const auto log = log_messages();
  ASSERT_EQ(log.size(), 2 + 2 * kFiles + 5 + 1 + 2 + 1);
  EXPECT_LE(reports, log.size());
  EXPECT_EQ(log[0], kAgendaBanner);
  EXPECT_EQ(log[1], "#### Reading files:");
  EXPECT_EQ(log.back(), finished(1, 0));
  // The one import file holds every line once.
  std::vector<std::string> written;
  for (const auto& line : split_lines(read_file(dir_.path() / kOutput)))
    written.push_back(line.substr(0, line.size() - 1));  // less the CR
  EXPECT_THAT(written, UnorderedElementsAreArray(lines));
  fs::remove(head_output);
  EXPECT_EQ(entries(dir_.path()).size(), 1 + kFiles + 1);  // a/, the inputs, the output
}

// ---------------------------------------------------------------------------
// Awkward trees and names

TEST_F(FaultEndToEndTest, SymbolicLinkLoopsAreNotFollowed) {
  dir_.write(kInput, "1;a;;;\n");
  fs::create_directory(dir_.path() / "sub");
  const std::map<std::string, std::string> links{
      {"loop", "."},
      {"sub/up", ".."},
      {"a", "b"},
      {"b", "a"},
      {"Fehlzeiten_2_11_2023.csv", "Fehlzeiten_2_11_2023.csv"}};
  for (const auto& [name, target] : links)
    fs::create_symlink(target, dir_.path() / name);

  const RunResult result = run(kAgenda);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  auto expected_log = one_file_agenda_log(kInput, kGroup, kOutput);
  expected_log.push_back("    Wrote 1 entries");
  expected_log.push_back(finished(1, 0));
  EXPECT_EQ(messages_of(result.out), expected_log);
  EXPECT_EQ(log_messages(), expected_log);
  std::map<std::string, std::string> expected{
      {kInput, "1;a;;;\n"}, {kOutput, "1;a;;;\r\n"}, {"sub", "<directory>"}};
  for (const auto& [name, target] : links)
    expected[name] = "-> " + target;
  EXPECT_EQ(entries(dir_.path()), expected);
}

TEST_F(FaultEndToEndTest, ThousandLevelTreeIsReadToTheBottom) {
  std::string deep;
  for (int level = 0; level < 1000; ++level)
    deep += "d/";
  dir_.write(kInput, "1;oben;;;\n");
  dir_.write(deep + kInput, "1;unten;;;\n");

  const RunResult result = run(kAgenda);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  // Both files have the same name, so the log reads the same in either order.
  const std::vector<std::string> expected_log{
      kAgendaBanner,
      "#### Reading files:",
      "Reading file " + kInput,
      "    Found 1 entries",
      "Reading file " + kInput,
      "    Found 1 entries",
      "Reading files finished; read a total of 2 files",
      "#### Statistics:",
      "Found a total of 2 entries",
      "Found a total of 1 groups",
      "    Group " + kGroup + ": found a total of 2 entries",
      "#### Writing files:",
      "Writing to file " + kOutput,
      "    Wrote 2 entries",
      finished(1, 0)};
  EXPECT_EQ(messages_of(result.out), expected_log);
  EXPECT_EQ(log_messages(), expected_log);
  const auto found = entries(dir_.path());
  EXPECT_EQ(found.size(), 1003u);  // the directories, both inputs, the output
  EXPECT_EQ(found.at(deep + kInput), "1;unten;;;\n");
  EXPECT_THAT(found.at(kOutput),
              ::testing::AnyOf("1;oben;;;\r\n1;unten;;;\r\n", "1;unten;;;\r\n1;oben;;;\r\n"));
}

TEST_F(FaultEndToEndTest, HundredThousandFilesAreEachReadOnceAndWrittenInReadingOrder) {
  constexpr std::size_t kFiles = 100'000;
  constexpr std::size_t kGroups = 10;
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::ofstream(dir_.path() /
                  ("F" + std::to_string(i) + "_" + std::to_string(i % kGroups) + "_11_2023.csv"))
        << i << ";a;;;\n";
  }

  const RunResult result = run(kAgenda);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = log_messages();
  EXPECT_EQ(messages_of(result.out), lines);
  const RunLog log = cut_log(lines);
  EXPECT_THAT(log.head, ElementsAre(kAgendaBanner, "#### Reading files:"));
  ASSERT_EQ(log.files.size(), kFiles);
  // Each output holds its group's lines in the order in which the log says
  // their files were read.
  std::map<std::string, std::string> expected_outputs;
  std::vector<std::string> names;
  for (const auto& block : log.files) {
    ASSERT_THAT(block, ElementsAre(::testing::StartsWith("Reading file F"), "    Found 1 entries"));
    const std::string name = block[0].substr(13);
    names.push_back(name);
    const std::size_t underscore = name.find('_');
    const std::string group =
        name.substr(underscore + 1, name.find('_', underscore + 1) - underscore - 1);
    expected_outputs["Fehlzeiten_Zusammenfassung_" + group + "_11_2023.csv"] +=
        name.substr(1, underscore - 1) + ";a;;;\r\n";
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a file read twice";

  std::vector<std::string> group_lines, written;
  for (std::size_t group = 0; group < kGroups; ++group) {
    const std::string id = std::to_string(group);
    group_lines.push_back("    Group Mandantennummer: " + id +
                          "; Abrechnungszeitraum: 11_2023: found a total of 10000 entries");
    written.push_back("Writing to file Fehlzeiten_Zusammenfassung_" + id + "_11_2023.csv");
  }
  EXPECT_THAT(log.finished, ElementsAre(finished(kGroups, 0)));
  ASSERT_EQ(log.tail.size(), 4 + kGroups + 1 + 2 * kGroups + 1);
  EXPECT_THAT(std::vector(log.tail.begin(), log.tail.begin() + 4),
              ElementsAre("Reading files finished; read a total of 100000 files",
                          "#### Statistics:", "Found a total of 100000 entries",
                          "Found a total of 10 groups"));
  EXPECT_THAT(std::vector(log.tail.begin() + 4, log.tail.begin() + 4 + kGroups),
              UnorderedElementsAreArray(group_lines));
  EXPECT_EQ(log.tail[4 + kGroups], "#### Writing files:");
  std::vector<std::string> writing;
  for (std::size_t i = 5 + kGroups; i + 1 < log.tail.size(); i += 2) {
    writing.push_back(log.tail[i]);
    EXPECT_EQ(log.tail[i + 1], "    Wrote 10000 entries");
  }
  EXPECT_THAT(writing, UnorderedElementsAreArray(written));
  for (const auto& [name, bytes] : expected_outputs)
    EXPECT_EQ(read_file(dir_.path() / name), bytes) << name;
  EXPECT_EQ(entries(dir_.path()).size(), kFiles + kGroups);
}

// File names that are no valid UTF-8 or hold a line break: each file is read
// under its raw name. The log shows an invalid byte as U+FFFD; a line break
// in a name breaks the log line.
struct AwkwardNamesCase {
  const char* name;  // the tool, for the test's name
  const char* binary;
  std::map<std::string, std::string> inputs;
  std::vector<std::vector<std::string>> blocks;  // one per file read, in any order
  std::vector<std::string> tail;
  // The files written, as each reading order gives them.
  std::vector<std::map<std::string, std::string>> outputs;
};

void PrintTo(const AwkwardNamesCase& test, std::ostream* out) {
  *out << test.name;
}

class FaultEndToEndAwkwardNamesTest : public FaultEndToEndTest,
                                      public ::testing::WithParamInterface<AwkwardNamesCase> {};

TEST_P(FaultEndToEndAwkwardNamesTest, NamesWithInvalidUtf8OrLineBreaks) {
  const AwkwardNamesCase& test = GetParam();
  for (const auto& [name, bytes] : test.inputs)
    dir_.write(name, bytes);

  const RunResult result = run(test.binary);
  expect_completed_run(result, test.binary, test.blocks, test.tail);
  std::vector<std::map<std::string, std::string>> expected;
  for (const auto& outputs : test.outputs) {
    expected.push_back(test.inputs);
    expected.back().insert(outputs.begin(), outputs.end());
  }
  EXPECT_THAT(expected, ::testing::Contains(entries(dir_.path())));
}

// Two files of one group, each with a record of its own.
const std::string kLodasInput =
    "BeraterNr=1;MandantenNr=2\r\n[Satzbeschreibung]\r\n10;u;\r\n[Bewegungsdaten]\r\n10;x\r\n";
const std::string kSecondLodasInput =
    "* zweite\r\nBeraterNr=1;MandantenNr=2\r\n[Satzbeschreibung]\r\n10;u;\r\n[Bewegungsdaten]\r\n"
    "10;y\r\n";

INSTANTIATE_TEST_SUITE_P(
    BothTools, FaultEndToEndAwkwardNamesTest,
    ::testing::Values(
        AwkwardNamesCase{
            "Agenda",
            kAgenda,
            {{"Fehlzeiten_1_11_2023_\xFF.csv", "1;a;;;\n"},
             {"Fehlzeiten_2_11_2023.csv\n.csv", "2;b;;;\n"}},
            {{"Reading file Fehlzeiten_1_11_2023_\xEF\xBF\xBD.csv",
              "    Error while reading file, skipping it: Abrechnungszeitraum not found"},
             {"Reading file Fehlzeiten_2_11_2023.csv", ".csv", "    Found 1 entries"}},
            {"Reading files finished; read a total of 2 files",
             "#### Statistics:", "Found a total of 1 entries", "Found a total of 1 groups",
             "    Group Mandantennummer: 2; Abrechnungszeitraum: 11_2023: found a total of 1 "
             "entries",
             "#### Writing files:", "Writing to file Fehlzeiten_Zusammenfassung_2_11_2023.csv",
             "    Wrote 1 entries", finished(1, 1)},
            {{{"Fehlzeiten_Zusammenfassung_2_11_2023.csv", "2;b;;;\r\n"}}}},
        AwkwardNamesCase{
            "Lodas",
            kLodas,
            {{"lohn_\xFF.txt", kLodasInput}, {"lohn\r\n.txt", kSecondLodasInput}},
            {{"Reading file lohn_\xEF\xBF\xBD.txt", "    Found 1 entries"},
             {"Reading file lohn\r", ".txt", "    Found 1 entries"}},
            {"Reading files finished; read a total of 2 files",
             "#### Statistics:", "Found a total of 2 entries", "Found a total of 1 groups",
             "    Group Beraternummer: 1; Mandantennummer: 2: found a total of 2 entries",
             "#### Writing files:", "Writing to file Zusammenfassung_1_2.txt",
             "    Wrote 2 entries", finished(1, 0)},
            {{{"Zusammenfassung_1_2.txt",
               "[Satzbeschreibung]\r\n10;u;\r\n[Bewegungsdaten]\r\n10;x\r\n10;y\r\n"}},
             {{"Zusammenfassung_1_2.txt",
               "[Satzbeschreibung]\r\n10;u;\r\n[Bewegungsdaten]\r\n10;y\r\n10;x\r\n"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A signal in the middle of a run

class FaultEndToEndSignalTest : public FaultEndToEndTest,
                                public ::testing::WithParamInterface<int> {};

// The converter runs with its console on a one-page pipe that the test reads
// until the third output is begun, so it is stopped by a full console in the
// middle of writing; then the signal comes. Every output's name holds either
// the complete file of the run before or the complete new one, never a part:
// only the temporary file of the output being written may be left. The next
// run leaves that leftover as it is, a file it did not make, and writes
// every output complete beside it.
TEST_P(FaultEndToEndSignalTest, EveryOutputNameHoldsACompleteFile) {
  constexpr std::size_t kGroups = 200;
  std::map<std::string, std::string> complete;  // output name -> its whole contents
  std::map<std::string, std::string> former;    // output name -> the run before's
  for (std::size_t group = 0; group < kGroups; ++group) {
    std::string input, output;
    for (int line = 0; line < 100; ++line) {
      const std::string text = std::to_string(group) + ";Zeile;" + std::to_string(line) + ";;";
      input += text + "\n";
      output += text + "\r\n";
    }
    const std::string id = std::to_string(group);
    dir_.write("Fehlzeiten_" + id + "_11_2023.csv", input);
    const std::string name = "Fehlzeiten_Zusammenfassung_" + id + "_11_2023.csv";
    complete[name] = output;
    former[name] = id + ";the run before;;;\r\n";
    dir_.write(name, former[name]);
  }

  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  ::fcntl(console[0], F_SETPIPE_SZ, 4096);
  const fs::path err_path = dir_.path().parent_path() / (dir_.path().filename().string() + ".err");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(console[1], STDOUT_FILENO);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
    ::execl(kAgenda, kAgenda, nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(console[1]);
  std::string out;
  const auto read_some = [&] {
    char buffer[512];
    const ssize_t got = ::read(console[0], buffer, sizeof buffer);
    if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
    return got > 0;
  };
  const auto begun = [&] {
    std::size_t count = 0;
    for (std::size_t at = out.find("Writing to file "); at != std::string::npos;
         at = out.find("Writing to file ", at + 1))
      ++count;
    return count;
  };
  while (begun() < 3 && read_some()) {
  }
  ASSERT_EQ(::kill(child, GetParam()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  while (read_some()) {
  }
  ::close(console[0]);

  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), GetParam());
  EXPECT_EQ(read_file(err_path), "");
  fs::remove(err_path);
  // log.txt holds what the logger had written out when the signal came: the
  // console's lines up to some point.
  const std::string log = read_file(dir_.path() / "log.txt");
  EXPECT_TRUE(out.starts_with(log)) << "log.txt is no prefix of the console";

  std::vector<std::string> begun_outputs, finished_outputs;
  const auto lines = messages_of(out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("Writing to file ")) continue;
    begun_outputs.push_back(lines[i].substr(16));
    if (i + 1 < lines.size() && lines[i + 1] == "    Wrote 100 entries") {
      finished_outputs.push_back(begun_outputs.back());
    }
  }
  ASSERT_GE(begun_outputs.size(), 3u);
  EXPECT_LT(begun_outputs.size(), kGroups) << "the run was not stopped in the middle";
  std::size_t temporary = 0;
  for (const auto& [name, bytes] : entries(dir_.path())) {
    if (name.ends_with(".tmp")) {
      ++temporary;
      const std::string output = name.substr(0, name.size() - 4) + ".csv";
      EXPECT_EQ(output, begun_outputs.back()) << "only the output being written may be unfinished";
      EXPECT_TRUE(complete.at(output).starts_with(bytes)) << name << " holds other bytes";
      continue;
    }
    if (!name.starts_with("Fehlzeiten_Zusammenfassung_")) {
      EXPECT_TRUE(name.starts_with("Fehlzeiten_")) << name;
      continue;
    }
    if (bytes == former.at(name)) continue;
    EXPECT_EQ(bytes, complete.at(name)) << name << " is neither the former nor the new file";
    EXPECT_TRUE(std::find(begun_outputs.begin(), begun_outputs.end(), name) != begun_outputs.end())
        << name << " written before it was announced";
  }
  EXPECT_LE(temporary, 1u);
  for (const auto& name : finished_outputs)
    EXPECT_EQ(read_file(dir_.path() / name), complete.at(name)) << name;

  std::map<std::string, std::string> leftovers;
  for (const auto& [name, bytes] : entries(dir_.path())) {
    if (name.ends_with(".tmp")) leftovers[name] = bytes;
  }
  const RunResult again = run(kAgenda);
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.err, "");
  const auto after = entries(dir_.path());
  for (const auto& [name, bytes] : leftovers)
    EXPECT_EQ(after.at(name), bytes) << name << " was touched";
  for (const auto& [name, bytes] : complete)
    EXPECT_EQ(after.at(name), bytes) << name;
  EXPECT_EQ(after.size(), 2 * kGroups + leftovers.size());  // inputs, outputs
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, FaultEndToEndSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

}  // namespace
