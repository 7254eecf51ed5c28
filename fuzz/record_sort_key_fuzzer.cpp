// record_sort_key on arbitrary bytes, against the rule read out on its own:
// bytes that are not UTF-8 sort last; otherwise, less leading and trailing
// Unicode white space, one optional "+" and one or more ASCII digits give
// their value, and anything else (a "-", an empty key, a value above
// 2^64 - 1) sorts last.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/formats/datev_lodas/sections.hpp"
#include "fuzz_support.hpp"

namespace {

using velmar::fuzz::CodePoint;
using velmar::fuzz::decode_utf8;

constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

// The code points with the Unicode property White_Space.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::uint64_t expected_sort_key(std::string_view key) {
  if (!velmar::fuzz::is_valid_utf8(key)) return kLast;
  std::u32string text;
  for (std::size_t pos = 0; pos < key.size();) {
    const CodePoint decoded = decode_utf8(key, pos);
    text += decoded.value;
    pos += decoded.length;
  }
  while (!text.empty() && is_white_space(text.front()))
    text.erase(0, 1);
  while (!text.empty() && is_white_space(text.back()))
    text.pop_back();
  if (!text.empty() && text.front() == U'+') text.erase(0, 1);
  if (text.empty()) return kLast;
  unsigned __int128 value = 0;
  for (const char32_t c : text) {
    if (c < U'0' || c > U'9') return kLast;
    value = value * 10 + (c - U'0');
    if (value > kLast) return kLast;
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  const std::uint64_t actual = common::formats::datev_lodas::record_sort_key(key);
  const std::uint64_t expected = expected_sort_key(key);
  if (actual != expected) {
    velmar::fuzz::fail("record_sort_key follows its rule",
                       velmar::fuzz::printable(key) + ": got " + std::to_string(actual) +
                           ", expected " + std::to_string(expected));
  }
  return 0;
}
