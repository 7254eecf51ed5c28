// The files each group has taken in a run, by size, so that the driver knows
// a file whose bytes are exactly those of a file taken before.
//
// Clerks keep copies of their exports (an "alt" folder, the same download in
// two folders): merged a second time, such a copy would pay every record of
// it twice. A file of another size cannot be a copy, so only files of equal
// size in one group are ever read again: each once for a hash, which can
// only rule a copy out, and a file whose hash matches then byte for byte.
// Files of one size and group are found again by their hash, so that ten
// thousand exports of one length cost ten thousand hashes, not a comparison
// of each with every other.
//
// A run takes a hundred thousand files and more, so what is kept of each is
// a few bytes in a few arrays rather than objects of its own.
#pragma once

#include <cstdint>
#include <expected>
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

  // The folder the run works in, by its path. A file below it is read again
  // the way the walk found it, from "." one folder in the other, never
  // through a link; a path elsewhere (or with no root set) is opened by
  // itself.
  void set_root(std::filesystem::path root) { root_ = std::move(root); }

  // Closes the folders kept open for reading files again; the reading pass
  // is over.
  void close_folders() { folders_.clear(); }

  // The first file taken into `group` whose bytes are exactly those of the
  // file at `path`, which is `size` bytes long. When there is none, the file
  // counts as taken into `group` from now on, and nothing is returned. Files
  // are read again through `platform`; when this file or an earlier one it
  // must be compared with cannot be read, the error comes back and the file
  // is not taken: it may be a copy.
  std::expected<std::optional<std::filesystem::path>, IoError> earlier_copy_or_take(
      platform::Platform& platform, std::string_view group, std::uint64_t size,
      const std::filesystem::path& path);

 private:
  using NativeString = std::filesystem::path::string_type;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // In `by_size_`: the files of a group and size are in `by_content_`.
  static constexpr std::uint32_t kByContent = UINT32_MAX - 1;

  // A piece of `groups_` or `paths_`.
  struct Span {
    std::size_t begin;
    std::size_t length;
  };
  struct Taken {
    std::uint64_t size;
    Span group;                      // in `groups_`
    Span path;                       // in `paths_`
    std::uint64_t hash = 0;          // of its bytes, once read for it
    std::uint32_t same_key = kNone;  // the file taken before it with the same content key
  };
  // An open-addressing table from a 64-bit key to the index of a file in
  // `taken_`; a power of two in size, at most half full.
  class KeyTable {
   public:
    struct Slot {
      std::uint64_t key = 0;
      std::uint32_t index = kNone;
      bool used = false;
    };
    // The slot of `key`, added with `index` kNone when it is new. Valid until
    // the next call.
    Slot& find_or_add(std::uint64_t key);

   private:
    std::size_t find(std::uint64_t key) const;
    std::vector<Slot> slots_ = std::vector<Slot>(64);
    std::size_t used_ = 0;
  };

  std::uint64_t key_of(std::string_view group, std::uint64_t size) const;
  std::uint64_t content_key_of(std::string_view group, std::uint64_t size,
                               std::uint64_t hash) const;
  std::string_view group_of(const Taken& taken) const;
  std::filesystem::path path_of(const Taken& taken) const;
  std::uint32_t add(std::string_view group, std::uint64_t size, const std::filesystem::path& path);
  // Hashes a file taken before its group had a second file of its size, and
  // makes it findable by its content.
  std::expected<void, IoError> index_content(platform::Platform& platform, std::uint32_t index);
  void link_content(std::uint32_t index);

  std::expected<platform::File, IoError> open(platform::Platform& platform,
                                              const std::filesystem::path& path) const;
  std::expected<platform::File, IoError> open_once(platform::Platform& platform,
                                                   const std::filesystem::path& path) const;
  std::expected<std::uint64_t, IoError> hash_of(platform::Platform& platform,
                                                const std::filesystem::path& path) const;
  // Whether the files at `a` and `b` hold the same bytes, both read to their
  // ends.
  std::expected<bool, IoError> same_bytes(platform::Platform& platform,
                                          const std::filesystem::path& a,
                                          const std::filesystem::path& b) const;

  std::filesystem::path root_;
  // The folders files were last read again in, by their path below the
  // root, the latest first: copies mostly lie in one or two folders, and a
  // folder opened once need not be opened (and, on Windows, listed) again
  // for each of its files.
  struct OpenFolder {
    std::filesystem::path relative;
    platform::DirectoryReader reader;
  };
  static constexpr std::size_t kOpenFolders = 2;
  mutable std::vector<OpenFolder> folders_;
  std::uint64_t k0_, k1_;  // the keys of the hashes
  std::vector<Taken> taken_;
  std::string groups_;
  NativeString paths_;
  // By group and size: the file taken first with them while it is the only
  // one, `kByContent` once a second came and every file of them is in
  // `by_content_`.
  KeyTable by_size_;
  // By group, size and hash: the last file taken with them, the others
  // chained through `Taken::same_key`.
  KeyTable by_content_;
};

}  // namespace common::formats
