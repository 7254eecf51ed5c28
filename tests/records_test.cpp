// The records each group has merged, against a model of the rule: within a
// table, a file's k-th copy of a record is merged only if fewer than k
// copies of it came from earlier files, and a file that is dropped leaves
// nothing behind. The tables grow through every stage they have (a filter,
// chunks of records, an index once records are read again), so the cases
// are drawn in numbers that pass each.
#include "common/formats/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using common::formats::Records;

// The rule, kept the plain way.
class Model {
 public:
  struct Held {
    std::uint32_t copies = 0;
    Records::FileNumber first = 0;
  };

  // Whether the next copy of `record` in the open file is merged, and the
  // file that held it first when it is not.
  std::pair<bool, Records::FileNumber> take(std::uint32_t table, const std::string& record) {
    const std::uint32_t copy = ++open_[{table, record}];
    const auto held = held_.find({table, record});
    if (held == held_.end() || copy > held->second.copies) return {true, 0};
    return {false, held->second.first};
  }
  void commit(Records::FileNumber file) {
    for (const auto& [key, copies] : open_) {
      Held& held = held_[key];
      if (held.copies == 0) held.first = file;
      held.copies = std::max(held.copies, copies);
    }
    open_.clear();
  }
  void roll_back() { open_.clear(); }

 private:
  std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> open_;
  std::map<std::pair<std::uint32_t, std::string>, Held> held_;
};

struct Shape {
  const char* name;
  std::size_t files;
  std::size_t records_per_file;
  std::size_t distinct;  // records drawn from this many, per table
  std::uint32_t tables;
  int roll_back_percent;
};

class RecordsModelTest : public ::testing::TestWithParam<Shape> {};

TEST_P(RecordsModelTest, MergesAndNamesWhatTheRuleSays) {
  const Shape shape = GetParam();
  std::mt19937 random(20270104);
  Records records;
  Model model;
  // The records' bytes stay where they are for the run, as a format's do.
  std::deque<std::string> stored;
  Records::FileNumber committed = 0;
  std::vector<std::string> paths;
  for (std::size_t file = 0; file < shape.files; ++file) {
    records.begin_file();
    std::size_t merged = 0;
    std::vector<std::pair<std::size_t, Records::FileNumber>> named;
    const std::uint32_t table = random() % shape.tables;
    for (std::size_t line = 1; line <= shape.records_per_file; ++line) {
      // Now and then a second table within the file, as LODAS has one per
      // section name.
      const std::uint32_t id = random() % 8 == 0 ? (table + 1) % shape.tables : table;
      const std::size_t drawn = random() % shape.distinct;
      // Lengths from empty to past two AES blocks; records of other tables
      // share their bytes, and must not be found there.
      std::string record = std::to_string(drawn) + std::string(drawn % 40, 'x');
      if (drawn % 7 == 0) record.clear();
      stored.push_back(record);
      const bool taken = records.take(id, stored.back(), line);
      const auto [expected, first] = model.take(id, record);
      ASSERT_EQ(taken, expected) << "file " << file << " line " << line << ": " << record;
      if (taken) {
        ++merged;
      } else {
        named.emplace_back(line, first);
      }
    }
    EXPECT_EQ(records.records(), shape.records_per_file);
    EXPECT_EQ(records.merged(), merged);
    ASSERT_EQ(records.named().size() + records.more(), named.size());
    for (std::size_t i = 0; i < records.named().size(); ++i) {
      EXPECT_EQ(records.named()[i].line, named[i].first);
      EXPECT_EQ(records.named()[i].first, named[i].second);
    }
    if (static_cast<int>(random() % 100) < shape.roll_back_percent) {
      records.roll_back_file();
      model.roll_back();
    } else {
      paths.push_back("file" + std::to_string(file) + ".csv");
      records.commit_file(paths.back());
      model.commit(committed++);
    }
  }
  for (Records::FileNumber file = 0; file < paths.size(); ++file)
    EXPECT_EQ(records.path_of(file), paths[file]);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecordsModelTest,
                         ::testing::Values(
                             // Few records, read again and again: the index early.
                             Shape{"FewRecordsReadAgain", 40, 30, 12, 2, 20},
                             // Mostly new records into few tables: the filter grows, the records
                             // pass their first chunk, and the odd repeat is searched for.
                             Shape{"ManyNewRecords", 30, 400, 100000, 2, 10},
                             // Re-exports into large tables: an index built late, then grown,
                             // and files dropped after it was built.
                             Shape{"LargeTablesReadAgain", 30, 600, 3000, 3, 30},
                             // Many tables, each touched now and then.
                             Shape{"ManyTables", 200, 20, 50, 60, 15}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
