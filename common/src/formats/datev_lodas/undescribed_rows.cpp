#include "common/formats/datev_lodas/undescribed_rows.hpp"

#include "common/text.hpp"

namespace common::formats::datev_lodas {

namespace {

bool is_blank(std::string_view line) {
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
      if (is_blank(line) || (!comment_mark.empty() && line.starts_with(comment_mark))) continue;
      const std::string_view key = separator.empty() ? line : line.substr(0, line.find(separator));
      if (any_described && key == last_described) continue;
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
