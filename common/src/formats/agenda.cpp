#include "common/formats/agenda.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <optional>
#include <string>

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

// The same two patterns for ASCII text. On ASCII characters the classes above
// are exactly these: the letters A-Z and a-z, no marks, the digits 0-9, the
// connector "_" and no joiners. So on an ASCII line each form matches exactly
// when its pattern does; and as neither pattern has an end anchor, a match of
// the ASCII form on any UTF-8 line is an ASCII prefix that the full pattern
// matches too. Only a line with other characters that the ASCII form does
// not match needs the full pattern, whose Unicode classes cost a property
// lookup per character.
#define VELMAR_ASCII_WORD "A-Za-z0-9_"

constexpr std::string_view kAsciiDataLine =
    "^[0-9]+;[" VELMAR_ASCII_WORD ",.]+;[" VELMAR_ASCII_WORD ",.]*;[" VELMAR_ASCII_WORD
    ",.]*;[" VELMAR_ASCII_WORD ",.]*";

constexpr std::string_view kAsciiTitleLine =
    "^[" VELMAR_ASCII_WORD ".]+;[" VELMAR_ASCII_WORD "]+;[" VELMAR_ASCII_WORD
    "]+;[" VELMAR_ASCII_WORD "]+;[" VELMAR_ASCII_WORD "]+";

#undef VELMAR_ASCII_WORD

bool is_ascii(std::string_view line) {
  return std::ranges::none_of(line, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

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

// The ASCII forms match bytes, so any line can be given to them.
const Regex& ascii_data_line_pattern() {
  static const Regex pattern(kAsciiDataLine, 0);
  return pattern;
}

const Regex& ascii_title_line_pattern() {
  static const Regex pattern(kAsciiTitleLine, 0);
  return pattern;
}

// Whether `pattern` matches `line` (valid UTF-8), asking `ascii_form` first.
bool matches(std::string_view line, const Regex& ascii_form, const Regex& pattern) {
  if (ascii_form.is_match(line, UtfCheck::AlreadyChecked)) return true;
  return !is_ascii(line) && pattern.is_match(line, UtfCheck::AlreadyChecked);
}

const Regex& period_pattern() {
  static const Regex pattern(kPeriodPattern, kPatternOptions);
  return pattern;
}

const Regex& client_pattern() {
  static const Regex pattern(kClientPattern, kPatternOptions);
  return pattern;
}

// What one file holds besides its data lines.
struct FileSummary {
  bool has_entry = false;                      // a data or title line was seen
  std::optional<std::string_view> title_line;  // the last one
};

// Appends the data lines of `text` (valid UTF-8) to `lines`, in file order.
FileSummary append_data_lines(std::string_view text, DataLines& lines) {
  FileSummary file;
  text::for_each_line(text, [&](std::string_view line) {
    const auto kind = AgendaLine::classify(line);
    if (!kind) return;  // neither data nor title: dropped without a message
    file.has_entry = true;
    if (*kind == AgendaLine::Kind::Line) {
      lines.push_back(line);
    } else {
      file.title_line = line;
    }
  });
  return file;
}

// Writes one import file: the title line, if any, then every data line, each
// ended by CR LF (the lines are stored that way). Returns the number of data
// entries written.
std::expected<std::size_t, IoError> write_group(const std::string& name, const EntryHeader& header,
                                                const DataLines& lines) {
  auto file = OutputFile::create(name);
  if (!file) return std::unexpected(std::move(file.error()));
  if (header.title_line) {
    if (auto written = file->write(*header.title_line); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto written = file->write("\r\n"); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (auto written = file->write(lines.extents()); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto finished = file->finish(); !finished)
    return std::unexpected(std::move(finished.error()));
  return lines.entry_count();
}

}  // namespace

std::string EntryHeader::display() const {
  return fmt::format("Mandantennummer: {}; Abrechnungszeitraum: {}", mandantennummer,
                     abrechnungszeitraum);
}

Result<AgendaLine> AgendaLine::parse(std::string_view line) {
  const auto kind = classify(line);
  if (!kind) return std::unexpected(FormatError::invalid_line(std::string(line)));
  return AgendaLine(*kind, std::string(line));
}

std::optional<AgendaLine::Kind> AgendaLine::classify(std::string_view line) {
  if (matches(line, ascii_data_line_pattern(), data_line_pattern())) return Kind::Line;
  if (matches(line, ascii_title_line_pattern(), title_line_pattern())) return Kind::TitleLine;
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

ReadAheadOptions Agenda::read_ahead_options() {
  // A file without period or client number is not read; the key found in
  // the name is kept for the parsing thread, which classifies the lines:
  // reading and checking the bytes is about as much work as that, so the
  // two threads are kept busy alike.
  const auto wanted = [](ReadAheadFile& file) {
    auto key = parse_file_name(file_name_of(file.entry.path));
    if (!key) return false;
    // The memory the parsing thread will copy the data lines into is made
    // ready here, while that thread is busy.
    DataLines::stock_slabs();
    if (auto* kept = std::any_cast<FileNameKey>(&file.prepared)) {
      *kept = std::move(*key);
    } else {
      file.prepared = std::move(*key);
    }
    return true;
  };
  return {.wanted = wanted, .check_utf8 = true};
}

Result<> Agenda::parse_file(const std::filesystem::path& path) {
  // One record per thread for the files it reads: its memory is reused, and
  // the data lines are copied out of it into their group.
  thread_local ReadAheadFile file;
  file.entry = {path, {}};
  read_file(file, read_ahead_options());
  return parse_read_file(file);
}

Result<> Agenda::parse_read_file(ReadAheadFile& file) {
  // The key the reading thread found, or, for a file it did not read, the
  // reason it did not.
  const auto* found = file.read ? std::any_cast<FileNameKey>(&file.prepared) : nullptr;
  auto key = found != nullptr ? Result<FileNameKey>(*found)
                              : parse_file_name(file_name_of(file.entry.path));
  if (!key) return std::unexpected(std::move(key.error()));
  if (file.error) {
    LOG_WARN(kLogTarget, "    Error while reading file, skipping it: {}", file.error->debug());
    return std::unexpected(FormatError::io_error(*file.error));
  }
  if (!file.valid_utf8) {
    const auto invalid =
        IoError::with_message(IoError::Kind::InvalidData, "stream did not contain valid UTF-8");
    LOG_WARN(kLogTarget, "    Invalid data in file, skipping it: {}", invalid.message());
    return {};
  }

  // The lines go straight to the end of an existing group: nothing can fail
  // once the file is read, so the file still counts whole or not at all. A
  // new group is made only for a file with a data or title line.
  EntryHeader header{std::move(key->mandantennummer), std::move(key->abrechnungszeitraum),
                     std::nullopt};
  const auto group = groups.find(header);
  DataLines new_lines;
  DataLines& lines = group != groups.end() ? group->second : new_lines;
  const std::size_t lines_before = lines.size();
  const FileSummary summary = append_data_lines(file.contents, lines);
  if (!summary.has_entry) return {};
  LOG_INFO(kLogTarget, "    Found {} entries", lines.size() - lines_before);

  // An existing group keeps its key, and so the title line of its first file.
  if (group == groups.end()) {
    if (summary.title_line) header.title_line = std::string(*summary.title_line);
    groups.emplace(std::move(header), std::move(new_lines));
  }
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
