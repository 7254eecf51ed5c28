// Module `common::formats::agenda`: the Agenda converter.
//
// Reads absence-data exports ("Fehlzeiten_048274_11_2023.csv": client number
// and period in the name), keeps their data lines grouped by Mandantennummer
// and Abrechnungszeitraum together with the first file's title line, and
// writes one import file per group for the payroll system Agenda. Data lines
// are carried byte for byte; only their line ends become CR LF.
//
// A converter is used from one thread; the line patterns it shares are built
// once per process and safe to use from any thread (patterns.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/formats/driver.hpp"
#include "common/formats/format_error.hpp"
#include "common/siphash.hpp"
#include "common/text.hpp"

namespace common::formats::agenda {

inline constexpr std::string_view kLogTarget = "common::formats::agenda";

// The grouping key. Equality and hash cover `mandantennummer` and
// `abrechnungszeitraum` only: the title line travels with the key.
struct EntryHeader {
  std::string mandantennummer;
  std::string abrechnungszeitraum;
  std::optional<std::string> title_line;

  bool operator==(const EntryHeader& other) const {
    return mandantennummer == other.mandantennummer &&
           abrechnungszeitraum == other.abrechnungszeitraum;
  }
  void hash_into(SipHasher& hasher) const {
    hasher.write(mandantennummer);
    hasher.write(abrechnungszeitraum);
  }
  // "Mandantennummer: 048274; Abrechnungszeitraum: 11_2023"
  std::string display() const;
  // The client number as a number and the period as written, "48274;11_2023":
  // equal for two keys whose client numbers differ only in leading zeros.
  std::string numbers_key() const;
};

// The data lines of one group as its import file holds them: each line
// followed by CR LF, in a few pieces (extents) of the converter's storage;
// the lines of one file mostly make one extent. Writing a group is writing
// its extents as they are.
class DataLines {
 public:
  // Appends `stored`, which holds `lines` lines each followed by CR LF; it
  // extends the last extent when it follows it directly in memory.
  void append(std::string_view stored, std::size_t lines);
  // Appends every line of `other`.
  void append(const DataLines& other);

  // The number of lines.
  std::size_t entry_count() const { return entry_count_; }
  std::span<const std::string_view> extents() const { return extents_; }

 private:
  std::vector<std::string_view> extents_;
  std::size_t entry_count_ = 0;
};

// One group: the data lines of its files, in reading order. Its key, in
// the group map, holds the title line of its first file.
struct AgendaGroup {
  GroupId id;
  DataLines lines{};

  // The number of data lines.
  std::size_t entry_count() const { return lines.entry_count(); }
};

using GroupMap = std::unordered_map<EntryHeader, AgendaGroup, KeyedHash<EntryHeader>>;

// The converter: its group map holds the data lines of each group, in
// reading order, stored in the converter's own storage.
class Agenda final : public Converter {
 public:
  static constexpr std::array<std::string_view, 1> kFileExtensions{".csv"};

  // Files are read in pieces of a few MiB when large, each checked for
  // UTF-8; outputs without an accepted file would end in ".txt".
  Agenda();

  // The group map.
  const GroupMap& group_map() const { return groups_; }

 protected:
  // A name without period or client number rejects the file
  // (`AbrechnungszeitraumNotFound`, `MandantennummerNotFound`).
  Result<> begin_file(const io::FoundFile& file) override;
  // Keeps the piece's data lines and the file's last title line. A
  // byte-order mark at the start of the file is not part of its first line.
  // An LF, a CR LF and a CR that no LF follows each end a line.
  Result<> take_piece(io::FilePiece& piece) override;
  // A file without data or title line adds nothing. Names, in file order,
  // every line that is neither a data nor a title line, and not blank (the
  // first ten; a count of the rest), and every title line that replaces an
  // earlier, different one of the file; after the "Found" line, a title line
  // that differs from the one its group keeps.
  Result<FileOutcome> finish_file() override;
  // An existing group keeps its key, and so the title line of its first
  // file.
  void commit_file(GroupId group) override;
  // The title line, if any, then every data line, each ended by CR LF.
  std::expected<std::size_t, IoError> write_group(GroupId group,
                                                  io::OutputFile& output) const override;

 private:
  // At most this many dropped lines of a file are named in the log; the
  // rest are counted.
  static constexpr std::size_t kMaxSkippedLineWarnings = 10;

  // A line the log names: its number in the file, its diagnostic form and,
  // for a title line that replaces another, the number of that one.
  struct NamedLine {
    std::size_t number;
    std::string quoted;
    std::optional<std::size_t> replaced_title;  // nothing for a dropped line
  };

  // What the file being read has given so far; it reaches its group only
  // once the driver commits it.
  struct OpenFile {
    EntryHeader header;
    GroupId group = 0;  // the one it would join
    DataLines lines{};
    bool has_entry = false;           // a data or title line was seen
    std::size_t line_count = 0;       // lines of the file in the pieces so far
    std::size_t title_number = 0;     // the line of the title line, if any
    std::vector<NamedLine> named{};   // in file order
    std::size_t skipped_named = 0;    // the dropped lines among them
    std::size_t skipped_unnamed = 0;  // and the number of those after them
  };

  void append_lines(std::string_view text);
  void take_line(std::string_view line, std::size_t number);
  void note_skipped_line(std::string_view line, std::size_t number);
  std::vector<std::string> line_warnings() const;

  GroupMap groups_;
  // The groups by their `GroupId`.
  std::vector<GroupMap::value_type*> by_id_;
  OpenFile open_file_;
};

}  // namespace common::formats::agenda
