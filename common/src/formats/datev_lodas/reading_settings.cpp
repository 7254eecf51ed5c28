#include "common/formats/datev_lodas/reading_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace common::formats::datev_lodas {

namespace {

// One line of a file's "Allgemein" sections that sets a key of
// `kReadingSettings`: the key's index there and the line as written.
using SettingLine = ReadingSettings::Line;

// The index in `kReadingSettings` of the key that `line` sets, if any.
std::optional<std::size_t> reading_key_of(std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, equals);
  while (!key.empty() && text::is_blank(key.front()))
    key.remove_prefix(1);
  while (!key.empty() && text::is_blank(key.back()))
    key.remove_suffix(1);
  for (std::size_t index = 0; index < kReadingSettings.size(); ++index) {
    if (text::equal_ignoring_ascii_case(key, kReadingSettings[index].key)) return index;
  }
  return std::nullopt;
}

// The lines of all "Allgemein" sections of `file` that set a reading key,
// in file order, into `lines`; returns the number of such sections.
std::size_t collect_setting_lines(const ParsedFile& file, std::vector<SettingLine>& lines) {
  lines.clear();
  std::size_t sections = 0;
  for (const auto& section : file.sections) {
    const auto* raw = std::get_if<Raw>(&section);
    if (raw == nullptr || raw->name != kAllgemein) continue;
    text::for_each_line(raw->content, text::LineEnd::LfDroppingEveryCr, [&](std::string_view line) {
      if (const auto key = reading_key_of(line)) lines.push_back({*key, line, sections});
    });
    ++sections;
  }
  return sections;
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

// One value a file gives the key `key`: a line that sets it, or, for a
// section without one, nothing (its default).
using Value = std::optional<std::string_view>;

bool same_value(const Value& a, const Value& b, std::size_t key) {
  if (a.has_value() == b.has_value()) return !a || *a == *b;
  const ReadingSetting& setting = kReadingSettings[key];
  return setting.default_value && is_setting(a ? *a : *b, setting.key, *setting.default_value);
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

// One value of the key `key`, for the user.
std::string describe_value(const Value& value, std::size_t key) {
  if (value) return text::to_utf8_lossy(*value);
  return describe_setting({}, key);
}

}  // namespace

ReadingSettings::ReadingSettings(const ParsedFile& file) {
  sections_ = collect_setting_lines(file, lines_);
}

RowSettings ReadingSettings::rows() const {
  // Where `kReadingSettings` holds them.
  constexpr std::size_t kSeparator = 0;
  constexpr std::size_t kCommentMark = 4;
  static_assert(kReadingSettings[kSeparator].key == "Feldtrennzeichen");
  static_assert(kReadingSettings[kCommentMark].key == "Kommentarzeichen");
  RowSettings settings;
  for (const SettingLine& line : lines_) {
    const std::string_view value = line.line.substr(line.line.find('=') + 1);
    if (line.key == kSeparator) settings.separator = value;
    if (line.key == kCommentMark) settings.comment_mark = value;
  }
  if (settings.separator.empty()) settings.separator = *kReadingSettings[kSeparator].default_value;
  if (settings.comment_mark.empty()) {
    settings.comment_mark = *kReadingSettings[kCommentMark].default_value;
  }
  return settings;
}

std::optional<FormatError> ReadingSettings::differing(const ReadingSettings& first) const {
  for (std::size_t key = 0; key < kReadingSettings.size(); ++key) {
    if (!same_setting(lines_, first.lines_, key)) {
      return FormatError::settings_differ(describe_setting(lines_, key),
                                          describe_setting(first.lines_, key));
    }
  }
  return std::nullopt;
}

std::optional<FormatError> ReadingSettings::differing_within_file() const {
  for (std::size_t key = 0; key < kReadingSettings.size(); ++key) {
    std::optional<Value> first;
    const auto differs = [&](const Value& value) {
      if (!first) first.emplace(value);
      return !same_value(*first, value, key);
    };
    auto line = lines_.begin();
    for (std::size_t section = 0; section < sections_; ++section) {
      bool set = false;
      for (; line != lines_.end() && line->section == section; ++line) {
        if (line->key != key) continue;
        set = true;
        if (differs(line->line)) {
          return FormatError::settings_differ_within_file(describe_value(*first, key),
                                                          describe_value(line->line, key));
        }
      }
      if (!set && differs(std::nullopt)) {
        return FormatError::settings_differ_within_file(describe_value(*first, key),
                                                        describe_value(std::nullopt, key));
      }
    }
  }
  return std::nullopt;
}

}  // namespace common::formats::datev_lodas
