// End-to-end comparison of the Windows build with the Linux build: both .exe
// files run under wine, and this build's converters, on the same generated
// folders, must agree on the exit status, standard output and log.txt (time
// stamps aside), standard error and every file left in the folder.
//
// Each program lists folders in its own system's order, and the groups come
// out of a table seeded afresh in each process, so the order of some log
// blocks is free: the blocks of the files read, the group lines and the
// blocks of the files written are compared as multisets. Every folder here
// is one where that order cannot change a byte written: one file per group,
// or a group whose files agree in everything but their records, each file
// with records of its own (a record read again would be named with the
// file read first), whose import file is then compared line by line in any
// order. How a group's files are merged in order is the unit tests' matter
// (they run under wine too).
//
// The Windows build's tests run this one (`ctest --preset windows`) and
// name the .exe files and the wine launcher in its environment. No folder
// holds a symbolic link: wine shows a Unix link as the entry it points to,
// so the .exe cannot tell it is one there.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter_log.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using ::testing::UnorderedElementsAreArray;
using velmar::testing::cut_log;
using velmar::testing::read_file;
using velmar::testing::RunLog;
using velmar::testing::RunResult;
using velmar::testing::split_lines;
using velmar::testing::TempDir;

enum class Tool { Agenda, Lodas };

struct Case {
  std::string name;  // the test's name
  Tool tool;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
  std::vector<std::string> directories = {};               // made besides, perhaps empty
  std::vector<std::string> written = {};                   // the import files the run writes
  int exit_status = 0;
  // Whether the import files hold lines of several files of a group, in
  // whatever order each system lists them: their lines are compared as
  // multisets.
  bool lines_in_any_order = false;
};

// ---------------------------------------------------------------------------
// Inputs

constexpr std::string_view kAgendaTitle =
    "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung";

enum class Title { With, Without };

// An Agenda export: the title line (unless left out), then `lines`, each
// ended by `end`.
std::string agenda_file(const std::vector<std::string>& lines, Title title = Title::With,
                        std::string_view end = "\r\n") {
  std::string file = title == Title::With ? std::string(kAgendaTitle) + std::string(end) : "";
  for (const std::string& line : lines)
    file += line + std::string(end);
  return file;
}

// A Windows-1252 CR LF LODAS file with two "[Bewegungsdaten]" sections and a
// "[Stammdaten]" section between them.
std::string lodas_file(std::string_view berater, std::string_view mandant,
                       std::string_view record_descriptions =
                           "10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n",
                       std::string_view first_movement_data = "10;2019-08-01;2;706;1;40,00;;\r\n",
                       std::string_view second_movement_data = "10;2019-08-01;2;864;2;200,00;;\r\n",
                       std::string_view master_data = "21;998;'M\xFCller';'Hans';\r\n") {
  std::string file = "[Allgemein]\r\nZiel=LODAS\r\nVersion_SST=1.0\r\nBeraterNr=";
  file += berater;
  file += "\r\nMandantenNr=";
  file += mandant;
  file +=
      "\r\nDatumsformat=JJJJ-MM-TT\r\n\r\n* Satzbeschreibungen zur \xDC"
      "bergabe von Bewegungsdaten f\xFCr Mitarbeiter\r\n[Satzbeschreibung]\r\n";
  file += record_descriptions;
  file += "[Bewegungsdaten]\r\n";
  file += first_movement_data;
  file += "[Stammdaten]\r\n";
  file += master_data;
  file += "[Bewegungsdaten]\r\n";
  file += second_movement_data;
  return file;
}

// A chain of folders whose path is longer than Windows' classic limit of 260
// characters, with `name` at its end.
std::string deep(std::string_view name) {
  std::string path;
  for (char letter = 'a'; letter < 'g'; ++letter)
    path += std::string(50, letter) + "/";
  return path + std::string(name);
}

std::vector<Case> agenda_cases() {
  const std::string one_entry = agenda_file({"1001;01.11.2023;Urlaub;8,00;"});
  // More dropped lines than the log names one by one.
  std::vector<std::string> dropped_lines{"3001;01.11.2023;Urlaub;8,00;", "3001;\x01;;;"};
  for (int day = 1; day <= 12; ++day)
    dropped_lines.push_back(fmt::format("3001;Kur/Reha;{:02}.11.2023;;", day));
  return {
      {.name = "NestedFolders",
       .tool = Tool::Agenda,
       .files = {{"Fehlzeiten_048274_11_2023.csv",
                  agenda_file({"1001;01.11.2023;Urlaub;8,00;ganzer Tag",
                               "1002;06.11.2023;Krankheit;7,50;mit AU"})},
                 {"2023/Fehlzeiten_048274_12_2023.csv",
                  agenda_file({"1001;27.12.2023;Urlaub;8,00;", "Summe: 8 Stunden"})},
                 {"2023/November/Fehlzeiten_051120_11_2023.csv",
                  agenda_file({"2001;13.11.2023;Überstundenabbau;6,00;Teilzeit"})},
                 {"2023/November/Nachtrag/Fehlzeiten_061200_11_2023.csv",
                  agenda_file({"3001;20.11.2023;Urlaub;4,00;"}, Title::Without)},
                 {"2023/November/Nachtrag/Notiz.txt", "3001;not;read;;\n"},
                 {"2023/Dezember/Fehlzeiten_051120_12_2023.csv",
                  agenda_file({"2001;04.12.2023;Krankheit;6,00;"})}},
       .written = {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_048274_12_2023.csv",
                   "Fehlzeiten_Zusammenfassung_051120_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_061200_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_051120_12_2023.csv"}},
      // The output's name holds the full-width year: on Windows it must reach
      // the disk as the same characters the log shows.
      {.name = "DigitsBeyondAsciiInAPeriod",
       .tool = Tool::Agenda,
       .files = {{"Fehlzeiten_048274_11_２０２３.csv", one_entry}},
       .written = {"Fehlzeiten_Zusammenfassung_048274_11_２０２３.csv"}},
      {.name = "UmlautFileAndFolderNames",
       .tool = Tool::Agenda,
       .files = {{"Fehlzeiten_Müller_048274_11_2023.csv", agenda_file({"1;a;;;"})},
                 {"Fehlzeiten_048274_11_2023_Müller.csv", agenda_file({"1;a;;;"})},
                 {"Straße_048274_11_2023.csv", agenda_file({"1;a;;;"})},
                 {"Müller/Fehlzeiten_048274_11_2023.csv",
                  agenda_file({"1001;01.11.2023;Urlaub;8,00;Jörg Müller"})},
                 {"Übersicht/Köln/Fehlzeiten_051120_11_2023.csv",
                  agenda_file({"2001;13.11.2023;Urlaub;6,00;Köln"})}},
       .written = {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_051120_11_2023.csv"}},
      // A lone CR ends no line: it stays in the line it stands in.
      {.name = "CrLfAndLfFiles",
       .tool = Tool::Agenda,
       .files = {{"Fehlzeiten_1_11_2023.csv", agenda_file({"1;crlf;;;", "1;zwei;;;"})},
                 {"Fehlzeiten_2_11_2023.csv",
                  agenda_file({"2;lf;;;", "2;zwei;;;"}, Title::With, "\n")},
                 {"Fehlzeiten_3_11_2023.csv",
                  std::string(kAgendaTitle) + "\n3;gemischt;;;\r\n3;offen;;;"},
                 {"Fehlzeiten_4_11_2023.csv", "4;cr;;;x\r4;noch;;;\r"}},
       .written = {"Fehlzeiten_Zusammenfassung_1_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_2_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_3_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_4_11_2023.csv"}},
      // A byte-order mark not at the start is part of its line, which then
      // is no data line.
      {.name = "ByteOrderMark",
       .tool = Tool::Agenda,
       .files = {{"Fehlzeiten_048274_11_2023.csv",
                  "\xEF\xBB\xBF" + agenda_file({"1001;01.11.2023;Urlaub;8,00;ganzer Tag"})},
                 {"Fehlzeiten_048274_12_2023.csv",
                  "\xEF\xBB\xBF"
                  "1001;01.12.2023;Urlaub;8,00;\r\n"},
                 {"Fehlzeiten_051120_11_2023.csv",
                  "2001;13.11.2023;Urlaub;6,00;\r\n\xEF\xBB\xBF"
                  "2002;14.11.2023;Urlaub;6,00;\r\n"}},
       .written = {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_048274_12_2023.csv",
                   "Fehlzeiten_Zusammenfassung_051120_11_2023.csv"}},
      {.name = "RejectedFilesAndDroppedLines",
       .tool = Tool::Agenda,
       .files = {{"Fehlzeiten_048274.csv", agenda_file({"1;a;;;"})},
                 {"Fehlzeiten_048274_13_2023.csv", agenda_file({"1;a;;;"})},
                 {"Agenda_Export_051120_12_2023.csv", agenda_file({"1;a;;;"})},
                 {"Fehlzeiten_051120_11_2023.csv", "2001;13.11.2023;Urlaub;M\xE4rz\n"},
                 {"Fehlzeiten_051120_10_2023.csv", ""},
                 {"Fehlzeiten_051120_09_2023.csv", "\r\n  \t\r\n\n"},
                 {"Fehlzeiten_061200_11_2023.csv", agenda_file(dropped_lines)},
                 {"Fehlzeiten_777_11_2023.CSV", agenda_file({"7;not;read;;"})},
                 {"Fehlzeiten_777_11_2023.txt", agenda_file({"7;not;read;;"})},
                 {"Fehlzeiten_Zusammenfassung_999_11_2023.csv", agenda_file({"9;not;read;;"})}},
       .written = {"Fehlzeiten_Zusammenfassung_061200_11_2023.csv"}},
      {.name = "ExistingImportFileReplaced",
       .tool = Tool::Agenda,
       .files = {{"Fehlzeiten_048274_11_2023.csv", one_entry},
                 {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv", "1001;the run before;;;\r\n"},
                 {"Fehlzeiten_051120_11_2023.csv", one_entry}},
       .written = {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_051120_11_2023.csv"}},
      {.name = "DirectoryUnderTheOutputName",
       .tool = Tool::Agenda,
       .files = {{"Fehlzeiten_048274_11_2023.csv", one_entry}},
       .directories = {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv"},
       .written = {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv"},
       .exit_status = 1},
      {.name = "EmptyFolder", .tool = Tool::Agenda, .files = {}, .directories = {"leer"}},
      // Agreeing files: one title, whatever their line ends (CR alone too),
      // each with records of its own.
      {.name = "GroupOfAgreeingFiles",
       .tool = Tool::Agenda,
       .files = {{"Fehlzeiten_048274_11_2023.csv",
                  agenda_file({"1001;01.11.2023;Urlaub;8,00;", "1002;06.11.2023;Krankheit;7,50;"})},
                 {"Nachtrag/Fehlzeiten_048274_11_2023.csv",
                  agenda_file({"1003;01.11.2023;Urlaub;8,00;", "1004;06.11.2023;Krankheit;7,50;"},
                              Title::With, "\n")},
                 {"Korrektur_048274_11_2023.csv",
                  agenda_file({"1005;01.11.2023;Urlaub;8,00;", "1006;06.11.2023;Krankheit;7,50;"},
                              Title::With, "\r")},
                 {"Fehlzeiten_051120_11_2023.csv", one_entry}},
       .written = {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
                   "Fehlzeiten_Zusammenfassung_051120_11_2023.csv"},
       .lines_in_any_order = true},
      {.name = "FoldersDeeperThan260Characters",
       .tool = Tool::Agenda,
       .files = {{deep("Fehlzeiten_048274_11_2023.csv"), one_entry}},
       .written = {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv"}},
  };
}

std::vector<Case> lodas_cases() {
  const std::string lf_file =
      "[Allgemein]\nBeraterNr=3\nMandantenNr=30\n[Satzbeschreibung]\n* Stunden\n"
      "10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\n[Bewegungsdaten]\n"
      "10;2019-08-01;3;706;1;40,00;;\n10;2019-08-01;3;864;2;200,00;;\n";
  // Movement data that ends the file without a line end: a merge puts CR LF
  // between it and the next file's.
  // `trailer` follows the record descriptions: a comment after the last one
  // describes nothing and never reaches the merged file, so files that
  // differ in it alone are no copies of each other yet merge alike.
  const auto open_end_with = [](std::string_view trailer, std::string_view employee = "2") {
    return lodas_file("4711", "00815",
                      "\r\n* Stunden\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n"
                      "21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n" +
                          std::string(trailer),
                      "10;2019-08-01;" + std::string(employee) +
                          ";706;1;40,00;;\r\n\r\n* Betr\xE4ge zur Abrechnung\r\n",
                      "10;2019-08-01;6;777;1;12,00;" + std::string(employee) + "98;",
                      "21;" + std::string(employee) + "98;'M\xFCller';'Hans';\r\n");
  };
  const std::string open_end = open_end_with("");
  return {
      {.name = "NestedFolders",
       .tool = Tool::Lodas,
       .files = {{"lohn.txt", lodas_file("4711", "00815")},
                 {"2019/lohn.txt", lodas_file("4711", "00816")},
                 {"2019/August/lohn.txt", lodas_file("4711", "00817")},
                 {"2019/August/Nachtrag/lohn.txt", lodas_file("4712", "00815")},
                 {"2019/August/Nachtrag/notiz.md", "BeraterNr=1;MandantenNr=2\r\n"}},
       .written = {"Zusammenfassung_4711_00815.txt", "Zusammenfassung_4711_00816.txt",
                   "Zusammenfassung_4711_00817.txt", "Zusammenfassung_4712_00815.txt"}},
      {.name = "UmlautFileAndFolderNames",
       .tool = Tool::Lodas,
       .files = {{"Lohn_März.txt", lodas_file("4711", "00815")},
                 {"Müller/Übergabe_Köln.txt", lodas_file("4711", "00816")},
                 {"Straße/Bewegungsdaten_Größe.txt", "[Allgemein]\r\nMandantenNr=2\r\n"}},
       .written = {"Zusammenfassung_4711_00815.txt", "Zusammenfassung_4711_00816.txt"}},
      // Movement data without its final line end gets CR LF.
      {.name = "CrLfAndLfFiles",
       .tool = Tool::Lodas,
       .files = {{"crlf.txt", lodas_file("1", "10")},
                 {"lf.txt", lf_file},
                 {"offen.txt",
                  "[Allgemein]\r\nBeraterNr=4\r\nMandantenNr=40\r\n"
                  "[Bewegungsdaten]\r\n10;2019-08-01;4;706;1;40,00;;"}},
       .written = {"Zusammenfassung_1_10.txt", "Zusammenfassung_3_30.txt",
                   "Zusammenfassung_4_40.txt"}},
      {.name = "ByteOrderMark",
       .tool = Tool::Lodas,
       .files = {{"bom.txt", "\xEF\xBB\xBF" + lodas_file("4711", "00815")}},
       .written = {"Zusammenfassung_4711_00815.txt"}},
      {.name = "RejectedFiles",
       .tool = Tool::Lodas,
       .files = {{"leer.txt", ""},
                 {"ohne_berater.csv", "[Allgemein]\r\nBeraterNr=\r\nMandantenNr=2\r\n"},
                 {"ohne_mandant.txt", "[Allgemein]\r\nBeraterNr=1\r\nMandant=2\r\n"},
                 {"unter/gut.txt", "[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\n"},
                 {"GROSS.TXT", "BeraterNr=1;MandantenNr=2\r\n[Bewegungsdaten]\r\nx\r\n"},
                 {"Zusammenfassung_1_3.txt", "BeraterNr=1;MandantenNr=3\r\n"},
                 {"notiz.md", "BeraterNr=1;MandantenNr=2\r\n"}},
       .written = {"Zusammenfassung_1_2.txt"}},
      {.name = "ExistingImportFileReplaced",
       .tool = Tool::Lodas,
       .files = {{"lohn.txt", lodas_file("4711", "00815")},
                 {"Zusammenfassung_4711_00815.txt", "[Allgemein]\r\nthe run before\r\n"},
                 {"andere.txt", lodas_file("4711", "00816")}},
       .written = {"Zusammenfassung_4711_00815.txt", "Zusammenfassung_4711_00816.txt"}},
      {.name = "DirectoryUnderTheOutputName",
       .tool = Tool::Lodas,
       .files = {{"lohn.txt", lodas_file("4711", "00815")}},
       .directories = {"Zusammenfassung_4711_00815.txt"},
       .written = {"Zusammenfassung_4711_00815.txt"},
       .exit_status = 1},
      {.name = "EmptyFolder", .tool = Tool::Lodas, .files = {}, .directories = {"leer"}},
      {.name = "GroupOfAgreeingFiles",
       .tool = Tool::Lodas,
       .files = {{"lohn_a.txt", open_end},
                 {"Lohn_B.txt", open_end_with("* Ende B\r\n", "3")},
                 {"unter/lohn_a.txt", open_end_with("* Ende C\r\n", "4")},
                 {"andere.txt", lodas_file("4711", "00816")}},
       .written = {"Zusammenfassung_4711_00815.txt", "Zusammenfassung_4711_00816.txt"},
       .lines_in_any_order = true},
      {.name = "FoldersDeeperThan260Characters",
       .tool = Tool::Lodas,
       .files = {{deep("lohn.txt"), lodas_file("4711", "00815")}},
       .written = {"Zusammenfassung_4711_00815.txt"}},
  };
}

// ---------------------------------------------------------------------------
// Runs

// A variable that the Windows build's test sets; the test fails without it.
std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: this test runs from `ctest --preset windows`";
    return {};
  }
  return value;
}

RunResult run_linux(Tool tool, const std::filesystem::path& directory,
                    const std::vector<std::string>& arguments = {}) {
  return velmar::testing::run_program(
      tool == Tool::Agenda ? VELMAR_AGENDA_BINARY : VELMAR_LODAS_BINARY, directory,
      {.arguments = arguments});
}

// The wine launcher and the .exe file of `tool`, then `arguments`.
std::vector<std::string> windows_command(Tool tool, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {
      from_environment(tool == Tool::Agenda ? "VELMAR_WINDOWS_AGENDA" : "VELMAR_WINDOWS_LODAS")};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

RunResult run_windows(Tool tool, const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments = {}) {
  return velmar::testing::run_program(from_environment("VELMAR_WINE_RUN"), directory,
                                      {.arguments = windows_command(tool, arguments)});
}

void make_folder(const Case& test_case, const TempDir& dir, const std::filesystem::path& folder) {
  std::filesystem::create_directories(dir.path() / folder);
  for (const std::string& directory : test_case.directories)
    std::filesystem::create_directories(dir.path() / folder / directory);
  for (const auto& [path, bytes] : test_case.files)
    dir.write(folder / path, bytes);
}

// Every entry below `directory` but its log.txt: a file's bytes, nothing for
// a directory.
std::map<std::string, std::optional<std::string>> entries_below(
    const std::filesystem::path& directory) {
  std::map<std::string, std::optional<std::string>> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    const std::string name = entry.path().lexically_relative(directory).string();
    if (entry.is_directory()) {
      entries[name] = std::nullopt;
    } else if (name != "log.txt") {
      entries[name] = read_file(entry.path());
    }
  }
  return entries;
}

// The names after "Writing to file ".
std::vector<std::string> written_names(const RunLog& log) {
  std::vector<std::string> names;
  for (const auto& block : log.outputs)
    names.push_back(block.front().substr(std::string_view("Writing to file ").size()));
  return names;
}

class WindowsEndToEndTest : public ::testing::TestWithParam<Case> {};

TEST_P(WindowsEndToEndTest, ExeFilesDoWhatTheLinuxBuildDoes) {
  const Case& test_case = GetParam();
  TempDir dir;
  make_folder(test_case, dir, "linux");
  make_folder(test_case, dir, "windows");
  const RunResult linux = run_linux(test_case.tool, dir.path() / "linux");
  const RunResult windows = run_windows(test_case.tool, dir.path() / "windows");

  EXPECT_EQ(linux.exit_status, test_case.exit_status) << linux.err;
  EXPECT_EQ(windows.exit_status, linux.exit_status) << windows.err;
  // A failed run ends its report with the system's own message for the
  // cause, which differs by design ("Is a directory (os error 21)" against
  // "Access denied. (os error 5)"); everything before it is compared.
  std::vector<std::string> linux_err = split_lines(linux.err);
  std::vector<std::string> windows_err = split_lines(windows.err);
  if (test_case.exit_status != 0 && !linux_err.empty() && !windows_err.empty()) {
    linux_err.pop_back();
    windows_err.pop_back();
  }
  EXPECT_EQ(windows_err, linux_err);

  const RunLog linux_log = cut_log(velmar::testing::logged_lines(linux, dir.path() / "linux"));
  const RunLog windows_log =
      cut_log(velmar::testing::logged_lines(windows, dir.path() / "windows"));
  EXPECT_THAT(written_names(linux_log), UnorderedElementsAreArray(test_case.written));
  EXPECT_EQ(windows_log.head, linux_log.head);
  EXPECT_THAT(windows_log.files, UnorderedElementsAreArray(linux_log.files));
  EXPECT_EQ(windows_log.totals, linux_log.totals);
  EXPECT_THAT(windows_log.groups, UnorderedElementsAreArray(linux_log.groups));
  EXPECT_EQ(windows_log.writing, linux_log.writing);
  EXPECT_THAT(windows_log.outputs, UnorderedElementsAreArray(linux_log.outputs));
  EXPECT_EQ(windows_log.finished, linux_log.finished);
  EXPECT_EQ(linux_log.finished.size(), test_case.exit_status == 0 ? 1u : 0u);

  auto windows_entries = entries_below(dir.path() / "windows");
  auto linux_entries = entries_below(dir.path() / "linux");
  if (test_case.lines_in_any_order) {
    for (auto* entries : {&windows_entries, &linux_entries}) {
      for (const std::string& name : test_case.written) {
        auto& bytes = (*entries)[name];
        if (!bytes) continue;
        std::vector<std::string> lines = split_lines(*bytes);
        std::ranges::sort(lines);
        bytes = fmt::format("{}", fmt::join(lines, "\n"));
      }
    }
  }
  EXPECT_EQ(windows_entries, linux_entries);
}

// ---------------------------------------------------------------------------
// The command line

// A folder given on the command line, as the clerk's Explorer gives a
// dropped one (an umlaut in its name; deeper than 260 characters), is
// converted by both builds as the same run started inside it.
TEST(WindowsCommandLineTest, AFolderGivenIsConvertedThereByBothBuilds) {
  const std::string one_entry = agenda_file({"1001;01.11.2023;Urlaub;8,00;"});
  for (const std::string& folder : {std::string("Lohn März 2023"), deep("Übergabe")}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    for (const char* build : {"linux", "windows"}) {
      dir.write(std::filesystem::path(build) / folder / "Fehlzeiten_048274_11_2023.csv", one_entry);
      dir.write(std::filesystem::path(build) / folder / "Fehlzeiten_048274_11_2023.CSV", one_entry);
    }
    const RunResult linux = run_linux(Tool::Agenda, dir.path() / "linux", {folder});
    const RunResult windows = run_windows(Tool::Agenda, dir.path() / "windows", {folder});
    EXPECT_EQ(linux.exit_status, 0) << linux.err;
    EXPECT_EQ(windows.exit_status, 0) << windows.err;
    EXPECT_EQ(windows.err, linux.err);
    // The two files come in each system's listing order; the rest is fixed.
    const RunLog linux_log =
        cut_log(velmar::testing::logged_lines(linux, dir.path() / "linux" / folder));
    const RunLog windows_log =
        cut_log(velmar::testing::logged_lines(windows, dir.path() / "windows" / folder));
    EXPECT_EQ(windows_log.head, linux_log.head);
    EXPECT_THAT(windows_log.files, UnorderedElementsAreArray(linux_log.files));
    EXPECT_EQ(windows_log.tail, linux_log.tail);
    EXPECT_EQ(linux_log.files.size(), 2u);
    EXPECT_EQ(linux_log.finished, std::vector<std::string>{velmar::testing::finished(1, 1)});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "windows" / "log.txt"));
    auto linux_entries = entries_below(dir.path() / "linux");
    auto windows_entries = entries_below(dir.path() / "windows");
    const std::string log = (std::filesystem::path(folder) / "log.txt").string();
    EXPECT_EQ(windows_entries.erase(log), 1u);
    EXPECT_EQ(linux_entries.erase(log), 1u);
    EXPECT_EQ(windows_entries, linux_entries);
  }
}

// What runs nothing, in both builds: the status, the streams as far as the
// system's messages allow, and nothing written.
TEST(WindowsCommandLineTest, CommandLinesThatRunNothingTouchNothing) {
  const std::string name = "velmar_converter_lodas";
  const std::string try_help = "Try '" + name + " --help'.\n";
  const std::vector<std::vector<std::string>> refused = {
      {"Mappe", "Mappe"}, {"--bogus"}, {"Fehlt"}, {"lohn.txt"}, {"Mappe/lohn.txt"}};
  TempDir dir;
  for (const char* build : {"linux", "windows"})
    dir.write(std::filesystem::path(build) / "Mappe" / "lohn.txt", lodas_file("1", "2"));
  for (const char* build : {"linux", "windows"})
    dir.write(std::filesystem::path(build) / "lohn.txt", lodas_file("1", "2"));
  const auto before = entries_below(dir.path() / "windows");
  for (const auto& arguments : refused) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const RunResult linux = run_linux(Tool::Lodas, dir.path() / "linux", arguments);
    const RunResult windows = run_windows(Tool::Lodas, dir.path() / "windows", arguments);
    EXPECT_EQ(linux.exit_status, 2);
    EXPECT_EQ(windows.exit_status, 2);
    EXPECT_EQ(windows.out, "");
    EXPECT_THAT(windows.err, ::testing::StartsWith(name + ": "));
    EXPECT_THAT(windows.err, ::testing::EndsWith(try_help));
    EXPECT_EQ(std::count(windows.err.begin(), windows.err.end(), '\n'), 2);
    // A message with no system text in it reads the same.
    if (arguments.size() > 1 || arguments.front().starts_with("-") ||
        arguments.front().ends_with(".txt")) {
      EXPECT_EQ(windows.err, linux.err);
    }
  }
  const RunResult version = run_windows(Tool::Lodas, dir.path() / "windows", {"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, run_linux(Tool::Lodas, dir.path() / "linux", {"--version"}).out);
  for (const char* help : {"--help", "-h", "/?"}) {
    const RunResult usage = run_windows(Tool::Lodas, dir.path() / "windows", {help});
    EXPECT_EQ(usage.exit_status, 0) << help;
    EXPECT_THAT(usage.out, ::testing::StartsWith("Usage: " + name + " [FOLDER]\n")) << help;
    EXPECT_THAT(usage.out, ::testing::HasSubstr("HOW-TO-USE.txt")) << help;
  }
  EXPECT_EQ(entries_below(dir.path() / "windows"), before);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "windows" / "log.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "windows" / "Mappe" / "log.txt"));
}

// ---------------------------------------------------------------------------
// One run per folder

// Under wine as on Linux: a run that waits in a console write holds its
// folder, a second run there is refused at once and touches nothing, and
// the first ends as it would alone.
TEST(WindowsOneRunPerFolderTest, ASecondRunInABusyFolderIsRefused) {
  TempDir dir;
  // Each file different, as copies would be skipped with a warning.
  for (int i = 0; i < 2000; ++i) {
    dir.write("a/F" + std::to_string(i) + "_1_11_2023.csv",
              agenda_file({std::to_string(1000 + i) + ";01.11.2023;Urlaub;8,00;"}, Title::Without));
  }
  velmar::testing::HeldRun first(from_environment("VELMAR_WINE_RUN"), dir.path(),
                                 {.arguments = windows_command(Tool::Agenda, {})});
  ASSERT_TRUE(first.read_until("#### Reading files:"));
  const RunResult second = run_windows(Tool::Agenda, dir.path());
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: another run of the Velmar converters is working in this folder\n");
  const RunResult done = first.finish();
  EXPECT_EQ(done.exit_status, 0) << done.err;
  const auto lines = velmar::testing::logged_lines(done, dir.path());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), velmar::testing::finished(1, 0));
}

std::vector<Case> all_cases() {
  std::vector<Case> cases = agenda_cases();
  for (Case& test_case : lodas_cases())
    cases.push_back(std::move(test_case));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(BothTools, WindowsEndToEndTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return (info.param.tool == Tool::Agenda ? "Agenda" : "Lodas") +
                                  info.param.name;
                         });

}  // namespace
