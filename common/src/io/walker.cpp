#include "common/io/walker.hpp"

#include <deque>
#include <utility>
#include <vector>

namespace common::io {

namespace {

using platform::DirectoryEntry;
using platform::DirectoryReader;
using platform::EntryType;
using platform::FinalLink;
using platform::NativeName;

// Folders kept open at once. Deeper ones read the rest of their ancestors'
// listings into memory and close them, so a tree of any depth stays within
// the process's limit of open files; a closed folder is opened again in its
// nearest open ancestor, one name at a time, when its handle is needed.
constexpr std::size_t kMaxOpenDirectories = 32;

// One folder of the walk's current chain. Its path below the root is the
// first `relative_length` units of the walk's `below`, which holds the path
// of the deepest folder: a chain of any depth costs memory by its length,
// not by the square of it.
struct Frame {
  std::size_t relative_length;              // in `State::below`; 0 for the root
  NativeName name;                          // in its parent; empty for the root
  std::optional<DirectoryReader> folder{};  // open, or nothing while closed
  bool buffered = false;                    // the rest of the listing is in `remaining`
  std::vector<DirectoryEntry> remaining{};
  std::size_t next = 0;
  std::optional<IoError> listing_error{};  // where the buffered listing failed
};

std::string shown(const std::filesystem::path& relative) {
  std::filesystem::path preferred = relative;
  preferred.make_preferred();
  return platform::display_name(preferred.native());
}

}  // namespace

FoundFile found_file_of(std::filesystem::path path) {
  const NativeName name(platform::file_name_of(path));
  return FoundFile{std::move(path), platform::display_name(name), platform::decodes_exactly(name)};
}

struct Walker::State {
  platform::Platform& platform;
  NameFilter selected;
  NameFilter named;
  std::filesystem::path root;
  // The path below the root of the deepest folder entered, in the
  // platform's separators; each folder's is a beginning of it.
  NativeName below;
  std::deque<Frame> stack;  // a deque, so that a found file's folder stays where it is
  std::size_t open_count = 0;
  std::optional<IoError> root_error;

  // `frame`'s path below the root, joined with `name` when that is given.
  std::filesystem::path relative(const Frame& frame, const NativeName& name = {}) const {
    NativeName path(below, 0, frame.relative_length);
    if (!path.empty() && !name.empty()) path += std::filesystem::path::preferred_separator;
    path += name;
    return path;
  }

  std::expected<std::optional<DirectoryEntry>, IoError> next_child(Frame& frame) {
    if (!frame.buffered) return frame.folder->next();
    if (frame.next < frame.remaining.size()) return std::move(frame.remaining[frame.next++]);
    if (frame.listing_error) return std::unexpected(*std::exchange(frame.listing_error, {}));
    return std::nullopt;
  }

  void close(Frame& frame) {
    if (!frame.folder) return;
    if (!frame.buffered) {
      for (;;) {
        auto child = frame.folder->next();
        if (!child) frame.listing_error = std::move(child.error());
        if (!child || !*child) break;
        frame.remaining.push_back(std::move(**child));
      }
      frame.buffered = true;
    }
    frame.folder.reset();
    --open_count;
  }

  // Closes every open folder but the root and `keep`.
  bool release_except(std::size_t keep) {
    bool released = false;
    for (std::size_t index = 1; index < stack.size(); ++index) {
      if (index == keep || !stack[index].folder) continue;
      close(stack[index]);
      released = true;
    }
    return released;
  }

  void trim(std::size_t keep) {
    for (std::size_t index = 1; index < stack.size() && open_count > kMaxOpenDirectories; ++index) {
      if (index != keep) close(stack[index]);
    }
  }

  // Opens the folder `name` in the open folder `stack[parent]`; when the
  // system is out of handles, closes the walk's others and tries again.
  std::expected<DirectoryReader, IoError> open_in(std::size_t parent, const NativeName& name) {
    for (;;) {
      auto reader = platform.open_directory(*stack[parent].folder, name);
      if (reader || !platform::out_of_handles(reader.error())) return reader;
      if (!release_except(parent)) return reader;
    }
  }

  // Opens `stack[index]` again if it was closed, in its nearest open ancestor.
  std::expected<void, IoError> ensure_open(std::size_t index) {
    if (stack[index].folder) return {};
    if (auto parent = ensure_open(index - 1); !parent) return parent;
    auto reader = open_in(index - 1, stack[index].name);
    if (!reader) return std::unexpected(std::move(reader.error()));
    stack[index].folder = std::move(*reader);
    ++open_count;
    trim(index);
    return {};
  }

  // Enters the folder `name` of the top folder; what could not be entered.
  std::optional<Unreadable> push(const NativeName& name) {
    const std::size_t parent = stack.size() - 1;
    if (auto opened = ensure_open(parent); !opened) return fail(std::move(opened.error()));
    const std::filesystem::path relative_path = relative(stack[parent], name);
    auto reader = open_in(parent, name);
    if (!reader) {
      const bool walk_over = platform::out_of_handles(reader.error());
      if (walk_over) stop();
      return Unreadable{walk_over ? Unreadable::What::Walk : Unreadable::What::Folder,
                        shown(relative_path), std::move(reader.error())};
    }
    below.resize(stack[parent].relative_length);
    if (!below.empty()) below += std::filesystem::path::preferred_separator;
    below += name;
    stack.push_back(Frame{below.size(), name, std::move(*reader)});
    ++open_count;
    trim(stack.size() - 1);
    return std::nullopt;
  }

  // The top folder cannot be opened again or listed: passed over, or, for
  // the root or a system out of handles, the end of the walk.
  Unreadable fail(IoError error) {
    const bool walk_over = stack.size() == 1 || platform::out_of_handles(error);
    Unreadable unreadable{walk_over ? Unreadable::What::Walk : Unreadable::What::Folder,
                          shown(relative(stack.back())), std::move(error)};
    if (walk_over) {
      stop();
    } else {
      pop();
    }
    return unreadable;
  }

  void pop() {
    if (stack.back().folder) --open_count;
    stack.pop_back();
  }

  void stop() {
    stack.clear();
    open_count = 0;
  }
};

Walker::Walker(platform::Platform& platform, std::filesystem::path root, NameFilter selected,
               NameFilter named, const std::filesystem::path& open_as)
    : state_(std::make_unique<State>(
          State{platform, std::move(selected), std::move(named), {}, {}, {}, 0, {}})) {
  auto reader = platform.open_directory(open_as.empty() ? root : open_as, FinalLink::Follow);
  if (!reader) {
    state_->root_error = std::move(reader.error());
    return;
  }
  state_->root = std::move(root);
  state_->stack.push_back(Frame{0, {}, std::move(*reader)});
  state_->open_count = 1;
}

Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
Walker::~Walker() = default;

bool Walker::release_folders() {
  return !state_->stack.empty() && state_->release_except(state_->stack.size() - 1);
}

std::optional<WalkStep> Walker::next() {
  State& state = *state_;
  if (state.root_error) {
    return Unreadable{Unreadable::What::Walk, "", *std::exchange(state.root_error, {})};
  }
  while (!state.stack.empty()) {
    const std::size_t top = state.stack.size() - 1;
    Frame& frame = state.stack.back();
    auto child = state.next_child(frame);
    if (!child) return state.fail(std::move(child.error()));
    if (!*child) {
      state.pop();
      continue;
    }
    DirectoryEntry& entry = **child;
    if (entry.type_error) {
      return Unreadable{Unreadable::What::Entry, shown(state.relative(frame, entry.name)),
                        std::move(*entry.type_error)};
    }
    if (entry.type == EntryType::Directory) {
      // `frame` is still the parent's after the push: a deque keeps its place.
      if (auto unreadable = state.push(entry.name)) return std::move(*unreadable);
      continue;
    }
    // Links, FIFOs, sockets and devices are never read.
    if (entry.type != EntryType::RegularFile) continue;
    std::string name = platform::display_name(entry.name);
    if (!state.selected(name)) {
      if (state.named && state.named(name)) return LeftOutFile{std::move(name)};
      continue;
    }
    if (auto opened = state.ensure_open(top); !opened) return state.fail(std::move(opened.error()));
    const bool exact = platform::decodes_exactly(entry.name);
    return FoundFile{state.root / state.relative(frame, entry.name), std::move(name), exact,
                     &*frame.folder};
  }
  return std::nullopt;
}

}  // namespace common::io
