/*
 * Looks up record descriptions by record key, within one file and across a group, so that the
 * first description of a key is the one that counts. The index keeps short keys as numbers in an
 * open-addressed table and longer ones in a separate map. A file's descriptions are indexed first,
 * then compared with those its group holds, and added only afterwards. What is held are pointers
 * into the parsed file, whose records must therefore stay where they are.
 */
#include "common/formats/datev_lodas/descriptions.hpp"

#include <algorithm>

namespace common::formats::datev_lodas {

namespace {

constexpr std::size_t kShortKey = 7;

// A key of at most `kShortKey` bytes as a number: its bytes, and its length
// plus one in the top byte, so that no key gives 0.
std::uint64_t packed(std::string_view key) {
  // The length keeps keys apart that differ only in trailing NUL bytes. "10" gives
  // 0x0300000000003031.
  std::uint64_t value = static_cast<std::uint64_t>(key.size() + 1) << 56;
  for (std::size_t i = 0; i < key.size(); ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i);
  return value;
}

}  // namespace

std::size_t DescriptionIndex::slot_of(std::uint64_t value) const {
  // The mask reaches every slot only if the table size is a power of two, which doubling
  // preserves.
  const std::size_t mask = packed_.size() - 1;
  for (std::size_t slot = static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ULL) >> 32) & mask;;
       slot = (slot + 1) & mask) {
    // Ends because the table always has an empty slot.
    if (packed_[slot] == value || packed_[slot] == 0) return slot;
  }
}

const Satzbeschreibung* DescriptionIndex::find(std::string_view record_key) const {
  if (record_key.size() <= kShortKey) {
    const std::size_t slot = slot_of(packed(record_key));
    return packed_[slot] != 0 ? records_[slot] : nullptr;
  }
  const auto found = long_keys_.find(LongKey{record_key});
  return found != long_keys_.end() ? found->second : nullptr;
}

const Satzbeschreibung* DescriptionIndex::find_or_add(const Satzbeschreibung* record) {
  const std::string_view key = record->record_key;
  if (key.size() > kShortKey) {
    const auto [there, added] = long_keys_.try_emplace(LongKey{key}, record);
    return added ? nullptr : there->second;
  }
  const std::uint64_t value = packed(key);
  std::size_t slot = slot_of(value);
  if (packed_[slot] != 0) return records_[slot];
  // At most half full: a look-up ends soon at an empty slot.
  if ((used_ + 1) * 2 > packed_.size()) {
    grow();
    slot = slot_of(value);
  }
  packed_[slot] = value;
  records_[slot] = record;
  ++used_;
  return nullptr;
}

void DescriptionIndex::grow() {
  std::vector<std::uint64_t> old_packed(packed_.size() * 2);
  std::vector<const Satzbeschreibung*> old_records(records_.size() * 2);
  // Swapped before the loop, since `slot_of` probes the new, empty table.
  old_packed.swap(packed_);
  old_records.swap(records_);
  for (std::size_t index = 0; index < old_packed.size(); ++index) {
    if (old_packed[index] == 0) continue;
    const std::size_t slot = slot_of(old_packed[index]);
    packed_[slot] = old_packed[index];
    records_[slot] = old_records[index];
  }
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
    // A key new to the group is no conflict.
    if (kept != nullptr && kept->line != record->line) {
      return FormatError::descriptions_differ(record->line, kept->line);
    }
  }
  return std::nullopt;
}

bool GroupDescriptions::lacks_some_of(const FileDescriptions& file) const {
  return std::ranges::any_of(file.first, [&](const Satzbeschreibung* record) {
    return kept_.find(record->record_key) == nullptr;
  });
}

void GroupDescriptions::add(const FileDescriptions& file) {
  for (const Satzbeschreibung* record : file.first)
    kept_.find_or_add(record);
}

}  // namespace common::formats::datev_lodas
