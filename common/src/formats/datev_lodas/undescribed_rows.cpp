#include "common/formats/datev_lodas/undescribed_rows.hpp"

#include "common/text.hpp"

namespace common::formats::datev_lodas {

namespace {

bool is_blank(std::string_view line) {
  // Rows start with their record key: the first byte mostly decides.
  if (!line.empty() && line.front() != ' ' && line.front() != '\t') return false;
  return line.find_first_not_of(" \t") == std::string_view::npos;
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
    if (raw == nullptr || (raw->name != kStammdaten && raw->name != kBewegungsdaten)) continue;
    for (std::string_view content = raw->content; !content.empty();) {
      const std::string_view line = without_line_end(text::take_line(content));
      if (is_blank(line) || (!comment_mark.empty() && line.front() == comment_mark.front() &&
                             line.starts_with(comment_mark))) {
        continue;
      }
      // The separator is one byte in every export: searched as a byte.
      const std::size_t end = separator.size() == 1 ? line.find(separator.front())
                              : separator.empty()   ? std::string_view::npos
                                                    : line.find(separator);
      const std::string_view key = line.substr(0, end);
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
