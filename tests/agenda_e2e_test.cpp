// End-to-end tests: the real velmar_converter_agenda binary in fresh
// temporary directories, checked on its exit status, standard output and
// error, log.txt and every file it writes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "converter_log.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using velmar::testing::cut_log;
using velmar::testing::file_names;
using velmar::testing::finished;
using velmar::testing::kWindows1252Hint;
using velmar::testing::read_file;
using velmar::testing::RunLog;
using velmar::testing::RunOptions;
using velmar::testing::RunResult;
using velmar::testing::strip_time_stamps;
using velmar::testing::TempDir;

// The build has to define VELMAR_AGENDA_BINARY as a string literal, because it initialises a
// pointer to characters at compile time. It names the program that run() starts.
constexpr const char* kBinary = VELMAR_AGENDA_BINARY;
// Built once before main() and shared by the tests as the first line they expect in a log. The log
// checks compare whole lines, so a change to the banner text has to reach this helper as well.
const std::string kBanner = velmar::testing::banner("Agenda");

// GoogleTest builds a new fixture object for each test, so dir_ starts out empty and nothing one
// test writes can reach the next. A test fills dir_ with input files, calls run() on it, then
// compares the exit status, the error text, the log and the import files. Files have to be written
// before run(), and a second run() in the same test sees what the first one left behind.
class AgendaEndToEndTest : public ::testing::Test {
 protected:
  // The binary runs as a process of its own, so a crash or a failed allocation shows up as an exit
  // status rather than ending the tests. The child_setup option lets a test change descriptors,
  // signals or limits for that process alone, leaving the test process as it was.
  RunResult run(const RunOptions& options = {}) {
    return velmar::testing::run_program(kBinary, dir_.path(), options);
  }
  // Tests that close or break standard output don't use this: they read log.txt directly and strip
  // its time stamps, since the console side has nothing usable to offer there.
  std::vector<std::string> log_lines(const RunResult& result) {
    return velmar::testing::logged_lines(result, dir_.path());
  }
  // Takes a path relative to dir_, so "alt/name" works too. The comparisons are made on the raw
  // contents, which means line ends, title lines and a byte-order mark all count.
  std::string output(const std::string& name) { return read_file(dir_.path() / name); }

  TempDir dir_;
};

// One folder holds accepted, rejected, ignored and skipped files together, to show that a bad file
// costs only its own lines: the run still ends with status 0 and both groups are written.
TEST_F(AgendaEndToEndTest, ConvertsAFolderOfExports) {
  dir_.write("Fehlzeiten_048274_11_2023.csv",
             "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung\r\n"
             "1001;01.11.2023;Urlaub;8,00;ganzer Tag\r\n"
             "1002;06.11.2023;Krankheit;7,50;mit AU\r\n");
  // Client number and period match the file above, so both land in the group 048274 for 11_2023.
  // This one has no title line and ends its line in LF alone.
  dir_.write("Nachtrag/Fehlzeiten_048274_11_2023.csv", "1003;20.11.2023;Überstundenabbau;4,00;\n");
  dir_.write("Fehlzeiten_051120_12_2023.csv",
             "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung\n"
             "2001;13.12.2023;Urlaub;6,00;Teilzeit\nSumme: 6 Stunden\n");
  // There is no month 13, so the period is not recognised. The file is rejected although its line
  // is well formed.
  dir_.write("Fehlzeiten_051120_13_2023.csv", "2001;13.12.2023;Urlaub;6,00;\n");
  // A second word stands between the first underscore and the client number, and the number is not
  // found. A single word is accepted there, as Export_48274_11_2023.csv shows in a later test.
  dir_.write("Agenda_Export_051120_12_2023.csv", "2001;13.12.2023;Urlaub;6,00;\n");
  // The single byte E4 is "ä" in Windows-1252, but followed by "r" it is not valid UTF-8. The
  // whole file is refused and the log adds the hint about that encoding.
  dir_.write("Fehlzeiten_051120_11_2023.csv", "2001;13.11.2023;Urlaub;M\xE4rz\n");
  // Looks like the import file of an earlier run. If it were read, the group 999 would appear in
  // the statistics and its line would be counted.
  dir_.write("Fehlzeiten_Zusammenfassung_999_11_2023.csv", "9;not;read;;\n");
  dir_.write("Fehlzeiten_777_11_2023.CSV", "7;not;read;;\n");
  dir_.write("Fehlzeiten_777_11_2023.txt", "7;not;read;;\n");
  // The link has a valid export name and a readable target, so reading it would add a group 555
  // with two entries. No such group or log line is expected below.
  std::filesystem::create_symlink(dir_.path() / "Fehlzeiten_048274_11_2023.csv",
                                  dir_.path() / "Fehlzeiten_555_11_2023.csv");

  const RunResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const RunLog log = cut_log(log_lines(result));
  EXPECT_THAT(log.head, ElementsAre(kBanner, "#### Reading files:"));
  // The directory listing decides the order of the files, hence the unordered match. It is still
  // exact: a block for the 999 file, the .txt file or the link would fail it, so those three have
  // to be passed over silently, while the .CSV file is named.
  EXPECT_THAT(
      log.files,
      UnorderedElementsAre(
          ElementsAre("Reading file Fehlzeiten_048274_11_2023.csv", "    Found 2 entries"),
          ElementsAre("Reading file Fehlzeiten_048274_11_2023.csv", "    Found 1 entries"),
          ElementsAre("Reading file Fehlzeiten_051120_12_2023.csv",
                      "    Skipping line 3, neither a data line nor a title line: \"Summe: 6 "
                      "Stunden\"",
                      "    Found 1 entries"),
          ElementsAre("Reading file Fehlzeiten_051120_13_2023.csv",
                      "    Error while reading file, skipping it: Abrechnungszeitraum not "
                      "found"),
          ElementsAre("Reading file Agenda_Export_051120_12_2023.csv",
                      "    Error while reading file, skipping it: Mandantennummer not found"),
          ElementsAre("Reading file Fehlzeiten_051120_11_2023.csv",
                      "    Invalid data in file, skipping it: stream did not contain valid "
                      "UTF-8",
                      kWindows1252Hint),
          ElementsAre("Skipping file Fehlzeiten_777_11_2023.CSV, its ending is not written "
                      "\".csv\"")));
  // Six files count as read: the three that gave entries and the three that were rejected. The
  // .CSV file is named but not counted. The entries are 2 + 1 from the two files of 048274 and 1
  // from 051120.
  EXPECT_THAT(log.totals, ElementsAre("Reading files finished; read a total of 6 files",
                                      "#### Statistics:", "Found a total of 4 entries",
                                      "Found a total of 2 groups"));
  EXPECT_THAT(log.groups,
              UnorderedElementsAre(
                  "    Group Mandantennummer: 048274; Abrechnungszeitraum: 11_2023: found a total "
                  "of 3 entries",
                  "    Group Mandantennummer: 051120; Abrechnungszeitraum: 12_2023: found a total "
                  "of 1 entries"));
  EXPECT_THAT(log.writing, ElementsAre("#### Writing files:"));
  EXPECT_THAT(log.outputs,
              UnorderedElementsAre(
                  ElementsAre("Writing to file Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
                              "    Wrote 3 entries"),
                  ElementsAre("Writing to file Fehlzeiten_Zusammenfassung_051120_12_2023.csv",
                              "    Wrote 1 entries")));
  // The first number is the count of import files, the second that of the notices above: one
  // skipped line, three rejected files, the encoding hint and the .CSV file make 6.
  EXPECT_THAT(log.finished, ElementsAre(finished(2, 6)));

  // The group's lines follow the order in which its two files were read; the
  // file read first gives the title (the one in Nachtrag/ has none).
  const std::string top =
      "1001;01.11.2023;Urlaub;8,00;ganzer Tag\r\n1002;06.11.2023;Krankheit;7,50;mit AU\r\n";
  // The source line ends in LF, but the import file is expected to end every line in CR LF.
  const std::string nachtrag = "1003;20.11.2023;Überstundenabbau;4,00;\r\n";
  const std::string merged = output("Fehlzeiten_Zusammenfassung_048274_11_2023.csv");
  const std::string title = "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung\r\n";
  EXPECT_TRUE(merged == title + top + nachtrag || merged == nachtrag + top)
      << "unexpected merge: " << merged;
  EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_051120_12_2023.csv"),
            "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung\r\n"
            "2001;13.12.2023;Urlaub;6,00;Teilzeit\r\n");
  // Only the files directly in dir_ are listed, not the one in Nachtrag/. The exact list shows
  // that the inputs are still there, that rejected files produced no output and that no temporary
  // file remains.
  EXPECT_THAT(file_names(dir_.path()),
              ElementsAre("Agenda_Export_051120_12_2023.csv", "Fehlzeiten_048274_11_2023.csv",
                          "Fehlzeiten_051120_11_2023.csv", "Fehlzeiten_051120_12_2023.csv",
                          "Fehlzeiten_051120_13_2023.csv", "Fehlzeiten_555_11_2023.csv",
                          "Fehlzeiten_777_11_2023.CSV", "Fehlzeiten_777_11_2023.txt",
                          "Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
                          "Fehlzeiten_Zusammenfassung_051120_12_2023.csv",
                          "Fehlzeiten_Zusammenfassung_999_11_2023.csv", "log.txt"));
}

// Finding nothing to convert counts as success. Each section of the log still appears with zero
// totals, and the line saying that no files were written is not counted as a notice, as
// finished(0, 0) shows.
TEST_F(AgendaEndToEndTest, EmptyFolderWritesOnlyTheLog) {
  const RunResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(
      log_lines(result),
      ElementsAre(kBanner, "#### Reading files:", "Reading files finished; read a total of 0 files",
                  "#### Statistics:", "Found a total of 0 entries", "Found a total of 0 groups",
                  "#### Writing files:", "    No files written, no entries found", finished(0, 0)));
  EXPECT_THAT(file_names(dir_.path()), ElementsAre("log.txt"));
}

// The second run finds its own earlier output in the folder. Reading it as an export would give
// two files and two entries instead of one each, and a log that was appended to would show the
// banner twice.
TEST_F(AgendaEndToEndTest, SecondRunReplacesOutputAndLog) {
  dir_.write("Fehlzeiten_1_11_2023.csv", "1;a;;;\n");
  const RunResult first = run();
  ASSERT_EQ(first.exit_status, 0);
  const RunResult second = run();
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.err, "");
  // Overwriting an existing import file is logged but does not raise the notice count, so the last
  // line is finished(1, 0).
  EXPECT_THAT(
      log_lines(second),
      ElementsAre(kBanner, "#### Reading files:", "Reading file Fehlzeiten_1_11_2023.csv",
                  "    Found 1 entries", "Reading files finished; read a total of 1 files",
                  "#### Statistics:", "Found a total of 1 entries", "Found a total of 1 groups",
                  "    Group Mandantennummer: 1; Abrechnungszeitraum: 11_2023: found a "
                  "total of 1 entries",
                  "#### Writing files:", "Writing to file Fehlzeiten_Zusammenfassung_1_11_2023.csv",
                  "    File already exists, overwriting it", "    Wrote 1 entries",
                  finished(1, 0)));
  // One line, not two: the former contents are replaced rather than extended.
  EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_1_11_2023.csv"), "1;a;;;\r\n");
}

// A directory under the output's name makes the write fail whatever rights the user has. The
// failure ends the run with status 1, the cause goes to standard error, and the log stops at the
// overwriting notice without a "Wrote" or closing line.
TEST_F(AgendaEndToEndTest, DirectoryInPlaceOfAnOutputEndsTheRunWithTheReport) {
  dir_.write("Fehlzeiten_1_11_2023.csv", "1;a;;;\n");
  std::filesystem::create_directory(dir_.path() / "Fehlzeiten_Zusammenfassung_1_11_2023.csv");
  const RunResult result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "Error: IoError occurred\n\nCaused by:\n    Is a directory (os error 21)\n");
  const auto lines = log_lines(result);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(
      std::vector(lines.end() - 3, lines.end()),
      ElementsAre("#### Writing files:", "Writing to file Fehlzeiten_Zusammenfassung_1_11_2023.csv",
                  "    File already exists, overwriting it"));
}

// A write that fails half-way leaves the output's name as it was: the
// complete file of the run before stays, and no part of the new one is left.
TEST_F(AgendaEndToEndTest, OutputOverTheFileSizeLimitEndsTheRunKeepingTheFormerOutput) {
  // Without its number each output line takes 36 bytes including CR LF. The numbers 0 to 399 add
  // 10 + 180 + 900 = 1090 digits, so the import file would need 400 * 36 + 1090 = 15490 bytes,
  // well over the limit set below.
  std::string contents;
  for (int i = 0; i < 400; ++i)
    contents += "4711;01.11.2023;Urlaub;8,00;Zeile " + std::to_string(i) + "\n";
  dir_.write("Fehlzeiten_1_11_2023.csv", contents);
  // Its text differs from all the new lines, so the comparison after the run can tell the old file
  // from a partly written new one.
  const std::string former = "4711;01.11.2023;Urlaub;8,00;the run before\r\n";
  dir_.write("Fehlzeiten_Zusammenfassung_1_11_2023.csv", former);
  // The limit holds for every file the converter writes, log.txt included, so the log of this run
  // has to stay below 4096 bytes. Being constexpr, the value can be used in the lambda without a
  // capture.
  constexpr rlim_t kLimit = 4096;
  const RunResult result = run({.child_setup = [] {
    // By default SIGXFSZ kills a process that exceeds the limit. Once it is ignored, the write
    // fails with EFBIG instead, error 27, and the converter can report it. An ignored signal stays
    // ignored across exec, which a handler would not.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }});
  EXPECT_EQ(result.exit_status, 1);
  // Only the end is compared, so other reports may come before the final error.
  EXPECT_TRUE(result.err.ends_with(
      "Error: IoError occurred\n\nCaused by:\n    File too large (os error 27)\n"))
      << result.err;
  EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_1_11_2023.csv"), former);
  // A partly written file left under any other name in dir_ would show up in this list.
  EXPECT_EQ(velmar::testing::file_names(dir_.path()),
            (std::vector<std::string>{"Fehlzeiten_1_11_2023.csv",
                                      "Fehlzeiten_Zusammenfassung_1_11_2023.csv", "log.txt"}));
  const auto lines = log_lines(result);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(std::vector(lines.end() - 2, lines.end()),
              ElementsAre("Writing to file Fehlzeiten_Zusammenfassung_1_11_2023.csv",
                          "    File already exists, overwriting it"));
}

// Covers the path for an exception that nothing in the converter expects: status 101 instead of
// the 1 used for input and output errors, one line naming the exception, and a log that still
// holds what was recorded up to then.
TEST_F(AgendaEndToEndTest, InternalFailureEndsWithStatus101AfterFlushingTheLog) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // This also leaves the test body, so none of the steps below run in a sanitizer build.
  GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#endif
  // A file far larger than the memory the run may have: its read cannot
  // allocate, which no part of the tool turns into an error value.
  const auto big = dir_.write("Fehlzeiten_1_11_2023.csv", "");
  // Extends the empty file to 1 GiB of zero bytes without writing them, which on file systems with
  // sparse files takes hardly any disk space.
  std::filesystem::resize_file(big, 1ULL << 30);
  const RunResult result = run({.child_setup = [] {
    // 256 MiB has to be enough for the program to start and open its log, yet too little for the
    // file: 1 GiB is four times as much. Raising this value means keeping it below the file's
    // size.
    constexpr rlim_t kMemory = 256ULL << 20;
    const rlimit limit{kMemory, kMemory};
    ::setrlimit(RLIMIT_AS, &limit);
  }});
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.err, "velmar_converter_agenda: internal error: std::bad_alloc\n");
  // The "Reading file" line is the last thing logged before the allocation fails. Finding it here
  // shows that buffered records still reach the log on this way out.
  EXPECT_THAT(log_lines(result),
              ElementsAre(kBanner, "#### Reading files:", "Reading file Fehlzeiten_1_11_2023.csv"));
  EXPECT_THAT(file_names(dir_.path()), ElementsAre("Fehlzeiten_1_11_2023.csv", "log.txt"));
}

TEST_F(AgendaEndToEndTest, ClosedStandardOutputBehavesLikeDevNull) {
  dir_.write("Fehlzeiten_1_11_2023.csv", "1;a;;;\n");
  // With descriptor 1 free, the next file the process opens could be given that number and then
  // receive the console output. The checks on log.txt and on the exact contents of the import file
  // would notice such text.
  const RunResult result = run({.child_setup = [] { ::close(STDOUT_FILENO); }});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  // Read straight from the file, because standard output was closed and captured nothing to
  // compare it with.
  const auto lines = strip_time_stamps(read_file(dir_.path() / "log.txt"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), kBanner);
  EXPECT_EQ(lines.back(), finished(1, 0));
  EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_1_11_2023.csv"), "1;a;;;\r\n");
}

// Writing to a pipe without a reader normally raises SIGPIPE, which kills the process. Status 0
// and two complete import files show that the converter outlives it and treats the console as
// dispensable.
TEST_F(AgendaEndToEndTest, BrokenConsolePipeIsReportedAndTheConversionCompletes) {
  dir_.write("Fehlzeiten_1_11_2023.csv", "1;a;;;\n");
  dir_.write("Fehlzeiten_2_11_2023.csv", "2;b;;;\n");
  const RunResult result = run({.child_setup = [] {
    int pipe_ends[2];
    // _exit() ends the child at once, without running the exit handlers or flushing the buffers it
    // inherited from the test process. Status 125 then fails the check for 0 below.
    if (::pipe(pipe_ends) != 0) ::_exit(125);
    ::close(pipe_ends[0]);  // no reader: every console write fails with EPIPE
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[1]);
  }});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_1_11_2023.csv"), "1;a;;;\r\n");
  EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_2_11_2023.csv"), "2;b;;;\r\n");
  // One report per record: the run logs 18 records here, and log.txt holds
  // every one of them.
  const auto reports = std::count(result.err.begin(), result.err.end(), '\n');
  // The 18 records are the banner, the reading header, two lines for each of two files, the read
  // total, the statistics header, two totals, two group lines, the writing header, two lines for
  // each of two outputs and the closing line. A new log line in the converter changes this number.
  EXPECT_EQ(reports, 18) << result.err;
  const auto lines = strip_time_stamps(read_file(dir_.path() / "log.txt"));
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines.front(), kBanner);
  // Failed console writes are not counted as notices: the second number stays 0 despite 18
  // reports.
  EXPECT_EQ(lines.back(), finished(2, 0));
  EXPECT_NE(result.err.find("Broken pipe (os error 32)"), std::string::npos) << result.err;
}

// All five files carry the same client number and period, so everything that survives reading has
// to meet in one import file, where a lost or altered byte can be detected.
TEST_F(AgendaEndToEndTest, NothingIsLostFromAwkwardFiles) {
  // A line of more than 10 MiB, placed last in its file without a line end, so it tests both a
  // very long line and an unterminated one.
  const std::string long_line = "4711;lang;;;" + std::string(10 * 1024 * 1024, 'x');
  // The length is given because the constructor would otherwise stop at the NUL. It counts 11
  // characters up to the last semicolon plus "a", the NUL and "b", 14 in all.
  const std::string nul_line("4711;nul;;;a\0b", 14);
  // The literal is split after the mark because "4" is a hexadecimal digit and would be taken into
  // the escape \xBF.
  dir_.write("a/Fehlzeiten_1_11_2023.csv",
             "\xEF\xBB\xBF"
             "4711;bom;;;\r\n4711;zwei;;;\r\n");
  dir_.write("b/Fehlzeiten_1_11_2023.csv", "4711;cr;;;x\r4711;noch;;;\r");
  dir_.write("c/Fehlzeiten_1_11_2023.csv", nul_line + "\n" + long_line);
  dir_.write("d/Fehlzeiten_1_11_2023.csv", "");
  // Split for the same reason: the "e" that follows would otherwise belong to the escape \xDF.
  dir_.write("e/Fehlzeiten_1_11_2023.csv",
             "4711;Gr\xF6\xDF"
             "e;;;\n");  // Latin-1
  const RunResult result = run();
  ASSERT_EQ(result.exit_status, 0);
  const std::vector<std::string> lines = log_lines(result);
  // Two entries each from a/, b/ and c/.
  EXPECT_THAT(lines, ::testing::Contains("Found a total of 6 entries"));
  EXPECT_THAT(lines, ::testing::Contains("    Wrote 6 entries"));

  // The empty and the Latin-1 file contribute nothing; every other line
  // arrives whole, the first one without the byte-order mark before it; a
  // file with CR alone as line ends is split at its CRs. The files' order is
  // the directory listing's.
  const std::map<std::string, std::string> by_dir = {
      {"a", "4711;bom;;;\r\n4711;zwei;;;\r\n"},
      {"b", "4711;cr;;;x\r\n4711;noch;;;\r\n"},
      {"c", nul_line + "\r\n" + long_line + "\r\n"},
  };
  const std::string merged = output("Fehlzeiten_Zusammenfassung_1_11_2023.csv");
  // Together with the searches below, this leaves no room for extra bytes: each part is present
  // and their sizes add up to the whole file. A byte-order mark that was kept would add 3.
  EXPECT_EQ(merged.size(), by_dir.at("a").size() + by_dir.at("b").size() + by_dir.at("c").size());
  for (const auto& [name, part] : by_dir) {
    EXPECT_NE(merged.find(part), std::string::npos) << "lines of " << name << " missing";
  }
}

// A copy of an export in a subfolder is skipped, naming the file read first
// relative to the working folder; an export of the group with another
// column order is merged and named.
TEST_F(AgendaEndToEndTest, SkipsACopiedExportAndNamesAnotherColumnOrder) {
  const std::string title = "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung";
  const std::string other_title = "Personalnummer;Abwesenheitsgrund;Datum;Stunden;Bemerkung";
  const std::string file = title + "\r\n1001;01.11.2023;Urlaub;8,00;\r\n";
  dir_.write("Fehlzeiten_048274_11_2023.csv", file);
  // Different name and folder, but the same client number, period and bytes. The copy has to be
  // recognised by its contents, as the name gives no hint.
  dir_.write("alt/Sicherung_048274_11_2023.csv", file);
  // Date and reason have changed places in both the title and the row.
  dir_.write("neu/Export_048274_11_2023.csv", other_title + "\r\n1002;Urlaub;02.11.2023;8,00;\r\n");
  const RunResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = log_lines(result);
  // Which file comes first depends on the directory listing, so the order is taken from the log
  // and the expected messages are built to match it.
  const auto order = velmar::testing::reading_order(lines);
  // Has to stop the test on failure, because copies[0] and copies[1] are accessed below without a
  // further check.
  ASSERT_EQ(order.size(), 3u);
  // Of the two copies, the one read first is merged and leads the group.
  std::vector<std::string> copies;
  for (const auto& name : order) {
    if (name != "Export_048274_11_2023.csv") copies.push_back(name);
  }
  // "Reading file" lines show the bare name, while the message about a copy shows the path from
  // the working folder. Only the file in alt/ needs the prefix here.
  const auto path_of = [](const std::string& name) {
    return name.starts_with("Sicherung") ? "alt/" + name : name;
  };
  // The first file read sets the title that later files of the group are compared with. If the
  // export in neu/ comes first, the merged copy gets the notice. If it comes second or third,
  // copies[0] has already set the title and the export gets it.
  const bool export_first = order.front() == "Export_048274_11_2023.csv";
  std::map<std::string, std::vector<std::string>> expected{
      {copies[0], {"Reading file " + copies[0], "    Found 1 entries"}},
      {copies[1],
       {"Reading file " + copies[1],
        "    Error while reading file, skipping it: Same contents as " + path_of(copies[0]) +
            ", read earlier"}},
      {"Export_048274_11_2023.csv",
       {"Reading file Export_048274_11_2023.csv", "    Found 1 entries"}}};
  if (export_first) {
    expected[copies[0]].push_back("    Title line differs from the one of its import file: \"" +
                                  title + "\" instead of \"" + other_title + "\"");
  } else {
    expected["Export_048274_11_2023.csv"].push_back(
        "    Title line differs from the one of its import file: \"" + other_title +
        "\" instead of \"" + title + "\"");
  }
  std::vector<std::vector<std::string>> expected_files;
  for (const auto& name : order)
    expected_files.push_back(expected.at(name));
  EXPECT_EQ(cut_log(lines).files, expected_files);
  // One entry from the copy that was merged and one from the export in neu/. Merging both copies
  // would give 3.
  EXPECT_THAT(lines, ::testing::Contains("    Wrote 2 entries"));
}

// An import file of an earlier run renamed in other letters, by the clerk
// or by a program that does not keep letter case, is never read again:
// each such name is named where its "Reading file" would stand, and does
// not count as read. The import file under its own name is left out
// silently, and replaced.
TEST_F(AgendaEndToEndTest, EarlierImportFilesInOtherLettersAreNamedAndNeverRead) {
  const std::string title = "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung\r\n";
  const std::string rows = "1001;01.11.2023;Urlaub;8,00;\r\n1002;02.11.2023;Urlaub;4,00;\r\n";
  const std::string earlier = title + rows;
  dir_.write("Fehlzeiten_048274_11_2023.csv", title + rows);
  dir_.write("Fehlzeiten_Zusammenfassung_048274_11_2023.csv", earlier);
  // The third name also ends in .CSV, yet the message expected for it is the one about an earlier
  // import file, so that check takes precedence over the one on the ending.
  const std::vector<std::string> renamed = {"fehlzeiten_zusammenfassung_048274_11_2023.csv",
                                            "FEHLZEITEN_ZUSAMMENFASSUNG_048274_11_2023.csv",
                                            "ZUSAMMENFASSUNG_048274_11_2023.CSV"};
  // These two names and the import file's own differ only in letter case, so the test needs a file
  // system that tells them apart. Otherwise they would overwrite each other.
  dir_.write(renamed[0], earlier);
  dir_.write(renamed[1], earlier);
  dir_.write("alt/" + renamed[2], earlier);
  // Not an export's ending: not read, and nothing to say about it.
  dir_.write("zusammenfassung.txt", earlier);
  // Taken before the run, while the folder still holds just the inputs. The run adds log.txt and
  // replaces an import file, which may change the listing.
  const auto order = velmar::testing::walk_order(dir_.path());

  const RunResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> expected = {kBanner, "#### Reading files:"};
  // Names that match neither branch, the .txt file and the import file under its own name, add no
  // expected line, so any mention of them in the log fails the comparison.
  for (const auto& name : order) {
    if (name == "Fehlzeiten_048274_11_2023.csv") {
      expected.insert(expected.end(), {"Reading file " + name, "    Found 2 entries"});
    } else if (std::ranges::find(renamed, name) != renamed.end()) {
      expected.push_back("Skipping file " + name +
                         ", it looks like an earlier import file (\"Zusammenfassung\" in other "
                         "letters)");
    }
  }
  // The three renamed files appear only as notices, the 3 in finished(1, 3), and not among the
  // files read.
  expected.insert(
      expected.end(),
      {"Reading files finished; read a total of 1 files",
       "#### Statistics:", "Found a total of 2 entries", "Found a total of 1 groups",
       "    Group Mandantennummer: 048274; Abrechnungszeitraum: 11_2023: found a "
       "total of 2 entries",
       "#### Writing files:", "Writing to file Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
       "    File already exists, overwriting it", "    Wrote 2 entries", finished(1, 3)});
  EXPECT_THAT(log_lines(result), ::testing::ElementsAreArray(expected));
  // The new contents equal the old ones, so this shows that the rows were not doubled by reading
  // any of the four earlier import files.
  EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_048274_11_2023.csv"), title + rows);
  EXPECT_EQ(output(renamed[0]), earlier);
  EXPECT_EQ(output(renamed[1]), earlier);
  EXPECT_EQ(output("alt/" + renamed[2]), earlier);
}

// An export as Excel saves it ("CSV UTF-8"): a byte-order mark, then CR LF
// lines. The mark costs no line, and the import file holds none.
TEST_F(AgendaEndToEndTest, ExportWithAByteOrderMarkConvertsCompletely) {
  // The first line is data, not a title, so a mark left in front of it would either cost an entry
  // or show up in the output. The count of 2 and the exact contents rule out both.
  dir_.write(
      "Fehlzeiten_048274_11_2023.csv",
      "\xef\xbb\xbf"
      "1001;01.11.2023;Urlaub;8,00;ganzer Tag\r\n1002;02.11.2023;Urlaub;8,00;ganzer Tag\r\n");
  const RunResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(
      log_lines(result),
      ElementsAre(
          kBanner, "#### Reading files:", "Reading file Fehlzeiten_048274_11_2023.csv",
          "    Found 2 entries", "Reading files finished; read a total of 1 files",
          "#### Statistics:", "Found a total of 2 entries", "Found a total of 1 groups",
          "    Group Mandantennummer: 048274; Abrechnungszeitraum: 11_2023: found "
          "a total of 2 entries",
          "#### Writing files:", "Writing to file Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
          "    Wrote 2 entries", finished(1, 0)));
  EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_048274_11_2023.csv"),
            "1001;01.11.2023;Urlaub;8,00;ganzer Tag\r\n1002;02.11.2023;Urlaub;8,00;ganzer Tag\r\n");
  EXPECT_THAT(file_names(dir_.path()),
              ElementsAre("Fehlzeiten_048274_11_2023.csv",
                          "Fehlzeiten_Zusammenfassung_048274_11_2023.csv", "log.txt"));
}

// An export whose lines end in CR, CR LF and LF mixed: every line end ends a
// line, so no record vanishes in the title line before it, and a CR inside a
// record's last field ends that record, the rest of it named in the log.
TEST_F(AgendaEndToEndTest, MixedLineEndsLoseNoRecord) {
  dir_.write("Fehlzeiten_048274_11_2023.csv",
             "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung\r"
             "1001;01.11.2023;Urlaub;8,00;ganzer Tag\r"
             "1002;06.11.2023;Krankheit;7,50;mit\rAU\r\n"
             "1003;07.11.2023;Krankheit;7,50;\n");
  const RunResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(
      log_lines(result),
      ElementsAre(
          kBanner, "#### Reading files:", "Reading file Fehlzeiten_048274_11_2023.csv",
          "    Skipping line 4, neither a data line nor a title line: \"AU\"",
          "    Found 3 entries", "Reading files finished; read a total of 1 files",
          "#### Statistics:", "Found a total of 3 entries", "Found a total of 1 groups",
          "    Group Mandantennummer: 048274; Abrechnungszeitraum: 11_2023: found "
          "a total of 3 entries",
          "#### Writing files:", "Writing to file Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
          "    Wrote 3 entries", finished(1, 1)));
  // Record 1002 keeps what stood before the CR and gets a CR LF of its own. The leftover is not
  // joined back on, and 1003 after it is unaffected.
  EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_048274_11_2023.csv"),
            "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung\r\n"
            "1001;01.11.2023;Urlaub;8,00;ganzer Tag\r\n"
            "1002;06.11.2023;Krankheit;7,50;mit\r\n"
            "1003;07.11.2023;Krankheit;7,50;\r\n");
}

// Client numbers that differ only in leading zeros within one period are
// named after the group lines, each two in the order of the listing; every
// group keeps its own import file. The same number in another period is
// another client's period, and no pair.
TEST_F(AgendaEndToEndTest, NamesGroupsWhoseClientNumbersDifferOnlyInLeadingZeros) {
  // Without leading zeros the first three names all give 48274 for 11_2023. The fourth has that
  // number in another period and the fifth has another number, so neither may appear in a pair.
  const std::map<std::string, std::string> files = {
      {"Fehlzeiten_048274_11_2023.csv", "1001;01.11.2023;Urlaub;8,00;\r\n"},
      {"Export_48274_11_2023.csv", "1002;02.11.2023;Urlaub;8,00;\r\n"},
      {"Fehlzeiten_0048274_11_2023.csv", "1003;03.11.2023;Urlaub;8,00;\r\n"},
      {"Fehlzeiten_48274_12_2023.csv", "1004;04.12.2023;Urlaub;8,00;\r\n"},
      {"Fehlzeiten_51120_11_2023.csv", "2001;01.11.2023;Urlaub;8,00;\r\n"},
  };
  for (const auto& [name, contents] : files)
    dir_.write(name, contents);
  const RunResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const RunLog log = cut_log(log_lines(result));
  std::vector<std::vector<std::string>> expected_files;
  for (const auto& [name, contents] : files)
    expected_files.push_back({"Reading file " + name, "    Found 1 entries"});
  EXPECT_THAT(log.files, ::testing::UnorderedElementsAreArray(expected_files));
  EXPECT_THAT(log.totals, ElementsAre("Reading files finished; read a total of 5 files",
                                      "#### Statistics:", "Found a total of 5 entries",
                                      "Found a total of 5 groups"));
  // Builds the text that names a group both in its own log line and in the notices about pairs, so
  // the two can be compared directly.
  const auto group = [](std::string_view client, std::string_view period) {
    return "Mandantennummer: " + std::string(client) +
           "; Abrechnungszeitraum: " + std::string(period);
  };
  const std::vector<std::string> november = {group("048274", "11_2023"), group("48274", "11_2023"),
                                             group("0048274", "11_2023")};
  const std::vector<std::string> all = {november[0], november[1], november[2],
                                        group("48274", "12_2023"), group("51120", "11_2023")};
  // Five group lines plus one notice for each pair among three groups, 3 * 2 / 2 = 3. Stopping
  // here on failure keeps the indexing below within bounds.
  ASSERT_EQ(log.groups.size(), 8u);
  std::vector<std::string> listing;
  for (std::size_t index = 0; index < 5; ++index) {
    const std::string& line = log.groups[index];
    const std::string_view suffix = ": found a total of 1 entries";
    ASSERT_TRUE(line.starts_with("    Group ") && line.ends_with(suffix)) << line;
    // "    Group " is 10 characters long. Cutting it and the suffix off leaves the same text that
    // group() builds. The check above makes sure both are there before the subtraction.
    listing.push_back(line.substr(10, line.size() - 10 - suffix.size()));
  }
  EXPECT_THAT(listing, ::testing::UnorderedElementsAreArray(all));
  // Keeps the order in which the log listed the three groups, since the pairs below are expected
  // in that order and it can differ from run to run.
  std::vector<std::string> listed_november;
  for (const std::string& listed : listing) {
    if (std::ranges::find(november, listed) != november.end()) listed_november.push_back(listed);
  }
  ASSERT_EQ(listed_november.size(), 3u);
  const auto pair = [](const std::string& first, const std::string& second) {
    return "    Groups " + first + " and " + second +
           " may be one client: their numbers differ only in leading zeros";
  };
  // Each group is paired with the ones listed after it: first with second, first with third,
  // second with third. No pair appears again in reverse.
  EXPECT_THAT(std::vector(log.groups.begin() + 5, log.groups.end()),
              ElementsAre(pair(listed_november[0], listed_november[1]),
                          pair(listed_november[0], listed_november[2]),
                          pair(listed_november[1], listed_november[2])));
  EXPECT_THAT(log.writing, ElementsAre("#### Writing files:"));
  EXPECT_EQ(log.outputs.size(), 5u);
  EXPECT_THAT(log.finished, ElementsAre(finished(5, 3)));
  // Nothing is merged: each import file holds its one file's line.
  for (const auto& [name, contents] : files) {
    // Drops the word before the first underscore, so "Export_48274_11_2023.csv" gives
    // "48274_11_2023.csv" and the import file's name follows from it. The inputs have no title and
    // already end in CR LF, so they can be compared with the output unchanged.
    const std::string key = name.substr(name.find('_') + 1);
    EXPECT_EQ(output("Fehlzeiten_Zusammenfassung_" + key), contents) << name;
  }
}

}  // namespace
