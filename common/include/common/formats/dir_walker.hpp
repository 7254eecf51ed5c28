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

// The word every output name holds; no file whose name holds it is read, so
// a run never reads the outputs of an earlier one.
inline constexpr std::string_view kSummaryWord = "Zusammenfassung";

// One file to read.
struct WalkEntry {
  std::filesystem::path path;   // the root joined with the file's relative path
  std::string file_name;        // the last component as UTF-8, U+FFFD for what does not decode
  bool file_name_exact = true;  // false when `file_name` holds a U+FFFD of our own
};

// The entry for the file at `path`.
WalkEntry walk_entry_of(std::filesystem::path path);

// A lazy, depth-first, pre-order walk below `root` that yields the regular
// files passing the file filters: a name that ends with one of `endings`,
// does not contain "Zusammenfassung" and is not the log file. Links are not
// followed (the root is); directories and entries that cannot be read are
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

DirWalker walk_dir(std::filesystem::path root, std::span<const std::string_view> endings);

}  // namespace common::formats
