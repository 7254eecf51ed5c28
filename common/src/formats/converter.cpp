/*
 * Counts entries in file contents, takes names apart to get an extension or a temporary name, and
 * words the message for a rejected file. The text count builds on the byte count and differs from
 * it only for a last line without LF. The functions share no state, so they can be called in any
 * order.
 */
#include "common/formats/converter.hpp"

#include <fmt/format.h>

#include <cstring>

namespace common::formats {

// ---------------------------------------------------------------------------
// Entry counts

std::size_t count_byte_entries(std::string_view bytes) {
  std::size_t count = 0;
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  // An empty view ends here at once, so memchr never gets its pointer, which may be null.
  while (at != end) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (at == nullptr) break;
    ++count;
    ++at;
  }
  return count;
}

std::size_t count_text_entries(std::string_view text) {
  const std::size_t line_feeds = count_byte_entries(text);
  // "a\nb" and "a\nb\n" both give 2; empty text gives 0.
  const bool open_tail = !text.empty() && text.back() != '\n';
  return line_feeds + (open_tail ? 1 : 0);
}

// ---------------------------------------------------------------------------
// The driver's helpers

std::optional<std::string> extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A leading dot starts no extension: ".csv" has none, while "a." has an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

std::string temporary_output_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "a.b.csv" becomes "a.b.tmp".
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  return std::string(stem) + ".tmp";
}

std::string rejection_message(const FormatError& error) {
  constexpr std::string_view prefix = "    Error while reading file, skipping it: ";
  using Kind = FormatError::Kind;
  switch (error.kind()) {
    case Kind::InvalidHeader:
      return fmt::format("{}Header is invalid \"{}\"", prefix, error.text());
    case Kind::InvalidLine:
      return fmt::format("{}Line is invalid \"{}\"", prefix, error.text());
    case Kind::InvalidFilename:
      return fmt::format("{}Filename is invalid \"{}\"", prefix, error.text());
    case Kind::IoError:
      // This kind needs an error that holds a source, as it is dereferenced here.
      return fmt::format("{}{}", prefix, error.source()->debug());
    case Kind::SectionNotFound:
      return fmt::format("    Section {} not found: {}", error.text(), error.debug());
    case Kind::EmptyFile:
    case Kind::BeraternummerNotFound:
    case Kind::MandantennummerNotFound:
    case Kind::BewegungsdatenNotFound:
    case Kind::AbrechnungszeitraumNotFound:
    case Kind::SettingsDiffer:
      return fmt::format("{}{}", prefix, error.display());
  }
  return {};
}

}  // namespace common::formats
