// The files each group has taken in a run, by size and by the hash of their
// bytes as they were read, so that the driver knows a copy of a file taken
// before without reading either file again.
//
// Clerks keep copies of their exports (an "alt" folder, the same download in
// two folders): merged a second time, such a copy would pay every record of
// it twice. The hash is the reader's (content_hash.hpp): two files of one
// size and group that differ agree on it by chance with a probability of
// about 2^-128, so equal size and hash make a copy. Being the hash of the
// bytes as read, it judges the file that the group took, not what stands
// under its name by the time a later file comes.
//
// A run takes a hundred thousand files and more, so the paths are kept in
// one string rather than an object each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/content_hash.hpp"

namespace common::formats {

class Copies {
 public:
  // The path of the first file taken into `group` with `size` bytes that
  // hash to `hash`, if any.
  std::optional<std::filesystem::path> earlier_copy(std::uint32_t group, std::uint64_t size,
                                                    ContentHash hash) const;
  // The file at `path`, with `size` bytes that hash to `hash`, is taken into
  // `group`; a copy of it found later names it, unless an earlier one.
  void take(std::uint32_t group, std::uint64_t size, ContentHash hash,
            const std::filesystem::path& path);

 private:
  using NativeString = std::filesystem::path::string_type;

  struct Key {
    std::uint32_t group;  // the driver's `GroupId`
    std::uint64_t size;
    ContentHash hash;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    // The content hash is random already; the group and size only tell
    // apart the few files whose bytes agree.
    std::size_t operator()(const Key& key) const {
      return static_cast<std::size_t>(key.hash.low ^ (key.size * 0x9E3779B97F4A7C15ULL) ^
                                      key.group);
    }
  };
  // Where a path stands in `paths_`.
  struct Span {
    std::size_t begin;
    std::size_t length;
  };

  std::unordered_map<Key, Span, KeyHash> taken_;
  NativeString paths_;
};

}  // namespace common::formats
