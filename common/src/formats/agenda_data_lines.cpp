#include "common/formats/agenda_data_lines.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "common/formats/converter.hpp"

namespace common::formats::agenda {

namespace detail {

// One mapping of memory that lines are stored in. Slabs are mapped whole and
// unmapped whole. A shared slab is aligned to 2 MiB and asks for huge pages
// where the system grants them on request: a group map holds the whole
// input, and touching it page by page would cost a fault per 4 KiB.
class Slab {
 public:
  static constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;

  enum class Pages { Huge, Normal };

  Slab(std::size_t size, Pages pages);
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  ~Slab() { ::munmap(bytes_, size_); }

  char* data() const { return static_cast<char*>(bytes_); }

 private:
  void* bytes_ = nullptr;
  std::size_t size_ = 0;
};

Slab::Slab(std::size_t size, Pages pages) : size_(size) {
  const std::size_t alignment = pages == Pages::Huge ? kHugePageSize : 1;
  const std::size_t mapped = size + (alignment > 1 ? alignment : 0);
  void* mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  if (alignment == 1) {
    bytes_ = mapping;
    return;
  }
  // Keep the aligned part of the larger mapping and give back the rest.
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
  if (aligned > start) ::munmap(mapping, aligned - start);
  const std::uintptr_t tail = aligned + size;
  if (start + mapped > tail) ::munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  bytes_ = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the slab works the same.
  static_cast<void>(::madvise(bytes_, size_, MADV_HUGEPAGE));
#endif
}

}  // namespace detail

namespace {

using detail::Slab;

constexpr std::string_view kLineEnd = "\r\n";

// A line larger than this gets a slab of its own, so that a shared slab
// never leaves more than a sixteenth of itself unused.
constexpr std::size_t kLargestSharedLine = Slab::kHugePageSize / 16;

// Slabs made and touched ahead of need by `DataLines::stock_slabs`, so that
// the kernel has put their pages in place (and zeroed them) before a line is
// copied in. Taken in turn by any thread whose slab is full.
class SlabStock {
 public:
  static constexpr std::size_t kReady = 2;

  void fill() {
    {
      std::lock_guard lock(mutex_);
      if (ready_.size() >= kReady) return;
    }
    auto slab = std::make_shared<const Slab>(Slab::kHugePageSize, Slab::Pages::Huge);
    touch(*slab);
    std::lock_guard lock(mutex_);
    if (ready_.size() < kReady) ready_.push_back(std::move(slab));
  }

  std::shared_ptr<const Slab> take() {
    std::lock_guard lock(mutex_);
    if (ready_.empty()) return nullptr;
    auto slab = std::move(ready_.back());
    ready_.pop_back();
    return slab;
  }

 private:
  // Writes one byte of each page: a zero, as the page holds already.
  static void touch(const Slab& slab) {
    constexpr std::size_t kPageSize = 4096;
    volatile char* bytes = slab.data();
    for (std::size_t offset = 0; offset < Slab::kHugePageSize; offset += kPageSize)
      bytes[offset] = 0;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<const Slab>> ready_;
};

SlabStock& slab_stock() {
  static SlabStock stock;
  return stock;
}

// The slab that this thread's groups store their lines in at present.
struct CurrentSlab {
  std::shared_ptr<const Slab> slab;
  std::size_t used = Slab::kHugePageSize;  // no slab yet: full
};

thread_local CurrentSlab current_slab;

// Room for `size` bytes at a multiple of `alignment` in the current slab;
// a fresh slab first when it is full.
char* shared_room(std::size_t size, std::size_t alignment) {
  CurrentSlab& current = current_slab;
  std::size_t start = (current.used + alignment - 1) / alignment * alignment;
  if (start > Slab::kHugePageSize || Slab::kHugePageSize - start < size) {
    current.slab = slab_stock().take();
    if (!current.slab) {
      current.slab = std::make_shared<const Slab>(Slab::kHugePageSize, Slab::Pages::Huge);
    }
    start = 0;
  }
  current.used = start + size;
  return current.slab->data() + start;
}

}  // namespace

void DataLines::stock_slabs() {
  slab_stock().fill();
}

DataLines::DataLines(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines)
    push_back(line);
}

DataLines::DataLines(const DataLines& other) {
  for (std::string_view line : other)
    push_back(line);
}

DataLines& DataLines::operator=(const DataLines& other) {
  if (this != &other) *this = DataLines(other);
  return *this;
}

DataLines::~DataLines() = default;

void DataLines::push_back(std::string_view line) {
  const std::size_t size = line.size() + kLineEnd.size();
  char* out = nullptr;
  if (size > kLargestSharedLine) {
    auto slab = std::make_shared<const Slab>(size, Slab::Pages::Normal);
    out = slab->data();
    extents_.push_back(Extent{std::move(slab), out, size});
  } else {
    out = shared_room(size, 1);
    // A line right after the last extent in its slab extends it: the lines
    // of one file make one extent.
    const auto& slab = current_slab.slab;
    if (!extents_.empty() && extents_.back().slab == slab &&
        extents_.back().bytes + extents_.back().size == out) {
      extents_.back().size += size;
    } else {
      extents_.push_back(Extent{slab, out, size});
    }
  }
  std::memcpy(out, line.data(), line.size());
  std::memcpy(out + line.size(), kLineEnd.data(), kLineEnd.size());
  // A line of kExtentLength bytes or more has a slab, and so an extent, of
  // its own: its length is the extent's.
  append_length(line.size());
  entry_count_ += count_text_entries(line);
}

void DataLines::append_length(std::size_t length) {
  constexpr std::size_t kSlotSize = sizeof(std::uint32_t);
  if (length_chunks_.empty() ||
      length_chunks_.back().size == chunk_capacity(length_chunks_.size() - 1) * kSlotSize) {
    const std::size_t capacity = chunk_capacity(length_chunks_.size()) * kSlotSize;
    char* room = shared_room(capacity, alignof(std::uint32_t));
    length_chunks_.push_back(Extent{current_slab.slab, room, 0});
  }
  Extent& chunk = length_chunks_.back();
  const auto stored = length < kExtentLength ? static_cast<std::uint32_t>(length) : kExtentLength;
  std::memcpy(chunk.bytes + chunk.size, &stored, kSlotSize);
  chunk.size += kSlotSize;
  ++size_;
}

std::string_view DataLines::line_at(std::size_t extent, std::size_t offset, std::size_t chunk,
                                    std::size_t slot) const {
  std::uint32_t length;
  std::memcpy(&length, length_chunks_[chunk].bytes + slot * sizeof length, sizeof length);
  const Extent& stored = extents_[extent];
  if (length == kExtentLength) return std::string_view(stored.bytes, stored.size - kLineEnd.size());
  return std::string_view(stored.bytes + offset, length);
}

DataLines::const_iterator DataLines::begin() const {
  return const_iterator(this, 0);
}

DataLines::const_iterator DataLines::end() const {
  return const_iterator(this, size());
}

DataLines::const_iterator& DataLines::const_iterator::operator++() {
  offset_ += (**this).size() + kLineEnd.size();
  if (offset_ == lines_->extents_[extent_].size) {
    ++extent_;
    offset_ = 0;
  }
  if (++slot_ == chunk_capacity(chunk_)) {
    ++chunk_;
    slot_ = 0;
  }
  ++index_;
  return *this;
}

std::vector<std::string_view> DataLines::extents() const {
  std::vector<std::string_view> views;
  views.reserve(extents_.size());
  for (const Extent& extent : extents_)
    views.emplace_back(extent.bytes, extent.size);
  return views;
}

bool DataLines::operator==(const DataLines& other) const {
  return size() == other.size() && std::ranges::equal(*this, other);
}

}  // namespace common::formats::agenda
