#include "common/formats/agenda_data_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/formats/converter.hpp"

namespace common::formats::agenda {
namespace {

// The lines as stored: each followed by CR LF, all in order.
std::string joined(const DataLines& lines) {
  std::string bytes;
  for (std::string_view extent : lines.extents())
    bytes += extent;
  return bytes;
}

TEST(DataLinesTest, GivesBackEveryLineInOrderAndStoresItWithCrLf) {
  const std::string large(DataLines::size_type{300 * 1024}, 'x');  // a slab of its own
  std::vector<std::string> many;  // more than one shared slab holds
  for (int i = 0; i < 40000; ++i)
    many.push_back(std::to_string(i) + ";Urlaub;01.11.2023;8,0;" + std::string(i % 90, 'r'));
  const std::vector<std::vector<std::string>> cases = {
      {},   {""}, {"4711;U;;;", "", "x\r", "a\nb", "4712;K;;;\xC3\xA4"}, {"before", large, "after"},
      many,
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const DataLines lines(cases[i]);
    std::string expected_bytes;
    std::size_t expected_entries = 0;
    for (const std::string& line : cases[i]) {
      expected_bytes += line + "\r\n";
      expected_entries += count_text_entries(line);
    }
    ASSERT_EQ(lines.size(), cases[i].size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), cases[i].begin(), cases[i].end()));
    EXPECT_EQ(joined(lines), expected_bytes);
    EXPECT_EQ(lines.entry_count(), expected_entries);
    const DataLines copy = lines;
    EXPECT_EQ(copy, lines);
  }
}

TEST(DataLinesTest, GroupsFilledInTurnKeepTheirOwnLines) {
  DataLines first, second;
  std::vector<std::string> first_expected, second_expected;
  for (int i = 0; i < 30000; ++i) {
    const std::string line = std::to_string(i) + std::string(i % 70, 'z');
    // Runs of lines per group, as one file after another adds them.
    if (i / 7 % 2 == 0) {
      first.push_back(line);
      first_expected.push_back(line);
    } else {
      second.push_back(line);
      second_expected.push_back(line);
    }
  }
  EXPECT_EQ(first, DataLines(first_expected));
  EXPECT_EQ(second, DataLines(second_expected));
  EXPECT_NE(first, second);
}

// Slabs stocked by another thread while lines are stored, as the reading
// thread does while the parsing thread copies lines: each line lands whole
// in a slab that no other group writes to.
TEST(DataLinesTest, LinesInSlabsStockedByAnotherThreadComeBackUnchanged) {
  std::atomic<bool> done = false;
  std::thread stocker([&] {
    while (!done.load())
      DataLines::stock_slabs();
  });
  DataLines first, second;
  std::vector<std::string> first_expected, second_expected;
  for (int i = 0; i < 60000; ++i) {
    const std::string line = std::to_string(i) + ";" + std::string(i % 120, 'k');
    const bool to_first = i / 5 % 2 == 0;  // runs of lines per group, as files add them
    (to_first ? first : second).push_back(line);
    (to_first ? first_expected : second_expected).push_back(line);
  }
  done = true;
  stocker.join();
  EXPECT_EQ(first, DataLines(first_expected));
  EXPECT_EQ(second, DataLines(second_expected));
  std::string expected_bytes;
  for (const std::string& line : first_expected)
    expected_bytes += line + "\r\n";
  EXPECT_EQ(joined(first), expected_bytes);
}

}  // namespace
}  // namespace common::formats::agenda
