#include "common/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
using common::text::complete_utf8_prefix;
using common::text::count_line_feeds;
using common::text::count_lines;
using common::text::for_each_line;
using common::text::is_valid_utf16;
using common::text::is_valid_utf8;
using common::text::line_end_byte;
using common::text::LineEnd;
using common::text::LineReader;
using common::text::quote_debug;
using common::text::to_utf8_lossy;
using common::text::utf16_to_utf8_lossy;
using common::text::utf8_to_utf16_lossy;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes with their lossy conversion; valid input converts to itself.
struct LossyCase {
  std::string_view bytes;
  std::string lossy;
};

std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += kReplacement;
  return out;
}

TEST(Utf8, WellFormedTextIsValidAndUnchanged) {
  const std::string_view cases[] = {
      ""sv,
      "plain ASCII, longer than eight bytes"sv,
      "Müller Straße 5"sv,
      "\0 inside"sv,
      "€ \u07FF \uFFFF \U00010000 \U0010FFFF \U0001F600"sv,
  };
  for (const auto bytes : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_TRUE(is_valid_utf8(bytes));
    EXPECT_EQ(to_utf8_lossy(bytes), bytes);
  }
}

TEST(Utf8, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
  const std::string r = std::string(kReplacement);
  const LossyCase cases[] = {
      {"\x80", r},                                  // lone continuation byte
      {"\xFF\xFE", r + r},                          // bytes that never occur
      {"\xC0\xAF", r + r},                          // overlong two-byte form
      {"\xE0\x80\x80", replacements(3)},            // overlong three-byte form
      {"\xED\xA0\x80", replacements(3)},            // surrogate U+D800
      {"\xF4\x90\x80\x80", replacements(4)},        // above U+10FFFF
      {"\xF5\x80", r + r},                          // lead byte beyond the range
      {"\xE2\x82", r},                              // truncated at the end
      {"\xF0\x9F\x98.csv", r + ".csv"},             // truncated four-byte form
      {"Caf\xC3 au lait", "Caf" + r + " au lait"},  // truncated before a blank
      {"0123456789abcdef\xC3", "0123456789abcdef" + r},
      // The example of the Unicode standard for the recommended practice.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + replacements(3) + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& [bytes, lossy] : cases) {
    SCOPED_TRACE(lossy);
    EXPECT_FALSE(is_valid_utf8(bytes));
    EXPECT_EQ(to_utf8_lossy(bytes), lossy);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(bytes)));
  }
}

// Names on Windows are UTF-16 that need not be well-formed: an unpaired
// surrogate shows as U+FFFD, and everything else round-trips.
TEST(Utf16, ConvertsBothWaysAndReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string units;
    std::string utf8;
    bool valid;
  };
  const Case cases[] = {
      {u"", "", true},
      {u"Fehlzeiten_048274_11_2023.csv", "Fehlzeiten_048274_11_2023.csv", true},
      {u"Größe_€_日本", "Größe_€_日本", true},
      {u"😀.csv", "😀.csv", true},                                          // a surrogate pair
      {std::u16string{u'a', char16_t(0xD83D), u'b'}, "a\uFFFDb", false},  // lone high
      {std::u16string{u'a', char16_t(0xDE00)}, "a\uFFFD", false},         // lone low
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\uFFFD\uFFFD", false},  // reversed
      {std::u16string{char16_t(0xD83D)}, "\uFFFD", false},  // high at the end
  };
  for (const auto& [units, expected, valid] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(is_valid_utf16(units), valid);
    EXPECT_EQ(utf16_to_utf8_lossy(units), expected);
    if (valid) {
      EXPECT_EQ(utf8_to_utf16_lossy(expected), units);
    }
  }
  EXPECT_EQ(utf8_to_utf16_lossy("a\xFF\xE2\x82z"), u"a\uFFFD\uFFFDz");
}

// A console gets whole characters: a write that ends inside one keeps its
// start back for the next.
TEST(Utf8, CompletePrefixLeavesOutOnlyASequenceCutOffAtTheEnd) {
  const struct {
    std::string_view bytes;
    std::size_t complete;
  } cases[] = {
      {"", 0},
      {"abc\n", 4},
      {"Gr\xC3\xB6\xC3\x9F", 6},  // "Größ": whole
      {"Gr\xC3", 2},              // the first byte of "ö"
      {"x\xE2\x82", 1},           // two bytes of "€"
      {"x\xF0\x9F\x98", 1},       // three bytes of an emoji
      {"x\xF0\x9F\x98\x80", 5},   // the whole emoji
      {"x\x80", 2},               // a stray continuation byte: not held
      {"x\xFF", 2},               // never UTF-8: not held
      {"x\xC0", 2},               // an overlong lead: not held
      {"\x80\x80\x80\x80", 4},    // continuation bytes only
  };
  for (const auto& [bytes, complete] : cases) {
    SCOPED_TRACE(quote_debug(bytes));
    EXPECT_EQ(complete_utf8_prefix(bytes), complete);
  }
}

TEST(QuoteDebug, EscapesQuotesBackslashesAndNamedControls) {
  const LossyCase cases[] = {
      {"", R"("")"},
      {"Bewegungsdaten", R"("Bewegungsdaten")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td\0e"sv, R"("a\nb\rc\td\0e")"},
      {"'single' and blank ~", R"("'single' and blank ~")"},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(quoted);
    EXPECT_EQ(quote_debug(text), quoted);
  }
}

TEST(QuoteDebug, OtherNonPrintableCharactersAsLowerCaseHexWithoutPadding) {
  const LossyCase cases[] = {
      {"\x1b", R"("\u{1b}")"},            // Cc escape
      {"\x01", R"("\u{1}")"},             // Cc
      {"\x7f", R"("\u{7f}")"},            // Cc delete
      {"\u0085", R"("\u{85}")"},          // Cc next line
      {"\u00AD", R"("\u{ad}")"},          // Cf soft hyphen
      {"\u200B", R"("\u{200b}")"},        // Cf zero width space
      {"\uFEFF", R"("\u{feff}")"},        // Cf byte order mark
      {"\U000E0001", R"("\u{e0001}")"},   // Cf language tag
      {"\uE000", R"("\u{e000}")"},        // Co private use
      {"\U0010FFFD", R"("\u{10fffd}")"},  // Co supplementary private use
      {"\xCD\xB8", R"("\u{378}")"},       // Cn unassigned
      {"\xEF\xBF\xBF", R"("\u{ffff}")"},  // Cn noncharacter
      {"\u2028", R"("\u{2028}")"},        // Zl
      {"\u2029", R"("\u{2029}")"},        // Zp
      {"\u00A0", R"("\u{a0}")"},          // Zs no-break space
      {"\u3000", R"("\u{3000}")"},        // Zs ideographic space
      {"x\u2003y", R"("x\u{2003}y")"},    // Zs em space between letters
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(quoted);
    EXPECT_EQ(quote_debug(text), quoted);
  }
}

TEST(QuoteDebug, PrintableCharactersStandUnchanged) {
  const std::string_view text = "Größe: ÄÖÜ äöü ß € — «x» 日本 😀 é";
  EXPECT_EQ(quote_debug(text), "\"" + std::string(text) + "\"");
}

TEST(QuoteDebug, IllFormedBytesShowAsReplacementCharacter) {
  EXPECT_EQ(quote_debug("a\xFF\xED\xA0\x80z"), "\"a" + replacements(4) + "z\"");
}

// A line of ordinary length is quoted whole; a longer one in its first
// 1,000 bytes, cut before a character that would not fit, and the count of
// the bytes left out.
TEST(QuoteLine, LongLinesAreCutAtACharacterBoundaryAndCounted) {
  const std::string a999(999, 'a');
  struct Case {
    std::string line;
    std::string quoted;
  };
  const Case cases[] = {
      {std::string(1000, 'a'), "\"" + std::string(1000, 'a') + "\""},
      {std::string(1001, 'a'), "\"" + std::string(1000, 'a') + "\" \u2026 (1 more bytes)"},
      // "ä" (2 bytes) from byte 999 would end at 1,001: cut before it.
      {a999 + "\u00E4b", "\"" + a999 + "\" \u2026 (3 more bytes)"},
      // "€" (3 bytes) from byte 998: cut before it.
      {std::string(998, 'a') + "\u20AC" + "xyz",
       "\"" + std::string(998, 'a') + "\" \u2026 (6 more bytes)"},
      // Escaping comes after the cut: the count is of bytes as read.
      {std::string(1000, '\t') + "tail", "\"" +
                                             [] {
                                               std::string tabs;
                                               for (int i = 0; i < 1000; ++i)
                                                 tabs += "\\t";
                                               return tabs;
                                             }() +
                                             "\" \u2026 (4 more bytes)"},
  };
  for (const auto& [line, quoted] : cases) {
    SCOPED_TRACE(line.size());
    EXPECT_EQ(common::text::quote_line(line), quoted);
  }
  const std::string huge(20 * 1024 * 1024, 'x');
  EXPECT_EQ(common::text::quote_line(huge),
            "\"" + std::string(1000, 'x') + "\" \u2026 (20970520 more bytes)");
}

// The rule for Windows-1252 text, byte by byte, and fed in pieces.
TEST(Windows1252Check, LettersAndTheClerksSignsPassAnythingElseRulesTheFileOut) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool passes;
  };
  const Case cases[] = {
      {"4711;Urlaub;M\xE4rz;\xDC"
       "berstunden;Gr\xF6\xDF"
       "e\r\n",
       true},                                                       // ä Ü ö ß
      {"Betrag;\x80 12,00;\x84Text\x93;5\xB0;m\xB2;\x85\n", true},  // € „ “ ° ² …
      {"\x8A\x8C\x8E\x9A\x9C\x9E\x9F\x82\x91\x92\x94\x95\x96\x97\xA7\xB3\xB4\xB5", true},
      {"only ASCII\n", false},  // no byte above 0x7F
      {"", false},
      {"M\xE4rz \x81", false},        // 0x81: Windows-1252 leaves it undefined
      {"M\xE4rz \xD7", false},        // ×: not a letter
      {"M\xE4rz \xF7", false},        // ÷
      {"M\xE4rz \xA4", false},        // ¤: not among the signs
      {"M\xE4rz\0"s, false},          // a NUL byte
      {"\xFF\xFEM\0\xE4\0"s, false},  // UTF-16 little endian
      {"\xFE\xFF\0M\0\xE4"s, false},  // UTF-16 big endian
      {"\xFF\xFE", false},
      {"\xFE\xFFM\xE4rz", false},  // begins with the mark: never
      {"\xE4\xFF\xFEr", true},     // the mark elsewhere is two letters
  };
  for (const auto& [bytes, passes] : cases) {
    SCOPED_TRACE(quote_debug(bytes));
    common::text::Windows1252Check whole;
    whole.add(bytes);
    EXPECT_EQ(whole.passes(), passes);
    common::text::Windows1252Check pieces;
    for (std::size_t at = 0; at < bytes.size(); at += 3)
      pieces.add(std::string_view(bytes).substr(at, 3));
    EXPECT_EQ(pieces.passes(), passes);
  }
  // Random binary: some byte rules it out.
  std::mt19937 random(20);
  std::string binary(4096, '\0');
  for (char& byte : binary)
    byte = static_cast<char>(random());
  common::text::Windows1252Check check;
  check.add(binary);
  EXPECT_FALSE(check.passes());
}

// ---------------------------------------------------------------------------
// Lines

// How each rule reads a text: the lines it gives, in order.
TEST(Lines, EachRuleEndsLinesAndDropsCrsAsItSays) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lf_dropping_one_cr;
    Lines lf_dropping_every_cr;
    Lines cr;
  };
  const Case cases[] = {
      {"", {}, {}, {}},
      {"a\nb\n", {"a", "b"}, {"a", "b"}, {"a\nb\n"}},
      {"a\r\nb\r\n", {"a", "b"}, {"a", "b"}, {"a", "\nb", "\n"}},
      {"a\r\r\nb\r\n", {"a\r", "b"}, {"a", "b"}, {"a", "", "\nb", "\n"}},
      // A lone CR in a line.
      {"a\rb\nc\n", {"a\rb", "c"}, {"a\rb", "c"}, {"a", "b\nc\n"}},
      // No line end after the last line.
      {"a\nb", {"a", "b"}, {"a", "b"}, {"a\nb"}},
      {"a\r\nb\r", {"a", "b\r"}, {"a", "b"}, {"a", "\nb"}},
      {"a\nb\r\r", {"a", "b\r\r"}, {"a", "b"}, {"a\nb", ""}},
      {"\r", {"\r"}, {""}, {""}},
      {"\r\r\n", {"\r"}, {""}, {"", "", "\n"}},
      // Empty lines, also first and last.
      {"\n\na\n\n", {"", "", "a", ""}, {"", "", "a", ""}, {"\n\na\n\n"}},
      {"\r\n\r\n", {"", ""}, {"", ""}, {"", "\n", "\n"}},
      {"\n", {""}, {""}, {"\n"}},
      // A text of CR-ended lines, as the old Mac programs wrote.
      {"a\r\rb\r", {"a\r\rb\r"}, {"a\r\rb"}, {"a", "", "b"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(quote_debug(test.text));
    for (const auto& [rule, expected] :
         {std::pair{LineEnd::LfDroppingOneCr, test.lf_dropping_one_cr},
          std::pair{LineEnd::LfDroppingEveryCr, test.lf_dropping_every_cr},
          std::pair{LineEnd::Cr, test.cr}}) {
      SCOPED_TRACE(static_cast<int>(rule));
      Lines lines;
      for_each_line(test.text, rule, [&](std::string_view line) { lines.push_back(line); });
      EXPECT_EQ(lines, expected);
      EXPECT_EQ(count_lines(test.text, rule), expected.size());
      // The reader gives the same lines; only the last can lack its line
      // end, and only when the text does.
      LineReader reader(test.text, rule);
      std::string_view line = "before the first";
      for (std::size_t index = 0; index < expected.size(); ++index) {
        ASSERT_TRUE(reader.next(line));
        EXPECT_EQ(line, expected[index]);
        const bool last = index + 1 == expected.size();
        EXPECT_EQ(reader.ended(), !last || test.text.ends_with(line_end_byte(rule)));
      }
      const std::string_view taken_last = line;
      EXPECT_FALSE(reader.next(line));
      EXPECT_EQ(line.data(), taken_last.data());
    }
  }
}

// Under `AnyEnd` an LF, a CR LF and a CR that no LF follows each end a line,
// also mixed in one text; the reader gives views of the text, says whether a
// line end ended each line, and `count_lines` agrees with it.
TEST(Lines, AnyEndEndsALineAtEachLfCrLfAndLoneCr) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      // A title, two records after lone CRs, then CR LF: three lines, not one.
      {"T\r1\r2\r\n", {"T", "1", "2"}},
      // A lone CR inside a CR LF line ends it.
      {"a\rb\r\nc\r\n", {"a", "b", "c"}},
      // CR CR LF: a line ended by CR, then an empty one ended by CR LF.
      {"a\r\r\nb\r\r\n", {"a", "", "b", ""}},
      {"\r\r\n", {"", ""}},
      // LF CR is two line ends; CR LF CR too.
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\n\rb", {"a", "", "b"}},
      // No line end after the last line; a CR as the last byte ends it.
      {"a\nb", {"a", "b"}},
      {"a\r", {"a"}},
      {"\r", {""}},
      {"\n", {""}},
      {"\n\n\r\r", {"", "", "", ""}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(quote_debug(text));
    Lines lines;
    for_each_line(text, LineEnd::AnyEnd, [&](std::string_view line) { lines.push_back(line); });
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(count_lines(text, LineEnd::AnyEnd), expected.size());
    LineReader reader(text, LineEnd::AnyEnd);
    std::string_view line;
    for (std::size_t index = 0; index < expected.size(); ++index) {
      ASSERT_TRUE(reader.next(line));
      EXPECT_GE(line.data(), text.data());
      EXPECT_LE(line.data() + line.size(), text.data() + text.size());
      const bool last = index + 1 == expected.size();
      EXPECT_EQ(reader.ended(), !last || text.ends_with('\n') || text.ends_with('\r'));
    }
    EXPECT_FALSE(reader.next(line));
  }
}

// Every text of up to eight bytes of a letter, CR and LF, read by `AnyEnd`,
// gives the lines of the plain rule: each CR LF, then each other CR, made an
// LF, and the text cut at its LFs. The reader keeps where it found its last
// CR and LF; this walks it through every order of them.
TEST(Lines, AnyEndAgreesWithCuttingAtEveryLineEnd) {
  constexpr std::string_view kBytes = "a\r\n";
  const auto plain_lines = [](std::string text) {
    std::string joined;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (text[at] != '\r') {
        joined += text[at];
      } else {
        joined += '\n';
        if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
      }
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t line_feed; (line_feed = joined.find('\n', start)) != std::string::npos;
         start = line_feed + 1)
      lines.push_back(joined.substr(start, line_feed - start));
    if (start < joined.size()) lines.push_back(joined.substr(start));
    return lines;
  };
  for (std::size_t length = 0; length <= 8; ++length) {
    std::size_t texts = 1;
    for (std::size_t i = 0; i < length; ++i)
      texts *= kBytes.size();
    for (std::size_t number = 0; number < texts; ++number) {
      std::string text;
      for (std::size_t rest = number, i = 0; i < length; ++i, rest /= kBytes.size())
        text += kBytes[rest % kBytes.size()];
      std::vector<std::string> lines;
      for_each_line(text, LineEnd::AnyEnd,
                    [&](std::string_view line) { lines.emplace_back(line); });
      ASSERT_EQ(lines, plain_lines(text)) << quote_debug(text);
      ASSERT_EQ(count_lines(text, LineEnd::AnyEnd), lines.size()) << quote_debug(text);
    }
  }
}

// LODAS finds the number of a line it names from where its view starts.
TEST(Lines, LinesAreViewsOfTheText) {
  const std::string text = "eins\r\nzwei\n";
  std::vector<std::string_view> lines;
  for_each_line(text, LineEnd::LfDroppingOneCr,
                [&](std::string_view line) { lines.push_back(line); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].data(), text.data());
  EXPECT_EQ(lines[1].data(), text.data() + 6);
}

TEST(Lines, TextCountsLinesAndBytesCountLineFeeds) {
  struct Case {
    std::string_view text;
    std::size_t lines;
    std::size_t line_feeds;
  };
  const Case cases[] = {
      {"", 0, 0},        {"a", 1, 0},          {"a\n", 1, 1},  {"\n", 1, 1},
      {"a\nb\nc", 3, 2}, {"a\r\nb\r\n", 2, 2}, {"\n\n", 2, 2}, {"a\r", 1, 0},
  };
  for (const auto& [text, lines, line_feeds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count_lines(text, LineEnd::LfDroppingOneCr), lines);
    EXPECT_EQ(count_lines(text, LineEnd::LfDroppingEveryCr), lines);
    EXPECT_EQ(count_line_feeds(text), line_feeds);
  }
}

// A number as its digits without leading zeros, so that two numbers are
// equal when these forms are; any other text is no number and stays.
TEST(Numbers, WithoutLeadingZeros) {
  struct Case {
    std::string_view number;
    std::string_view without;
  };
  const Case cases[] = {
      {"048274", "48274"}, {"0048274", "48274"}, {"48274", "48274"},
      {"00815", "815"},    {"0", "0"},           {"000", "0"},
      {"10", "10"},        {"100", "100"},       {"", ""},
      {"0A1", "0A1"},      {"A01", "A01"},       {"0 1", "0 1"},
  };
  for (const auto& [number, without] : cases) {
    SCOPED_TRACE(number);
    EXPECT_EQ(common::text::without_leading_zeros(number), without);
  }
}

TEST(BlankLine, OnlyBlanksAndTabs) {
  struct Case {
    std::string_view line;
    bool blank;
  };
  const Case cases[] = {
      {"", true},    {" ", true},         {"\t \t", true},
      {" a", false}, {"a ", false},       {" \r", false},  // a CR is text
      {"\n", false}, {"\xC2\xA0", false},                  // no-break space
  };
  for (const auto& [line, blank] : cases) {
    SCOPED_TRACE(quote_debug(line));
    EXPECT_EQ(common::text::is_blank_line(line), blank);
  }
}

TEST(AsciiCase, OnlyAToZFold) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"Allgemein", "ALLGEMEIN", true},
      {".Csv", ".cSV", true},
      {"", "", true},
      {"csv", "csvx", false},
      {"[", "{", false},  // 0x5B and 0x7B differ in the case bit only
      {"@", "`", false},
      {"\xC3\xA4", "\xC3\x84", false},  // ä and Ä: not ASCII
  };
  for (const auto& [a, b, equal] : cases) {
    SCOPED_TRACE(quote_debug(a));
    EXPECT_EQ(common::text::equal_ignoring_ascii_case(a, b), equal);
    EXPECT_EQ(common::text::equal_ignoring_ascii_case(b, a), equal);
  }
  EXPECT_EQ(common::text::ascii_lowercase("Fehlzeiten_\xC3\x84.CSV[@]"),
            "fehlzeiten_\xC3\x84.csv[@]");
}

}  // namespace
