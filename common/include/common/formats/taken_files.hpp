// The files each group has taken in a run, by size, so that the driver knows
// a file whose bytes are exactly those of a file taken before.
//
// Clerks keep copies of their exports (an "alt" folder, the same download in
// two folders): merged a second time, such a copy would pay every record of
// it twice. A file of another size cannot be a copy, so only files of equal
// size in one group are ever read again: each once for a hash, which can
// only rule a copy out, and a file whose hash matches then byte for byte.
//
// A run takes a hundred thousand files and more, so what is kept of each is
// a few bytes in a few arrays rather than objects of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"

namespace common::formats {

class TakenFiles {
 public:
  TakenFiles();

  // The first file taken into `group` whose bytes are exactly those of the
  // file at `path`, which is `size` bytes long. When there is none, the file
  // counts as taken into `group` from now on, and nothing is returned. Files
  // are read again through `platform`; one that cannot be read is no copy,
  // as equality is then not proven.
  std::optional<std::filesystem::path> earlier_copy_or_take(platform::Platform& platform,
                                                            std::string_view group,
                                                            std::uint64_t size,
                                                            const std::filesystem::path& path);

 private:
  using NativeString = std::filesystem::path::string_type;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // A piece of `texts_` or `paths_`.
  struct Span {
    std::size_t begin;
    std::size_t length;
  };
  struct Taken {
    std::uint64_t key;  // the keyed hash of its group and size
    std::uint64_t size;
    Span group;                     // in `groups_`
    Span path;                      // in `paths_`
    std::uint32_t earlier = kNone;  // the file taken before it with the same key
    // The hash of its bytes once needed; nothing inside for a file that
    // could not be read.
    std::optional<std::optional<std::uint64_t>> hash{};
  };

  std::uint64_t key_of(std::string_view group, std::uint64_t size) const;
  // The slot of `key` in `latest_`: the one that holds it, or the empty one
  // where it goes.
  std::size_t slot_of(std::uint64_t key) const;
  void grow();
  std::filesystem::path path_of(const Taken& taken) const;
  std::optional<std::uint64_t> hash_of(platform::Platform& platform,
                                       const std::filesystem::path& path) const;

  std::uint64_t k0_, k1_;  // the keys of the hashes
  std::vector<Taken> taken_;
  std::string groups_;
  NativeString paths_;
  // An open-addressing table from a key to the last file taken with it (its
  // index in `taken_`), `kNone` for an empty slot; a power of two in size.
  std::vector<std::uint32_t> latest_;
};

// Whether the files at `a` and `b` hold the same bytes, both read to their
// ends through `platform`; false when either cannot be read.
bool same_bytes(platform::Platform& platform, const std::filesystem::path& a,
                const std::filesystem::path& b);

}  // namespace common::formats
