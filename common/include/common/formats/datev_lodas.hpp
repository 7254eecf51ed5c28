// Module `common::formats::datev_lodas`: the DATEV LODAS converter.
//
// Reads LODAS import files, groups them by Beraternummer and Mandantennummer
// and writes one merged file per group: the "Allgemein" sections of the
// group's first file, the record descriptions ("Satzbeschreibung") of all its
// files without duplicates and sorted by `record_sort_key`, and every other
// section, the data sections ("Stammdaten", "Hinweisdaten", "Bewegungsdaten"
// and any other name), of all its files: the contents of all sections of one
// name once each, in reading order, under one header of that name.
//
// A file joins its group only if LODAS would read its records as it reads
// those of the group's first file: the settings of "Allgemein" that decide
// how records are read (`kReadingSettings`) must be written alike, since the
// merged file keeps only the first file's "Allgemein".
//
// LODAS files are byte strings from reading to writing: they are mostly
// Windows-1252 with CR LF and are never decoded, so every byte carried into
// the output is the input's byte. Only section headers and record-description
// lines are written anew, with CR LF. A file's bytes are stored once, in the
// converter's arena; its sections and records are views of them.
//
// A converter is used from one thread; the patterns it shares are built once
// per process and safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/byte_arena.hpp"
#include "common/formats/converter.hpp"
#include "common/formats/format_error.hpp"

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
};

// One record line of a "Satzbeschreibung" section, with the comment lines
// ("*...") that stood before it. All without their line ends; views of the
// bytes the section was parsed from.
struct Satzbeschreibung {
  std::string_view record_key;  // the line up to its first ";", the whole line if it has none
  std::vector<std::string_view> comments;
  std::string_view line;

  bool operator==(const Satzbeschreibung&) const = default;
};

// A section kept as it is: its header's name and every byte up to the next
// header line (or the end of the file).
struct Raw {
  std::string_view name;
  std::string_view content;

  bool operator==(const Raw&) const = default;
};

// A "Satzbeschreibung" section, parsed; its blank lines and the comments that
// no record line follows are gone.
struct RecordDescriptions {
  std::string_view name;
  std::vector<Satzbeschreibung> records;

  bool operator==(const RecordDescriptions&) const = default;
};

using DatevSection = std::variant<Raw, RecordDescriptions>;

// One LODAS file: its sections in file order. Bytes before the first section
// header are not kept. It refers to the bytes it was parsed from.
struct ParsedFile {
  std::vector<DatevSection> sections;

  bool operator==(const ParsedFile&) const = default;
};

// A key of "[Allgemein]" that decides how LODAS reads the records of a file,
// with the value LODAS takes when the file does not give the key; no value
// for a key that has no fixed one.
struct ReadingSetting {
  std::string_view key;
  std::optional<std::string_view> default_value;
};

// The keys whose settings must agree within a group: the field separator,
// the decimal mark, the date format, the string delimiter, the comment mark,
// and the date from which the master data apply (which has no fixed value
// when a file does not give it, so that only another file without it agrees).
//
// A line of an "Allgemein" section sets a key when the bytes before its first
// "=", without blanks and tabs around them, are the key in any letter case.
// Such lines are compared whole, as written: the real exports write every
// key in one spelling ("Zahlenkomma=,"), and a key written in another case
// or with blanks around "=" may or may not be read by LODAS as that key, so
// it counts as a different setting. Two files agree on a key when they set
// it on the same lines in the same order; a file that does not set it
// counts as setting it on one line "{key}={default}".
inline constexpr std::array<ReadingSetting, 6> kReadingSettings{{
    {"Feldtrennzeichen", ";"},
    {"Zahlenkomma", ","},
    {"Datumsformat", "TT.MM.JJJJ"},
    {"Stringbegrenzer", "\""},
    {"Kommentarzeichen", "*"},
    {"StammdatenGueltigAb", std::nullopt},
}};

// `SettingsDiffer` when `file` sets one of `kReadingSettings` otherwise than
// `first`, naming the first such key of `kReadingSettings` with both
// settings: the lines that set it, in file order and joined by " and ", or
// the default marked "(default)", or "{key} not given" for a key without
// one. The settings are those of all "Allgemein" sections of a file, each
// line without its LF and without one CR at its end; bytes that are not
// UTF-8 are shown as U+FFFD.
std::optional<FormatError> differing_setting(const ParsedFile& file, const ParsedFile& first);

// Splits a file into its sections at the lines "[name]" that end in LF (with
// or without CR before it). A name is one or more UTF-8 characters other than
// "]", line ends included; a bracket around bytes that are not UTF-8 is no
// header. A file without header lines gives no sections. The sections are
// views of `bytes`.
std::vector<DatevSection> extract_sections(std::string_view bytes);

// The record descriptions in the content of a "Satzbeschreibung" section.
std::vector<Satzbeschreibung> parse_record_descriptions(std::string_view content);

// The record descriptions of all "Satzbeschreibung" sections of `files`, in
// file order, each `record_key` kept only the first time it occurs, then
// sorted stably by `DatevLodas::record_sort_key`.
std::vector<Satzbeschreibung> merge_record_descriptions(std::span<const ParsedFile> files);

// The converter: its group map holds the parsed files of each Beraternummer
// and Mandantennummer, in reading order, their bytes in the converter's own
// arena. Neither copyable nor movable: the groups refer to that arena, and
// the arena to its pool.
class DatevLodas : public FormatConverter<DatevLodas, EntryHeader, ParsedFile> {
 public:
  static constexpr std::string_view kLogTarget = datev_lodas::kLogTarget;
  static constexpr std::array<std::string_view, 2> file_extensions{".csv", ".txt"};
  static constexpr std::string_view default_extension = "csv";

  // Every file is read, whole, as bytes.
  ReadOptions read_options() { return {.block_pool = &block_pool_}; }

  // Takes one LODAS file read and appends it to its group. Fails with
  // `IoError` when the file could not be read, with `BeraternummerNotFound`
  // or `MandantennummerNotFound` when it lacks a number, and with
  // `SettingsDiffer` (see `differing_setting`) when its group has a first
  // file whose reading settings differ; the group map is then unchanged and
  // nothing of the file is kept. A large file's buffer is taken over, not
  // copied.
  Result<> parse(InputFile& file);

  // The number of movement-data records of `file`: the LF bytes in the
  // contents of all its "Bewegungsdaten" sections.
  static std::size_t count_entries(const ParsedFile& file);

  // The sort key of a record description: its `record_key` read as a decimal
  // number (an optional "+" and ASCII digits, between Unicode white space);
  // 2^64 - 1 for anything else, so that numeric keys come first.
  static std::uint64_t record_sort_key(std::string_view record_key);

  // "Zusammenfassung_{beraternummer}_{mandantennummer}.{extension}"
  static std::string output_file_name(const EntryHeader& header, std::string_view extension);

  // The merged file of one group; returns the movement-data records written.
  std::expected<std::size_t, IoError> write_group(OutputFile& output, const EntryHeader& header,
                                                  const std::vector<ParsedFile>& files) const;

 private:
  BlockPool block_pool_;
  ByteArena arena_{&block_pool_};
  std::vector<std::string> large_files_;  // taken over as read
};

}  // namespace common::formats::datev_lodas
