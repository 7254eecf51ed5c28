#include "common/formats/datev_lodas/descriptions.hpp"

#include <algorithm>

namespace common::formats::datev_lodas {

namespace {

constexpr std::size_t kShortKey = 7;

// A key of at most `kShortKey` bytes as a number: its bytes, and its length
// plus one in the top byte, so that no key gives 0.
std::uint64_t packed(std::string_view key) {
  std::uint64_t value = static_cast<std::uint64_t>(key.size() + 1) << 56;
  for (std::size_t i = 0; i < key.size(); ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i);
  return value;
}

std::size_t slot_of(std::uint64_t value, std::size_t mask) {
  return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

}  // namespace

bool FileDescriptions::describes(std::string_view record_key) const {
  if (record_key.size() <= kShortKey) {
    const std::uint64_t value = packed(record_key);
    const std::size_t mask = short_keys.size() - 1;
    for (std::size_t slot = slot_of(value, mask);; slot = (slot + 1) & mask) {
      if (short_keys[slot] == value) return true;
      if (short_keys[slot] == 0) return false;
    }
  }
  const auto found =
      std::lower_bound(long_keys.begin(), long_keys.end(), record_key, shorter_first);
  return found != long_keys.end() && same_key(*found, record_key);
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
    if (!same_key(a.record->record_key, b.record->record_key)) {
      return shorter_first(a.record->record_key, b.record->record_key);
    }
    return a.order < b.order;
  });
  std::vector<Record> first;
  std::vector<std::pair<Record, const Satzbeschreibung*>> again;
  for (std::size_t begin = 0; begin < records.size();) {
    const Record& head = records[begin];
    first.push_back(head);
    std::size_t end = begin + 1;
    for (;
         end < records.size() && same_key(records[end].record->record_key, head.record->record_key);
         ++end) {
      if (records[end].record->line != head.record->line)
        again.push_back({records[end], head.record});
    }
    begin = end;
  }
  FileDescriptions described;
  // A table at most half full: a look-up ends at the first empty slot.
  std::size_t slots = 8;
  while (slots < 2 * first.size())
    slots *= 2;
  described.short_keys.assign(slots, 0);
  for (const Record& record : first) {
    const std::string_view key = record.record->record_key;
    if (key.size() > kShortKey) {
      described.long_keys.push_back(key);  // `first` is in `shorter_first` order
      continue;
    }
    const std::uint64_t value = packed(key);
    std::size_t slot = slot_of(value, slots - 1);
    while (described.short_keys[slot] != 0)
      slot = (slot + 1) & (slots - 1);
    described.short_keys[slot] = value;
  }
  std::ranges::sort(first, {}, &Record::order);
  described.first.reserve(first.size());
  for (const Record& record : first)
    described.first.push_back(record.record);
  std::ranges::sort(again, {}, [](const auto& pair) { return pair.first.order; });
  for (const auto& [record, head] : again)
    described.differing_again.push_back({record.record, head});
  return described;
}

namespace {

std::string_view key_of(const Satzbeschreibung* record) {
  return record->record_key;
}

}  // namespace

std::optional<FormatError> GroupDescriptions::differing(const FileDescriptions& file) const {
  for (const Satzbeschreibung* record : file.first) {
    const auto kept = std::ranges::lower_bound(kept_, record->record_key, shorter_first, key_of);
    if (kept != kept_.end() && same_key((*kept)->record_key, record->record_key) &&
        (*kept)->line != record->line) {
      return FormatError::descriptions_differ(record->line, (*kept)->line);
    }
  }
  return std::nullopt;
}

void GroupDescriptions::add(const FileDescriptions& file) {
  const std::size_t known = kept_.size();
  for (const Satzbeschreibung* record : file.first) {
    const auto end = kept_.begin() + static_cast<std::ptrdiff_t>(known);
    const auto found =
        std::ranges::lower_bound(kept_.begin(), end, record->record_key, shorter_first, key_of);
    if (found == end || !same_key((*found)->record_key, record->record_key)) {
      kept_.push_back(record);
    }
  }
  // A file's keys are distinct, so the new ones are too.
  const auto added = kept_.begin() + static_cast<std::ptrdiff_t>(known);
  std::ranges::sort(added, kept_.end(), shorter_first, key_of);
  std::ranges::inplace_merge(kept_, added, shorter_first, key_of);
}

}  // namespace common::formats::datev_lodas
