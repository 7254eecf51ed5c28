#include "common/content_hash.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <random>

#include "common/text.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELMAR_WIDE_KERNEL 1
#endif

namespace common {

namespace {

__extension__ typedef unsigned __int128 Product;

constexpr std::size_t kBlockWords = ContentHasher::kBlockSize / 8;
// The 32-bit words of a block, for the four NH lanes of the wide kernel.
constexpr std::size_t kBlockHalfWords = ContentHasher::kBlockSize / 4;

// Random words for the keys, each drawn on its own: SipHash, a
// pseudorandom function, of its index under a key from the system's random
// source. (Keys that follow from one another would let two files that
// differ in a pattern of the keys' agree on every NH sum: a correction
// export, one day an hour less and the next an hour more, would be a copy.)
class KeyWords {
 public:
  KeyWords() {
    std::random_device device;
    const auto draw = [&] { return (std::uint64_t{device()} << 32) | device(); };
    seed_[0] = draw();
    seed_[1] = draw();
  }
  std::uint64_t next() {
    SipHasher hasher(seed_[0], seed_[1]);
    hasher.write_word(index_++);
    return hasher.finish();
  }

 private:
  std::uint64_t seed_[2];
  std::uint64_t index_ = 0;
};

// The keys of the process: two NH keys of a block's words each, four of its
// 32-bit words each for the wide kernel, and the keys of the two SipHash
// states. Drawn on first use, then only read.
struct Keys {
  std::array<std::uint64_t, kBlockWords> nh_low;
  std::array<std::uint64_t, kBlockWords> nh_high;
  std::array<std::uint32_t, 4 * kBlockHalfWords> nh_lanes;  // lane after lane
  std::uint64_t sip_low[2];
  std::uint64_t sip_high[2];

  Keys() {
    KeyWords words;
    for (std::uint64_t& word : nh_low)
      word = words.next();
    for (std::uint64_t& word : nh_high)
      word = words.next();
    for (std::uint32_t& word : nh_lanes)
      word = static_cast<std::uint32_t>(words.next());
    for (std::uint64_t* key : {sip_low, sip_high}) {
      key[0] = words.next();
      key[1] = words.next();
    }
  }
};

const Keys& keys() {
  static const Keys keys;
  return keys;
}

std::uint64_t load_word(const unsigned char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;  // the byte order of the machine: the hash is never stored
}

// The two NH sums of `words` words (an even number) at `data`.
void nh_sums(const unsigned char* data, std::size_t words, Product& low, Product& high) {
  const Keys& k = keys();
  low = 0;
  high = 0;
  for (std::size_t i = 0; i < words; i += 2) {
    const std::uint64_t m0 = load_word(data + 8 * i);
    const std::uint64_t m1 = load_word(data + 8 * i + 8);
    low += static_cast<Product>(m0 + k.nh_low[i]) * (m1 + k.nh_low[i + 1]);
    high += static_cast<Product>(m0 + k.nh_high[i]) * (m1 + k.nh_high[i + 1]);
  }
}

// Checks the sequences that begin at the bytes marked in `marked` (bit i
// for the byte at `offset + i`, those above 0x7F) from `checked` on, and
// moves `checked` past them. A two-byte sequence, a German letter, is checked
// in place; anything else is decoded.
[[gnu::always_inline]] inline bool check_marked_bytes(std::string_view bytes, std::size_t offset,
                                                      std::uint32_t marked, std::size_t& checked) {
  while (marked != 0) {
    const std::size_t at = offset + static_cast<std::size_t>(std::countr_zero(marked));
    marked &= marked - 1;
    if (at < checked) continue;  // the rest of a sequence checked already
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead >= 0xC2 && lead <= 0xDF && at + 1 < bytes.size() &&
        (static_cast<unsigned char>(bytes[at + 1]) & 0xC0) == 0x80) {
      checked = at + 2;
      continue;
    }
    const auto through = text::valid_utf8_through(bytes, at, at + 1);
    if (!through) return false;
    checked = *through;
  }
  return true;
}

#ifdef VELMAR_WIDE_KERNEL

// Whether the processor has AVX2; asked once. Where it has, a block is
// hashed by four NH sums over 32-bit words (each 2^-32-almost-universal,
// with independent keys) instead of two over 64-bit words: the same bound,
// half the instructions.
bool wide() {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2;
}

// The four NH sums of the block at `data`, 32 bytes at a time; with
// `check`, also checks the UTF-8 of `bytes` (of which the block is the part
// from `start`) from `checked` on, and false at the first ill-formed
// sequence.
template <bool check>
[[gnu::target("avx2")]] bool wide_sums(std::string_view bytes, std::size_t start,
                                       std::uint64_t (&sums)[4], std::size_t& checked) {
  const auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t* key = keys().nh_lanes.data();
  __m256i lanes[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
  for (std::size_t chunk = 0; chunk < ContentHasher::kBlockSize / 32; ++chunk) {
    const std::size_t offset = start + 32 * chunk;
    const __m256i message = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + offset));
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const __m256i added = _mm256_add_epi32(
          message, _mm256_loadu_si256(
                       reinterpret_cast<const __m256i*>(key + lane * kBlockHalfWords + 8 * chunk)));
      // Each word times its neighbour: the low halves of each 64 bits of
      // `added` and of `added` with its neighbours swapped.
      const __m256i swapped = _mm256_shuffle_epi32(added, 0xB1);
      lanes[lane] = _mm256_add_epi64(lanes[lane], _mm256_mul_epu32(added, swapped));
    }
    if constexpr (check) {
      const auto marked = static_cast<std::uint32_t>(_mm256_movemask_epi8(message));
      if (marked != 0 && !check_marked_bytes(bytes, offset, marked, checked)) return false;
      // Every byte of these 32 is ASCII or part of a checked sequence.
      checked = std::max(checked, offset + 32);
    }
  }
  for (std::size_t lane = 0; lane < 4; ++lane) {
    alignas(32) std::uint64_t parts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), lanes[lane]);
    sums[lane] = parts[0] + parts[1] + parts[2] + parts[3];
  }
  return true;
}

#else

bool wide() {
  return false;
}

template <bool check>
bool wide_sums(std::string_view, std::size_t, std::uint64_t (&)[4], std::size_t&) {
  return false;
}

#endif

void chain(SipHasher& state, Product sum) {
  state.write_word(static_cast<std::uint64_t>(sum));
  state.write_word(static_cast<std::uint64_t>(sum >> 64));
}

}  // namespace

ContentHasher::ContentHasher(Kernel kernel)
    : wide_(kernel == Kernel::Fastest && wide()),
      low_(keys().sip_low[0], keys().sip_low[1]),
      high_(keys().sip_high[0], keys().sip_high[1]) {}

void ContentHasher::chain_wide(const std::uint64_t (&sums)[4]) {
  low_.write_word(sums[0]);
  low_.write_word(sums[1]);
  high_.write_word(sums[2]);
  high_.write_word(sums[3]);
}

void ContentHasher::hash_blocks(const unsigned char* data, std::size_t blocks) {
  if (wide_) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), blocks * kBlockSize);
    std::size_t unchecked = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
      std::uint64_t sums[4];
      wide_sums<false>(bytes, block * kBlockSize, sums, unchecked);
      chain_wide(sums);
    }
    return;
  }
  for (std::size_t block = 0; block < blocks; ++block) {
    Product low;
    Product high;
    nh_sums(data + block * kBlockSize, kBlockWords, low, high);
    chain(low_, low);
    chain(high_, high);
  }
}

void ContentHasher::update(std::string_view bytes) {
  static_cast<void>(update(bytes, /*check_utf8=*/false));
}

bool ContentHasher::update_checking_utf8(std::string_view bytes) {
  return update(bytes, /*check_utf8=*/true);
}

bool ContentHasher::update(std::string_view bytes, bool check_utf8) {
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  length_ += size;
  // Blocks are counted from the start of the file: the bytes that complete
  // the block an earlier piece began go into it first.
  std::size_t at = 0;
  if (pending_length_ > 0) {
    at = std::min(size, kBlockSize - pending_length_);
    std::memcpy(pending_.data() + pending_length_, data, at);
    pending_length_ += at;
    if (pending_length_ < kBlockSize) {
      return !check_utf8 || text::is_valid_utf8(bytes);
    }
    hash_blocks(pending_.data(), 1);
    pending_length_ = 0;
  }
  // Bytes before `checked` are known to be UTF-8.
  std::size_t checked = 0;
  if (check_utf8) {
    const auto head = text::valid_utf8_through(bytes, 0, at);
    if (!head) return false;
    checked = *head;
  }
  const std::size_t blocks = (size - at) / kBlockSize;
  // The wide kernel checks each 32 bytes as it hashes them, from their top
  // bits; the portable one leaves the check to the text's own, after the
  // blocks (as cheap as checking in the same loop, measured).
  if (check_utf8 && wide_) {
    if (!hash_blocks_checking_utf8(bytes, at, blocks, checked)) return false;
  } else {
    hash_blocks(data + at, blocks);
  }
  at += blocks * kBlockSize;
  std::memcpy(pending_.data(), data + at, size - at);
  pending_length_ = size - at;
  return !check_utf8 || text::valid_utf8_through(bytes, checked, size).has_value();
}

bool ContentHasher::hash_blocks_checking_utf8(std::string_view bytes, std::size_t at,
                                              std::size_t blocks, std::size_t& checked) {
  for (std::size_t block = 0; block < blocks; ++block) {
    std::uint64_t sums[4];
    if (!wide_sums<true>(bytes, at + block * kBlockSize, sums, checked)) return false;
    chain_wide(sums);
  }
  return true;
}

ContentHash ContentHasher::finish() const {
  SipHasher low = low_;
  SipHasher high = high_;
  // The unfinished block, padded with zeros to whole word pairs; the length
  // that follows tells it from a file that has those zeros.
  const std::size_t words = (pending_length_ + 15) / 16 * 2;
  std::array<unsigned char, kBlockSize> last;  // only its first `words` are read
  std::memcpy(last.data(), pending_.data(), pending_length_);
  std::memset(last.data() + pending_length_, 0, words * 8 - pending_length_);
  Product low_sum;
  Product high_sum;
  nh_sums(last.data(), words, low_sum, high_sum);
  chain(low, low_sum);
  chain(high, high_sum);
  low.write_word(length_);
  high.write_word(length_);
  return {low.finish(), high.finish()};
}

}  // namespace common
