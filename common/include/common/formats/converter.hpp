// Module `common::formats`: what every converter is, and the reading driver.
//
// A converter derives from `FormatConverter<Derived, Header, Item, List>`,
// which gives it its whole state (the group map `groups` and
// `file_extension`) and the reading driver `read_files`, written once for
// every format. `List` holds one group's entries in order; it defaults to
// `std::vector<Item>`, and a list with an `entry_count()` of its own is
// counted by that. The format supplies, checked by the `Converter` concept:
//   - `file_extensions`: the accepted file-name endings, each with its dot;
//   - `parse_file(path)`: reads one file and appends its entries to `groups`;
//   - `count_entries(item)`: the number of records an entry stands for;
//   - `write_files()`: writes the output files from `groups`;
// and its `Header` has equality, `hash_into(SipHasher&)` over exactly the
// fields that equality compares, and a `display()` text.
//
// A format may also take its files already read (the `ReadsAhead` concept):
// `read_ahead_options()` says which files it reads and how, and
// `parse_read_file(file)` does what `parse_file` does with the bytes read.
// The driver then reads the next files on a second thread while it parses.
//
// Converters are used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/formats/dir_walker.hpp"
#include "common/formats/format_error.hpp"
#include "common/formats/read_ahead.hpp"
#include "common/log.hpp"

namespace common::formats {

// SipHash-1-3 over a sequence of byte strings. Each `write` is delimited, so
// ("ab", "c") and ("a", "bc") hash differently.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1);
  void write(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  void write_bytes(const unsigned char* data, std::size_t length);
  void compress();

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t tail_length_ = 0;
  std::uint64_t total_length_ = 0;
};

// A hash function with keys of its own: every map that default-constructs one
// gets fresh keys, drawn from a per-process random seed, so the iteration order
// of a group map differs from run to run and cannot be steered by file names.
template <typename Header>
class KeyedHash {
 public:
  KeyedHash();
  std::size_t operator()(const Header& header) const {
    SipHasher hasher(k0_, k1_);
    header.hash_into(hasher);
    return static_cast<std::size_t>(hasher.finish());
  }

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

namespace detail {
// Fresh keys: a random per-process pair, the first key advanced on each call.
std::pair<std::uint64_t, std::uint64_t> next_hash_keys();
}  // namespace detail

template <typename Header>
KeyedHash<Header>::KeyedHash() {
  std::tie(k0_, k1_) = detail::next_hash_keys();
}

// The group map: each key with the entries of all files read for it, in the
// order they were appended. Its iteration order is not defined.
template <typename Header, typename Item, typename List = std::vector<Item>>
using GroupMap = std::unordered_map<Header, List, KeyedHash<Header>>;

// Entry counts. A text counts its lines: the line feeds, plus one if the text
// after the last line feed is not empty. A byte sequence counts its line feeds.
std::size_t count_text_entries(std::string_view text);
std::size_t count_byte_entries(std::string_view bytes);

// The extension of a file name: the text after its last dot; nothing if the
// name has no dot or only a leading one.
std::optional<std::string> extension_of(std::string_view file_name);

// The warning the driver logs for a file that `parse_file` rejected.
std::string rejection_message(const FormatError& error);

// The process's current working directory.
std::expected<std::filesystem::path, IoError> current_directory();

template <typename C>
concept Converter = requires(C& converter, const C& const_converter,
                             const std::filesystem::path& path, const typename C::Item& item,
                             const typename C::Header& header) {
  { C::file_extensions } -> std::convertible_to<std::span<const std::string_view>>;
  { converter.parse_file(path) } -> std::same_as<Result<>>;
  { C::count_entries(item) } -> std::convertible_to<std::size_t>;
  { const_converter.write_files() } -> std::same_as<Result<>>;
  { header.display() } -> std::convertible_to<std::string>;
  { header == header } -> std::convertible_to<bool>;
};

template <typename C>
concept ReadsAhead = requires(C& converter, ReadAheadFile& file) {
  { C::read_ahead_options() } -> std::same_as<ReadAheadOptions>;
  { converter.parse_read_file(file) } -> std::same_as<Result<>>;
};

inline constexpr std::string_view kFormatsTarget = "common::formats";

// The state every converter carries and the reading driver over it.
template <typename Derived, typename HeaderType, typename ItemType,
          typename ListType = std::vector<ItemType>>
class FormatConverter {
 public:
  using Header = HeaderType;
  using Item = ItemType;
  using List = ListType;

  // The group map, filled by `read_files`, read by `write_files`.
  GroupMap<Header, Item, List> groups;
  // The extension of the last file accepted by the last `read_files`.
  std::optional<std::string> file_extension;

  // Walks the working directory, hands every selected file to `parse_file`,
  // logs a warning for each rejected one and the statistics at the end. Fails
  // only when the working directory cannot be determined.
  Result<> read_files();

  // The sum of `count_entries` over one group's list.
  static std::size_t count_group(const List& items);

 protected:
  FormatConverter() = default;

 private:
  void log_statistics() const;
};

template <typename Derived, typename HeaderType, typename ItemType, typename ListType>
Result<> FormatConverter<Derived, HeaderType, ItemType, ListType>::read_files() {
  static_assert(Converter<Derived>);
  auto& converter = static_cast<Derived&>(*this);

  LOG_INFO(kFormatsTarget, "#### Reading files:");
  auto root = current_directory();
  if (!root) return std::unexpected(FormatError::io_error(std::move(root.error())));

  std::int32_t file_count = 0;
  std::optional<std::string> latest_extension;
  const auto parsed_file = [&](const WalkEntry& entry, const Result<>& parsed) {
    if (parsed) {
      latest_extension = extension_of(entry.file_name);
    } else {
      LOG_WARN(kFormatsTarget, "{}", rejection_message(parsed.error()));
    }
  };
  auto walker = walk_dir(std::move(*root), Derived::file_extensions);
  if constexpr (ReadsAhead<Derived>) {
    FileReadAhead files(std::move(walker), Derived::read_ahead_options());
    while (auto file = files.next()) {
      ++file_count;
      LOG_INFO(kFormatsTarget, "Reading file {}", file->entry.file_name);
      if (file->failure) std::rethrow_exception(file->failure);
      parsed_file(file->entry, converter.parse_read_file(*file));
      files.recycle(std::move(*file));
    }
  } else {
    while (auto entry = walker.next()) {
      ++file_count;
      LOG_INFO(kFormatsTarget, "Reading file {}", entry->file_name);
      parsed_file(*entry, converter.parse_file(entry->path));
    }
  }
  LOG_INFO(kFormatsTarget, "Reading files finished; read a total of {} files", file_count);

  log_statistics();
  file_extension = std::move(latest_extension);
  return {};
}

template <typename Derived, typename HeaderType, typename ItemType, typename ListType>
std::size_t FormatConverter<Derived, HeaderType, ItemType, ListType>::count_group(
    const List& items) {
  if constexpr (requires {
                  { items.entry_count() } -> std::convertible_to<std::size_t>;
                }) {
    return items.entry_count();
  } else {
    std::size_t count = 0;
    for (const auto& item : items)
      count += Derived::count_entries(item);
    return count;
  }
}

template <typename Derived, typename HeaderType, typename ItemType, typename ListType>
void FormatConverter<Derived, HeaderType, ItemType, ListType>::log_statistics() const {
  if (!log::enabled(log::Level::Info)) return;
  // Each group is counted once; the map is not changed between the two
  // loops, so they visit the groups in the same order.
  std::vector<std::size_t> counts;
  counts.reserve(groups.size());
  std::size_t total = 0;
  for (const auto& [header, items] : groups)
    total += counts.emplace_back(count_group(items));
  LOG_INFO(kFormatsTarget, "#### Statistics:");
  LOG_INFO(kFormatsTarget, "Found a total of {} entries", total);
  LOG_INFO(kFormatsTarget, "Found a total of {} groups", groups.size());
  auto count = counts.begin();
  for (const auto& [header, items] : groups) {
    LOG_INFO(kFormatsTarget, "    Group {}: found a total of {} entries", header.display(),
             *count++);
  }
}

}  // namespace common::formats
