// Module `common::formats`: what every converter is, and the driver that
// runs it in both directions.
//
// A converter derives from `FormatConverter<Derived, Header, Item, List>`,
// which gives it its state (the group map `groups` and `file_extension`) and
// the driver, written once for every format:
//   - `read_files()`: walks the working directory, reads the selected files a
//     few ahead on a second thread, hands each to the format's `parse`, logs
//     a warning for each rejected one and the statistics at the end;
//   - `parse_file(path)`: the same for one file, read on the calling thread;
//   - `write_files()`: writes one output file per group, each replacing its
//     name only once complete.
// `List` holds one group's entries in order; it defaults to
// `std::vector<Item>`, and a list with an `entry_count()` of its own is
// counted by that. The format supplies only what is its own, checked by the
// `Converter` concept:
//   - `kLogTarget`: the module path its messages carry;
//   - `file_extensions`: the accepted file-name endings, each with its dot;
//   - `default_extension`: the outputs' extension when no file was accepted;
//   - `read_options()`: how its files are read (`ReadOptions`);
//   - `parse(file)`: takes one file read (or, with `piece_size`, one piece of
//     it, in order) and appends its entries to `groups`; the first error
//     rejects the file, and its later pieces are not given to it;
//   - `count_entries(item)`: the number of records an entry stands for;
//   - `output_file_name(header, extension)`: the name of a group's output;
//   - `write_group(output, header, list)`: writes one group's bytes and
//     returns the number of entries written;
// and its `Header` has equality, `hash_into(SipHasher&)` over exactly the
// fields that equality compares, and a `display()` text.
//
// Converters are used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/file_io.hpp"
#include "common/formats/dir_walker.hpp"
#include "common/formats/format_error.hpp"
#include "common/formats/read_ahead.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/siphash.hpp"

namespace common::formats {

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

// The warning the driver logs for a file that `parse` rejected.
std::string rejection_message(const FormatError& error);

template <typename C>
concept Converter = requires(C& converter, const C& const_converter, InputFile& file,
                             const typename C::Item& item, const typename C::Header& header,
                             const typename C::List& list, OutputFile& output,
                             std::string_view extension) {
  { C::kLogTarget } -> std::convertible_to<std::string_view>;
  { C::file_extensions } -> std::convertible_to<std::span<const std::string_view>>;
  { C::default_extension } -> std::convertible_to<std::string_view>;
  { converter.read_options() } -> std::same_as<ReadOptions>;
  { converter.parse(file) } -> std::same_as<Result<>>;
  { C::count_entries(item) } -> std::convertible_to<std::size_t>;
  { C::output_file_name(header, extension) } -> std::convertible_to<std::string>;
  {
    const_converter.write_group(output, header, list)
    } -> std::same_as<std::expected<std::size_t, IoError>>;
  { header.display() } -> std::convertible_to<std::string>;
  { header == header } -> std::convertible_to<bool>;
};

inline constexpr std::string_view kFormatsTarget = "common::formats";

// The temporary file the output `name` is written to before it is renamed
// to its name: the name with its extension replaced by "tmp". It holds the
// summary word as the output does, and no run reads a name ending in ".tmp".
// It is never longer than the name (the extensions are "csv" and "txt"), so
// a name near the system's limit of 255 bytes still has one; and each output
// has its own, so that two runs in one folder, such as the two tools on a
// mixed folder, never write through each other's temporary file.
std::string temporary_output_name(std::string_view name);

// The state every converter carries and the driver over it.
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

  // Walks the working directory, hands every selected file to `parse`, logs
  // a warning for each rejected one and the statistics at the end. Fails
  // only when the working directory cannot be determined.
  Result<> read_files();

  // Reads the file at `path` and hands it to `parse`, as `read_files` does
  // for each file, but on the calling thread and without logging.
  Result<> parse_file(const std::filesystem::path& path);

  // Writes one output file per group into the working directory, each
  // replacing a file or link of its name only once it is complete. Stops
  // with `IoError` at the first output that cannot be written; the outputs
  // of the groups before it stay.
  Result<> write_files() const;

  // The sum of `count_entries` over one group's list.
  static std::size_t count_group(const List& items);

 protected:
  FormatConverter() = default;

 private:
  Derived& derived() { return static_cast<Derived&>(*this); }
  const Derived& derived() const { return static_cast<const Derived&>(*this); }
  void log_statistics() const;
  std::expected<std::size_t, IoError> write_output(const std::string& name, const Header& header,
                                                   const List& list) const;
};

template <typename Derived, typename HeaderType, typename ItemType, typename ListType>
Result<> FormatConverter<Derived, HeaderType, ItemType, ListType>::read_files() {
  static_assert(Converter<Derived>);
  LOG_INFO(kFormatsTarget, "#### Reading files:");
  auto root = platform::current_directory();
  if (!root) return std::unexpected(FormatError::io_error(std::move(root.error())));

  std::int32_t file_count = 0;
  std::optional<std::string> latest_extension;
  FileReadAhead files(walk_dir(std::move(*root), Derived::file_extensions),
                      derived().read_options());
  bool rejected = false;  // the file of the pieces that follow was rejected
  while (auto file = files.next()) {
    if (file->first_piece) {
      ++file_count;
      LOG_INFO(kFormatsTarget, "Reading file {}", file->entry.file_name);
      rejected = false;
    }
    if (file->reading_failure) std::rethrow_exception(file->reading_failure);
    if (!rejected) {
      if (auto parsed = derived().parse(*file); !parsed) {
        LOG_WARN(kFormatsTarget, "{}", rejection_message(parsed.error()));
        rejected = true;
      } else if (file->last_piece) {
        latest_extension = extension_of(file->entry.file_name);
      }
    }
    files.recycle(std::move(*file));
  }
  LOG_INFO(kFormatsTarget, "Reading files finished; read a total of {} files", file_count);

  log_statistics();
  file_extension = std::move(latest_extension);
  return {};
}

template <typename Derived, typename HeaderType, typename ItemType, typename ListType>
Result<> FormatConverter<Derived, HeaderType, ItemType, ListType>::parse_file(
    const std::filesystem::path& path) {
  FileReader reader(derived().read_options());
  InputFile file;
  reader.start(walk_entry_of(path), file);
  for (;;) {
    auto parsed = derived().parse(file);
    if (!parsed || file.last_piece) return parsed;
    reader.continue_file(file);
  }
}

template <typename Derived, typename HeaderType, typename ItemType, typename ListType>
Result<> FormatConverter<Derived, HeaderType, ItemType, ListType>::write_files() const {
  static_assert(Converter<Derived>);
  LOG_INFO(Derived::kLogTarget, "#### Writing files:");
  if (groups.empty()) {
    LOG_INFO(Derived::kLogTarget, "    No files written, no entries found");
    return {};
  }
  const std::string_view extension =
      file_extension ? std::string_view(*file_extension) : Derived::default_extension;
  for (const auto& [header, list] : groups) {
    const std::string name = Derived::output_file_name(header, extension);
    LOG_INFO(Derived::kLogTarget, "Writing to file {}", name);
    if (entry_exists(platform::path_from_utf8(name))) {
      LOG_INFO(Derived::kLogTarget, "    File already exists, overwriting it");
    }
    auto written = write_output(name, header, list);
    if (!written) return std::unexpected(FormatError::io_error(std::move(written.error())));
    LOG_INFO(Derived::kLogTarget, "    Wrote {} entries", *written);
  }
  return {};
}

template <typename Derived, typename HeaderType, typename ItemType, typename ListType>
std::expected<std::size_t, IoError>
FormatConverter<Derived, HeaderType, ItemType, ListType>::write_output(const std::string& name,
                                                                       const Header& header,
                                                                       const List& list) const {
  auto output = OutputFile::create(platform::path_from_utf8(name),
                                   platform::path_from_utf8(temporary_output_name(name)));
  if (!output) return std::unexpected(std::move(output.error()));
  auto written = derived().write_group(*output, header, list);
  if (!written) return written;
  // The count is reported only for a file that is in place, complete.
  if (auto committed = output->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return written;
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
