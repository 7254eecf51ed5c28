#include "common/byte_arena.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using common::BlockPool;
using common::ByteArena;

// Pieces of every size up to a few blocks, each a different byte, so that a
// piece overwritten by another shows.
std::vector<std::string> pieces() {
  std::vector<std::string> made;
  for (std::size_t size : {0, 1, 7, 4096, 100000, 2 * 1024 * 1024 - 3, 2 * 1024 * 1024,
                           5 * 1024 * 1024 + 11, 3, 300000}) {
    made.emplace_back(size, static_cast<char>('a' + made.size()));
  }
  return made;
}

TEST(ByteArena, StoredBytesStayWhereTheyAreWhateverFollows) {
  ByteArena arena;
  const auto originals = pieces();
  std::vector<std::string_view> stored;
  for (int round = 0; round < 3; ++round) {
    for (const auto& piece : originals)
      stored.push_back(arena.copy(piece));
  }
  for (std::size_t i = 0; i < stored.size(); ++i)
    EXPECT_EQ(stored[i], originals[i % originals.size()]) << i;
}

TEST(ByteArena, TruncateForgetsWhatCameAfterTheMarkAndGoesOnRightThere) {
  ByteArena arena;
  const std::string_view kept = arena.copy("kept");
  const ByteArena::Mark mark = arena.mark();
  for (const auto& piece : pieces())
    arena.copy(piece);  // several blocks, all given back below
  arena.truncate(mark);
  const std::string_view next = arena.copy("next");
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(next.data(), kept.data() + kept.size());
  EXPECT_EQ(std::string_view(kept.data(), 8), "keptnext");
}

TEST(ByteArena, TakesItsBlocksFromThePoolWhileItHasReadyOnes) {
  BlockPool pool;
  std::thread reader([&] { pool.fill(3 * ByteArena::kBlockSize); });  // as the reading thread does
  reader.join();
  {
    ByteArena arena(&pool);
    EXPECT_EQ(arena.copy("first block"), "first block");
  }
  // Of the blocks made ready, the arena took one.
  std::size_t left = 0;
  while (pool.take().data() != nullptr)
    ++left;
  EXPECT_EQ(left, 3u);  // of four: three for the bytes to come, one more
}

// The reading thread makes blocks ready while the parsing thread fills the
// arena from them: every byte stays what was stored (and ThreadSanitizer
// watches the hand-over).
TEST(ByteArena, BlocksMadeReadyOnAnotherThreadServeTheArena) {
  BlockPool pool;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      pool.fill(ByteArena::kBlockSize);
      std::this_thread::yield();
    }
  });
  ByteArena arena(&pool);
  std::vector<std::string_view> stored;
  for (int i = 0; i < 64; ++i)
    stored.push_back(arena.copy(std::string(512 * 1024, static_cast<char>('a' + i % 26))));
  done.store(true);
  reader.join();
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(stored[i], std::string(512 * 1024, static_cast<char>('a' + i % 26))) << i;
}

}  // namespace
