#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/agenda/converter.hpp"
#include "common/platform/platform.hpp"
#include "converter_log.hpp"
#include "take_file.hpp"
#include "temp_dir.hpp"

namespace common::formats::agenda {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velmar::testing::LogCapture;
using velmar::testing::read_file;
using velmar::testing::ScopedChdir;
using velmar::testing::TempDir;

using velmar::testing::take_file;

TEST(AgendaEntryHeaderTest, TitleLineTakesNoPartInEqualityOrHash) {
  const EntryHeader with_title{"048274", "11_2023", "Pers;Datum;Art;Stunden;Tage"};
  const EntryHeader without_title{"048274", "11_2023", std::nullopt};
  EXPECT_EQ(with_title, without_title);
  EXPECT_NE(with_title, (EntryHeader{"048274", "12_2023", std::nullopt}));
  EXPECT_NE(with_title, (EntryHeader{"48274", "11_2023", std::nullopt}));
  const KeyedHash<EntryHeader> hash;
  EXPECT_EQ(hash(with_title), hash(without_title));
  EXPECT_EQ(with_title.display(), "Mandantennummer: 048274; Abrechnungszeitraum: 11_2023");
}

// Client numbers that differ only in leading zeros give one key as numbers,
// within one period only; a client number with a letter is no number.
TEST(AgendaEntryHeaderTest, NumbersKeyIsTheClientNumberAsANumberAndThePeriod) {
  const auto numbers_key = [](std::string mandantennummer, std::string abrechnungszeitraum) {
    return EntryHeader{std::move(mandantennummer), std::move(abrechnungszeitraum), std::nullopt}
        .numbers_key();
  };
  EXPECT_EQ(numbers_key("048274", "11_2023"), "48274;11_2023");
  EXPECT_EQ(numbers_key("48274", "11_2023"), numbers_key("0048274", "11_2023"));
  EXPECT_NE(numbers_key("48274", "11_2023"), numbers_key("048274", "12_2023"));
  EXPECT_EQ(numbers_key("000", "11_2023"), numbers_key("0", "11_2023"));
  EXPECT_NE(numbers_key("0A1", "11_2023"), numbers_key("A1", "11_2023"));
}

// The lines `stored` holds: its bytes split after each CR LF, which the
// lines are stored with.
std::vector<std::string> lines_in(const DataLines& stored) {
  std::string bytes;
  for (std::string_view extent : stored.extents())
    bytes += extent;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t line_feed = bytes.find('\n', start);
    EXPECT_NE(line_feed, std::string::npos);
    EXPECT_EQ(bytes[line_feed - 1], '\r');
    lines.push_back(bytes.substr(start, line_feed - 1 - start));
    start = line_feed + 1;
  }
  EXPECT_EQ(stored.entry_count(), lines.size());
  return lines;
}

class AgendaParseTest : public ::testing::Test {
 protected:
  // Parses `contents` stored under `name`; returns the result.
  Result<> parse(const std::string& name, std::string_view contents) {
    return take_file(agenda_, dir_.write(name, contents));
  }
  std::vector<std::string> lines_of(const EntryHeader& key) {
    return lines_in(agenda_.group_map().at(key).lines);
  }
  const EntryHeader& stored_key(const EntryHeader& key) {
    return agenda_.group_map().find(key)->first;
  }

  TempDir dir_;
  Agenda agenda_;
  const EntryHeader key_{"048274", "11_2023", std::nullopt};
};

// The warning for the dropped line numbered `number`, whose diagnostic form
// is `quoted`.
std::string skipping(std::size_t number, std::string_view quoted) {
  return "    Skipping line " + std::to_string(number) +
         ", neither a data line nor a title line: " + std::string(quoted);
}

// An LF, a CR LF and a CR that no LF follows each end a line, in any mix:
// no two records are read as one line, which the title pattern would take
// whole, and the warnings number the lines so.
TEST_F(AgendaParseTest, EveryLineEndEndsALine) {
  struct Case {
    const char* description;
    std::string contents;
    std::optional<std::string> title;
    std::vector<std::string> lines;
    std::vector<std::string> log;
  };
  const std::string title = "Pers;Datum;Art;Std;Tage";
  const Case cases[] = {
      {"a title and two records after lone CRs, then CR LF",
       title + "\r1001;01.11.2023;Urlaub;8,0;\r1002;02.11.2023;Urlaub;8,0;\r\n",
       title,
       {"1001;01.11.2023;Urlaub;8,0;", "1002;02.11.2023;Urlaub;8,0;"},
       {"    Found 2 entries"}},
      {"a lone CR inside field 5 of a CR LF file",
       title + "\r\n1001;U;;;ganzer\rTag\r\n1002;K;;;\r\n",
       title,
       {"1001;U;;;ganzer", "1002;K;;;"},
       {skipping(3, R"("Tag")"), "    Found 2 entries"}},
      {"LF only",
       title + "\n1001;U;;;\nSumme\n1002;K;;;",
       title,
       {"1001;U;;;", "1002;K;;;"},
       {skipping(3, R"("Summe")"), "    Found 2 entries"}},
      {"CR only",
       title + "\r1001;U;;;\rSumme\r1002;K;;;\r",
       title,
       {"1001;U;;;", "1002;K;;;"},
       {skipping(3, R"("Summe")"), "    Found 2 entries"}},
      {"CR CR LF: each line then an empty one",
       title + "\r\r\n1001;U;;;\r\r\nSumme\r\r\n1002;K;;;\r\r\n",
       title,
       {"1001;U;;;", "1002;K;;;"},
       {skipping(5, R"("Summe")"), "    Found 2 entries"}},
      {"all of them in one file",
       "4711;A;;;1\r\n4711;B;;;2\n4711;C;;;3\r\r\n4711;D;;;4\r4711;E;;;5\n\n4711;F;;;6\r",
       std::nullopt,
       {"4711;A;;;1", "4711;B;;;2", "4711;C;;;3", "4711;D;;;4", "4711;E;;;5", "4711;F;;;6"},
       {"    Found 6 entries"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.description);
    TempDir dir;
    Agenda agenda;
    LogCapture log(dir.path());
    ASSERT_TRUE(take_file(agenda, dir.write("Fehlzeiten_048274_11_2023.csv", test.contents)));
    EXPECT_EQ(log.lines(), test.log);
    ASSERT_EQ(agenda.group_map().size(), 1u);
    EXPECT_EQ(agenda.group_map().begin()->first.title_line, test.title);
    EXPECT_EQ(lines_in(agenda.group_map().begin()->second.lines), test.lines);
  }
}

TEST_F(AgendaParseTest, CrLfAndLfFilesGiveTheSameLines) {
  ASSERT_TRUE(parse("a/Fehlzeiten_048274_11_2023.csv", "Pers;Datum;Art;Std;Tage\r\n4711;U;;;\r\n"));
  ASSERT_TRUE(parse("b/Fehlzeiten_048274_12_2023.csv", "Pers;Datum;Art;Std;Tage\n4711;U;;;"));
  const EntryHeader december{"048274", "12_2023", std::nullopt};
  EXPECT_EQ(lines_of(key_), lines_of(december));
  EXPECT_EQ(stored_key(key_).title_line, stored_key(december).title_line);
}

TEST_F(AgendaParseTest, FilesOfOneGroupFollowInReadingOrderAndKeepTheFirstTitle) {
  ASSERT_TRUE(parse("a/Fehlzeiten_048274_11_2023.csv", "4711;first;;;\n"));
  ASSERT_TRUE(parse("b/Export_048274_11_2023.csv", "Pers;Datum;Art;Std;Tage\n4711;second;;;\n"));
  ASSERT_TRUE(parse("c/Fehlzeiten_048274_11_2023.csv", "Titel;Datum;Art;Std;Tage\n4711;third;;;"));
  EXPECT_THAT(lines_of(key_), ElementsAre("4711;first;;;", "4711;second;;;", "4711;third;;;"));
  EXPECT_EQ(stored_key(key_).title_line, std::nullopt);  // the first file had none
  EXPECT_EQ(agenda_.group_map().size(), 1u);
}

TEST_F(AgendaParseTest, LastTitleLineOfAFileWinsAndEarlierDataStays) {
  ASSERT_TRUE(
      parse("Fehlzeiten_048274_11_2023.csv",
            "Erster;Datum;Art;Std;Tage\n4711;a;;;\nZweiter;Datum;Art;Std;Tage\n4711;b;;;\n"));
  EXPECT_EQ(stored_key(key_).title_line, "Zweiter;Datum;Art;Std;Tage");
  EXPECT_THAT(lines_of(key_), ElementsAre("4711;a;;;", "4711;b;;;"));
}

TEST_F(AgendaParseTest, NamesEveryDroppedLineThatIsNotBlank) {
  LogCapture log(dir_.path());
  ASSERT_TRUE(parse("Fehlzeiten_048274_11_2023.csv",
                    "Pers;Datum;Art;Std;Tage\r\n"        // 1
                    "\n"                                 // 2: empty
                    " \t \r\n"                           // 3: blanks and a tab
                    "4711;;x;y;z\n"                      // 4: empty field 2
                    "4711;U;;\r\n"                       // 5: three semicolons
                    "Pers-Nr;Datum;Art;Std;Tage\n"       // 6: "-" in a title
                    "4711;U;;;\n"                        // 7
                    "4711;Kur/Reha;01.11.2023;8,0;\r\n"  // 8: "/" in field 2
                    "4711;Urlaub\x07;;;\n"               // 9: a control character
                    "4711;Eltern-Zeit;\t;\"a\\b\";\n"    // 10
                    "\r\r\n"                             // 11 and 12: empty, CR and CR LF
                    "4712;K;;;\n"                        // 13
                    "Summe: 2 Eintr\xC3\xA4ge"));        // 14: no terminator
  EXPECT_THAT(log.lines(),
              ElementsAre(skipping(4, R"("4711;;x;y;z")"), skipping(5, R"("4711;U;;")"),
                          skipping(6, R"("Pers-Nr;Datum;Art;Std;Tage")"),
                          skipping(8, R"("4711;Kur/Reha;01.11.2023;8,0;")"),
                          skipping(9, R"("4711;Urlaub\u{7};;;")"),
                          skipping(10, R"("4711;Eltern-Zeit;\t;\"a\\b\";")"),
                          skipping(14, R"("Summe: 2 Einträge")"), "    Found 2 entries"));
  EXPECT_EQ(stored_key(key_).title_line, "Pers;Datum;Art;Std;Tage");
  EXPECT_THAT(lines_of(key_), ElementsAre("4711;U;;;", "4712;K;;;"));
}

// Ten dropped lines are named; beyond them one line counts the rest. A file
// without a data or title line names its dropped lines too, and finds nothing.
TEST_F(AgendaParseTest, NamesTenDroppedLinesAndCountsTheRest) {
  struct CapCase {
    std::size_t dropped;
    bool with_data;
  };
  for (const auto [dropped, with_data] :
       {CapCase{10, true}, CapCase{11, true}, CapCase{25, true}, CapCase{12, false}}) {
    SCOPED_TRACE(std::to_string(dropped) + (with_data ? " with data" : " alone"));
    TempDir dir;
    Agenda agenda;
    std::string contents = with_data ? "4711;U;;;\n" : "";
    std::vector<std::string> expected;
    for (std::size_t i = 1; i <= dropped; ++i) {
      contents += "Summe " + std::to_string(i) + "\r\n\n";  // each followed by an empty line
      const std::size_t number = with_data ? 2 * i : 2 * i - 1;
      if (i <= 10) expected.push_back(skipping(number, "\"Summe " + std::to_string(i) + "\""));
    }
    if (dropped > 10) {
      expected.push_back("    Skipping " + std::to_string(dropped - 10) +
                         " more lines of this file, neither data lines nor title lines");
    }
    if (with_data) expected.push_back("    Found 1 entries");
    LogCapture log(dir.path());
    ASSERT_TRUE(take_file(agenda, dir.write("Fehlzeiten_048274_11_2023.csv", contents)));
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(agenda.group_map().size(), with_data ? 1u : 0u);
  }
}

// A byte-order mark is taken off the start of a file, and only there: it
// costs the first line nothing, whatever the line ends.
TEST(AgendaByteOrderMarkTest, IsNoPartOfTheFirstLine) {
  struct BomCase {
    std::string name;
    std::string contents;
    bool makes_group;
    std::optional<std::string> title;
    std::vector<std::string> lines;
    std::vector<std::string> log;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::string title = "Pers;Datum;Art;Std;Tage";
  const std::vector<BomCase> cases = {
      {"data line first, CR LF",
       bom + "1001;Urlaub;;;\r\n1002;Urlaub;;;\r\n",
       true,
       std::nullopt,
       {"1001;Urlaub;;;", "1002;Urlaub;;;"},
       {"    Found 2 entries"}},
      {"data line first, LF",
       bom + "1001;Urlaub;;;\n1002;Urlaub;;;",
       true,
       std::nullopt,
       {"1001;Urlaub;;;", "1002;Urlaub;;;"},
       {"    Found 2 entries"}},
      {"title line first, CR LF",
       bom + title + "\r\n1001;U;;;\r\n",
       true,
       title,
       {"1001;U;;;"},
       {"    Found 1 entries"}},
      {"title line first, LF",
       bom + title + "\n1001;U;;;\n",
       true,
       title,
       {"1001;U;;;"},
       {"    Found 1 entries"}},
      {"alone", bom, false, std::nullopt, {}, {}},
      {"alone on the first line, which is then blank",
       bom + "\r\n1001;U;;;\r\n",
       true,
       std::nullopt,
       {"1001;U;;;"},
       {"    Found 1 entries"}},
      {"in the middle, where it stays",
       "1001;U;;;\r\n" + bom + "1002;U;;;\r\n1003;U;;;\r\n",
       true,
       std::nullopt,
       {"1001;U;;;", "1003;U;;;"},
       {skipping(2, R"("\u{feff}1002;U;;;")"), "    Found 2 entries"}},
      {"twice at the start, where one stays",
       bom + bom + "1001;U;;;\n",
       false,
       std::nullopt,
       {},
       {skipping(1, R"("\u{feff}1001;U;;;")")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Agenda agenda;
    LogCapture log(dir.path());
    ASSERT_TRUE(take_file(agenda, dir.write("Fehlzeiten_048274_11_2023.csv", c.contents)));
    EXPECT_EQ(log.lines(), c.log);
    ASSERT_EQ(agenda.group_map().size(), c.makes_group ? 1u : 0u);
    if (!c.makes_group) continue;
    const auto& [header, group] = *agenda.group_map().begin();
    EXPECT_EQ(header.title_line, c.title);
    EXPECT_EQ(lines_in(group.lines), c.lines);
  }
}

TEST_F(AgendaParseTest, TitleOnlyFileCreatesAGroupWithoutEntries) {
  LogCapture log(dir_.path());
  ASSERT_TRUE(parse("Fehlzeiten_048274_11_2023.csv", "Pers;Datum;Art;Std;Tage\r\n"));
  EXPECT_THAT(log.lines(), ElementsAre("    Found 0 entries"));
  EXPECT_EQ(stored_key(key_).title_line, "Pers;Datum;Art;Std;Tage");
  EXPECT_THAT(lines_of(key_), IsEmpty());
}

TEST_F(AgendaParseTest, FileWithoutUsableLinesAddsNothingAndFindsNothing) {
  LogCapture log(dir_.path());
  ASSERT_TRUE(parse("Fehlzeiten_048274_11_2023.csv", ""));
  ASSERT_TRUE(parse("Fehlzeiten_048274_12_2023.csv", " \r\n\r\n\t"));
  ASSERT_TRUE(parse("Fehlzeiten_048274_01_2024.csv", "nur Text\r\n\r\n"));
  EXPECT_THAT(log.lines(), ElementsAre(skipping(1, R"("nur Text")")));
  EXPECT_TRUE(agenda_.group_map().empty());
}

TEST_F(AgendaParseTest, InvalidUtf8IsSkippedWithAWarningAndSucceeds) {
  const std::vector<std::string> invalid = {
      "4711;Urlaub;;;M\xE4rz\n",         // Windows-1252 "ä"
      "4711;U;;;\xC0\xAF\n",             // overlong "/"
      "4711;U;;;\xED\xA0\x80\n",         // a surrogate
      "4711;U;;;\xF4\x90\x80\x80\n",     // above U+10FFFF
      "4711;U;;;ok\n4711;U;;;\xE2\x82",  // cut short at the end
  };
  LogCapture log(dir_.path());
  for (const auto& contents : invalid) {
    ASSERT_TRUE(parse("Fehlzeiten_048274_11_2023.csv", contents));
  }
  EXPECT_TRUE(agenda_.group_map().empty());
  const std::string warning =
      "    Invalid data in file, skipping it: stream did not contain valid UTF-8";
  // The first and the last read as Windows-1252 text too (ä; â and ‚): the
  // clerk is told how to save them.
  const std::string hint(velmar::testing::kWindows1252Hint);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{warning, hint, warning, warning, warning, warning, hint}));
}

// Which files that are not UTF-8 are told to be Windows-1252 text: the
// rule over every byte of the file, also across the pieces of a large one.
TEST_F(AgendaParseTest, OnlyWindows1252TextGetsTheHowToSaveIt) {
  const std::string ascii(5 * 1024 * 1024, 'a');  // more than one piece
  std::string binary(4096, '\0');
  std::mt19937 random(7);
  for (char& byte : binary)
    byte = static_cast<char>(random());
  struct Case {
    std::string name;
    std::string bytes;
    bool hint;
  };
  const std::vector<Case> cases = {
      {"umlauts and euro, as Excel saves them",
       "4711;Urlaub;M\xE4rz;\x80 5,00;Gr\xF6\xDF"
       "e\r\n",
       true},
      {"a byte Windows-1252 leaves undefined", "4711;Urlaub;M\xE4rz;\x81\r\n", false},
      {"random binary", binary, false},
      {"UTF-16",
       std::string("\xFF\xFE"
                   "4\0"
                   "7\0"
                   ";\0\xE4\0",
                   10),
       false},
      {"Windows-1252 from the first piece on", "M\xE4rz\n" + ascii + "\xFC\n", true},
      {"Windows-1252, an undefined byte in a later piece", "M\xE4rz\n" + ascii + "\x81\n", false},
      {"UTF-8 in the first piece, Windows-1252 in a later one", "M\xC3\xA4rz\n" + ascii + "\xE4\n",
       false},
      {"ASCII pieces, then Windows-1252", ascii + "\nM\xE4rz\n", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LogCapture log(dir_.path());
    ASSERT_TRUE(parse("Fehlzeiten_048274_11_2023.csv", test.bytes));
    std::vector<std::string> expected = {
        "    Invalid data in file, skipping it: stream did not contain valid UTF-8"};
    if (test.hint) expected.emplace_back(velmar::testing::kWindows1252Hint);
    EXPECT_EQ(log.lines(), expected);
  }
  EXPECT_TRUE(agenda_.group_map().empty());
}

// A junk line of 20 MB is named in its first 1,000 bytes and the count of
// the rest, not copied whole into the log.
TEST_F(AgendaParseTest, AHugeDroppedLineIsQuotedInItsFirstThousandBytes) {
  LogCapture log(dir_.path());
  const std::string junk(20 * 1024 * 1024, 'x');
  ASSERT_TRUE(parse("Fehlzeiten_048274_11_2023.csv", "4711;U;;;\n" + junk + "\n"));
  EXPECT_THAT(log.lines(),
              ElementsAre(skipping(2, "\"" + std::string(1000, 'x') + "\" \u2026 (" +
                                          std::to_string(junk.size() - 1000) + " more bytes)"),
                          "    Found 1 entries"));
}

TEST_F(AgendaParseTest, ReadFailureIsLoggedAndReturnedAsIoError) {
#ifdef _WIN32
  GTEST_SKIP() << "asserts POSIX error numbers and messages; platform_windows_test has Windows'";
#endif

  std::filesystem::create_directory(dir_.path() / "Fehlzeiten_048274_11_2023.csv");
  LogCapture log(dir_.path());
  auto result = take_file(agenda_, dir_.path() / "Fehlzeiten_048274_11_2023.csv");
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), FormatError::Kind::IoError);
  EXPECT_EQ(result.error().source()->raw_os_error(), EISDIR);
  EXPECT_THAT(log.lines(),
              ElementsAre("    Error while reading file, skipping it: Os { code: 21, kind: "
                          "IsADirectory, message: \"Is a directory\" }"));
  EXPECT_TRUE(agenda_.group_map().empty());
}

TEST_F(AgendaParseTest, NameErrorsComeBeforeTheFileIsOpened) {
  // Neither file exists: a name error must not be hidden behind a read error.
  auto no_period = take_file(agenda_, dir_.path() / "Fehlzeiten_048274_13_2023.csv");
  auto no_client = take_file(agenda_, dir_.path() / "Agenda_Export_48274_11_2023.csv");
  ASSERT_FALSE(no_period);
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_period.error().kind(), FormatError::Kind::AbrechnungszeitraumNotFound);
  EXPECT_EQ(no_client.error().kind(), FormatError::Kind::MandantennummerNotFound);
}

// A file with CR but no LF (Excel for Mac's "CSV (Macintosh)") is split at
// its CRs, as any file is.
TEST_F(AgendaParseTest, SplitsAFileWithoutLineFeedsAtItsCarriageReturns) {
  LogCapture log(dir_.path());
  ASSERT_TRUE(parse("a/Fehlzeiten_048274_11_2023.csv",
                    "\xEF\xBB\xBFTitel;Datum;Art;Std;Tage\r4711;U;;;\r\rSumme\r4711;K;;;"));
  EXPECT_THAT(lines_of(key_), ElementsAre("4711;U;;;", "4711;K;;;"));
  EXPECT_EQ(stored_key(key_).title_line, "Titel;Datum;Art;Std;Tage");
  EXPECT_THAT(log.lines(),
              ElementsAre("    Skipping line 4, neither a data line nor a title line: \"Summe\"",
                          "    Found 2 entries"));
}

// A file whose bytes are those of a file its group took before is rejected,
// naming that file; one that differs, one of another group and one that
// added nothing are not. The copy logs nothing of its own.
TEST_F(AgendaParseTest, SkipsACopyOfAFileItsGroupTook) {
  const std::string file = "Titel;Datum;Art;Std;Tage\n4711;U;;;\nSumme: 8\n";
  struct Case {
    const char* description;
    std::vector<std::pair<std::string, std::string>> files;  // read in this order
    std::vector<std::optional<std::size_t>> copy_of;         // the earlier file, by index
    std::size_t lines;                                       // in the November group
  };
  const Case cases[] = {
      {"the same file in two subfolders",
       {{"alt/Fehlzeiten_048274_11_2023.csv", file}, {"neu/Fehlzeiten_048274_11_2023.csv", file}},
       {std::nullopt, 0},
       1},
      {"three copies, each named after the first",
       {{"a/Fehlzeiten_048274_11_2023.csv", file},
        {"b/Export_048274_11_2023.csv", file},
        {"c/Fehlzeiten_048274_11_2023.csv", file}},
       {std::nullopt, 0, 0},
       1},
      {"one byte changed is another file",
       {{"a/Fehlzeiten_048274_11_2023.csv", file},
        {"b/Fehlzeiten_048274_11_2023.csv", "Titel;Datum;Art;Std;Tage\n4711;K;;;\nSumme: 8\n"}},
       {std::nullopt, std::nullopt},
       2},
      {"the same bytes in another group",
       {{"a/Fehlzeiten_048274_11_2023.csv", file}, {"b/Fehlzeiten_048274_12_2023.csv", file}},
       {std::nullopt, std::nullopt},
       1},
      {"equal sizes, other bytes",
       {{"a/Fehlzeiten_048274_11_2023.csv", "4711;A;;;\n"},
        {"b/Fehlzeiten_048274_11_2023.csv", "4711;B;;;\n"}},
       {std::nullopt, std::nullopt},
       2},
      {"a file that added nothing is no earlier file",
       {{"a/Fehlzeiten_048274_11_2023.csv", "Summe\n"},
        {"b/Fehlzeiten_048274_11_2023.csv", "Summe\n"},
        {"c/Fehlzeiten_048274_11_2023.csv", "4711;A;;;\n"}},
       {std::nullopt, std::nullopt, std::nullopt},
       1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    const TempDir dir;
    Agenda agenda;
    for (std::size_t i = 0; i < test.files.size(); ++i) {
      const auto& [name, bytes] = test.files[i];
      // A log of its own: a file that logs nothing leaves the last one.
      const TempDir log_dir;
      LogCapture log(log_dir.path());
      const auto taken = take_file(agenda, dir.write(name, bytes));
      if (!test.copy_of[i]) {
        EXPECT_TRUE(taken) << taken.error().debug();
        continue;
      }
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().kind(), FormatError::Kind::DuplicateFile);
      // Taken outside a run, a file is named by its whole path.
      EXPECT_EQ(taken.error().display(),
                "Same contents as " + (dir.path() / test.files[*test.copy_of[i]].first).string() +
                    ", read earlier");
      EXPECT_THAT(log.lines(), IsEmpty());
    }
    EXPECT_EQ(lines_in(agenda.group_map().at(key_).lines).size(), test.lines);
  }
}

// A copy is judged by the bytes its group took, not by what stands under the
// earlier file's name by the time the copy comes: a file renamed over the
// earlier one meanwhile makes no other file a copy, and no record is lost.
TEST_F(AgendaParseTest, ACopyIsJudgedByTheBytesAsTheyWereRead) {
  const std::filesystem::path earlier =
      dir_.write("a/Fehlzeiten_048274_11_2023.csv", "4711;A;;;\n");
  ASSERT_TRUE(take_file(agenda_, earlier));
  // Other contents of the same size take the earlier file's name.
  const std::filesystem::path replacement = dir_.write("a/new.tmp", "4711;B;;;\n");
  std::filesystem::rename(replacement, earlier);
  const auto later =
      take_file(agenda_, dir_.write("b/Fehlzeiten_048274_11_2023.csv", "4711;B;;;\n"));
  EXPECT_TRUE(later) << later.error().debug();
  // And the file read again with the bytes the group took is still a copy.
  const auto copy =
      take_file(agenda_, dir_.write("c/Fehlzeiten_048274_11_2023.csv", "4711;A;;;\n"));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind(), FormatError::Kind::DuplicateFile);
  EXPECT_THAT(lines_of(key_), ElementsAre("4711;A;;;", "4711;B;;;"));
}

// A correction export of one size, one day an hour less and the next an
// hour more, is no copy of the export it corrects: its two changed records
// are merged, the seven it shares with it are not merged again.
TEST_F(AgendaParseTest, ACorrectionOfTheSameSizeIsNoCopy) {
  const auto export_with = [](const std::vector<std::string>& hours) {
    std::string file = "Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung\r\n";
    for (std::size_t day = 0; day < hours.size(); ++day)
      file += fmt::format("1001;{:02}.11.2023;Urlaub;{};ab\r\n", day + 1, hours[day]);
    return file;
  };
  std::vector<std::string> hours(9, "8,00");
  hours[1] = "6,00";
  std::vector<std::string> corrected = hours;
  corrected[0] = "7,00";
  corrected[1] = "7,00";
  const std::string name = "Fehlzeiten_048274_11_2023.csv";
  ASSERT_TRUE(take_file(agenda_, dir_.write("export/" + name, export_with(hours))));
  const auto correction =
      take_file(agenda_, dir_.write("korrigiert/" + name, export_with(corrected)));
  EXPECT_TRUE(correction) << correction.error().debug();
  EXPECT_EQ(lines_of(key_).size(), 11u);
  EXPECT_EQ(lines_of(key_)[9], "1001;01.11.2023;Urlaub;7,00;ab");
  EXPECT_EQ(lines_of(key_)[10], "1001;02.11.2023;Urlaub;7,00;ab");
}

// A title line that differs from its group's, or replaces a different one of
// its own file, is named; the lines are merged as before and the group keeps
// its first file's title.
TEST_F(AgendaParseTest, NamesTitleLinesThatDoNotLeadTheirImportFile) {
  const std::string a = "Personalnummer;Datum;Art;Stunden;Tage";
  const std::string b = "Personalnummer;Art;Datum;Stunden;Tage";
  struct Case {
    const char* description;
    std::vector<std::string> files;  // of one group, in reading order
    std::vector<std::string> lines;  // logged for the last file
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"the same title", {a + "\n1;x;;;\n", a + "\n2;x;;;\n"}, {"    Found 1 entries"}, a},
      {"another column order",
       {a + "\n1;x;;;\n", b + "\n2;x;;;\n"},
       {"    Found 1 entries", "    Title line differs from the one of its import file: \"" + b +
                                   "\" instead of \"" + a + "\""},
       a},
      {"the first file without title",
       {"1;x;;;\n", a + "\n2;x;;;\n"},
       {"    Found 1 entries",
        "    Title line differs from the one of its import file: \"" + a + "\" instead of none"},
       std::nullopt},
      {"a later file without title", {a + "\n1;x;;;\n", "2;x;;;\n"}, {"    Found 1 entries"}, a},
      {"a footer replaces the title line of its own file",
       {a + "\n1;x;;;\nSumme;Urlaub;8;Krankheit;0\n"},
       {"    Line 3 replaces the title line of line 1: \"Summe;Urlaub;8;Krankheit;0\"",
        "    Found 1 entries"},
       "Summe;Urlaub;8;Krankheit;0"},
      {"the same title again replaces nothing; lines in file order",
       {a + "\n" + a + "\nSumme\n" + b + "\n1;x;;;\n"},
       {"    Skipping line 3, neither a data line nor a title line: \"Summe\"",
        "    Line 4 replaces the title line of line 2: \"" + b + "\"", "    Found 1 entries"},
       b},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    const TempDir dir;
    Agenda agenda;
    for (std::size_t i = 0; i < test.files.size(); ++i) {
      LogCapture log(dir.path());
      ASSERT_TRUE(take_file(
          agenda, dir.write(fmt::format("{}/Fehlzeiten_048274_11_2023.csv", i), test.files[i])));
      if (i + 1 == test.files.size()) {
        EXPECT_EQ(log.lines(), test.lines);
      }
    }
    EXPECT_EQ(agenda.group_map().find(key_)->first.title_line, test.title);
  }
}

TEST_F(AgendaParseTest, CarriesLinesByteForByte) {
  const std::string nul_line("4711;U;;;a\0b", 12);
  const std::string long_line = "4711;U;;;" + std::string(10 * 1024 * 1024, 'x');
  ASSERT_TRUE(parse("Fehlzeiten_048274_11_2023.csv", nul_line + "\r\n" + long_line));
  EXPECT_THAT(lines_of(key_), ElementsAre(nul_line, long_line));
}

// A file larger than a read piece comes in pieces: its lines are kept as if
// it came whole, and a fault anywhere in it takes back all of them, also
// those of pieces stored before, while the lines of other files stay.
TEST_F(AgendaParseTest, LargeFilesCountWholeOrNotAtAll) {
  std::string large = "Pers;Datum;Art;Std;Tage\r\n";
  std::vector<std::string> large_lines;
  for (int i = 0; large.size() < 9 * 1024 * 1024; ++i) {
    large_lines.push_back(std::to_string(i) + ";Urlaub;" + std::string(i % 90, 'x') + ";8,0;");
    large += large_lines.back() + (i % 3 == 0 ? "\n" : "\r\n");
  }
  LogCapture log(dir_.path());
  ASSERT_TRUE(parse("a/Fehlzeiten_048274_11_2023.csv", "1;before;;;\n"));
  ASSERT_TRUE(parse("b/Fehlzeiten_048274_11_2023.csv", large + "2;broken;;;\xC3\n"));
  ASSERT_TRUE(parse("c/Fehlzeiten_048274_11_2023.csv", large));
  ASSERT_TRUE(parse("d/Fehlzeiten_048274_11_2023.csv", "3;after;;;"));
  std::vector<std::string> expected = {"1;before;;;"};
  expected.insert(expected.end(), large_lines.begin(), large_lines.end());
  expected.push_back("3;after;;;");
  EXPECT_EQ(lines_of(key_), expected);
  EXPECT_EQ(stored_key(key_).title_line, std::nullopt);
  EXPECT_THAT(log.lines(),
              ElementsAre("    Found 1 entries",
                          "    Invalid data in file, skipping it: stream did not contain valid "
                          "UTF-8",
                          // ASCII pieces, then one ending in Ã: Windows-1252 text
                          velmar::testing::kWindows1252Hint,
                          "    Found " + std::to_string(large_lines.size()) + " entries",
                          // Its title is not the group's, which has none.
                          "    Title line differs from the one of its import file: "
                          "\"Pers;Datum;Art;Std;Tage\" instead of none",
                          "    Found 1 entries"));
}

// The dropped lines of a file read in pieces are numbered in the file, and
// named only once the whole file is taken: a file whose last piece is not
// UTF-8 is reported as a whole, without them. A byte-order mark that starts
// a later piece is in the middle of the file, and stays.
TEST_F(AgendaParseTest, DroppedLinesOfALargeFileAreNumberedAcrossItsPieces) {
  constexpr std::size_t kPiece = 4 * 1024 * 1024;  // the size of a read piece
  std::string large;
  std::size_t line_count = 0, data_lines = 0;
  std::vector<std::string> expected;
  const auto drop = [&](const std::string& line, std::string_view quoted) {
    large += line + "\r\n";
    expected.push_back(skipping(++line_count, quoted));
  };
  // Data lines up to `size` bytes, the last one padded to end there exactly.
  const auto fill_to = [&](std::size_t size) {
    while (large.size() < size) {
      ++line_count;
      ++data_lines;
      std::string line = std::to_string(line_count) + ";Urlaub;01.11.2023;8,0;Zeile";
      const std::string_view end = line_count % 3 == 0 ? "\n" : "\r\n";
      const std::size_t left = size - large.size() - end.size();
      if (left < line.size() + 100) line += std::string(left - line.size(), 'x');
      large += line;
      large += end;
    }
  };
  drop("Summe;Urlaub", R"("Summe;Urlaub")");
  fill_to(kPiece);
  drop(
      "\xEF\xBB\xBF"
      "4711;U;;;",
      R"("\u{feff}4711;U;;;")");
  fill_to(kPiece + kPiece / 2);
  drop("4711;Kur/Reha;;;", R"("4711;Kur/Reha;;;")");
  fill_to(2 * kPiece + 1000);
  drop("Summe:\talles", R"("Summe:\talles")");
  expected.push_back("    Found " + std::to_string(data_lines) + " entries");
  expected.push_back("    Invalid data in file, skipping it: stream did not contain valid UTF-8");

  LogCapture log(dir_.path());
  ASSERT_TRUE(parse("a/Fehlzeiten_048274_11_2023.csv", large));
  ASSERT_TRUE(parse("b/Fehlzeiten_048274_11_2023.csv", large + "4711;U;;;\xC3\n"));
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(agenda_.group_map().at(key_).entry_count(), data_lines);
}

// A large file whose lines end in lone CRs comes in pieces too, each ending
// after an LF: the lone CRs end lines in every piece, and one that is the
// last byte of the last piece, and so of the file, ends the last line.
TEST_F(AgendaParseTest, LoneCrsEndLinesInEveryPieceOfALargeFile) {
  constexpr std::size_t kPiece = 4 * 1024 * 1024;  // the size of a read piece
  std::string large = "Pers;Datum;Art;Std;Tage\rSumme 1\r";
  std::vector<std::string> lines;
  while (large.size() < kPiece + 1000) {
    lines.push_back(std::to_string(lines.size()) + ";Urlaub;01.11.2023;8,0;Zeile");
    large += lines.back() + "\r";
  }
  // The file's first LF, beyond the first 4 MiB: the first piece ends after it.
  lines.push_back("4711;lf;;;");
  large += lines.back() + "\n";
  const std::size_t first_piece_lines = lines.size() + 2;
  lines.push_back("4711;crlf;;;");
  large += "Summe 2\r" + lines.back() + "\r\n";
  lines.push_back("4711;last;;;");
  large += lines.back() + "\r";

  LogCapture log(dir_.path());
  ASSERT_TRUE(parse("Fehlzeiten_048274_11_2023.csv", large));
  EXPECT_THAT(log.lines(), ElementsAre(skipping(2, R"("Summe 1")"),
                                       skipping(first_piece_lines + 1, R"("Summe 2")"),
                                       "    Found " + std::to_string(lines.size()) + " entries"));
  EXPECT_EQ(stored_key(key_).title_line, "Pers;Datum;Art;Std;Tage");
  EXPECT_EQ(lines_of(key_), lines);
}

// The writing tests give the converter its groups as a run does, from
// input files below in/: one per group, holding the key's title line and
// the lines.
class AgendaWriteTest : public ::testing::Test {
 protected:
  // An input of the group `key` with its title line, if any, and `lines`.
  void add(const EntryHeader& key, const std::vector<std::string>& lines) {
    std::string contents = key.title_line ? *key.title_line + "\r\n" : "";
    for (const auto& line : lines)
      contents += line + "\r\n";
    inputs_.push_back(dir_.write(fmt::format("in/{}/Fehlzeiten_{}_{}.csv", inputs_.size(),
                                             key.mandantennummer, key.abrechnungszeitraum),
                                 contents));
  }
  // Reads the inputs as a run does, so that the outputs take their
  // extension, "csv"; nothing is logged.
  void read_inputs() {
    const ScopedChdir chdir(dir_.path());
    ASSERT_TRUE(agenda_.read_files(platform::system_platform()));
    EXPECT_EQ(agenda_.file_extension(), "csv");
  }
  // Takes the inputs one by one, which sets no extension.
  void take_inputs() {
    for (const auto& input : inputs_)
      ASSERT_TRUE(take_file(agenda_, input));
    EXPECT_EQ(agenda_.file_extension(), std::nullopt);
  }
  Result<std::size_t> write_files() { return agenda_.write_files(platform::system_platform()); }

  TempDir dir_;
  std::vector<std::filesystem::path> inputs_;
  Agenda agenda_;
};

TEST_F(AgendaWriteTest, NoGroupsWritesNoFile) {
  LogCapture log(dir_.path());
  ASSERT_TRUE(write_files());
  EXPECT_THAT(log.lines(),
              ElementsAre("#### Writing files:", "    No files written, no entries found"));
  EXPECT_THAT(velmar::testing::file_names(dir_.path()), ElementsAre("log.txt"));
}

TEST_F(AgendaWriteTest, WritesTitleAndLinesWithCrLf) {
  add({"048274", "11_2023", "Pers;Datum;Art;Std;Tage"},
      {"4711;U;;;1", "4711;U;;;2 ", "4712;K;;;\xC3\xA4"});
  read_inputs();
  LogCapture log(dir_.path());
  ASSERT_TRUE(write_files());
  EXPECT_THAT(log.lines(),
              ElementsAre("#### Writing files:",
                          "Writing to file Fehlzeiten_Zusammenfassung_048274_11_2023.csv",
                          "    Wrote 3 entries"));
  EXPECT_EQ(read_file(dir_.path() / "Fehlzeiten_Zusammenfassung_048274_11_2023.csv"),
            "Pers;Datum;Art;Std;Tage\r\n4711;U;;;1\r\n4711;U;;;2 \r\n4712;K;;;\xC3\xA4\r\n");
}

TEST_F(AgendaWriteTest, WithoutExtensionWritesTxtAndWithoutTitleStartsWithData) {
  add({"7", "01_2024", std::nullopt}, {"1;a;;;"});
  add({"8", "02_2024", "Pers;Datum;Art;Std;Tage"}, {});
  take_inputs();
  LogCapture log(dir_.path());
  ASSERT_TRUE(write_files());
  log.lines();
  EXPECT_EQ(read_file(dir_.path() / "Fehlzeiten_Zusammenfassung_7_01_2024.txt"), "1;a;;;\r\n");
  EXPECT_EQ(read_file(dir_.path() / "Fehlzeiten_Zusammenfassung_8_02_2024.txt"),
            "Pers;Datum;Art;Std;Tage\r\n");
}

TEST_F(AgendaWriteTest, ReplacesAnExistingFile) {
  add({"1", "11_2023", std::nullopt}, {"1;a;;;"});
  dir_.write("Fehlzeiten_Zusammenfassung_1_11_2023.csv", "old and much longer contents\r\n");
  read_inputs();
  LogCapture log(dir_.path());
  ASSERT_TRUE(write_files());
  EXPECT_THAT(
      log.lines(),
      ElementsAre("#### Writing files:", "Writing to file Fehlzeiten_Zusammenfassung_1_11_2023.csv",
                  "    File already exists, overwriting it", "    Wrote 1 entries"));
  EXPECT_EQ(read_file(dir_.path() / "Fehlzeiten_Zusammenfassung_1_11_2023.csv"), "1;a;;;\r\n");
}

TEST_F(AgendaWriteTest, DirectoryInTheWayFailsWithIoError) {
#ifdef _WIN32
  GTEST_SKIP() << "asserts POSIX error numbers and messages; platform_windows_test has Windows'";
#endif

  add({"1", "11_2023", std::nullopt}, {"1;a;;;"});
  read_inputs();
  std::filesystem::create_directory(dir_.path() / "Fehlzeiten_Zusammenfassung_1_11_2023.csv");
  LogCapture log(dir_.path());
  auto result = write_files();
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), FormatError::Kind::IoError);
  EXPECT_EQ(result.error().source()->display(), "Is a directory (os error 21)");
  EXPECT_THAT(log.lines(), ElementsAre("#### Writing files:",
                                       "Writing to file Fehlzeiten_Zusammenfassung_1_11_2023.csv",
                                       "    File already exists, overwriting it"));
}

}  // namespace
}  // namespace common::formats::agenda

namespace common::formats::agenda {
namespace {

// Exports made again, saved again or holding a record twice: a file's k-th
// copy of a record is merged only if its group holds fewer than k; the rest
// are named, and a file of nothing new is refused, naming the file that held
// its first record.
TEST(AgendaRecordsReadEarlierTest, MergesEachRecordAsOftenAsTheFileThatHoldsItMostOften) {
  const std::string r1 = "1001;01.11.2023;Urlaub;8,00;";
  const std::string r2 = "1001;02.11.2023;Urlaub;8,00;";
  const std::string r3 = "1002;01.11.2023;Krankheit;8,00;";
  const std::string r4 = "1003;03.11.2023;Urlaub;4,00;";
  const auto lf = [](const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& line : lines)
      bytes += line + "\n";
    return bytes;
  };
  struct Outcome {
    std::vector<std::string> logged;  // when taken: its lines, "{0}" for the first file's path
    std::string refusal{};            // or the refusal's display
  };
  struct Case {
    const char* description;
    std::vector<std::string> files;  // of one group, in reading order
    std::vector<Outcome> outcomes;
    std::vector<std::string> merged;
  };
  const std::string earlier = "    Line {} was read earlier, from {{0}}, and is not merged again: ";
  const auto read_earlier = [&](int line, const std::string& record) {
    return fmt::format(fmt::runtime(earlier), line) + "\"" + record + "\"";
  };
  const Case cases[] = {
      {"a later export that holds the earlier one",
       {lf({r1, r2, r3}), lf({r1, r2, r3, r4})},
       {{{"    Found 3 entries"}},
        {{read_earlier(1, r1), read_earlier(2, r2), read_earlier(3, r3), "    Found 1 entries"}}},
       {r1, r2, r3, r4}},
      {"an export that overlaps an earlier one",
       {lf({r1, r2}), lf({r2, r3})},
       {{{"    Found 2 entries"}}, {{read_earlier(1, r2), "    Found 1 entries"}}},
       {r1, r2, r3}},
      {"part of an earlier export",
       {lf({r1, r2, r3}), lf({r3, r1})},
       {{{"    Found 3 entries"}}, {{}, "Every entry of this file was read earlier, from {0}"}},
       {r1, r2, r3}},
      {"saved again with a byte-order mark, CR LF and no final line end",
       {lf({r1, r2}), "\xEF\xBB\xBF" + r1 + "\r\n" + r2},
       {{{"    Found 2 entries"}}, {{}, "Every entry of this file was read earlier, from {0}"}},
       {r1, r2}},
      {"the same bytes: a copy, as before",
       {lf({r1, r2}), lf({r1, r2})},
       {{{"    Found 2 entries"}}, {{}, "Same contents as {0}, read earlier"}},
       {r1, r2}},
      {"copies within one file are kept, and count",
       {lf({r1, r1, r2}), lf({r1}), lf({r1, r1, r1})},
       {{{"    Found 3 entries"}},
        {{}, "Every entry of this file was read earlier, from {0}"},
        {{read_earlier(1, r1), read_earlier(2, r1), "    Found 1 entries"}}},
       {r1, r1, r2, r1}},
      {"the same files the other way round keep the same records",
       {lf({r1, r1, r1}), lf({r1}), lf({r1, r1, r2})},
       {{{"    Found 3 entries"}},
        {{}, "Every entry of this file was read earlier, from {0}"},
        {{read_earlier(1, r1), read_earlier(2, r1), "    Found 1 entries"}}},
       {r1, r1, r1, r2}},
      {"a refused file still names the lines that are no records",
       {lf({r1}), lf({r1, "4711;Kur/Reha;01.11.2023;8,0;x"})},
       {{{"    Found 1 entries"}},
        {{"    Skipping line 2, neither a data line nor a title line: "
          "\"4711;Kur/Reha;01.11.2023;8,0;x\""},
         "Every entry of this file was read earlier, from {0}"}},
       {r1}},
      {"a file with a title line only adds nothing to refuse",
       {lf({r1}), lf({"Personalnummer;Datum;Art;Stunden;Tage", r1, r4})},
       {{{"    Found 1 entries"}},
        {{read_earlier(2, r1), "    Found 1 entries",
          "    Title line differs from the one of its import file: "
          "\"Personalnummer;Datum;Art;Stunden;Tage\" instead of none"}}},
       {r1, r4}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    const TempDir dir;
    Agenda agenda;
    std::string first_path;
    for (std::size_t i = 0; i < test.files.size(); ++i) {
      SCOPED_TRACE(i);
      const auto path =
          dir.write(fmt::format("{}/Fehlzeiten_048274_11_2023.csv", i), test.files[i]);
      if (i == 0) first_path = platform::display_name(path.native());
      // A log of its own for each file.
      const auto log_dir = dir.path() / fmt::format("log{}", i);
      std::filesystem::create_directory(log_dir);
      LogCapture log(log_dir);
      const auto taken = take_file(agenda, path);
      const Outcome& outcome = test.outcomes[i];
      if (outcome.refusal.empty()) {
        ASSERT_TRUE(taken) << taken.error().debug();
        std::vector<std::string> expected;
        for (const auto& line : outcome.logged)
          expected.push_back(fmt::format(fmt::runtime(line), first_path));
        EXPECT_EQ(log.lines(), expected);
      } else {
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().display(), fmt::format(fmt::runtime(outcome.refusal), first_path));
        // Only the lines that are no records are named.
        EXPECT_EQ(log.lines(), outcome.logged);
      }
    }
    EXPECT_EQ(lines_in(agenda.group_map().at(EntryHeader{"048274", "11_2023", {}}).lines),
              test.merged);
  }
}

// Ten records read earlier are named, the rest counted; a record is read
// earlier only as the same bytes, and only within its group.
TEST(AgendaRecordsReadEarlierTest, NamesTenAndCountsTheRestWithinItsGroupOnly) {
  const TempDir dir;
  Agenda agenda;
  std::string first;
  std::string second;
  for (int i = 1; i <= 13; ++i) {
    first += fmt::format("{};Urlaub;;;\n", 1000 + i);
    second += fmt::format("{};Urlaub;;;\n", 1000 + i);
  }
  second += "1014;Urlaub;;;\n1001;urlaub;;;\n";
  const auto first_path = dir.write("a/Fehlzeiten_048274_11_2023.csv", first);
  ASSERT_TRUE(take_file(agenda, first_path));
  // Another period, another client: every record new to its group.
  ASSERT_TRUE(take_file(agenda, dir.write("b/Fehlzeiten_048274_12_2023.csv", first)));
  ASSERT_TRUE(take_file(agenda, dir.write("c/Fehlzeiten_48274_11_2023.csv", first)));
  LogCapture log(dir.path());
  ASSERT_TRUE(take_file(agenda, dir.write("d/Fehlzeiten_048274_11_2023.csv", second)));
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    expected.push_back(fmt::format(
        "    Line {} was read earlier, from {}, and is not merged again: \"{};Urlaub;;;\"", i,
        platform::display_name(first_path.native()), 1000 + i));
  }
  expected.push_back("    3 more lines of this file were read earlier and are not merged again");
  expected.push_back("    Found 2 entries");
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(agenda.group_map().at(EntryHeader{"048274", "11_2023", {}}).entry_count(), 15u);
  EXPECT_EQ(agenda.group_map().at(EntryHeader{"48274", "11_2023", {}}).entry_count(), 13u);
}

}  // namespace
}  // namespace common::formats::agenda
