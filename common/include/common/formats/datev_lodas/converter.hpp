// Module `common::formats::datev_lodas`: the DATEV LODAS converter.
//
// Reads LODAS import files, groups them by Beraternummer and Mandantennummer
// and writes one merged file per group (merge_writer.hpp). A file joins its
// group only if its reading settings agree with those of the group's first
// file (reading_settings.hpp) and it describes its records as the group's
// earlier files do (descriptions.hpp). A file's bytes are stored once, in the
// converter's storage; its sections and records are views of them
// (sections.hpp).
//
// A converter is used from one thread; the patterns it shares are built once
// per process and safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/formats/datev_lodas/descriptions.hpp"
#include "common/formats/datev_lodas/reading_settings.hpp"
#include "common/formats/datev_lodas/sections.hpp"
#include "common/formats/datev_lodas/undescribed_rows.hpp"
#include "common/formats/driver.hpp"
#include "common/formats/format_error.hpp"
#include "common/siphash.hpp"

namespace common::formats::datev_lodas {

inline constexpr std::string_view kLogTarget = "common::formats::datev_lodas";

// The grouping key: the digits after the first "BeraterNr=" and the first
// "MandantenNr=" of a file, leading zeros kept.
struct EntryHeader {
  std::string beraternummer;
  std::string mandantennummer;

  bool operator==(const EntryHeader&) const = default;
  void hash_into(SipHasher& hasher) const {
    hasher.write(beraternummer);
    hasher.write(mandantennummer);
  }
  // "Beraternummer: 4711; Mandantennummer: 00815"
  std::string display() const;
  // Both numbers as numbers, "4711;815": equal for two keys whose numbers
  // differ only in leading zeros.
  std::string numbers_key() const;
};

// One group: its parsed files, in reading order, and what a later file must
// agree with.
struct LodasGroup {
  GroupId id;
  std::vector<ParsedFile> files{};
  GroupDescriptions descriptions{};  // what its files describe
  ReadingSettings settings{};        // its first file's
};

using GroupMap = std::unordered_map<EntryHeader, LodasGroup, KeyedHash<EntryHeader>>;

// The converter: its group map holds the parsed files of each Beraternummer
// and Mandantennummer, in reading order.
class DatevLodas final : public Converter {
 public:
  static constexpr std::array<std::string_view, 2> kFileExtensions{".csv", ".txt"};

  // Every file is read, whole, as bytes; outputs without an accepted file
  // would end in ".csv".
  DatevLodas();

  // The group map.
  const GroupMap& group_map() const { return groups_; }

 protected:
  // Any name will do: the numbers are in the file.
  Result<> begin_file(const io::FoundFile& file) override;
  // Stores the file and splits it into its sections. Fails with
  // `BeraternummerNotFound` or `MandantennummerNotFound` when the file lacks
  // a number, with `SeveralClients` when it gives one of them two values,
  // with `NoSectionHeader` when it has no section, and with
  // `SectionNameCase` when a section's name is one that LODAS reads, in
  // other letters. A large file's buffer is taken over, not copied.
  Result<> take_piece(io::FilePiece& piece) override;
  // Fails with `SettingsDiffer` when the file gives a reading setting two
  // values (see `ReadingSettings::differing_within_file`) or its group has a
  // first file whose reading settings differ (`ReadingSettings::differing`),
  // and with `DescriptionsDiffer` when it describes a record otherwise than
  // the group's earlier files. Names, in file order, each line that starts
  // with "[" but is no section header, each record description that repeats
  // a record key of the file differently, and the rows of "Stammdaten" and
  // "Bewegungsdaten" that the file does not describe (of the header
  // lookalikes and of the rows the first ten each; a count of the rest).
  Result<FileOutcome> finish_file() override;
  void commit_file(GroupId group) override;
  // The merged file; returns the movement-data records written.
  std::expected<std::size_t, IoError> write_group(GroupId group,
                                                  io::OutputFile& output) const override;

 private:
  // The file being read, until the driver commits it or the next begins.
  struct OpenFile {
    EntryHeader header;
    std::string_view bytes;  // as stored, for the line numbers
    bool copied = false;     // into the storage's arena, last
    ParsedFile parsed;
    ReadingSettings settings{};
    FileDescriptions descriptions{};
    UndescribedRows rows{};  // and its movement-data records
    HeaderLookalikes lookalikes{};
  };

  // At most this many undescribed rows of a file are named in the log.
  static constexpr std::size_t kMaxUndescribedRowWarnings = 10;
  // And as many of its lines that look like headers but are none.
  static constexpr std::size_t kMaxHeaderLookalikeWarnings = 10;

  std::vector<std::string> line_warnings() const;
  // The line of each data section's first row in the open file, in order.
  std::vector<std::size_t> data_first_lines() const;
  // Keeps of the open file, a later file of a group that has `group`'s
  // descriptions, only what reaches the merged file: its data sections and
  // the descriptions of keys the group lacks (the first of each key in the
  // file). Its other bytes are given back to the storage when it was copied
  // there. Call once its warnings and `data_first_lines()` are taken.
  void keep_what_its_group_lacks(const GroupDescriptions& group);
  // Hands each record of the open file's data sections, whose first rows
  // stand at `first_lines`, to the run's records as part of `group` and
  // leaves out of its sections those not merged; returns how many of them
  // were movement data that an LF ended.
  std::size_t leave_out_records_read_earlier(GroupId group, std::string_view comment_mark,
                                             std::span<const std::size_t> first_lines);

  GroupMap groups_;
  // The groups by their `GroupId`.
  std::vector<LodasGroup*> by_id_;
  std::optional<OpenFile> open_file_;
  // What a later file keeps, while its bytes are given back.
  std::string kept_bytes_;
  // The table of the run's records that holds each group's rows of a
  // section name.
  std::map<std::pair<GroupId, std::string>, std::uint32_t> record_tables_;
};

}  // namespace common::formats::datev_lodas
