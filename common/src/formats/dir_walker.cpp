#include "common/formats/dir_walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/text.hpp"

namespace common::formats {

namespace {

// Directories kept open at once; deeper ones read their parents' remaining
// entries into memory first, so a tree of any depth stays within the
// process's descriptor limit.
constexpr std::size_t kMaxOpenDirectories = 32;

constexpr std::string_view kSummaryWord = "Zusammenfassung";
constexpr std::string_view kLogFileName = "log.txt";

struct Child {
  std::string name;
  unsigned char type;  // a dirent d_type value
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Frame {
  std::filesystem::path directory;
  DirHandle handle;              // the open listing, or null once buffered
  std::vector<Child> remaining;  // the buffered rest of the listing
  std::size_t next = 0;
};

// Opens `path` as a directory without following a symbolic link in its last
// component (unless `follow` is set, as for the root).
DirHandle open_directory(const std::filesystem::path& path, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return DirHandle(dir);
}

// The next entry of an open listing other than "." and "..". A read error
// ends the listing, like its end.
std::optional<Child> read_child(DIR* dir) {
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return Child{std::string(name), entry->d_type};
  }
  return std::nullopt;
}

bool ends_with_any(std::string_view name, const std::vector<std::string>& endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](const std::string& ending) { return name.ends_with(ending); });
}

}  // namespace

struct DirWalker::State {
  std::vector<std::string> endings;
  std::vector<Frame> stack;
  std::size_t open_count = 0;

  std::optional<Child> next_child(Frame& frame) {
    if (frame.handle) return read_child(frame.handle.get());
    if (frame.next < frame.remaining.size()) return std::move(frame.remaining[frame.next++]);
    return std::nullopt;
  }

  // The entry's type without following links, from the listing when it says.
  std::optional<unsigned char> type_of(const Frame& frame, const Child& child) const {
    if (child.type != DT_UNKNOWN) return child.type;
    struct stat info;
    const int status = frame.handle ? ::fstatat(::dirfd(frame.handle.get()), child.name.c_str(),
                                                &info, AT_SYMLINK_NOFOLLOW)
                                    : ::lstat((frame.directory / child.name).c_str(), &info);
    if (status != 0) return std::nullopt;  // vanished or unreadable: skipped
    if (S_ISDIR(info.st_mode)) return DT_DIR;
    if (S_ISREG(info.st_mode)) return DT_REG;
    return DT_UNKNOWN;
  }

  void push(std::filesystem::path directory, bool follow) {
    if (open_count >= kMaxOpenDirectories) buffer_oldest();
    DirHandle handle = open_directory(directory, follow);
    if (!handle) return;  // an unreadable directory is skipped with everything below it
    ++open_count;
    stack.push_back(Frame{std::move(directory), std::move(handle), {}, 0});
  }

  void buffer_oldest() {
    for (Frame& frame : stack) {
      if (!frame.handle) continue;
      while (auto child = read_child(frame.handle.get()))
        frame.remaining.push_back(*child);
      frame.handle.reset();
      --open_count;
      return;
    }
  }

  void pop() {
    if (stack.back().handle) --open_count;
    stack.pop_back();
  }

  bool selected(std::string_view file_name) const {
    return ends_with_any(file_name, endings) &&
           file_name.find(kSummaryWord) == std::string_view::npos && file_name != kLogFileName;
  }
};

DirWalker::DirWalker(std::filesystem::path root, std::vector<std::string> endings)
    : state_(std::make_unique<State>()) {
  state_->endings = std::move(endings);
  state_->push(std::move(root), /*follow=*/true);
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
    const auto type = state.type_of(frame, *child);
    if (!type) continue;
    if (*type == DT_DIR) {
      state.push(frame.directory / child->name, /*follow=*/false);  // `frame` may dangle now
      continue;
    }
    if (*type != DT_REG) continue;  // links, FIFOs, sockets and devices are never read
    std::string file_name = text::to_utf8_lossy(child->name);
    if (state.selected(file_name)) {
      return WalkEntry{frame.directory / child->name, std::move(file_name)};
    }
  }
  return std::nullopt;
}

std::string_view file_name_of(const std::filesystem::path& path) {
  const std::string_view native = path.native();
  const std::size_t slash = native.rfind('/');
  return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

DirWalker walk_dir(std::filesystem::path root, std::span<const std::string_view> endings) {
  return DirWalker(std::move(root), std::vector<std::string>(endings.begin(), endings.end()));
}

}  // namespace common::formats
