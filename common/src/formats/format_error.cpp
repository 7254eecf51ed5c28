/*
 * Builds the errors of the format code and turns them into words. Each factory pairs a `Kind` with
 * a payload: one string, a `TextPair`, an `IoError`, or `{}` where the kind says it all. `text()`
 * and `second_text()` read that payload without throwing, whatever it holds. `display()` puts them
 * into a sentence chosen by kind, while `debug()` joins the name from `variant_name()` with the
 * quoted payload. A new kind therefore needs a case in both switches, and a payload shape that its
 * sentence reads.
 */
#include "common/formats/format_error.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace common::formats {

FormatError FormatError::invalid_header(std::string text) {
  return {Kind::InvalidHeader, std::move(text)};
}
FormatError FormatError::invalid_line(std::string line) {
  return {Kind::InvalidLine, std::move(line)};
}
FormatError FormatError::invalid_filename(std::string text) {
  return {Kind::InvalidFilename, std::move(text)};
}
FormatError FormatError::empty_file() {
  return {Kind::EmptyFile, {}};
}
// The whole `IoError` is kept, although `display()` prints a fixed sentence for this kind; its
// details come out through `debug()`.
FormatError FormatError::io_error(common::IoError error) {
  return {Kind::IoError, std::move(error)};
}
FormatError FormatError::section_not_found(std::string section) {
  return {Kind::SectionNotFound, std::move(section)};
}
FormatError FormatError::beraternummer_not_found() {
  return {Kind::BeraternummerNotFound, {}};
}
FormatError FormatError::mandantennummer_not_found() {
  return {Kind::MandantennummerNotFound, {}};
}
FormatError FormatError::bewegungsdaten_not_found() {
  return {Kind::BewegungsdatenNotFound, {}};
}
FormatError FormatError::abrechnungszeitraum_not_found() {
  return {Kind::AbrechnungszeitraumNotFound, {}};
}
// Joins both settings into one string here, so the payload is a plain string and not a pair. With
// "a" and "b" it holds "a instead of b". `display()` relies on that shape to tell this case from
// `settings_differ_within_file()`.
FormatError FormatError::settings_differ(std::string_view setting, std::string_view first_setting) {
  return {Kind::SettingsDiffer, fmt::format("{} instead of {}", setting, first_setting)};
}
// Shares its kind with `settings_differ()`; the `TextPair` payload is the only mark that both
// values come from the same file. Storing a single string here would make `display()` speak of the
// first file of a group.
FormatError FormatError::settings_differ_within_file(std::string_view setting,
                                                     std::string_view other_setting) {
  return {Kind::SettingsDiffer, TextPair{std::string(setting), std::string(other_setting)}};
}

FormatError FormatError::output_name_too_long(std::string name) {
  return {Kind::OutputNameTooLong, std::move(name)};
}
FormatError FormatError::duplicate_file(std::string earlier) {
  return {Kind::DuplicateFile, std::move(earlier)};
}
// Both lines are quoted before they are joined, so the stored text is final and the separate lines
// can't be had back from it.
FormatError FormatError::descriptions_differ(std::string_view line, std::string_view kept_line) {
  return {Kind::DescriptionsDiffer,
          fmt::format("{} instead of {}", text::quote_line(line), text::quote_line(kept_line))};
}
FormatError FormatError::no_section_header() {
  return {Kind::NoSectionHeader, {}};
}
// `earlier` names the source in the sentence "was read earlier, from ...", as it does for
// `duplicate_file()`.
FormatError FormatError::entries_read_earlier(std::string earlier) {
  return {Kind::EntriesReadEarlier, std::move(earlier)};
}
FormatError FormatError::several_clients(std::string first, std::string second) {
  return {Kind::SeveralClients, TextPair{std::move(first), std::move(second)}};
}
// The order matters: `display()` prints the first text as the section found and the second as the
// spelling it is compared with.
FormatError FormatError::section_name_case(std::string written, std::string proper) {
  return {Kind::SectionNameCase, TextPair{std::move(written), std::move(proper)}};
}
FormatError FormatError::changed_while_read() {
  return {Kind::ChangedWhileRead, {}};
}

// Gives the single string or the first half of a pair, and an empty string for other payloads such
// as an `IoError`. The reference points into this error unless it is the empty one, so it must not
// outlive the error.
const std::string& FormatError::text() const {
  // Static because a reference is returned: a local string would be gone by the time the caller
  // looks at it.
  static const std::string kNone;
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  if (const auto* pair = std::get_if<TextPair>(&payload_)) return pair->first;
  return kNone;
}

// Only a `TextPair` has a second text. A single-string payload gives an empty result here even
// though `text()` returns something.
const std::string& FormatError::second_text() const {
  static const std::string kNone;
  const auto* pair = std::get_if<TextPair>(&payload_);
  return pair != nullptr ? pair->second : kNone;
}

// The sentence follows from the kind alone, except for `SettingsDiffer`, where the payload's type
// decides as well.
std::string FormatError::display() const {
  switch (kind_) {
    case Kind::InvalidHeader:
      return "Header is invalid; it must be of the format "
             "Beraternummer;Mandantennummer;Abrechnungszeitraum (Example: 123;048274;11/2023)";
    case Kind::InvalidLine:
      return "Line is not valid: " + text();
    case Kind::InvalidFilename:
      return "File name is not valid: " + text();
    case Kind::EmptyFile:
      return "File is empty";
    case Kind::IoError:
      return "IoError occurred";
    case Kind::SectionNotFound:
      return fmt::format("Section {} not found", text());
    case Kind::BeraternummerNotFound:
      return "Beraternummer not found";
    case Kind::MandantennummerNotFound:
      return "Mandantennummer not found";
    case Kind::BewegungsdatenNotFound:
      return "Bewegungsdaten not found";
    case Kind::AbrechnungszeitraumNotFound:
      return "Abrechnungszeitraum not found";
    case Kind::SettingsDiffer:
      // Within one file there is no first file to name.
      if (std::holds_alternative<TextPair>(payload_)) {
        return fmt::format("The file gives a setting two values: {} and {}", text(), second_text());
      }
      // `text()` is already the joined form, so "a" against "b" ends in "a instead of b".
      return "Settings differ from the first file of this group: " + text();
    case Kind::OutputNameTooLong:
      return "The import file's name would be too long: " + text();
    case Kind::DuplicateFile:
      return fmt::format("Same contents as {}, read earlier", text());
    case Kind::DescriptionsDiffer:
      return "Record description differs from an earlier file of this group: " + text();
    case Kind::NoSectionHeader:
      return "No section header found";
    case Kind::EntriesReadEarlier:
      return fmt::format("Every entry of this file was read earlier, from {}", text());
    case Kind::SeveralClients:
      return fmt::format("The file holds more than one client: {} and {}", text(), second_text());
    case Kind::SectionNameCase:
      return fmt::format("Section [{}] is written in other letters than [{}]", text(),
                         second_text());
    case Kind::ChangedWhileRead:
      return "The file changed while it was read; run again once the program writing it has "
             "finished";
  }
  // Reached only by a value that has no case above; the result is then an empty string.
  return {};
}

// Writes the kind's name, then the payload in parentheses if it is one of the three types tested.
// A pair gives two quoted texts separated by a comma, a string just one.
std::string FormatError::debug() const {
  std::string out(variant_name(kind_));
  if (const auto* text = std::get_if<std::string>(&payload_)) {
    // The pointer `text` doesn't hide the namespace: a name before `::` is looked up only among
    // namespaces, types and templates.
    out += '(' + text::quote_debug(*text) + ')';
  } else if (const auto* pair = std::get_if<TextPair>(&payload_)) {
    out += '(' + text::quote_debug(pair->first) + ", " + text::quote_debug(pair->second) + ')';
  } else if (const auto* io = std::get_if<common::IoError>(&payload_)) {
    out += '(' + io->debug() + ')';
  }
  return out;
}

// The names are string literals, so the returned view stays valid for the whole run. `debug()`
// starts its output with them, so a changed name changes that output too.
std::string_view variant_name(FormatError::Kind kind) {
  using Kind = FormatError::Kind;
  switch (kind) {
    case Kind::InvalidHeader:
      return "InvalidHeader";
    case Kind::InvalidLine:
      return "InvalidLine";
    case Kind::InvalidFilename:
      return "InvalidFilename";
    case Kind::EmptyFile:
      return "EmptyFile";
    case Kind::IoError:
      return "IoError";
    case Kind::SectionNotFound:
      return "SectionNotFound";
    case Kind::BeraternummerNotFound:
      return "BeraternummerNotFound";
    case Kind::MandantennummerNotFound:
      return "MandantennummerNotFound";
    case Kind::BewegungsdatenNotFound:
      return "BewegungsdatenNotFound";
    case Kind::AbrechnungszeitraumNotFound:
      return "AbrechnungszeitraumNotFound";
    case Kind::SettingsDiffer:
      return "SettingsDiffer";
    case Kind::OutputNameTooLong:
      return "OutputNameTooLong";
    case Kind::DuplicateFile:
      return "DuplicateFile";
    case Kind::DescriptionsDiffer:
      return "DescriptionsDiffer";
    case Kind::NoSectionHeader:
      return "NoSectionHeader";
    case Kind::EntriesReadEarlier:
      return "EntriesReadEarlier";
    case Kind::SeveralClients:
      return "SeveralClients";
    case Kind::SectionNameCase:
      return "SectionNameCase";
    case Kind::ChangedWhileRead:
      return "ChangedWhileRead";
  }
  return "";
}

}  // namespace common::formats
