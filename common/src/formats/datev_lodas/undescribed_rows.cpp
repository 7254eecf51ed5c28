#include "common/formats/datev_lodas/undescribed_rows.hpp"

#include "common/text.hpp"

namespace common::formats::datev_lodas {

namespace {

// The record key of `line`: its bytes before `separator`, the whole line
// without one. The separator is one byte in every export, and keys are a few
// bytes: looked for byte by byte, rather than with a call per row.
std::string_view key_of(std::string_view line, std::string_view separator) {
  if (separator.size() != 1) {
    return separator.empty() ? line : line.substr(0, line.find(separator));
  }
  std::size_t end = 0;
  while (end < line.size() && line[end] != separator.front())
    ++end;
  return line.substr(0, end);
}

}  // namespace

UndescribedRows undescribed_rows(const ParsedFile& file, const FileDescriptions& described,
                                 std::string_view separator, std::string_view comment_mark,
                                 std::size_t max_named) {
  UndescribedRows rows;
  // Rows of one record mostly follow one another: the key found last is
  // tried first.
  std::string_view last_described;
  bool any_described = false;
  for (const auto& section : file.sections) {
    const auto* raw = std::get_if<Raw>(&section);
    if (raw == nullptr) continue;
    const bool movement_data = raw->name == kBewegungsdaten;
    if (!movement_data && raw->name != kStammdaten) continue;
    text::LineReader lines(raw->content, text::LineEnd::LfDroppingEveryCr);
    for (std::string_view line; lines.next(line);) {
      if (movement_data && lines.ended()) ++rows.entries;
      if (text::is_blank_line(line) ||
          (!comment_mark.empty() && line.front() == comment_mark.front() &&
           line.starts_with(comment_mark))) {
        continue;
      }
      const std::string_view key = key_of(line, separator);
      if (any_described && same_key(key, last_described)) continue;
      if (described.describes(key)) {
        last_described = key;
        any_described = true;
        continue;
      }
      if (rows.named.size() < max_named) {
        rows.named.push_back(line);
      } else {
        ++rows.more;
      }
    }
  }
  return rows;
}

}  // namespace common::formats::datev_lodas
