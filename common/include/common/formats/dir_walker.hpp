// The directory walk that finds a converter's input files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::formats {

// One file found by `walk_dir`.
struct WalkEntry {
  std::filesystem::path path;  // the root joined with the file's relative path
  std::string file_name;       // the last component as UTF-8, U+FFFD for bad bytes
};

// A lazy, depth-first, pre-order walk below `root` that yields the regular
// files passing the file filters: a name that ends with one of `endings`,
// does not contain "Zusammenfassung" and is not "log.txt". Symbolic links are
// not followed (the root is); directories and entries that cannot be read are
// skipped silently. Within a directory, entries come in the platform's order.
class DirWalker {
 public:
  DirWalker(std::filesystem::path root, std::vector<std::string> endings);
  DirWalker(DirWalker&&) noexcept;
  DirWalker& operator=(DirWalker&&) noexcept;
  ~DirWalker();

  // The next file, or nothing when the walk is exhausted.
  std::optional<WalkEntry> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The last component of `path` as its raw bytes: the text after the last
// "/", as `path.filename()` has it, without building a second path.
std::string_view file_name_of(const std::filesystem::path& path);

DirWalker walk_dir(std::filesystem::path root, std::span<const std::string_view> endings);

}  // namespace common::formats
