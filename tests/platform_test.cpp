// The system platform's operations that are alike on every system: what
// stands under a name.
#include "common/platform/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "temp_dir.hpp"

namespace {

using common::platform::system_platform;
using velmar::testing::TempDir;

// Whether anything stands under an output's name ("File already exists"):
// a link counts as itself, also one that leads nowhere.
// (Links are made on POSIX only; platform_windows_test.cpp has what Windows
// takes for links.)
TEST(PlatformEntryType, AnythingUnderTheNameExists) {
  const TempDir dir;
  const auto file = dir.write("a.csv", "x");
#ifndef _WIN32
  std::filesystem::create_symlink(file, dir.path() / "link.csv");
  std::filesystem::create_symlink(dir.path() / "gone.csv", dir.path() / "dangling.csv");
#endif
  using common::platform::EntryType;
  struct Case {
    std::filesystem::path path;
    std::optional<EntryType> type;
  };
  const Case cases[] = {
      {file, EntryType::RegularFile},
      {dir.path(), EntryType::Directory},
#ifndef _WIN32
      {dir.path() / "link.csv", EntryType::Link},
      {dir.path() / "dangling.csv", EntryType::Link},
#endif
      {dir.path() / "gone.csv", std::nullopt},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(system_platform().entry_type(path), type);
  }
}

}  // namespace
