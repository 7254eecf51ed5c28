// The names of the output files: the extension they take from the inputs.
#include "common/formats/output_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace common::formats {
namespace {

TEST(ExtensionOf, TextAfterTheLastDotUnlessOnlyALeadingOne) {
  struct Case {
    std::string_view name;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"Fehlzeiten_048274_11_2023.csv", "csv"},
      {"a.b.txt", "txt"},
      {".hidden.csv", "csv"},
      {"name.", ""},
      {"name", std::nullopt},
      {".csv", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, extension] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(extension_of(name), extension);
  }
}

}  // namespace
}  // namespace common::formats
