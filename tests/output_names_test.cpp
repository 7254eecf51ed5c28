// The names of the output files: the extension they take from the inputs,
// and how an output's name is known.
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

// Outputs are known by their summary word in any letter case, as Windows
// takes names; only one written otherwise than the tools write it is named.
TEST(OutputNames, TheSummaryWordInAnyLetterCase) {
  struct Case {
    std::string_view name;
    bool output;
    bool other_letters;
  };
  const Case cases[] = {
      {"Fehlzeiten_Zusammenfassung_048274_11_2023.csv", true, false},
      {"Zusammenfassung_4711_00815.txt", true, false},
      {"fehlzeiten_zusammenfassung_048274_11_2023.csv", true, true},
      {"ZUSAMMENFASSUNG_4711_00815.txt", true, true},
      {"Kopie von zUSAMMENFASSUNg.txt", true, true},
      // Written as the tools write it once: an output, named or not.
      {"Zusammenfassung_zusammenfassung.txt", true, false},
      {"Zusammenfassun_4711_00815.txt", false, false},
      {"Zusammen_fassung.txt", false, false},
      // Only A to Z have another case: an umlaut is another letter.
      {"Z\xC3\xBCsammenfassung.txt", false, false},
      {"", false, false},
  };
  for (const auto& [name, output, other_letters] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_output_name(name), output);
    EXPECT_EQ(summary_word_in_other_letters(name), other_letters);
  }
}

}  // namespace
}  // namespace common::formats
