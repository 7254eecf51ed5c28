#include "common/formats/converter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/text.hpp"

namespace common::formats {

// ---------------------------------------------------------------------------
// Hashing

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
  v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
  v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
  v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::write(std::string_view bytes) {
  // The length goes first, so that consecutive writes cannot run into each other.
  const std::uint64_t length = bytes.size();
  unsigned char prefix[8];
  for (int i = 0; i < 8; ++i)
    prefix[i] = static_cast<unsigned char>(length >> (8 * i));
  write_bytes(prefix, sizeof prefix);
  write_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void SipHasher::write_bytes(const unsigned char* data, std::size_t length) {
  total_length_ += length;
  for (std::size_t i = 0; i < length; ++i) {
    tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * tail_length_);
    if (++tail_length_ == 8) compress();
  }
}

void SipHasher::compress() {
  v3_ ^= tail_;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= tail_;
  tail_ = 0;
  tail_length_ = 0;
}

std::uint64_t SipHasher::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t last = (total_length_ << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i)
    sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

namespace detail {

std::pair<std::uint64_t, std::uint64_t> next_hash_keys() {
  thread_local std::pair<std::uint64_t, std::uint64_t> keys = [] {
    std::random_device device;
    const auto draw = [&] { return (std::uint64_t{device()} << 32) | device(); };
    return std::pair{draw(), draw()};
  }();
  ++keys.first;
  return keys;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Entry counts

std::size_t count_byte_entries(std::string_view bytes) {
  std::size_t count = 0;
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at != end) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (at == nullptr) break;
    ++count;
    ++at;
  }
  return count;
}

std::size_t count_text_entries(std::string_view text) {
  const std::size_t line_feeds = count_byte_entries(text);
  const bool open_tail = !text.empty() && text.back() != '\n';
  return line_feeds + (open_tail ? 1 : 0);
}

// ---------------------------------------------------------------------------
// The directory walk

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
    auto path = frame.directory / child->name;
    if (*type == DT_DIR) {
      state.push(std::move(path), /*follow=*/false);  // `frame` may dangle from here on
      continue;
    }
    if (*type != DT_REG) continue;  // links, FIFOs, sockets and devices are never read
    std::string file_name = text::to_utf8_lossy(child->name);
    if (state.selected(file_name)) return WalkEntry{std::move(path), std::move(file_name)};
  }
  return std::nullopt;
}

DirWalker walk_dir(std::filesystem::path root, std::span<const std::string_view> endings) {
  return DirWalker(std::move(root), std::vector<std::string>(endings.begin(), endings.end()));
}

// ---------------------------------------------------------------------------
// The driver's helpers

std::optional<std::string> extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

std::string rejection_message(const FormatError& error) {
  constexpr std::string_view prefix = "    Error while reading file, skipping it: ";
  using Kind = FormatError::Kind;
  switch (error.kind()) {
    case Kind::InvalidHeader:
      return fmt::format("{}Header is invalid \"{}\"", prefix, error.text());
    case Kind::InvalidLine:
      return fmt::format("{}Line is invalid \"{}\"", prefix, error.text());
    case Kind::InvalidFilename:
      return fmt::format("{}Filename is invalid \"{}\"", prefix, error.text());
    case Kind::IoError:
      return fmt::format("{}{}", prefix, error.source()->debug());
    case Kind::SectionNotFound:
      return fmt::format("    Section {} not found: {}", error.text(), error.debug());
    case Kind::EmptyFile:
    case Kind::BeraternummerNotFound:
    case Kind::MandantennummerNotFound:
    case Kind::BewegungsdatenNotFound:
    case Kind::AbrechnungszeitraumNotFound:
      return fmt::format("{}{}", prefix, error.display());
  }
  return {};
}

std::expected<std::filesystem::path, IoError> current_directory() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(IoError::last_os_error());
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return std::filesystem::path(std::move(buffer));
}

}  // namespace common::formats
