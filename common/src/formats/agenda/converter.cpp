#include "common/formats/agenda/converter.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/formats/agenda/patterns.hpp"
#include "common/formats/output_names.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace common::formats::agenda {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Large files come in pieces of this size: the lines of a piece are stored
// while the next one is read, and the file is never held whole as read.
constexpr std::size_t kPieceSize = 4 * 1024 * 1024;

// The key a file's name gives; a name that is not exactly UTF-8 has no
// period.
Result<FileNameKey> key_of(const io::FoundFile& file) {
  if (!file.name_exact) return std::unexpected(FormatError::abrechnungszeitraum_not_found());
  return parse_file_name(file.name);
}

}  // namespace

std::string EntryHeader::display() const {
  return fmt::format("Mandantennummer: {}; Abrechnungszeitraum: {}", mandantennummer,
                     abrechnungszeitraum);
}

std::string EntryHeader::numbers_key() const {
  // A client number holds letters and digits only, so ";" ends it.
  return fmt::format("{};{}", text::without_leading_zeros(mandantennummer), abrechnungszeitraum);
}

Agenda::Agenda()
    : Converter({.log_target = kLogTarget,
                 .file_extensions = kFileExtensions,
                 .default_extension = "txt",
                 .read_options = {.check_utf8 = true, .piece_size = kPieceSize},
                 .names_read_errors = true}) {}

Result<> Agenda::begin_file(const io::FoundFile& file) {
  auto key = key_of(file);
  if (!key) return std::unexpected(std::move(key.error()));
  open_file_ =
      OpenFile{.header = EntryHeader{
                   std::move(key->mandantennummer), std::move(key->abrechnungszeitraum), {}}};
  // The group the file would join, for its records: a new group gets the
  // next number.
  const auto group = groups_.find(open_file_.header);
  open_file_.group =
      group != groups_.end() ? group->second.id : static_cast<GroupId>(by_id_.size());
  return {};
}

Result<> Agenda::take_piece(io::FilePiece& piece) {
  std::string_view bytes = piece.bytes;
  // The first line would otherwise match neither line pattern.
  if (piece.first && bytes.starts_with(text::kByteOrderMark)) {
    bytes.remove_prefix(text::kByteOrderMark.size());
  }
  append_lines(bytes);
  return {};
}

void Agenda::append_lines(std::string_view text) {
  // Every line end ends a line, in every file: a CR that no LF follows
  // (Excel for Mac, or a record pasted in from one) would otherwise join two
  // records into one line, which the title pattern may match as a whole.
  // Pieces end after a line feed: no line spans two of them, a CR at the end
  // of one can only be the file's last byte, and the lines of a piece are
  // numbered on from those of the piece before.
  std::size_t line_number = open_file_.line_count;
  text::for_each_line(text, text::LineEnd::AnyEnd,
                      [&](std::string_view line) { take_line(line, ++line_number); });
  open_file_.line_count = line_number;
}

void Agenda::take_line(std::string_view line, std::size_t number) {
  const auto kind = AgendaLine::classify(line);
  if (!kind) {  // neither data nor title: dropped, and named unless blank
    note_skipped_line(line, number);
    return;
  }
  open_file_.has_entry = true;
  if (*kind == AgendaLine::Kind::TitleLine) {
    // The file's last title line counts; one that replaces a different one
    // is named, since the lines before it were written under other columns.
    auto& title = open_file_.header.title_line;
    if (title && *title != line) {
      open_file_.named.push_back({number, text::quote_line(line), open_file_.title_number});
    }
    title = std::string(line);
    open_file_.title_number = number;
    return;
  }
  // Stored first: the record is kept by reference to its stored bytes. One
  // read earlier is given back at once, so the file's lines stay one run.
  char* stored = storage().allocate(line.size() + kLineEnd.size());
  std::memcpy(stored, line.data(), line.size());
  std::memcpy(stored + line.size(), kLineEnd.data(), kLineEnd.size());
  if (!records().take(open_file_.group, {stored, line.size()}, number)) {
    storage().give_back_last(line.size() + kLineEnd.size());
    return;
  }
  open_file_.lines.append({stored, line.size() + kLineEnd.size()}, 1);
}

void Agenda::note_skipped_line(std::string_view line, std::size_t number) {
  if (text::is_blank_line(line)) return;
  if (open_file_.skipped_named < kMaxSkippedLineWarnings) {
    // Copied now: the piece the line stands in is gone once the file is complete.
    open_file_.named.push_back({number, text::quote_line(line), std::nullopt});
    ++open_file_.skipped_named;
  } else {
    ++open_file_.skipped_unnamed;
  }
}

Result<FileOutcome> Agenda::finish_file() {
  FileOutcome outcome;
  outcome.warnings = line_warnings();
  if (!open_file_.has_entry) return outcome;
  outcome.entries = open_file_.lines.entry_count();
  const EntryHeader& header = open_file_.header;
  if (const auto group = groups_.find(header); group != groups_.end()) {
    outcome.group = group->second.id;
    // The import file keeps the title of the group's first file: this
    // file's lines may stand under columns that are not theirs.
    if (const auto& title = header.title_line; title && group->first.title_line != title) {
      const auto& kept = group->first.title_line;
      outcome.warnings_after_found.push_back(
          fmt::format("    Title line differs from the one of its import file: {} instead of {}",
                      text::quote_line(*title), kept ? text::quote_line(*kept) : "none"));
    }
  } else {
    outcome.new_group =
        NewGroup{header.display(),
                 agenda_output_name(header.mandantennummer, header.abrechnungszeitraum, ""),
                 header.numbers_key()};
  }
  return outcome;
}

std::vector<std::string> Agenda::line_warnings() const {
  // A record that does not reach the import file is never paid unless the
  // clerk learns of it: each dropped line is named, also in a file that
  // gives nothing.
  std::vector<std::string> warnings;
  for (const auto& [number, quoted, replaced_title] : open_file_.named) {
    if (replaced_title) {
      warnings.push_back(fmt::format("    Line {} replaces the title line of line {}: {}", number,
                                     *replaced_title, quoted));
    } else {
      warnings.push_back(fmt::format(
          "    Skipping line {}, neither a data line nor a title line: {}", number, quoted));
    }
  }
  if (open_file_.skipped_unnamed > 0) {
    warnings.push_back(
        fmt::format("    Skipping {} more lines of this file, neither data lines nor title lines",
                    open_file_.skipped_unnamed));
  }
  return warnings;
}

void Agenda::commit_file(GroupId group) {
  if (group == by_id_.size()) {
    auto created = groups_.try_emplace(std::move(open_file_.header), AgendaGroup{group}).first;
    by_id_.push_back(&*created);
  }
  by_id_[group]->second.lines.append(open_file_.lines);
  open_file_ = OpenFile{};
}

std::expected<std::size_t, IoError> Agenda::write_group(GroupId group,
                                                        io::OutputFile& output) const {
  const auto& [header, stored] = *by_id_[group];
  if (header.title_line) {
    const std::string_view title[] = {*header.title_line, kLineEnd};
    if (auto written = output.write(title); !written) return std::unexpected(written.error());
  }
  if (auto written = output.write(stored.lines.extents()); !written) {
    return std::unexpected(written.error());
  }
  return stored.entry_count();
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

}  // namespace common::formats::agenda
