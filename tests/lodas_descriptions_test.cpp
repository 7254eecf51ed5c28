// The record descriptions of a file and of its group: which description of
// a key counts, which are named as given again, and which file is refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/formats/datev_lodas/descriptions.hpp"

namespace common::formats::datev_lodas {
namespace {

// A parsed file of one "Satzbeschreibung" section with `lines`, each record
// keyed by its text up to the first ";". It views `lines`, which must outlive
// it.
ParsedFile described(std::vector<std::string>&& lines) = delete;
ParsedFile described(const std::vector<std::string>& lines) {
  RecordDescriptions section{kSatzbeschreibung, {}};
  for (const std::string& line : lines) {
    const std::string_view view = line;
    section.records.push_back({view.substr(0, view.find(';')), {}, view});
  }
  return ParsedFile{{section}};
}

std::vector<std::string_view> lines_of(const std::vector<const Satzbeschreibung*>& records) {
  std::vector<std::string_view> lines;
  for (const Satzbeschreibung* record : records)
    lines.push_back(record->line);
  return lines;
}

// Keys of every length are told apart by all their bytes: short record
// numbers, keys that one byte makes longer, long table names and the empty
// key of a line that starts with ";".
TEST(FileDescriptionsTest, TheFirstDescriptionOfEachKeyCounts) {
  const std::vector<std::string> lines = {
      "10;a",
      "1234567;b",
      "12345678;c",
      "u_lod_bwd_buchung_standard;d",
      ";e",
      "10;a",
      "12345678;anders",
      "1234567;b",
      "u_lod_bwd_buchung_standard;anders",
      ";anders",
      "u_lod_bwd_buchung_standarX;f",
  };
  const ParsedFile file = described(lines);
  const FileDescriptions descriptions = file_descriptions(file);
  EXPECT_EQ(lines_of(descriptions.first),
            (std::vector<std::string_view>{"10;a", "1234567;b", "12345678;c",
                                           "u_lod_bwd_buchung_standard;d", ";e",
                                           "u_lod_bwd_buchung_standarX;f"}));
  std::vector<std::string> again;
  for (const auto& [record, first] : descriptions.differing_again)
    again.push_back(fmt::format("{} after {}", record->line, first->line));
  EXPECT_EQ(again, (std::vector<std::string>{
                       "12345678;anders after 12345678;c",
                       "u_lod_bwd_buchung_standard;anders after u_lod_bwd_buchung_standard;d",
                       ";anders after ;e",
                   }));
  for (std::string_view key : {"10", "1234567", "12345678", "u_lod_bwd_buchung_standard", ""}) {
    EXPECT_TRUE(descriptions.describes(key)) << key;
  }
  for (std::string_view key : {"1", "123456", "123456789", "1234568", "u_lod_bwd_buchung_standar",
                               "u_lod_bwd_buchung_standardX", "10;a"}) {
    EXPECT_FALSE(descriptions.describes(key)) << key;
  }
}

// A file is refused for the first of its own first descriptions, in file
// order, whose key the group describes otherwise; keys the group lacks are
// added, and what the group keeps is never replaced.
TEST(GroupDescriptionsTest, NamesTheFirstDescriptionTheGroupKeepsOtherwise) {
  struct Case {
    const char* description;
    std::vector<std::string> lines;
    std::string refusal;  // the display after "...group: ", empty when none
  };
  const std::vector<std::string> first_lines = {"10;a", "u_lod_psd_mitarbeiter;b"};
  const std::vector<std::string> added_lines = {"u_lod_psd_mitarbeiter;b", "20;c"};
  const ParsedFile first_file = described(first_lines);
  const ParsedFile added_file = described(added_lines);
  const Case cases[] = {
      {"the same descriptions", {"20;c", "u_lod_psd_mitarbeiter;b", "10;a"}, ""},
      {"keys the group lacks", {"30;x", "u_lod_psd_taetigkeit;y"}, ""},
      {"the file's first description of a key counts", {"10;a", "10;anders"}, ""},
      {"a short key", {"30;x", "10;anders"}, "\"10;anders\" instead of \"10;a\""},
      {"a long key",
       {"u_lod_psd_mitarbeiter;anders"},
       "\"u_lod_psd_mitarbeiter;anders\" instead of \"u_lod_psd_mitarbeiter;b\""},
      {"a key the second file added", {"20;anders"}, "\"20;anders\" instead of \"20;c\""},
      {"the first in file order",
       {"u_lod_psd_mitarbeiter;anders", "10;anders"},
       "\"u_lod_psd_mitarbeiter;anders\" instead of \"u_lod_psd_mitarbeiter;b\""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.description);
    GroupDescriptions group;
    group.add(file_descriptions(first_file));
    group.add(file_descriptions(added_file));
    const ParsedFile file = described(test.lines);
    const auto differing = group.differing(file_descriptions(file));
    if (test.refusal.empty()) {
      EXPECT_FALSE(differing) << differing->display();
      continue;
    }
    ASSERT_TRUE(differing);
    EXPECT_EQ(differing->kind(), FormatError::Kind::DescriptionsDiffer);
    EXPECT_EQ(differing->display(),
              "Record description differs from an earlier file of this group: " + test.refusal);
  }
}

// Keys longer than a record number are looked up as fast as short ones: a
// file of 80,000 descriptions keyed by table names is read at once, not in a
// time that grows with the square of their number (the test's timeout).
TEST(FileDescriptionsTest, ManyLongKeysAreFoundWithoutASearch) {
  constexpr int kDescriptions = 80'000;
  std::vector<std::string> lines;
  for (int i = 0; i < kDescriptions; ++i)
    lines.push_back(fmt::format("u_lod_tabelle_{:06};feld#bwd;", i));
  ASSERT_EQ(lines.front().find(';'), 20u);
  const ParsedFile file = described(lines);
  const FileDescriptions descriptions = file_descriptions(file);
  EXPECT_EQ(descriptions.first.size(), lines.size());
  EXPECT_TRUE(descriptions.differing_again.empty());
  for (const std::string& line : lines)
    ASSERT_TRUE(descriptions.describes(std::string_view(line).substr(0, 20))) << line;

  GroupDescriptions group;
  group.add(descriptions);
  std::vector<std::string> other_lines = lines;
  other_lines.back() = fmt::format("u_lod_tabelle_{:06};anders;", kDescriptions - 1);
  const ParsedFile other = described(other_lines);
  const auto differing = group.differing(file_descriptions(other));
  ASSERT_TRUE(differing);
  EXPECT_EQ(differing->display(),
            "Record description differs from an earlier file of this group: "
            "\"u_lod_tabelle_079999;anders;\" instead of \"u_lod_tabelle_079999;feld#bwd;\"");
}

}  // namespace
}  // namespace common::formats::datev_lodas
