// Memory straight from the system on Windows: pages committed by
// VirtualAlloc, given back by VirtualFree.
#include <new>
#include <utility>

#include "platform/windows/windows_internal.hpp"

namespace common::platform {

PageMemory PageMemory::allocate(std::size_t size) {
  if (size == 0) return {};
  // Committed memory reads as zeros. Large pages would need a privilege that
  // users do not have, so these are normal pages.
  void* bytes = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (bytes == nullptr) throw std::bad_alloc();
  return PageMemory(static_cast<char*>(bytes), size);
}

PageMemory& PageMemory::operator=(PageMemory&& other) noexcept {
  if (this != &other) {
    if (bytes_ != nullptr) ::VirtualFree(bytes_, 0, MEM_RELEASE);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageMemory::~PageMemory() {
  if (bytes_ != nullptr) ::VirtualFree(bytes_, 0, MEM_RELEASE);
}

}  // namespace common::platform
