// The patterns of the Agenda format: which lines of an export are data lines
// and title lines, and what a file's name says of its client and period.
//
// The patterns are built once per process and safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/formats/format_error.hpp"

namespace common::formats::agenda {

// The classification of an export's lines.
class AgendaLine {
 public:
  enum class Kind { Line, TitleLine };

  // A data line, else a title line, else nothing (a line that is neither).
  // `line` must be valid UTF-8.
  static std::optional<Kind> classify(std::string_view line);
};

// The period and client number a file name carries.
struct FileNameKey {
  std::string mandantennummer;
  std::string abrechnungszeitraum;
};

// The key of the export named `file_name`, or `AbrechnungszeitraumNotFound`
// or `MandantennummerNotFound` for a name without period or client number.
// A name that is not UTF-8 has no period.
Result<FileNameKey> parse_file_name(std::string_view file_name);

}  // namespace common::formats::agenda
