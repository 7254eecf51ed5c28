/*
 * Computes SipHash-1-3, a keyed 64-bit hash: one round for each eight bytes of input and three at
 * the end. Bytes gather in a tail word, which is mixed into the four state words when full;
 * `finish` mixes in the rest. Fresh key pairs come from a separate helper.
 */
#include "common/siphash.hpp"

#include <bit>
#include <random>

namespace common {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
  v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
  v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
  v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher::write(std::string_view bytes) {
  // The length goes first, so that consecutive writes cannot run into each other.
  const std::uint64_t length = bytes.size();
  unsigned char prefix[8];
  for (int i = 0; i < 8; ++i)
    prefix[i] = static_cast<unsigned char>(length >> (8 * i));
  write_bytes(prefix, sizeof prefix);
  write_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Replaces the tail instead of adding to it, so no bytes may be pending: `tail_length_` must be 0,
// as it is after another word.
void SipHasher::write_word(std::uint64_t word) {
  total_length_ += 8;
  tail_ = word;
  compress();
}

void SipHasher::write_bytes(const unsigned char* data, std::size_t length) {
  total_length_ += length;
  for (std::size_t i = 0; i < length; ++i) {
    // The first byte lands lowest: 01 then 02 gives 0x0201.
    tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * tail_length_);
    if (++tail_length_ == 8) compress();
  }
}

void SipHasher::compress() {
  v3_ ^= tail_;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= tail_;
  tail_ = 0;
  tail_length_ = 0;
}

std::uint64_t SipHasher::finish() const {
  // Works on copies, so the hasher can take more input afterwards. At most seven bytes are
  // pending, which leaves the top byte free for the length modulo 256.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t last = (total_length_ << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i)
    sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

namespace detail {

std::pair<std::uint64_t, std::uint64_t> next_hash_keys() {
  thread_local std::pair<std::uint64_t, std::uint64_t> keys = [] {
    std::random_device device;
    const auto draw = [&] { return (std::uint64_t{device()} << 32) | device(); };
    return std::pair{draw(), draw()};
  }();
  // Random keys are drawn once per thread; counting up makes each call's pair differ without
  // drawing again.
  ++keys.first;
  return keys;
}

}  // namespace detail

}  // namespace common
