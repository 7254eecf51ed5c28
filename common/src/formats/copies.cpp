#include "common/formats/copies.hpp"

namespace common::formats {

std::optional<std::filesystem::path> Copies::earlier_copy_or_take(
    std::uint32_t group, std::uint64_t size, ContentHash hash, const std::filesystem::path& path) {
  const NativeString& native = path.native();
  const auto [found, taken] =
      taken_.try_emplace(Key{group, size, hash}, Span{paths_.size(), native.size()});
  if (!taken)
    return std::filesystem::path(paths_.substr(found->second.begin, found->second.length));
  paths_ += native;
  return std::nullopt;
}

}  // namespace common::formats
