// Helpers for UTF-8 text held in byte strings. Pure functions, thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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
// Inline: the LODAS settings compare every key of every file with it.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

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

// Checks the UTF-8 sequences of `bytes` that begin at `from` and before
// `until`, `from` being where a sequence begins: the position after the last
// of them (at least `until`, at most three bytes beyond it, within `bytes`),
// or nothing when one is ill-formed or cut off by the end of `bytes`.
std::optional<std::size_t> valid_utf8_through(std::string_view bytes, std::size_t from,
                                              std::size_t until);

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

// Where a line ends. Each reading of lines names its rule, as the formats
// read line ends differently and a wrong rule loses or fuses records. Under
// every rule the line-end byte is not part of the line, what follows the last
// one is a line when it is not empty, and an empty text has no lines.
enum class LineEnd {
  // An LF ends a line, and one CR right before it is dropped too: LF and
  // CR LF texts give the same lines. Any other CR is text, also one at the
  // end of a last line that no LF ends.
  LfDroppingOneCr,
  // An LF ends a line, and every CR right before it is dropped too, as is
  // every CR at the end of a last line that no LF ends: a text-mode
  // conversion done twice ends lines in CR CR LF.
  LfDroppingEveryCr,
  // A CR ends a line, as in a text saved with the old Mac line ends; an LF is
  // text.
  Cr,
  // An LF, a CR LF and a CR that no LF follows each end a line: a text whose
  // lines end in CR LF, LF and CR mixed (pasted together on several systems)
  // has a line at each of them, so no two records are read as one. CR CR LF
  // is a line ended by CR and an empty one ended by CR LF.
  AnyEnd,
};

// The byte that ends a line under `rule`, one of the rules of a single
// line-end byte (not `AnyEnd`).
constexpr char line_end_byte(LineEnd rule) {
  return rule == LineEnd::Cr ? '\r' : '\n';
}

// The lines of a text, one after the other, as views of it. Found with
// memchr and never copied: Agenda reads files of hundreds of megabytes so.
class LineReader {
 public:
  LineReader(std::string_view text, LineEnd rule)
      : at_(text.data()),
        end_(text.data() + text.size()),
        rule_(rule),
        next_cr_(at_),
        next_lf_(at_) {}

  // Takes the next line into `line`; false after the last, `line` left as
  // it was.
  bool next(std::string_view& line) {
    if (at_ == end_) return false;
    if (rule_ == LineEnd::AnyEnd) return next_of_any_end(line);
    const char* const start = at_;
    const auto* found = static_cast<const char*>(
        std::memchr(start, line_end_byte(rule_), static_cast<std::size_t>(end_ - start)));
    ended_ = found != nullptr;
    const char* line_end = ended_ ? found : end_;
    at_ = ended_ ? found + 1 : end_;
    if (rule_ == LineEnd::LfDroppingOneCr) {
      if (ended_ && line_end != start && line_end[-1] == '\r') --line_end;
    } else if (rule_ == LineEnd::LfDroppingEveryCr) {
      while (line_end != start && line_end[-1] == '\r')
        --line_end;
    }
    line = std::string_view(start, static_cast<std::size_t>(line_end - start));
    return true;
  }

  // Whether a line end ended the line given last, rather than the end of the
  // text.
  bool ended() const { return ended_; }
  // Where the next line starts: the line given last, with its line end, is
  // the bytes from its start to here.
  const char* next_start() const { return at_; }

 private:
  // The first `byte` at or after `from`, or the end of the text.
  const char* find(const char* from, char byte) const {
    const auto* found =
        static_cast<const char*>(std::memchr(from, byte, static_cast<std::size_t>(end_ - from)));
    return found != nullptr ? found : end_;
  }

  // `next` under `AnyEnd`. The next CR and the next LF are each looked for
  // again only once the reading has reached them: a text of CR LF lines is
  // searched once for each of the two bytes, one of LF lines once for CR in
  // all.
  bool next_of_any_end(std::string_view& line) {
    const char* const start = at_;
    if (next_cr_ <= start) next_cr_ = find(start, '\r');
    if (next_lf_ <= start) next_lf_ = find(start, '\n');
    const char* line_end;
    if (next_lf_ < next_cr_) {  // an LF
      line_end = next_lf_;
      at_ = next_lf_ + 1;
    } else if (next_cr_ != end_) {  // a CR, with the LF right after it or alone
      line_end = next_cr_;
      at_ = next_cr_ + 1;
      if (at_ != end_ && *at_ == '\n') ++at_;
    } else {  // the end of the text
      line_end = end_;
      at_ = end_;
    }
    ended_ = line_end != end_;
    line = std::string_view(start, static_cast<std::size_t>(line_end - start));
    return true;
  }

  const char* at_;  // where the next line starts
  const char* end_;
  LineEnd rule_;
  bool ended_ = false;
  // Under `AnyEnd`: the next CR and LF as last found (the end of the text
  // when there is none), to be looked for again once at or before `at_`.
  const char* next_cr_;
  const char* next_lf_;
};

// Calls `visit(line)` for each line of `text`, in order, as `LineReader`
// gives them.
template <typename Visit>
void for_each_line(std::string_view text, LineEnd rule, Visit&& visit) {
  LineReader lines(text, rule);
  for (std::string_view line; lines.next(line);)
    visit(line);
}

// The number of lines `LineReader` gives for `text`: its line ends, plus one
// when the text after the last of them is not empty.
std::size_t count_lines(std::string_view text, LineEnd rule);

// The number of LF bytes in `bytes`: the lines that an LF ends. The line of
// a byte is one more than the LFs before it.
std::size_t count_line_feeds(std::string_view bytes);

// A number of ASCII digits without its leading zeros, "0" for one of zeros
// only; any other text as it is, since it is no number. Two numbers whose
// forms are equal are equal as numbers.
std::string_view without_leading_zeros(std::string_view number);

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
