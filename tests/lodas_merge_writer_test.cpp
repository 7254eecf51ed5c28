// The merged file of a LODAS group: its merged record descriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <utility>
#include <vector>

#include "common/formats/datev_lodas/merge_writer.hpp"
#include "common/formats/datev_lodas/sections.hpp"
#include "lodas_print.hpp"

namespace common::formats::datev_lodas {
namespace {

using ::testing::ElementsAre;

// The records `merged_records` points to.
std::vector<Satzbeschreibung> merged(std::span<const ParsedFile> files) {
  std::vector<Satzbeschreibung> records;
  for (const Satzbeschreibung* record : merged_records(files))
    records.push_back(*record);
  return records;
}

TEST(MergeRecordDescriptionsTest, KeepsTheFirstOfEachKeyAndSortsStably) {
  const auto descriptions = [](std::vector<Satzbeschreibung> records) {
    return RecordDescriptions{"Satzbeschreibung", std::move(records)};
  };
  const std::vector<ParsedFile> files{
      {{descriptions({{"abc", {}, "abc;1"}, {"20", {"* zwanzig"}, "20;1"}}),
        Raw{"Bewegungsdaten", "20;x\r\n"},
        descriptions({{"", {}, ";leer"}, {"+10", {}, "+10;1"}})}},
      {{descriptions({{"20", {"* anders"}, "20;2"},
                      {"010", {}, "010;2"},
                      {"-1", {}, "-1;2"},
                      {"18446744073709551615", {}, "18446744073709551615;2"},
                      {"18446744073709551614", {}, "18446744073709551614;2"}})}},
      {{Raw{"Stammdaten", "10;s\r\n"},
        descriptions({{" 10", {"* blank"}, " 10;3"}, {"abc", {}, "abc;3"}, {"1.5", {}, "1.5;3"}})}},
  };
  EXPECT_THAT(
      merged(files),
      ElementsAre(Satzbeschreibung{"+10", {}, "+10;1"}, Satzbeschreibung{"010", {}, "010;2"},
                  Satzbeschreibung{" 10", {"* blank"}, " 10;3"},
                  Satzbeschreibung{"20", {"* zwanzig"}, "20;1"},
                  Satzbeschreibung{"18446744073709551614", {}, "18446744073709551614;2"},
                  Satzbeschreibung{"abc", {}, "abc;1"}, Satzbeschreibung{"", {}, ";leer"},
                  Satzbeschreibung{"-1", {}, "-1;2"},
                  Satzbeschreibung{"18446744073709551615", {}, "18446744073709551615;2"},
                  Satzbeschreibung{"1.5", {}, "1.5;3"}));
}

TEST(MergeRecordDescriptionsTest, ManyEqualSortKeysKeepTheirMergedOrder) {
  // Keys "2", "01", "000", "0002", ...: all different bytes, three values.
  // The records are views of `keys` and `lines`, which are complete before
  // the first view is taken.
  std::vector<std::string> keys;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 60; ++i) {
    keys.push_back(std::string(i, '0') + std::to_string(2 - i % 3));
    lines.push_back(keys.back() + ";x");
  }
  std::vector<Satzbeschreibung> records;
  for (std::size_t i = 0; i < 60; ++i)
    records.push_back({keys[i], {}, lines[i]});
  const std::vector<ParsedFile> files{{{RecordDescriptions{"Satzbeschreibung", records}}}};
  std::vector<Satzbeschreibung> expected;
  for (std::size_t value = 0; value < 3; ++value) {
    for (std::size_t i = 2 - value; i < 60; i += 3)
      expected.push_back(records[i]);
  }
  EXPECT_EQ(merged(files), expected);
}

}  // namespace
}  // namespace common::formats::datev_lodas
