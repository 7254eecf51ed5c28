// End-to-end tests: the real velmar_converter_lodas in a fresh directory.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "converter_log.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using velmar::testing::cut_log;
using velmar::testing::file_names;
using velmar::testing::files_below;
using velmar::testing::finished;
using velmar::testing::read_file;
using velmar::testing::reading_order;
using velmar::testing::RunLog;
using velmar::testing::RunOptions;
using velmar::testing::RunResult;
using velmar::testing::TempDir;

const std::string kBanner = velmar::testing::banner("LODAS");

class LodasEndToEndTest : public ::testing::Test {
 protected:
  RunResult run(const RunOptions& options = {}) {
    return velmar::testing::run_program(VELMAR_LODAS_BINARY, dir_.path(), options);
  }

  std::vector<std::string> log_lines(const RunResult& result) {
    return velmar::testing::logged_lines(result, dir_.path());
  }

  TempDir dir_;
};

// The report of a run that failed on an operating-system error.
std::string io_error_report(int code) {
  return fmt::format("Error: IoError occurred\n\nCaused by:\n    {} (os error {})\n",
                     std::strerror(code), code);
}

// Three Windows-1252 CR LF files of one Beraternummer and Mandantennummer,
// built alike: each has two "[Bewegungsdaten]" blocks with a
// "[Stammdaten]" section of its own between them.
struct GroupFile {
  std::string record_descriptions;
  std::string first_movement_data;
  std::string master_data;
  std::string second_movement_data;
  std::size_t entries;
  // The rows its own descriptions do not name, as the log names them.
  std::vector<std::string> warnings;
};

const std::string kAllgemein =
    "[Allgemein]\r\nZiel=LODAS\r\nVersion_SST=1.0\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n"
    "Datumsformat=JJJJ-MM-TT\r\n\r\n* Satzbeschreibungen zur \xDC"
    "bergabe von Bewegungsdaten f\xFCr Mitarbeiter\r\n";

const std::map<std::string, GroupFile> kGroupFiles{
    {"lohn_a.txt",
     {"\r\n* Stunden\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n"
      "21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n",
      "10;2019-08-01;2;706;1;40,00;;\r\n\r\n* Betr\xE4ge zur Abrechnung\r\n",
      "21;998;'M\xFCller';'Hans';\r\n",
      "10;2019-08-01;2;864;2;200,00;;\r\n",
      4,
      {}}},
    {"lohn_b.txt",
     {"* Stunden\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n"
      "* Bank\r\n26;u_lod_psd_ma_bank;pnr#psd;ma_iban#psd;\r\n* nicht mehr gebraucht\r\n",
      "10;2019-08-01;3;772;1;8,00;;\r\n10;2019-08-01;3;774;1;8,00;;\r\n",
      "21;3;'Schmidt';'Jana';\r\n\r\n",
      "\r\n10;2019-08-01;3;864;2;250,00;;\r\n",
      4,
      {"    Line 19 has no record description in this file: \"21;3;'Schmidt';'Jana';\""}}},
    // Its movement data ends without LF, at the end of the file.
    {"lohn_c.txt",
     {"21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n"
      "9;u_lod_bwd_buchung_kst;pnr#bwd;kostenstelle#bwd;\r\n",
      "10;2019-08-01;6;702;1;2,5;;\r\n",
      "21;6;'Wei\xDF';'Eva';\r\n",
      "10;2019-08-01;6;777;1;12,00;998;",
      1,
      {"    Line 13 has no record description in this file: \"10;2019-08-01;6;702;1;2,5;;\"",
       "    Line 17 has no record description in this file: "
       "\"10;2019-08-01;6;777;1;12,00;998;\""}}},
};

std::string group_file_bytes(const GroupFile& file) {
  return kAllgemein + "[Satzbeschreibung]\r\n" + file.record_descriptions + "[Bewegungsdaten]\r\n" +
         file.first_movement_data + "[Stammdaten]\r\n" + file.master_data + "[Bewegungsdaten]\r\n" +
         file.second_movement_data;
}

// The merged file for the files read in `order`. The files differ only in
// their record descriptions (the keys they share are described alike),
// movement data and master data, so only these two depend on the order.
std::string merged_group(const std::vector<std::string>& order) {
  std::string movement_data;
  std::string master_data;
  for (const auto& name : order) {
    const auto& file = kGroupFiles.at(name);
    movement_data += file.first_movement_data + file.second_movement_data;
    // Lines are never fused: CR LF ends movement data that lacks its LF.
    if (!movement_data.ends_with('\n')) movement_data += "\r\n";
    master_data += file.master_data;
  }
  return kAllgemein +
         "[Satzbeschreibung]\r\n"
         "9;u_lod_bwd_buchung_kst;pnr#bwd;kostenstelle#bwd;\r\n"
         "* Stunden\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n"
         "21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n"
         "* Bank\r\n26;u_lod_psd_ma_bank;pnr#psd;ma_iban#psd;\r\n"
         "[Bewegungsdaten]\r\n" +
         movement_data + "[Stammdaten]\r\n" + master_data;
}

TEST_F(LodasEndToEndTest, MergesAGroupOfThreeFiles) {
  for (const auto& [name, file] : kGroupFiles)
    dir_.write(name, group_file_bytes(file));

  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = log_lines(result);
  // Files are read in the directory's order, which the platform decides.
  const auto order = reading_order(lines);
  ASSERT_THAT(order, ::testing::UnorderedElementsAre("lohn_a.txt", "lohn_b.txt", "lohn_c.txt"));
  std::vector<std::string> expected{kBanner, "#### Reading files:"};
  std::size_t warning_count = 0;
  for (const auto& name : order) {
    expected.push_back("Reading file " + name);
    const auto& warnings = kGroupFiles.at(name).warnings;
    expected.insert(expected.end(), warnings.begin(), warnings.end());
    warning_count += warnings.size();
    expected.push_back(fmt::format("    Found {} entries", kGroupFiles.at(name).entries));
  }
  expected.insert(expected.end(),
                  {"Reading files finished; read a total of 3 files",
                   "#### Statistics:", "Found a total of 9 entries", "Found a total of 1 groups",
                   "    Group Beraternummer: 4711; Mandantennummer: 00815: found a total of 9 "
                   "entries",
                   "#### Writing files:", "Writing to file Zusammenfassung_4711_00815.txt",
                   "    Wrote 10 entries", finished(1, warning_count)});
  EXPECT_THAT(lines, ElementsAreArray(expected));
  EXPECT_THAT(file_names(dir_.path()), ElementsAre("Zusammenfassung_4711_00815.txt", "log.txt",
                                                   "lohn_a.txt", "lohn_b.txt", "lohn_c.txt"));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_4711_00815.txt"), merged_group(order));
}

TEST_F(LodasEndToEndTest, ReportsRejectedFilesAndGoesOn) {
  const std::map<std::string, std::string> rejected{
      {"leer.txt", "    Error while reading file, skipping it: Beraternummer not found"},
      {"ohne_berater.csv", "    Error while reading file, skipping it: Beraternummer not found"},
      {"ohne_mandant.txt", "    Error while reading file, skipping it: Mandantennummer not found"},
  };
  dir_.write("leer.txt", "");
  dir_.write("ohne_berater.csv", "[Allgemein]\r\nBeraterNr=\r\nMandantenNr=2\r\n");
  dir_.write("ohne_mandant.txt", "[Allgemein]\r\nBeraterNr=1\r\nMandant=2\r\n");
  dir_.write("unter/gut.csv", "[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\n");
  // Never read: an upper-case ending (named where it stands in the walk),
  // an output name, another ending.
  const std::string upper =
      "Skipping file GROSS.TXT, its ending is not written \".csv\" or \".txt\"";
  dir_.write("GROSS.TXT", "BeraterNr=1;MandantenNr=2\r\n[Bewegungsdaten]\r\nx\r\n");
  dir_.write("Zusammenfassung_1_2.txt", "alt\r\n");
  dir_.write("notiz.md", "BeraterNr=1;MandantenNr=2\r\n");

  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = log_lines(result);
  const auto order = reading_order(lines);
  ASSERT_THAT(order, ::testing::UnorderedElementsAre("leer.txt", "ohne_berater.csv",
                                                     "ohne_mandant.txt", "gut.csv"));
  std::vector<std::string> expected{kBanner, "#### Reading files:"};
  for (const auto& line : lines) {
    if (line == upper) expected.push_back(upper);
    if (!line.starts_with("Reading file ")) continue;
    const std::string name = line.substr(13);
    expected.push_back("Reading file " + name);
    expected.push_back(rejected.contains(name) ? rejected.at(name) : "    Found 0 entries");
  }
  expected.insert(expected.end(),
                  {"Reading files finished; read a total of 4 files",
                   "#### Statistics:", "Found a total of 0 entries", "Found a total of 1 groups",
                   "    Group Beraternummer: 1; Mandantennummer: 2: found a total of 0 entries",
                   "#### Writing files:", "Writing to file Zusammenfassung_1_2.csv",
                   "    Wrote 0 entries", finished(1, 4)});
  EXPECT_THAT(lines, ElementsAreArray(expected));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_1_2.csv"),
            "[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\n");
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_1_2.txt"), "alt\r\n");
}

// A merged file of an earlier run renamed in other letters is never read
// again: each such name is named where its "Reading file" would stand, and
// does not count as read.
TEST_F(LodasEndToEndTest, EarlierImportFilesInOtherLettersAreNamedAndNeverRead) {
  const std::string file =
      "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n[Satzbeschreibung]\r\n"
      "10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n[Bewegungsdaten]\r\n"
      "10;2;706;\r\n10;3;706;\r\n";
  dir_.write("lohn.txt", file);
  const std::vector<std::string> renamed = {"zusammenfassung_4711_00815.txt",
                                            "ZUSAMMENFASSUNG_4711_00815.csv",
                                            "Kopie von ZusammenFassung_4711_00815.TXT"};
  for (const auto& name : renamed)
    dir_.write(name, file);
  const auto order = velmar::testing::walk_order(dir_.path());

  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> expected{kBanner, "#### Reading files:"};
  for (const auto& name : order) {
    if (name == "lohn.txt") {
      expected.insert(expected.end(), {"Reading file lohn.txt", "    Found 2 entries"});
    } else {
      expected.push_back("Skipping file " + name +
                         ", it looks like an earlier import file (\"Zusammenfassung\" in other "
                         "letters)");
    }
  }
  expected.insert(expected.end(),
                  {"Reading files finished; read a total of 1 files",
                   "#### Statistics:", "Found a total of 2 entries", "Found a total of 1 groups",
                   "    Group Beraternummer: 4711; Mandantennummer: 00815: found a total of 2 "
                   "entries",
                   "#### Writing files:", "Writing to file Zusammenfassung_4711_00815.txt",
                   "    Wrote 2 entries", finished(1, 3)});
  EXPECT_THAT(log_lines(result), ElementsAreArray(expected));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_4711_00815.txt"), file);
  for (const auto& name : renamed)
    EXPECT_EQ(read_file(dir_.path() / name), file) << name;
}

TEST_F(LodasEndToEndTest, EmptyDirectoryWritesNothing) {
  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(
      log_lines(result),
      ElementsAre(kBanner, "#### Reading files:", "Reading files finished; read a total of 0 files",
                  "#### Statistics:", "Found a total of 0 entries", "Found a total of 0 groups",
                  "#### Writing files:", "    No files written, no entries found", finished(0, 0)));
  EXPECT_THAT(file_names(dir_.path()), ElementsAre("log.txt"));
}

const std::string kOneFile = "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n";

const std::vector<std::string> kReadOneFile{
    kBanner,
    "#### Reading files:",
    "Reading file lohn.txt",
    "    Found 0 entries",
    "Reading files finished; read a total of 1 files",
    "#### Statistics:",
    "Found a total of 0 entries",
    "Found a total of 1 groups",
    "    Group Beraternummer: 4711; Mandantennummer: 00815: found a total of 0 entries",
    "#### Writing files:",
    "Writing to file Zusammenfassung_4711_00815.txt",
};

TEST_F(LodasEndToEndTest, DirectoryOfTheOutputNameFailsTheRun) {
  dir_.write("lohn.txt", kOneFile);
  std::filesystem::create_directory(dir_.path() / "Zusammenfassung_4711_00815.txt");

  const auto result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, io_error_report(EISDIR));
  auto expected = kReadOneFile;
  expected.push_back("    File already exists, overwriting it");
  EXPECT_THAT(log_lines(result), ElementsAreArray(expected));
}

// A write that fails half-way logs no entry count and leaves the output's
// name as it was: the complete file of the run before stays, and no part of
// the new one is left anywhere.
TEST_F(LodasEndToEndTest, FailedWriteFailsTheRunAndKeepsTheFormerOutput) {
  std::string movement_data;
  std::size_t entries = 0;
  for (; movement_data.size() < 100'000; ++entries) {
    movement_data += "10;2019-08-01;2;706;1;40,00;;\r\n";
  }
  const std::string input =
      kOneFile + "[Satzbeschreibung]\r\n10;u_lod_bwd_buchung_standard;\r\n[Bewegungsdaten]\r\n" +
      movement_data;
  dir_.write("lohn.txt", input);
  const std::string former = kOneFile + "[Bewegungsdaten]\r\n10;the run before;\r\n";
  dir_.write("Zusammenfassung_4711_00815.txt", former);

  constexpr rlim_t kLimit = 8192;  // room for the log, not for the output
  const auto result =
      run({.arguments = {}, .child_setup = [] {
             std::signal(SIGXFSZ, SIG_IGN);  // so the write fails with EFBIG instead
             const rlimit limit{kLimit, kLimit};
             ::setrlimit(RLIMIT_FSIZE, &limit);
           }});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, io_error_report(EFBIG));
  auto expected = kReadOneFile;
  expected[3] = fmt::format("    Found {} entries", entries);
  expected[6] = fmt::format("Found a total of {} entries", entries);
  expected[8] = fmt::format(
      "    Group Beraternummer: 4711; Mandantennummer: 00815: found a total of {} entries",
      entries);
  expected.push_back("    File already exists, overwriting it");
  EXPECT_THAT(log_lines(result), ElementsAreArray(expected));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_4711_00815.txt"), former);
  EXPECT_EQ(velmar::testing::file_names(dir_.path()),
            (std::vector<std::string>{"Zusammenfassung_4711_00815.txt", "log.txt", "lohn.txt"}));
}

// A file that LODAS would read otherwise than the group's first file is
// refused with its reason, and nothing of it reaches the merged file; a file
// of another group is not compared with that group.
TEST_F(LodasEndToEndTest, RefusesAFileWithOtherReadingSettings) {
  const std::string kDescriptions =
      "[Satzbeschreibung]\r\n10;u_lod_bwd_buchung_standard;\r\n21;u_lod_psd_mitarbeiter;\r\n";
  const std::map<std::string, std::string> files{
      {"komma.txt",
       "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\nZahlenkomma=,\r\n" + kDescriptions +
           "[Stammdaten]\r\n21;998;'M\xFCller';\r\n[Bewegungsdaten]\r\n10;998;706;8,50;\r\n"},
      {"punkt.txt",
       "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\nZahlenkomma=.\r\n" + kDescriptions +
           "[Stammdaten]\r\n21;999;'Schmidt';\r\n[Bewegungsdaten]\r\n10;999;706;8.50;\r\n"
           "10;999;706;1.25;\r\n"},
      {"anderer_mandant.txt",
       "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00816\r\nZahlenkomma=.\r\n" + kDescriptions +
           "[Bewegungsdaten]\r\n10;1;706;2.00;\r\n"},
  };
  for (const auto& [name, bytes] : files)
    dir_.write(name, bytes);

  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = log_lines(result);
  const auto order = reading_order(lines);
  ASSERT_THAT(order,
              ::testing::UnorderedElementsAre("komma.txt", "punkt.txt", "anderer_mandant.txt"));
  // Of the two files of one group, the one read first decides.
  const bool komma_first =
      std::ranges::find(order, "komma.txt") < std::ranges::find(order, "punkt.txt");
  const std::string first = komma_first ? "komma.txt" : "punkt.txt";
  const std::map<std::string, std::string> file_lines{
      {first, komma_first ? "    Found 1 entries" : "    Found 2 entries"},
      {komma_first ? "punkt.txt" : "komma.txt",
       std::string("    Error while reading file, skipping it: Settings differ from the first "
                   "file of this group: ") +
           (komma_first ? "Zahlenkomma=. instead of Zahlenkomma=,"
                        : "Zahlenkomma=, instead of Zahlenkomma=.")},
      {"anderer_mandant.txt", "    Found 1 entries"},
  };
  const std::size_t group_entries = komma_first ? 1 : 2;
  const RunLog log = cut_log(lines);
  std::vector<std::vector<std::string>> expected_files;
  for (const auto& name : order)
    expected_files.push_back({"Reading file " + name, file_lines.at(name)});
  EXPECT_THAT(log.head, ElementsAre(kBanner, "#### Reading files:"));
  EXPECT_EQ(log.files, expected_files);
  EXPECT_THAT(log.totals,
              ElementsAre("Reading files finished; read a total of 3 files", "#### Statistics:",
                          fmt::format("Found a total of {} entries", group_entries + 1),
                          "Found a total of 2 groups"));
  EXPECT_THAT(log.groups,
              UnorderedElementsAre(
                  fmt::format("    Group Beraternummer: 4711; Mandantennummer: 00815: found a "
                              "total of {} entries",
                              group_entries),
                  "    Group Beraternummer: 4711; Mandantennummer: 00816: found a total of 1 "
                  "entries"));
  EXPECT_THAT(log.writing, ElementsAre("#### Writing files:"));
  EXPECT_THAT(log.outputs,
              UnorderedElementsAre(ElementsAre("Writing to file Zusammenfassung_4711_00815.txt",
                                               fmt::format("    Wrote {} entries", group_entries)),
                                   ElementsAre("Writing to file Zusammenfassung_4711_00816.txt",
                                               "    Wrote 1 entries")));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_4711_00815.txt"), files.at(first));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_4711_00816.txt"),
            files.at("anderer_mandant.txt"));
  EXPECT_THAT(file_names(dir_.path()),
              ElementsAre("Zusammenfassung_4711_00815.txt", "Zusammenfassung_4711_00816.txt",
                          "anderer_mandant.txt", "komma.txt", "log.txt", "punkt.txt"));
}

// Berater- and Mandantennummern that differ only in leading zeros, in either
// number or both, are named after the group lines, each two in the order of
// the listing; each group keeps its own merged file.
TEST_F(LodasEndToEndTest, NamesGroupsWhoseNumbersDifferOnlyInLeadingZeros) {
  const auto lodas_file = [](std::string_view berater, std::string_view mandant) {
    return "[Allgemein]\r\nBeraterNr=" + std::string(berater) +
           "\r\nMandantenNr=" + std::string(mandant) +
           "\r\n[Satzbeschreibung]\r\n10;u_lod_bwd_buchung_standard;\r\n"
           "[Bewegungsdaten]\r\n10;998;706;8,50;\r\n";
  };
  const std::map<std::string, std::pair<std::string, std::string>> numbers{
      {"a.txt", {"4711", "00815"}},
      {"b.txt", {"04711", "00815"}},
      {"c.txt", {"4711", "815"}},
      {"d.txt", {"4711", "00816"}},
  };
  for (const auto& [name, key] : numbers)
    dir_.write(name, lodas_file(key.first, key.second));
  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const RunLog log = cut_log(log_lines(result));
  std::vector<std::vector<std::string>> expected_files;
  for (const auto& [name, key] : numbers)
    expected_files.push_back({"Reading file " + name, "    Found 1 entries"});
  EXPECT_THAT(log.files, ::testing::UnorderedElementsAreArray(expected_files));
  EXPECT_THAT(log.totals, ElementsAre("Reading files finished; read a total of 4 files",
                                      "#### Statistics:", "Found a total of 4 entries",
                                      "Found a total of 4 groups"));
  ASSERT_EQ(log.groups.size(), 7u);
  const std::string_view suffix = ": found a total of 1 entries";
  std::vector<std::string> listing;  // the groups as listed, but the one of 00816
  for (std::size_t index = 0; index < 4; ++index) {
    const std::string& line = log.groups[index];
    ASSERT_TRUE(line.starts_with("    Group ") && line.ends_with(suffix)) << line;
    std::string shown = line.substr(10, line.size() - 10 - suffix.size());
    if (shown != "Beraternummer: 4711; Mandantennummer: 00816") listing.push_back(shown);
  }
  EXPECT_THAT(listing, UnorderedElementsAre("Beraternummer: 4711; Mandantennummer: 00815",
                                            "Beraternummer: 04711; Mandantennummer: 00815",
                                            "Beraternummer: 4711; Mandantennummer: 815"));
  ASSERT_EQ(listing.size(), 3u);
  const auto pair = [](const std::string& first, const std::string& second) {
    return "    Groups " + first + " and " + second +
           " may be one client: their numbers differ only in leading zeros";
  };
  EXPECT_THAT(std::vector(log.groups.begin() + 4, log.groups.end()),
              ElementsAre(pair(listing[0], listing[1]), pair(listing[0], listing[2]),
                          pair(listing[1], listing[2])));
  EXPECT_THAT(log.writing, ElementsAre("#### Writing files:"));
  EXPECT_EQ(log.outputs.size(), 4u);
  EXPECT_THAT(log.finished, ElementsAre(finished(4, 3)));
  for (const auto& [name, key] : numbers) {
    EXPECT_EQ(read_file(dir_.path() / ("Zusammenfassung_" + key.first + "_" + key.second + ".txt")),
              lodas_file(key.first, key.second))
        << name;
  }
}

// One export of a client as a test file: its "[Allgemein]" (after the
// numbers), its record descriptions and its movement data.
std::string lodas_export(std::string_view mandantennummer, std::string_view allgemein,
                         std::string_view descriptions, std::string_view movement_data) {
  return fmt::format(
      "[Allgemein]\r\nZiel=LODAS\r\nBeraterNr=4711\r\nMandantenNr={}\r\n{}"
      "[Satzbeschreibung]\r\n{}[Bewegungsdaten]\r\n{}",
      mandantennummer, allgemein, descriptions, movement_data);
}

const std::string kMovementDescription =
    "10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;bs_wert_butab#bwd;\r\n";

// Each file's block of the log, by name, in the order the run read them.
std::vector<std::vector<std::string>> file_blocks(
    const std::vector<std::string>& order,
    const std::map<std::string, std::vector<std::string>>& blocks) {
  std::vector<std::vector<std::string>> expected;
  for (const auto& name : order) {
    expected.push_back({"Reading file " + name});
    const auto& lines = blocks.at(name);
    expected.back().insert(expected.back().end(), lines.begin(), lines.end());
  }
  return expected;
}

// Two exports of two clients joined into one file: the file is refused,
// so neither client's rows are paid under the other, and each export on its
// own goes into its client's import file.
TEST_F(LodasEndToEndTest, RefusesAFileOfTwoClients) {
  const std::string a = lodas_export("00815", "", kMovementDescription, "10;1;706;40,00;\r\n");
  const std::string b = lodas_export("00999", "", kMovementDescription, "10;2;706;80,00;\r\n");
  dir_.write("a.txt", a);
  dir_.write("b.txt", b);
  dir_.write("beide.txt", a + b);

  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = log_lines(result);
  const auto order = reading_order(lines);
  ASSERT_THAT(order, UnorderedElementsAre("a.txt", "b.txt", "beide.txt"));
  const RunLog log = cut_log(lines);
  EXPECT_THAT(log.head, ElementsAre(kBanner, "#### Reading files:"));
  EXPECT_EQ(log.files,
            file_blocks(order, {{"a.txt", {"    Found 1 entries"}},
                                {"b.txt", {"    Found 1 entries"}},
                                {"beide.txt",
                                 {"    Error while reading file, skipping it: The file holds "
                                  "more than one client: MandantenNr=00815 and "
                                  "MandantenNr=00999"}}}));
  EXPECT_THAT(log.totals, ElementsAre("Reading files finished; read a total of 3 files",
                                      "#### Statistics:", "Found a total of 2 entries",
                                      "Found a total of 2 groups"));
  EXPECT_THAT(log.groups,
              UnorderedElementsAre(
                  "    Group Beraternummer: 4711; Mandantennummer: 00815: found a total of 1 "
                  "entries",
                  "    Group Beraternummer: 4711; Mandantennummer: 00999: found a total of 1 "
                  "entries"));
  EXPECT_THAT(log.writing, ElementsAre("#### Writing files:"));
  EXPECT_THAT(
      log.outputs,
      UnorderedElementsAre(
          ElementsAre("Writing to file Zusammenfassung_4711_00815.txt", "    Wrote 1 entries"),
          ElementsAre("Writing to file Zusammenfassung_4711_00999.txt", "    Wrote 1 entries")));
  EXPECT_THAT(log.finished, ElementsAre(finished(2, 1)));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_4711_00815.txt"), a);
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_4711_00999.txt"), b);
  EXPECT_THAT(file_names(dir_.path()),
              ElementsAre("Zusammenfassung_4711_00815.txt", "Zusammenfassung_4711_00999.txt",
                          "a.txt", "b.txt", "beide.txt", "log.txt"));
}

// A file made of two exports with different decimal marks is refused, even
// alone in its group, naming both; so is one whose second export does not set
// the mark, which LODAS then reads as its default.
TEST_F(LodasEndToEndTest, RefusesAFileThatGivesASettingTwoValues) {
  const auto komma = [](std::string_view mandant) {
    return lodas_export(mandant, "Zahlenkomma=,\r\n", kMovementDescription, "10;1;706;8,50;\r\n");
  };
  const auto punkt = [](std::string_view mandant) {
    return lodas_export(mandant, "Zahlenkomma=.\r\n", kMovementDescription, "10;2;706;8.50;\r\n");
  };
  const auto ohne = [](std::string_view mandant) {
    return lodas_export(mandant, "", kMovementDescription, "10;3;706;8,50;\r\n");
  };
  // Two clients, so that neither file is compared with the other.
  dir_.write("beide.txt", komma("00815") + punkt("00815"));
  dir_.write("ohne.txt", punkt("00816") + ohne("00816"));

  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = log_lines(result);
  const auto order = reading_order(lines);
  ASSERT_THAT(order, UnorderedElementsAre("beide.txt", "ohne.txt"));
  const std::string refused =
      "    Error while reading file, skipping it: The file gives a "
      "setting two values: ";
  std::vector<std::string> expected{kBanner, "#### Reading files:"};
  for (const auto& name : order) {
    expected.push_back("Reading file " + name);
    expected.push_back(refused + (name == "beide.txt"
                                      ? "Zahlenkomma=, and Zahlenkomma=."
                                      : "Zahlenkomma=. and Zahlenkomma=, (default)"));
  }
  expected.insert(expected.end(), {"Reading files finished; read a total of 2 files",
                                   "#### Statistics:", "Found a total of 0 entries",
                                   "Found a total of 0 groups", "#### Writing files:",
                                   "    No files written, no entries found", finished(0, 2)});
  EXPECT_THAT(lines, ElementsAreArray(expected));
  EXPECT_THAT(file_names(dir_.path()), ElementsAre("beide.txt", "log.txt", "ohne.txt"));
}

// A header without its "]" no longer takes the lines up to the next header's
// "]" into its name: the movement data after it are found, and the line is
// named. Here it stands in the record descriptions, and so does the row
// after it, which describes record 21 again.
TEST_F(LodasEndToEndTest, NamesAHeaderWithoutItsBracket) {
  const std::string descriptions =
      kMovementDescription + "21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n";
  dir_.write("lohn.txt",
             lodas_export("00815", "", descriptions + "[Stammdaten\r\n21;998;'Schmidt';\r\n",
                          "10;998;706;1;40,00;\r\n10;998;864;2;200,00;\r\n"));

  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(
      log_lines(result),
      ElementsAre(kBanner, "#### Reading files:", "Reading file lohn.txt",
                  "    Line 8 looks like a section header but is not one: \"[Stammdaten\"",
                  "    Line 9 describes record \"21\" again, differently; the first description "
                  "counts: \"21;998;'Schmidt';\"",
                  "    Found 2 entries", "Reading files finished; read a total of 1 files",
                  "#### Statistics:", "Found a total of 2 entries", "Found a total of 1 groups",
                  "    Group Beraternummer: 4711; Mandantennummer: 00815: found a total of 2 "
                  "entries",
                  "#### Writing files:", "Writing to file Zusammenfassung_4711_00815.txt",
                  "    Wrote 2 entries", finished(1, 2)));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_4711_00815.txt"),
            lodas_export("00815", "", descriptions + "[Stammdaten\r\n",
                         "10;998;706;1;40,00;\r\n10;998;864;2;200,00;\r\n"));
}

// "[SATZBESCHREIBUNG]" refuses its file: as a data section its record
// description, another column order of record 10, would never be compared
// with the group's, and its rows would stand under the group's columns.
TEST_F(LodasEndToEndTest, RefusesASectionNameInOtherLetters) {
  const std::string erste = lodas_export("00815", "", kMovementDescription, "10;1;706;40,00;\r\n");
  std::string zweite = lodas_export(
      "00815", "", "10;u_lod_bwd_buchung_standard;pnr#bwd;bs_wert_butab#bwd;la_eigene#bwd;\r\n",
      "10;2;80,00;706;\r\n");
  zweite.replace(zweite.find("[Satzbeschreibung]"), 18, "[SATZBESCHREIBUNG]");
  dir_.write("erste.txt", erste);
  dir_.write("zweite.txt", zweite);

  const auto result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = log_lines(result);
  const auto order = reading_order(lines);
  ASSERT_THAT(order, UnorderedElementsAre("erste.txt", "zweite.txt"));
  std::vector<std::string> expected{kBanner, "#### Reading files:"};
  for (const auto& name : order) {
    expected.push_back("Reading file " + name);
    expected.push_back(name == "erste.txt" ? "    Found 1 entries"
                                           : "    Error while reading file, skipping it: Section "
                                             "[SATZBESCHREIBUNG] is written in other letters than "
                                             "[Satzbeschreibung]");
  }
  expected.insert(expected.end(),
                  {"Reading files finished; read a total of 2 files",
                   "#### Statistics:", "Found a total of 1 entries", "Found a total of 1 groups",
                   "    Group Beraternummer: 4711; Mandantennummer: 00815: found a total of 1 "
                   "entries",
                   "#### Writing files:", "Writing to file Zusammenfassung_4711_00815.txt",
                   "    Wrote 1 entries", finished(1, 1)});
  EXPECT_THAT(lines, ElementsAreArray(expected));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_4711_00815.txt"), erste);
}

// ---------------------------------------------------------------------------
// Real exports of other programs (VELMAR_REALDATA_DIR, outside the project)

namespace fs = std::filesystem;

// A section of a LODAS file, read here apart from the converter: a header is
// a line "[name]" ended by LF or CR LF, and the section's lines run to the
// next header, each without its LF and the CR before it.
struct RealSection {
  std::string name;
  std::vector<std::string> lines;
  std::size_t line_feeds = 0;
  std::vector<std::size_t> numbers{};  // of its lines in the file, from 1
  std::vector<bool> ended{};           // whether an LF ends each
};

std::vector<RealSection> sections_of(std::string_view bytes) {
  std::vector<RealSection> sections;
  std::size_t number = 0;
  while (!bytes.empty()) {
    ++number;
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    if (end != std::string_view::npos && line.size() > 2 && line.front() == '[' &&
        line.find(']') == line.size() - 1) {
      sections.push_back({std::string(line.substr(1, line.size() - 2)), {}, 0});
    } else if (!sections.empty()) {
      sections.back().lines.emplace_back(line);
      sections.back().numbers.push_back(number);
      sections.back().ended.push_back(end != std::string_view::npos);
      if (end != std::string_view::npos) ++sections.back().line_feeds;
    }
  }
  return sections;
}

bool is_data_section(std::string_view name) {
  return name != "Allgemein" && name != "Satzbeschreibung";
}

// The byte after the first "{label}" that ends no line.
std::optional<std::string> number_after_text(const std::string& bytes, const std::string& label) {
  const std::size_t at = bytes.find(label);
  if (at == std::string::npos || at + label.size() >= bytes.size()) return std::nullopt;
  const char mark = bytes[at + label.size()];
  if (mark == '\r' || mark == '\n') return std::nullopt;
  return std::string(1, mark);
}

// A line as the log quotes it: in quotes, bytes that are not UTF-8 as
// U+FFFD, quotes and backslashes escaped.
std::string diagnostic_form(std::string_view line) {
  return common::text::quote_line(line);
}

// The first "{label}" followed by digits, with the digits.
std::optional<std::string> number_after(const std::string& bytes, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(bytes, match, std::regex(label + "([0-9]+)"))) return std::nullopt;
  return match[1].str();
}

// The converter's files among `directory`'s, with their bytes.
std::map<std::string, std::string> real_files(const fs::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && (name.ends_with(".txt") || name.ends_with(".csv"))) {
      files[name] = read_file(entry.path());
    }
  }
  return files;
}

class LodasRealDataTest : public LodasEndToEndTest {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kRealData / "lodas")) {
      GTEST_SKIP() << "no real LODAS files in " << kRealData / "lodas"
                   << "; set VELMAR_REALDATA_DIR to a folder with lodas/ and lodas-rejected/";
    }
    accepted_ = real_files(kRealData / "lodas");
    if (fs::is_directory(kRealData / "lodas-rejected")) {
      rejected_ = real_files(kRealData / "lodas-rejected");
    }
  }

  // Runs the converter on `layout` (a path below a fresh folder for each
  // file name, the bytes by name) and checks the run as a whole: every file
  // with both numbers is read, the others are refused for the number they
  // lack; each group's merged file holds its first file's "Allgemein", each
  // record description of its files once, and under one header per name the
  // lines of every data section of every file in reading order, once per
  // file; the log states all of it, and nothing but the merged files is
  // written. A name in `refused` (given the reading order) is refused with
  // that reason instead.
  void check_run(
      const std::vector<std::pair<std::string, std::string>>& layout,
      const std::function<std::map<std::string, std::string>(const std::vector<std::string>&)>&
          refused = {}) {
    const TempDir dir;
    std::map<std::string, std::string> expected_files;
    std::map<std::string, std::string> bytes_of;  // by file name
    for (const auto& [path, bytes] : layout) {
      dir.write(path, bytes);
      expected_files[path] = bytes;
      bytes_of[fs::path(path).filename().string()] = bytes;
    }
    const auto result = velmar::testing::run_program(VELMAR_LODAS_BINARY, dir.path());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const auto lines = velmar::testing::logged_lines(result, dir.path());
    const auto order = reading_order(lines);
    ASSERT_EQ(order.size(), layout.size());
    const auto refusals = refused ? refused(order) : std::map<std::string, std::string>{};

    // The paths of each name, in layout order. Copies of one name stand in
    // folders that the walk takes one after the other, in an order of its
    // own: the n-th file of a name read is its n-th path, or, the folders
    // taken the other way round, its n-th path from the end.
    std::map<std::string, std::vector<std::string>> paths_of;
    for (const auto& [path, bytes] : layout)
      paths_of[fs::path(path).filename().string()].push_back(path);

    using Key = std::pair<std::string, std::string>;
    struct Expected {
      std::map<Key, std::vector<std::string>> groups;  // the files read into each, in order
      std::vector<std::vector<std::string>> reading;
      std::size_t total = 0;
      std::string extension = "csv";
      // Of each file taken, by name: the lines of its data sections that are
      // merged (by section and line index), and its movement data merged.
      std::map<std::string, std::set<std::pair<std::size_t, std::size_t>>> merged;
      std::map<std::string, std::size_t> entries;
    };
    const auto expect = [&](bool reversed) {
      Expected expected;
      std::map<std::string, std::size_t> seen;                   // files of each name read so far
      std::map<std::pair<Key, std::string>, std::string> taken;  // a group's bytes: their path
      // Each record a group took: as often as the one file that held it
      // most often, and the first file that held it.
      std::map<std::pair<Key, std::string>, std::pair<std::size_t, std::string>> kept;
      std::map<Key, std::set<std::string>> described;  // record keys
      for (const auto& name : order) {
        const auto& paths = paths_of.at(name);
        const std::size_t n = seen[name]++;
        const std::string path = reversed ? paths[paths.size() - 1 - n] : paths[n];
        const std::string& bytes = bytes_of.at(name);
        const auto beraternummer = number_after(bytes, "BeraterNr=");
        const auto mandantennummer = number_after(bytes, "MandantenNr=");
        std::string outcome;
        if (refusals.contains(name)) {
          outcome = refusals.at(name);
        } else if (!beraternummer || !mandantennummer) {
          outcome = std::string("    Error while reading file, skipping it: ") +
                    (beraternummer ? "Mandantennummer" : "Beraternummer") + " not found";
        } else if (const auto copy = taken.find({{*beraternummer, *mandantennummer}, bytes});
                   copy != taken.end()) {
          outcome = "    Error while reading file, skipping it: Same contents as " + copy->second +
                    ", read earlier";
        } else {
          // A record (a line of a data section, not blank, no comment) is
          // merged as often as the file holds it beyond what earlier files
          // of the group held.
          const Key key{*beraternummer, *mandantennummer};
          const auto comment = number_after_text(bytes, "Kommentarzeichen=").value_or("*");
          std::size_t entries = 0;
          std::size_t records = 0;
          std::optional<std::string> first_read_earlier;
          std::vector<std::string> named;
          std::size_t not_merged = 0;
          std::map<std::string, std::size_t> copies_here;
          std::set<std::pair<std::size_t, std::size_t>> merged;
          bool new_description = !expected.groups.contains(key);
          const auto sections = sections_of(bytes);
          for (std::size_t s = 0; s < sections.size(); ++s) {
            const auto& section = sections[s];
            if (section.name == "Satzbeschreibung") {
              for (const auto& line : section.lines) {
                if (!line.empty() && !line.starts_with('*') &&
                    !described[key].contains(line.substr(0, line.find(';')))) {
                  new_description = true;
                }
              }
            }
            if (!is_data_section(section.name)) continue;
            for (std::size_t l = 0; l < section.lines.size(); ++l) {
              const std::string& line = section.lines[l];
              const bool movement = section.name == "Bewegungsdaten" && section.ended[l];
              if (line.find_first_not_of(" \t") == std::string::npos || line.starts_with(comment)) {
                merged.insert({s, l});
                entries += movement ? 1 : 0;
                continue;
              }
              ++records;
              // The same bytes are another record in a section of another name.
              const std::string keyed = section.name + '\n' + line;
              const std::size_t copies = ++copies_here[keyed];
              const auto earlier = kept.find({key, keyed});
              if (earlier == kept.end() || copies > earlier->second.first) {
                merged.insert({s, l});
                entries += movement ? 1 : 0;
                continue;
              }
              if (records == 1) first_read_earlier = earlier->second.second;
              if (++not_merged <= 10) {
                named.push_back(fmt::format(
                    "    Line {} was read earlier, from {}, and is not merged again: {}",
                    section.numbers[l], earlier->second.second, diagnostic_form(line)));
              }
            }
          }
          if (records > 0 && not_merged == records && !new_description) {
            outcome =
                "    Error while reading file, skipping it: Every entry of this file was "
                "read earlier, from " +
                *first_read_earlier;
            expected.reading.push_back({"Reading file " + name, outcome});
            continue;
          }
          std::vector<std::string> block{"Reading file " + name};
          block.insert(block.end(), named.begin(), named.end());
          if (not_merged > 10) {
            block.push_back(fmt::format(
                "    {} more lines of this file were read earlier and are not merged again",
                not_merged - 10));
          }
          block.push_back(fmt::format("    Found {} entries", entries));
          for (const auto& [line, copies] : copies_here) {
            auto& [group_copies, first] = kept[{key, line}];
            if (first.empty()) first = path;
            group_copies = std::max(group_copies, copies);
          }
          for (const auto& section : sections) {
            if (section.name != "Satzbeschreibung") continue;
            for (const auto& line : section.lines) {
              if (!line.empty() && !line.starts_with('*'))
                described[key].insert(line.substr(0, line.find(';')));
            }
          }
          expected.total += entries;
          expected.groups[key].push_back(name);
          expected.merged[name] = std::move(merged);
          expected.entries[name] = entries;
          taken[{key, bytes}] = path;
          expected.extension = fs::path(name).extension().string().substr(1);
          expected.reading.push_back(std::move(block));
          continue;
        }
        expected.reading.push_back({"Reading file " + name, outcome});
      }
      return expected;
    };
    const RunLog read_log = cut_log(lines);
    Expected expected = expect(false);
    if (expected.reading != read_log.files) expected = expect(true);
    const auto& [groups, expected_reading, total, extension, merged_lines, file_entries] = expected;

    const RunLog log = cut_log(lines);
    EXPECT_THAT(log.head, ElementsAre(kBanner, "#### Reading files:"));
    EXPECT_EQ(log.files, expected_reading);
    EXPECT_THAT(
        log.totals,
        ElementsAre(fmt::format("Reading files finished; read a total of {} files", order.size()),
                    "#### Statistics:", fmt::format("Found a total of {} entries", total),
                    fmt::format("Found a total of {} groups", groups.size())));

    std::vector<std::string> expected_groups;
    std::vector<std::vector<std::string>> expected_outputs;
    for (const auto& [key, names] : groups) {
      SCOPED_TRACE("group " + key.first + "_" + key.second);
      const std::string output_name =
          "Zusammenfassung_" + key.first + "_" + key.second + "." + extension;
      const std::string merged = read_file(dir.path() / output_name);
      expected_files[output_name] = merged;
      const auto output = sections_of(merged);

      // What the group's files give: the first file's layout, the names it
      // lacks after it, each data name's lines in reading order.
      std::vector<std::string> layout_names;
      std::map<std::string, std::vector<std::string>> data_lines;
      std::set<std::string> record_lines;
      std::vector<std::string> allgemein_lines;
      std::size_t entries = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const auto sections = sections_of(bytes_of.at(names[i]));
        for (std::size_t s = 0; s < sections.size(); ++s) {
          const auto& section = sections[s];
          const bool data = is_data_section(section.name);
          const bool new_name = !data_lines.contains(section.name);
          if (i == 0 ? !data || new_name : data && new_name) layout_names.push_back(section.name);
          if (data) {
            auto& gathered = data_lines[section.name];
            for (std::size_t l = 0; l < section.lines.size(); ++l) {
              if (merged_lines.at(names[i]).contains({s, l})) gathered.push_back(section.lines[l]);
            }
          } else if (section.name == "Satzbeschreibung") {
            for (const auto& line : section.lines) {
              if (!line.empty() && !line.starts_with('*')) record_lines.insert(line);
            }
          } else if (i == 0) {
            allgemein_lines.insert(allgemein_lines.end(), section.lines.begin(),
                                   section.lines.end());
          }
        }
        entries += file_entries.at(names[i]);
      }
      std::vector<std::string> output_names;
      std::vector<std::string> output_records;
      std::vector<std::string> output_allgemein;
      std::size_t written_entries = 0;
      for (const auto& section : output) {
        output_names.push_back(section.name);
        if (is_data_section(section.name)) {
          EXPECT_EQ(section.lines, data_lines[section.name]) << "section " << section.name;
        } else if (section.name == "Satzbeschreibung") {
          for (const auto& line : section.lines) {
            if (!line.starts_with('*')) output_records.push_back(line);
          }
        } else {
          output_allgemein.insert(output_allgemein.end(), section.lines.begin(),
                                  section.lines.end());
        }
        if (section.name == "Bewegungsdaten") written_entries = section.line_feeds;
      }
      EXPECT_EQ(output_names, layout_names);
      EXPECT_EQ(output_allgemein, allgemein_lines);
      EXPECT_THAT(output_records, ::testing::UnorderedElementsAreArray(record_lines));
      // A movement-data line that lacked its LF and has more after it gets
      // CR LF, and counts then.
      EXPECT_GE(written_entries, entries);
      EXPECT_LE(written_entries, entries + names.size());
      expected_groups.push_back(fmt::format(
          "    Group Beraternummer: {}; Mandantennummer: {}: found a total of {} entries",
          key.first, key.second, entries));
      expected_outputs.push_back(
          {"Writing to file " + output_name, fmt::format("    Wrote {} entries", written_entries)});
    }
    EXPECT_THAT(log.groups, ::testing::UnorderedElementsAreArray(expected_groups));
    std::vector<std::string> expected_writing{"#### Writing files:"};
    if (groups.empty()) expected_writing.push_back("    No files written, no entries found");
    EXPECT_EQ(log.writing, expected_writing);
    EXPECT_THAT(log.outputs, ::testing::UnorderedElementsAreArray(expected_outputs));
    // Every line of a file's block but its "Reading file" and "Found" lines
    // is a warning.
    std::size_t warnings = 0;
    for (const auto& block : log.files) {
      for (const auto& line : block) {
        if (!line.starts_with("Reading file ") && !line.starts_with("    Found ")) ++warnings;
      }
    }
    EXPECT_THAT(log.finished, ElementsAre(finished(groups.size(), warnings)));
    EXPECT_EQ(files_below(dir.path()), expected_files);
  }

  static const fs::path kRealData;
  std::map<std::string, std::string> accepted_;  // lodas/, by name
  std::map<std::string, std::string> rejected_;  // lodas-rejected/, by name
};

const fs::path LodasRealDataTest::kRealData = VELMAR_REALDATA_DIR;

TEST_F(LodasRealDataTest, EachFileAlone) {
  for (const auto* files : {&accepted_, &rejected_}) {
    for (const auto& [name, bytes] : *files) {
      SCOPED_TRACE(name);
      check_run({{name, bytes}});
    }
  }
}

// Twice: each file in two folders; the copy read second is skipped, naming
// the first.
TEST_F(LodasRealDataTest, AllFilesTogetherAndTwice) {
  std::vector<std::pair<std::string, std::string>> together;
  std::vector<std::pair<std::string, std::string>> twice;
  for (const auto* files : {&accepted_, &rejected_}) {
    for (const auto& [name, bytes] : *files) {
      together.emplace_back(name, bytes);
      twice.emplace_back("eins/" + name, bytes);
      twice.emplace_back("zwei/" + name, bytes);
    }
  }
  {
    SCOPED_TRACE("together");
    check_run(together);
  }
  {
    SCOPED_TRACE("twice");
    check_run(twice);
  }
}

// The case: one export twice, the second copy with another
// personnel number in its master data; both employees' master data come
// through. With another decimal mark in one copy, that copy is refused.
TEST_F(LodasRealDataTest, ACopyWithOtherMasterDataOrAnotherDecimalMark) {
  const std::string name = "201908_10102_228198_lodas_siko.txt";
  if (!accepted_.contains(name)) GTEST_SKIP() << name << " is not among the real files";
  const std::string& bytes = accepted_.at(name);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string copy = bytes;
    const std::size_t at = copy.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) copy.replace(at, from.size(), to);
    return copy;
  };
  {
    SCOPED_TRACE("other personnel number");
    const std::string changed = replaced("\r\n21;998;'Mustername'", "\r\n21;999;'Mustername'");
    check_run({{"eins/" + name, bytes}, {"zwei/kopie_" + name, changed}});
  }
  {
    SCOPED_TRACE("another decimal mark");
    const std::string changed = replaced("Ziel=LODAS\r\n", "Ziel=LODAS\r\nZahlenkomma=.\r\n");
    const std::string copy = "kopie_" + name;
    check_run(
        {{"eins/" + name, bytes}, {"zwei/" + copy, changed}},
        [&](const std::vector<std::string>& order) {
          const std::string prefix =
              "    Error while reading file, skipping it: Settings differ from the first "
              "file of this group: ";
          return order.front() == name
                     ? std::map<std::string, std::string>{{copy, prefix + "Zahlenkomma=. instead "
                                                                          "of Zahlenkomma=, "
                                                                          "(default)"}}
                     : std::map<std::string, std::string>{
                           {name, prefix + "Zahlenkomma=, (default) instead of "
                                           "Zahlenkomma=."}};
        });
  }
}

// Two exports that use record 1 for different columns, given one
// Beraternummer and Mandantennummer: the one read second is refused, naming
// its description of record 1 and the one the group keeps, and its rows are
// not read under the other's columns.
TEST_F(LodasRealDataTest, TwoExportsThatDescribeARecordOtherwiseInOneGroup) {
  const std::string lohn = "lohn_datev_lodas_2026-10.txt";
  const std::string attendance = "attendance_export_lodas.txt";
  if (!accepted_.contains(lohn) || !accepted_.contains(attendance)) {
    GTEST_SKIP() << lohn << " and " << attendance << " are not among the real files";
  }
  // The second export, moved into the first one's group.
  std::string moved = accepted_.at(attendance);
  for (const std::string& label : {std::string("BeraterNr="), std::string("MandantenNr=")}) {
    const auto from = number_after(moved, label);
    const auto to = number_after(accepted_.at(lohn), label);
    ASSERT_TRUE(from && to) << label;
    const std::size_t at = moved.find(label + *from);
    moved.replace(at, label.size() + from->size(), label + *to);
  }
  const std::map<std::string, std::string> bytes{{lohn, accepted_.at(lohn)}, {attendance, moved}};
  const auto record_1 = [&](const std::string& name) {
    for (const auto& section : sections_of(bytes.at(name))) {
      if (section.name != "Satzbeschreibung") continue;
      for (const auto& line : section.lines) {
        if (line.starts_with("1;")) return "\"" + line + "\"";
      }
    }
    ADD_FAILURE() << name << " does not describe record 1";
    return std::string();
  };
  check_run({{lohn, bytes.at(lohn)}, {attendance, moved}},
            [&](const std::vector<std::string>& order) {
              const std::string& second = order.back();
              return std::map<std::string, std::string>{
                  {second,
                   "    Error while reading file, skipping it: Record description differs from "
                   "an earlier file of this group: " +
                       record_1(second) + " instead of " + record_1(order.front())}};
            });
}

}  // namespace
