#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/agenda/patterns.hpp"
#include "common/regex.hpp"

namespace common::formats::agenda {
namespace {

enum class Class { Data, Title, Invalid };

struct LineCase {
  std::string line;
  Class expected;
};

// What `classify` gives for a line of the class `expected`.
std::optional<AgendaLine::Kind> kind_of(Class expected) {
  switch (expected) {
    case Class::Data:
      return AgendaLine::Kind::Line;
    case Class::Title:
      return AgendaLine::Kind::TitleLine;
    case Class::Invalid:
      return std::nullopt;
  }
  return std::nullopt;
}

TEST(AgendaLineTest, ClassifiesLines) {
  const std::vector<LineCase> cases = {
      {"4711;U;;;", Class::Data},
      {"4711;Urlaub;01.11.2023;8,0;bezahlt / halber Tag", Class::Data},
      {"4711;Urlaub bezahlt;01.11.2023;8,0;x y", Class::Invalid},  // blank in field 2
      {"4711;U;;", Class::Invalid},                                // only three semicolons
      {"4711;;x;y;z", Class::Invalid},                             // empty field 2
      {"", Class::Invalid},
      {"4711", Class::Invalid},
      {"1;Datum;Art;Stunden;Tage", Class::Data},  // digits first: a data line wins
      {"Personalnummer;Datum;Art;Stunden;Tage", Class::Title},
      {"Pers.Nr;Datum;Art;Stunden;Tage;Bemerkung", Class::Title},
      {"Pers_Nr;Datum;Art;Stunden;Tage", Class::Title},
      {"Pers-Nr;Datum;Art;Stunden;Tage", Class::Invalid},
      {"Personalnummer;Datum;Art;Stunden;", Class::Invalid},
      {"Personalnummer;Abwesenheitsgrund;Größe;Stunden;Tage", Class::Title},
      // "Größe" with a decomposed ö: o followed by the combining diaeresis U+0308.
      {"Personalnummer;Abwesenheitsgrund;Gro\xCC\x88\xC3\x9F"
       "e;Stunden;Tage",
       Class::Title},
      {"4711;Gro\xCC\x88\xC3\x9F"
       "e;;;",
       Class::Data},
      {"\xEF\xBB\xBFPersonalnummer;Datum;Art;Stunden;Tage", Class::Invalid},  // BOM
      {"\xEF\xBB\xBF"
       "4711;U;;;",
       Class::Invalid},
      {"\xD9\xA4\xD9\xA7;U;;;", Class::Data},  // Arabic-Indic digits are digits
      {"4711;2\xC2\xB2;;;", Class::Invalid},   // "²" is no digit and no letter
      {"4711;U;;;x\ry", Class::Data},          // a CR is ordinary text
      {"4711;U;;;x\0y", Class::Data},          // so is NUL, after field 4
      {"4711;U;8,0;1.5;\xF0\x9F\x98\x80", Class::Data},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(AgendaLine::classify(line), kind_of(expected));
  }
}

struct NameCase {
  std::string name;
  std::string mandantennummer;  // empty: an error is expected
  std::string abrechnungszeitraum;
  FormatError::Kind error = FormatError::Kind::AbrechnungszeitraumNotFound;
};

TEST(AgendaFileNameTest, TakesClientNumberAndPeriodFromTheName) {
  constexpr auto kNoPeriod = FormatError::Kind::AbrechnungszeitraumNotFound;
  constexpr auto kNoClient = FormatError::Kind::MandantennummerNotFound;
  const std::vector<NameCase> cases = {
      {"Fehlzeiten_048274_11_2023.csv", "048274", "11_2023"},
      {"Fehlzeiten_048274_01_1999.csv", "048274", "01_1999"},
      {"Export_48274_11_2023.csv.bak", "48274", "11_2023"},  // no end anchor
      {"Fehlzeiten_A1b2_12_2023.csv", "A1b2", "12_2023"},
      {"Fehlzeiten_048274_11_2023_Nachtrag.csv", "", "", kNoPeriod},
      {"Fehlzeiten_048274_11_\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA3.csv", "048274",
       "11_\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA3"},                  // a year in Arabic-Indic digits
      {"Fehlzeiten_048274_11_2023\ncsv", "048274", "11_2023"},  // "." takes a line feed
      {"Fehlzeiten_048274_13_2023.csv", "", "", kNoPeriod},
      {"Fehlzeiten_048274_00_2023.csv", "", "", kNoPeriod},
      {"Fehlzeiten_048274_11_203.csv", "", "", kNoPeriod},
      {"Fehlzeiten_048274_11_2023.CSV", "", "", kNoPeriod},
      {"Fehlzeiten_Müller_11_2023.csv", "", "", kNoPeriod},  // the name parts are ASCII
      {"Fehlzeiten.csv", "", "", kNoPeriod},
      {"", "", "", kNoPeriod},
      {"Agenda_Export_48274_11_2023.csv", "", "", kNoClient},
      // Not UTF-8: judged on the raw bytes, so no period, although the U+FFFD
      // form would pass the period pattern and fail only the client pattern.
      {"Fehl\xFFzeiten_048274_11_2023.csv", "", "", kNoPeriod},
      {"Fehlzeiten_048274_11_2023\xFF"
       "csv",
       "", "", kNoPeriod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_file_name(c.name);
    if (c.mandantennummer.empty()) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().kind(), c.error);
      continue;
    }
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_EQ(key->mandantennummer, c.mandantennummer);
    EXPECT_EQ(key->abrechnungszeitraum, c.abrechnungszeitraum);
  }
}

// The two line patterns as the converter states them, with Unicode classes:
// the oracle for `classify`, which asks byte forms of them first.
#define WORD R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})"
std::optional<AgendaLine::Kind> classify_with_unicode_patterns(std::string_view line) {
  constexpr auto kText = Regex::Mode::Utf8Text;
  static const Regex data(
      R"(^\p{Nd}+;[)" WORD R"(,.]+;[)" WORD R"(,.]*;[)" WORD R"(,.]*;[)" WORD R"(,.]*)", kText);
  static const Regex title(
      R"(^[)" WORD R"(.]+;[)" WORD R"(]+;[)" WORD R"(]+;[)" WORD R"(]+;[)" WORD R"(]+)", kText);
  if (data.is_match(line)) return AgendaLine::Kind::Line;
  if (title.is_match(line)) return AgendaLine::Kind::TitleLine;
  return std::nullopt;
}
#undef WORD

TEST(AgendaLineTest, ByteFormsDecideAsTheUnicodePatterns) {
  // Where ASCII and other characters meet: in the fields the patterns check,
  // after them, and characters that are word characters only in Unicode.
  const std::vector<LineCase> cases = {
      {"4711;U;;;", Class::Data},
      {"4711;\xC3\x9C;;;", Class::Data},                // "Ü" in field 2
      {"4711;U;;;\xC3\x9C", Class::Data},               // after field 4: anything
      {"4711;U\xE2\x80\xBFx;;;", Class::Data},          // U+203F, a connector
      {"4711;U\xE2\x80\x8Dx;;;", Class::Data},          // U+200D, a joiner
      {"4711;\xC2\xAA;;;", Class::Data},                // U+00AA, a letter
      {"\xD9\xA4;U;;;", Class::Data},                   // an Arabic-Indic digit
      {"4711;U\xC2\xB2;;;", Class::Invalid},            // "²"
      {"4711;\xC3\x80\xC3\xBF;;;", Class::Data},        // U+00C0 and U+00FF, letters
      {"4711;U\xC3\x97V;;;", Class::Invalid},           // U+00D7, a sign
      {"4711;U\xC3\xB7V;;;", Class::Invalid},           // U+00F7, a sign
      {"4711;\xC3\x97;;;", Class::Invalid},             // a field of a sign alone
      {"4711;U;;;\xC3\x97", Class::Data},               // a sign in the last field
      {"Pers;Datum;Art;Std;\xC3\x97", Class::Invalid},  // a title's last field needs a letter
      {"Pers;Datum;Art;Std;\xC3\x84\xC3\x97", Class::Title},
      {"4711;\xC4\x80;;;", Class::Data},                 // U+0100, a letter beyond
      {"4711;U-x;;;\xC3\x9C", Class::Invalid},           // "-" in field 2
      {"Pers;D\xC3\xA4tum;Art;Std;Tage", Class::Title},  // "ä" in field 2
      {"Pers;Datum;Art;Std;Tage\xC3\xA4", Class::Title},
      {"Pers;Datum;Art;Std;\xC3\xA4", Class::Title},  // field 5 is one "ä"
      {"Pers;Datum;Art;Std;-\xC3\xA4", Class::Invalid},
      {"\xC3\x84rger;Datum;Art;Std;Tage", Class::Title},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    const auto kind = AgendaLine::classify(line);
    EXPECT_EQ(kind, classify_with_unicode_patterns(line));
    EXPECT_EQ(kind, kind_of(expected));
  }

  // Lines of three to six fields, each made of pieces at random (fixed seed);
  // half of them start with digits, as data lines do.
  const std::vector<std::string_view> digits = {"0", "47", "\xD9\xA4"};
  const std::vector<std::string_view> pieces = {"0",
                                                "47",
                                                "U",
                                                "z",
                                                "_",
                                                ",",
                                                ".",
                                                " ",
                                                "-",
                                                "\r",
                                                "\xC3\xA4",
                                                "\xC3\x9F",
                                                "\xC2\xB2",
                                                "\xCC\x88",
                                                "\xD9\xA4",
                                                "\xE2\x80\xBF",
                                                "\xE2\x80\x8D",
                                                "\xC2\xAA",
                                                "\xC3\x80",
                                                "\xC3\x97",
                                                "\xC3\xBF",
                                                "\xC4\x80"};
  std::mt19937 random(5);
  std::size_t data_lines = 0, title_lines = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string line;
    const std::size_t fields = 3 + random() % 4;
    for (std::size_t field = 0; field < fields; ++field) {
      if (field > 0) line += ';';
      const auto& choices = field == 0 && random() % 2 == 0 ? digits : pieces;
      for (std::size_t count = random() % 4; count > 0; --count)
        line += choices[random() % choices.size()];
    }
    const auto kind = classify_with_unicode_patterns(line);
    ASSERT_EQ(AgendaLine::classify(line), kind) << line;
    data_lines += kind == AgendaLine::Kind::Line;
    title_lines += kind == AgendaLine::Kind::TitleLine;
  }
  // Enough of each kind for the comparison to mean something.
  EXPECT_GT(data_lines, 100u);
  EXPECT_GT(title_lines, 100u);
}

}  // namespace
}  // namespace common::formats::agenda
