// The rows of a LODAS file that its own record descriptions do not describe,
// found in the pass that counts the file's records.
#include <gtest/gtest.h>

#include "common/formats/datev_lodas/descriptions.hpp"
#include "common/formats/datev_lodas/sections.hpp"
#include "common/formats/datev_lodas/undescribed_rows.hpp"

namespace common::formats::datev_lodas {
namespace {

TEST(UndescribedRowsTest, CountsTheLineFeedsOfEveryBewegungsdatenSection) {
  const ParsedFile file{{
      Raw{"Bewegungsdaten", "a\r\nb\r\n"},
      Raw{"Stammdaten", "s\r\n"},
      Raw{"Bewegungsdaten", "\r\nc\r\n"},
      RecordDescriptions{"Satzbeschreibung", {{"10", {}, "10;x"}}},
      Raw{"bewegungsdaten", "d\r\n"},
      Raw{"Bewegungsdaten", "e\r\nf"},
  }};
  const auto entries = [](const ParsedFile& file) {
    return undescribed_rows(file, file_descriptions(file), ";", "*", 0).entries;
  };
  EXPECT_EQ(entries(file), 5u);
  EXPECT_EQ(entries(ParsedFile{}), 0u);
}

}  // namespace
}  // namespace common::formats::datev_lodas
