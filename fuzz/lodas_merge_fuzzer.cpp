// The LODAS converter's reading, extract_sections and the merge of
// write_files on arbitrary bytes. The input is up to four files, cut at each
// "--8<--". Every file is taken through the converter as a run takes it;
// each group is written by write_files and
// the merged file compared byte for byte with the one the rules give:
//   - a file's key is the digits after its first "BeraterNr=" and its first
//     "MandantenNr=" followed by a digit; without them it is rejected; a
//     later "BeraterNr=" (then "MandantenNr=") with other digits refuses it
//     with SeveralClients, naming the first and the first other one;
//   - a section header is a line "[name]" ended by LF after any blanks, tabs
//     and CRs, at the start
//     of the file (after a UTF-8 byte-order mark, if there is one) or after
//     an LF, the name one or more UTF-8 characters other than "]", CR and
//     LF; its content runs to the next header or the end of the file; every
//     other line that starts with "[" is named by extract_sections (the
//     first ten, a count of the rest), without its LF and the CRs before it;
//   - a file in which a header names "Allgemein", "Satzbeschreibung",
//     "Stammdaten" or "Bewegungsdaten" in other letters is refused with
//     SectionNameCase, naming the first such header;
//   - a file whose "Allgemein" sections give a reading key two values is
//     refused with SettingsDiffer: each section gives a key the lines that
//     set it there (see below), or without one its default ("not given" for
//     the key without one), and the first key of the list with a value
//     other than its first is named with both;
//   - a file joins a group that has a first file only when both set the
//     reading keys alike: the lines of their "Allgemein" sections whose text
//     before the first "=", without blanks and tabs around it, is one of the
//     keys in any letter case, compared whole per key and in order, a key
//     not set counting as "{key}={default}" (no line for the one key without
//     a default); otherwise it is refused with SettingsDiffer, naming the
//     first key of the list that differs and both sides, and the group is
//     as before;
//   - the merged file has the first file's sections in order, each header
//     written as "[name]" CR LF: "Allgemein" with its content unchanged; a
//     "Satzbeschreibung" section with the record descriptions of all files,
//     each record key's first description with its comments once, sorted
//     stably by record_sort_key; the first section of any other name with
//     the contents of all sections of that name of every file in reading
//     order, unchanged, and no later one of that name of the first file;
//     the names the first file lacks follow at the end, each under a header
//     of its own, in the order in which they first appear in the group;
//     when the first file has no "Satzbeschreibung" but the group has
//     record descriptions, they come under one such header before the first
//     data section written, or at the end;
//   - wherever bytes follow a piece that did not end in LF, CR LF comes first.
//   - a record (a line of a data section, without its line end, neither
//     blank nor starting with the file's comment mark) that earlier files of
//     the group held as often is left out, and a file of nothing else that
//     describes no record key the group lacks is refused;
// So "Allgemein" of a group's first file and the contents of every other
// section of its files but the record descriptions and the records read
// earlier come through unchanged and in order, each exactly once, and under each "Satzbeschreibung"
// header each first-seen record description with its comments exactly once.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/formats/datev_lodas/converter.hpp"
#include "common/formats/datev_lodas/reading_settings.hpp"
#include "common/formats/datev_lodas/sections.hpp"
#include "common/platform/platform.hpp"
#include "fuzz_support.hpp"

namespace {

using common::formats::datev_lodas::DatevLodas;
using common::formats::datev_lodas::HeaderLookalikes;
using common::formats::datev_lodas::kReadingSettings;
using common::formats::datev_lodas::ParsedFile;
using common::formats::datev_lodas::Raw;
using common::formats::datev_lodas::RecordDescriptions;
using common::formats::datev_lodas::Satzbeschreibung;
using velmar::fuzz::fail;
using velmar::fuzz::printable;

constexpr std::string_view kGeneral = "Allgemein";
constexpr std::string_view kRecordDescriptions = "Satzbeschreibung";
constexpr std::string_view kKnownNames[] = {kGeneral, kRecordDescriptions, "Stammdaten",
                                            "Bewegungsdaten"};
constexpr std::size_t kMaxNamed = 10;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_but_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

struct Section {
  std::string_view name;
  std::string_view content;
  // A data section as merged: its content without the records read earlier.
  std::string kept{};
};

// The header line at `pos` (a line start): its name and the end of the line.
std::optional<std::pair<std::string_view, std::size_t>> header_at(std::string_view bytes,
                                                                  std::size_t pos) {
  if (bytes[pos] != '[') return std::nullopt;
  const std::size_t close = bytes.find(']', pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = bytes.substr(pos + 1, close - pos - 1);
  if (name.empty() || !velmar::fuzz::is_valid_utf8(name) ||
      name.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  // Blanks, tabs and CRs may stand between the "]" and the LF.
  std::size_t end = close + 1;
  while (end < bytes.size() && (bytes[end] == ' ' || bytes[end] == '\t' || bytes[end] == '\r'))
    ++end;
  if (end < bytes.size() && bytes[end] == '\n') return std::pair{name, end + 1};
  return std::nullopt;
}

// The sections of `bytes` (after a byte-order mark), and into `lookalikes`
// every other line that starts with "[".
std::vector<Section> expected_sections(std::string_view bytes,
                                       std::vector<std::string_view>& lookalikes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::vector<std::pair<std::size_t, std::size_t>> headers;  // start and end of each header line
  std::vector<std::string_view> names;
  lookalikes.clear();
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (const auto header = header_at(bytes, pos)) {
      headers.emplace_back(pos, header->second);
      names.push_back(header->first);
      pos = header->second;
      continue;
    }
    const std::size_t line_feed = bytes.find('\n', pos);
    if (bytes[pos] == '[') {
      std::string_view line = bytes.substr(pos, line_feed - pos);
      while (line.ends_with('\r'))
        line.remove_suffix(1);
      lookalikes.push_back(line);
    }
    if (line_feed == std::string_view::npos) break;
    pos = line_feed + 1;
  }
  std::vector<Section> sections;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::size_t end = i + 1 < headers.size() ? headers[i + 1].first : bytes.size();
    sections.push_back({names[i], bytes.substr(headers[i].second, end - headers[i].second)});
  }
  return sections;
}

// The records of a "Satzbeschreibung" section, as views of `content`.
std::vector<Satzbeschreibung> expected_records(std::string_view content) {
  std::vector<Satzbeschreibung> records;
  std::vector<std::string_view> comments;
  for (std::string_view line : velmar::fuzz::split(content, "\n")) {
    // Every CR at its end goes: a text-mode conversion done twice ends lines
    // in CR CR LF.
    while (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == '*') {
      comments.push_back(line);
      continue;
    }
    records.push_back({line.substr(0, line.find(';')), std::move(comments), line});
    comments.clear();
  }
  return records;
}

// The digits after each "{label}" followed by digits, in file order.
std::vector<std::string_view> numbers_after(std::string_view bytes, std::string_view label) {
  std::vector<std::string_view> numbers;
  for (std::size_t at = bytes.find(label); at != std::string_view::npos;
       at = bytes.find(label, at + 1)) {
    std::size_t end = at + label.size();
    while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9')
      ++end;
    if (end > at + label.size())
      numbers.push_back(bytes.substr(at + label.size(), end - at - label.size()));
  }
  return numbers;
}

// The refusal of a file whose `numbers` after `label` are not all one.
std::optional<std::string> several(const std::vector<std::string_view>& numbers,
                                   std::string_view label) {
  for (const std::string_view number : numbers) {
    if (number != numbers.front()) {
      return "The file holds more than one client: " + std::string(label) +
             std::string(numbers.front()) + " and " + std::string(label) + std::string(number);
    }
  }
  return std::nullopt;
}

// The refusal of a file with a known section name in other letters.
std::optional<std::string> misnamed(const std::vector<Section>& sections) {
  for (const auto& section : sections) {
    for (const std::string_view known : kKnownNames) {
      if (section.name != known && same_but_case(section.name, known)) {
        return "Section [" + std::string(section.name) + "] is written in other letters than [" +
               std::string(known) + "]";
      }
    }
  }
  return std::nullopt;
}

// The lines of the "Allgemein" sections of `sections` that set each reading
// key, without LF and one CR at the end.
using Settings = std::vector<std::vector<std::string_view>>;

// The lines of one "Allgemein" section that set each reading key.
Settings settings_of(const Section& section) {
  Settings settings(kReadingSettings.size());
  auto lines = velmar::fuzz::split(section.content, "\n");
  if (section.content.ends_with('\n')) lines.pop_back();  // nothing after the last LF
  for (std::string_view line : lines) {
    // Every CR before the LF is the line end's (CR CR LF after two
    // text-mode conversions), as for the other lines of a LODAS file.
    while (line.ends_with('\r'))
      line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    const std::size_t first = key.find_first_not_of(" \t");
    key = first == std::string_view::npos
              ? std::string_view()
              : key.substr(first, key.find_last_not_of(" \t") - first + 1);
    for (std::size_t index = 0; index < kReadingSettings.size(); ++index) {
      if (same_but_case(key, kReadingSettings[index].key)) settings[index].push_back(line);
    }
  }
  return settings;
}

// A file with a section "Allgemein" in other letters is refused before its
// settings count, so only the exact name is looked at.
Settings settings_of(const std::vector<Section>& sections) {
  Settings settings(kReadingSettings.size());
  for (const auto& section : sections) {
    if (section.name != kGeneral) continue;
    const Settings of_section = settings_of(section);
    for (std::size_t key = 0; key < settings.size(); ++key)
      settings[key].insert(settings[key].end(), of_section[key].begin(), of_section[key].end());
  }
  return settings;
}

// The lines a file sets a key on, a key not set on its default line.
std::vector<std::string> effective(const Settings& settings, std::size_t key) {
  if (!settings[key].empty()) return {settings[key].begin(), settings[key].end()};
  const auto& setting = kReadingSettings[key];
  if (!setting.default_value) return {};
  return {std::string(setting.key) + "=" + std::string(*setting.default_value)};
}

std::string shown(const Settings& settings, std::size_t key) {
  std::string text;
  for (const std::string_view line : settings[key])
    text += (text.empty() ? "" : " and ") + std::string(line);
  if (!text.empty()) return text;
  const auto& setting = kReadingSettings[key];
  return setting.default_value
             ? std::string(setting.key) + "=" + std::string(*setting.default_value) + " (default)"
             : std::string(setting.key) + " not given";
}

// The display of the refusal of a file with `mine` from a group whose first
// file has `theirs`, if it is refused; with `valid` false when it names
// bytes that are not UTF-8 (shown as U+FFFD, which is not modelled here).
struct Refusal {
  std::string display;
  bool valid = true;
};

std::optional<Refusal> refusal(const Settings& mine, const Settings& theirs) {
  for (std::size_t key = 0; key < kReadingSettings.size(); ++key) {
    if (effective(mine, key) == effective(theirs, key)) continue;
    const std::string a = shown(mine, key);
    const std::string b = shown(theirs, key);
    return Refusal{"Settings differ from the first file of this group: " + a + " instead of " + b,
                   velmar::fuzz::is_valid_utf8(a) && velmar::fuzz::is_valid_utf8(b)};
  }
  return std::nullopt;
}

// One value a section gives `key`, as the refusal shows it.
std::string shown_value(const std::optional<std::string_view>& value, std::size_t key) {
  if (value) return std::string(*value);
  return shown(Settings(kReadingSettings.size()), key);
}

// The refusal of a file whose "Allgemein" sections give a key two values.
std::optional<Refusal> refusal_within(const std::vector<Section>& sections) {
  for (std::size_t key = 0; key < kReadingSettings.size(); ++key) {
    const auto& setting = kReadingSettings[key];
    const std::optional<std::string> default_line =
        setting.default_value
            ? std::optional(std::string(setting.key) + "=" + std::string(*setting.default_value))
            : std::nullopt;
    // A section without a line gives the default: nothing here.
    std::vector<std::optional<std::string_view>> values;
    for (const auto& section : sections) {
      if (section.name != kGeneral) continue;
      const auto lines = settings_of(section)[key];
      if (lines.empty()) values.emplace_back();
      values.insert(values.end(), lines.begin(), lines.end());
    }
    const auto as_line = [&](const std::optional<std::string_view>& value) {
      return value ? std::optional(std::string(*value)) : default_line;
    };
    for (const auto& value : values) {
      const auto a = as_line(values.front());
      const auto b = as_line(value);
      // Without a default, only two sections without the key agree.
      if (a && b ? *a == *b : !a && !b) continue;
      const std::string first = shown_value(values.front(), key);
      const std::string other = shown_value(value, key);
      return Refusal{"The file gives a setting two values: " + first + " and " + other,
                     velmar::fuzz::is_valid_utf8(first) && velmar::fuzz::is_valid_utf8(other)};
    }
  }
  return std::nullopt;
}

// Appends pieces as the merged file does: CR LF before a piece that follows
// one not ended by LF.
class Merged {
 public:
  void put(std::string_view piece) {
    if (piece.empty()) return;
    if (open_line_) bytes_ += "\r\n";
    bytes_ += piece;
    open_line_ = piece.back() != '\n';
  }
  void put_header(std::string_view name) { put("[" + std::string(name) + "]\r\n"); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  bool open_line_ = false;
};

std::string record_block(const std::vector<std::vector<Section>>& files) {
  std::set<std::string_view> seen;
  std::vector<Satzbeschreibung> merged;
  for (const auto& file : files) {
    for (const auto& section : file) {
      if (section.name != kRecordDescriptions) continue;
      for (auto& record : expected_records(section.content)) {
        if (seen.insert(record.record_key).second) merged.push_back(std::move(record));
      }
    }
  }
  std::ranges::stable_sort(merged, {}, [](const Satzbeschreibung& record) {
    return common::formats::datev_lodas::record_sort_key(record.record_key);
  });
  std::string block;
  for (const auto& record : merged) {
    for (const std::string_view comment : record.comments)
      block.append(comment).append("\r\n");
    block.append(record.line).append("\r\n");
  }
  return block;
}

std::string expected_merge(const std::vector<std::vector<Section>>& files) {
  const auto is_data = [](const Section& section) {
    return section.name != kGeneral && section.name != kRecordDescriptions;
  };
  // Names in the order they first appear in the group.
  std::vector<std::string_view> names;
  for (const auto& file : files) {
    for (const auto& section : file) {
      if (is_data(section) && std::ranges::find(names, section.name) == names.end()) {
        names.push_back(section.name);
      }
    }
  }
  Merged merged;
  std::set<std::string_view> written;
  // A first file without "Satzbeschreibung": the group's descriptions, if
  // any, under one header before the first data section, or at the end.
  std::optional<std::string> missing_descriptions;
  if (std::ranges::none_of(files.front(), [](const Section& section) {
        return section.name == kRecordDescriptions;
      })) {
    if (std::string block = record_block(files); !block.empty()) {
      missing_descriptions = std::move(block);
    }
  }
  const auto put_missing_descriptions = [&] {
    if (!missing_descriptions) return;
    merged.put_header(kRecordDescriptions);
    merged.put(*missing_descriptions);
    missing_descriptions.reset();
  };
  const auto put_data = [&](std::string_view name) {
    put_missing_descriptions();
    written.insert(name);
    merged.put_header(name);
    for (const auto& file : files) {
      for (const auto& section : file) {
        if (section.name == name) merged.put(section.kept);
      }
    }
  };
  for (const auto& section : files.front()) {
    if (section.name == kGeneral) {
      merged.put_header(section.name);
      merged.put(section.content);
    } else if (section.name == kRecordDescriptions) {
      merged.put_header(section.name);
      merged.put(record_block(files));
    } else if (!written.contains(section.name)) {
      put_data(section.name);
    }
  }
  for (const std::string_view name : names) {
    if (!written.contains(name)) put_data(name);
  }
  put_missing_descriptions();
  return merged.bytes();
}

// The text after the "=" of the last line that sets the comment mark, or
// "*" when none gives one.
std::string comment_mark(const Settings& settings) {
  constexpr std::size_t kCommentMark = 4;
  static_assert(kReadingSettings[kCommentMark].key == "Kommentarzeichen");
  std::string_view mark;
  for (const std::string_view line : settings[kCommentMark])
    mark = line.substr(line.find('=') + 1);
  return mark.empty() ? std::string("*") : std::string(mark);
}

// What a group has taken: each record as often as the one file that held it
// most often, and the record keys it describes.
struct GroupRecords {
  std::map<std::string, std::size_t> copies;
  std::set<std::string> described;
};

// Fills the kept content of `file`'s data sections: a record (a line of a
// data section without its LF and CRs, not blank, not a comment) is kept as
// often as the file holds it beyond what `group` holds. Returns whether
// the file holds a record and none is kept while it describes no key the
// group lacks (`group_has_files`: only then can that be). Updates `group`
// with what the file adds when `take` is called.
struct RecordsOutcome {
  bool every_record_read_earlier = false;
  std::map<std::string, std::size_t> copies;
  std::set<std::string> described;
};

RecordsOutcome keep_new_records(std::vector<Section>& file, const GroupRecords& group,
                                bool group_has_files, const std::string& mark) {
  RecordsOutcome outcome;
  std::size_t records = 0;
  std::size_t kept = 0;
  for (auto& section : file) {
    if (section.name == kRecordDescriptions) {
      for (const auto& record : expected_records(section.content))
        outcome.described.insert(std::string(record.record_key));
      continue;
    }
    if (section.name == kGeneral) continue;
    section.kept.clear();
    for (std::size_t at = 0; at < section.content.size();) {
      std::size_t end = section.content.find('\n', at);
      end = end == std::string_view::npos ? section.content.size() : end + 1;
      const std::string_view line = section.content.substr(at, end - at);
      at = end;
      std::string_view record = line;
      if (record.ends_with('\n')) record.remove_suffix(1);
      while (record.ends_with('\r'))
        record.remove_suffix(1);
      if (record.find_first_not_of(" \t") == std::string_view::npos || record.starts_with(mark)) {
        section.kept += line;
        continue;
      }
      ++records;
      // A row counts as the same record only in a section of its name.
      const std::string keyed = std::string(section.name) + '\n' + std::string(record);
      const std::size_t copies = ++outcome.copies[keyed];
      const auto held = group.copies.find(keyed);
      if (held == group.copies.end() || copies > held->second) {
        ++kept;
        section.kept += line;
      }
    }
  }
  const bool new_description = std::ranges::any_of(
      outcome.described, [&](const std::string& key) { return !group.described.contains(key); });
  outcome.every_record_read_earlier =
      group_has_files && records > 0 && kept == 0 && !new_description;
  return outcome;
}

void take_records(GroupRecords& group, const RecordsOutcome& outcome) {
  for (const auto& [record, copies] : outcome.copies) {
    auto& held = group.copies[record];
    held = std::max(held, copies);
  }
  group.described.insert(outcome.described.begin(), outcome.described.end());
}

// The records of a "Satzbeschreibung" section of a group's later file as the
// group holds them: only the first of a key the group and the file did not
// describe before (only those can reach the merged file). `described` gains
// the file's keys.
std::vector<Satzbeschreibung> records_kept(std::string_view content, bool later_file,
                                           std::set<std::string_view>& described,
                                           std::set<std::string_view>& in_file) {
  std::vector<Satzbeschreibung> kept;
  for (auto& record : expected_records(content)) {
    const bool first_in_file = in_file.insert(record.record_key).second;
    if (!later_file || (first_in_file && !described.contains(record.record_key))) {
      kept.push_back(std::move(record));
    }
  }
  return kept;
}

// A later file of a group keeps what reaches the merged file only: its
// data sections, and its description sections that keep a record.
void check_parsed(const ParsedFile& parsed, const std::vector<Section>& expected, bool later_file,
                  std::set<std::string_view>& described) {
  std::set<std::string_view> in_file;
  bool same = true;
  std::size_t at = 0;
  for (const Section& section : expected) {
    if (section.name == kRecordDescriptions) {
      auto kept = records_kept(section.content, later_file, described, in_file);
      if (later_file && kept.empty()) continue;
      const auto* descriptions = at < parsed.sections.size()
                                     ? std::get_if<RecordDescriptions>(&parsed.sections[at])
                                     : nullptr;
      same = same && descriptions != nullptr && descriptions->name == kRecordDescriptions &&
             descriptions->records == kept;
    } else {
      if (later_file && section.name == "Allgemein") continue;
      const auto* raw =
          at < parsed.sections.size() ? std::get_if<Raw>(&parsed.sections[at]) : nullptr;
      same = same && raw != nullptr && raw->name == section.name && raw->content == section.content;
    }
    ++at;
  }
  same = same && at == parsed.sections.size();
  described.insert(in_file.begin(), in_file.end());
  if (!same) fail("sections are split at the header lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces =
      velmar::fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), "--8<--");
  if (pieces.size() > 4) return 0;
  const auto& directory = velmar::fuzz::scratch_directory();

  DatevLodas converter;
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<std::vector<Section>>> groups;
  std::map<Key, std::vector<std::string_view>> taken;  // the bytes of the files each group took
  std::map<Key, GroupRecords> records_of;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto path = directory / "input" / std::to_string(i);
    std::filesystem::create_directories(path.parent_path());
    velmar::fuzz::write_file(path, pieces[i]);
    const auto parsed = velmar::fuzz::take_file(converter, path);
    const auto berater = numbers_after(pieces[i], "BeraterNr=");
    const auto mandant = numbers_after(pieces[i], "MandantenNr=");
    using Kind = common::formats::FormatError::Kind;
    const auto refused_as = [&parsed](Kind kind) {
      return !parsed && parsed.error().kind() == kind;
    };
    // A refusal before the file's settings count: its kind and display.
    const auto refused_with = [&](Kind kind, const std::optional<std::string>& display,
                                  std::string_view property) {
      if (!refused_as(kind) || (display && parsed.error().display() != *display)) {
        fail(property, printable(pieces[i]) + "\nshown: " +
                           (parsed ? std::string("nothing") : printable(parsed.error().display())));
      }
    };
    // The Beraternummer first, then the Mandantennummer.
    if (berater.empty()) {
      refused_with(Kind::BeraternummerNotFound, std::nullopt, "a file is keyed by its numbers");
      continue;
    }
    if (auto two = several(berater, "BeraterNr=")) {
      refused_with(Kind::SeveralClients, two, "a file of two Beraternummern is refused");
      continue;
    }
    if (mandant.empty()) {
      refused_with(Kind::MandantennummerNotFound, std::nullopt, "a file is keyed by its numbers");
      continue;
    }
    if (auto two = several(mandant, "MandantenNr=")) {
      refused_with(Kind::SeveralClients, two, "a file of two Mandantennummern is refused");
      continue;
    }
    std::vector<std::string_view> lookalikes;
    auto sections = expected_sections(pieces[i], lookalikes);
    {
      std::string_view bytes = pieces[i];
      if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
      HeaderLookalikes named;
      common::formats::datev_lodas::extract_sections(bytes, named, kMaxNamed);
      const std::size_t count = std::min(lookalikes.size(), kMaxNamed);
      if (!std::ranges::equal(named.named, std::span(lookalikes).first(count)) ||
          named.more != lookalikes.size() - count) {
        fail("every other line that starts with \"[\" is named", printable(pieces[i]));
      }
    }
    // A file without a header could only become an empty first file.
    if (sections.empty() != refused_as(Kind::NoSectionHeader)) {
      fail("a file without a section header is refused, and only such a file",
           printable(pieces[i]));
    }
    if (sections.empty()) continue;
    if (auto name = misnamed(sections)) {
      refused_with(Kind::SectionNameCase, name, "a known section name in other letters is refused");
      continue;
    }
    if (auto within = refusal_within(sections)) {
      refused_with(Kind::SettingsDiffer,
                   within->valid ? std::optional(within->display) : std::nullopt,
                   "a file that gives a setting two values is refused");
      continue;
    }
    if (!parsed && (parsed.error().kind() == Kind::BeraternummerNotFound ||
                    parsed.error().kind() == Kind::MandantennummerNotFound ||
                    parsed.error().kind() == Kind::SeveralClients ||
                    parsed.error().kind() == Kind::SectionNameCase)) {
      fail("a file is keyed by its first numbers", printable(pieces[i]));
    }
    const std::string beraternummer(berater.front());
    const std::string mandantennummer(mandant.front());
    const Key key{beraternummer, mandantennummer};
    auto& group = groups[key];
    auto& bytes_taken = taken[key];
    const auto refused =
        group.empty() ? std::nullopt : refusal(settings_of(sections), settings_of(group.front()));
    if (!refused) {
      // Records described otherwise than the group does: refused whole.
      if (refused_as(Kind::DescriptionsDiffer)) continue;
      // A new group whose import file's name would outgrow the file system
      // (255 bytes; the inputs have no extension, so the outputs take the
      // default one) is refused with its file.
      const bool too_long =
          group.empty() &&
          ("Zusammenfassung_" + key.first + "_" + key.second + ".csv").size() > 255;
      if (too_long != refused_as(Kind::OutputNameTooLong)) {
        fail("a file whose new group's name is too long is refused, and only such a file",
             printable(pieces[i]));
      }
      if (too_long) {
        groups.erase(key);
        taken.erase(key);
        continue;
      }
      const bool copy = std::ranges::find(bytes_taken, pieces[i]) != bytes_taken.end();
      if (copy != refused_as(Kind::DuplicateFile)) {
        fail("a copy of a file its group took is skipped, and only a copy", printable(pieces[i]));
      }
      if (copy) continue;
    }
    // Records that the group's earlier files held as often are left out; a
    // file of nothing else is refused.
    const RecordsOutcome records = keep_new_records(sections, records_of[key], !group.empty(),
                                                    comment_mark(settings_of(sections)));
    if (!refused) {
      if (records.every_record_read_earlier != refused_as(Kind::EntriesReadEarlier)) {
        fail("a file none of whose records is new is refused, and only such a file",
             printable(pieces[i]));
      }
      if (records.every_record_read_earlier) continue;
    }
    if (parsed.has_value() == refused.has_value()) {
      fail("a file joins its group when its reading settings agree with the first file's",
           printable(pieces[i]));
    }
    if (refused) {
      const std::string display = parsed.error().display();
      if (refused->valid ? display != refused->display : !velmar::fuzz::is_valid_utf8(display)) {
        fail("a refusal names the key and both settings",
             "shown:    " + printable(display) + "\nexpected: " + printable(refused->display));
      }
      continue;
    }
    take_records(records_of[key], records);
    group.push_back(std::move(sections));
    bytes_taken.push_back(pieces[i]);
  }

  const auto& group_map = converter.group_map();
  if (group_map.size() != groups.size()) fail("files are grouped by their numbers");
  for (const auto& [key, files] : groups) {
    const auto found = group_map.find({key.first, key.second});
    if (found == group_map.end() || found->second.files.size() != files.size()) {
      fail("files are grouped by their numbers");
    }
    std::set<std::string_view> described;
    for (std::size_t i = 0; i < files.size(); ++i) {
      check_parsed(found->second.files[i], files[i], i > 0, described);
    }
    // A name longer than any file system takes would fail the write.
    if (key.first.size() + key.second.size() > 200) {
      velmar::fuzz::clear_scratch_directory();
      return 0;
    }
  }

  if (!converter.write_files(common::platform::system_platform())) fail("write_files succeeds");
  for (const auto& [key, files] : groups) {
    const auto name = "Zusammenfassung_" + key.first + "_" + key.second + ".csv";
    const std::string merged = velmar::fuzz::read_file(directory / name);
    const std::string expected = expected_merge(files);
    if (merged != expected) {
      const auto differ = std::ranges::mismatch(merged, expected).in1 - merged.begin();
      fail("the merged file is the one the rules give",
           "first difference at byte " + std::to_string(differ) +
               "\nwritten:  " + printable(merged) + "\nexpected: " + printable(expected));
    }
  }
  velmar::fuzz::clear_scratch_directory();
  return 0;
}
