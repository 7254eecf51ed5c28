#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/regex.hpp"

namespace common::text {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t code_point;  // kInvalid for an ill-formed sequence
  std::size_t length;   // bytes taken: the sequence, or its maximal ill-formed subpart
};

// Decodes the UTF-8 sequence at `bytes[pos]` following the well-formed byte
// sequences of the Unicode standard (no overlongs, surrogates or values above
// U+10FFFF). An ill-formed sequence takes its maximal subpart, at least 1 byte.
Decoded decode(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range allowed for the second byte
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= bytes.size()) return {kInvalid, i};
    const unsigned char next = byte(pos + i);
    const bool in_range = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!in_range) return {kInvalid, i};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// Non-printable: control, format, surrogate, private use, unassigned, and
// separators (the blank is handled before this is asked).
bool is_non_printable(std::string_view character) {
  static const Regex pattern(R"(^[\p{C}\p{Z}])", Regex::Mode::Utf8Text);
  return pattern.is_match(character, UtfCheck::AlreadyChecked);
}

void append_escaped(std::string& out, char32_t code_point, std::string_view encoded) {
  switch (code_point) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  const bool printable =
      code_point < 0x80 ? (code_point >= 0x20 && code_point < 0x7F) : !is_non_printable(encoded);
  if (printable) {
    out += encoded;
  } else {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_through(bytes, 0, bytes.size()).has_value();
}

std::optional<std::size_t> valid_utf8_through(std::string_view bytes, std::size_t from,
                                              std::size_t until) {
  // German text is mostly ASCII with a two-byte letter every few words: ASCII
  // is skipped eight bytes at a time, two-byte sequences are checked in
  // place, and only longer ones are decoded.
  std::size_t pos = from;
  while (pos < until) {
    if (pos + 8 <= bytes.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, bytes.data() + pos, 8);
      const std::uint64_t high_bits = chunk & 0x8080808080808080ULL;
      if (high_bits == 0) {
        pos += 8;
        continue;
      }
      // Little-endian: the lowest set bit belongs to the first non-ASCII byte.
      if constexpr (std::endian::native == std::endian::little) {
        pos += static_cast<std::size_t>(std::countr_zero(high_bits)) / 8;
      }
    }
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) {
      ++pos;
    } else if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < bytes.size() &&
               (static_cast<unsigned char>(bytes[pos + 1]) & 0xC0) == 0x80) {
      pos += 2;
    } else {
      const Decoded decoded = decode(bytes, pos);
      if (decoded.code_point == kInvalid) return std::nullopt;
      pos += decoded.length;
    }
  }
  return pos;
}

namespace {

// The characters with the Unicode property White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded first = decode(text, 0);
    if (!is_white_space(first.code_point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    if (!is_white_space(decode(text, start).code_point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded decoded = decode(bytes, pos);
    if (decoded.code_point == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  return out;
}

namespace {

constexpr bool is_high_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool is_low_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The code point at `units[pos]` and the units it takes; an unpaired
// surrogate is kInvalid and takes one unit.
Decoded decode_utf16(std::u16string_view units, std::size_t pos) {
  const char32_t unit = units[pos];
  if (is_high_surrogate(unit)) {
    if (pos + 1 < units.size() && is_low_surrogate(units[pos + 1])) {
      return {0x10000 + ((unit - 0xD800) << 10) + (units[pos + 1] - 0xDC00), 2};
    }
    return {kInvalid, 1};
  }
  if (is_low_surrogate(unit)) return {kInvalid, 1};
  return {unit, 1};
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace

std::size_t complete_utf8_prefix(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                               : byte >= 0xE0 && byte <= 0xEF ? 3
                               : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                              : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t pos = 0; pos < units.size();) {
    const Decoded decoded = decode_utf16(units, pos);
    append_utf8(out, decoded.code_point == kInvalid ? 0xFFFD : decoded.code_point);
    pos += decoded.length;
  }
  return out;
}

bool is_valid_utf16(std::u16string_view units) {
  for (std::size_t pos = 0; pos < units.size();) {
    const Decoded decoded = decode_utf16(units, pos);
    if (decoded.code_point == kInvalid) return false;
    pos += decoded.length;
  }
  return true;
}

std::u16string utf8_to_utf16_lossy(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded decoded = decode(bytes, pos);
    const char32_t code_point = decoded.code_point == kInvalid ? 0xFFFD : decoded.code_point;
    if (code_point >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code_point);
    }
    pos += decoded.length;
  }
  return out;
}

std::string quote_debug(std::string_view text) {
  const std::string valid = to_utf8_lossy(text);
  std::string out = "\"";
  out.reserve(valid.size() + 2);
  for (std::size_t pos = 0; pos < valid.size();) {
    const Decoded decoded = decode(valid, pos);
    append_escaped(out, decoded.code_point, std::string_view(valid).substr(pos, decoded.length));
    pos += decoded.length;
  }
  out += '"';
  return out;
}

namespace {

// The bytes above 0x7F that Windows-1252 maps to a letter or to one of the
// signs a clerk's export holds (see `Windows1252Check`).
constexpr std::array<bool, 256> kWindows1252Text = [] {
  std::array<bool, 256> text{};
  for (int byte = 0xC0; byte <= 0xFF; ++byte)
    text[byte] = byte != 0xD7 && byte != 0xF7;
  for (int byte : {0x8A, 0x8C, 0x8E, 0x9A, 0x9C, 0x9E, 0x9F,  // Š Œ Ž š œ ž Ÿ
                   0x80, 0x82, 0x84, 0x85, 0x96, 0x97,        // € ‚ „ … – —
                   0x91, 0x92, 0x93, 0x94, 0x95,              // ‘ ’ “ ” •
                   0xA7, 0xB0, 0xB2, 0xB3, 0xB5, 0xB4}) {     // § ° ² ³ µ ´
    text[byte] = true;
  }
  return text;
}();

}  // namespace

void Windows1252Check::add(std::string_view bytes) {
  if (ruled_out_ || bytes.empty()) return;
  if (!started_) {
    started_ = true;
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
      ruled_out_ = true;
      return;
    }
  }
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII without NUL, the most of a file, is passed eight bytes at a time.
    if (pos + 8 <= bytes.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, bytes.data() + pos, 8);
      const bool has_zero = ((chunk - kOnes) & ~chunk & kHighBits) != 0;
      if (!has_zero && (chunk & kHighBits) == 0) {
        pos += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(bytes[pos++]);
    if (byte == 0 || (byte > 0x7F && !kWindows1252Text[byte])) {
      ruled_out_ = true;
      return;
    }
    high_byte_seen_ = high_byte_seen_ || byte > 0x7F;
  }
}

std::string quote_line(std::string_view line) {
  if (line.size() <= kQuotedLineLimit) return quote_debug(line);
  // Cut before a continuation byte is cut off from its lead byte: at most
  // three steps back, and only over continuation bytes.
  std::size_t cut = kQuotedLineLimit;
  for (int step = 0; step < 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++step)
    --cut;
  if ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut = kQuotedLineLimit;
  std::string quoted = quote_debug(line.substr(0, cut));
  quoted += fmt::format(" \u2026 ({} more bytes)", line.size() - cut);
  return quoted;
}

}  // namespace common::text

namespace common::text {

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    c = ascii_lower(c);
  return lowered;
}

namespace {

std::size_t count_byte(std::string_view bytes, char byte) {
  std::size_t count = 0;
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at != end) {
    at = static_cast<const char*>(std::memchr(at, byte, static_cast<std::size_t>(end - at)));
    if (at == nullptr) break;
    ++count;
    ++at;
  }
  return count;
}

}  // namespace

std::size_t count_lines(std::string_view text, LineEnd rule) {
  if (rule == LineEnd::AnyEnd) {
    // A CR ends a line unless an LF follows it: counted as the reader finds
    // them, rather than by a rule of its own that could disagree.
    std::size_t count = 0;
    LineReader lines(text, rule);
    for (std::string_view line; lines.next(line);)
      ++count;
    return count;
  }
  const bool open_tail = !text.empty() && text.back() != line_end_byte(rule);
  return count_byte(text, line_end_byte(rule)) + (open_tail ? 1 : 0);
}

std::size_t count_line_feeds(std::string_view bytes) {
  return count_byte(bytes, '\n');
}

std::string_view without_leading_zeros(std::string_view number) {
  if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return number;
  }
  const std::size_t first = number.find_first_not_of('0');
  return first == std::string_view::npos ? number.substr(number.size() - 1) : number.substr(first);
}

}  // namespace common::text
