#include "common/formats/datev_lodas.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/thread_scratch.hpp"

namespace common::formats::datev_lodas {

namespace {

constexpr std::string_view REGEX_BERATERNUMMER = "BeraterNr=([0-9]+)";
constexpr std::string_view REGEX_MANDANTENNUMMER = "MandantenNr=([0-9]+)";
constexpr std::string_view REGEX_SECTION_HEADER = R"((?m)^\[([^\]]+)\]\r?\n)";

constexpr std::string_view kAllgemein = "Allgemein";
constexpr std::string_view kBewegungsdaten = "Bewegungsdaten";
constexpr std::string_view kSatzbeschreibung = "Satzbeschreibung";
constexpr std::uint64_t kLastSortKey = std::numeric_limits<std::uint64_t>::max();

// LODAS files are matched as raw bytes in UTF mode: PCRE2_MATCH_INVALID_UTF
// lets a Windows-1252 byte simply not match (instead of failing the whole
// match with a UTF error), so "[^\]]" takes UTF-8 characters only. "(*LF)"
// makes LF the only line end, so a multiline "^" never matches after a lone CR.
Regex compile_byte_pattern(std::string_view pattern) {
  return Regex(fmt::format("(*LF){}", pattern), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF);
}

const Regex& beraternummer_regex() {
  static const Regex regex = compile_byte_pattern(REGEX_BERATERNUMMER);
  return regex;
}

const Regex& mandantennummer_regex() {
  static const Regex regex = compile_byte_pattern(REGEX_MANDANTENNUMMER);
  return regex;
}

const Regex& section_header_regex() {
  static const Regex regex = compile_byte_pattern(REGEX_SECTION_HEADER);
  return regex;
}

// Group 1 of the first match of `regex` in `bytes`. The patterns accept
// invalid UTF-8, so PCRE2 does not check the subject up front anyway.
std::optional<std::string> first_number(const Regex& regex, std::string_view bytes) {
  auto match = regex.find(bytes, UtfCheck::Check);
  if (!match) return std::nullopt;
  return std::string(match->group(1));
}

const Raw* as_movement_data(const DatevSection& section) {
  const auto* raw = std::get_if<Raw>(&section);
  return raw != nullptr && raw->name == kBewegungsdaten ? raw : nullptr;
}

// ---------------------------------------------------------------------------
// Reading settings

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
      std::string_view line = text::take_line(content);
      if (line.ends_with('\r')) line.remove_suffix(1);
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

// ---------------------------------------------------------------------------
// Writing

// "[name]" and CR LF.
std::string header_line(std::string_view name) {
  return fmt::format("[{}]\r\n", name);
}

constexpr std::string_view kLineEnd = "\r\n";

// The records `merge_record_descriptions` gives, as pointers into `files`.
// One array does it: sorted by key (and reading order within a key) it
// shows the first record of each key; sorted again by sort key and reading
// order, it is the merged order. A hash set of the keys would cost an
// allocation per record, and a group holds thousands.
std::vector<const Satzbeschreibung*> merged_records(std::span<const ParsedFile> files) {
  struct Candidate {
    const Satzbeschreibung* record;
    std::size_t order;  // in reading order
    std::uint64_t sort_key;
  };
  std::vector<Candidate> candidates;
  for (const auto& file : files) {
    for (const auto& section : file.sections) {
      if (const auto* descriptions = std::get_if<RecordDescriptions>(&section)) {
        for (const auto& record : descriptions->records)
          candidates.push_back({&record, candidates.size(), 0});
      }
    }
  }
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
    const int keys = a.record->record_key.compare(b.record->record_key);
    return keys != 0 ? keys < 0 : a.order < b.order;
  });
  const auto later = std::ranges::unique(candidates, [](const Candidate& a, const Candidate& b) {
    return a.record->record_key == b.record->record_key;
  });
  candidates.erase(later.begin(), later.end());
  for (Candidate& candidate : candidates)
    candidate.sort_key = DatevLodas::record_sort_key(candidate.record->record_key);
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
    return a.sort_key != b.sort_key ? a.sort_key < b.sort_key : a.order < b.order;
  });

  std::vector<const Satzbeschreibung*> records;
  records.reserve(candidates.size());
  for (const Candidate& candidate : candidates)
    records.push_back(candidate.record);
  return records;
}

// The merged record descriptions of `files` as written: each record's
// comment lines and its line, every one ended by CR LF.
std::string render_record_descriptions(std::span<const ParsedFile> files) {
  std::string block;
  for (const Satzbeschreibung* record : merged_records(files)) {
    for (std::string_view comment : record->comments)
      block.append(comment).append(kLineEnd);
    block.append(record->line).append(kLineEnd);
  }
  return block;
}

// One output file, written so that no two lines are ever fused: when the
// bytes written last do not end in LF and more bytes follow, CR LF goes
// first. Movement data that lacks its final LF thus stays a line of its own,
// and a header after it stays a header. The bytes at the very end of the file
// are left as they are. Counts the movement-data records written, a CR LF
// that completes a movement-data line included.
class MergedOutput {
 public:
  enum class Origin { Other, MovementData };

  explicit MergedOutput(OutputFile& file) : file_(file) {}

  std::expected<void, IoError> write(std::string_view bytes, Origin origin) {
    if (bytes.empty()) return {};
    if (open_line_) {
      if (auto written = file_.write(kLineEnd); !written) return written;
      if (*open_line_ == Origin::MovementData) ++entries_;
    }
    if (auto written = file_.write(bytes); !written) return written;
    if (origin == Origin::MovementData) entries_ += count_byte_entries(bytes);
    open_line_ = bytes.back() == '\n' ? std::nullopt : std::optional(origin);
    return {};
  }

  std::size_t entries() const { return entries_; }

 private:
  OutputFile& file_;
  std::optional<Origin> open_line_;
  std::size_t entries_ = 0;
};

// The data sections of a group, every section of every file but "Allgemein"
// and "Satzbeschreibung", gathered by name: `sections` holds them sorted by
// name and, within a name, in reading order; each run of one name in it is a
// `Name`, and `names` holds those in the order in which the names first
// appear in the group. A sorted array rather than a map from names: a group
// may hold thousands of sections, and a node per name would cost an
// allocation each.
class DataSections {
 public:
  struct Section {
    const Raw* raw;
    std::size_t order;  // among the group's data sections, in reading order
  };
  struct Name {
    std::size_t first_order;  // of its first section
    std::span<const Section> sections;
  };

  explicit DataSections(const std::vector<ParsedFile>& files) {
    for (const auto& file : files) {
      for (const auto& section : file.sections) {
        const auto* raw = std::get_if<Raw>(&section);
        if (raw != nullptr && raw->name != kAllgemein) sections_.push_back({raw, sections_.size()});
      }
    }
    std::ranges::stable_sort(sections_, {}, [](const Section& s) { return s.raw->name; });
    for (std::size_t begin = 0; begin < sections_.size();) {
      std::size_t end = begin + 1;
      while (end < sections_.size() && sections_[end].raw->name == sections_[begin].raw->name)
        ++end;
      names_.push_back({sections_[begin].order,
                        std::span<const Section>(sections_).subspan(begin, end - begin)});
      begin = end;
    }
    std::ranges::sort(names_, {}, &Name::first_order);
  }

  // Each `Name` refers to this object's array.
  DataSections(const DataSections&) = delete;
  DataSections& operator=(const DataSections&) = delete;

  // The names in the order in which they first appear in the group.
  std::span<const Name> names() const { return names_; }

 private:
  std::vector<Section> sections_;
  std::vector<Name> names_;
};

// A header of `name` and the contents of all its sections. Only movement
// data counts as entries.
std::expected<void, IoError> write_data_section(MergedOutput& output,
                                                const DataSections::Name& name) {
  const std::string_view section_name = name.sections.front().raw->name;
  if (auto written = output.write(header_line(section_name), MergedOutput::Origin::Other);
      !written) {
    return written;
  }
  const auto origin = section_name == kBewegungsdaten ? MergedOutput::Origin::MovementData
                                                      : MergedOutput::Origin::Other;
  for (const DataSections::Section& section : name.sections) {
    if (auto written = output.write(section.raw->content, origin); !written) return written;
  }
  return {};
}

// The merged file of one group. Its layout is the first file's: its
// "Allgemein" sections as they are, each of its "Satzbeschreibung" headers
// with the merged record descriptions, and at the first header of each
// other name the contents of all sections of that name of all files, in
// reading order; the first file's later headers of that name are left out,
// as their contents are in that block. (Several "Bewegungsdaten" blocks per
// file are common in real exports; writing the joined data under each of
// them would pay movement records twice.) The names that the first file
// lacks follow at the end, each under a header of its own, in the order in
// which they first appear in the group.
std::expected<void, IoError> write_merged(MergedOutput& output,
                                          const std::vector<ParsedFile>& files) {
  using enum MergedOutput::Origin;
  if (files.empty()) return {};
  const DataSections data(files);
  std::span<const DataSections::Name> names = data.names();
  std::optional<std::string> record_descriptions;
  // The first file's data sections come first in reading order, so the
  // names it introduces are the first of `names`, met in this order.
  std::size_t order = 0;
  for (const auto& section : files.front().sections) {
    if (const auto* raw = std::get_if<Raw>(&section)) {
      if (raw->name == kAllgemein) {
        if (auto written = output.write(header_line(raw->name), Other); !written) return written;
        if (auto written = output.write(raw->content, Other); !written) return written;
      } else {
        // The first section of its name in the group, or a later one of a
        // name already written.
        const bool first_of_its_name = !names.empty() && names.front().first_order == order;
        ++order;
        if (!first_of_its_name) continue;
        if (auto written = write_data_section(output, names.front()); !written) return written;
        names = names.subspan(1);
      }
    } else {
      const auto& descriptions = std::get<RecordDescriptions>(section);
      if (!record_descriptions) {
        record_descriptions = render_record_descriptions(files);
      }
      if (auto written = output.write(header_line(descriptions.name) + *record_descriptions, Other);
          !written) {
        return written;
      }
    }
  }
  for (const DataSections::Name& name : names) {
    if (auto written = write_data_section(output, name); !written) return written;
  }
  return {};
}

}  // namespace

std::string EntryHeader::display() const {
  return fmt::format("Beraternummer: {}; Mandantennummer: {}", beraternummer, mandantennummer);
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

std::vector<DatevSection> extract_sections(std::string_view bytes) {
  struct HeaderLine {
    std::size_t start;
    std::size_t end;
    std::string_view name;
  };
  // Scratch room for the header lines, reused from file to file.
  auto& headers = thread_scratch<std::vector<HeaderLine>>();
  headers.clear();
  // Every match ends with its LF, so the search goes on at a line start.
  for (std::size_t offset = 0;;) {
    auto match = section_header_regex().find(bytes, UtfCheck::Check, offset);
    if (!match) break;
    headers.push_back({match->start(), match->end(), match->group(1)});
    offset = match->end();
  }

  std::vector<DatevSection> sections;
  sections.reserve(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::size_t end = i + 1 < headers.size() ? headers[i + 1].start : bytes.size();
    const std::string_view content = bytes.substr(headers[i].end, end - headers[i].end);
    if (headers[i].name == kSatzbeschreibung) {
      sections.emplace_back(
          RecordDescriptions{headers[i].name, parse_record_descriptions(content)});
    } else {
      sections.emplace_back(Raw{headers[i].name, content});
    }
  }
  return sections;
}

std::vector<Satzbeschreibung> parse_record_descriptions(std::string_view content) {
  std::vector<Satzbeschreibung> records;
  // At most one record per line: one allocation instead of a growing array
  // that leaves its former blocks behind for every file.
  records.reserve(count_text_entries(content));
  std::vector<std::string_view> pending_comments;
  while (!content.empty()) {
    std::string_view line = text::take_line(content);
    // Also the last line, when no LF ends it, loses one CR.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == '*') {
      pending_comments.push_back(line);
      continue;
    }
    records.push_back({line.substr(0, line.find(';')), std::exchange(pending_comments, {}), line});
  }
  // Comments after the last record line describe nothing and are dropped.
  return records;
}

std::vector<Satzbeschreibung> merge_record_descriptions(std::span<const ParsedFile> files) {
  std::vector<Satzbeschreibung> records;
  for (const Satzbeschreibung* record : merged_records(files))
    records.push_back(*record);
  return records;
}

Result<> DatevLodas::parse(InputFile& file) {
  if (file.read_error) return std::unexpected(FormatError::io_error(*file.read_error));
  const std::string_view bytes = file.contents;
  auto beraternummer = first_number(beraternummer_regex(), bytes);
  if (!beraternummer) return std::unexpected(FormatError::beraternummer_not_found());
  auto mandantennummer = first_number(mandantennummer_regex(), bytes);
  if (!mandantennummer) return std::unexpected(FormatError::mandantennummer_not_found());

  // The file's bytes are stored once; its sections and records are views of
  // them, so a file costs one copy instead of an allocation per section. A
  // large file's buffer is kept as it was read: a copy would hold it twice,
  // and a file of more than a few hundred KiB would leave much of an arena
  // block unused behind it. (A string's heap buffer stays where it is when
  // the string is moved.)
  constexpr std::size_t kLargeFile = ByteArena::kBlockSize / 8;
  const bool large = bytes.size() >= kLargeFile;
  const ByteArena::Mark mark = arena_.mark();
  const std::string_view stored =
      large ? std::string_view(large_files_.emplace_back(std::move(file.contents)))
            : arena_.copy(bytes);
  // A byte-order mark that some editors put first is not part of the first
  // line, which is often "[Allgemein]".
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  ParsedFile parsed{extract_sections(
      stored.starts_with(kByteOrderMark) ? stored.substr(kByteOrderMark.size()) : stored)};

  // The first file of a group decides how its records are read; a file that
  // would be read otherwise is refused as a whole, before anything of it
  // reaches the group, and its bytes are given back.
  auto [group, created] =
      groups.try_emplace(EntryHeader{std::move(*beraternummer), std::move(*mandantennummer)});
  if (!created) {
    if (auto differing = differing_setting(parsed, group->second.front())) {
      if (large) {
        file.contents = std::move(large_files_.back());
        large_files_.pop_back();
      } else {
        arena_.truncate(mark);
      }
      return std::unexpected(std::move(*differing));
    }
  }
  LOG_INFO(kLogTarget, "    Found {} entries", count_entries(parsed));
  group->second.push_back(std::move(parsed));
  return {};
}

std::size_t DatevLodas::count_entries(const ParsedFile& file) {
  std::size_t count = 0;
  for (const auto& section : file.sections) {
    if (const Raw* movement_data = as_movement_data(section)) {
      count += count_byte_entries(movement_data->content);
    }
  }
  return count;
}

std::uint64_t DatevLodas::record_sort_key(std::string_view record_key) {
  if (!text::is_valid_utf8(record_key)) return kLastSortKey;
  std::string_view number = text::trim_white_space(record_key);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return kLastSortKey;
  std::uint64_t value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return kLastSortKey;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kLastSortKey - digit) / 10) return kLastSortKey;
    value = value * 10 + digit;
  }
  return value;
}

std::string DatevLodas::output_file_name(const EntryHeader& header, std::string_view extension) {
  return fmt::format("{}_{}_{}.{}", kSummaryWord, header.beraternummer, header.mandantennummer,
                     extension);
}

std::expected<std::size_t, IoError> DatevLodas::write_group(
    OutputFile& output, const EntryHeader&, const std::vector<ParsedFile>& files) const {
  MergedOutput merged(output);
  if (auto written = write_merged(merged, files); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return merged.entries();
}

}  // namespace common::formats::datev_lodas
