#include "common/formats/datev_lodas/sections.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "thread_scratch.hpp"

namespace common::formats::datev_lodas {

namespace {

// The numbers are the digits after these, wherever they stand.
constexpr std::string_view kBeraternummerLabel = "BeraterNr=";
constexpr std::string_view kMandantennummerLabel = "MandantenNr=";
// Every line that starts with "[", with group 1 the name when the line is a
// header. A header line may end in blanks, tabs and CRs before its LF:
// editors and text-mode conversions leave them, and a header taken for
// content would hide its whole section in the one before it. A name never
// runs over a line end: a header without its "]" would swallow every line up
// to the next one's, and with them that section's header.
constexpr std::string_view REGEX_SECTION_HEADER = R"((?m)^\[(?:([^\]\r\n]+)\][ \t\r]*\n)?)";

constexpr std::uint64_t kLastSortKey = std::numeric_limits<std::uint64_t>::max();

// The sections whose names LODAS reads: one of them in other letters refuses
// the file.
constexpr std::string_view kKnownSections[] = {kAllgemein, kSatzbeschreibung, kStammdaten,
                                               kBewegungsdaten};

// LODAS files are matched as bytes that are UTF-8 where well-formed: a
// Windows-1252 byte simply does not match (instead of failing the whole
// match with a UTF error), so "[^\]\r\n]" takes UTF-8 characters only. "(*LF)"
// makes LF the only line end, so a multiline "^" never matches after a lone CR.
Regex compile_byte_pattern(std::string_view pattern) {
  return Regex(fmt::format("(*LF){}", pattern), Regex::Mode::Utf8WhereValid);
}

const Regex& section_header_regex() {
  static const Regex regex = compile_byte_pattern(REGEX_SECTION_HEADER);
  return regex;
}

// The digits after a label and the first other ones, each with its label,
// as written.
struct LabelNumbers {
  std::string_view label;  // ending in "="
  std::optional<std::string_view> first{};
  std::optional<std::string_view> other{};

  // Takes `given`, the label and its digits.
  void take(std::string_view given) {
    if (!first) {
      first = given;
    } else if (!other && given != *first) {
      other = given;
    }
  }

  Result<std::optional<std::string>> result() const {
    if (other) {
      return std::unexpected(
          FormatError::several_clients(std::string(*first), std::string(*other)));
    }
    if (!first) return std::nullopt;
    return std::string(first->substr(label.size()));
  }
};

}  // namespace

// Every label that digits follow is looked at, not only those in
// "[Allgemein]": the first gives the file its group wherever it stands, so a
// second one anywhere could as well be the file's client. They are found at
// the "="s of the file, which data rows hardly hold: one memchr pass over
// the bytes finds both labels, where a pattern for each, searched through
// the whole file, cost a run nearly a tenth more instructions. An ASCII byte
// is never part of another UTF-8 character, so bytes that are not UTF-8
// around a label change nothing.
ClientNumbers find_client_numbers(std::string_view bytes) {
  LabelNumbers berater{kBeraternummerLabel};
  LabelNumbers mandant{kMandantennummerLabel};
  for (std::size_t equals = bytes.find('='); equals != std::string_view::npos;
       equals = bytes.find('=', equals + 1)) {
    std::size_t end = equals + 1;
    while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9')
      ++end;
    if (end == equals + 1) continue;
    for (LabelNumbers* numbers : {&berater, &mandant}) {
      const std::size_t label_end = numbers->label.size() - 1;  // where its "=" stands
      if (equals >= label_end &&
          bytes.substr(equals - label_end, label_end) == numbers->label.substr(0, label_end)) {
        numbers->take(bytes.substr(equals - label_end, end - (equals - label_end)));
      }
    }
  }
  return {berater.result(), mandant.result()};
}

std::vector<DatevSection> extract_sections(std::string_view bytes, HeaderLookalikes& lookalikes,
                                           std::size_t max_named) {
  struct HeaderLine {
    std::size_t start;
    std::size_t end;
    std::string_view name;
  };
  // Scratch room for the header lines, reused from file to file.
  auto& headers = thread_scratch<std::vector<HeaderLine>>();
  headers.clear();
  lookalikes = {};
  // A header's match ends with its LF, so the search goes on at a line
  // start; any other match is the "[" that starts its line.
  for (std::size_t offset = 0;;) {
    auto match = section_header_regex().find(bytes, UtfCheck::Check, offset);
    if (!match) break;
    offset = match->end();
    if (match->start(1) != Regex::Captures::npos) {
      headers.push_back({match->start(), match->end(), match->group(1)});
    } else if (lookalikes.named.size() < max_named) {
      std::string_view line = bytes.substr(match->start());
      line = line.substr(0, line.find('\n'));
      while (line.ends_with('\r'))
        line.remove_suffix(1);
      lookalikes.named.push_back(line);
    } else {
      ++lookalikes.more;
    }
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

std::vector<DatevSection> extract_sections(std::string_view bytes) {
  HeaderLookalikes lookalikes;
  return extract_sections(bytes, lookalikes, 0);
}

std::optional<FormatError> section_name_in_other_letters(const ParsedFile& file) {
  for (const auto& section : file.sections) {
    const std::string_view name = std::visit([](const auto& kind) { return kind.name; }, section);
    for (const std::string_view known : kKnownSections) {
      if (name != known && text::equal_ignoring_ascii_case(name, known)) {
        return FormatError::section_name_case(std::string(name), std::string(known));
      }
    }
  }
  return std::nullopt;
}

std::vector<Satzbeschreibung> parse_record_descriptions(std::string_view content) {
  std::vector<Satzbeschreibung> records;
  // At most one record per line: one allocation instead of a growing array
  // that leaves its former blocks behind for every file.
  constexpr auto kRule = text::LineEnd::LfDroppingEveryCr;
  records.reserve(text::count_lines(content, kRule));
  std::vector<std::string_view> pending_comments;
  text::for_each_line(content, kRule, [&](std::string_view line) {
    if (line.empty()) return;
    if (line.front() == '*') {
      pending_comments.push_back(line);
      return;
    }
    records.push_back({line.substr(0, line.find(';')), std::exchange(pending_comments, {}), line});
  });
  // Comments after the last record line describe nothing and are dropped.
  return records;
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
