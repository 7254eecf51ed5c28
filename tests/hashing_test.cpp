// The keyed hashes: SipHash-1-3 and the group maps' hash built on it, and the
// hash of a file's bytes by which copies are known.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/content_hash.hpp"
#include "common/siphash.hpp"
#include "common/text.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include "run_program.hpp"
#endif

namespace {

using common::ContentHash;
using common::ContentHasher;
using common::KeyedHash;
using common::SipHasher;
using velmar::testing::TempDir;

struct Header {
  std::string name;
  bool operator==(const Header&) const = default;
  void hash_into(SipHasher& hasher) const { hasher.write(name); }
};

// ---------------------------------------------------------------------------
// Hashing

TEST(SipHasher, MatchesSipHash13OverLengthPrefixedWrites) {
  // Reference values computed independently for SipHash-1-3 with the key
  // bytes 00..0f over the little-endian 64-bit length of each write followed
  // by its bytes.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(SipHasher(k0, k1).finish(), 0xabac0158050fc4dcULL);  // the published empty-input value

  SipHasher empty(k0, k1);
  empty.write("");
  EXPECT_EQ(empty.finish(), 0x5cb96f6ba2a4fcfcULL);

  SipHasher two(k0, k1);
  two.write("048274");
  two.write("11_2023");
  EXPECT_EQ(two.finish(), 0x708d27379c3ba759ULL);

  std::string bytes(20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i);
  SipHasher long_write(k0, k1);
  long_write.write(bytes);
  EXPECT_EQ(long_write.finish(), 0x468c12b3b0015c51ULL);
}

TEST(SipHasher, WritesAreDelimited) {
  const auto hash = [](std::vector<std::string_view> parts) {
    SipHasher hasher(1, 2);
    for (const auto part : parts)
      hasher.write(part);
    return hasher.finish();
  };
  EXPECT_NE(hash({"ab", "c"}), hash({"a", "bc"}));
  EXPECT_NE(hash({"x", ""}), hash({"", "x"}));
  EXPECT_NE(hash({"abc"}), hash({"abc", ""}));
}

TEST(KeyedHash, EveryHashObjectHasFreshKeys) {
  const Header header{"048274"};
  const KeyedHash<Header> first, second;
  EXPECT_EQ(first(header), first(Header{"048274"}));
  EXPECT_NE(first(header), second(header));

  std::unordered_map<Header, int, KeyedHash<Header>> map_a, map_b;
  EXPECT_NE(map_a.hash_function()(header), map_b.hash_function()(header));
}

TEST(KeyedHash, KeysDifferFromProcessToProcess) {
#ifdef _WIN32
  GTEST_SKIP() << "starts itself again as a child process, the POSIX way";
#else
  if (std::getenv("VELMAR_PRINT_HASH") != nullptr) {
    std::printf("hash=%zu\n", KeyedHash<Header>()(Header{"048274"}));
    return;
  }
  const TempDir dir;
  const velmar::testing::RunOptions options{
      {"--gtest_filter=KeyedHash.KeysDifferFromProcessToProcess"},
      [] { ::setenv("VELMAR_PRINT_HASH", "1", 1); }};
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::set<std::string> hashes;
  for (int run = 0; run < 2; ++run) {
    const auto result = velmar::testing::run_program(self, dir.path(), options);
    std::smatch match;
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    ASSERT_TRUE(std::regex_search(result.out, match, std::regex(R"(hash=(\d+))"))) << result.out;
    hashes.insert(match[1]);
  }
  EXPECT_EQ(hashes.size(), 2u);
#endif
}

// ---------------------------------------------------------------------------
// Content hash

// Both ways of hashing a block hold every property; the processor may have
// only the portable one.
constexpr ContentHasher::Kernel kKernels[] = {ContentHasher::Kernel::Fastest,
                                              ContentHasher::Kernel::Portable};

ContentHash hash_of(std::string_view bytes,
                    ContentHasher::Kernel kernel = ContentHasher::Kernel::Fastest) {
  ContentHasher hasher(kernel);
  hasher.update(bytes);
  return hasher.finish();
}

// Bytes of `size` that look like an export, so that blocks and their tails
// hold ordinary text.
std::string export_bytes(std::size_t size) {
  std::string bytes;
  while (bytes.size() < size)
    bytes += "4711;Urlaub;01.11.2023;8,0;genehmigt durch Frau M\xC3\xBCller\r\n";
  bytes.resize(size);
  return bytes;
}

TEST(ContentHasher, PiecesOfAnyLengthGiveTheHashOfTheWhole) {
  for (const ContentHasher::Kernel kernel : kKernels) {
    for (const std::size_t size : {0UL, 1UL, 15UL, 16UL, 17UL, 1023UL, 1024UL, 1025UL, 5000UL}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, kernel " << static_cast<int>(kernel));
      const std::string bytes = export_bytes(size);
      const ContentHash whole = hash_of(bytes, kernel);
      for (const std::size_t piece : {1UL, 7UL, 16UL, 1000UL, 1024UL, 3000UL}) {
        ContentHasher hasher(kernel);
        for (std::size_t at = 0; at < bytes.size(); at += piece)
          hasher.update(std::string_view(bytes).substr(at, piece));
        EXPECT_EQ(hasher.finish(), whole) << "in pieces of " << piece;
      }
    }
  }
}

// Every byte counts wherever it stands: in a whole block, in the tail, as a
// zero that the tail's padding would otherwise hide, and at the end.
TEST(ContentHasher, FilesThatDifferInOneByteOrInLengthDiffer) {
  for (const ContentHasher::Kernel kernel : kKernels) {
    for (const std::size_t size : {1UL, 16UL, 1000UL, 1024UL, 2048UL, 3001UL}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, kernel " << static_cast<int>(kernel));
      const std::string bytes = export_bytes(size);
      const ContentHash original = hash_of(bytes, kernel);
      for (std::size_t at = 0; at < size; at += std::max<std::size_t>(1, size / 37)) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_NE(hash_of(changed, kernel), original) << "byte " << at;
      }
      EXPECT_NE(hash_of(bytes + '\0', kernel), original);
      EXPECT_NE(hash_of(bytes.substr(0, size - 1), kernel), original);
    }
    // Two blocks swapped are other bytes.
    const std::string a = export_bytes(1024);
    const std::string b(1024, 'x');
    EXPECT_NE(hash_of(a + b, kernel), hash_of(b + a, kernel));
  }
}

TEST(ContentHasher, TheSameBytesGiveTheSameHashInOneProcess) {
  for (const ContentHasher::Kernel kernel : kKernels) {
    const std::string bytes = export_bytes(4000);
    EXPECT_EQ(hash_of(bytes, kernel), hash_of(std::string(bytes), kernel));
    // The halves of the hash are not one another.
    const ContentHash hash = hash_of(bytes, kernel);
    EXPECT_NE(hash.low, hash.high);
  }
}

// A change that some keys cancel out: one word of a block raised and
// another lowered by as much, where the words they are multiplied with are
// equal. Keys that follow from one another (each the one before plus one)
// gave every such pair of files one hash; keys drawn on their own do not.
TEST(ContentHasher, WordsRaisedAndLoweredAlikeStillDiffer) {
  std::string block;
  while (block.size() < ContentHasher::kBlockSize)
    block += "1001;Urlaub;8,0;";  // 16 bytes: every step of the kernels alike
  const auto add = [](std::string& bytes, std::size_t at, std::size_t width, std::int64_t delta) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, width);
    word += static_cast<std::uint64_t>(delta);
    std::memcpy(bytes.data() + at, &word, width);
  };
  for (const ContentHasher::Kernel kernel : kKernels) {
    const ContentHash original = hash_of(block, kernel);
    for (const std::size_t width : {4UL, 8UL}) {  // the words of both kernels
      for (const std::size_t step : {1UL, 2UL, 5UL, 30UL}) {
        for (const std::int64_t delta : {1L, 2L, 1000L}) {
          std::string changed = block;
          add(changed, 0, width, delta);
          add(changed, 16 * step, width, -delta);
          EXPECT_NE(hash_of(changed, kernel), original)
              << "kernel " << static_cast<int>(kernel) << ", " << width << "-byte words " << step
              << " steps apart, by " << delta;
        }
      }
    }
  }
}

// The one pass that hashes and checks UTF-8 says what `text::is_valid_utf8`
// says of each piece, and gives the hash of `update` for every file it finds
// UTF-8: on sequences of every length, ill-formed ones, ones cut off at a
// piece's end, and sequences across the steps and blocks of the hash.
TEST(ContentHasher, TheCheckingPassAgreesWithTheUtf8CheckAndTheHash) {
  const std::string_view parts[] = {"4711;Urlaub;", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                    "\r\n", "a",
                                    // ill-formed: a lone continuation, an overlong, a surrogate, a
                                    // cut sequence, a byte that never begins one
                                    "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xFF"};
  std::mt19937 random(20270104);
  for (int round = 0; round < 3000; ++round) {
    const bool ill_formed_allowed = round % 3 == 0;
    const ContentHasher::Kernel kernel = kKernels[round % 2];
    std::string bytes;
    const std::size_t size = random() % 4000;
    while (bytes.size() < size) {
      std::size_t part = random() % (ill_formed_allowed ? std::size(parts) : 6);
      // Mostly ASCII, as in an export.
      if (random() % 4 != 0) part = 0;
      bytes += parts[part];
    }
    // Cut anywhere, also inside a sequence.
    if (round % 5 == 0 && !bytes.empty()) bytes.resize(random() % bytes.size());
    SCOPED_TRACE(round);
    // Pieces of any lengths, each checked as a whole.
    ContentHasher checking(kernel);
    ContentHasher plain(kernel);
    std::size_t at = 0;
    bool all_valid = true;
    while (at < bytes.size()) {
      const std::size_t length = std::min<std::size_t>(bytes.size() - at, 1 + random() % 3000);
      const std::string_view piece = std::string_view(bytes).substr(at, length);
      const bool valid = common::text::is_valid_utf8(piece);
      ASSERT_EQ(checking.update_checking_utf8(piece), valid) << "piece at " << at;
      plain.update(piece);
      all_valid = all_valid && valid;
      at += length;
    }
    if (all_valid) {
      EXPECT_EQ(checking.finish(), plain.finish());
    }
  }
}

}  // namespace
