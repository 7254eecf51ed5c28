#include "common/formats/taken_files.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "common/io/walker.hpp"
#include "common/siphash.hpp"

namespace common::formats {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Fills `buffer` from `file` up to its size, or less at the end of the file:
// whole chunks, whatever each read returns, so that a file's hash does not
// depend on how the system hands it over.
std::expected<void, IoError> fill(const platform::File& file, std::string& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = file.read(buffer.data() + filled, buffer.size() - filled);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  buffer.resize(filled);
  return {};
}

}  // namespace

std::expected<platform::File, IoError> TakenFiles::open(platform::Platform& platform,
                                                        const std::filesystem::path& path) const {
  auto file = open_once(platform, path);
  // Short of file handles, the folders kept open give theirs back first.
  if (!file && platform::out_of_handles(file.error()) && !folders_.empty()) {
    folders_.clear();
    file = open_once(platform, path);
  }
  return file;
}

std::expected<platform::File, IoError> TakenFiles::open_once(
    platform::Platform& platform, const std::filesystem::path& path) const {
  if (!root_.empty()) {
    const std::filesystem::path relative = path.lexically_relative(root_);
    if (!relative.empty() && *relative.begin() != "..") {
      const std::filesystem::path parent = relative.parent_path();
      const platform::NativeName name(relative.filename().native());
      for (std::size_t index = 0; index < folders_.size(); ++index) {
        if (folders_[index].relative != parent) continue;
        std::rotate(folders_.begin(), folders_.begin() + static_cast<std::ptrdiff_t>(index),
                    folders_.begin() + static_cast<std::ptrdiff_t>(index) + 1);
        return platform.open_for_reading(folders_.front().reader, name);
      }
      auto folder = io::open_found_folder(platform, ".", parent);
      if (!folder) return std::unexpected(std::move(folder.error()));
      if (folders_.size() == kOpenFolders) folders_.pop_back();
      folders_.insert(folders_.begin(), OpenFolder{parent, std::move(*folder)});
      return platform.open_for_reading(folders_.front().reader, name);
    }
  }
  return platform.open_for_reading(path);
}

std::expected<bool, IoError> TakenFiles::same_bytes(platform::Platform& platform,
                                                    const std::filesystem::path& a,
                                                    const std::filesystem::path& b) const {
  auto file_a = open(platform, a);
  if (!file_a) return std::unexpected(std::move(file_a.error()));
  auto file_b = open(platform, b);
  if (!file_b) return std::unexpected(std::move(file_b.error()));
  std::string chunk_a;
  std::string chunk_b;
  for (;;) {
    chunk_a.resize(kChunk);
    chunk_b.resize(kChunk);
    if (auto filled = fill(*file_a, chunk_a); !filled) return std::unexpected(filled.error());
    if (auto filled = fill(*file_b, chunk_b); !filled) return std::unexpected(filled.error());
    if (chunk_a != chunk_b) return false;
    if (chunk_a.empty()) return true;
  }
}

TakenFiles::TakenFiles() {
  std::tie(k0_, k1_) = detail::next_hash_keys();
}

std::size_t TakenFiles::KeyTable::find(std::uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = key & mask;; slot = (slot + 1) & mask) {
    if (!slots_[slot].used || slots_[slot].key == key) return slot;
  }
}

TakenFiles::KeyTable::Slot& TakenFiles::KeyTable::find_or_add(std::uint64_t key) {
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.used) slots_[find(slot.key)] = slot;
    }
  }
  Slot& slot = slots_[find(key)];
  if (!slot.used) {
    slot = Slot{key, kNone, true};
    ++used_;
  }
  return slot;
}

std::uint64_t TakenFiles::key_of(std::string_view group, std::uint64_t size) const {
  SipHasher hasher(k0_, k1_);
  hasher.write(group);
  hasher.write(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
  return hasher.finish();
}

std::uint64_t TakenFiles::content_key_of(std::string_view group, std::uint64_t size,
                                         std::uint64_t hash) const {
  SipHasher hasher(k0_, k1_);
  hasher.write(group);
  hasher.write(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
  hasher.write(std::string_view(reinterpret_cast<const char*>(&hash), sizeof hash));
  return hasher.finish();
}

std::string_view TakenFiles::group_of(const Taken& taken) const {
  return std::string_view(groups_).substr(taken.group.begin, taken.group.length);
}

std::filesystem::path TakenFiles::path_of(const Taken& taken) const {
  return NativeString(paths_, taken.path.begin, taken.path.length);
}

std::expected<std::uint64_t, IoError> TakenFiles::hash_of(platform::Platform& platform,
                                                          const std::filesystem::path& path) const {
  auto file = open(platform, path);
  if (!file) return std::unexpected(std::move(file.error()));
  SipHasher hasher(k0_, k1_);
  std::string chunk;
  for (;;) {
    chunk.resize(kChunk);
    if (auto filled = fill(*file, chunk); !filled) return std::unexpected(filled.error());
    if (chunk.empty()) return hasher.finish();
    hasher.write(chunk);
  }
}
std::uint32_t TakenFiles::add(std::string_view group, std::uint64_t size,
                              const std::filesystem::path& path) {
  taken_.push_back(Taken{.size = size,
                         .group = {groups_.size(), group.size()},
                         .path = {paths_.size(), path.native().size()}});
  groups_.append(group);
  paths_.append(path.native());
  return static_cast<std::uint32_t>(taken_.size() - 1);
}

void TakenFiles::link_content(std::uint32_t index) {
  Taken& taken = taken_[index];
  KeyTable::Slot& slot =
      by_content_.find_or_add(content_key_of(group_of(taken), taken.size, taken.hash));
  taken.same_key = slot.index;
  slot.index = index;
}

std::expected<void, IoError> TakenFiles::index_content(platform::Platform& platform,
                                                       std::uint32_t index) {
  const auto hash = hash_of(platform, path_of(taken_[index]));
  if (!hash) return std::unexpected(hash.error());
  taken_[index].hash = *hash;
  link_content(index);
  return {};
}
std::expected<std::optional<std::filesystem::path>, IoError> TakenFiles::earlier_copy_or_take(
    platform::Platform& platform, std::string_view group, std::uint64_t size,
    const std::filesystem::path& path) {
  KeyTable::Slot& by_size = by_size_.find_or_add(key_of(group, size));
  if (by_size.index == kNone) {
    // Most files have a size of their own in their group: nothing is read.
    by_size.index = add(group, size, path);
    return std::nullopt;
  }
  // A second file of this group and size: from now on every file of them is
  // known by its hash. (Two groups and sizes may share a key; that costs a
  // hash, never a wrong answer, as the content is compared on its own.)
  // What cannot be read again leaves the question open: the file is not
  // taken, so that a copy is never merged for want of a comparison.
  if (by_size.index != kByContent) {
    if (auto indexed = index_content(platform, by_size.index); !indexed) {
      return std::unexpected(indexed.error());
    }
    by_size.index = kByContent;
  }
  const auto hash = hash_of(platform, path);
  if (!hash) return std::unexpected(hash.error());
  KeyTable::Slot& by_content = by_content_.find_or_add(content_key_of(group, size, *hash));
  for (std::uint32_t index = by_content.index; index != kNone;) {
    const Taken& earlier = taken_[index];
    index = earlier.same_key;
    if (earlier.size != size || earlier.hash != *hash || group_of(earlier) != group) continue;
    const std::filesystem::path earlier_path = path_of(earlier);
    // A walk finds each file once; a file taken again under its own name
    // may have been written anew meanwhile, and what it held is gone.
    if (earlier_path == path) continue;
    const auto same = same_bytes(platform, path, earlier_path);
    if (!same) return std::unexpected(same.error());
    if (*same) return earlier_path;
  }
  // A copy is never taken, so a group holds each content once: a match is
  // the file read first with those bytes.
  const std::uint32_t index = add(group, size, path);
  taken_[index].hash = *hash;
  link_content(index);
  return std::nullopt;
}

}  // namespace common::formats
