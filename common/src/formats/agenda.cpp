#include "common/formats/agenda.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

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
constexpr std::uint32_t kPatternOptions = PCRE2_UTF | PCRE2_DOTALL;

const Regex& data_line_pattern() {
  static const Regex pattern(VALIDATE_LINE_REGEX, kPatternOptions);
  return pattern;
}

const Regex& title_line_pattern() {
  static const Regex pattern(VALIDATE_TITLE_LINE_REGEX, kPatternOptions);
  return pattern;
}

// The byte forms match bytes, so any line can be given to them.
const Regex& byte_data_line_pattern() {
  static const Regex pattern(kByteDataLine, 0);
  return pattern;
}

const Regex& byte_title_line_pattern() {
  static const Regex pattern(kByteTitleLine, 0);
  return pattern;
}

// Whether `pattern` matches `line` (valid UTF-8), asking `byte_form` first.
bool matches(std::string_view line, const Regex& byte_form, const Regex& pattern) {
  if (byte_form.is_match(line, UtfCheck::AlreadyChecked)) return true;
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

constexpr std::string_view kLineEnd = "\r\n";

// The UTF-8 byte-order mark that Windows programs put at the start of a
// file: it is not part of the first line, which would otherwise match
// neither line pattern.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Large files come in pieces of this size: the lines of a piece are stored
// while the next one is read, and the file is never held whole as read.
constexpr std::size_t kPieceSize = 4 * 1024 * 1024;

// The key a file's name gives; a name that is not exactly UTF-8 has no
// period.
Result<FileNameKey> key_of(const WalkEntry& entry) {
  if (!entry.file_name_exact) return std::unexpected(FormatError::abrechnungszeitraum_not_found());
  return parse_file_name(entry.file_name);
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

ReadOptions Agenda::read_options() {
  return {.accepts_name = [](const WalkEntry& entry) { return key_of(entry).has_value(); },
          .check_utf8 = true,
          .piece_size = kPieceSize,
          .block_pool = &block_pool_};
}

Result<> Agenda::parse(const InputFile& file) {
  if (file.first_piece) {
    // The key again, from the same name: the reading thread only said
    // whether there is one.
    auto key = key_of(file.entry);
    if (!key) return std::unexpected(std::move(key.error()));
    open_file_ = OpenFile{
        .header =
            EntryHeader{std::move(key->mandantennummer), std::move(key->abrechnungszeitraum), {}},
        .mark = arena_.mark()};
  }
  if (file.read_error) {
    discard_open_file();
    LOG_WARN(kLogTarget, "    Error while reading file, skipping it: {}", file.read_error->debug());
    return std::unexpected(FormatError::io_error(*file.read_error));
  }
  if (!file.contents_utf8) {
    discard_open_file();
    const auto invalid =
        IoError::with_message(IoError::Kind::InvalidData, "stream did not contain valid UTF-8");
    LOG_WARN(kLogTarget, "    Invalid data in file, skipping it: {}", invalid.message());
    return {};
  }
  std::string_view contents = file.contents;
  if (file.first_piece && contents.starts_with(kByteOrderMark)) {
    contents.remove_prefix(kByteOrderMark.size());
  }
  append_lines(contents);
  if (file.last_piece) close_open_file();
  return {};
}

void Agenda::append_lines(std::string_view text) {
  // Pieces end after a line feed: no line spans two of them, and the lines
  // of a piece are numbered on from those of the piece before.
  std::size_t line_number = open_file_.line_count;
  text::for_each_line(text, [&](std::string_view line) {
    ++line_number;
    const auto kind = AgendaLine::classify(line);
    if (!kind) {  // neither data nor title: dropped, and named unless blank
      note_skipped_line(line, line_number);
      return;
    }
    open_file_.has_entry = true;
    if (*kind == AgendaLine::Kind::TitleLine) {
      open_file_.header.title_line = std::string(line);  // the file's last one counts
      return;
    }
    char* stored = arena_.allocate(line.size() + kLineEnd.size());
    std::memcpy(stored, line.data(), line.size());
    std::memcpy(stored + line.size(), kLineEnd.data(), kLineEnd.size());
    open_file_.lines.append({stored, line.size() + kLineEnd.size()}, 1);
  });
  open_file_.line_count = line_number;
}

void Agenda::note_skipped_line(std::string_view line, std::size_t number) {
  // A blank line carries no record: dropping it loses nothing.
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  if (open_file_.skipped.size() < kMaxSkippedLineWarnings) {
    // Copied now: the piece the line stands in is gone once the file is complete.
    open_file_.skipped.push_back({number, text::quote_debug(line)});
  } else {
    ++open_file_.skipped_unnamed;
  }
}

void Agenda::discard_open_file() {
  arena_.truncate(open_file_.mark);
  open_file_.lines.clear();
  open_file_.has_entry = false;
  open_file_.skipped.clear();
  open_file_.skipped_unnamed = 0;
}

void Agenda::close_open_file() {
  // A record that does not reach the import file is never paid unless the
  // clerk learns of it: each dropped line is named, also in a file that
  // gives nothing.
  for (const auto& [number, quoted] : open_file_.skipped) {
    LOG_WARN(kLogTarget, "    Skipping line {}, neither a data line nor a title line: {}", number,
             quoted);
  }
  if (open_file_.skipped_unnamed > 0) {
    LOG_WARN(kLogTarget,
             "    Skipping {} more lines of this file, neither data lines nor title lines",
             open_file_.skipped_unnamed);
  }
  open_file_.skipped.clear();
  open_file_.skipped_unnamed = 0;
  if (!open_file_.has_entry) return;
  LOG_INFO(kLogTarget, "    Found {} entries", open_file_.lines.entry_count());
  // An existing group keeps its key, and so the title line of its first file.
  if (const auto group = groups.find(open_file_.header); group != groups.end()) {
    group->second.append(open_file_.lines);
  } else {
    groups.emplace(std::move(open_file_.header), std::move(open_file_.lines));
  }
  open_file_.lines.clear();
}

std::string Agenda::output_file_name(const EntryHeader& header, std::string_view extension) {
  return fmt::format("Fehlzeiten_{}_{}_{}.{}", kSummaryWord, header.mandantennummer,
                     header.abrechnungszeitraum, extension);
}

std::expected<std::size_t, IoError> Agenda::write_group(OutputFile& output,
                                                        const EntryHeader& header,
                                                        const DataLines& lines) const {
  if (header.title_line) {
    const std::string_view title[] = {*header.title_line, kLineEnd};
    if (auto written = output.write(title); !written) return std::unexpected(written.error());
  }
  if (auto written = output.write(lines.extents()); !written) {
    return std::unexpected(written.error());
  }
  return lines.entry_count();
}

// ---------------------------------------------------------------------------
// DataLines

void DataLines::append(std::string_view stored, std::size_t lines) {
  if (!extents_.empty() && extents_.back().data() + extents_.back().size() == stored.data()) {
    extents_.back() = {extents_.back().data(), extents_.back().size() + stored.size()};
  } else {
    extents_.push_back(stored);
  }
  entry_count_ += lines;
}

void DataLines::append(const DataLines& other) {
  for (std::string_view extent : other.extents_)
    append(extent, 0);
  entry_count_ += other.entry_count_;
}

void DataLines::clear() {
  extents_.clear();
  entry_count_ = 0;
}

}  // namespace common::formats::agenda
