// The model of a DATEV LODAS file: its sections, in file order, and the
// record descriptions of its "Satzbeschreibung" sections.
//
// LODAS files are byte strings from reading to writing: they are mostly
// Windows-1252 with CR LF and are never decoded. A parsed file is made of
// views of the bytes it was parsed from. The patterns are built once per
// process and safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/formats/format_error.hpp"

namespace common::formats::datev_lodas {

inline constexpr std::string_view kAllgemein = "Allgemein";
inline constexpr std::string_view kBewegungsdaten = "Bewegungsdaten";
inline constexpr std::string_view kSatzbeschreibung = "Satzbeschreibung";
inline constexpr std::string_view kStammdaten = "Stammdaten";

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
  // The lines of `content` that are not written, in order, each with its
  // line end: records that earlier files of the group held.
  std::vector<std::string_view> left_out{};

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

// The section as data, whose rows are joined with those of the group's
// sections of its name: every kept section but "Allgemein"; null for the
// others.
inline const Raw* data_section(const DatevSection& section) {
  const auto* raw = std::get_if<Raw>(&section);
  return raw != nullptr && raw->name != kAllgemein ? raw : nullptr;
}
inline Raw* data_section(DatevSection& section) {
  return const_cast<Raw*>(data_section(std::as_const(section)));
}

// One LODAS file: its sections in file order. Bytes before the first section
// header are not kept. It refers to the bytes it was parsed from.
struct ParsedFile {
  std::vector<DatevSection> sections;

  bool operator==(const ParsedFile&) const = default;
};

// The digits after the first "BeraterNr=" and after the first
// "MandantenNr=" of a file's `bytes` that digits follow, leading zeros kept;
// nothing if there are none. A file gives one client: each number is
// `SeveralClients` when a later such "BeraterNr=" (or "MandantenNr=") gives
// other digits, naming the first and the first other one as written
// ("MandantenNr=00815" and "MandantenNr=00999"). The same number given again
// is no second client.
struct ClientNumbers {
  Result<std::optional<std::string>> beraternummer;
  Result<std::optional<std::string>> mandantennummer;
};
ClientNumbers find_client_numbers(std::string_view bytes);

// The lines of a file that start with "[" but are no section header: the
// first of them, views of the file's bytes without their line ends (LF and
// every CR before it), and the number of those after them.
struct HeaderLookalikes {
  std::vector<std::string_view> named;
  std::size_t more = 0;
};

// Splits a file into its sections at the lines "[name]" that end in LF,
// with any blanks, tabs and CRs before it. A name is one or more UTF-8
// characters other than "]", CR and LF; a bracket around bytes that are not
// UTF-8 is no header. A file without header lines gives no sections. The
// sections are views of `bytes`. Every other line that starts with "[" is
// named in `lookalikes`, the first `max_named` of them.
std::vector<DatevSection> extract_sections(std::string_view bytes, HeaderLookalikes& lookalikes,
                                           std::size_t max_named);
std::vector<DatevSection> extract_sections(std::string_view bytes);

// `SectionNameCase` for the first section of `file` whose name is
// "Allgemein", "Satzbeschreibung", "Stammdaten" or "Bewegungsdaten" in other
// letters: LODAS might or might not read such a section as the one it names,
// and the converter would carry it as a data section of another name.
std::optional<FormatError> section_name_in_other_letters(const ParsedFile& file);

// The record descriptions in the content of a "Satzbeschreibung" section;
// their lines without the CRs at their ends.
std::vector<Satzbeschreibung> parse_record_descriptions(std::string_view content);

// The sort key of a record description: its `record_key` read as a decimal
// number (an optional "+" and ASCII digits, between Unicode white space);
// 2^64 - 1 for anything else, so that numeric keys come first.
std::uint64_t record_sort_key(std::string_view record_key);

}  // namespace common::formats::datev_lodas
