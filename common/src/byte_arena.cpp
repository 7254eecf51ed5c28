/*
 * Hands out byte ranges from the end of the newest block and starts another block when the request
 * does not fit. Blocks of the standard size come from a `BlockPool` if one is set and has any
 * ready, else straight from the platform. `Storage` rolls its arena and its kept strings back
 * together.
 */
#include "common/byte_arena.hpp"

#include <algorithm>
#include <cstring>

namespace common {

char* ByteArena::allocate(std::size_t size) {
  if (!blocks_.empty() && blocks_.back().size() - used_ >= size) {
    char* room = blocks_.back().data() + used_;
    used_ += size;
    return room;
  }
  // Rounds up to whole blocks: one byte over `kBlockSize` takes two. A zero size would give zero,
  // hence the fallback below.
  const std::size_t block_size = (size + kBlockSize - 1) / kBlockSize * kBlockSize;
  blocks_.push_back(new_block(block_size > 0 ? block_size : kBlockSize));
  used_ = size;
  return blocks_.back().data();
}

platform::PageMemory ByteArena::new_block(std::size_t size) {
  if (pool_ != nullptr && size == kBlockSize) {
    if (auto ready = pool_->take(); ready.data() != nullptr) return ready;
  }
  return platform::PageMemory::allocate(size);
}

void BlockPool::fill(std::size_t upcoming) {
  const std::size_t wanted =
      std::min(kMaxReady, (upcoming + ByteArena::kBlockSize - 1) / ByteArena::kBlockSize + 1);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ready_.size() >= wanted) return;
    }
    // Allocated and touched without the lock, so `take` need not wait for the page writes.
    auto block = platform::PageMemory::allocate(ByteArena::kBlockSize);
    // One write per page puts it in place; it holds a zero already.
    constexpr std::size_t kPageSize = 4096;
    volatile char* bytes = block.data();
    for (std::size_t offset = 0; offset < block.size(); offset += kPageSize)
      bytes[offset] = 0;
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(block));
  }
}

platform::PageMemory BlockPool::take() {
  std::lock_guard lock(mutex_);
  if (ready_.empty()) return {};
  auto block = std::move(ready_.back());
  ready_.pop_back();
  return block;
}

std::string_view ByteArena::copy(std::string_view bytes) {
  char* room = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(room, bytes.data(), bytes.size());
  return {room, bytes.size()};
}

// `mark.used` counts within the last block that stays; views of bytes handed out after the mark
// become invalid.
void ByteArena::truncate(Mark mark) {
  blocks_.resize(mark.blocks);
  used_ = mark.used;
}

std::string_view Storage::keep(std::string&& buffer) {
  return kept_.emplace_back(std::move(buffer));
}

void Storage::roll_back(Mark mark) {
  arena_.truncate(mark.arena);
  kept_.resize(mark.kept);
}

}  // namespace common
