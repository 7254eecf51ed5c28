// Append-only storage for the bytes a converter keeps until it writes them.
//
// A group map holds what it keeps of every input until the end of the run.
// Stored one allocation per line or section, that costs an allocation and,
// for a large input, a page fault per 4 KiB; here the bytes go one after the
// other into blocks of 2 MiB from `platform::PageMemory` (large pages where
// the system grants them). Bytes once stored never move, so views of them
// stay valid as long as the arena. The bytes stored last can be taken back
// (`truncate`), so a file that turns out unusable after some of it was
// stored leaves nothing behind.
//
// Movable, not copyable: views into it may be held by its owner only. Used
// from one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/platform.hpp"

namespace common {

// Blocks for a `ByteArena`, made ready on another thread than the one that
// fills the arena. The kernel hands out fresh memory page by page, clearing
// each page at its first touch; on a folder of exports that clearing is a
// fifth of the parsing thread's time (bench/README.md). The reading thread,
// which mostly waits for the kernel, clears the next blocks while the parsing
// thread stores into the current one. Safe to use from any thread.
class BlockPool {
 public:
  // Blocks kept ready at most: 16 MiB, as much as the reading thread reads
  // ahead.
  static constexpr std::size_t kMaxReady = 8;

  // Makes blocks ready, their pages in place, until there are enough for
  // `upcoming` more bytes and one block more (at most `kMaxReady`).
  void fill(std::size_t upcoming);
  // A ready block, or an empty one when none is ready.
  platform::PageMemory take();

 private:
  std::mutex mutex_;
  std::vector<platform::PageMemory> ready_;
};

class ByteArena {
 public:
  static constexpr std::size_t kBlockSize = platform::PageMemory::kLargePageSize;

  // A point to `truncate` to.
  struct Mark {
    std::size_t blocks = 0;
    std::size_t used = 0;
  };

  // Blocks come from `pool` while it has ready ones, if it is given; it
  // must outlive the arena.
  explicit ByteArena(BlockPool* pool = nullptr) : pool_(pool) {}
  ByteArena(ByteArena&&) noexcept = default;
  ByteArena& operator=(ByteArena&&) noexcept = default;

  // Room for `size` bytes right after the bytes stored last, or at the start
  // of a new block when the current one is too full (a block of its own, of
  // whole large pages, for more than a block). Throws `std::bad_alloc`.
  char* allocate(std::size_t size);
  // Stores a copy of `bytes` and returns it.
  std::string_view copy(std::string_view bytes);

  Mark mark() const { return {blocks_.size(), used_}; }
  // Forgets everything stored after `mark`, giving back blocks begun after it.
  void truncate(Mark mark);
  // Forgets the `size` bytes `allocate` gave last (a block begun for them
  // stays, empty).
  void give_back_last(std::size_t size) { used_ -= size; }

 private:
  platform::PageMemory new_block(std::size_t size);

  BlockPool* pool_ = nullptr;
  std::vector<platform::PageMemory> blocks_;
  std::size_t used_ = 0;  // in the last block
};

// Everything a converter keeps of its inputs until it writes them: the bytes
// stored in its arena, and the buffers of large inputs taken over as they
// were read (a copy would hold such a file twice, and leave much of a block
// unused behind it). What was stored since a `Mark` can be given back as a
// whole, so a file rejected after some of it was stored leaves nothing.
// Neither copyable nor movable: the arena refers to the pool.
class Storage {
 public:
  struct Mark {
    ByteArena::Mark arena;
    std::size_t kept = 0;
  };

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // See `ByteArena::allocate` and `ByteArena::copy`.
  char* allocate(std::size_t size) { return arena_.allocate(size); }
  std::string_view copy(std::string_view bytes) { return arena_.copy(bytes); }
  // See `ByteArena::give_back_last`.
  void give_back_last(std::size_t size) { arena_.give_back_last(size); }
  // Takes `buffer` over as it is and returns its bytes, which stay where
  // they are for as long as the storage.
  std::string_view keep(std::string&& buffer);

  Mark mark() const { return {arena_.mark(), kept_.size()}; }
  // Forgets everything stored or kept after `mark`.
  void roll_back(Mark mark);

  // The pool the arena takes its blocks from, for the reading thread to fill.
  BlockPool& pool() { return pool_; }

 private:
  BlockPool pool_;
  ByteArena arena_{&pool_};
  std::deque<std::string> kept_;  // a deque: its strings never move
};

}  // namespace common
