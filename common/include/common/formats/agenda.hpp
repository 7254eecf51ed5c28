// Module `common::formats::agenda`: the Agenda converter.
//
// Reads absence-data exports ("Fehlzeiten_048274_11_2023.csv": client number
// and period in the name), keeps their data lines grouped by Mandantennummer
// and Abrechnungszeitraum together with the first file's title line, and
// writes one import file per group for the payroll system Agenda. Data lines
// are carried byte for byte; only their line ends become CR LF.
//
// A converter is used from one thread; the line patterns it shares are built
// once per process and safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/formats/agenda_data_lines.hpp"
#include "common/formats/converter.hpp"
#include "common/formats/format_error.hpp"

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
};

// One classified input line, owning a copy of the whole line.
class AgendaLine {
 public:
  enum class Kind { Line, TitleLine };

  // A data line, else a title line, else `InvalidLine` with the line.
  // `line` must be valid UTF-8.
  static Result<AgendaLine> parse(std::string_view line);
  // What `parse` would make of `line`, without copying it: nothing for a
  // line that is neither. `line` must be valid UTF-8.
  static std::optional<Kind> classify(std::string_view line);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  AgendaLine(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The converter: its group map holds the data lines of each group, in
// reading order.
class Agenda : public FormatConverter<Agenda, EntryHeader, std::string_view, DataLines> {
 public:
  static constexpr std::array<std::string_view, 1> file_extensions{".csv"};

  // Reads one export file and appends its data lines to its group. Fails with
  // `AbrechnungszeitraumNotFound` or `MandantennummerNotFound` for a name
  // without period or client number (the file is then not opened), and with
  // `IoError` when the file cannot be read; a file that is not UTF-8 is
  // skipped with a warning and counts as accepted.
  Result<> parse_file(const std::filesystem::path& path);

  // Which files `parse_file` reads: those whose name has a period and a
  // client number, checked for UTF-8.
  static ReadAheadOptions read_ahead_options();
  // `parse_file` on a file read already.
  Result<> parse_read_file(ReadAheadFile& file);

  // Writes one import file per group into the working directory, replacing
  // files of the same name. Stops at the first failed create or write.
  Result<> write_files() const;

  // A data line stands for its lines (always 1).
  static std::size_t count_entries(std::string_view line) { return count_text_entries(line); }
};

// The period and client number a file name carries, if any.
struct FileNameKey {
  std::string mandantennummer;
  std::string abrechnungszeitraum;
};
Result<FileNameKey> parse_file_name(std::string_view file_name);

// The name of the import file of `header`, e.g.
// "Fehlzeiten_Zusammenfassung_048274_11_2023.csv".
std::string output_file_name(const EntryHeader& header, std::string_view extension);

}  // namespace common::formats::agenda
