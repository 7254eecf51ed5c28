#include "common/formats/taken_files.hpp"

#include <string>

namespace common::formats {

namespace {

// Fills `buffer` from `file` up to its size, or less at the end of the file.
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
  // Two files of one size that are no copies mostly differ early: the first
  // chunk tells.
  constexpr std::size_t kChunk = 64 * 1024;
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

std::optional<std::filesystem::path> TakenFiles::earlier_copy(
    platform::Platform& platform, std::string_view group, std::uint64_t size,
    const std::filesystem::path& path) const {
  const auto same_size = files_.find(Key{std::string(group), size});
  if (same_size == files_.end()) return std::nullopt;
  for (const std::filesystem::path& earlier : same_size->second) {
    // A walk finds each file once; a file taken again under its own name
    // may have been written anew meanwhile, and what it held is gone.
    if (earlier == path) continue;
    if (same_bytes(platform, path, earlier)) return earlier;
  }
  return std::nullopt;
}

void TakenFiles::add(std::string_view group, std::uint64_t size, std::filesystem::path path) {
  files_[Key{std::string(group), size}].push_back(std::move(path));
}

}  // namespace common::formats
