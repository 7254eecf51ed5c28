// The files each group has taken in a run, by size, so that the driver knows
// a file whose bytes are exactly those of a file taken before.
//
// Clerks keep copies of their exports (an "alt" folder, the same download in
// two folders): merged a second time, such a copy would pay every record of
// it twice. A file of another size cannot be a copy, so only files of equal
// size in one group are ever read again, and then compared byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/platform.hpp"
#include "common/siphash.hpp"

namespace common::formats {

class TakenFiles {
 public:
  // The first file taken into `group` whose bytes are exactly those of the
  // file at `path`, which is `size` bytes long; nothing if there is none.
  // Files of that size are read again through `platform`; one that cannot
  // be read is no copy, as equality is then not proven.
  std::optional<std::filesystem::path> earlier_copy(platform::Platform& platform,
                                                    std::string_view group, std::uint64_t size,
                                                    const std::filesystem::path& path) const;
  // Notes the file at `path`, `size` bytes long, as taken into `group`.
  void add(std::string_view group, std::uint64_t size, std::filesystem::path path);

 private:
  struct Key {
    std::string group;
    std::uint64_t size;

    bool operator==(const Key&) const = default;
    void hash_into(SipHasher& hasher) const {
      hasher.write(group);
      hasher.write(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
    }
  };

  // The taken files of each group and size, in reading order.
  std::unordered_map<Key, std::vector<std::filesystem::path>, KeyedHash<Key>> files_;
};

// Whether the files at `a` and `b` hold the same bytes, both read to their
// ends through `platform`; false when either cannot be read.
bool same_bytes(platform::Platform& platform, const std::filesystem::path& a,
                const std::filesystem::path& b);

}  // namespace common::formats
