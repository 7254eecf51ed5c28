// Agenda line classification and file-name parsing on arbitrary bytes, the
// same bytes taken once as a line and once as a file name.
//
// Line (valid UTF-8 only, as the converter hands it over): where every
// character that decides is below U+0100, the kind must be the one the rules
// give:
//   data line: at least four ";", field 1 one or more digits, field 2 one or
//     more of letters, digits, "_", ",", ".", fields 3 and 4 zero or more of them;
//   title line (not a data line): field 1 one or more of letters, digits,
//     "_", "."; fields 2 to 4 one or more of letters, digits, "_"; and one
//     of those right after the fourth ";".
// Below U+0100 a digit is 0-9 and a letter is an ASCII letter, "ª", "µ",
// "º" or one of U+00C0 to U+00FF but "×" and "÷": the characters there that
// the library's Unicode classes take. Classification asks a byte form of
// each pattern first, which takes ASCII and the Latin-1 letters only and
// leaves every other line to the full Unicode pattern; whatever a byte form
// decides is decided by characters below U+0100, so this reading checks the
// byte forms against the full patterns wherever they could disagree.
// File name: the period is the leftmost "X_Y_MM_YYYY" + one character +
// "csv" (X, Y runs of ASCII letters and digits, MM 01 to 12), the client the
// Y of "X_Y_" + digits + "_" + digits + one character + "csv" at the start.
// ASCII names are checked against this reading; others must at least give a
// period and client that stand in the name.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/agenda/patterns.hpp"
#include "fuzz_support.hpp"

namespace {

using common::formats::FormatError;
using common::formats::agenda::AgendaLine;
using velmar::fuzz::CodePoint;
using velmar::fuzz::decode_utf8;
using velmar::fuzz::fail;
using velmar::fuzz::printable;

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

enum class Kind { Data, Title, Neither };

// What the rules say of a character, a field or a line: unknown where a
// character from U+0100 up would decide.
enum class Answer { No, Yes, Unknown };

bool is_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == 0xAA || c == 0xB5 ||
         c == 0xBA || (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7);
}
bool is_line_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}
bool is_word(char32_t c) {
  return is_letter(c) || is_line_digit(c) || c == U'_';
}
bool is_word_or_dot(char32_t c) {
  return is_word(c) || c == U'.';
}
bool is_field(char32_t c) {
  return is_word(c) || c == U',' || c == U'.';
}

Answer in_class(char32_t c, bool (*is_in_class)(char32_t)) {
  if (c >= 0x100) return Answer::Unknown;
  return is_in_class(c) ? Answer::Yes : Answer::No;
}

// A field of characters of one class; one that is not decides against it.
Answer field_of(std::u32string_view field, bool (*is_in_class)(char32_t), bool may_be_empty) {
  if (field.empty()) return may_be_empty ? Answer::Yes : Answer::No;
  Answer answer = Answer::Yes;
  for (const char32_t c : field) {
    const Answer one = in_class(c, is_in_class);
    if (one == Answer::No) return Answer::No;
    if (one == Answer::Unknown) answer = Answer::Unknown;
  }
  return answer;
}

Answer all_of(std::initializer_list<Answer> answers) {
  Answer all = Answer::Yes;
  for (const Answer answer : answers) {
    if (answer == Answer::No) return Answer::No;
    if (answer == Answer::Unknown) all = Answer::Unknown;
  }
  return all;
}

// The kind by the rules, or nothing when a character from U+0100 up decides.
std::optional<Kind> expected_kind(std::string_view line) {
  std::u32string text;
  for (std::size_t pos = 0; pos < line.size();) {
    const CodePoint decoded = decode_utf8(line, pos);
    text += decoded.value;
    pos += decoded.length;
  }
  std::vector<std::u32string_view> fields;
  std::u32string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    const std::size_t semicolon = rest.find(U';');
    if (semicolon == std::u32string_view::npos) return Kind::Neither;
    fields.push_back(rest.substr(0, semicolon));
    rest.remove_prefix(semicolon + 1);
  }
  const Answer data =
      all_of({field_of(fields[0], is_line_digit, false), field_of(fields[1], is_field, false),
              field_of(fields[2], is_field, true), field_of(fields[3], is_field, true)});
  if (data == Answer::Yes) return Kind::Data;
  if (data == Answer::Unknown) return std::nullopt;
  const Answer title =
      all_of({field_of(fields[0], is_word_or_dot, false), field_of(fields[1], is_word, false),
              field_of(fields[2], is_word, false), field_of(fields[3], is_word, false),
              rest.empty() ? Answer::No : in_class(rest.front(), is_word)});
  if (title == Answer::Unknown) return std::nullopt;
  return title == Answer::Yes ? Kind::Title : Kind::Neither;
}

void check_line(std::string_view line) {
  if (!velmar::fuzz::is_valid_utf8(line)) return;
  const auto classified = AgendaLine::classify(line);
  const Kind kind = !classified                             ? Kind::Neither
                    : *classified == AgendaLine::Kind::Line ? Kind::Data
                                                            : Kind::Title;
  const auto expected = expected_kind(line);
  if (expected && *expected != kind) {
    constexpr const char* kNames[] = {"data line", "title line", "neither"};
    fail("line classified by the rules", printable(line) + ": " + kNames[static_cast<int>(kind)] +
                                             ", expected " + kNames[static_cast<int>(*expected)]);
  }
}

std::size_t alnum_run(std::string_view name, std::size_t pos) {
  std::size_t end = pos;
  while (end < name.size() && is_alnum(name[end]))
    ++end;
  return end - pos;
}

std::size_t digit_run(std::string_view name, std::size_t pos) {
  std::size_t end = pos;
  while (end < name.size() && is_digit(name[end]))
    ++end;
  return end - pos;
}

// "X_Y_" at `pos`: the end of it and where Y stands, if the name has it there.
std::optional<std::pair<std::size_t, std::string_view>> two_parts(std::string_view name,
                                                                  std::size_t pos) {
  const std::size_t first = alnum_run(name, pos);
  if (first == 0 || pos + first >= name.size() || name[pos + first] != '_') return std::nullopt;
  const std::size_t second_start = pos + first + 1;
  const std::size_t second = alnum_run(name, second_start);
  if (second == 0 || second_start + second >= name.size() || name[second_start + second] != '_') {
    return std::nullopt;
  }
  return std::pair{second_start + second + 1, name.substr(second_start, second)};
}

std::optional<std::string_view> expected_period(std::string_view name) {
  for (std::size_t start = 0; start < name.size(); ++start) {
    const auto parts = two_parts(name, start);
    if (!parts) continue;
    const std::size_t pos = parts->first;
    if (pos + 11 > name.size()) continue;
    const std::string_view period = name.substr(pos, 7);
    const bool month = (period[0] == '0' && period[1] >= '1' && period[1] <= '9') ||
                       (period[0] == '1' && period[1] >= '0' && period[1] <= '2');
    if (month && period[2] == '_' && digit_run(name, pos + 3) >= 4 &&
        name.substr(pos + 8, 3) == "csv") {
      return period;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> expected_client(std::string_view name) {
  const auto parts = two_parts(name, 0);
  if (!parts) return std::nullopt;
  std::size_t pos = parts->first;
  const std::size_t digits = digit_run(name, pos);
  if (digits == 0 || pos + digits >= name.size() || name[pos + digits] != '_') return std::nullopt;
  pos += digits + 1;
  // Zero or more digits, then any one character, then "csv".
  for (std::size_t taken = digit_run(name, pos) + 1; taken-- > 0;) {
    if (pos + taken + 4 <= name.size() && name.substr(pos + taken + 1, 3) == "csv") {
      return parts->second;
    }
  }
  return std::nullopt;
}

void check_file_name(std::string_view name) {
  const auto parsed = common::formats::agenda::parse_file_name(name);
  if (!velmar::fuzz::is_valid_utf8(name)) {
    if (parsed || parsed.error().kind() != FormatError::Kind::AbrechnungszeitraumNotFound) {
      fail("a name that is not UTF-8 has no period", printable(name));
    }
    return;
  }
  if (parsed && (name.find(parsed->abrechnungszeitraum) == std::string_view::npos ||
                 name.find("_" + parsed->mandantennummer + "_") == std::string_view::npos)) {
    fail("period and client stand in the name", printable(name));
  }
  if (!is_ascii(name)) return;
  const auto period = expected_period(name);
  const auto client = expected_client(name);
  const bool agrees =
      !period ? !parsed && parsed.error().kind() == FormatError::Kind::AbrechnungszeitraumNotFound
      : !client
          ? !parsed && parsed.error().kind() == FormatError::Kind::MandantennummerNotFound
          : parsed && parsed->abrechnungszeitraum == *period && parsed->mandantennummer == *client;
  if (!agrees) fail("file name parsed by the rules", printable(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_line(bytes);
  check_file_name(bytes);
  return 0;
}
