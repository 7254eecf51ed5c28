// Faults of the system, injected where a table says: both converters run
// their whole sequence (logger, reading, writing, error report) in a fresh
// directory on a `FaultPlatform`, and each case checks the exit status,
// standard error, the console, log.txt and every file left in the directory.
// The same table runs on Linux and under wine; the system's own messages for
// the injected errors come from the platform, so the expectations are the
// same on both.
//
// What only the real system shows (a full tmpfs, a file-size limit, signals,
// a read-only bind mount) is tested end to end in fault_e2e_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/app/entry.hpp"
#include "common/formats/agenda/converter.hpp"
#include "common/formats/datev_lodas/converter.hpp"
#include "converter_log.hpp"
#include "fault_platform.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::IoError;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using velmar::testing::Fault;
using velmar::testing::FaultPlatform;
using velmar::testing::io_error_of;
using velmar::testing::Operation;
using velmar::testing::SystemError;

enum class Tool { Agenda, Lodas };

// The tool the runs here are entries of.
constexpr common::Tool kTestTool{.name = "velmar_test", .summary = {}};

const std::string kAgendaInput = "Fehlzeiten_1_11_2023.csv";
const std::string kAgendaOutput = "Fehlzeiten_Zusammenfassung_1_11_2023.csv";
const std::string kAgendaTemporary = "Fehlzeiten_Zusammenfassung_1_11_2023.tmp";
const std::string kAgendaGroup = "    Group Mandantennummer: 1; Abrechnungszeitraum: 11_2023: ";
const std::string kLodasOutput = "Zusammenfassung_1_2.txt";
const std::string kLodasGroup = "    Group Beraternummer: 1; Mandantennummer: 2: ";

// The warning of a file whose reading failed with `error`.
std::string read_failure(SystemError error) {
  return "    Error while reading file, skipping it: " +
         io_error_of(error, Operation::Read).debug();
}

// The report on standard error of a run that failed with `error` in `operation`.
std::string failure_report(SystemError error, Operation operation) {
  return common::AppError(common::formats::FormatError::io_error(io_error_of(error, operation)))
      .report();
}

// A logger's report of its own failure, once per line it could not write.
std::string logger_report(std::string_view what, SystemError error, Operation operation) {
  return "Logger: " + std::string(what) + ": " + io_error_of(error, operation).display() + "\n";
}

// The walk's warning about the folder or entry at `path` (relative, with
// slashes) that failed with `error` in `operation`.
std::string skipping(std::string_view what, std::string_view path, SystemError error,
                     Operation operation) {
  return "Skipping " + std::string(what) + " " + fs::path(path).make_preferred().string() + ": " +
         io_error_of(error, operation).display();
}

// A client number that makes an import-file name of 268 bytes, one that
// no common file system takes, in an input name of 252 bytes, which they do.
const std::string kLongClient(230, '7');

std::string repeated(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += text;
  return out;
}

struct FaultCase {
  const char* name = "";  // what the run shows, for the test's name
  Tool tool = Tool::Agenda;
  std::map<std::string, std::string> inputs{};  // by path relative to the directory
  std::vector<Fault> faults{};
  // What other programs do meanwhile, set up on the platform before the run
  // (in the directory it runs in).
  std::function<void(FaultPlatform&, const fs::path&)> meanwhile{};
  int exit_status = 0;
  // The messages logged, the files' blocks (from "Reading file" to the next)
  // in any order.
  std::vector<std::string> head{};
  std::vector<std::vector<std::string>> files{};
  std::vector<std::string> tail{};
  // The walk's warnings ("Skipping folder ..."), in walk order, wherever
  // they stand among the files.
  std::vector<std::string> skipped{};
  std::string standard_error{};
  // Every file below the directory afterwards but log.txt; the inputs are
  // added to it.
  std::map<std::string, std::string> outputs{};
  // Where the messages can be seen: on the console and in log.txt alike, on
  // the console alone (no log.txt), or in log.txt alone (a line that did not
  // reach the console is written to log.txt all the same).
  enum class Seen { Everywhere, ConsoleOnly, FileOnly } seen = Seen::Everywhere;
};

void PrintTo(const FaultCase& test, std::ostream* out) {
  *out << test.name;
}

std::string banner(Tool tool) {
  return velmar::testing::banner(tool == Tool::Agenda ? "Agenda" : "LODAS");
}

// The end of the log of a run that took no file: `files` read, `warnings`
// named.
std::vector<std::string> no_group_tail(std::size_t files, std::size_t warnings) {
  return {"Reading files finished; read a total of " + std::to_string(files) + " files",
          "#### Statistics:",
          "Found a total of 0 entries",
          "Found a total of 0 groups",
          "#### Writing files:",
          "    No files written, no entries found",
          velmar::testing::finished(0, warnings)};
}

// The tail of a run that wrote one group of `entries` entries and logged
// `warnings` warnings.
std::vector<std::string> one_group_tail(Tool tool, std::size_t files, std::size_t entries,
                                        std::size_t warnings) {
  const bool agenda = tool == Tool::Agenda;
  const std::string count = std::to_string(entries);
  return {"Reading files finished; read a total of " + std::to_string(files) + " files",
          "#### Statistics:",
          "Found a total of " + count + " entries",
          "Found a total of 1 groups",
          (agenda ? kAgendaGroup : kLodasGroup) + "found a total of " + count + " entries",
          "#### Writing files:",
          "Writing to file " + (agenda ? kAgendaOutput : kLodasOutput),
          "    Wrote " + count + " entries",
          velmar::testing::finished(1, warnings)};
}

class FaultTableTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  // Runs the tool's whole sequence in the directory, as its `main` would.
  int run(Tool tool, FaultPlatform& platform) {
    const velmar::testing::ScopedChdir inside(dir_.path());
    return common::run_process(platform, kTestTool, {}, [tool](auto& on) {
      return tool == Tool::Agenda
                 ? common::run_conversion<common::formats::agenda::Agenda>(on, "test", "Agenda")
                 : common::run_conversion<common::formats::datev_lodas::DatevLodas>(on, "test",
                                                                                    "LODAS");
    });
  }

  velmar::testing::TempDir dir_;
};

TEST_P(FaultTableTest, RunReportsTheFaultAndKeepsWhatItMust) {
  const FaultCase& test = GetParam();
  for (const auto& [name, bytes] : test.inputs)
    dir_.write(name, bytes);
  FaultPlatform platform(test.faults);
  if (test.meanwhile) test.meanwhile(platform, dir_.path());

  EXPECT_EQ(run(test.tool, platform), test.exit_status);

  EXPECT_EQ(platform.standard_error(), test.standard_error);
  const auto console = velmar::testing::messages_of(platform.standard_output());
  const fs::path log_file = dir_.path() / "log.txt";
  const bool has_log = fs::exists(log_file);
  EXPECT_EQ(has_log, test.seen != FaultCase::Seen::ConsoleOnly);
  const auto logged = has_log ? velmar::testing::messages_of(velmar::testing::read_file(log_file))
                              : std::vector<std::string>{};
  if (test.seen == FaultCase::Seen::Everywhere) {
    EXPECT_EQ(logged, console);
  }
  if (test.seen == FaultCase::Seen::FileOnly) {
    EXPECT_THAT(console, ::testing::IsEmpty());
  }
  {
    std::vector<std::string> skipped;
    std::vector<std::string> rest;
    for (const std::string& message : test.seen == FaultCase::Seen::ConsoleOnly ? console : logged)
      (message.starts_with("Skipping ") ? skipped : rest).push_back(message);
    EXPECT_THAT(skipped, ElementsAreArray(test.skipped));
    const auto log = velmar::testing::cut_log(rest);
    std::vector<std::string> head = {banner(test.tool), "#### Reading files:"};
    head.insert(head.end(), test.head.begin(), test.head.end());
    EXPECT_THAT(log.head, ElementsAreArray(head));
    EXPECT_THAT(log.files, UnorderedElementsAreArray(test.files));
    EXPECT_THAT(log.tail, ElementsAreArray(test.tail));
  }

  // Paths in the platform's separators, as the walk names them.
  auto expected = test.outputs;
  for (const auto& [name, bytes] : test.inputs)
    expected.emplace(fs::path(name).make_preferred().string(), bytes);
  EXPECT_EQ(velmar::testing::files_below(dir_.path()), expected);
}

// Two groups whose import files differ in letter case alone, in a folder
// that ignores case (every folder on Windows): the run ends before anything
// is written, naming both. Where the folder tells case apart, both are
// written.
TEST_F(FaultTableTest, ImportFilesWhoseNamesDifferInCaseAloneNeverOverwriteEachOther) {
  const std::string upper = "Fehlzeiten_Zusammenfassung_ABC_11_2023.csv";
  const std::string lower = "Fehlzeiten_Zusammenfassung_abc_11_2023.csv";
  // In folders of their own: on Windows the inputs' names collide too.
  const std::map<std::string, std::string> inputs = {
      {fs::path("a/Fehlzeiten_ABC_11_2023.csv").make_preferred().string(), "1;gross;;;\n"},
      {fs::path("b/Fehlzeiten_abc_11_2023.csv").make_preferred().string(), "1;klein;;;\n"}};
  for (const bool ignoring_case : {true, false}) {
    SCOPED_TRACE(ignoring_case ? "ignoring case" : "telling case apart");
#ifdef _WIN32
    if (!ignoring_case) continue;
#endif
    velmar::testing::TempDir dir;
    for (const auto& [name, bytes] : inputs)
      dir.write(name, bytes);
    FaultPlatform platform;
    platform.set_ignores_case(ignoring_case);
    const velmar::testing::ScopedChdir inside(dir.path());
    const int status = common::run_process(platform, kTestTool, {}, [](auto& on) {
      return common::run_conversion<common::formats::agenda::Agenda>(on, "test", "Agenda");
    });
    const auto console = velmar::testing::messages_of(platform.standard_output());
    ASSERT_FALSE(console.empty());
    auto expected = inputs;
    if (ignoring_case) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(platform.standard_error(),
                common::AppError(common::formats::FormatError::io_error(IoError::custom(
                                     IoError::Kind::AlreadyExists,
                                     "the import files " + upper + " and " + lower +
                                         " would be one file in this folder, whose names "
                                         "ignore letter case")))
                    .report());
      EXPECT_EQ(console.back(), "#### Writing files:");
    } else {
      EXPECT_EQ(status, 0);
      expected.emplace(upper, "1;gross;;;\r\n");
      expected.emplace(lower, "1;klein;;;\r\n");
    }
    EXPECT_EQ(velmar::testing::files_below(dir.path()), expected);
  }
}

// The same, asking the system whether the folder ignores case: Windows
// always does, a Linux temporary folder does not.
TEST_F(FaultTableTest, TheSystemSaysWhetherTheFolderIgnoresCase) {
  FaultPlatform platform;
#ifdef _WIN32
  EXPECT_TRUE(platform.ignores_case(dir_.path()));
#else
  dir_.write("log.txt", "");
  EXPECT_FALSE(platform.ignores_case(dir_.path()));
#endif
}

// An Agenda export of more than one piece (4 MiB), one data line in each
// of its 110,000 lines.
const std::string kLargeExport =
    repeated("1;Urlaub;01.11.2023;8,0;genehmigt durch Frau M.\n", 110'000);

// Its one row is described, so that the run names nothing about its lines.
const std::string kLodasFile =
    "BeraterNr=1;MandantenNr=2\n[Satzbeschreibung]\nda\n[Bewegungsdaten]\nda\n";
const std::string kLodasOutputBytes = "[Satzbeschreibung]\r\nda\r\n[Bewegungsdaten]\r\nda\n";

INSTANTIATE_TEST_SUITE_P(
    BothTools, FaultTableTest,
    ::testing::Values(
        // A file removed, or replaced by a directory, between the walk and
        // the read. The Agenda converter reports a read failure, then the
        // driver does.
        FaultCase{
            .name = "AgendaFileVanishingOrADirectoryIsReportedTwiceAndSkipped",
            .tool = Tool::Agenda,
            .inputs = {{"Vanishing_1_11_2023.csv", "1;weg;;;\n"},
                       {"Directory_1_11_2023.csv", "1;weg;;;\n"},
                       {kAgendaInput, "1;da;;;\n"}},
            .faults = {{"Vanishing_1_11_2023.csv", Operation::OpenForReading,
                        SystemError::NotFound},
                       {"Directory_1_11_2023.csv", Operation::Read, SystemError::IsADirectory}},
            .exit_status = 0,
            .files = {{"Reading file Vanishing_1_11_2023.csv", read_failure(SystemError::NotFound),
                       read_failure(SystemError::NotFound)},
                      {"Reading file Directory_1_11_2023.csv",
                       read_failure(SystemError::IsADirectory),
                       read_failure(SystemError::IsADirectory)},
                      {"Reading file " + kAgendaInput, "    Found 1 entries"}},
            .tail = one_group_tail(Tool::Agenda, 3, 1, 4),
            .outputs = {{kAgendaOutput, "1;da;;;\r\n"}}},
        FaultCase{
            .name = "LodasFileVanishingOrADirectoryIsReportedOnceAndSkipped",
            .tool = Tool::Lodas,
            .inputs = {{"Vanishing_a.txt", kLodasFile},
                       {"Directory_b.txt", kLodasFile},
                       {"lohn.txt", kLodasFile}},
            .faults = {{"Vanishing_a.txt", Operation::OpenForReading, SystemError::NotFound},
                       {"Directory_b.txt", Operation::Read, SystemError::IsADirectory}},
            .exit_status = 0,
            .files = {{"Reading file Vanishing_a.txt", read_failure(SystemError::NotFound)},
                      {"Reading file Directory_b.txt", read_failure(SystemError::IsADirectory)},
                      {"Reading file lohn.txt", "    Found 1 entries"}},
            .tail = one_group_tail(Tool::Lodas, 3, 1, 2),
            .outputs = {{kLodasOutput, kLodasOutputBytes}}},
        // A read that fails in a later piece: the lines of the pieces before
        // it are given back, the file adds nothing.
        FaultCase{.name = "ReadErrorInALaterPieceDropsTheWholeFile",
                  .tool = Tool::Agenda,
                  .inputs = {{kAgendaInput, kLargeExport}},
                  .faults = {{kAgendaInput, Operation::Read, SystemError::InputOutput, 2}},
                  .exit_status = 0,
                  .files = {{"Reading file " + kAgendaInput, read_failure(SystemError::InputOutput),
                             read_failure(SystemError::InputOutput)}},
                  .tail = no_group_tail(1, 2)},
        // The output cannot be written: the run ends with the error report,
        // the temporary file is gone and the former output stays.
        FaultCase{.name = "DiskFullPartWayThroughAWriteKeepsTheFormerOutput",
                  .tool = Tool::Agenda,
                  .inputs = {{kAgendaInput, "1;neu;;;\n"}, {kAgendaOutput, "1;alt;;;\r\n"}},
                  .faults = {{kAgendaTemporary, Operation::Write, SystemError::StorageFull, 1, 4}},
                  .exit_status = 1,
                  .files = {{"Reading file " + kAgendaInput, "    Found 1 entries"}},
                  .tail = {"Reading files finished; read a total of 1 files",
                           "#### Statistics:", "Found a total of 1 entries",
                           "Found a total of 1 groups", kAgendaGroup + "found a total of 1 entries",
                           "#### Writing files:", "Writing to file " + kAgendaOutput,
                           "    File already exists, overwriting it"},
                  .standard_error = failure_report(SystemError::StorageFull, Operation::Write)},
        // In the middle of a larger output: its second write fails.
        FaultCase{
            .name = "FileTooLargeInTheMiddleOfTheOutputLeavesNoPartOfIt",
            .tool = Tool::Lodas,
            .inputs = {{"a.txt",
                        "BeraterNr=1;MandantenNr=2\n[Satzbeschreibung]\n1;x\n[Bewegungsdaten]\n" +
                            repeated("1;01/10/2026;80,42;01;100;00007;\n", 4'000)}},
            .faults = {{"Zusammenfassung_1_2.tmp", Operation::Write, SystemError::FileTooLarge, 2}},
            .exit_status = 1,
            .files = {{"Reading file a.txt", "    Found 4000 entries"}},
            .tail = {"Reading files finished; read a total of 1 files",
                     "#### Statistics:", "Found a total of 4000 entries",
                     "Found a total of 1 groups", kLodasGroup + "found a total of 4000 entries",
                     "#### Writing files:", "Writing to file " + kLodasOutput},
            .standard_error = failure_report(SystemError::FileTooLarge, Operation::Write)},
        FaultCase{
            .name = "RenameOverTheOutputFailsAndTheTemporaryFileIsRemoved",
            .tool = Tool::Agenda,
            .inputs = {{kAgendaInput, "1;neu;;;\n"}},
            .faults = {{kAgendaOutput, Operation::RenameReplacing, SystemError::PermissionDenied}},
            .exit_status = 1,
            .files = {{"Reading file " + kAgendaInput, "    Found 1 entries"}},
            .tail = {"Reading files finished; read a total of 1 files",
                     "#### Statistics:", "Found a total of 1 entries", "Found a total of 1 groups",
                     kAgendaGroup + "found a total of 1 entries",
                     "#### Writing files:", "Writing to file " + kAgendaOutput},
            .standard_error = failure_report(SystemError::PermissionDenied,
                                             Operation::RenameReplacing)},
        // A listing that fails ends the folder's walk there, and names it.
        FaultCase{.name = "ListingErrorEndsTheFoldersWalkAndNamesIt",
                  .tool = Tool::Agenda,
                  .inputs = {{kAgendaInput, "1;da;;;\n"},
                             {"sub/Fehlzeiten_1_11_2023.csv", "1;unten;;;\n"}},
                  .faults = {{"sub", Operation::ListDirectory, SystemError::InputOutput}},
                  .exit_status = 0,
                  .files = {{"Reading file " + kAgendaInput, "    Found 1 entries"}},
                  .tail = one_group_tail(Tool::Agenda, 1, 1, 1),
                  .skipped = {skipping("folder", "sub", SystemError::InputOutput,
                                       Operation::ListDirectory)},
                  .outputs = {{kAgendaOutput, "1;da;;;\r\n"}}},
        // A folder that cannot be opened is named with its path, and the
        // walk goes on without what it holds.
        FaultCase{.name = "UnreadableSubfolderIsNamedAndTheRestIsRead",
                  .tool = Tool::Agenda,
                  .inputs = {{kAgendaInput, "1;da;;;\n"},
                             {"sub/locked/Fehlzeiten_1_11_2023.csv", "1;unten;;;\n"},
                             {"sub/locked/deeper/Fehlzeiten_1_11_2023.csv", "1;unten;;;\n"}},
                  .faults = {{"locked", Operation::OpenDirectory, SystemError::PermissionDenied}},
                  .exit_status = 0,
                  .files = {{"Reading file " + kAgendaInput, "    Found 1 entries"}},
                  .tail = one_group_tail(Tool::Agenda, 1, 1, 1),
                  .skipped = {skipping("folder", "sub/locked", SystemError::PermissionDenied,
                                       Operation::OpenDirectory)},
                  .outputs = {{kAgendaOutput, "1;da;;;\r\n"}}},
        FaultCase{.name = "EntryWhoseTypeCannotBeReadIsNamed",
                  .tool = Tool::Agenda,
                  .inputs = {{kAgendaInput, "1;da;;;\n"}, {"Fehlzeiten_2_11_2023.csv", "2;x;;;\n"}},
                  .faults = {{"Fehlzeiten_2_11_2023.csv", Operation::EntryType,
                              SystemError::InputOutput}},
                  .exit_status = 0,
                  .files = {{"Reading file " + kAgendaInput, "    Found 1 entries"}},
                  .tail = one_group_tail(Tool::Agenda, 1, 1, 1),
                  .skipped = {skipping("entry", "Fehlzeiten_2_11_2023.csv",
                                       SystemError::InputOutput, Operation::EntryType)},
                  .outputs = {{kAgendaOutput, "1;da;;;\r\n"}}},
        // The working folder cannot be listed: the run ends before its
        // reading does, and the output of an earlier run stays.
        FaultCase{.name = "UnreadableWorkingFolderEndsTheRunAndNothingIsWritten",
                  .tool = Tool::Agenda,
                  .inputs = {{kAgendaInput, "1;neu;;;\n"}, {kAgendaOutput, "1;alt;;;\r\n"}},
                  .faults = {{"", Operation::OpenDirectory, SystemError::PermissionDenied}},
                  .exit_status = 1,
                  .standard_error = failure_report(SystemError::PermissionDenied,
                                                   Operation::OpenDirectory)},
        // Out of file handles for a folder, and then for a file: the walk
        // closes the folders it holds, opens them again where it needs them,
        // and every file is read.
        FaultCase{.name = "OutOfHandlesTheWalkClosesItsFoldersAndReadsEveryFile",
                  .tool = Tool::Lodas,
                  .inputs = {{"a/a.txt", "x\n"}, {"a/b/b.txt", "x\n"}, {"a/b/c/c.txt", kLodasFile}},
                  .faults = {{"c", Operation::OpenDirectory, SystemError::TooManyOpenFiles},
                             {"c.txt", Operation::OpenForReading, SystemError::TooManyOpenFiles}},
                  .exit_status = 0,
                  .files = {{"Reading file a.txt",
                             "    Error while reading file, skipping it: Beraternummer not found"},
                            {"Reading file b.txt",
                             "    Error while reading file, skipping it: Beraternummer not found"},
                            {"Reading file c.txt", "    Found 1 entries"}},
                  .tail = one_group_tail(Tool::Lodas, 3, 1, 2),
                  .outputs = {{kLodasOutput, kLodasOutputBytes}}},
        // With no handle to be had even then, the run ends; nothing is
        // skipped without a word.
        FaultCase{.name = "OutOfHandlesWithNothingToCloseEndsTheRun",
                  .tool = Tool::Lodas,
                  .inputs = {{"sub/lohn.txt", kLodasFile}},
                  .faults = {{"sub", Operation::OpenDirectory, SystemError::TooManyOpenFiles, 0}},
                  .exit_status = 1,
                  .standard_error = failure_report(SystemError::TooManyOpenFiles,
                                                   Operation::OpenDirectory)},
        // A name longer than the file system takes costs its group alone.
        FaultCase{.name = "OverlongImportFileNameCostsItsGroupAlone",
                  .tool = Tool::Agenda,
                  .inputs = {{kAgendaInput, "1;da;;;\n"},
                             {"Fehlzeiten_" + kLongClient + "_11_2023.csv", "1;lang;;;\n"}},
                  .exit_status = 0,
                  .files = {{"Reading file " + kAgendaInput, "    Found 1 entries"},
                            {"Reading file Fehlzeiten_" + kLongClient + "_11_2023.csv",
                             "    Error while reading file, skipping it: The import file's name "
                             "would be too long: Fehlzeiten_Zusammenfassung_" +
                                 kLongClient + "_11_2023.csv"}},
                  .tail = one_group_tail(Tool::Agenda, 2, 1, 1),
                  .outputs = {{kAgendaOutput, "1;da;;;\r\n"}}},
        FaultCase{.name = "WorkingDirectoryUnknownEndsTheRun",
                  .tool = Tool::Lodas,
                  .inputs = {{"lohn.txt", kLodasFile}},
                  .faults = {{"", Operation::CurrentDirectory, SystemError::PermissionDenied}},
                  .exit_status = 1,
                  .standard_error = failure_report(SystemError::PermissionDenied,
                                                   Operation::CurrentDirectory)},
        // The log file cannot be made: every line says so on standard
        // error, and the run goes on.
        FaultCase{.name = "LogFileThatCannotBeCreatedIsReportedPerLine",
                  .tool = Tool::Lodas,
                  .inputs = {{"lohn.txt", kLodasFile}},
                  .faults = {{"log.txt", Operation::Create, SystemError::PermissionDenied, 0}},
                  .exit_status = 0,
                  .files = {{"Reading file lohn.txt", "    Found 1 entries"}},
                  .tail = one_group_tail(Tool::Lodas, 1, 1, 0),
                  .standard_error = repeated(logger_report("cannot open log file log.txt",
                                                           SystemError::PermissionDenied,
                                                           Operation::Create),
                                             13),
                  .outputs = {{kLodasOutput, kLodasOutputBytes}},
                  .seen = FaultCase::Seen::ConsoleOnly},
        // A console that is gone: the run goes on, writes its outputs and
        // keeps every line in log.txt.
        FaultCase{.name = "ConsoleGoneIsReportedPerLineAndTheRunCompletes",
                  .tool = Tool::Lodas,
                  .inputs = {{"lohn.txt", kLodasFile}},
                  .faults = {{"", Operation::StandardOutput, SystemError::BrokenPipe, 0}},
                  .exit_status = 0,
                  .files = {{"Reading file lohn.txt", "    Found 1 entries"}},
                  .tail = one_group_tail(Tool::Lodas, 1, 1, 0),
                  .standard_error = repeated(logger_report("cannot write to standard output",
                                                           SystemError::BrokenPipe,
                                                           Operation::StandardOutput),
                                             13),
                  .outputs = {{kLodasOutput, kLodasOutputBytes}},
                  .seen = FaultCase::Seen::FileOnly}),
    [](const auto& info) { return std::string(info.param.name); });

const std::string kChangedWhileRead =
    "    Error while reading file, skipping it: The file changed while it was read; run again "
    "once the program writing it has finished";

// Another program runs `change` on the file `name` in the run's directory
// just before the `when`-th `operation` on it.
template <typename Change>
std::function<void(FaultPlatform&, const fs::path&)> changing(Operation operation, std::string name,
                                                              std::size_t when, Change change) {
  return [=](FaultPlatform& platform, const fs::path& dir) {
    platform.before(
        operation, name, [=] { change(dir / name); }, when);
  };
}

// A file that changed while it was read adds nothing, and the rest of its
// group is written as if it had not been there; the file is counted as read.
INSTANTIATE_TEST_SUITE_P(
    ChangedWhileRead, FaultTableTest,
    ::testing::Values(
        // Its time changed between two of its pieces: what its first piece
        // gave is given back.
        FaultCase{.name = "AgendaExportWhoseTimeChangedBetweenItsPiecesIsNotMerged",
                  .tool = Tool::Agenda,
                  .inputs = {{kAgendaInput, kLargeExport}, {"Nachtrag_1_11_2023.csv", "1;da;;;\n"}},
                  .meanwhile = changing(Operation::Read, kAgendaInput, 2,
                                        [](const fs::path& path) {
                                          EXPECT_TRUE(
                                              velmar::testing::set_modified_an_hour_earlier(path));
                                        }),
                  .exit_status = 0,
                  .files = {{"Reading file " + kAgendaInput, kChangedWhileRead},
                            {"Reading file Nachtrag_1_11_2023.csv", "    Found 1 entries"}},
                  .tail = one_group_tail(Tool::Agenda, 2, 1, 1),
                  .outputs = {{kAgendaOutput, "1;da;;;\r\n"}}},
        // A file system whose size of the file is not its bytes.
        FaultCase{.name = "LodasFileGivingFewerBytesThanItsSizeIsNotMerged",
                  .tool = Tool::Lodas,
                  .inputs = {{"a.txt", kLodasFile}, {"b.txt", kLodasFile + "da\n"}},
                  .meanwhile =
                      [](FaultPlatform& platform, const fs::path&) {
                        platform.serve_size("b.txt", kLodasFile.size() + 10);
                      },
                  .exit_status = 0,
                  .files = {{"Reading file a.txt", "    Found 1 entries"},
                            {"Reading file b.txt", kChangedWhileRead}},
                  .tail = one_group_tail(Tool::Lodas, 2, 1, 1),
                  .outputs = {{kLodasOutput, kLodasOutputBytes}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An export that its program writes on while the run reads it: paused in
// the middle of a line ("...;1" of "...;12,50") when the run opened it. On
// Windows the program cannot write into the file then (the run does not
// share writing), and the file is merged as it was opened; elsewhere the
// run finds it changed at its end and merges nothing of it.
#ifdef _WIN32
constexpr bool kWriterGetsIn = false;
#else
constexpr bool kWriterGetsIn = true;
#endif

std::vector<FaultCase> written_on_while_read() {
  const std::string cut = "1501;Frueh;01.11.2023;Schicht;1";
  const auto write_on = [](std::string bytes) {
    return [bytes](const fs::path& path) {
      EXPECT_EQ(velmar::testing::append_to_file(path, bytes), kWriterGetsIn);
    };
  };
  const std::string agenda_export = kLargeExport + cut;
  std::vector<FaultCase> cases{
      FaultCase{.name = "AgendaExportWrittenOnBetweenItsPieces",
                .tool = Tool::Agenda,
                .inputs = {{kAgendaInput, agenda_export}},
                .meanwhile = changing(Operation::Read, kAgendaInput, 2, write_on("2,50\n")),
                .exit_status = 0},
      FaultCase{.name = "LodasFileWrittenOnBeforeItsFirstRead",
                .tool = Tool::Lodas,
                .inputs = {{"a.txt", kLodasFile + "da;1"}},
                .meanwhile = changing(Operation::Read, "a.txt", 1, write_on("2,50\n")),
                .exit_status = 0}};
  if (kWriterGetsIn) {
    cases[0].files = {{"Reading file " + kAgendaInput, kChangedWhileRead}};
    cases[0].tail = no_group_tail(1, 1);
    cases[1].files = {{"Reading file a.txt", kChangedWhileRead}};
    cases[1].tail = no_group_tail(1, 1);
    // The inputs as the writer left them.
    cases[0].outputs = {{kAgendaInput, agenda_export + "2,50\n"}};
    cases[1].outputs = {{"a.txt", kLodasFile + "da;12,50\n"}};
  } else {
    cases[0].files = {{"Reading file " + kAgendaInput, "    Found 110001 entries"}};
    cases[0].tail = one_group_tail(Tool::Agenda, 1, 110'001, 0);
    cases[0].outputs = {
        {kAgendaOutput,
         repeated("1;Urlaub;01.11.2023;8,0;genehmigt durch Frau M.\r\n", 110'000) + cut + "\r\n"}};
    // The entries counted are the section's line feeds: the cut line has none.
    cases[1].files = {{"Reading file a.txt", "    Found 1 entries"}};
    cases[1].tail = one_group_tail(Tool::Lodas, 1, 1, 0);
    cases[1].outputs = {{kLodasOutput, kLodasOutputBytes + "da;1"}};
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(WrittenOnWhileRead, FaultTableTest,
                         ::testing::ValuesIn(written_on_while_read()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
