// The settings of a LODAS file's "[Allgemein]" that decide how LODAS reads
// its records, and whether two files agree on them.
//
// A file joins its group only if LODAS would read its records as it reads
// those of the group's first file, since the merged file keeps only the
// first file's "Allgemein".
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "common/formats/datev_lodas/sections.hpp"
#include "common/formats/format_error.hpp"

namespace common::formats::datev_lodas {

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

// How the rows of a file are read: the field separator and the comment
// mark.
struct RowSettings {
  std::string_view separator;
  std::string_view comment_mark;
};

// The lines of a file's "Allgemein" sections that set one of
// `kReadingSettings`, in file order; views of the file's bytes. Taken once
// per file, for its rows and for its group. (A section whose name is
// "Allgemein" in other letters refuses its file before; see
// `section_name_in_other_letters`.)
class ReadingSettings {
 public:
  ReadingSettings() = default;
  explicit ReadingSettings(const ParsedFile& file);

  // The value the file gives the field separator and the comment mark:
  // what follows "=" on the last line that sets it, or its default when no
  // line sets it to anything.
  RowSettings rows() const;

  // `SettingsDiffer` when the file sets one of `kReadingSettings` otherwise
  // than `first`, naming the first such key of `kReadingSettings` with both
  // settings: the lines that set it, in file order and joined by " and ",
  // or the default marked "(default)", or "{key} not given" for a key
  // without one. Each line is shown without its LF and every CR at its end
  // (the last line too, when no LF ends it); bytes that are not UTF-8 as
  // U+FFFD.
  std::optional<FormatError> differing(const ReadingSettings& first) const;

  // `SettingsDiffer` (within one file) when the file itself gives one of
  // `kReadingSettings` two values, as a file made of two exports may: its
  // records could not all be read alike. Each "Allgemein" section gives a key
  // the values of the lines that set it there, or, without such a line, its
  // default (or none, for a key without one), as a file does. Two values
  // agree as two files' settings do: lines byte for byte, a line
  // "{key}={default}" with the default. Names the first such key of
  // `kReadingSettings` with its first value and the first other one, in file
  // order, shown as `differing` shows them.
  std::optional<FormatError> differing_within_file() const;

  struct Line {
    std::size_t key;  // in `kReadingSettings`
    std::string_view line;
    std::size_t section;  // the "Allgemein" section it stands in, 0 for the first
  };

 private:
  std::vector<Line> lines_;
  std::size_t sections_ = 0;  // the file's "Allgemein" sections
};

}  // namespace common::formats::datev_lodas
