// Helpers for UTF-8 text held in byte strings. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// Calls `visit(line)` for each line of `text`, in order. A line ends at an LF,
// which is not part of it, and one CR right before that LF is dropped too;
// what follows the last LF is a line when it is not empty, and is kept whole.
// So LF and CR LF texts give the same lines, and a CR elsewhere is text.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
  }
  if (start < text.size()) visit(text.substr(start));
}

// `bytes` as UTF-8 text, with one U+FFFD for each maximal ill-formed
// subsequence (the Unicode recommended practice).
std::string to_utf8_lossy(std::string_view bytes);

// The diagnostic form of a text: in double quotes, with `"` and `\` escaped,
// line feed, carriage return, tab and NUL as \n \r \t \0, and every other
// non-printable character (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and
// Zs but the blank) as \u{hex}. Ill-formed bytes are shown as U+FFFD, so the
// result is always valid UTF-8.
std::string quote_debug(std::string_view text);

}  // namespace common::text
