#include "common/formats/datev_lodas/reading_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "thread_scratch.hpp"

namespace common::formats::datev_lodas {

namespace {

// One line of a file's "Allgemein" sections that sets a key of
// `kReadingSettings`: the key's index there and the line as written.
struct SettingLine {
  std::size_t key;
  std::string_view line;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// The index in `kReadingSettings` of the key that `line` sets, if any.
std::optional<std::size_t> reading_key_of(std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, equals);
  while (!key.empty() && is_blank(key.front()))
    key.remove_prefix(1);
  while (!key.empty() && is_blank(key.back()))
    key.remove_suffix(1);
  for (std::size_t index = 0; index < kReadingSettings.size(); ++index) {
    if (equal_ignoring_ascii_case(key, kReadingSettings[index].key)) return index;
  }
  return std::nullopt;
}

// The lines of all "Allgemein" sections of `file` (whatever the case of the
// name) that set a reading key, in file order, into `lines`.
void collect_setting_lines(const ParsedFile& file, std::vector<SettingLine>& lines) {
  lines.clear();
  for (const auto& section : file.sections) {
    const auto* raw = std::get_if<Raw>(&section);
    // A name in other letters may still be taken for "Allgemein" by the
    // import: its settings count too.
    if (raw == nullptr || !equal_ignoring_ascii_case(raw->name, kAllgemein)) continue;
    for (std::string_view content = raw->content; !content.empty();) {
      const std::string_view line = without_line_end(text::take_line(content));
      if (const auto key = reading_key_of(line)) lines.push_back({*key, line});
    }
  }
}

// Whether `line` is "{key}={value}".
bool is_setting(std::string_view line, std::string_view key, std::string_view value) {
  return line.size() == key.size() + 1 + value.size() && line.starts_with(key) &&
         line[key.size()] == '=' && line.ends_with(value);
}

// Whether the lines of `a` and of `b` that set the key `key` agree, a key set
// on no line counting as set to its default.
bool same_setting(std::span<const SettingLine> a, std::span<const SettingLine> b, std::size_t key) {
  const auto of_key = [key](const SettingLine& line) { return line.key == key; };
  const auto line_of = [](const SettingLine& line) { return line.line; };
  auto mine = a | std::views::filter(of_key) | std::views::transform(line_of);
  auto theirs = b | std::views::filter(of_key) | std::views::transform(line_of);
  const ReadingSetting& setting = kReadingSettings[key];
  // A key not set is set to its default on one line.
  const auto only_default = [&](auto& lines) {
    auto line = lines.begin();
    return setting.default_value && line != lines.end() &&
           is_setting(*line, setting.key, *setting.default_value) && ++line == lines.end();
  };
  if (mine.empty() != theirs.empty())
    return mine.empty() ? only_default(theirs) : only_default(mine);
  return std::ranges::equal(mine, theirs);
}

// How a file sets the key `key`, for the user.
std::string describe_setting(std::span<const SettingLine> lines, std::size_t key) {
  std::string described;
  for (const SettingLine& line : lines) {
    if (line.key != key) continue;
    if (!described.empty()) described += " and ";
    described += text::to_utf8_lossy(line.line);
  }
  if (!described.empty()) return described;
  const ReadingSetting& setting = kReadingSettings[key];
  return setting.default_value ? fmt::format("{}={} (default)", setting.key, *setting.default_value)
                               : fmt::format("{} not given", setting.key);
}

}  // namespace

std::string_view setting_value(const ParsedFile& file, std::size_t key) {
  auto& lines = thread_scratch<std::vector<SettingLine>>();
  collect_setting_lines(file, lines);
  std::string_view value;
  for (const SettingLine& line : lines) {
    if (line.key == key) value = line.line.substr(line.line.find('=') + 1);
  }
  if (value.empty()) value = kReadingSettings[key].default_value.value_or("");
  return value;
}

std::optional<FormatError> differing_setting(const ParsedFile& file, const ParsedFile& first) {
  // Scratch room for the setting lines, reused from file to file.
  struct Mine;
  struct Theirs;
  auto& mine = thread_scratch<std::vector<SettingLine>, Mine>();
  auto& theirs = thread_scratch<std::vector<SettingLine>, Theirs>();
  collect_setting_lines(file, mine);
  collect_setting_lines(first, theirs);
  for (std::size_t key = 0; key < kReadingSettings.size(); ++key) {
    if (!same_setting(mine, theirs, key)) {
      return FormatError::settings_differ(describe_setting(mine, key),
                                          describe_setting(theirs, key));
    }
  }
  return std::nullopt;
}

}  // namespace common::formats::datev_lodas
