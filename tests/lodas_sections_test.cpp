// The LODAS file model: the split into sections, the record descriptions of
// a "Satzbeschreibung" section and the sort key of a record.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/datev_lodas/sections.hpp"
#include "lodas_print.hpp"

namespace common::formats::datev_lodas {
namespace {

constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Section split

TEST(ExtractSectionsTest, SplitsAtHeaderLines) {
  // The expected sections are views: the bytes they show must outlive them.
  std::string every_byte_line;
  for (int byte = 0; byte < 256; ++byte)
    every_byte_line += static_cast<char>(byte);
  every_byte_line += '\n';

  struct Case {
    const char* description;
    std::string bytes;
    std::vector<DatevSection> expected;
  };
  const Case cases[] = {
      {"no header line", "BeraterNr=1\r\nMandantenNr=2\r\n", {}},
      {"bytes before the first header are not kept; CR LF and LF headers",
       "vorweg\r\n[Allgemein]\r\nZiel=LODAS\r\n[Stammdaten]\n20;998\r\n",
       {Raw{"Allgemein", "Ziel=LODAS\r\n"}, Raw{"Stammdaten", "20;998\r\n"}}},
      {"content is kept whole: Windows-1252, blank lines, last line without LF",
       "[Hinweisdaten]\r\nStaatsangeh\xF6rigkeit\r\n\r\n[Bewegungsdaten]\r\n10;1\r\n10;2",
       {Raw{"Hinweisdaten", "Staatsangeh\xF6rigkeit\r\n\r\n"},
        Raw{"Bewegungsdaten", "10;1\r\n10;2"}}},
      {"every byte value is carried",
       "[A]\r\n" + every_byte_line + "[B]\r\nx",
       {Raw{"A", every_byte_line}, Raw{"B", "x"}}},
      {"a header that ends the file has empty content",
       "[A]\r\nx\r\n[B]\n",
       {Raw{"A", "x\r\n"}, Raw{"B", ""}}},
      // Blanks, tabs and CRs between "]" and the LF end the header line too.
      {"blanks, tabs and CRs after the bracket",
       "[A] \r\nx\r\n[B]\t \r\r\ny\r\r\n[C]\r\r\r\n",
       {Raw{"A", "x\r\n"}, Raw{"B", "y\r\r\n"}, Raw{"C", ""}}},
      {"anything else after the bracket is no header",
       "[A]\r\nx\r\n[B] x\r\ny\r\n",
       {Raw{"A", "x\r\n[B] x\r\ny\r\n"}}},
      {"a header at the very end without LF is no header",
       "[A]\r\nx\r\n[B]\r",
       {Raw{"A", "x\r\n[B]\r"}}},
      {"an empty name is no header", "[A]\r\n[]\r\n", {Raw{"A", "[]\r\n"}}},
      {"a header starts a line, and a lone CR ends none",
       "[A]\r\nx [B]\r\ny\r[C]\r\n",
       {Raw{"A", "x [B]\r\ny\r[C]\r\n"}}},
      {"a name with a byte 0xFF is no header",
       "[A]\r\n[Bewegungs\xFF"
       "daten]\r\n10;1\r\n",
       {Raw{"A",
            "[Bewegungs\xFF"
            "daten]\r\n10;1\r\n"}}},
      {"a name in Windows-1252 is no header",
       "[A]\r\n[Pr\xFCung]\r\n",
       {Raw{"A", "[Pr\xFCung]\r\n"}}},
      {"a name in UTF-8 is a header",
       "[A]\r\n[Pr\xC3\xBCung]\r\nx\r\n",
       {Raw{"A", ""}, Raw{"Pr\xC3\xBCung", "x\r\n"}}},
      // Else a header without its "]" would take every line up to the next
      // header's "]" into its name, and that header with them.
      {"a name ends on its line: a \"[\" without \"]\" there is no header",
       "[A]\r\n[B\r\nzwei]\r\nx\r\n[C\r\n[D]\r\ny\r\n",
       {Raw{"A", "[B\r\nzwei]\r\nx\r\n[C\r\n"}, Raw{"D", "y\r\n"}}},
      {"a name holds no CR", "[A]\r\n[B\rC]\r\nx\r\n", {Raw{"A", "[B\rC]\r\nx\r\n"}}},
      {"but not across a byte that is not UTF-8",
       "[A]\r\n[B\r\n\xE4\r\nC]\r\nx\r\n",
       {Raw{"A", "[B\r\n\xE4\r\nC]\r\nx\r\n"}}},
      {"only the exact name \"Satzbeschreibung\" is parsed",
       "[satzbeschreibung]\r\n10;a\r\n[Satz beschreibung]\r\n20;b\r\n[Satzbeschreibung]\r\n"
       "\r\n* Stunden\r\n10;c;\r\n\r\n",
       {Raw{"satzbeschreibung", "10;a\r\n"}, Raw{"Satz beschreibung", "20;b\r\n"},
        RecordDescriptions{"Satzbeschreibung", {{"10", {"* Stunden"}, "10;c;"}}}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    EXPECT_EQ(extract_sections(test.bytes), test.expected);
  }
}

// Every line that starts with "[" but is no header is named, without its
// line end, in file order: the first `max_named`, then a count.
TEST(ExtractSectionsTest, NamesLinesThatLookLikeHeadersButAreNone) {
  struct Case {
    const char* description;
    std::string bytes;
    std::size_t max_named;
    std::vector<std::string_view> named;
    std::size_t more;
  };
  const Case cases[] = {
      {"headers, and brackets that do not start a line, are none",
       "[A]\r\nx [B]\r\ny\r[C]\r\n[D] \t\r\r\n",
       10,
       {},
       0},
      {"no \"]\" on the line, CR LF, LF and CR CR LF",
       "[A]\r\n[Stammdaten\r\n21;998\r\n[Bewegungsdaten\n[x\r\r\n",
       10,
       {"[Stammdaten", "[Bewegungsdaten", "[x"},
       0},
      {"more than blanks, tabs and CRs after the \"]\"; an empty name; a CR in the name",
       "[A]\r\n[B] x\r\n[B]]\r\n[]\r\n[B\rC]\r\n",
       10,
       {"[B] x", "[B]]", "[]", "[B\rC]"},
       0},
      {"a name that is not UTF-8, and a last line without LF",
       "[A]\r\n[Pr\xFCung]\r\n[B]\r\n[C]",
       10,
       {"[Pr\xFCung]", "[C]"},
       0},
      {"before the first header, and a file of no header",
       "[vorweg\r\nBeraterNr=1\r\n",
       10,
       {"[vorweg"},
       0},
      {"the first named, the rest counted", "[1\n[2\n[A]\n[3\n[4\n", 2, {"[1", "[2"}, 2},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    HeaderLookalikes lookalikes{{"left over"}, 7};
    const auto sections = extract_sections(test.bytes, lookalikes, test.max_named);
    EXPECT_EQ(sections, extract_sections(test.bytes));
    EXPECT_EQ(lookalikes.named, test.named);
    EXPECT_EQ(lookalikes.more, test.more);
    // Views of the bytes, for their line numbers.
    for (const std::string_view line : lookalikes.named) {
      EXPECT_GE(line.data(), test.bytes.data());
      EXPECT_LE(line.data() + line.size(), test.bytes.data() + test.bytes.size());
    }
  }
}

TEST(ParseRecordDescriptionsTest, ReadsRecordLinesWithTheirComments) {
  struct Case {
    const char* description;
    std::string content;
    std::vector<Satzbeschreibung> expected;
  };
  const Case cases[] = {
      {"comments belong to the next record; those after the last are dropped",
       "* a\r\n* b\r\n10;x;\r\n* c\r\n20;y;\r\n* verwaist\r\n",
       {{"10", {"* a", "* b"}, "10;x;"}, {"20", {"* c"}, "20;y;"}}},
      {"empty lines and lines of a single CR are skipped; LF ends; a last line without LF",
       "\n\r\n10;x\n\r\n20;y",
       {{"10", {}, "10;x"}, {"20", {}, "20;y"}}},
      {"a leading \";\" gives an empty key; no \";\" makes the whole line the key",
       ";x;\r\nabc\r\n",
       {{"", {}, ";x;"}, {"abc", {}, "abc"}}},
      {"every CR at the end is removed (CR CR LF)",
       "10;x\r\r\n* y\r\r\n20;z\r\r",
       {{"10", {}, "10;x"}, {"20", {"* y"}, "20;z"}}},
      {"a comment starts with \"*\" in its first byte", " * x\r\n", {{" * x", {}, " * x"}}},
      {"Windows-1252 bytes are kept",
       "* \xDC"
       "bergabe\r\n10;f\xFCr\r\n",
       {{"10",
         {"* \xDC"
          "bergabe"},
         "10;f\xFCr"}}},
      {"only comments", "* a\r\n* b", {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    EXPECT_EQ(parse_record_descriptions(test.content), test.expected);
  }
}

// ---------------------------------------------------------------------------
// Sorting

TEST(RecordSortKeyTest, ReadsUnsignedDecimalNumbers) {
  struct Case {
    std::string record_key;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"10", 10},
      {"+10", 10},
      {"007", 7},
      {"000000000000000000000000000042", 42},
      {" 10 ", 10},
      {"\t\n\v\f\r10", 10},
      {"\xC2\xA0"
       "10\xC2\x85",
       10},  // U+00A0, U+0085
      {"\xE1\x9A\x80\xE2\x80\x8A"
       "3",
       3},  // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9"
       "3",
       3},  // U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F"
       "3\xE3\x80\x80",
       3},  // U+202F, U+205F, U+3000
      {"18446744073709551614", kLast - 1},
      {"18446744073709551615", kLast},
      {"18446744073709551616", kLast},
      {"99999999999999999999", kLast},
      {"", kLast},
      {"  ", kLast},
      {"+", kLast},
      {"-", kLast},
      {"-1", kLast},
      {"-0", kLast},
      {"++1", kLast},
      {"+ 1", kLast},
      {"0x10", kLast},
      {"1.5", kLast},
      {"1 2", kLast},
      {"10a", kLast},
      {"abc", kLast},
      {std::string("1\0", 2), kLast},
      {"\xEF\xBB\xBF"
       "5",
       kLast},  // U+FEFF is no white space
      {"\xE2\x80\x8B"
       "5",
       kLast},                  // nor is U+200B
      {"\xD9\xA3", kLast},      // an Arabic-Indic digit
      {"\xEF\xBC\x91", kLast},  // a fullwidth digit
      {"\xA0"
       "10",
       kLast},  // Windows-1252, not UTF-8
      {"10\xFC", kLast},
      {"\xC0\xB1", kLast},  // an overlong "1"
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.record_key));
    EXPECT_EQ(record_sort_key(test.record_key), test.expected);
  }
}

}  // namespace
}  // namespace common::formats::datev_lodas
