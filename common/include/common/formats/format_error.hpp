// `FormatError`, the one error type of the formats library.
//
// Every converter operation that can fail returns its result or exactly one
// `FormatError` by value (`std::expected<T, FormatError>`). The type has three
// renderings: `display()` for the user, `debug()` for diagnostics, and
// `source()`, the wrapped I/O error (only `IoError` has one).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/platform/io_error.hpp"

namespace common::formats {

class FormatError {
 public:
  // The variants, in their fixed order. Some are part of the error type that
  // every converter shares but returned by no converter of this program;
  // they keep their messages for a format that needs them.
  enum class Kind {
    InvalidHeader,    // returned by no converter
    InvalidLine,      // returned by no converter
    InvalidFilename,  // returned by no converter
    EmptyFile,        // returned by no converter
    IoError,
    SectionNotFound,  // returned by no converter
    BeraternummerNotFound,
    MandantennummerNotFound,
    BewegungsdatenNotFound,  // returned by no converter
    AbrechnungszeitraumNotFound,
    SettingsDiffer,
    OutputNameTooLong,
    DuplicateFile,
    DescriptionsDiffer,
    NoSectionHeader,
    EntriesReadEarlier,
    SeveralClients,
    SectionNameCase,
    ChangedWhileRead,
  };

  static FormatError invalid_header(std::string text);
  static FormatError invalid_line(std::string line);
  static FormatError invalid_filename(std::string text);
  static FormatError empty_file();
  static FormatError io_error(common::IoError error);
  static FormatError section_not_found(std::string section);
  static FormatError beraternummer_not_found();
  static FormatError mandantennummer_not_found();
  static FormatError bewegungsdaten_not_found();
  static FormatError abrechnungszeitraum_not_found();
  // A file whose records would be read otherwise than those of the first
  // file of its group: `setting` is how the file gives the setting that
  // differs, `first_setting` how the first file gives it. The text payload
  // is "{setting} instead of {first_setting}".
  static FormatError settings_differ(std::string_view setting, std::string_view first_setting);
  // A file that itself gives a setting two values, so that some of its
  // records would be read otherwise than the others: `setting` is how it
  // gives the setting first, `other_setting` the first other way. The same
  // variant, with the two texts of a pair.
  static FormatError settings_differ_within_file(std::string_view setting,
                                                 std::string_view other_setting);
  // A file with the very bytes of a file that its group took earlier in the
  // run: `earlier` names that file, relative to the working folder.
  static FormatError duplicate_file(std::string earlier);
  // A LODAS file that describes a record otherwise than its group does:
  // `line` is the file's description line, `kept_line` the group's (bytes,
  // shown in their diagnostic form). The text payload is "{line} instead of
  // {kept_line}", both quoted.
  static FormatError descriptions_differ(std::string_view line, std::string_view kept_line);
  // A LODAS file in which no section header was found.
  static FormatError no_section_header();
  // A file none of whose entries is new to its group: `earlier` names the
  // file that held its first entry, relative to the working folder.
  static FormatError entries_read_earlier(std::string earlier);
  // A LODAS file that names two clients, `first` and `second` as it gives
  // them (such as "MandantenNr=00815" and "MandantenNr=00999").
  static FormatError several_clients(std::string first, std::string second);
  // A LODAS section header `written` in other letters than the name
  // `proper` that LODAS reads.
  static FormatError section_name_case(std::string written, std::string proper);
  // A file whose size or time of change moved while it was read, or that
  // gave another number of bytes than its size.
  static FormatError changed_while_read();

  // A file that would make a group whose import file's name, `name`, is
  // longer than the file system takes.
  static FormatError output_name_too_long(std::string name);

  Kind kind() const { return kind_; }
  // The text payload (line, file name, section name, header, the differing
  // settings or descriptions, the earlier file; of a pair, the first); empty
  // for variants without one.
  const std::string& text() const;
  // The second text of a variant with two (`SeveralClients`,
  // `SectionNameCase`, a `SettingsDiffer` within one file); empty for every
  // other.
  const std::string& second_text() const;
  // The wrapped I/O error of an `IoError`, null for every other variant.
  const common::IoError* source() const { return std::get_if<common::IoError>(&payload_); }

  // The user-facing message, e.g. "Line is not valid: 4711;;x".
  std::string display() const;
  // The variant name, with its payload's diagnostic form in parentheses.
  std::string debug() const;

 private:
  using TextPair = std::pair<std::string, std::string>;
  using Payload = std::variant<std::monostate, std::string, TextPair, common::IoError>;

  FormatError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The variant's name, e.g. "SectionNotFound".
std::string_view variant_name(FormatError::Kind kind);

template <typename T = void>
using Result = std::expected<T, FormatError>;

}  // namespace common::formats
