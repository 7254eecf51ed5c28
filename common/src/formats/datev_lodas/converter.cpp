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

Result<> DatevLodas::begin_file(const io::FoundFile&) {
  open_file_.reset();
  return {};
}

Result<> DatevLodas::take_piece(io::Piece& piece) {
  const std::string_view bytes = piece.bytes;
  auto beraternummer = find_beraternummer(bytes);
  if (!beraternummer) return std::unexpected(FormatError::beraternummer_not_found());
  auto mandantennummer = find_mandantennummer(bytes);
  if (!mandantennummer) return std::unexpected(FormatError::mandantennummer_not_found());

  // The file's bytes are stored once; its sections and records are views of
  // them, so a file costs one copy instead of an allocation per section.
  const std::string_view stored =
      bytes.size() >= kLargeFile ? storage().keep(std::move(piece.bytes)) : storage().copy(bytes);
  open_file_ = OpenFile{
      EntryHeader{std::move(*beraternummer), std::move(*mandantennummer)}, stored,
      ParsedFile{extract_sections(
          stored.starts_with(kByteOrderMark) ? stored.substr(kByteOrderMark.size()) : stored)}};
  // Such a file would add nothing but could become its group's first file,
  // whose layout would then be empty.
  if (open_file_->parsed.sections.empty()) return std::unexpected(FormatError::no_section_header());
  return {};
}

Result<FileOutcome> DatevLodas::finish_file() {
  // The first file of a group decides how its records are read; a file that
  // would be read otherwise is refused as a whole, before anything of it
  // reaches the group.
  OpenFile& file = *open_file_;
  file.settings = ReadingSettings(file.parsed);
  file.descriptions = file_descriptions(file.parsed);
  if (const auto group = groups_.find(file.header); group != groups_.end()) {
    if (auto differing = file.settings.differing(group->second.settings_)) {
      return std::unexpected(std::move(*differing));
    }
    if (auto differing = group->second.descriptions_.differing(file.descriptions)) {
      return std::unexpected(std::move(*differing));
    }
  }
  const RowSettings settings = file.settings.rows();
  file.rows = undescribed_rows(file.parsed, file.descriptions, settings.separator,
                               settings.comment_mark, kMaxUndescribedRowWarnings);
  return FileOutcome{
      .entries = file.rows.entries,
      .group = fmt::format("{}\n{}", file.header.beraternummer, file.header.mandantennummer)};
}

void DatevLodas::log_file_warnings() {
  const OpenFile& file = *open_file_;
  struct Warning {
    const char* at;                 // where its line starts in the file
    const Satzbeschreibung* again;  // a description given again; null for a row
    std::string_view row;
  };
  std::vector<Warning> warnings;
  for (const auto& again : file.descriptions.differing_again)
    warnings.push_back({again.record->line.data(), again.record, {}});
  const UndescribedRows& rows = file.rows;
  for (std::string_view row : rows.named)
    warnings.push_back({row.data(), nullptr, row});
  std::ranges::sort(warnings, {}, &Warning::at);
  // The line numbers, counted on from one warning to the next.
  std::size_t number = 1;
  const char* counted = file.bytes.data();
  for (const Warning& warning : warnings) {
    number += text::count_line_feeds({counted, static_cast<std::size_t>(warning.at - counted)});
    counted = warning.at;
    if (warning.again != nullptr) {
      LOG_WARN(kLogTarget,
               "    Line {} describes record {} again, differently; the first description "
               "counts: {}",
               number, text::quote_line(warning.again->record_key),
               text::quote_line(warning.again->line));
    } else {
      LOG_WARN(kLogTarget, "    Line {} has no record description in this file: {}", number,
               text::quote_line(warning.row));
    }
  }
  if (rows.more > 0) {
    LOG_WARN(kLogTarget, "    {} more lines of this file have no record description", rows.more);
  }
}

void DatevLodas::commit_file() {
  auto [group, created] = groups_.try_emplace(std::move(open_file_->header));
  if (created) {
    group->second.header_ = &group->first;
    // The first file decides how the group's records are read.
    group->second.settings_ = std::move(open_file_->settings);
  }
  group->second.descriptions_.add(open_file_->descriptions);
  group->second.entries_ += open_file_->rows.entries;
  group->second.files.push_back(std::move(open_file_->parsed));
  open_file_.reset();
}

void DatevLodas::abandon_file() {
  open_file_.reset();
}

std::optional<std::string> DatevLodas::new_group_output_name(std::string_view extension) const {
  if (!open_file_ || groups_.contains(open_file_->header)) return std::nullopt;
  return lodas_output_name(open_file_->header.beraternummer, open_file_->header.mandantennummer,
                           extension);
}

std::vector<const Group*> DatevLodas::groups() const {
  std::vector<const Group*> all;
  all.reserve(groups_.size());
  for (const auto& [header, group] : groups_)
    all.push_back(&group);
  return all;
}

std::size_t LodasGroup::entry_count() const {
  return entries_;
}

std::string LodasGroup::output_name(std::string_view extension) const {
  return lodas_output_name(header_->beraternummer, header_->mandantennummer, extension);
}

std::expected<std::size_t, IoError> LodasGroup::write(io::OutputFile& output) const {
  return write_merged(output, files);
}

}  // namespace common::formats::datev_lodas
