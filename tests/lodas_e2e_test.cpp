// End-to-end tests: the real velmar_converter_lodas in a fresh directory.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "converter_log.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using velmar::testing::file_names;
using velmar::testing::read_file;
using velmar::testing::reading_order;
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
// "[Stammdaten]" section between them.
struct GroupFile {
  std::string record_descriptions;
  std::string first_movement_data;
  std::string second_movement_data;
  std::size_t entries;
};

const std::string kAllgemein =
    "[Allgemein]\r\nZiel=LODAS\r\nVersion_SST=1.0\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n"
    "Datumsformat=JJJJ-MM-TT\r\n\r\n* Satzbeschreibungen zur \xDC"
    "bergabe von Bewegungsdaten f\xFCr Mitarbeiter\r\n";
const std::string kStammdaten = "[Stammdaten]\r\n21;998;'M\xFCller';'Hans';\r\n";

const std::map<std::string, GroupFile> kGroupFiles{
    {"lohn_a.txt",
     {"\r\n* Stunden\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n"
      "21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n",
      "10;2019-08-01;2;706;1;40,00;;\r\n\r\n* Betr\xE4ge zur Abrechnung\r\n",
      "10;2019-08-01;2;864;2;200,00;;\r\n", 4}},
    {"lohn_b.txt",
     {"* Stunden\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n"
      "* Bank\r\n26;u_lod_psd_ma_bank;pnr#psd;ma_iban#psd;\r\n* nicht mehr gebraucht\r\n",
      "10;2019-08-01;3;772;1;8,00;;\r\n10;2019-08-01;3;774;1;8,00;;\r\n",
      "\r\n10;2019-08-01;3;864;2;250,00;;\r\n", 4}},
    // Its movement data ends without LF, at the end of the file.
    {"lohn_c.txt",
     {"21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n"
      "9;u_lod_bwd_buchung_kst;pnr#bwd;kostenstelle#bwd;\r\n",
      "10;2019-08-01;6;702;1;2,5;;\r\n", "10;2019-08-01;6;777;1;12,00;998;", 1}},
};

std::string group_file_bytes(const GroupFile& file) {
  return kAllgemein + "[Satzbeschreibung]\r\n" + file.record_descriptions + "[Bewegungsdaten]\r\n" +
         file.first_movement_data + kStammdaten + "[Bewegungsdaten]\r\n" +
         file.second_movement_data;
}

// The merged file for the files read in `order`. The files differ only in
// their record descriptions (the keys they share are described alike) and
// movement data, so only the movement data depends on the order.
std::string merged_group(const std::vector<std::string>& order) {
  std::string movement_data;
  for (const auto& name : order) {
    const auto& file = kGroupFiles.at(name);
    movement_data += file.first_movement_data + file.second_movement_data;
    // Lines are never fused: CR LF ends movement data that lacks its LF.
    if (!movement_data.ends_with('\n')) movement_data += "\r\n";
  }
  return kAllgemein +
         "[Satzbeschreibung]\r\n"
         "9;u_lod_bwd_buchung_kst;pnr#bwd;kostenstelle#bwd;\r\n"
         "* Stunden\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n"
         "21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n"
         "* Bank\r\n26;u_lod_psd_ma_bank;pnr#psd;ma_iban#psd;\r\n"
         "[Bewegungsdaten]\r\n" +
         movement_data + kStammdaten;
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
  for (const auto& name : order) {
    expected.push_back("Reading file " + name);
    expected.push_back(fmt::format("    Found {} entries", kGroupFiles.at(name).entries));
  }
  expected.insert(expected.end(),
                  {"Reading files finished; read a total of 3 files",
                   "#### Statistics:", "Found a total of 9 entries", "Found a total of 1 groups",
                   "    Group Beraternummer: 4711; Mandantennummer: 00815: found a total of 9 "
                   "entries",
                   "#### Writing files:", "Writing to file Zusammenfassung_4711_00815.txt",
                   "    Wrote 10 entries"});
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
  // Never read: an upper-case ending, an output name, another ending.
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
  for (const auto& name : order) {
    expected.push_back("Reading file " + name);
    expected.push_back(rejected.contains(name) ? rejected.at(name) : "    Found 0 entries");
  }
  expected.insert(
      expected.end(),
      {"Reading files finished; read a total of 4 files",
       "#### Statistics:", "Found a total of 0 entries", "Found a total of 1 groups",
       "    Group Beraternummer: 1; Mandantennummer: 2: found a total of 0 entries",
       "#### Writing files:", "Writing to file Zusammenfassung_1_2.csv", "    Wrote 0 entries"});
  EXPECT_THAT(lines, ElementsAreArray(expected));
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_1_2.csv"),
            "[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\n");
  EXPECT_EQ(read_file(dir_.path() / "Zusammenfassung_1_2.txt"), "alt\r\n");
}

TEST_F(LodasEndToEndTest, EmptyDirectoryWritesNothing) {
  const auto result = run({.arguments = {"--help", "x.txt"}, .child_setup = {}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(
      log_lines(result),
      ElementsAre(kBanner, "#### Reading files:", "Reading files finished; read a total of 0 files",
                  "#### Statistics:", "Found a total of 0 entries", "Found a total of 0 groups",
                  "#### Writing files:", "    No files written, no entries found"));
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
  const std::string input = kOneFile + "[Bewegungsdaten]\r\n" + movement_data;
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

}  // namespace
