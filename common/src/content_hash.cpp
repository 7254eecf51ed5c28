#include "common/content_hash.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace common {

namespace {

__extension__ typedef unsigned __int128 Product;

constexpr std::size_t kBlockWords = ContentHasher::kBlockSize / 8;

// The keys of the process: two NH keys of a block's words each, and the keys
// of the two SipHash states. Drawn on first use, then only read.
struct Keys {
  std::array<std::uint64_t, kBlockWords> nh_low;
  std::array<std::uint64_t, kBlockWords> nh_high;
  std::uint64_t sip_low[2];
  std::uint64_t sip_high[2];

  Keys() {
    for (std::size_t i = 0; i < kBlockWords; i += 2) {
      std::tie(nh_low[i], nh_low[i + 1]) = detail::next_hash_keys();
      std::tie(nh_high[i], nh_high[i + 1]) = detail::next_hash_keys();
    }
    std::tie(sip_low[0], sip_low[1]) = detail::next_hash_keys();
    std::tie(sip_high[0], sip_high[1]) = detail::next_hash_keys();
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

void chain(SipHasher& state, Product sum) {
  state.write_word(static_cast<std::uint64_t>(sum));
  state.write_word(static_cast<std::uint64_t>(sum >> 64));
}

}  // namespace

ContentHasher::ContentHasher()
    : low_(keys().sip_low[0], keys().sip_low[1]), high_(keys().sip_high[0], keys().sip_high[1]) {}

void ContentHasher::hash_blocks(const unsigned char* data, std::size_t blocks) {
  for (std::size_t block = 0; block < blocks; ++block) {
    Product low;
    Product high;
    nh_sums(data + block * kBlockSize, kBlockWords, low, high);
    chain(low_, low);
    chain(high_, high);
  }
}

void ContentHasher::update(std::string_view bytes) {
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  length_ += size;
  if (pending_length_ > 0) {
    const std::size_t taken = std::min(size, kBlockSize - pending_length_);
    std::memcpy(pending_.data() + pending_length_, data, taken);
    pending_length_ += taken;
    data += taken;
    size -= taken;
    if (pending_length_ < kBlockSize) return;
    hash_blocks(pending_.data(), 1);
    pending_length_ = 0;
  }
  hash_blocks(data, size / kBlockSize);
  const std::size_t rest = size % kBlockSize;
  std::memcpy(pending_.data(), data + (size - rest), rest);
  pending_length_ = rest;
}

ContentHash ContentHasher::finish() const {
  SipHasher low = low_;
  SipHasher high = high_;
  // The unfinished block, padded with zeros to whole word pairs; the length
  // that follows tells it from a file that has those zeros.
  std::array<unsigned char, kBlockSize> last{};
  std::memcpy(last.data(), pending_.data(), pending_length_);
  const std::size_t words = (pending_length_ + 15) / 16 * 2;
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
