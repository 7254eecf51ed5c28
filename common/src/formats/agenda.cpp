#include "common/formats/agenda.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <vector>

#include "common/file_io.hpp"
#include "common/log.hpp"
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

// The period: month 01 to 12 and a four-digit year, e.g. "11_2023".
constexpr std::string_view kPeriodPattern =
    R"([a-zA-Z0-9]+_[a-zA-Z0-9]+_((0[1-9]|1[0-2])_\p{Nd}{4}).csv)";
// The client number: the second part of the name.
constexpr std::string_view kClientPattern = R"(^[a-zA-Z0-9]+_([a-zA-Z0-9]+)_\p{Nd}+_\p{Nd}*.csv)";

// Every pattern runs on UTF-8 text; "." takes any character, line feed too.
constexpr std::uint32_t kPatternOptions = PCRE2_UTF | PCRE2_DOTALL;

const Regex& data_line_pattern() {
  static const Regex pattern(VALIDATE_LINE_REGEX, kPatternOptions);
  return pattern;
}

const Regex& title_line_pattern() {
  static const Regex pattern(VALIDATE_TITLE_LINE_REGEX, kPatternOptions);
  return pattern;
}

const Regex& period_pattern() {
  static const Regex pattern(kPeriodPattern, kPatternOptions);
  return pattern;
}

const Regex& client_pattern() {
  static const Regex pattern(kClientPattern, kPatternOptions);
  return pattern;
}

// What one file holds for its group.
struct FileLines {
  std::optional<std::string> title_line;
  std::vector<std::string> lines;
  bool has_entry = false;  // a data or title line was seen
};

// Classifies every line of `text` (valid UTF-8). A line ends at LF, less one
// CR before it; text after the last LF is a line if it is not empty.
FileLines classify_lines(std::string_view text) {
  FileLines file;
  const auto take = [&](std::string_view line) {
    auto parsed = AgendaLine::parse(line);
    if (!parsed) return;  // neither data nor title: dropped without a message
    file.has_entry = true;
    if (parsed->kind() == AgendaLine::Kind::Line) {
      file.lines.push_back(parsed->text());
    } else {
      file.title_line = parsed->text();
    }
  };
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    take(line);
  }
  if (start < text.size()) take(text.substr(start));
  return file;
}

// Writes one import file: the title line, if any, then every data line, each
// ended by CR LF. Returns the number of data entries written.
std::expected<std::size_t, IoError> write_group(const std::string& name, const EntryHeader& header,
                                                const std::vector<std::string>& lines) {
  auto file = OutputFile::create(name);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto write_line = [&](std::string_view line) -> std::expected<void, IoError> {
    if (auto written = file->write(line); !written) return written;
    return file->write("\r\n");
  };
  if (header.title_line) {
    if (auto written = write_line(*header.title_line); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  std::size_t entries = 0;
  for (const std::string& line : lines) {
    if (auto written = write_line(line); !written)
      return std::unexpected(std::move(written.error()));
    entries += Agenda::count_entries(line);
  }
  if (auto finished = file->finish(); !finished)
    return std::unexpected(std::move(finished.error()));
  return entries;
}

}  // namespace

std::string EntryHeader::display() const {
  return fmt::format("Mandantennummer: {}; Abrechnungszeitraum: {}", mandantennummer,
                     abrechnungszeitraum);
}

Result<AgendaLine> AgendaLine::parse(std::string_view line) {
  if (data_line_pattern().is_match(line, UtfCheck::AlreadyChecked)) {
    return AgendaLine(Kind::Line, std::string(line));
  }
  if (title_line_pattern().is_match(line, UtfCheck::AlreadyChecked)) {
    return AgendaLine(Kind::TitleLine, std::string(line));
  }
  return std::unexpected(FormatError::invalid_line(std::string(line)));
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

Result<> Agenda::parse_file(const std::filesystem::path& path) {
  auto key = parse_file_name(path.filename().native());
  if (!key) return std::unexpected(std::move(key.error()));

  auto contents = read_whole_file(path);
  if (!contents) {
    LOG_WARN(kLogTarget, "    Error while reading file, skipping it: {}", contents.error().debug());
    return std::unexpected(FormatError::io_error(std::move(contents.error())));
  }
  if (!text::is_valid_utf8(*contents)) {
    const auto invalid =
        IoError::with_message(IoError::Kind::InvalidData, "stream did not contain valid UTF-8");
    LOG_WARN(kLogTarget, "    Invalid data in file, skipping it: {}", invalid.message());
    return {};
  }

  FileLines file = classify_lines(*contents);
  if (!file.has_entry) return {};
  LOG_INFO(kLogTarget, "    Found {} entries", file.lines.size());

  // An existing group keeps its key, and so the title line of its first file.
  EntryHeader header{std::move(key->mandantennummer), std::move(key->abrechnungszeitraum),
                     std::move(file.title_line)};
  auto& group = groups[std::move(header)];
  group.insert(group.end(), std::make_move_iterator(file.lines.begin()),
               std::make_move_iterator(file.lines.end()));
  return {};
}

std::string output_file_name(const EntryHeader& header, std::string_view extension) {
  return fmt::format("Fehlzeiten_{}_{}_{}.{}", "Zusammenfassung", header.mandantennummer,
                     header.abrechnungszeitraum, extension);
}

Result<> Agenda::write_files() const {
  LOG_INFO(kLogTarget, "#### Writing files:");
  if (groups.empty()) {
    LOG_INFO(kLogTarget, "    No files written, no entries found");
    return {};
  }
  const std::string_view extension = file_extension ? std::string_view(*file_extension) : "txt";
  for (const auto& [header, lines] : groups) {
    const std::string name = output_file_name(header, extension);
    LOG_INFO(kLogTarget, "Writing to file {}", name);
    if (entry_exists(name)) LOG_INFO(kLogTarget, "    File already exists, overwriting it");
    auto written = write_group(name, header, lines);
    if (!written) return std::unexpected(FormatError::io_error(std::move(written.error())));
    LOG_INFO(kLogTarget, "    Wrote {} entries", *written);
  }
  return {};
}

}  // namespace common::formats::agenda
