// The directory walk that finds a converter's input files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform.hpp"

namespace common::io {

// A file the walk found.
struct FoundFile {
  std::filesystem::path path;  // the root joined with the file's relative path
  std::string name;            // the last component as UTF-8, U+FFFD for what does not decode
  bool name_exact = true;      // false when `name` holds a U+FFFD of our own
};

// The found file at `path`.
FoundFile found_file_of(std::filesystem::path path);

// Decides on a file's name (as UTF-8, see `FoundFile::name`) whether the walk
// yields it.
using NameFilter = std::function<bool(std::string_view name)>;

// A lazy, depth-first, pre-order walk below `root` that yields the regular
// files whose names pass `selected`. Links are not followed (the root is);
// directories and entries that cannot be read are skipped silently. Within a
// directory, entries come in the platform's order. The walk goes through
// `platform`, which outlives it.
class Walker {
 public:
  Walker(platform::Platform& platform, std::filesystem::path root, NameFilter selected);
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;
  ~Walker();

  // The next file, or nothing when the walk is exhausted.
  std::optional<FoundFile> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace common::io
