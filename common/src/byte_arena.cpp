#include "common/byte_arena.hpp"

#include <cstring>

namespace common {

char* ByteArena::allocate(std::size_t size) {
  if (!blocks_.empty() && blocks_.back().size() - used_ >= size) {
    char* room = blocks_.back().data() + used_;
    used_ += size;
    return room;
  }
  const std::size_t block_size = (size + kBlockSize - 1) / kBlockSize * kBlockSize;
  blocks_.push_back(platform::PageMemory::allocate(block_size > 0 ? block_size : kBlockSize));
  used_ = size;
  return blocks_.back().data();
}

std::string_view ByteArena::copy(std::string_view bytes) {
  char* room = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(room, bytes.data(), bytes.size());
  return {room, bytes.size()};
}

void ByteArena::truncate(Mark mark) {
  blocks_.resize(mark.blocks);
  used_ = mark.used;
}

}  // namespace common
