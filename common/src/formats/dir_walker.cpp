/*
 * Walks a directory tree depth first and hands out, one per call, the regular files whose names
 * pass the ending and exclusion tests. The stack of listings leads from the root down to the
 * directory being read: `next` reads from its top, pushes a subdirectory as soon as it meets one
 * and pops a listing that has run dry. The stack is kept between calls, so a walk resumes where it
 * last returned, in the order the listings give their entries.
 */
#include "common/formats/dir_walker.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace common::formats {

namespace {

using platform::DirectoryEntry;
using platform::DirectoryReader;
using platform::EntryType;

// Directories kept open at once; deeper ones read their parents' remaining
// entries into memory first, so a tree of any depth stays within the
// process's limit of open files.
constexpr std::size_t kMaxOpenDirectories = 32;

// One directory on the current path. Entries come from `reader` while it is set, otherwise from
// `remaining`, starting at index `next`.
struct Frame {
  std::filesystem::path directory;
  std::optional<DirectoryReader> reader;  // the open listing, or nothing once buffered
  std::vector<DirectoryEntry> remaining;  // the buffered rest of the listing
  std::size_t next = 0;
};

bool ends_with_any(std::string_view name, const std::vector<std::string>& endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](const std::string& ending) { return name.ends_with(ending); });
}

}  // namespace

WalkEntry walk_entry_of(std::filesystem::path path) {
  const platform::NativeName name(platform::file_name_of(path));
  return WalkEntry{std::move(path), platform::display_name(name), platform::decodes_exactly(name)};
}

struct DirWalker::State {
  std::vector<std::string> endings;
  std::vector<Frame> stack;
  // Counts the frames whose `reader` is set; `push`, `buffer_oldest` and `pop` must keep it in
  // step.
  std::size_t open_count = 0;

  std::optional<DirectoryEntry> next_child(Frame& frame) {
    if (frame.reader) return frame.reader->next();
    if (frame.next < frame.remaining.size()) return std::move(frame.remaining[frame.next++]);
    return std::nullopt;
  }

  void push(std::filesystem::path directory, DirectoryReader::FinalLink link) {
    if (open_count >= kMaxOpenDirectories) buffer_oldest();
    auto reader = DirectoryReader::open(directory, link);
    if (!reader) return;  // an unreadable directory is skipped with everything below it
    ++open_count;
    stack.push_back(Frame{std::move(directory), std::move(reader), {}, 0});
  }

  // Closes the open listing nearest the root, as the walk returns to that one last. With 32 open,
  // a 33rd nested directory buffers the root's listing, and a 34th the one below it.
  void buffer_oldest() {
    for (Frame& frame : stack) {
      if (!frame.reader) continue;
      while (auto child = frame.reader->next())
        frame.remaining.push_back(std::move(*child));
      frame.reader.reset();
      --open_count;
      return;
    }
  }

  void pop() {
    if (stack.back().reader) --open_count;
    stack.pop_back();
  }

  // Endings are compared byte for byte, case included, and an empty list of endings selects
  // nothing.
  bool selected(std::string_view file_name) const {
    return ends_with_any(file_name, endings) &&
           file_name.find(kSummaryWord) == std::string_view::npos &&
           !platform::same_file_name(file_name, log::kLogFileName);
  }
};

DirWalker::DirWalker(std::filesystem::path root, std::vector<std::string> endings)
    : state_(std::make_unique<State>()) {
  state_->endings = std::move(endings);
  // If the root cannot be opened, the stack stays empty and the first `next` returns nothing.
  state_->push(std::move(root), DirectoryReader::FinalLink::Follow);
}

DirWalker::DirWalker(DirWalker&&) noexcept = default;
DirWalker& DirWalker::operator=(DirWalker&&) noexcept = default;
DirWalker::~DirWalker() = default;

std::optional<WalkEntry> DirWalker::next() {
  State& state = *state_;
  while (!state.stack.empty()) {
    Frame& frame = state.stack.back();
    auto child = state.next_child(frame);
    if (!child) {
      state.pop();
      continue;
    }
    if (child->type == EntryType::Directory) {
      // `frame` may dangle after the push.
      state.push(frame.directory / child->name, DirectoryReader::FinalLink::DoNotFollow);
      continue;
    }
    // Links, FIFOs, sockets and devices are never read.
    if (child->type != EntryType::RegularFile) continue;
    std::string file_name = platform::display_name(child->name);
    if (!state.selected(file_name)) continue;
    const bool exact = platform::decodes_exactly(child->name);
    // The path is built from the native name, not the display name, which may not decode exactly.
    return WalkEntry{frame.directory / child->name, std::move(file_name), exact};
  }
  return std::nullopt;
}

DirWalker walk_dir(std::filesystem::path root, std::span<const std::string_view> endings) {
  return DirWalker(std::move(root), std::vector<std::string>(endings.begin(), endings.end()));
}

}  // namespace common::formats
