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
#include <vector>

#include "common/formats/datev_lodas/sections.hpp"
#include "common/formats/format_error.hpp"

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

  // Whether the file describes `record_key`. Asked for every row of the
  // file, so it is quick for the short keys that records have.
  bool describes(std::string_view record_key) const;

  // Record keys of up to seven bytes, packed into a number with their
  // length (never 0), in an open-addressing table whose size is a power of
  // two, 0 for an empty slot; longer keys sorted in `shorter_first` order.
  std::vector<std::uint64_t> short_keys;
  std::vector<std::string_view> long_keys;
};

// The order of `FileDescriptions::keys` and `GroupDescriptions`: shorter keys
// first, keys of one length by their bytes. Record keys are mostly short
// numbers, which the length alone tells apart.
// (Compared byte by byte here rather than with a library call: the keys
// are a few bytes, and every row of a file is looked up.)
inline bool shorter_first(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return false;
}

// Whether the short keys `a` and `b` are the same bytes.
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

 private:
  // In `shorter_first` order of their keys: a group describes some dozens of
  // records, which a sorted array finds without a hash per look-up. The
  // descriptions stay where their files' sections hold them.
  std::vector<const Satzbeschreibung*> kept_;
};

}  // namespace common::formats::datev_lodas
