// The directory walk that finds a converter's input files.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/platform/io_error.hpp"
#include "common/platform/platform.hpp"

namespace common::io {

// A file the walk found.
struct FoundFile {
  std::filesystem::path path;  // the root joined with the file's relative path
  std::string name;            // the last component as UTF-8, U+FFFD for what does not decode
  bool name_exact = true;      // false when `name` holds a U+FFFD of our own
  // The open folder the walk found it in, through which it is opened, so
  // that no link met on its path is ever followed. Valid until the walk's
  // next step; null for a file known by its path alone, opened by it.
  const platform::DirectoryReader* folder = nullptr;
};

// The found file at `path`, opened by its path.
FoundFile found_file_of(std::filesystem::path path);

// Something the walk could not look into.
struct Unreadable {
  enum class What {
    // A folder that could not be opened or listed; the walk goes on
    // without what it holds (or, listed in part, the rest of it).
    Folder,
    // An entry whose type could not be read; the walk goes on without it.
    Entry,
    // The walk cannot go on: the root cannot be opened or listed, or the
    // system has no file handle left even once the walk gave its own back.
    Walk,
  };
  What what;
  // Its path relative to the root, in the platform's separators, as UTF-8;
  // empty for the root.
  std::string path;
  IoError error;
};

// A regular file the walk leaves out and names: its name passes the filter
// `named` but not `selected` (see `Walker`).
struct LeftOutFile {
  std::string name;  // as in `FoundFile::name`
};

// One step of the walk: a file, what it passed over, or a file it names.
using WalkStep = std::variant<FoundFile, Unreadable, LeftOutFile>;

// Decides on a file's name (as UTF-8, see `FoundFile::name`) whether the walk
// yields it.
using NameFilter = std::function<bool(std::string_view name)>;

// A lazy, depth-first, pre-order walk below `root` that yields the regular
// files whose names pass `selected`, and names each folder and entry it
// cannot look into. Links are not followed (the root is). Each folder is
// opened in its parent's open handle and each file in its folder's, so a
// folder swapped for a link is never entered, and no path grows too long
// for the system whatever the depth. Within a directory, entries come in the
// platform's order. The walk goes through `platform`, which outlives it.
class Walker {
 public:
  // A regular file that `selected` turns down but `named` (if given)
  // takes is yielded as a `LeftOutFile`, in its place in the walk's order.
  // The root is opened as `open_as` when that is given: the driver gives
  // "." for the folder the run works in, which no path can outgrow and no
  // rename of a folder above it can swap.
  Walker(platform::Platform& platform, std::filesystem::path root, NameFilter selected,
         NameFilter named = {}, const std::filesystem::path& open_as = {});
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;
  ~Walker();

  // The next step, or nothing when the walk is over. After an `Unreadable`
  // of `What::Walk` the walk is over.
  std::optional<WalkStep> next();

  // Closes the folders the walk holds open, but the root and the folder of
  // the last file found, after reading the rest of their listings; they are
  // opened again, each in its parent, when the walk needs them. For a system
  // out of file handles. Returns whether any folder was closed.
  bool release_folders();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace common::io
