#include "common/formats/datev_lodas/merge_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace common::formats::datev_lodas {

namespace {

// "[name]" and CR LF.
std::string header_line(std::string_view name) {
  return fmt::format("[{}]\r\n", name);
}

constexpr std::string_view kLineEnd = "\r\n";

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

  explicit MergedOutput(io::OutputFile& file) : file_(file) {}

  std::expected<void, IoError> write(std::string_view bytes, Origin origin) {
    if (bytes.empty()) return {};
    if (open_line_) {
      if (auto written = file_.write(kLineEnd); !written) return written;
      if (*open_line_ == Origin::MovementData) ++entries_;
    }
    if (auto written = file_.write(bytes); !written) return written;
    if (origin == Origin::MovementData) entries_ += text::count_line_feeds(bytes);
    open_line_ = bytes.back() == '\n' ? std::nullopt : std::optional(origin);
    return {};
  }

  std::size_t entries() const { return entries_; }

 private:
  io::OutputFile& file_;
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

  explicit DataSections(std::span<const ParsedFile> files) {
    for (const auto& file : files) {
      for (const auto& section : file.sections) {
        if (const Raw* raw = data_section(section)) sections_.push_back({raw, sections_.size()});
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
    // The content around the lines left out: each part but the last ends
    // after a line end, so the parts are lines as the file has them.
    std::string_view rest = section.raw->content;
    for (const std::string_view line : section.raw->left_out) {
      const auto before = static_cast<std::size_t>(line.data() - rest.data());
      if (auto written = output.write(rest.substr(0, before), origin); !written) return written;
      rest.remove_prefix(before + line.size());
    }
    if (auto written = output.write(rest, origin); !written) return written;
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
std::expected<void, IoError> write_layout(MergedOutput& output, std::span<const ParsedFile> files) {
  using enum MergedOutput::Origin;
  if (files.empty()) return {};
  const DataSections data(files);
  std::span<const DataSections::Name> names = data.names();
  std::optional<std::string> record_descriptions;
  // When the first file has no "Satzbeschreibung", the other files'
  // descriptions still go in, under one header of that name before the
  // first data section (or at the end): rows without a description in the
  // file cannot be imported.
  const bool descriptions_missing =
      std::ranges::none_of(files.front().sections, [](const DatevSection& section) {
        return std::holds_alternative<RecordDescriptions>(section);
      });
  std::optional<std::string> missing_descriptions;
  if (descriptions_missing) {
    if (std::string block = render_record_descriptions(files); !block.empty()) {
      missing_descriptions = header_line(kSatzbeschreibung) + block;
    }
  }
  const auto write_missing_descriptions = [&]() -> std::expected<void, IoError> {
    if (!missing_descriptions) return {};
    auto written = output.write(*missing_descriptions, Other);
    missing_descriptions.reset();
    return written;
  };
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
        if (auto written = write_missing_descriptions(); !written) return written;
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
    if (auto written = write_missing_descriptions(); !written) return written;
    if (auto written = write_data_section(output, name); !written) return written;
  }
  return write_missing_descriptions();
}

}  // namespace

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
    candidate.sort_key = record_sort_key(candidate.record->record_key);
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
    return a.sort_key != b.sort_key ? a.sort_key < b.sort_key : a.order < b.order;
  });

  std::vector<const Satzbeschreibung*> records;
  records.reserve(candidates.size());
  for (const Candidate& candidate : candidates)
    records.push_back(candidate.record);
  return records;
}

std::expected<std::size_t, IoError> write_merged(io::OutputFile& output,
                                                 std::span<const ParsedFile> files) {
  MergedOutput merged(output);
  if (auto written = write_layout(merged, files); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return merged.entries();
}

}  // namespace common::formats::datev_lodas
