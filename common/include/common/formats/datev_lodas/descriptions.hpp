// The record descriptions of a LODAS file as its rows are read, and whether
// a file describes its records as its group does.
//
// The record numbers are the exporter's own: two exports may use record 1
// for different tables or columns. The merged file keeps one description of
// each record, so a file whose rows were described otherwise would have
// them read under columns that are not theirs; it is refused as a whole.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/formats/datev_lodas/sections.hpp"
#include "common/formats/format_error.hpp"
#include "common/siphash.hpp"

namespace common::formats::datev_lodas {

// The descriptions of one file. The first description of a record key
// counts; a later, different one is named (typically a data row under a
// header that was not recognised).
struct FileDescriptions {
  // The first description of each record key, in file order.
  std::vector<const Satzbeschreibung*> first;
  // Each later description whose line differs from the first of its key,
  // in file order, with that first one.
  struct Again {
    const Satzbeschreibung* record;
    const Satzbeschreibung* first;
  };
  std::vector<Again> differing_again;

  // The record keys of `first`, sorted, for `describes`.
  std::vector<std::string_view> keys;
  bool describes(std::string_view record_key) const;
};

FileDescriptions file_descriptions(const ParsedFile& file);

// The description a group keeps of each record key: the first that a file
// of the group gave. Views of the files' bytes.
class GroupDescriptions {
 public:
  // `DescriptionsDiffer` for the first of `file`'s descriptions whose line
  // differs from the one the group keeps for its key; comments do not count.
  std::optional<FormatError> differing(const FileDescriptions& file) const;
  // Keeps the descriptions of `file` of keys the group has none for.
  void add(const FileDescriptions& file);

 private:
  struct RecordKey {
    std::string_view key;
    bool operator==(const RecordKey&) const = default;
    void hash_into(SipHasher& hasher) const { hasher.write(key); }
  };
  std::unordered_map<RecordKey, std::string_view, KeyedHash<RecordKey>> lines_;
};

}  // namespace common::formats::datev_lodas
