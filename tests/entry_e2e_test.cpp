// End-to-end tests of how a run starts and ends, with both real binaries in
// fresh temporary folders: the command line, one run per folder, log.txt
// never written through a name planted in the folder, and a console that
// cannot be written.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/app/version.hpp"
#include "converter_log.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velmar::testing::files_below;
using velmar::testing::finished;
using velmar::testing::messages_of;
using velmar::testing::read_file;
using velmar::testing::RunOptions;
using velmar::testing::RunResult;
using velmar::testing::TempDir;

struct Tool {
  const char* binary;
  std::string name;
  std::string banner;
  std::string input_name;  // one input file's name
  std::string input;       // its bytes: one entry of one group
  std::string output;      // the import file it gives
};

void PrintTo(const Tool& tool, std::ostream* out) {
  *out << tool.name;
}

const Tool kAgenda{VELMAR_AGENDA_BINARY,
                   "velmar_converter_agenda",
                   velmar::testing::banner("Agenda"),
                   "Fehlzeiten_1_11_2023.csv",
                   "1;a;;;\n",
                   "Fehlzeiten_Zusammenfassung_1_11_2023.csv"};
const Tool kLodas{
    VELMAR_LODAS_BINARY,
    "velmar_converter_lodas",
    velmar::testing::banner("LODAS"),
    "lohn.txt",
    "BeraterNr=1;MandantenNr=2\r\n[Satzbeschreibung]\r\nda\r\n[Bewegungsdaten]\r\nda\r\n",
    "Zusammenfassung_1_2.txt"};

class EntryEndToEndTest : public ::testing::TestWithParam<Tool> {
 protected:
  RunResult run(const fs::path& directory, std::vector<std::string> arguments = {}) {
    return velmar::testing::run_program(GetParam().binary, directory,
                                        RunOptions{.arguments = std::move(arguments)});
  }
  // The messages of a run of the one input file that went through.
  std::vector<std::string> one_file_log() const {
    const Tool& tool = GetParam();
    const bool agenda = tool.name == kAgenda.name;
    return {tool.banner,
            "#### Reading files:",
            "Reading file " + tool.input_name,
            "    Found 1 entries",
            "Reading files finished; read a total of 1 files",
            "#### Statistics:",
            "Found a total of 1 entries",
            "Found a total of 1 groups",
            agenda ? "    Group Mandantennummer: 1; Abrechnungszeitraum: 11_2023: found a total "
                     "of 1 entries"
                   : "    Group Beraternummer: 1; Mandantennummer: 2: found a total of 1 entries",
            "#### Writing files:",
            "Writing to file " + tool.output,
            "    Wrote 1 entries",
            finished(1, 0)};
  }

  TempDir dir_;
};

// Each command line that asks for no run, or that the tool cannot use: the
// status, both streams, and not a byte read or written in the working
// folder or in the folder named.
TEST_P(EntryEndToEndTest, CommandLinesThatRunNothingTouchNothing) {
  const Tool& tool = GetParam();
  const std::string name = tool.name;
  const std::string try_help = "Try '" + name + " --help'.\n";
  dir_.write("Mappe/" + tool.input_name, tool.input);
  dir_.write(tool.input_name, tool.input);
  const auto before = files_below(dir_.path());
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;  // for status 2
  };
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"Mappe", "Mappe"},
       2,
       name + ": takes at most one argument, the folder to work in, but 2 were given\n"},
      {{"Mappe", "--help"},
       2,
       name + ": takes at most one argument, the folder to work in, but 2 were given\n"},
      {{"--bogus"}, 2, name + ": unknown option '--bogus'\n"},
      {{"-x"}, 2, name + ": unknown option '-x'\n"},
      {{"Fehlt"},
       2,
       name + ": cannot work in the folder 'Fehlt': No such file or directory (os error 2)\n"},
      {{"/?"},
       2,
       name + ": cannot work in the folder '/?': No such file or directory (os error 2)\n"},
      {{tool.input_name},
       2,
       name + ": '" + tool.input_name + "' is a file; give the folder it is in\n"},
      {{"Mappe/" + tool.input_name},
       2,
       name + ": 'Mappe/" + tool.input_name + "' is a file; give the folder it is in\n"},
      {{""}, 2, name + ": the folder to work in is an empty name\n"},
      {{"Mappe\n"},
       2,
       name + ": cannot work in the folder \"Mappe\\n\": No such file or directory (os error 2)\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.arguments));
    const RunResult result = run(dir_.path(), test.arguments);
    EXPECT_EQ(result.exit_status, test.status);
    if (test.status == 2) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, test.err + try_help);
    } else if (test.arguments.front() == "--version") {
      EXPECT_EQ(result.out, name + " " + std::string(common::PKG_VERSION) + "\n");
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_THAT(result.out, ::testing::StartsWith("Usage: " + name + " [FOLDER]\n"));
      EXPECT_THAT(result.out, ::testing::HasSubstr("'man " + name + "'"));
      EXPECT_THAT(result.out, ::testing::HasSubstr("2 for arguments it cannot use"));
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(files_below(dir_.path()), before);
  }
}

// A folder named on the command line, however it is written, is converted
// as a run started inside it would: the same log, the same import file, all
// of it in that folder and nothing where the tool was started.
TEST_P(EntryEndToEndTest, AFolderGivenIsConvertedAsIfTheRunStartedInIt) {
  const Tool& tool = GetParam();
  const std::string folder = "Lohn März 2023";
  const std::vector<std::string> spellings = {
      folder, "./" + folder + "/", (dir_.path() / folder).string(), "Mappe/../" + folder};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    const TempDir started;
    started.write(folder + "/" + tool.input_name, tool.input);
    fs::create_directory(started.path() / "Mappe");
    const fs::path argument =
        spelling.starts_with('/') ? started.path() / folder : fs::path(spelling);
    const RunResult result = run(started.path(), {argument.string()});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(velmar::testing::logged_lines(result, started.path() / folder), one_file_log());
    EXPECT_EQ(files_below(started.path()),
              (std::map<std::string, std::string>{
                  {folder + "/" + tool.input_name, tool.input},
                  {folder + "/" + tool.output, read_file(started.path() / folder / tool.output)},
                  {folder + "/log.txt", result.out}}));

    const TempDir inside;
    inside.write(tool.input_name, tool.input);
    const RunResult reference = run(inside.path());
    EXPECT_EQ(messages_of(reference.out), messages_of(result.out));
    EXPECT_EQ(read_file(inside.path() / tool.output),
              read_file(started.path() / folder / tool.output));
  }
}

// A second run in a folder where a run works ends at once with status 1 and
// touches nothing: the first run's log.txt keeps every line, and the first
// run ends as it would alone.
TEST_P(EntryEndToEndTest, ASecondRunInABusyFolderIsRefusedWithoutHarm) {
  const Tool& tool = GetParam();
  // Enough files that the console output outgrows the pipe: the first run
  // waits in a console write, holding the folder.
  constexpr int kFiles = 2000;
  // Each file with a record of its own, as copies and records read again
  // would be skipped with a warning.
  for (int i = 0; i < kFiles; ++i) {
    const std::string number = std::to_string(i);
    if (tool.name == kAgenda.name) {
      dir_.write("a/F" + number + "_1_11_2023.csv", number + ";a;;;\n");
    } else {
      dir_.write(
          "a/lohn" + number + ".txt",
          "BeraterNr=1;MandantenNr=2\r\n[Satzbeschreibung]\r\nda\r\n[Bewegungsdaten]\r\nda;" +
              number + "\r\n");
    }
  }
  velmar::testing::HeldRun first(tool.binary, dir_.path());
  ASSERT_TRUE(first.read_until("#### Reading files:\n"));
  const auto before = files_below(dir_.path() / "a");

  const RunResult second = run(dir_.path());
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: another run of the Velmar converters is working in this folder\n");
  EXPECT_EQ(files_below(dir_.path() / "a"), before);
  // A second name of the held log.txt (a backup made by hard links) does not
  // let a run push it aside: the lock is asked of the file first.
  fs::create_hard_link(dir_.path() / "log.txt", dir_.path() / "log-Sicherung.txt");
  const RunResult third = run(dir_.path());
  EXPECT_EQ(third.exit_status, 1);
  EXPECT_EQ(third.err, "Error: another run of the Velmar converters is working in this folder\n");
  fs::remove(dir_.path() / "log-Sicherung.txt");

  const RunResult done = first.finish();
  EXPECT_EQ(done.exit_status, 0);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(read_file(dir_.path() / "log.txt"), done.out);
  const auto lines = messages_of(done.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), tool.banner);
  EXPECT_EQ(lines.back(), finished(1, 0));
  auto names = velmar::testing::file_names(dir_.path());
  EXPECT_THAT(names, ElementsAre(tool.output, "log.txt"));
}

// Whatever stands under the name log.txt but a regular file of that one
// name is replaced by a new file; nothing outside the folder is written or
// made.
TEST_P(EntryEndToEndTest, LogTxtIsNeverWrittenThroughANamePlantedInTheFolder) {
  const Tool& tool = GetParam();
  struct Case {
    std::string name;
    void (*plant)(const fs::path& log, const fs::path& outside);
  };
  const Case cases[] = {
      {"a link to a file outside",
       [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside, log); }},
      {"a link to a name outside that does not exist yet",
       [](const fs::path& log, const fs::path& outside) {
         fs::create_symlink(outside.parent_path() / "new.txt", log);
       }},
      {"a second name of a file outside",
       [](const fs::path& log, const fs::path& outside) { fs::create_hard_link(outside, log); }},
      {"a FIFO", [](const fs::path& log, const fs::path&) { ::mkfifo(log.c_str(), 0600); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const TempDir dir, elsewhere;
    dir.write(tool.input_name, tool.input);
    const fs::path outside = elsewhere.write("lohn-2023.txt", "keep me");
    const fs::path log = dir.path() / "log.txt";
    test.plant(log, outside);
    const RunResult result = run(dir.path());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "new.txt"));
    struct stat info {};
    ASSERT_EQ(::lstat(log.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(velmar::testing::logged_lines(result, dir.path()), one_file_log());
  }
}

// A console that takes no line: each line is reported on standard error,
// and log.txt holds every line of the run all the same.
TEST_P(EntryEndToEndTest, ConsoleOnAFullDeviceLeavesLogTxtComplete) {
  const Tool& tool = GetParam();
  dir_.write(tool.input_name, tool.input);
  const RunResult result =
      velmar::testing::run_program(tool.binary, dir_.path(), RunOptions{.child_setup = [] {
                                     const int full = ::open("/dev/full", O_WRONLY);
                                     ::dup2(full, STDOUT_FILENO);
                                   }});
  EXPECT_EQ(result.exit_status, 0);
  const auto expected = one_file_log();
  std::string reports;
  for (std::size_t i = 0; i < expected.size(); ++i)
    reports += "Logger: cannot write to standard output: No space left on device (os error 28)\n";
  EXPECT_EQ(result.err, reports);
  EXPECT_EQ(velmar::testing::strip_time_stamps(read_file(dir_.path() / "log.txt")), expected);
}

INSTANTIATE_TEST_SUITE_P(BothTools, EntryEndToEndTest, ::testing::Values(kAgenda, kLodas),
                         [](const auto& info) {
                           return info.param.name == kAgenda.name ? "Agenda" : "Lodas";
                         });

}  // namespace
