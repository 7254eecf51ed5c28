// Memory straight from the system on POSIX: anonymous mappings, aligned to
// and backed by large pages where the block is a multiple of their size.
#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

#include "common/platform/platform.hpp"

namespace common::platform {

PageMemory PageMemory::allocate(std::size_t size) {
  if (size == 0) return {};
  const bool large = size % kLargePageSize == 0;
  // A large block is mapped with room to align it, and the rest given back.
  const std::size_t mapped = large ? size + kLargePageSize : size;
  void* mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  if (!large) return PageMemory(static_cast<char*>(mapping), size);
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (start + kLargePageSize - 1) & ~(kLargePageSize - 1);
  if (aligned > start) ::munmap(mapping, aligned - start);
  const std::uintptr_t tail = aligned + size;
  if (start + mapped > tail) ::munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  char* bytes = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only a hint: without large pages the block works the same.
  static_cast<void>(::madvise(bytes, size, MADV_HUGEPAGE));
#endif
  return PageMemory(bytes, size);
}

PageMemory& PageMemory::operator=(PageMemory&& other) noexcept {
  if (this != &other) {
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageMemory::~PageMemory() {
  if (bytes_ != nullptr) ::munmap(bytes_, size_);
}

}  // namespace common::platform
