#include "common/formats/datev_lodas/descriptions.hpp"

#include <algorithm>

namespace common::formats::datev_lodas {

bool FileDescriptions::describes(std::string_view record_key) const {
  return std::ranges::binary_search(keys, record_key);
}

FileDescriptions file_descriptions(const ParsedFile& file) {
  struct Record {
    const Satzbeschreibung* record;
    std::size_t order;  // in the file
  };
  std::vector<Record> records;
  for (const auto& section : file.sections) {
    if (const auto* descriptions = std::get_if<RecordDescriptions>(&section)) {
      for (const auto& record : descriptions->records)
        records.push_back({&record, records.size()});
    }
  }
  // Sorted by key, and within a key in file order: each run of one key
  // starts with its first description.
  std::ranges::sort(records, [](const Record& a, const Record& b) {
    const int keys = a.record->record_key.compare(b.record->record_key);
    return keys != 0 ? keys < 0 : a.order < b.order;
  });
  std::vector<Record> first;
  std::vector<std::pair<Record, const Satzbeschreibung*>> again;
  for (std::size_t begin = 0; begin < records.size();) {
    const Record& head = records[begin];
    first.push_back(head);
    std::size_t end = begin + 1;
    for (; end < records.size() && records[end].record->record_key == head.record->record_key;
         ++end) {
      if (records[end].record->line != head.record->line)
        again.push_back({records[end], head.record});
    }
    begin = end;
  }
  FileDescriptions described;
  described.keys.reserve(first.size());
  for (const Record& record : first)
    described.keys.push_back(record.record->record_key);
  std::ranges::sort(first, {}, &Record::order);
  described.first.reserve(first.size());
  for (const Record& record : first)
    described.first.push_back(record.record);
  std::ranges::sort(again, {}, [](const auto& pair) { return pair.first.order; });
  for (const auto& [record, head] : again)
    described.differing_again.push_back({record.record, head});
  return described;
}

std::optional<FormatError> GroupDescriptions::differing(const FileDescriptions& file) const {
  for (const Satzbeschreibung* record : file.first) {
    const auto kept = lines_.find(RecordKey{record->record_key});
    if (kept != lines_.end() && kept->second != record->line) {
      return FormatError::descriptions_differ(record->line, kept->second);
    }
  }
  return std::nullopt;
}

void GroupDescriptions::add(const FileDescriptions& file) {
  for (const Satzbeschreibung* record : file.first)
    lines_.try_emplace(RecordKey{record->record_key}, record->line);
}

}  // namespace common::formats::datev_lodas
