#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_arena.hpp"
#include "common/formats/datev_lodas/converter.hpp"
#include "common/formats/datev_lodas/sections.hpp"
#include "common/platform/platform.hpp"
#include "take_file.hpp"
#include "temp_dir.hpp"

namespace common::formats::datev_lodas {
namespace {

using ::testing::ElementsAre;
using velmar::testing::file_names;
using velmar::testing::LogCapture;
using velmar::testing::read_file;
using velmar::testing::ScopedChdir;
using velmar::testing::TempDir;

using velmar::testing::take_file;

// The numbers of every test file stand before the first header, where they
// are found but not kept, so that no section of the output carries them.
constexpr std::string_view kNumbers = "BeraterNr=1;MandantenNr=2\r\n";

// ---------------------------------------------------------------------------
// Reading files

// `parsed` was refused as `kind`, shown as `display`, and its file logged
// nothing before the refusal.
void expect_refused(const Result<>& parsed, const std::vector<std::string>& lines,
                    FormatError::Kind kind, const std::string& display) {
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), kind);
  EXPECT_EQ(parsed.error().display(), display);
  EXPECT_THAT(lines, ElementsAre());
}

class DatevLodasTest : public ::testing::Test {
 protected:
  // Parses `files` in order, each written as a file of its own below input/.
  void parse_all(const std::vector<std::string>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto path = dir_.write(fmt::format("input/datei_{}.txt", i), files[i]);
      const auto parsed = take_file(*lodas_, path);
      ASSERT_TRUE(parsed) << parsed.error().debug();
    }
  }

  // Runs `write_files` in the temporary directory and returns its log lines.
  std::vector<std::string> write_files(Result<std::size_t>& result) {
    LogCapture capture(dir_.path());
    result = lodas_->write_files(platform::system_platform());
    return capture.lines();
  }

  std::string output(std::string_view name) const { return read_file(dir_.path() / name); }

  TempDir dir_;
  std::optional<DatevLodas> lodas_{std::in_place};  // emplaced anew for a fresh converter
};

TEST_F(DatevLodasTest, RejectsFilesWithoutNumbers) {
  struct Case {
    const char* description;
    std::string bytes;
    FormatError::Kind expected;
  };
  const Case cases[] = {
      {"empty file", "", FormatError::Kind::BeraternummerNotFound},
      {"no Beraternummer", "[Allgemein]\r\nMandantenNr=2\r\n",
       FormatError::Kind::BeraternummerNotFound},
      {"\"BeraterNr=\" without digits", "BeraterNr=\r\nBeraterNr=x1\r\nMandantenNr=2\r\n",
       FormatError::Kind::BeraternummerNotFound},
      {"the key is case-sensitive", "beraternr=1\r\nMandantenNr=2\r\n",
       FormatError::Kind::BeraternummerNotFound},
      {"no Mandantennummer", "[Allgemein]\r\nBeraterNr=1\r\n",
       FormatError::Kind::MandantennummerNotFound},
      {"\"MandantenNr=\" without digits", "BeraterNr=1\r\nMandantenNr=\xB2\r\n",
       FormatError::Kind::MandantennummerNotFound},
  };
  LogCapture capture(dir_.path());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    const auto parsed = take_file(*lodas_, dir_.write("datei.txt", test.bytes));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), test.expected);
  }
  EXPECT_TRUE(lodas_->group_map().empty());
  EXPECT_THAT(capture.lines(), ElementsAre());
}

TEST_F(DatevLodasTest, MissingFileIsAnIoError) {
  const auto parsed = take_file(*lodas_, dir_.path() / "fehlt.txt");
  ASSERT_FALSE(parsed);
  ASSERT_EQ(parsed.error().kind(), FormatError::Kind::IoError);
  EXPECT_EQ(parsed.error().source()->raw_os_error(), ENOENT);
  EXPECT_TRUE(lodas_->group_map().empty());
}

TEST_F(DatevLodasTest, TakesTheFirstNumbersFollowedByDigits) {
  struct Case {
    const char* description;
    std::string bytes;
    EntryHeader expected;
  };
  const Case cases[] = {
      {"leading zeros kept",
       "[Allgemein]\r\nBeraterNr=004711\r\nMandantenNr=00815\r\n",
       {"004711", "00815"}},
      {"a later occurrence with digits, inside a longer word; the same again",
       "BeraterNr=\r\nX_BeraterNr=47;MandantenNr=8x\r\nBeraterNr=47\r\nMandantenNr=8\r\n",
       {"47", "8"}},
      {"next to Windows-1252 bytes",
       "Pr\xFC"
       "fBeraterNr=5\xE4MandantenNr=6\xFC",
       {"5", "6"}},
      {"after a broken UTF-8 sequence",
       "\xC3"
       "BeraterNr=5\r\n\xE2\x82MandantenNr=6",
       {"5", "6"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    DatevLodas lodas;
    // A file needs a section header too.
    ASSERT_TRUE(take_file(lodas, dir_.write("datei.txt", test.bytes + "\n[Hinweisdaten]\n")));
    ASSERT_EQ(lodas.group_map().size(), 1u);
    EXPECT_EQ(lodas.group_map().begin()->first, test.expected);
  }
}

// A file holds one client: a second Berater- or Mandantennummer anywhere in
// it (as when two exports are joined into one file) refuses it, naming both
// as written; the Beraternummer is looked at first.
TEST_F(DatevLodasTest, RefusesAFileOfSeveralClients) {
  const std::string a =
      "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n[Bewegungsdaten]\r\n10;1;\r\n";
  const std::string b =
      "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00999\r\n[Bewegungsdaten]\r\n10;2;\r\n";
  struct Case {
    const char* description;
    std::string bytes;
    std::string refusal;  // the display, empty when the file is taken
  };
  const Case cases[] = {
      {"two exports joined", a + b,
       "The file holds more than one client: MandantenNr=00815 and MandantenNr=00999"},
      {"in one Allgemein",
       "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\nMandantenNr=00999\r\n"
       "[Bewegungsdaten]\r\n",
       "The file holds more than one client: MandantenNr=00815 and MandantenNr=00999"},
      {"leading zeros count, as in the group",
       "BeraterNr=4711;MandantenNr=815\r\n[Allgemein]\r\nMandantenNr=00815\r\n",
       "The file holds more than one client: MandantenNr=815 and MandantenNr=00815"},
      {"anywhere in the file, as the first", a + "[Hinweisdaten]\r\nalt: BeraterNr=4712\r\n",
       "The file holds more than one client: BeraterNr=4711 and BeraterNr=4712"},
      {"the Beraternummer first; the first other one",
       "BeraterNr=1;MandantenNr=2\r\nMandantenNr=3\r\nBeraterNr=1\r\nBeraterNr=5\r\n"
       "BeraterNr=6\r\n[A]\r\n",
       "The file holds more than one client: BeraterNr=1 and BeraterNr=5"},
      {"the same numbers again are one client", a + a.substr(0, a.find("[Bewegungsdaten]")), ""},
      {"\"BeraterNr=\" without digits is none", a + "BeraterNr=\r\nMandantenNr=x\r\n", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    const TempDir dir;
    DatevLodas lodas;
    LogCapture capture(dir.path());
    const auto parsed = take_file(lodas, dir.write("beide.txt", test.bytes));
    const auto lines = capture.lines();
    if (test.refusal.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().debug();
      EXPECT_EQ(lodas.group_map().size(), 1u);
      continue;
    }
    expect_refused(parsed, lines, FormatError::Kind::SeveralClients, test.refusal);
    EXPECT_TRUE(lodas.group_map().empty());
  }
}

TEST_F(DatevLodasTest, GroupsFilesByTheirNumbersInReadingOrder) {
  const std::string first = "BeraterNr=1\r\nMandantenNr=2\r\n[Bewegungsdaten]\r\n10;1\r\n\r\n";
  const std::string other = "BeraterNr=1\r\nMandantenNr=3\r\n[Bewegungsdaten]\r\n10;2\r\n";
  const std::string second = "MandantenNr=2;BeraterNr=1\n[Hinweisdaten]\n";
  {
    LogCapture capture(dir_.path());
    for (const auto* bytes : {&first, &other, &second}) {
      ASSERT_TRUE(take_file(*lodas_, dir_.write("datei.txt", *bytes)));
    }
    // The rows are merged, though no description of their own files names them.
    EXPECT_THAT(capture.lines(),
                ElementsAre("    Line 4 has no record description in this file: \"10;1\"",
                            "    Found 2 entries",
                            "    Line 4 has no record description in this file: \"10;2\"",
                            "    Found 1 entries", "    Found 0 entries"));
  }
  ASSERT_EQ(lodas_->group_map().size(), 2u);
  EXPECT_EQ(lodas_->group_map().at(EntryHeader{"1", "2"}).files,
            (std::vector<ParsedFile>{{{Raw{"Bewegungsdaten", "10;1\r\n\r\n"}}},
                                     {{Raw{"Hinweisdaten", ""}}}}));
  EXPECT_EQ(lodas_->group_map().at(EntryHeader{"1", "3"}).files,
            (std::vector<ParsedFile>{{{Raw{"Bewegungsdaten", "10;2\r\n"}}}}));
  EXPECT_EQ((EntryHeader{"1", "2"}).display(), "Beraternummer: 1; Mandantennummer: 2");
}

// Numbers that differ only in leading zeros, in either number, give one key
// as numbers; they stay two groups all the same.
TEST_F(DatevLodasTest, NumbersKeyIsBothNumbersAsNumbers) {
  EXPECT_EQ((EntryHeader{"04711", "00815"}).numbers_key(), "4711;815");
  EXPECT_EQ((EntryHeader{"04711", "815"}).numbers_key(),
            (EntryHeader{"4711", "0815"}).numbers_key());
  EXPECT_EQ((EntryHeader{"000", "0"}).numbers_key(), "0;0");
  EXPECT_NE((EntryHeader{"4711", "815"}).numbers_key(),
            (EntryHeader{"47110", "815"}).numbers_key());
  EXPECT_NE((EntryHeader{"1", "23"}).numbers_key(), (EntryHeader{"12", "3"}).numbers_key());
}

// ---------------------------------------------------------------------------
// Reading settings

// A second file of a group joins it only when its "Allgemein" sets the keys
// that decide how records are read as the first file does.
TEST_F(DatevLodasTest, RefusesAFileWhoseRecordsWouldBeReadOtherwise) {
  struct Case {
    const char* description;
    std::string first;    // the "Allgemein" contents of the group's first file
    std::string second;   // and of the file added to it
    std::string refusal;  // the display after "...group: ", empty when it is added
  };
  const Case cases[] = {
      {"same settings, other keys differ, LF against CR LF",
       "Ziel=LODAS\r\nVersion_SST=1.0\r\nZahlenkomma=,\r\nDatumsformat=TT/MM/JJJJ\r\n",
       "Ziel=ANDERS\nVersion_SST=2.0\nVersion_DB=11.1\nZahlenkomma=,\nDatumsformat=TT/MM/JJJJ\n",
       ""},
      {"the decimal mark", "Zahlenkomma=,\r\n", "Zahlenkomma=.\r\n",
       "Zahlenkomma=. instead of Zahlenkomma=,"},
      {"a key missing in the later file counts as its default", "Zahlenkomma=.\r\n",
       "Ziel=LODAS\r\n", "Zahlenkomma=, (default) instead of Zahlenkomma=."},
      {"a key missing in the first file counts as its default", "", "Datumsformat=TT/MM/JJJJ\r\n",
       "Datumsformat=TT/MM/JJJJ instead of Datumsformat=TT.MM.JJJJ (default)"},
      {"a default written out equals a key not given",
       "Feldtrennzeichen=;\r\nZahlenkomma=,\r\nDatumsformat=TT.MM.JJJJ\r\nStringbegrenzer=\"\r\n"
       "Kommentarzeichen=*\r\n",
       "", ""},
      {"the field separator", "", "Feldtrennzeichen=,\r\n",
       "Feldtrennzeichen=, instead of Feldtrennzeichen=; (default)"},
      {"the string delimiter", "Stringbegrenzer='\r\n", "",
       "Stringbegrenzer=\" (default) instead of Stringbegrenzer='"},
      {"the comment mark", "Kommentarzeichen=*\r\n", "Kommentarzeichen=#\r\n",
       "Kommentarzeichen=# instead of Kommentarzeichen=*"},
      {"the master-data date has no default", "StammdatenGueltigAb=01.05.2026\r\n", "",
       "StammdatenGueltigAb not given instead of StammdatenGueltigAb=01.05.2026"},
      {"the master-data date given alike", "StammdatenGueltigAb=01.05.2026\r\n",
       "StammdatenGueltigAb=01.05.2026\r\n", ""},
      {"a key in another letter case is another setting", "Zahlenkomma=,\r\n", "zahlenkomma=,\r\n",
       "zahlenkomma=, instead of Zahlenkomma=,"},
      {"so is one with blanks around \"=\"", "", "Zahlenkomma = ,\r\n",
       "Zahlenkomma = , instead of Zahlenkomma=, (default)"},
      {"values are compared byte for byte", "Datumsformat=TT.MM.JJJJ\r\n",
       "Datumsformat=TT.MM.JJJJ \r\n",
       "Datumsformat=TT.MM.JJJJ  instead of Datumsformat=TT.MM.JJJJ"},
      {"a key set twice to one value is compared line by line", "Zahlenkomma=,\r\n",
       "Zahlenkomma=.\r\nZahlenkomma=.\r\n",
       "Zahlenkomma=. and Zahlenkomma=. instead of Zahlenkomma=,"},
      {"the first key of the list that differs is named", "Zahlenkomma=,\r\nKommentarzeichen=*\r\n",
       "Kommentarzeichen=#\r\nZahlenkomma=.\r\nFeldtrennzeichen=\t\r\n",
       "Feldtrennzeichen=\t instead of Feldtrennzeichen=; (default)"},
      {"comments and lines without \"=\" set nothing", "Zahlenkomma=,\r\n",
       "* Zahlenkomma=.\r\nZahlenkomma\r\n", ""},
      {"bytes that are not UTF-8 are shown as U+FFFD", "Datumsformat=JJJJ-MM-TT\r\n",
       "Datumsformat=JJJJ-MM-TT\xA0\r\n",
       "Datumsformat=JJJJ-MM-TT\xEF\xBF\xBD instead of Datumsformat=JJJJ-MM-TT"},
  };
  // Rows of their own, so that no file is a copy of the other.
  const auto file = [](const std::string& allgemein, std::string_view row) {
    return std::string(kNumbers) + "[Allgemein]\r\n" + allgemein +
           "[Satzbeschreibung]\r\n10;u_lod_bwd_buchung_standard;\r\n[Bewegungsdaten]\r\n" +
           std::string(row) + "\r\n";
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    const TempDir dir;  // and so a log of its own
    DatevLodas lodas;
    ASSERT_TRUE(take_file(lodas, dir.write("erste.txt", file(test.first, "10;1"))));
    LogCapture capture(dir.path());
    const auto parsed = take_file(lodas, dir.write("zweite.txt", file(test.second, "10;2")));
    const auto lines = capture.lines();
    const auto& group = lodas.group_map().at(EntryHeader{"1", "2"}).files;
    if (test.refusal.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().debug();
      EXPECT_THAT(lines, ElementsAre("    Found 1 entries"));
      EXPECT_EQ(group.size(), 2u);
      continue;
    }
    expect_refused(parsed, lines, FormatError::Kind::SettingsDiffer,
                   "Settings differ from the first file of this group: " + test.refusal);
    EXPECT_EQ(group.size(), 1u);
  }
}

// The settings are found wherever the import would find them: behind a
// byte-order mark at the start of the file. A file that starts with the mark
// keeps its "[Allgemein]". An "[Allgemein]" in other letters refuses its
// file: the import might or might not read its settings.
TEST_F(DatevLodasTest, SettingsBehindAByteOrderMarkAreComparedAndAllgemeinInOtherLetters) {
  const std::pair<std::string, std::string> later[] = {
      {"\xEF\xBB\xBF[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\nZahlenkomma=.\r\n"
       "[Bewegungsdaten]\r\n10;2;8.50;\r\n",
       "Settings differ from the first file of this group: Zahlenkomma=. instead of Zahlenkomma=,"},
      {std::string(kNumbers) + "[ALLGEMEIN]\r\nZahlenkomma=.\r\n[Bewegungsdaten]\r\n10;2;8.50;\r\n",
       "Section [ALLGEMEIN] is written in other letters than [Allgemein]"},
  };
  for (const auto& [contents, refusal] : later) {
    SCOPED_TRACE(contents);
    const TempDir dir;
    DatevLodas lodas;
    ASSERT_TRUE(
        take_file(lodas, dir.write("erste.txt",
                                   "\xEF\xBB\xBF[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\n"
                                   "Zahlenkomma=,\r\n[Bewegungsdaten]\r\n10;1;8,50;\r\n")));
    const auto parsed = take_file(lodas, dir.write("zweite.txt", contents));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), refusal);
    const ScopedChdir chdir(dir.path());
    ASSERT_TRUE(lodas.write_files(platform::system_platform()));
    EXPECT_EQ(read_file(dir.path() / "Zusammenfassung_1_2.csv"),
              "[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\nZahlenkomma=,\r\n"
              "[Bewegungsdaten]\r\n10;1;8,50;\r\n");
  }
}

// A file that itself gives a reading setting two values (two exports joined,
// each with its own "[Allgemein]", or a key set twice) is refused, also as
// the first file of its group: its records could not all be read alike.
// Each "Allgemein" section that does not set a key gives it its default.
TEST_F(DatevLodasTest, RefusesAFileThatGivesASettingTwoValues) {
  struct Case {
    const char* description;
    std::vector<std::string> allgemein;  // the contents of each "[Allgemein]"
    std::string refusal;                 // the display, empty when the file is taken
  };
  const Case cases[] = {
      {"two exports joined",
       {"Zahlenkomma=,\r\n", "Zahlenkomma=.\r\n"},
       "The file gives a setting two values: Zahlenkomma=, and Zahlenkomma=."},
      {"a key set twice in one section",
       {"Zahlenkomma=.\r\nZiel=LODAS\r\nZahlenkomma=,\r\n"},
       "The file gives a setting two values: Zahlenkomma=. and Zahlenkomma=,"},
      {"a section without the key gives its default",
       {"Zahlenkomma=.\r\n", "Ziel=LODAS\r\n"},
       "The file gives a setting two values: Zahlenkomma=. and Zahlenkomma=, (default)"},
      {"also before the key is set",
       {"", "StammdatenGueltigAb=01.05.2026\r\n"},
       "The file gives a setting two values: StammdatenGueltigAb not given and "
       "StammdatenGueltigAb=01.05.2026"},
      {"the first key of the list, and the first other value",
       {"Kommentarzeichen=#\r\nDatumsformat=TT.MM.JJJJ\r\n", "Kommentarzeichen=*\r\n",
        "Datumsformat=JJJJ-MM-TT\r\nDatumsformat=TT/MM/JJJJ\r\n"},
       "The file gives a setting two values: Datumsformat=TT.MM.JJJJ and Datumsformat=JJJJ-MM-TT"},
      {"written as differently as between files",
       {"Zahlenkomma=,\r\nzahlenkomma=,\r\n"},
       "The file gives a setting two values: Zahlenkomma=, and zahlenkomma=,"},
      {"one value set twice, or written out as the default, is one value",
       {"Zahlenkomma=.\r\nZahlenkomma=.\n", "Zahlenkomma=.\r\r\nFeldtrennzeichen=;\r\n",
        "Zahlenkomma=.\r\n"},
       ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    const TempDir dir;
    DatevLodas lodas;
    std::string bytes(kNumbers);
    for (const std::string& allgemein : test.allgemein)
      bytes += "[Allgemein]\r\n" + allgemein + "[Bewegungsdaten]\r\n10;1;8,50;\r\n";
    LogCapture capture(dir.path());
    const auto parsed = take_file(lodas, dir.write("beide.txt", bytes));
    const auto lines = capture.lines();
    if (test.refusal.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().debug();
      EXPECT_EQ(lodas.group_map().size(), 1u);
      continue;
    }
    expect_refused(parsed, lines, FormatError::Kind::SettingsDiffer, test.refusal);
    EXPECT_TRUE(lodas.group_map().empty());
  }
}

// A refused file leaves nothing behind: not in its group, not in the merged
// file, whether its bytes went into the arena or were kept as read; files
// after it are compared with the group's first file, and other groups are
// not compared with it at all.
TEST_F(DatevLodasTest, RefusedFileLeavesNothingBehind) {
  const std::string first = std::string(kNumbers) +
                            "[Allgemein]\r\nZahlenkomma=,\r\n[Stammdaten]\r\n21;998;\r\n"
                            "[Bewegungsdaten]\r\n10;1;8,50;\r\n";
  const std::string refused = std::string(kNumbers) +
                              "[Allgemein]\r\nZahlenkomma=.\r\n[Stammdaten]\r\n21;997;\r\n"
                              "[Hinweisdaten]\r\nh\r\n[Bewegungsdaten]\r\n10;2;8.50;\r\n";
  // Larger than what the arena copies: kept as read.
  const std::string large_refused = [&] {
    std::string bytes = refused;
    while (bytes.size() < ByteArena::kBlockSize)
      bytes += "10;2;8.50;\r\n";
    return bytes;
  }();
  const std::string accepted = std::string(kNumbers) +
                               "[Allgemein]\r\nZiel=LODAS\r\n[Stammdaten]\r\n21;999;\r\n"
                               "[Bewegungsdaten]\r\n10;3;2,25;\r\n";
  const std::string other_group =
      "BeraterNr=1;MandantenNr=3\r\n[Allgemein]\r\nZahlenkomma=.\r\n[Bewegungsdaten]\r\n10;4;1.5;"
      "\r\n";
  {
    LogCapture capture(dir_.path());
    for (const std::string* bytes : {&first, &refused, &large_refused, &accepted, &other_group}) {
      const auto parsed = take_file(*lodas_, dir_.write("input/datei.txt", *bytes));
      EXPECT_EQ(parsed.has_value(), bytes != &refused && bytes != &large_refused);
    }
    const auto undescribed = [](int line, std::string_view row) {
      return fmt::format("    Line {} has no record description in this file: \"{}\"", line, row);
    };
    EXPECT_THAT(
        capture.lines(),
        ElementsAre(undescribed(5, "21;998;"), undescribed(7, "10;1;8,50;"), "    Found 1 entries",
                    undescribed(5, "21;999;"), undescribed(7, "10;3;2,25;"), "    Found 1 entries",
                    undescribed(5, "10;4;1.5;"), "    Found 1 entries"));
  }
  Result<std::size_t> result;
  write_files(result);
  ASSERT_TRUE(result);
  EXPECT_EQ(output("Zusammenfassung_1_2.csv"),
            "[Allgemein]\r\nZahlenkomma=,\r\n[Stammdaten]\r\n21;998;\r\n21;999;\r\n"
            "[Bewegungsdaten]\r\n10;1;8,50;\r\n10;3;2,25;\r\n");
  EXPECT_EQ(output("Zusammenfassung_1_3.csv"),
            "[Allgemein]\r\nZahlenkomma=.\r\n[Bewegungsdaten]\r\n10;4;1.5;\r\n");
}

// ---------------------------------------------------------------------------
// Record descriptions, rows and line ends

// A file that describes a record key otherwise than an earlier file of its
// group is refused whole; comments do not count, nor do line ends.
TEST_F(DatevLodasTest, RefusesAFileThatDescribesARecordOtherwise) {
  const std::string first = std::string(kNumbers) +
                            "[Satzbeschreibung]\r\n* Stunden\r\n10;u_lod_bwd;pnr#bwd;\r\n"
                            "[Bewegungsdaten]\r\n10;1;\r\n";
  struct Case {
    const char* description;
    std::string descriptions;  // of the second file
    std::string refusal;       // the display after "...group: ", empty when it is added
  };
  const Case cases[] = {
      {"the same description", "10;u_lod_bwd;pnr#bwd;\r\n", ""},
      {"another comment only", "* anders\r\n10;u_lod_bwd;pnr#bwd;\r\n", ""},
      {"other line ends", "10;u_lod_bwd;pnr#bwd;\r\r\n", ""},
      {"a key the group does not describe", "20;u_lod_psd;\r\n", ""},
      {"other fields", "20;u_lod_psd;\r\n10;u_lod_bwd;bs_nr#bwd;pnr#bwd;\r\n",
       "\"10;u_lod_bwd;bs_nr#bwd;pnr#bwd;\" instead of \"10;u_lod_bwd;pnr#bwd;\""},
      {"the file's first description of a key counts",
       "10;u_lod_bwd;pnr#bwd;\r\n10;u_lod_anders;\r\n", ""},
      {"bytes that are not UTF-8 are shown as U+FFFD", "10;u_lod_f\xFCr;\r\n",
       "\"10;u_lod_f\xEF\xBF\xBDr;\" instead of \"10;u_lod_bwd;pnr#bwd;\""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    const TempDir dir;
    DatevLodas lodas;
    ASSERT_TRUE(take_file(lodas, dir.write("erste.txt", first)));
    LogCapture capture(dir.path());
    const auto parsed = take_file(
        lodas, dir.write("zweite.txt", std::string(kNumbers) + "[Satzbeschreibung]\r\n" +
                                           test.descriptions + "[Bewegungsdaten]\r\n10;2;\r\n"));
    const auto& group = lodas.group_map().at(EntryHeader{"1", "2"}).files;
    if (test.refusal.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().debug();
      EXPECT_EQ(group.size(), 2u);
      continue;
    }
    expect_refused(
        parsed, capture.lines(), FormatError::Kind::DescriptionsDiffer,
        "Record description differs from an earlier file of this group: " + test.refusal);
    EXPECT_EQ(group.size(), 1u);
  }
}

// What a refused file describes is not kept: a later file may describe the
// same key otherwise, and the merged file holds the first file's descriptions.
TEST_F(DatevLodasTest, ARefusedFileLeavesNoDescriptionBehind) {
  const auto file = [](std::string_view descriptions, std::string_view row) {
    return std::string(kNumbers) + "[Satzbeschreibung]\r\n" + std::string(descriptions) +
           "[Bewegungsdaten]\r\n" + std::string(row) + "\r\n";
  };
  ASSERT_TRUE(take_file(*lodas_, dir_.write("a.txt", file("10;a;\r\n", "10;1"))));
  const auto refused = take_file(*lodas_, dir_.write("b.txt", file("20;x;\r\n10;b;\r\n", "20;2")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FormatError::Kind::DescriptionsDiffer);
  ASSERT_TRUE(take_file(*lodas_, dir_.write("c.txt", file("20;y;\r\n10;a;\r\n", "20;3"))));
  Result<std::size_t> result;
  write_files(result);
  ASSERT_TRUE(result);
  EXPECT_EQ(output("Zusammenfassung_1_2.csv"),
            "[Satzbeschreibung]\r\n10;a;\r\n20;y;\r\n[Bewegungsdaten]\r\n10;1\r\n20;3\r\n");
}

// The rows of "Stammdaten" and "Bewegungsdaten" whose record the file does
// not describe are named: not blank lines, not comments (the file's
// Kommentarzeichen), the key read up to the file's Feldtrennzeichen; ten of
// them, then a count. Other sections are not looked at.
TEST_F(DatevLodasTest, NamesRowsThatTheirFileDoesNotDescribe) {
  struct Case {
    const char* description;
    std::string allgemein;
    std::string body;
    std::vector<std::string> lines;  // logged before "Found"
  };
  const auto named = [](int line, std::string_view row) {
    return fmt::format("    Line {} has no record description in this file: \"{}\"", line, row);
  };
  std::string twelve;
  std::vector<std::string> ten_and_more;
  for (int i = 0; i < 12; ++i) {
    twelve += fmt::format("2{};1\r\n", i);
    if (i < 10) ten_and_more.push_back(named(6 + i, fmt::format("2{};1", i)));
  }
  ten_and_more.push_back("    2 more lines of this file have no record description");
  const Case cases[] = {
      {"described rows, blank lines and comments",
       "",
       "[Bewegungsdaten]\r\n10;1\r\n\r\n \t\r\n* Kommentar\r\n10\r\n",
       {}},
      {"a row of another record, in both data sections",
       "",
       "[Stammdaten]\r\n21;998\r\n[Bewegungsdaten]\r\n10;1\r\n11;1\r\n",
       {named(6, "21;998"), named(9, "11;1")}},
      {"other sections are not looked at",
       "",
       "[Hinweisdaten]\r\n21;998\r\n[Lohnarten]\r\nx\r\n",
       {}},
      {"the file's comment mark",
       "Kommentarzeichen=#\r\n",
       "[Bewegungsdaten]\r\n# Kommentar\r\n* kein Kommentar\r\n",
       {named(8, "* kein Kommentar")}},
      {"the file's field separator",
       "Feldtrennzeichen=,\r\n",
       "[Bewegungsdaten]\r\n10,1;2\r\n10;1,2\r\n",
       {named(8, "10;1,2")}},
      {"ten named, the rest counted", "", "[Bewegungsdaten]\r\n" + twelve, ten_and_more},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    const TempDir dir;
    DatevLodas lodas;
    LogCapture capture(dir.path());
    ASSERT_TRUE(take_file(
        lodas, dir.write("lohn.txt", std::string(kNumbers) + "[Allgemein]\r\n" + test.allgemein +
                                         "[Satzbeschreibung]\r\n10;a;\r\n" + test.body)));
    auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("    Found "));
    lines.pop_back();
    EXPECT_EQ(lines, test.lines);
  }
}

// A description that repeats a record key of its own file differently is
// named with each such line; the first description counts. Typically data
// rows under a header that is none.
TEST_F(DatevLodasTest, NamesARecordDescribedAgainDifferently) {
  LogCapture capture(dir_.path());
  ASSERT_TRUE(take_file(
      *lodas_, dir_.write("lohn.txt", std::string(kNumbers) + "[Satzbeschreibung]\r\n10;a;\r\n"
                                                              "10;a;\r\n[Bewegungsdaten\r\n"
                                                              "10;1;\xFC\r\n* x\r\n10;2;\r\n")));
  EXPECT_THAT(capture.lines(),
              ElementsAre("    Line 5 looks like a section header but is not one: "
                          "\"[Bewegungsdaten\"",
                          "    Line 6 describes record \"10\" again, differently; the first "
                          "description counts: \"10;1;\xEF\xBF\xBD\"",
                          "    Line 8 describes record \"10\" again, differently; the first "
                          "description counts: \"10;2;\"",
                          "    Found 0 entries"));
}

// A line that starts with "[" but is no header is named, in file order with
// the other warnings and before a warning about the same line: ten per
// file, then a count.
TEST_F(DatevLodasTest, NamesLinesThatLookLikeHeaders) {
  std::string bytes = std::string(kNumbers) + "[Satzbeschreibung]\r\n10;a;\r\n";
  std::vector<std::string> expected;
  const auto lookalike = [](int line, std::string_view text) {
    return fmt::format("    Line {} looks like a section header but is not one: \"{}\"", line,
                       text);
  };
  const auto undescribed = [](int line, std::string_view row) {
    return fmt::format("    Line {} has no record description in this file: \"{}\"", line, row);
  };
  for (int i = 1; i <= 9; ++i) {
    bytes += fmt::format("[{}\r\n", i);
    expected.push_back(lookalike(3 + i, fmt::format("[{}", i)));
  }
  bytes += "[Bewegungsdaten]\r\n10;1\r\n[x] y\r\n11;1\r\n[y\r\n[z\r\n";
  expected.insert(expected.end(),
                  {lookalike(15, "[x] y"), undescribed(15, "[x] y"), undescribed(16, "11;1"),
                   undescribed(17, "[y"), undescribed(18, "[z"),
                   "    2 more lines of this file look like section headers but are not",
                   "    Found 5 entries"});
  LogCapture capture(dir_.path());
  ASSERT_TRUE(take_file(*lodas_, dir_.write("lohn.txt", bytes)));
  EXPECT_EQ(capture.lines(), expected);
}

// A section whose name LODAS reads, written in other letters, refuses its
// file: LODAS might take it for that section or not, and the merged file
// would carry it as a data section of another name. The first such header
// is named; other names in any letters are data sections.
TEST_F(DatevLodasTest, RefusesASectionNameInOtherLetters) {
  struct Case {
    std::string body;     // after `kNumbers`
    std::string refusal;  // the display, empty when the file is taken
  };
  const Case cases[] = {
      {"[ALLGEMEIN]\r\nZiel=LODAS\r\n",
       "Section [ALLGEMEIN] is written in other letters than [Allgemein]"},
      {"[Allgemein]\r\n[SATZBESCHREIBUNG]\r\n10;a;\r\n",
       "Section [SATZBESCHREIBUNG] is written in other letters than [Satzbeschreibung]"},
      {"[Stammdaten]\r\n21;1\r\n[stammdaten]\r\n21;2\r\n",
       "Section [stammdaten] is written in other letters than [Stammdaten]"},
      {"[Bewegungsdaten]\r\n[BewegungsDaten] \r\n10;1\r\n[allgemein]\r\n",
       "Section [BewegungsDaten] is written in other letters than [Bewegungsdaten]"},
      {"[Hinweisdaten]\r\n[HINWEISDATEN]\r\n[Allgemein ]\r\n[ALLGEMEINE]\r\n[Stamm daten]\r\n", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.body);
    const TempDir dir;
    DatevLodas lodas;
    LogCapture capture(dir.path());
    const auto parsed = take_file(lodas, dir.write("lohn.txt", std::string(kNumbers) + test.body));
    const auto lines = capture.lines();
    if (test.refusal.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().debug();
      continue;
    }
    expect_refused(parsed, lines, FormatError::Kind::SectionNameCase, test.refusal);
    EXPECT_TRUE(lodas.group_map().empty());
  }
}

// Line ends that lose no record: headers followed by blanks, tabs and CRs
// (whose "Allgemein" is checked too), CR CR LF files; a file without any
// header, also one with CR alone, is refused.
TEST_F(DatevLodasTest, HeadersWithTrailingBlanksAndCrCrLfFilesLoseNoRecord) {
  {
    const TempDir dir;
    DatevLodas lodas;
    LogCapture capture(dir.path());
    ASSERT_TRUE(
        take_file(lodas, dir.write("a.txt",
                                   "[Allgemein] \r\r\nBeraterNr=1\r\r\nMandantenNr=2\r\r\n"
                                   "[Satzbeschreibung]\t\r\r\n10;a;\r\r\n[Bewegungsdaten] \r\r\n"
                                   "10;1\r\r\n10;2\r\r\n")));
    const auto refused = take_file(
        lodas, dir.write("b.txt", std::string(kNumbers) + "[Allgemein] \r\nZahlenkomma=.\r\n"
                                                          "[Bewegungsdaten]\r\n10;3\r\n"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Settings differ from the first file of this group: Zahlenkomma=. instead of "
              "Zahlenkomma=, (default)");
    EXPECT_THAT(capture.lines(), ElementsAre("    Found 2 entries"));
    const ScopedChdir chdir(dir.path());
    ASSERT_TRUE(lodas.write_files(platform::system_platform()));
    EXPECT_EQ(read_file(dir.path() / "Zusammenfassung_1_2.csv"),
              "[Allgemein]\r\nBeraterNr=1\r\r\nMandantenNr=2\r\r\n[Satzbeschreibung]\r\n"
              "10;a;\r\n[Bewegungsdaten]\r\n10;1\r\r\n10;2\r\r\n");
  }
  for (const std::string& bytes : {std::string(kNumbers) + "10;1\r\n",
                                   std::string("[Allgemein]\rBeraterNr=1\rMandantenNr=2\r")}) {
    SCOPED_TRACE(bytes);
    DatevLodas lodas;
    const auto refused = take_file(lodas, dir_.write("ohne.txt", bytes));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), FormatError::Kind::NoSectionHeader);
    EXPECT_EQ(refused.error().display(), "No section header found");
    EXPECT_TRUE(lodas.group_map().empty());
  }
}

// ---------------------------------------------------------------------------
// Writing files

TEST_F(DatevLodasTest, EmptyGroupMapWritesNoFile) {
  Result<std::size_t> result;
  EXPECT_THAT(write_files(result),
              ElementsAre("#### Writing files:", "    No files written, no entries found"));
  EXPECT_TRUE(result);
  EXPECT_THAT(file_names(dir_.path()), ElementsAre("log.txt"));
}

// Three Windows-1252 files with CR LF: the layout and "Allgemein" are the
// first file's, the record descriptions are merged and sorted, and the data
// sections of all files stand under the first file's first header of their
// name.
TEST_F(DatevLodasTest, MergesAGroup) {
  parse_all({
      "[Allgemein]\r\nZiel=LODAS\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n\r\n"
      "* Satzbeschreibungen f\xFCr Mitarbeiter\r\n"
      "[Satzbeschreibung]\r\n\r\n* Stunden\r\n20;u_lod_bwd_buchung_stunden;pnr#bwd;\r\n"
      "10;u_lod_bwd_buchung_standard;pnr#bwd;\r\n* verwaist\r\n"
      "[Bewegungsdaten]\r\n10;1;706;40,00;\r\n\r\n* Betr\xE4ge\r\n"
      "[Bewegungsdaten]\r\n10;1;864;250,00;\r\n"
      "[Hinweisdaten]\r\nStaatsangeh\xF6rigkeit: deutsch\r\n",

      "[Allgemein]\r\nZiel=ANDERS\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n"
      "[Satzbeschreibung]\r\n* anders\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;\r\n"
      "+7;u_lod_plus;\r\n"
      "[Hinweisdaten]\r\nHinweis der zweiten Datei\r\n"
      "[Bewegungsdaten]\r\n10;2;706;8,00;",

      "BeraterNr=4711;MandantenNr=00815\r\n"
      "[Satzbeschreibung]\r\nabc;u_lod_text;\r\n007;u_lod_sieben;\r\n"
      "[Bewegungsdaten]\r\n10;3;100;1;\r\n",
  });
  Result<std::size_t> result;
  EXPECT_THAT(write_files(result),
              ElementsAre("#### Writing files:", "Writing to file Zusammenfassung_4711_00815.csv",
                          "    Wrote 6 entries"));
  ASSERT_TRUE(result);
  EXPECT_EQ(output("Zusammenfassung_4711_00815.csv"),
            "[Allgemein]\r\nZiel=LODAS\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n\r\n"
            "* Satzbeschreibungen f\xFCr Mitarbeiter\r\n"
            "[Satzbeschreibung]\r\n+7;u_lod_plus;\r\n007;u_lod_sieben;\r\n"
            "10;u_lod_bwd_buchung_standard;pnr#bwd;\r\n"
            "* Stunden\r\n20;u_lod_bwd_buchung_stunden;pnr#bwd;\r\nabc;u_lod_text;\r\n"
            "[Bewegungsdaten]\r\n10;1;706;40,00;\r\n\r\n* Betr\xE4ge\r\n10;1;864;250,00;\r\n"
            "10;2;706;8,00;\r\n10;3;100;1;\r\n"
            "[Hinweisdaten]\r\nStaatsangeh\xF6rigkeit: deutsch\r\nHinweis der zweiten Datei\r\n");
}

// Where the data sections go, that each file's contents come once, and that
// no two lines are ever fused.
TEST_F(DatevLodasTest, WritesEveryDataSectionOnce) {
  struct Case {
    const char* description;
    std::vector<std::string> files;  // each after `kNumbers`
    std::string expected;
    std::size_t expected_entries;
  };
  const Case cases[] = {
      {"further Bewegungsdaten sections of the first file are not written again",
       {"[Bewegungsdaten]\r\na\r\n[Stammdaten]\r\ns\r\n[Bewegungsdaten]\r\nb\r\n\r\n",
        "[Bewegungsdaten]\r\nc\r\n[Bewegungsdaten]\r\nd\r\n"},
       "[Bewegungsdaten]\r\na\r\nb\r\n\r\nc\r\nd\r\n[Stammdaten]\r\ns\r\n",
       5},
      {"data without final LF followed by the next file's data",
       {"[Stammdaten]\r\ns\r\n[Bewegungsdaten]\r\na", "[Bewegungsdaten]\r\nb"},
       "[Stammdaten]\r\ns\r\n[Bewegungsdaten]\r\na\r\nb",
       1},
      {"data without final LF followed by the next header",
       {"[Bewegungsdaten]\r\na\r\n[Stammdaten]\r\ns\r\n", "[Bewegungsdaten]\r\nb"},
       "[Bewegungsdaten]\r\na\r\nb\r\n[Stammdaten]\r\ns\r\n",
       2},
      {"a file without movement data in between; its master data follow at the end",
       {"[Bewegungsdaten]\r\na", "[Stammdaten]\r\nx\r\n", "[Bewegungsdaten]\r\n",
        "[Bewegungsdaten]\r\nc\n"},
       "[Bewegungsdaten]\r\na\r\nc\n[Stammdaten]\r\nx\r\n",
       2},
      {"data without final LF at the end of the output stays so",
       {"[Bewegungsdaten]\r\na", "[Bewegungsdaten]\r\n"},
       "[Bewegungsdaten]\r\na",
       0},
      {"first file without Bewegungsdaten: appended after its last section",
       {"[Stammdaten]\r\ns", "[Stammdaten]\r\nx\r\n",
        "[Bewegungsdaten]\r\nb\r\n[Bewegungsdaten]\r\nc", "[Bewegungsdaten]\r\nd\r\n"},
       "[Stammdaten]\r\ns\r\nx\r\n[Bewegungsdaten]\r\nb\r\nc\r\nd\r\n",
       3},
      {"first file without Bewegungsdaten, a later one with an empty one",
       {"[Stammdaten]\r\ns\r\n", "[Bewegungsdaten]\r\n"},
       "[Stammdaten]\r\ns\r\n[Bewegungsdaten]\r\n",
       0},
      // (A file without any section is refused: it never leads a group.)
      {"first file without data sections, later ones in the order they appear",
       {"[Allgemein]\r\nZiel=LODAS\r\n", "[Stammdaten]\r\nx\r\n[Bewegungsdaten]\r\nb\r\n"},
       "[Allgemein]\r\nZiel=LODAS\r\n[Stammdaten]\r\nx\r\n[Bewegungsdaten]\r\nb\r\n",
       1},
      {"no movement data anywhere",
       {"[Stammdaten]\r\ns", "[Hinweisdaten]\r\nh\r\n"},
       "[Stammdaten]\r\ns\r\n[Hinweisdaten]\r\nh\r\n",
       0},
      {"no data sections anywhere",
       {"[Allgemein]\r\nZiel=LODAS\r\n", "[Allgemein]\r\nZiel=ANDERS\r\n"},
       "[Allgemein]\r\nZiel=LODAS\r\n",
       0},
      {"master data in two files, under the first file's header",
       {"[Stammdaten]\r\n21;998;'M\xFCller';\r\n[Bewegungsdaten]\r\na\r\n",
        "[Bewegungsdaten]\r\nb\r\n[Stammdaten]\r\n21;999;'Schmidt';\r\n"},
       "[Stammdaten]\r\n21;998;'M\xFCller';\r\n21;999;'Schmidt';\r\n"
       "[Bewegungsdaten]\r\na\r\nb\r\n",
       2},
      {"notes only in the second file",
       {"[Stammdaten]\r\ns\r\n[Bewegungsdaten]\r\na\r\n",
        "[Hinweisdaten]\r\nHinweis: PNR 998\r\n[Bewegungsdaten]\r\nb\r\n"},
       "[Stammdaten]\r\ns\r\n[Bewegungsdaten]\r\na\r\nb\r\n[Hinweisdaten]\r\nHinweis: PNR 998\r\n",
       2},
      {"names the first file lacks follow in the order they first appear, each gathered",
       {"[Bewegungsdaten]\r\na\r\n", "[Hinweisdaten]\r\nh1\r\n[Stammdaten]\r\ns1\r\n",
        "[Stammdaten]\r\ns2\r\n[Lohnarten]\r\nl\r\n[Hinweisdaten]\r\nh2\r\n"},
       "[Bewegungsdaten]\r\na\r\n[Hinweisdaten]\r\nh1\r\nh2\r\n[Stammdaten]\r\ns1\r\ns2\r\n"
       "[Lohnarten]\r\nl\r\n",
       1},
      {"the first file's later header of a name is left out; an open line gets CR LF",
       {"[Stammdaten]\r\ns1\r\n[Bewegungsdaten]\r\na\r\n[Stammdaten]\r\ns2", "[Stammdaten]\r\ns3"},
       "[Stammdaten]\r\ns1\r\ns2\r\ns3\r\n[Bewegungsdaten]\r\na\r\n",
       1},
      {"names are compared exactly; only the first file's Allgemein is written",
       {"[Allgemein]\r\nZiel=LODAS\r\n[Hinweisdaten]\r\ns\r\n",
        "[Allgemein]\r\nZiel=ANDERS\r\n[hinweisdaten]\r\nx\r\n[HINWEISDATEN]\r\nt\r\n"
        "[Stammdaten ]\r\nu\r\n"},
       "[Allgemein]\r\nZiel=LODAS\r\n[Hinweisdaten]\r\ns\r\n[hinweisdaten]\r\nx\r\n"
       "[HINWEISDATEN]\r\nt\r\n[Stammdaten ]\r\nu\r\n",
       0},
      {"every Allgemein section of the first file stays where it is",
       {"[Allgemein]\r\nZiel=LODAS\r\n[Stammdaten]\r\ns\r\n[Allgemein]\r\nx\r\n",
        "[Stammdaten]\r\nt\r\n"},
       "[Allgemein]\r\nZiel=LODAS\r\n[Stammdaten]\r\ns\r\nt\r\n[Allgemein]\r\nx\r\n",
       0},
      // A first file without "Satzbeschreibung": the descriptions of the others
      // go under one header before the first data section, or at the end.
      {"descriptions of later files before the first file's first data section",
       {"[Allgemein]\r\nZiel=LODAS\r\n[Stammdaten]\r\neins\r\n",
        "[Stammdaten]\r\nzwei\r\n[Satzbeschreibung]\r\n20;y\r\n",
        "[Satzbeschreibung]\r\n* zehn\r\n10;x\r\n"},
       "[Allgemein]\r\nZiel=LODAS\r\n[Satzbeschreibung]\r\n* zehn\r\n10;x\r\n20;y\r\n"
       "[Stammdaten]\r\neins\r\nzwei\r\n",
       0},
      {"descriptions of later files before the data sections the first file lacks",
       {"[Allgemein]\r\nZiel=LODAS\r\n",
        "[Satzbeschreibung]\r\n10;x\r\n[Bewegungsdaten]\r\n10;1\r\n"},
       "[Allgemein]\r\nZiel=LODAS\r\n[Satzbeschreibung]\r\n10;x\r\n[Bewegungsdaten]\r\n10;1\r\n",
       1},
      {"descriptions of later files at the end when no file has data sections",
       {"[Allgemein]\r\nZiel=LODAS\r\n", "[Satzbeschreibung]\r\n10;x\r\n"},
       "[Allgemein]\r\nZiel=LODAS\r\n[Satzbeschreibung]\r\n10;x\r\n",
       0},
      {"a first file with an empty Satzbeschreibung keeps its layout",
       {"[Stammdaten]\r\neins\r\n[Satzbeschreibung]\r\n",
        "[Satzbeschreibung]\r\n10;x\r\n[Stammdaten]\r\nzwei\r\n"},
       "[Stammdaten]\r\neins\r\nzwei\r\n[Satzbeschreibung]\r\n10;x\r\n",
       0},
      {"no descriptions anywhere, no Satzbeschreibung header",
       {"[Stammdaten]\r\neins\r\n", "[Stammdaten]\r\nzwei\r\n[Satzbeschreibung]\r\n* nur\r\n"},
       "[Stammdaten]\r\neins\r\nzwei\r\n",
       0},
      {"every Satzbeschreibung section of the first file gets the merged block",
       {"[Satzbeschreibung]\r\n20;b\r\n[Bewegungsdaten]\r\na\r\n[Satzbeschreibung]\r\n10;a\r\n"},
       "[Satzbeschreibung]\r\n10;a\r\n20;b\r\n[Bewegungsdaten]\r\na\r\n"
       "[Satzbeschreibung]\r\n10;a\r\n20;b\r\n",
       1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    lodas_.emplace();
    std::filesystem::remove(dir_.path() / "Zusammenfassung_1_2.csv");
    std::vector<std::string> files;
    for (const auto& body : test.files)
      files.push_back(std::string(kNumbers) + body);
    parse_all(files);
    Result<std::size_t> result;
    EXPECT_THAT(write_files(result),
                ElementsAre("#### Writing files:", "Writing to file Zusammenfassung_1_2.csv",
                            fmt::format("    Wrote {} entries", test.expected_entries)));
    ASSERT_TRUE(result);
    EXPECT_EQ(output("Zusammenfassung_1_2.csv"), test.expected);
  }
}

TEST_F(DatevLodasTest, OverwritesAnExistingFileWithTheReadExtension) {
  dir_.write("input/datei.txt", std::string(kNumbers) + "[Bewegungsdaten]\r\na\r\n");
  dir_.write("Zusammenfassung_1_2.txt", "ein alter Inhalt, länger als der neue\r\n");
  {
    // Read as a run reads, so that the outputs take the extension of the
    // input; the output of an earlier run is not read. Nothing is logged.
    const ScopedChdir chdir(dir_.path());
    ASSERT_TRUE(lodas_->read_files(platform::system_platform()));
  }
  EXPECT_EQ(lodas_->file_extension(), "txt");
  Result<std::size_t> result;
  EXPECT_THAT(write_files(result),
              ElementsAre("#### Writing files:", "Writing to file Zusammenfassung_1_2.txt",
                          "    File already exists, overwriting it", "    Wrote 1 entries"));
  ASSERT_TRUE(result);
  EXPECT_EQ(output("Zusammenfassung_1_2.txt"), "[Bewegungsdaten]\r\na\r\n");
}

TEST_F(DatevLodasTest, DirectoryOfTheOutputNameIsAnIoError) {
#ifdef _WIN32
  GTEST_SKIP() << "asserts POSIX error numbers and messages; platform_windows_test has Windows'";
#endif

  parse_all({std::string(kNumbers) + "[Bewegungsdaten]\r\na\r\n"});
  std::filesystem::create_directory(dir_.path() / "Zusammenfassung_1_2.csv");
  Result<std::size_t> result;
  EXPECT_THAT(write_files(result),
              ElementsAre("#### Writing files:", "Writing to file Zusammenfassung_1_2.csv",
                          "    File already exists, overwriting it"));
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), FormatError::Kind::IoError);
  EXPECT_EQ(result.error().source()->raw_os_error(), EISDIR);
}

TEST_F(DatevLodasTest, WritesEveryGroup) {
  parse_all({"BeraterNr=1;MandantenNr=2\r\n[Bewegungsdaten]\r\na\r\n",
             "BeraterNr=1;MandantenNr=3\r\n[Bewegungsdaten]\r\nb\r\nc\r\n"});
  Result<std::size_t> result;
  const auto lines = write_files(result);
  ASSERT_TRUE(result);
  // Groups come in the map's order, which differs from run to run.
  const std::vector<std::string> first{"Writing to file Zusammenfassung_1_2.csv",
                                       "    Wrote 1 entries"};
  const std::vector<std::string> second{"Writing to file Zusammenfassung_1_3.csv",
                                        "    Wrote 2 entries"};
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "#### Writing files:");
  const std::vector<std::string> groups(lines.begin() + 1, lines.end());
  std::vector<std::string> either_order = first;
  either_order.insert(either_order.end(), second.begin(), second.end());
  if (groups != either_order) {
    either_order = second;
    either_order.insert(either_order.end(), first.begin(), first.end());
  }
  EXPECT_EQ(groups, either_order);
  EXPECT_EQ(output("Zusammenfassung_1_2.csv"), "[Bewegungsdaten]\r\na\r\n");
  EXPECT_EQ(output("Zusammenfassung_1_3.csv"), "[Bewegungsdaten]\r\nb\r\nc\r\n");
}

// A 50 MB movement-data section, with lines that open a bracket but are no
// headers, goes through reading and writing byte for byte.
TEST_F(DatevLodasTest, CarriesA50MegabyteSection) {
  const std::string line = "10;2019-08-01;2;706;1;40,00;f\xFCr;\r\n";
  std::string movement_data;
  movement_data.reserve(50'000'000 + line.size());
  std::size_t lines = 0;
  while (movement_data.size() < 50'000'000) {
    movement_data += ++lines % 100'000 == 0 ? "[Lohnart 706\r\n" : line;
  }
  const std::string head = "[Satzbeschreibung]\r\n10;x\r\n[Bewegungsdaten]\r\n";
  const std::string tail = "[Hinweisdaten]\r\nh\r\n";
  const auto path =
      dir_.write("input/gross.txt", std::string(kNumbers) + head + movement_data + tail);
  {
    LogCapture capture(dir_.path());
    ASSERT_TRUE(take_file(*lodas_, path));
    // The bracket lines look like headers and are rows that no description
    // names: the first ten are named (four lines of the file before the
    // data), the rest counted.
    std::vector<std::string> expected;
    for (std::size_t row = 100'000; row <= 1'000'000; row += 100'000) {
      expected.push_back(fmt::format(
          "    Line {} looks like a section header but is not one: \"[Lohnart 706\"", row + 4));
      expected.push_back(fmt::format(
          "    Line {} has no record description in this file: \"[Lohnart 706\"", row + 4));
    }
    expected.push_back(fmt::format("    {} more lines of this file have no record description",
                                   lines / 100'000 - 10));
    expected.push_back(
        fmt::format("    {} more lines of this file look like section headers but are not",
                    lines / 100'000 - 10));
    expected.push_back(fmt::format("    Found {} entries", lines));
    EXPECT_EQ(capture.lines(), expected);
  }
  Result<std::size_t> result;
  EXPECT_THAT(write_files(result),
              ElementsAre("#### Writing files:", "Writing to file Zusammenfassung_1_2.csv",
                          fmt::format("    Wrote {} entries", lines)));
  ASSERT_TRUE(result);
  EXPECT_TRUE(output("Zusammenfassung_1_2.csv") == head + movement_data + tail);
}

}  // namespace
}  // namespace common::formats::datev_lodas

namespace common::formats::datev_lodas {
namespace {

// A row is read earlier only from a section of its own name: the same bytes
// in master data are another record than in movement data. Rows read
// earlier are left out of the merged file; a file of nothing new is refused.
TEST(LodasRecordsReadEarlierTest, ComparesRowsWithinTheirSectionNameAndLeavesThemOut) {
  const std::string head =
      "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n[Satzbeschreibung]\r\n"
      "1;u_lod_bwd_buchung_standard;pnr#bwd;\r\n";
  const std::string row = "1;101;01.05.2026;10;1;\r\n";
  const TempDir dir;
  DatevLodas lodas;
  ASSERT_TRUE(take_file(lodas, dir.write("a/lohn.txt", head + "[Bewegungsdaten]\r\n" + row)));
  // Master data with the same bytes, and a new movement row.
  ASSERT_TRUE(take_file(
      lodas, dir.write("b/lohn.txt", head + "[Stammdaten]\r\n" + row + "[Bewegungsdaten]\r\n" +
                                         row + "1;103;01.05.2026;10;1;\r\n")));
  // Nothing new: refused.
  const auto again =
      take_file(lodas, dir.write("c/lohn.txt", head + "[Bewegungsdaten]\r\n" + row + "* Ende\r\n"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), FormatError::Kind::EntriesReadEarlier);
  {
    ScopedChdir chdir(dir.path());
    ASSERT_TRUE(lodas.write_files(platform::system_platform()));
  }
  EXPECT_EQ(read_file(dir.path() / "Zusammenfassung_4711_00815.csv"),
            "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\n[Satzbeschreibung]\r\n"
            "1;u_lod_bwd_buchung_standard;pnr#bwd;\r\n[Bewegungsdaten]\r\n" +
                row + "1;103;01.05.2026;10;1;\r\n[Stammdaten]\r\n" + row);
}

// A later file of a group keeps only its data sections and the descriptions
// its group lacks. A small one is stored again in place of all its bytes,
// which the next file's bytes then overwrite; a large one is kept as it was
// read. Either way the merged file is the same, and holds what it should:
// the comment rows of the data sections and the new descriptions with their
// comments, never a row read earlier.
TEST(LodasLaterFileTest, WritesTheSameWhetherStoredAgainOrKeptAsRead) {
  const std::string allgemein =
      "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00815\r\nKommentarzeichen=#\r\n";
  const std::string first = allgemein +
                            "[Satzbeschreibung]\r\n10;u_lod_bwd;pnr#bwd;\r\n"
                            "[Bewegungsdaten]\r\n10;1;a\r\n10;2;b\r\n";
  // Its [Allgemein] last, so that what pads it moves no row's line.
  const std::string later_a =
      "\xEF\xBB\xBF[Satzbeschreibung]\r\n* neu\r\n11;u_lod_psd;pnr#psd;\r\n"
      "10;u_lod_bwd;pnr#bwd;\r\n[Bewegungsdaten]\r\n# Notiz\r\n10;1;a\r\n10;3;c\r\n"
      "[Stammdaten]\r\n11;1;x\r\n" +
      allgemein;
  const std::string later_b =
      "[Satzbeschreibung]\r\n* zwei\r\n12;u_lod_psd2;pnr#psd;\r\n* drei\r\n"
      "11;u_lod_psd;pnr#psd;\r\n[Bewegungsdaten]\r\n10;3;c\r\n10;2;b\r\n10;4;d\r\n"
      "[Stammdaten]\r\n11;1;x\r\n12;2;y\r\n" +
      allgemein;
  std::string padding;
  while (padding.size() < ByteArena::kBlockSize / 8)
    padding += "* " + std::string(78, 'p') + "\r\n";
  const std::string expected =
      allgemein +
      "[Satzbeschreibung]\r\n10;u_lod_bwd;pnr#bwd;\r\n* neu\r\n11;u_lod_psd;pnr#psd;\r\n"
      "* zwei\r\n12;u_lod_psd2;pnr#psd;\r\n"
      "[Bewegungsdaten]\r\n10;1;a\r\n10;2;b\r\n# Notiz\r\n10;3;c\r\n10;4;d\r\n"
      "[Stammdaten]\r\n11;1;x\r\n12;2;y\r\n";
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "kept as read" : "stored again");
    const TempDir dir;
    DatevLodas lodas;
    ASSERT_TRUE(take_file(lodas, dir.write("a/lohn.txt", first)));
    ASSERT_TRUE(take_file(lodas, dir.write("b/lohn.txt", later_a + (large ? padding : ""))));
    ASSERT_TRUE(take_file(lodas, dir.write("c/lohn.txt", later_b + (large ? padding : ""))));
    {
      ScopedChdir chdir(dir.path());
      ASSERT_TRUE(lodas.write_files(platform::system_platform()));
    }
    EXPECT_EQ(read_file(dir.path() / "Zusammenfassung_4711_00815.csv"), expected);
  }
}

}  // namespace
}  // namespace common::formats::datev_lodas
