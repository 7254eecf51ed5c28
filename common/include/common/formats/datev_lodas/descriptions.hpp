// The record descriptions of a LODAS file as its rows are read, and whether
// a file describes its records as its group does.
//
// The record numbers are the exporter's own: two exports may use record 1
// for different tables or columns. The merged file keeps one description of
// each record, so a file whose rows were described otherwise would have
// them read under columns that are not theirs; it is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/formats/datev_lodas/sections.hpp"
#include "common/formats/format_error.hpp"
#include "common/siphash.hpp"

namespace common::formats::datev_lodas {

// Record descriptions by their record key. Keys of up to seven bytes (every
// export numbers its records) are packed into a number with their length
// and found in an open-addressing table, without a hash call or a string
// comparison: every row of a file is looked up, and in a standard map those
// look-ups made ordinary files take half as long again to convert. Longer
// keys are in a standard map that hashes them with keys of its own, so that
// no file can choose record keys that collide.
class DescriptionIndex {
 public:
  // The description of `record_key`, or null.
  const Satzbeschreibung* find(std::string_view record_key) const;
  // The description of `record`'s key that is there already, or null when
  // there was none and `record` was added.
  const Satzbeschreibung* find_or_add(const Satzbeschreibung* record);

 private:
  void grow();
  std::size_t slot_of(std::uint64_t packed) const;

  std::vector<std::uint64_t> packed_ = std::vector<std::uint64_t>(16);  // 0: empty
  std::vector<const Satzbeschreibung*> records_ = std::vector<const Satzbeschreibung*>(16);
  std::size_t used_ = 0;

  struct LongKey {
    std::string_view bytes;

    void hash_into(SipHasher& hasher) const { hasher.write(bytes); }
    bool operator==(const LongKey&) const = default;
  };
  std::unordered_map<LongKey, const Satzbeschreibung*, KeyedHash<LongKey>> long_keys_;
};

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
  DescriptionIndex index;  // `first` by key

  // Whether the file describes `record_key`.
  bool describes(std::string_view record_key) const { return index.find(record_key) != nullptr; }
};

// Whether the short keys `a` and `b` are the same bytes.
// (Compared byte by byte here rather than with a library call: the keys
// are a few bytes, and every row of a file is compared.)
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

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
  // Whether `file` describes a record key the group has no description for.
  bool lacks_some_of(const FileDescriptions& file) const;
  // The description the group keeps of `record_key`, or null.
  const Satzbeschreibung* find(std::string_view record_key) const { return kept_.find(record_key); }
  // Keeps `record` for its key, unless the group has one.
  void keep(const Satzbeschreibung* record) { kept_.find_or_add(record); }

 private:
  DescriptionIndex kept_;
};

}  // namespace common::formats::datev_lodas
