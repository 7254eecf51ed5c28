#include "common/formats/agenda/patterns.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace common::formats::agenda {

namespace {

// A word character: letters, combining marks, digits, connector punctuation
// and the joiners. Spelled out rather than PCRE2's \w, which leaves out
// combining marks, so that a decomposed "ö" (o + U+0308) stays a word.
#define VELMAR_WORD R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})"

// ^\d+;[\d\w,.]+;[\d\w,.]*;[\d\w,.]*;[\d\w,.]*
constexpr std::string_view VALIDATE_LINE_REGEX =
    R"(^\p{Nd}+;[)" VELMAR_WORD R"(,.]+;[)" VELMAR_WORD R"(,.]*;[)" VELMAR_WORD
    R"(,.]*;[)" VELMAR_WORD R"(,.]*)";

// ^[\w.]+;\w+;\w+;\w+;\w+
constexpr std::string_view VALIDATE_TITLE_LINE_REGEX =
    R"(^[)" VELMAR_WORD R"(.]+;[)" VELMAR_WORD R"(]+;[)" VELMAR_WORD R"(]+;[)" VELMAR_WORD
    R"(]+;[)" VELMAR_WORD R"(]+)";

#undef VELMAR_WORD

// The same two patterns over bytes, for the characters that exports hold
// almost only: ASCII letters, digits and "_", and the letters of Latin-1
// (U+00C0 to U+00FF but the signs U+00D7 and U+00F7), as their two UTF-8
// bytes. Every character such a form takes, the full pattern takes too, and
// on ASCII characters the two are exactly the same: the letters A-Z and
// a-z, no marks, the digits 0-9, the connector "_" and no joiners. As
// neither pattern has an end anchor, a match of the byte form on a UTF-8
// line is a prefix that the full pattern matches too; so only a line that
// the byte form does not match, and that holds other characters than ASCII,
// needs the full pattern, whose Unicode classes cost a property lookup per
// character.
//
// The data line's byte form is one class of bytes per field, the lead byte
// 0xC3 and the continuation bytes of those letters: on a UTF-8 line a run of
// them is such letters and ASCII, but may end in a 0xC3 whose character the
// class lacks. A field that ";" follows cannot end so (";" is no
// continuation byte), and the last field decides nothing, since the pattern
// matches with it empty. A plain class is a loop without backtracking points
// for the engine, whatever the length of a line; a third of the line's time
// rather than the alternative per character (bench/README.md). The title
// line's last field has to hold a letter, so its form takes whole letters
// only; its repeats are possessive, which changes nothing (no field
// character is the ";" after a field) but keeps the engine from storing a
// backtracking point per character.
#define VELMAR_LATIN1_BYTES R"(\xC3\x80-\x96\x98-\xB6\xB8-\xBF)"
#define VELMAR_BYTE_FIELD "[A-Za-z0-9_,." VELMAR_LATIN1_BYTES "]"

constexpr std::string_view kByteDataLine = "^[0-9]+;" VELMAR_BYTE_FIELD "+;" VELMAR_BYTE_FIELD
                                           "*;" VELMAR_BYTE_FIELD "*;" VELMAR_BYTE_FIELD "*";

#define VELMAR_LATIN1_LETTER R"(\xC3[\x80-\x96\x98-\xB6\xB8-\xBF])"
#define VELMAR_BYTE_CLASS(ascii) "(?:[" ascii "]++|" VELMAR_LATIN1_LETTER ")"
#define VELMAR_BYTE_WORD VELMAR_BYTE_CLASS("A-Za-z0-9_")

constexpr std::string_view kByteTitleLine =
    "^" VELMAR_BYTE_CLASS("A-Za-z0-9_.") "++;" VELMAR_BYTE_WORD "++;" VELMAR_BYTE_WORD
                                         "++;" VELMAR_BYTE_WORD "++;" VELMAR_BYTE_WORD "++";

#undef VELMAR_BYTE_WORD
#undef VELMAR_BYTE_CLASS
#undef VELMAR_LATIN1_LETTER
#undef VELMAR_BYTE_FIELD
#undef VELMAR_LATIN1_BYTES

bool is_ascii(std::string_view line) {
  return std::ranges::none_of(line, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The period: month 01 to 12 and a four-digit year, e.g. "11_2023".
constexpr std::string_view kPeriodPattern =
    R"([a-zA-Z0-9]+_[a-zA-Z0-9]+_((0[1-9]|1[0-2])_\p{Nd}{4}).csv)";
// The client number: the second part of the name.
constexpr std::string_view kClientPattern = R"(^[a-zA-Z0-9]+_([a-zA-Z0-9]+)_\p{Nd}+_\p{Nd}*.csv)";

// Every pattern runs on UTF-8 text; "." takes any character, line feed too.
constexpr Regex::Mode kPatternMode = Regex::Mode::Utf8Text;

const Regex& data_line_pattern() {
  static const Regex pattern(VALIDATE_LINE_REGEX, kPatternMode);
  return pattern;
}

const Regex& title_line_pattern() {
  static const Regex pattern(VALIDATE_TITLE_LINE_REGEX, kPatternMode);
  return pattern;
}

// The byte forms match bytes, so any line can be given to them.
const Regex& byte_data_line_pattern() {
  static const Regex pattern(kByteDataLine, Regex::Mode::Bytes);
  return pattern;
}

const Regex& byte_title_line_pattern() {
  static const Regex pattern(kByteTitleLine, Regex::Mode::Bytes);
  return pattern;
}

// Whether `pattern` matches `line` (valid UTF-8), asking `byte_form` first.
bool matches(std::string_view line, const Regex& byte_form, const Regex& pattern) {
  if (byte_form.is_match(line, UtfCheck::AlreadyChecked)) return true;
  return !is_ascii(line) && pattern.is_match(line, UtfCheck::AlreadyChecked);
}

const Regex& period_pattern() {
  static const Regex pattern(kPeriodPattern, kPatternMode);
  return pattern;
}

const Regex& client_pattern() {
  static const Regex pattern(kClientPattern, kPatternMode);
  return pattern;
}

}  // namespace

std::optional<AgendaLine::Kind> AgendaLine::classify(std::string_view line) {
  if (matches(line, byte_data_line_pattern(), data_line_pattern())) return Kind::Line;
  if (matches(line, byte_title_line_pattern(), title_line_pattern())) return Kind::TitleLine;
  return std::nullopt;
}

Result<FileNameKey> parse_file_name(std::string_view file_name) {
  // A name that is not UTF-8 is judged on its raw bytes, and it has no period.
  if (file_name.empty() || !text::is_valid_utf8(file_name)) {
    return std::unexpected(FormatError::abrechnungszeitraum_not_found());
  }
  const auto period = period_pattern().find(file_name, UtfCheck::AlreadyChecked);
  if (!period) return std::unexpected(FormatError::abrechnungszeitraum_not_found());
  const auto client = client_pattern().find(file_name, UtfCheck::AlreadyChecked);
  if (!client) return std::unexpected(FormatError::mandantennummer_not_found());
  return FileNameKey{std::string(client->group(1)), std::string(period->group(1))};
}

}  // namespace common::formats::agenda
