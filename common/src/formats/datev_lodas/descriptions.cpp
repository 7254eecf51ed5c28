#include "common/formats/datev_lodas/descriptions.hpp"

namespace common::formats::datev_lodas {

const Satzbeschreibung* DescriptionIndex::find(std::string_view record_key) const {
  const auto found = records_.find(Key{record_key});
  return found != records_.end() ? found->second : nullptr;
}

const Satzbeschreibung* DescriptionIndex::find_or_add(const Satzbeschreibung* record) {
  const auto [there, added] = records_.try_emplace(Key{record->record_key}, record);
  return added ? nullptr : there->second;
}

FileDescriptions file_descriptions(const ParsedFile& file) {
  FileDescriptions described;
  for (const auto& section : file.sections) {
    const auto* descriptions = std::get_if<RecordDescriptions>(&section);
    if (descriptions == nullptr) continue;
    for (const auto& record : descriptions->records) {
      const Satzbeschreibung* first = described.index.find_or_add(&record);
      if (first == nullptr) {
        described.first.push_back(&record);
      } else if (first->line != record.line) {
        described.differing_again.push_back({&record, first});
      }
    }
  }
  return described;
}

std::optional<FormatError> GroupDescriptions::differing(const FileDescriptions& file) const {
  for (const Satzbeschreibung* record : file.first) {
    const Satzbeschreibung* kept = kept_.find(record->record_key);
    if (kept != nullptr && kept->line != record->line) {
      return FormatError::descriptions_differ(record->line, kept->line);
    }
  }
  return std::nullopt;
}

void GroupDescriptions::add(const FileDescriptions& file) {
  for (const Satzbeschreibung* record : file.first)
    kept_.find_or_add(record);
}

}  // namespace common::formats::datev_lodas
