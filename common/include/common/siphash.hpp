// SipHash-1-3, and the keyed hash of the group maps built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

namespace common {

// SipHash-1-3 over a sequence of byte strings. Each `write` is delimited, so
// ("ab", "c") and ("a", "bc") hash differently.
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1);
  void write(std::string_view bytes);
  // Adds one 64-bit word, not delimited; for a caller that only ever writes
  // whole words (a fixed layout), and never mixed with `write`.
  void write_word(std::uint64_t word);
  std::uint64_t finish() const;

 private:
  void write_bytes(const unsigned char* data, std::size_t length);
  void compress();

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t tail_length_ = 0;
  std::uint64_t total_length_ = 0;
};

namespace detail {
// Fresh keys: a random pair per thread, the first key advanced on each call.
std::pair<std::uint64_t, std::uint64_t> next_hash_keys();
}  // namespace detail

// A hash function with keys of its own, for a `Key` that has
// `hash_into(SipHasher&)`: every map that default-constructs one gets fresh
// keys, drawn from a random seed per thread, so the iteration order of a
// group map differs from run to run and cannot be steered by file names.
template <typename Key>
class KeyedHash {
 public:
  KeyedHash() { std::tie(k0_, k1_) = detail::next_hash_keys(); }
  std::size_t operator()(const Key& key) const {
    SipHasher hasher(k0_, k1_);
    key.hash_into(hasher);
    return static_cast<std::size_t>(hasher.finish());
  }

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

}  // namespace common
