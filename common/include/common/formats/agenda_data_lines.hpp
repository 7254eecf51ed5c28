// The data lines of one Agenda group, as its import file will hold them.
//
// A group map holds every data line of the input until the lines are written,
// so lines are not stored as one string each: their bytes go, each line
// followed by CR LF, into slabs of 2 MiB that all groups of a thread fill in
// turn, and a length per line, kept in the slabs too, marks where each one
// ends. A file's lines thus lie in one piece (an extent) of a slab; a group
// keeps its extents in order and shares ownership of their slabs, so a slab
// lives as long as any group that uses it. Reading the lines back gives them
// as texts without the CR LF; writing a group is writing its extents as they
// are. The entry count of the lines is kept as they are appended, so
// counting a group does not walk its lines.
//
// A `DataLines` is used from one thread at a time. Each thread fills a slab
// of its own; slabs are released with the last group that uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ranges>
#include <string_view>
#include <vector>

namespace common::formats::agenda {

namespace detail {
class Slab;
}  // namespace detail

class DataLines {
 public:
  class const_iterator;
  using iterator = const_iterator;
  using value_type = std::string_view;
  using reference = std::string_view;
  using const_reference = std::string_view;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;

  DataLines() = default;
  DataLines(std::initializer_list<std::string_view> lines);
  // The lines of any range of texts, in its order.
  template <std::ranges::input_range Lines>
  requires std::convertible_to<std::ranges::range_reference_t<Lines>, std::string_view>
  explicit DataLines(Lines&& lines) {
    for (std::string_view line : lines)
      push_back(line);
  }
  DataLines(const DataLines& other);
  DataLines& operator=(const DataLines& other);
  DataLines(DataLines&&) noexcept = default;
  DataLines& operator=(DataLines&&) noexcept = default;
  ~DataLines();

  // Appends `line` (without line terminator) after the last line.
  void push_back(std::string_view line);

  // Makes a slab or two ready for any thread's next lines, its pages already
  // touched, unless there are ready ones. Another thread can thus pay for
  // the pages (the kernel zeroes each one on first touch) while lines are
  // copied; a thread that finds none ready makes its own. Safe from any
  // thread.
  static void stock_slabs();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const;
  const_iterator end() const;

  // The sum of `count_text_entries` over the lines: 1 for each line without
  // a line feed, as every line read from a file.
  std::size_t entry_count() const { return entry_count_; }

  // The stored bytes in order, every line followed by CR LF, in a few pieces.
  std::vector<std::string_view> extents() const;

  // The same lines in the same order.
  bool operator==(const DataLines& other) const;

 private:
  // A piece of a slab, and the slab that keeps it alive.
  struct Extent {
    std::shared_ptr<const detail::Slab> slab;
    char* bytes;
    std::size_t size;
  };

  // A line too long for its length to fit the length table stands alone in
  // a slab of its own and is marked with this length.
  static constexpr std::uint32_t kExtentLength = UINT32_MAX;

  // The lengths are kept in chunks of 16 lengths, then 32, and so on up to
  // 1,024: a group of a few lines needs little room, a large one few chunks.
  static std::size_t chunk_capacity(std::size_t chunk) {
    return std::size_t{16} << (chunk < 6 ? chunk : 6);
  }
  void append_length(std::size_t length);
  std::string_view line_at(std::size_t extent, std::size_t offset, std::size_t chunk,
                           std::size_t slot) const;

  std::vector<Extent> extents_;        // the lines, each followed by CR LF
  std::vector<Extent> length_chunks_;  // their lengths, four bytes each
  std::size_t size_ = 0;
  std::size_t entry_count_ = 0;
};

// Walks the lines in order; each line is a view into the stored bytes, valid
// until the `DataLines` is changed or destroyed.
class DataLines::const_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = std::string_view;

  const_iterator() = default;

  std::string_view operator*() const { return lines_->line_at(extent_, offset_, chunk_, slot_); }
  const_iterator& operator++();
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const const_iterator& other) const { return index_ == other.index_; }

 private:
  friend class DataLines;
  const_iterator(const DataLines* lines, std::size_t index) : lines_(lines), index_(index) {}

  const DataLines* lines_ = nullptr;
  std::size_t extent_ = 0;
  std::size_t offset_ = 0;  // where the line starts in its extent
  std::size_t chunk_ = 0;   // where its length is
  std::size_t slot_ = 0;
  std::size_t index_ = 0;
};

}  // namespace common::formats::agenda
