/*
 * Checks what a caller can observe of a FormatError: its kind, its payload text, the sentence
 * shown to users and the debug form. `every_variant` builds a table with one row per kind, and two
 * tests walk it, one comparing the renderings and the other the attached source error. The
 * remaining tests build their own errors for what the table leaves out: a conflict inside one
 * file, an I/O error without a system code, escaping and empty payloads. The two tests that go
 * through `os_error` are skipped on Windows, since errno numbers and messages differ there.
 */
#include "common/formats/format_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/platform.hpp"

namespace {

using common::IoError;
using common::formats::FormatError;
using Kind = common::formats::FormatError::Kind;

// One error with everything expected of it. The views point at string literals, so rows can be
// copied or moved freely without dangling.
struct Case {
  FormatError error;
  Kind kind;
  std::string_view payload;  // the text payload, empty if none
  std::string_view display;
  std::string_view debug;
};

// The order of the rows is itself under test: a row's index must equal the numeric value of its
// Kind, so InvalidHeader is 0 and ChangedWhileRead is 18. A new kind needs its row at the matching
// position and a new expected count in the test that walks the table.
std::vector<Case> every_variant() {
  std::vector<Case> cases;
  // The digits in the display belong to its fixed example, not to the payload; the payload appears
  // in `text()` and `debug()` alone.
  cases.push_back(
      {FormatError::invalid_header("123;048274"), Kind::InvalidHeader, "123;048274",
       "Header is invalid; it must be of the format "
       "Beraternummer;Mandantennummer;Abrechnungszeitraum (Example: 123;048274;11/2023)",
       R"(InvalidHeader("123;048274"))"});
  cases.push_back({FormatError::invalid_line("4711;;x"), Kind::InvalidLine, "4711;;x",
                   "Line is not valid: 4711;;x", R"(InvalidLine("4711;;x"))"});
  cases.push_back({FormatError::invalid_filename("a.csv"), Kind::InvalidFilename, "a.csv",
                   "File name is not valid: a.csv", R"(InvalidFilename("a.csv"))"});
  // A kind without payload renders in debug as its bare name, without parentheses, and its
  // `text()` is empty.
  cases.push_back({FormatError::empty_file(), Kind::EmptyFile, "", "File is empty", "EmptyFile"});
  // The display does not tell the cause. ENOENT reaches the reader through the debug form, as code
  // 2 with the system's message, while `text()` stays empty although an error is carried.
  cases.push_back(
      {FormatError::io_error(common::platform::os_error(ENOENT)), Kind::IoError, "",
       "IoError occurred",
       R"(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"});
  cases.push_back({FormatError::section_not_found("Bewegungsdaten"), Kind::SectionNotFound,
                   "Bewegungsdaten", "Section Bewegungsdaten not found",
                   R"(SectionNotFound("Bewegungsdaten"))"});
  cases.push_back({FormatError::beraternummer_not_found(), Kind::BeraternummerNotFound, "",
                   "Beraternummer not found", "BeraternummerNotFound"});
  cases.push_back({FormatError::mandantennummer_not_found(), Kind::MandantennummerNotFound, "",
                   "Mandantennummer not found", "MandantennummerNotFound"});
  cases.push_back({FormatError::bewegungsdaten_not_found(), Kind::BewegungsdatenNotFound, "",
                   "Bewegungsdaten not found", "BewegungsdatenNotFound"});
  cases.push_back({FormatError::abrechnungszeitraum_not_found(), Kind::AbrechnungszeitraumNotFound,
                   "", "Abrechnungszeitraum not found", "AbrechnungszeitraumNotFound"});
  // The two arguments are joined into a single payload, with the later file's value first and the
  // first file's value after "instead of". Swapping them would reverse the meaning of the message.
  cases.push_back({FormatError::settings_differ("Zahlenkomma=.", "Zahlenkomma=,"),
                   Kind::SettingsDiffer, "Zahlenkomma=. instead of Zahlenkomma=,",
                   "Settings differ from the first file of this group: Zahlenkomma=. instead of "
                   "Zahlenkomma=,",
                   R"(SettingsDiffer("Zahlenkomma=. instead of Zahlenkomma=,"))"});
  cases.push_back({FormatError::output_name_too_long("Zusammenfassung_1_2.txt"),
                   Kind::OutputNameTooLong, "Zusammenfassung_1_2.txt",
                   "The import file's name would be too long: Zusammenfassung_1_2.txt",
                   R"(OutputNameTooLong("Zusammenfassung_1_2.txt"))"});
  cases.push_back({FormatError::duplicate_file("alt/Fehlzeiten_048274_11_2023.csv"),
                   Kind::DuplicateFile, "alt/Fehlzeiten_048274_11_2023.csv",
                   "Same contents as alt/Fehlzeiten_048274_11_2023.csv, read earlier",
                   R"(DuplicateFile("alt/Fehlzeiten_048274_11_2023.csv"))"});
  // Both lines in their diagnostic form: quoted, bytes that are not UTF-8
  // as U+FFFD.
  cases.push_back({FormatError::descriptions_differ("1;u_lod_a;bs_nr#bwd;", "1;u_lod_f\xFCr;"),
                   Kind::DescriptionsDiffer,
                   "\"1;u_lod_a;bs_nr#bwd;\" instead of \"1;u_lod_f\uFFFDr;\"",
                   "Record description differs from an earlier file of this group: "
                   "\"1;u_lod_a;bs_nr#bwd;\" instead of \"1;u_lod_f\uFFFDr;\"",
                   "DescriptionsDiffer(\"\\\"1;u_lod_a;bs_nr#bwd;\\\" instead of "
                   "\\\"1;u_lod_f\uFFFDr;\\\"\")"});
  cases.push_back({FormatError::no_section_header(), Kind::NoSectionHeader, "",
                   "No section header found", "NoSectionHeader"});
  cases.push_back({FormatError::entries_read_earlier("alt/Fehlzeiten_048274_11_2023.csv"),
                   Kind::EntriesReadEarlier, "alt/Fehlzeiten_048274_11_2023.csv",
                   "Every entry of this file was read earlier, from "
                   "alt/Fehlzeiten_048274_11_2023.csv",
                   R"(EntriesReadEarlier("alt/Fehlzeiten_048274_11_2023.csv"))"});
  // Two texts: `text()` gives the first.
  cases.push_back({FormatError::several_clients("MandantenNr=00815", "MandantenNr=00999"),
                   Kind::SeveralClients, "MandantenNr=00815",
                   "The file holds more than one client: MandantenNr=00815 and MandantenNr=00999",
                   R"(SeveralClients("MandantenNr=00815", "MandantenNr=00999"))"});
  // This kind carries two texts as well: the header as written comes first and is what `text()`
  // returns, the expected spelling second.
  cases.push_back({FormatError::section_name_case("ALLGEMEIN", "Allgemein"), Kind::SectionNameCase,
                   "ALLGEMEIN", "Section [ALLGEMEIN] is written in other letters than [Allgemein]",
                   R"(SectionNameCase("ALLGEMEIN", "Allgemein"))"});
  cases.push_back({FormatError::changed_while_read(), Kind::ChangedWhileRead, "",
                   "The file changed while it was read; run again once the program writing it "
                   "has finished",
                   "ChangedWhileRead"});
  return cases;
}

TEST(FormatError, NineteenVariantsInTheirOrderWithTheirRenderings) {
#ifdef _WIN32
  GTEST_SKIP() << "asserts POSIX error numbers and messages; platform_windows_test has Windows'";
#endif

  const std::vector<Case> cases = every_variant();
  // A fatal check, so that a missing or extra row is reported once as a wrong count and not as a
  // series of shifted indexes.
  ASSERT_EQ(cases.size(), 19u);
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    // Names the failing row in the output, since the expectations below are the same for each pass
    // of the loop.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(static_cast<std::size_t>(c.kind), index);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.payload);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Ties `variant_name` to the debug form: for EmptyFile the first nine characters are the whole
    // text, for InvalidLine they are what stands before the parenthesis.
    EXPECT_EQ(c.error.debug().substr(0, common::formats::variant_name(c.kind).size()),
              common::formats::variant_name(c.kind));
  }
}

// Within one file there is no first file: the same variant names the two
// values as a pair, and the message between files stays as it is.
TEST(FormatError, SettingsDifferWithinOneFileNamesBothValues) {
  const FormatError error =
      FormatError::settings_differ_within_file("Zahlenkomma=,", "Zahlenkomma=. (default)");
  EXPECT_EQ(error.kind(), Kind::SettingsDiffer);
  EXPECT_EQ(error.text(), "Zahlenkomma=,");
  EXPECT_EQ(error.second_text(), "Zahlenkomma=. (default)");
  EXPECT_EQ(error.display(),
            "The file gives a setting two values: Zahlenkomma=, and Zahlenkomma=. (default)");
  // The raw string needs the delimiter x because its content holds a parenthesis followed by a
  // quote, after "(default)", which would end a plain raw string early.
  EXPECT_EQ(error.debug(), R"x(SettingsDiffer("Zahlenkomma=,", "Zahlenkomma=. (default)"))x");
  EXPECT_EQ(error.source(), nullptr);
  // The variant between files has its pair joined into the first text, so nothing is left for the
  // second.
  EXPECT_EQ(FormatError::settings_differ("a", "b").second_text(), "");
}

TEST(FormatError, OnlyIoErrorHasASourceAndItKeepsTheOsError) {
#ifdef _WIN32
  GTEST_SKIP() << "asserts POSIX error numbers and messages; platform_windows_test has Windows'";
#endif

  for (const Case& c : every_variant()) {
    SCOPED_TRACE(c.debug);
    // Holds in both directions: the I/O row must have a source, and the other eighteen must not.
    EXPECT_EQ(c.error.source() != nullptr, c.kind == Kind::IoError);
  }
  const FormatError error = FormatError::io_error(common::platform::os_error(EACCES));
  // Fatal, because the next lines dereference the pointer.
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->raw_os_error(), EACCES);
  EXPECT_EQ(error.source()->display(), "Permission denied (os error 13)");
  EXPECT_EQ(error.display(), "IoError occurred");
}

// An error made from a kind and a message has no system code, so its debug form starts with
// "Error" where a system error has "Os", and no code field is printed. Nothing here depends on
// errno, so the test needs no skip.
TEST(FormatError, IoErrorOfOurOwnShowsItsKindAndMessage) {
  const FormatError error = FormatError::io_error(
      IoError::with_message(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  EXPECT_EQ(error.display(), "IoError occurred");
  EXPECT_EQ(
      error.debug(),
      R"(IoError(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))");
  EXPECT_EQ(error.source()->display(), "stream did not contain valid UTF-8");
}

TEST(FormatError, DisplayShowsPayloadAsItIsWhileDebugEscapesIt) {
  // The zero byte is added through the count constructor, because a literal converted from a plain
  // char pointer would end at it and drop the rest.
  const std::string line = "a \"quoted\" \\ path\n\r\t" + std::string(1, '\0') + "\x1b ä";
  const FormatError error = FormatError::invalid_line(line);
  EXPECT_EQ(error.display(), "Line is not valid: " + line);
  EXPECT_EQ(error.debug(), R"(InvalidLine("a \"quoted\" \\ path\n\r\t\0\u{1b} ä"))");
}

TEST(FormatError, EmptyAndIgnoredPayloads) {
  EXPECT_EQ(FormatError::invalid_line("").display(), "Line is not valid: ");
  EXPECT_EQ(FormatError::invalid_line("").debug(), R"(InvalidLine(""))");
  // Two different payloads give one display, which proves that the header text is ignored there.
  EXPECT_EQ(FormatError::invalid_header("").display(),
            FormatError::invalid_header("anything else").display());
  // Both blanks around the empty name remain, hence the double space.
  EXPECT_EQ(FormatError::section_not_found("").display(), "Section  not found");
}

}  // namespace
