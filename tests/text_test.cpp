#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using common::text::complete_utf8_prefix;
using common::text::is_valid_utf16;
using common::text::is_valid_utf8;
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

}  // namespace
