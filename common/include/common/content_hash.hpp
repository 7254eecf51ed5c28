// The keyed 128-bit hash of a file's bytes, computed as the file is read, by
// which the driver knows a copy of a file taken earlier in the run without
// ever reading either file again.
//
// Two different files of one size agree by chance with a probability of
// about 2^-128 per 1 KiB block they differ in: each block is hashed by two
// NH sums (64-bit words, added to a random key and multiplied in pairs; each
// is 2^-64-almost-universal) with independent random keys, or, where the
// processor has AVX2, by four such sums over 32-bit words (each
// 2^-32-almost-universal), and the blocks' sums are chained through two
// SipHash-1-3 states with random keys of their own. The keys are drawn once per process, so no file
// can be made to agree with another on purpose, and no hash is kept beyond the run.
//
// A hasher is used from one thread; the keys it shares are read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/siphash.hpp"

namespace common {

struct ContentHash {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const ContentHash&) const = default;
};

class ContentHasher {
 public:
  static constexpr std::size_t kBlockSize = 1024;

  // How blocks are hashed: the fastest way the processor has (four NH sums
  // over 32-bit words with AVX2, the same bound in half the instructions),
  // or the portable one every processor has. Hashes are compared only
  // between hashers of one kind; the reader's are all `Fastest`.
  enum class Kernel { Fastest, Portable };

  explicit ContentHasher(Kernel kernel = Kernel::Fastest);

  // Takes the next bytes of the file; pieces of any length, in order.
  void update(std::string_view bytes);
  // The same, and whether `bytes` are UTF-8 as a whole
  // (`text::is_valid_utf8`). After bytes that are not, the hash is of no use.
  bool update_checking_utf8(std::string_view bytes);
  // The hash of all bytes taken so far (the hasher can take more after it).
  ContentHash finish() const;

 private:
  bool update(std::string_view bytes, bool check_utf8);
  void hash_blocks(const unsigned char* data, std::size_t blocks);
  void chain_wide(const std::uint64_t (&sums)[4]);
  // With the wide kernel: hashes `blocks` blocks of `bytes` from `at` and
  // checks their UTF-8 from `checked` on, which it moves to where the check
  // ended; false at the first ill-formed sequence.
  bool hash_blocks_checking_utf8(std::string_view bytes, std::size_t at, std::size_t blocks,
                                 std::size_t& checked);

  bool wide_;  // the AVX2 kernel
  SipHasher low_;
  SipHasher high_;
  std::uint64_t length_ = 0;
  std::size_t pending_length_ = 0;                 // bytes of an unfinished block
  std::array<unsigned char, kBlockSize> pending_;  // the first `pending_length_` bytes
};

}  // namespace common
