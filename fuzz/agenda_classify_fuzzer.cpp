// Agenda line classification and file-name parsing on arbitrary bytes, the
// same bytes taken once as a line and once as a file name.
//
// Line (valid UTF-8 only, as parse_file hands it over): the result carries
// the line byte for byte, whatever its kind. Where the part of the line that
// decides is ASCII, the kind must be the one the rules give:
//   data line: at least four ";", field 1 one or more digits, field 2 one or
//     more of letters, digits, "_", ",", ".", fields 3 and 4 zero or more of them;
//   title line (not a data line): field 1 one or more of letters, digits,
//     "_", "."; fields 2 to 4 one or more of letters, digits, "_"; and one
//     of those right after the fourth ";".
// File name: the period is the leftmost "X_Y_MM_YYYY" + one character +
// "csv" (X, Y runs of ASCII letters and digits, MM 01 to 12), the client the
// Y of "X_Y_" + digits + "_" + digits + one character + "csv" at the start.
// ASCII names are checked against this reading; others must at least give a
// period and client that stand in the name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/agenda.hpp"
#include "fuzz_support.hpp"

namespace {

using common::formats::FormatError;
using common::formats::agenda::AgendaLine;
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
bool is_word(char c) {
  return is_alnum(c) || c == '_';
}
bool is_field(char c) {
  return is_word(c) || c == ',' || c == '.';
}

template <typename Predicate>
bool all_of(std::string_view text, Predicate predicate) {
  for (const char c : text) {
    if (!predicate(c)) return false;
  }
  return true;
}

enum class Kind { Data, Title, Neither };

// The kind by the rules, or nothing when a non-ASCII character decides.
std::optional<Kind> expected_kind(std::string_view line) {
  std::vector<std::string_view> fields;
  std::string_view rest = line;
  for (int i = 0; i < 4; ++i) {
    const std::size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) return Kind::Neither;
    fields.push_back(rest.substr(0, semicolon));
    rest.remove_prefix(semicolon + 1);
  }
  for (const auto field : fields) {
    if (!is_ascii(field)) return std::nullopt;
  }
  if (!fields[0].empty() && all_of(fields[0], is_digit) && !fields[1].empty() &&
      all_of(fields[1], is_field) && all_of(fields[2], is_field) && all_of(fields[3], is_field)) {
    return Kind::Data;
  }
  const auto word_or_dot = [](char c) { return is_word(c) || c == '.'; };
  const bool title_fields = !fields[0].empty() && all_of(fields[0], word_or_dot) &&
                            !fields[1].empty() && all_of(fields[1], is_word) &&
                            !fields[2].empty() && all_of(fields[2], is_word) &&
                            !fields[3].empty() && all_of(fields[3], is_word);
  if (!title_fields || rest.empty()) return Kind::Neither;
  if (static_cast<unsigned char>(rest.front()) >= 0x80) return std::nullopt;
  return is_word(rest.front()) ? Kind::Title : Kind::Neither;
}

void check_line(std::string_view line) {
  if (!velmar::fuzz::is_valid_utf8(line)) return;
  const auto parsed = AgendaLine::parse(line);
  Kind kind = Kind::Neither;
  if (parsed) {
    kind = parsed->kind() == AgendaLine::Kind::Line ? Kind::Data : Kind::Title;
    if (parsed->text() != line) fail("a classified line keeps its bytes", printable(line));
  } else if (parsed.error().kind() != FormatError::Kind::InvalidLine ||
             parsed.error().text() != line) {
    fail("a rejected line is InvalidLine with the line", printable(line));
  }
  const auto expected = expected_kind(line);
  if (expected && *expected != kind) fail("line classified by the rules", printable(line));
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
