#include "common/io/walker.hpp"

#include <vector>

namespace common::io {

namespace {

using platform::DirectoryEntry;
using platform::DirectoryReader;
using platform::EntryType;
using platform::FinalLink;

// Directories kept open at once; deeper ones read their parents' remaining
// entries into memory first, so a tree of any depth stays within the
// process's limit of open files.
constexpr std::size_t kMaxOpenDirectories = 32;

struct Frame {
  std::filesystem::path directory;
  std::optional<DirectoryReader> reader;  // the open listing, or nothing once buffered
  std::vector<DirectoryEntry> remaining;  // the buffered rest of the listing
  std::size_t next = 0;
};

}  // namespace

FoundFile found_file_of(std::filesystem::path path) {
  const platform::NativeName name(platform::file_name_of(path));
  return FoundFile{std::move(path), platform::display_name(name), platform::decodes_exactly(name)};
}

struct Walker::State {
  platform::Platform& platform;
  NameFilter selected;
  std::vector<Frame> stack;
  std::size_t open_count = 0;

  std::optional<DirectoryEntry> next_child(Frame& frame) {
    // A listing that fails ends there, as if it were complete.
    if (frame.reader) return frame.reader->next().value_or(std::nullopt);
    if (frame.next < frame.remaining.size()) return std::move(frame.remaining[frame.next++]);
    return std::nullopt;
  }

  void push(std::filesystem::path directory, FinalLink link) {
    if (open_count >= kMaxOpenDirectories) buffer_oldest();
    auto reader = platform.open_directory(directory, link);
    if (!reader) return;  // an unreadable directory is skipped with everything below it
    ++open_count;
    stack.push_back(Frame{std::move(directory), std::move(*reader), {}, 0});
  }

  void buffer_oldest() {
    for (Frame& frame : stack) {
      if (!frame.reader) continue;
      while (auto child = frame.reader->next().value_or(std::nullopt))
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
};

Walker::Walker(platform::Platform& platform, std::filesystem::path root, NameFilter selected)
    : state_(std::make_unique<State>(State{platform, std::move(selected), {}, 0})) {
  state_->push(std::move(root), FinalLink::Follow);
}

Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
Walker::~Walker() = default;

std::optional<FoundFile> Walker::next() {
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
      state.push(frame.directory / child->name, FinalLink::DoNotFollow);
      continue;
    }
    // Links, FIFOs, sockets and devices are never read.
    if (child->type != EntryType::RegularFile) continue;
    std::string name = platform::display_name(child->name);
    if (!state.selected(name)) continue;
    const bool exact = platform::decodes_exactly(child->name);
    return FoundFile{frame.directory / child->name, std::move(name), exact};
  }
  return std::nullopt;
}

}  // namespace common::io
