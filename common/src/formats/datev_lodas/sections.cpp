#include "common/formats/datev_lodas/sections.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "common/formats/converter.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "thread_scratch.hpp"

namespace common::formats::datev_lodas {

namespace {

constexpr std::string_view REGEX_BERATERNUMMER = "BeraterNr=([0-9]+)";
constexpr std::string_view REGEX_MANDANTENNUMMER = "MandantenNr=([0-9]+)";
// A header line may end in blanks, tabs and CRs before its LF: editors and
// text-mode conversions leave them, and a header taken for content would
// hide its whole section in the one before it.
constexpr std::string_view REGEX_SECTION_HEADER = R"((?m)^\[([^\]]+)\][ \t\r]*\n)";

constexpr std::uint64_t kLastSortKey = std::numeric_limits<std::uint64_t>::max();

// LODAS files are matched as bytes that are UTF-8 where well-formed: a
// Windows-1252 byte simply does not match (instead of failing the whole
// match with a UTF error), so "[^\]]" takes UTF-8 characters only. "(*LF)"
// makes LF the only line end, so a multiline "^" never matches after a lone CR.
Regex compile_byte_pattern(std::string_view pattern) {
  return Regex(fmt::format("(*LF){}", pattern), Regex::Mode::Utf8WhereValid);
}

const Regex& beraternummer_regex() {
  static const Regex regex = compile_byte_pattern(REGEX_BERATERNUMMER);
  return regex;
}

const Regex& mandantennummer_regex() {
  static const Regex regex = compile_byte_pattern(REGEX_MANDANTENNUMMER);
  return regex;
}

const Regex& section_header_regex() {
  static const Regex regex = compile_byte_pattern(REGEX_SECTION_HEADER);
  return regex;
}

// Group 1 of the first match of `regex` in `bytes`. The patterns accept
// invalid UTF-8, so PCRE2 does not check the subject up front anyway.
std::optional<std::string> first_number(const Regex& regex, std::string_view bytes) {
  auto match = regex.find(bytes, UtfCheck::Check);
  if (!match) return std::nullopt;
  return std::string(match->group(1));
}

}  // namespace

std::optional<std::string> find_beraternummer(std::string_view bytes) {
  return first_number(beraternummer_regex(), bytes);
}

std::optional<std::string> find_mandantennummer(std::string_view bytes) {
  return first_number(mandantennummer_regex(), bytes);
}

std::vector<DatevSection> extract_sections(std::string_view bytes) {
  struct HeaderLine {
    std::size_t start;
    std::size_t end;
    std::string_view name;
  };
  // Scratch room for the header lines, reused from file to file.
  auto& headers = thread_scratch<std::vector<HeaderLine>>();
  headers.clear();
  // Every match ends with its LF, so the search goes on at a line start.
  for (std::size_t offset = 0;;) {
    auto match = section_header_regex().find(bytes, UtfCheck::Check, offset);
    if (!match) break;
    headers.push_back({match->start(), match->end(), match->group(1)});
    offset = match->end();
  }

  std::vector<DatevSection> sections;
  sections.reserve(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::size_t end = i + 1 < headers.size() ? headers[i + 1].start : bytes.size();
    const std::string_view content = bytes.substr(headers[i].end, end - headers[i].end);
    if (headers[i].name == kSatzbeschreibung) {
      sections.emplace_back(
          RecordDescriptions{headers[i].name, parse_record_descriptions(content)});
    } else {
      sections.emplace_back(Raw{headers[i].name, content});
    }
  }
  return sections;
}

std::vector<Satzbeschreibung> parse_record_descriptions(std::string_view content) {
  std::vector<Satzbeschreibung> records;
  // At most one record per line: one allocation instead of a growing array
  // that leaves its former blocks behind for every file.
  records.reserve(count_text_entries(content));
  std::vector<std::string_view> pending_comments;
  while (!content.empty()) {
    // Also the last line, when no LF ends it, loses its CRs.
    const std::string_view line = without_line_end(text::take_line(content));
    if (line.empty()) continue;
    if (line.front() == '*') {
      pending_comments.push_back(line);
      continue;
    }
    records.push_back({line.substr(0, line.find(';')), std::exchange(pending_comments, {}), line});
  }
  // Comments after the last record line describe nothing and are dropped.
  return records;
}

std::string_view without_line_end(std::string_view line) {
  // A text-mode conversion done twice ends lines in CR CR LF.
  while (line.ends_with('\r'))
    line.remove_suffix(1);
  return line;
}

std::uint64_t record_sort_key(std::string_view record_key) {
  if (!text::is_valid_utf8(record_key)) return kLastSortKey;
  std::string_view number = text::trim_white_space(record_key);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return kLastSortKey;
  std::uint64_t value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return kLastSortKey;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kLastSortKey - digit) / 10) return kLastSortKey;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace common::formats::datev_lodas
