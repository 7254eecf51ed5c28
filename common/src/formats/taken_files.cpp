#include "common/formats/taken_files.hpp"

#include <string>
#include <tuple>

#include "common/siphash.hpp"

namespace common::formats {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Fills `buffer` from `file` up to its size, or less at the end of the file:
// whole chunks, whatever each read returns, so that a file's hash does not
// depend on how the system hands it over.
bool fill(const platform::File& file, std::string& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = file.read(buffer.data() + filled, buffer.size() - filled);
    if (!got) return false;
    if (*got == 0) break;
    filled += *got;
  }
  buffer.resize(filled);
  return true;
}

}  // namespace

bool same_bytes(platform::Platform& platform, const std::filesystem::path& a,
                const std::filesystem::path& b) {
  auto file_a = platform.open_for_reading(a);
  if (!file_a) return false;
  auto file_b = platform.open_for_reading(b);
  if (!file_b) return false;
  std::string chunk_a;
  std::string chunk_b;
  for (;;) {
    chunk_a.resize(kChunk);
    chunk_b.resize(kChunk);
    if (!fill(*file_a, chunk_a) || !fill(*file_b, chunk_b)) return false;
    if (chunk_a != chunk_b) return false;
    if (chunk_a.empty()) return true;
  }
}

TakenFiles::TakenFiles() : latest_(64, kNone) {
  std::tie(k0_, k1_) = detail::next_hash_keys();
}

std::uint64_t TakenFiles::key_of(std::string_view group, std::uint64_t size) const {
  SipHasher hasher(k0_, k1_);
  hasher.write(group);
  hasher.write(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
  return hasher.finish();
}

std::size_t TakenFiles::slot_of(std::uint64_t key) const {
  const std::size_t mask = latest_.size() - 1;
  for (std::size_t slot = key & mask;; slot = (slot + 1) & mask) {
    if (latest_[slot] == kNone || taken_[latest_[slot]].key == key) return slot;
  }
}

void TakenFiles::grow() {
  std::vector<std::uint32_t> old(latest_.size() * 2, kNone);
  old.swap(latest_);
  for (const std::uint32_t index : old) {
    if (index != kNone) latest_[slot_of(taken_[index].key)] = index;
  }
}

std::filesystem::path TakenFiles::path_of(const Taken& taken) const {
  return NativeString(paths_, taken.path.begin, taken.path.length);
}

std::optional<std::uint64_t> TakenFiles::hash_of(platform::Platform& platform,
                                                 const std::filesystem::path& path) const {
  auto file = platform.open_for_reading(path);
  if (!file) return std::nullopt;
  SipHasher hasher(k0_, k1_);
  std::string chunk;
  for (;;) {
    chunk.resize(kChunk);
    if (!fill(*file, chunk)) return std::nullopt;
    if (chunk.empty()) return hasher.finish();
    hasher.write(chunk);
  }
}

std::optional<std::filesystem::path> TakenFiles::earlier_copy_or_take(
    platform::Platform& platform, std::string_view group, std::uint64_t size,
    const std::filesystem::path& path) {
  const std::uint64_t key = key_of(group, size);
  const std::size_t slot = slot_of(key);
  // Most files have a size of their own in their group: nothing is read.
  std::optional<std::optional<std::uint64_t>> hash;
  for (std::uint32_t index = latest_[slot]; index != kNone;) {
    Taken& earlier = taken_[index];
    index = earlier.earlier;
    if (earlier.size != size ||
        std::string_view(groups_).substr(earlier.group.begin, earlier.group.length) != group) {
      continue;  // another group or size with the same key
    }
    const std::filesystem::path earlier_path = path_of(earlier);
    // A walk finds each file once; a file taken again under its own name
    // may have been written anew meanwhile, and what it held is gone.
    if (earlier_path == path) continue;
    if (!hash) hash = hash_of(platform, path);
    if (!*hash) break;  // unreadable now: no copy proven
    if (!earlier.hash) earlier.hash = hash_of(platform, earlier_path);
    if (*earlier.hash == *hash && same_bytes(platform, path, earlier_path)) return earlier_path;
  }
  // A copy is never taken, so a group holds each content once: a match is
  // the file read first with those bytes.
  Taken taken{.key = key,
              .size = size,
              .group = {groups_.size(), group.size()},
              .path = {paths_.size(), path.native().size()},
              .earlier = latest_[slot],
              .hash = hash};
  groups_.append(group);
  paths_.append(path.native());
  taken_.push_back(taken);
  latest_[slot] = static_cast<std::uint32_t>(taken_.size() - 1);
  if (taken_.size() * 2 > latest_.size()) grow();
  return std::nullopt;
}

}  // namespace common::formats
