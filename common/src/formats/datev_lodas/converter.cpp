#include "common/formats/datev_lodas/converter.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/formats/datev_lodas/merge_writer.hpp"
#include "common/formats/datev_lodas/reading_settings.hpp"
#include "common/formats/datev_lodas/undescribed_rows.hpp"
#include "common/formats/output_names.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace common::formats::datev_lodas {

namespace {

// A byte-order mark that some editors put first is not part of the first
// line, which is often "[Allgemein]".
using text::kByteOrderMark;

// Files at least this large are kept as they were read rather than copied:
// a copy would hold them twice, and a file of more than a few hundred KiB
// would leave much of a storage block unused behind it.
constexpr std::size_t kLargeFile = ByteArena::kBlockSize / 8;

}  // namespace

std::string EntryHeader::display() const {
  return fmt::format("Beraternummer: {}; Mandantennummer: {}", beraternummer, mandantennummer);
}

std::string EntryHeader::numbers_key() const {
  return fmt::format("{};{}", text::without_leading_zeros(beraternummer),
                     text::without_leading_zeros(mandantennummer));
}

DatevLodas::DatevLodas()
    : Converter({.log_target = kLogTarget,
                 .file_extensions = kFileExtensions,
                 .default_extension = "csv",
                 .read_options = {}}) {}

Result<> DatevLodas::begin_file(const io::FoundFile&) {
  open_file_.reset();
  return {};
}

Result<> DatevLodas::take_piece(io::FilePiece& piece) {
  const std::string_view bytes = piece.bytes;
  // The Beraternummer first: a file without one is refused as such, whatever
  // its Mandantennummer.
  auto [beraternummer, mandantennummer] = find_client_numbers(bytes);
  if (!beraternummer) return std::unexpected(std::move(beraternummer.error()));
  if (!*beraternummer) return std::unexpected(FormatError::beraternummer_not_found());
  if (!mandantennummer) return std::unexpected(std::move(mandantennummer.error()));
  if (!*mandantennummer) return std::unexpected(FormatError::mandantennummer_not_found());

  // The file's bytes are stored once; its sections and records are views of
  // them, so a file costs one copy instead of an allocation per section.
  const bool large = bytes.size() >= kLargeFile;
  const std::string_view stored =
      large ? storage().keep(std::move(piece.bytes)) : storage().copy(bytes);
  open_file_ = OpenFile{EntryHeader{std::move(**beraternummer), std::move(**mandantennummer)},
                        stored, !large, ParsedFile{}};
  open_file_->parsed.sections = extract_sections(
      stored.starts_with(kByteOrderMark) ? stored.substr(kByteOrderMark.size()) : stored,
      open_file_->lookalikes, kMaxHeaderLookalikeWarnings);
  // Such a file would add nothing but could become its group's first file,
  // whose layout would then be empty.
  if (open_file_->parsed.sections.empty()) return std::unexpected(FormatError::no_section_header());
  if (auto misnamed = section_name_in_other_letters(open_file_->parsed)) {
    return std::unexpected(std::move(*misnamed));
  }
  return {};
}

Result<FileOutcome> DatevLodas::finish_file() {
  // The first file of a group decides how its records are read; a file that
  // would be read otherwise is refused as a whole, before anything of it
  // reaches the group.
  OpenFile& file = *open_file_;
  file.settings = ReadingSettings(file.parsed);
  if (auto differing = file.settings.differing_within_file()) {
    return std::unexpected(std::move(*differing));
  }
  file.descriptions = file_descriptions(file.parsed);
  const auto group = groups_.find(file.header);
  if (group != groups_.end()) {
    if (auto differing = file.settings.differing(group->second.settings)) {
      return std::unexpected(std::move(*differing));
    }
    if (auto differing = group->second.descriptions.differing(file.descriptions)) {
      return std::unexpected(std::move(*differing));
    }
  }
  const RowSettings settings = file.settings.rows();
  file.rows = undescribed_rows(file.parsed, file.descriptions, settings.separator,
                               settings.comment_mark, kMaxUndescribedRowWarnings);
  const GroupId id =
      group != groups_.end() ? group->second.id : static_cast<GroupId>(by_id_.size());
  FileOutcome outcome;
  outcome.warnings = line_warnings();
  // A file that describes a record its group lacks adds that description,
  // whatever became of its rows.
  outcome.adds_besides_records =
      group == groups_.end() || group->second.descriptions.lacks_some_of(file.descriptions);
  const std::vector<std::size_t> first_lines = data_first_lines();
  // The comment mark as a copy: it stands in the "Allgemein" section, which
  // a later file does not keep.
  const std::string comment_mark(settings.comment_mark);
  if (group != groups_.end()) keep_what_its_group_lacks(group->second.descriptions);
  const std::size_t movement_data_left_out =
      leave_out_records_read_earlier(id, comment_mark, first_lines);
  outcome.entries = file.rows.entries - movement_data_left_out;
  if (group != groups_.end()) {
    outcome.group = group->second.id;
  } else {
    outcome.new_group =
        NewGroup{file.header.display(),
                 lodas_output_name(file.header.beraternummer, file.header.mandantennummer, ""),
                 file.header.numbers_key()};
  }
  return outcome;
}

std::vector<std::size_t> DatevLodas::data_first_lines() const {
  const OpenFile& file = *open_file_;
  std::vector<std::size_t> first_lines;
  // The line numbers, counted on from one section to the next.
  std::size_t number = 1;
  const char* counted = file.bytes.data();
  for (const DatevSection& section : file.parsed.sections) {
    const Raw* raw = data_section(section);
    if (raw == nullptr) continue;
    number +=
        text::count_line_feeds({counted, static_cast<std::size_t>(raw->content.data() - counted)});
    counted = raw->content.data();
    first_lines.push_back(number);
  }
  return first_lines;
}

std::size_t DatevLodas::leave_out_records_read_earlier(GroupId group, std::string_view comment_mark,
                                                       std::span<const std::size_t> first_lines) {
  OpenFile& file = *open_file_;
  std::size_t movement_data_left_out = 0;
  std::size_t data_sections = 0;
  for (DatevSection& section : file.parsed.sections) {
    // Every section joined with those of its name is data, and its lines
    // are records.
    Raw* raw = data_section(section);
    if (raw == nullptr) continue;
    std::size_t number = first_lines[data_sections++];
    const bool movement_data = raw->name == kBewegungsdaten;
    // A row is compared with the rows of its group's sections of its name
    // only: the same bytes are another record in master data than in
    // movement data.
    const auto [table, added] =
        record_tables_.try_emplace(std::pair{group, std::string(raw->name)},
                                   static_cast<std::uint32_t>(record_tables_.size()));
    text::LineReader lines(raw->content, text::LineEnd::LfDroppingEveryCr);
    for (std::string_view line; lines.next(line); number += lines.ended() ? 1 : 0) {
      if (text::is_blank_line(line) || (!comment_mark.empty() && line.starts_with(comment_mark))) {
        continue;
      }
      if (records().take(table->second, line, number)) continue;
      raw->left_out.emplace_back(line.data(),
                                 static_cast<std::size_t>(lines.next_start() - line.data()));
      if (movement_data && lines.ended()) ++movement_data_left_out;
    }
  }
  return movement_data_left_out;
}

void DatevLodas::keep_what_its_group_lacks(const GroupDescriptions& group) {
  OpenFile& file = *open_file_;
  // A later file of a group mostly describes the records as the first one
  // did; its descriptions of keys the group knows, or that it gave before
  // itself, never reach the merged file (the first description of a key
  // counts), so they are not held for the rest of the run either.
  for (DatevSection& section : file.parsed.sections) {
    auto* descriptions = std::get_if<RecordDescriptions>(&section);
    if (descriptions == nullptr) continue;
    std::vector<Satzbeschreibung> records;
    for (Satzbeschreibung& record : descriptions->records) {
      if (group.find(record.record_key) == nullptr &&
          file.descriptions.index.find(record.record_key) == &record) {
        records.push_back(std::move(record));
      }
    }
    descriptions->records = std::move(records);
  }
  // Its index was of the descriptions as they were.
  file.descriptions = {};
  if (!file.copied) return;

  // Nor is its "Allgemein": the group's first file has the one written. What
  // is left, the rows and the new descriptions, is stored again in place of
  // all its bytes; descriptions are often as large as the rows.
  std::vector<DatevSection> kept;
  for (DatevSection& section : file.parsed.sections) {
    const auto* descriptions = std::get_if<RecordDescriptions>(&section);
    const bool written = data_section(section) != nullptr ||
                         (descriptions != nullptr && !descriptions->records.empty());
    if (written) kept.push_back(std::move(section));
  }
  kept_bytes_.clear();
  // Each view kept, with where its bytes stand in `kept_bytes_`.
  std::vector<std::pair<std::string_view*, std::size_t>> views;
  const auto keep = [&](std::string_view& view) {
    views.emplace_back(&view, kept_bytes_.size());
    kept_bytes_ += view;
  };
  for (DatevSection& section : kept) {
    if (auto* raw = std::get_if<Raw>(&section)) {
      keep(raw->name);
      keep(raw->content);
      continue;
    }
    auto& descriptions = std::get<RecordDescriptions>(section);
    keep(descriptions.name);
    for (Satzbeschreibung& record : descriptions.records) {
      keep(record.record_key);
      for (std::string_view& comment : record.comments)
        keep(comment);
      keep(record.line);
    }
  }
  // The file was stored last, so its bytes are given back whole.
  storage().give_back_last(file.bytes.size());
  const std::string_view stored = storage().copy(kept_bytes_);
  for (const auto& [view, at] : views)
    *view = stored.substr(at, view->size());
  file.parsed.sections = std::move(kept);
  file.bytes = stored;
  // Their views were of the bytes given back; the warnings are taken.
  file.rows.named.clear();
  file.lookalikes.named.clear();
}

std::vector<std::string> DatevLodas::line_warnings() const {
  const OpenFile& file = *open_file_;
  // In this order where two name one line: a line that looks like a header
  // but is none explains the others.
  enum class Kind { Lookalike, Again, Undescribed };
  struct Warning {
    const char* at;  // where its line starts in the file
    Kind kind;
    const Satzbeschreibung* again;  // a description given again
    std::string_view line;          // a row or a header lookalike
  };
  std::vector<Warning> warnings;
  for (std::string_view line : file.lookalikes.named)
    warnings.push_back({line.data(), Kind::Lookalike, nullptr, line});
  for (const auto& again : file.descriptions.differing_again)
    warnings.push_back({again.record->line.data(), Kind::Again, again.record, {}});
  const UndescribedRows& rows = file.rows;
  for (std::string_view row : rows.named)
    warnings.push_back({row.data(), Kind::Undescribed, nullptr, row});
  std::ranges::sort(warnings, [](const Warning& a, const Warning& b) {
    return a.at != b.at ? a.at < b.at : a.kind < b.kind;
  });
  std::vector<std::string> lines;
  // The line numbers, counted on from one warning to the next.
  std::size_t number = 1;
  const char* counted = file.bytes.data();
  for (const Warning& warning : warnings) {
    number += text::count_line_feeds({counted, static_cast<std::size_t>(warning.at - counted)});
    counted = warning.at;
    switch (warning.kind) {
      case Kind::Lookalike:
        lines.push_back(fmt::format("    Line {} looks like a section header but is not one: {}",
                                    number, text::quote_line(warning.line)));
        break;
      case Kind::Again:
        lines.push_back(fmt::format(
            "    Line {} describes record {} again, differently; the first description counts: {}",
            number, text::quote_line(warning.again->record_key),
            text::quote_line(warning.again->line)));
        break;
      case Kind::Undescribed:
        lines.push_back(fmt::format("    Line {} has no record description in this file: {}",
                                    number, text::quote_line(warning.line)));
        break;
    }
  }
  if (rows.more > 0) {
    lines.push_back(
        fmt::format("    {} more lines of this file have no record description", rows.more));
  }
  if (file.lookalikes.more > 0) {
    lines.push_back(
        fmt::format("    {} more lines of this file look like section headers but are not",
                    file.lookalikes.more));
  }
  return lines;
}

void DatevLodas::commit_file(GroupId group) {
  if (group == by_id_.size()) {
    auto& created =
        groups_.try_emplace(std::move(open_file_->header), LodasGroup{group}).first->second;
    // The first file decides how the group's records are read.
    created.settings = std::move(open_file_->settings);
    by_id_.push_back(&created);
  }
  LodasGroup& joined = *by_id_[group];
  if (joined.files.empty()) {
    joined.descriptions.add(open_file_->descriptions);
  } else {
    // A later file holds only the descriptions its group lacks.
    for (const DatevSection& section : open_file_->parsed.sections) {
      if (const auto* descriptions = std::get_if<RecordDescriptions>(&section)) {
        for (const Satzbeschreibung& record : descriptions->records)
          joined.descriptions.keep(&record);
      }
    }
  }
  joined.files.push_back(std::move(open_file_->parsed));
  open_file_.reset();
}

std::expected<std::size_t, IoError> DatevLodas::write_group(GroupId group,
                                                            io::OutputFile& output) const {
  return write_merged(output, by_id_[group]->files);
}

}  // namespace common::formats::datev_lodas
