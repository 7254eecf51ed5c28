// LODAS parse_file, extract_sections and the merge of write_files on
// arbitrary bytes. The input is up to four files, cut at each "--8<--".
// Every file is read by parse_file; each group is written by write_files and
// the merged file compared byte for byte with the one the rules give:
//   - a file's key is the digits after its first "BeraterNr=" and its first
//     "MandantenNr=" followed by a digit; without them it is rejected;
//   - a section header is a line "[name]" ended by LF or CR LF, at the start
//     of the file or after an LF, the name one or more UTF-8 characters other
//     than "]"; its content runs to the next header or the end of the file;
//   - the merged file has the first file's sections in order, each header
//     written as "[name]" CR LF: a plain section with its content unchanged;
//     a "Satzbeschreibung" section with the record descriptions of all files,
//     each record key's first description with its comments once, sorted
//     stably by record_sort_key; the first "Bewegungsdaten" section with the
//     movement data of every file (the contents of all its "Bewegungsdaten"
//     sections) in reading order, unchanged, and no later one of the first
//     file; if the first file has none while another file has, the movement
//     data follows under a "[Bewegungsdaten]" of its own at the end;
//   - wherever bytes follow a piece that did not end in LF, CR LF comes first.
// So every plain section of a group's first file and all movement data of
// its files come through unchanged and in order, movement data exactly once,
// and under each "Satzbeschreibung" header each first-seen record description
// with its comments exactly once.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/formats/datev_lodas.hpp"
#include "fuzz_support.hpp"

namespace {

using common::formats::datev_lodas::DatevLodas;
using common::formats::datev_lodas::ParsedFile;
using common::formats::datev_lodas::Raw;
using common::formats::datev_lodas::RecordDescriptions;
using common::formats::datev_lodas::Satzbeschreibung;
using velmar::fuzz::fail;
using velmar::fuzz::printable;

constexpr std::string_view kMovementData = "Bewegungsdaten";
constexpr std::string_view kRecordDescriptions = "Satzbeschreibung";

struct Section {
  std::string_view name;
  std::string_view content;
};

// The header line at `pos` (a line start): its name and the end of the line.
std::optional<std::pair<std::string_view, std::size_t>> header_at(std::string_view bytes,
                                                                  std::size_t pos) {
  if (bytes[pos] != '[') return std::nullopt;
  const std::size_t close = bytes.find(']', pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = bytes.substr(pos + 1, close - pos - 1);
  if (name.empty() || !velmar::fuzz::is_valid_utf8(name)) return std::nullopt;
  const std::string_view after = bytes.substr(close + 1);
  if (after.starts_with('\n')) return std::pair{name, close + 2};
  if (after.starts_with("\r\n")) return std::pair{name, close + 3};
  return std::nullopt;
}

std::vector<Section> expected_sections(std::string_view bytes) {
  std::vector<std::pair<std::size_t, std::size_t>> headers;  // start and end of each header line
  std::vector<std::string_view> names;
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (const auto header = header_at(bytes, pos)) {
      headers.emplace_back(pos, header->second);
      names.push_back(header->first);
      pos = header->second;
      continue;
    }
    const std::size_t line_feed = bytes.find('\n', pos);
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
    if (line.ends_with('\r')) line.remove_suffix(1);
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

std::optional<std::string> first_number(std::string_view bytes, std::string_view label) {
  for (std::size_t at = bytes.find(label); at != std::string_view::npos;
       at = bytes.find(label, at + 1)) {
    std::size_t end = at + label.size();
    while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9')
      ++end;
    if (end > at + label.size()) {
      return std::string(bytes.substr(at + label.size(), end - at - label.size()));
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
    return DatevLodas::record_sort_key(record.record_key);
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
  Merged merged;
  const auto put_movement_data = [&] {
    for (const auto& file : files) {
      for (const auto& section : file) {
        if (section.name == kMovementData) merged.put(section.content);
      }
    }
  };
  bool movement_data_written = false;
  for (const auto& section : files.front()) {
    if (section.name == kMovementData) {
      if (movement_data_written) continue;
      movement_data_written = true;
      merged.put_header(section.name);
      put_movement_data();
    } else {
      merged.put_header(section.name);
      merged.put(section.name == kRecordDescriptions ? record_block(files)
                                                     : std::string(section.content));
    }
  }
  const bool any_movement_data = std::ranges::any_of(files, [](const auto& file) {
    return std::ranges::any_of(file, [](const Section& s) { return s.name == kMovementData; });
  });
  if (!movement_data_written && any_movement_data) {
    merged.put_header(kMovementData);
    put_movement_data();
  }
  return merged.bytes();
}

void check_parsed(const ParsedFile& parsed, const std::vector<Section>& expected) {
  bool same = parsed.sections.size() == expected.size();
  for (std::size_t i = 0; same && i < expected.size(); ++i) {
    if (const auto* raw = std::get_if<Raw>(&parsed.sections[i])) {
      same = expected[i].name != kRecordDescriptions && raw->name == expected[i].name &&
             raw->content == expected[i].content;
    } else {
      const auto& descriptions = std::get<RecordDescriptions>(parsed.sections[i]);
      same = expected[i].name == kRecordDescriptions && descriptions.name == kRecordDescriptions &&
             descriptions.records == expected_records(expected[i].content);
    }
  }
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
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto path = directory / "input" / std::to_string(i);
    std::filesystem::create_directories(path.parent_path());
    velmar::fuzz::write_file(path, pieces[i]);
    const auto parsed = converter.parse_file(path);
    const auto beraternummer = first_number(pieces[i], "BeraterNr=");
    const auto mandantennummer = first_number(pieces[i], "MandantenNr=");
    using Kind = common::formats::FormatError::Kind;
    const bool as_expected =
        !beraternummer     ? !parsed && parsed.error().kind() == Kind::BeraternummerNotFound
        : !mandantennummer ? !parsed && parsed.error().kind() == Kind::MandantennummerNotFound
                           : parsed.has_value();
    if (!as_expected) fail("a file is keyed by its first numbers", printable(pieces[i]));
    if (parsed) groups[{*beraternummer, *mandantennummer}].push_back(expected_sections(pieces[i]));
  }

  if (converter.groups.size() != groups.size()) fail("files are grouped by their numbers");
  for (const auto& [key, files] : groups) {
    const auto found = converter.groups.find({key.first, key.second});
    if (found == converter.groups.end() || found->second.size() != files.size()) {
      fail("files are grouped by their numbers");
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      check_parsed(found->second[i], files[i]);
    }
    // A name longer than any file system takes would fail the write.
    if (key.first.size() + key.second.size() > 200) {
      velmar::fuzz::clear_scratch_directory();
      return 0;
    }
  }

  if (!converter.write_files()) fail("write_files succeeds");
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
