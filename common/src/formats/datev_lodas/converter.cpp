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
  FileOutcome outcome;
  outcome.entries = file.rows.entries;
  outcome.warnings = line_warnings();
  if (group != groups_.end()) {
    outcome.group = group->second.id;
  } else {
    outcome.new_group =
        NewGroup{file.header.display(),
                 lodas_output_name(file.header.beraternummer, file.header.mandantennummer, "")};
  }
  return outcome;
}

std::vector<std::string> DatevLodas::line_warnings() const {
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
  std::vector<std::string> lines;
  // The line numbers, counted on from one warning to the next.
  std::size_t number = 1;
  const char* counted = file.bytes.data();
  for (const Warning& warning : warnings) {
    number += text::count_line_feeds({counted, static_cast<std::size_t>(warning.at - counted)});
    counted = warning.at;
    if (warning.again != nullptr) {
      lines.push_back(fmt::format(
          "    Line {} describes record {} again, differently; the first description counts: {}",
          number, text::quote_line(warning.again->record_key),
          text::quote_line(warning.again->line)));
    } else {
      lines.push_back(fmt::format("    Line {} has no record description in this file: {}", number,
                                  text::quote_line(warning.row)));
    }
  }
  if (rows.more > 0) {
    lines.push_back(
        fmt::format("    {} more lines of this file have no record description", rows.more));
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
  joined.descriptions.add(open_file_->descriptions);
  joined.files.push_back(std::move(open_file_->parsed));
  open_file_.reset();
}

std::expected<std::size_t, IoError> DatevLodas::write_group(GroupId group,
                                                            io::OutputFile& output) const {
  return write_merged(output, by_id_[group]->files);
}

}  // namespace common::formats::datev_lodas
