/*
 * Remembers the first path taken for each group, size and hash, with the paths end to end in one
 * string.
 */
#include "common/formats/copies.hpp"

namespace common::formats {

std::optional<std::filesystem::path> Copies::earlier_copy(std::uint32_t group, std::uint64_t size,
                                                          ContentHash hash) const {
  const auto found = taken_.find(Key{group, size, hash});
  if (found == taken_.end()) return std::nullopt;
  return std::filesystem::path(paths_.substr(found->second.begin, found->second.length));
}

void Copies::take(std::uint32_t group, std::uint64_t size, ContentHash hash,
                  const std::filesystem::path& path) {
  const NativeString& native = path.native();
  // The string's size before the append is this path's offset; a key already taken adds nothing.
  if (taken_.try_emplace(Key{group, size, hash}, Span{paths_.size(), native.size()}).second) {
    paths_ += native;
  }
}

}  // namespace common::formats
