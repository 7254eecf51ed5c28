// Helpers for UTF-8 text held in byte strings. Pure functions, thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace common::text {

// The UTF-8 byte-order mark that Windows programs put at the start of a
// file. It is not part of the file's first line.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ASCII letter case: A to Z and a to z only; every other byte, also each
// byte of a multi-byte character, stays as it is. Names, endings and keys
// that the formats and the system compare without regard to case are
// compared so.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether `c` is a blank or a tab, the bytes that pad fields and lines.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Whether `line` holds nothing but blanks and tabs (or nothing): a line that
// carries no record, whose dropping loses nothing. Byte by byte, without a
// call: a row's first byte mostly decides.
constexpr bool is_blank_line(std::string_view line) {
  return std::ranges::all_of(line, is_blank);
}

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// Whether the bytes of a file read as Windows-1252 text, as Excel saves
// "CSV (Trennzeichen-getrennt)": every byte above 0x7F is one that
// Windows-1252 maps to a letter (0xC0 to 0xFF but 0xD7 and 0xF7; 0x8A, 0x8C,
// 0x8E, 0x9A, 0x9C, 0x9E, 0x9F) or to one of the signs € ‚ „ … – — ‘ ’ “ ” •
// § ° ² ³ µ ´, there is at least one such byte, there is no NUL byte, and the
// file does not begin with a UTF-16 byte-order mark (FF FE or FE FF). Fed
// the file's bytes in order, piece by piece.
class Windows1252Check {
 public:
  // Takes the next bytes of the file.
  void add(std::string_view bytes);
  // Whether the bytes so far can no longer read as Windows-1252 text.
  bool ruled_out() const { return ruled_out_; }
  // Whether the bytes so far read as Windows-1252 text.
  bool passes() const { return !ruled_out_ && high_byte_seen_; }

 private:
  bool started_ = false;
  bool ruled_out_ = false;
  bool high_byte_seen_ = false;
};

// Takes the first line off `rest` and returns it: the bytes up to the first
// LF, without it (the LF is taken off too), or the whole of `rest` when it
// holds no LF.
inline std::string_view take_line(std::string_view& rest) {
  const std::size_t line_feed = rest.find('\n');
  if (line_feed == std::string_view::npos) return std::exchange(rest, {});
  const std::string_view line = rest.substr(0, line_feed);
  rest.remove_prefix(line_feed + 1);
  return line;
}

// Calls `visit(line)` for each line of `text`, in order. A line ends at an LF,
// which is not part of it, and one CR right before that LF is dropped too;
// what follows the last LF is a line when it is not empty, and is kept whole.
// So LF and CR LF texts give the same lines, and a CR elsewhere is text.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  const char* const end = text.data() + text.size();
  while (!text.empty()) {
    std::string_view line = take_line(text);
    // Only a line that an LF ended (so one before the end) loses its CR.
    if (line.data() + line.size() != end && line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
  }
}

// `text` (valid UTF-8) without the characters of the Unicode property
// White_Space at its start and end.
std::string_view trim_white_space(std::string_view text);

// `bytes` as UTF-8 text, with one U+FFFD for each maximal ill-formed
// subsequence (the Unicode recommended practice).
std::string to_utf8_lossy(std::string_view bytes);

// The length of the start of `bytes` that ends with no UTF-8 sequence cut
// off: up to three bytes at the end that begin a sequence whose rest is still
// to come are left out. Everything else counts, also bytes that are not UTF-8.
std::size_t complete_utf8_prefix(std::string_view bytes);

// UTF-16 text, such as names on Windows, as UTF-8: one U+FFFD for each
// surrogate that is not part of a pair.
std::string utf16_to_utf8_lossy(std::u16string_view units);
// True when `units` holds no unpaired surrogate.
bool is_valid_utf16(std::u16string_view units);
// UTF-8 `bytes` as UTF-16, one U+FFFD for each maximal ill-formed subsequence.
std::u16string utf8_to_utf16_lossy(std::string_view bytes);

// The diagnostic form of a text: in double quotes, with `"` and `\` escaped,
// line feed, carriage return, tab and NUL as \n \r \t \0, and every other
// non-printable character (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and
// Zs but the blank) as \u{hex}. Ill-formed bytes are shown as U+FFFD, so the
// result is always valid UTF-8.
std::string quote_debug(std::string_view text);

// The most bytes of a line that a warning quotes.
inline constexpr std::size_t kQuotedLineLimit = 1000;

// A line as a warning quotes it: `quote_debug` of the whole line when it has
// at most `kQuotedLineLimit` bytes; else of its first bytes up to that many,
// ending where a character ends, followed by " … (N more bytes)" with the
// number of bytes left out. A junk line of megabytes never makes a log line
// of megabytes.
std::string quote_line(std::string_view line);

}  // namespace common::text
