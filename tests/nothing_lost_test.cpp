// "Nothing lost": random folders of exports, made from a seed, run through
// the real converters.
//
// Agenda: every data line of every accepted file appears exactly once in the
// import files, in reading order (the order of the "Reading file" lines), and
// nothing else does but each group's title line; every other line of an
// accepted file that is not blank is named in a warning, and so is a title
// line that another one replaces or that differs from its group's, so no line
// is lost without a word. A copy of a file that its group took before is
// skipped, naming that file: its lines are in the output once. A record (a
// data line) that earlier files of its group held as often as this one does
// is named and not merged again; a file of nothing else is refused. LODAS: every
// byte of every data section (every section but "Allgemein" and
// "Satzbeschreibung") of every accepted file appears exactly once in its
// group's merged file, in reading order, in the one section of its name;
// "Allgemein" is the first file's and the record descriptions are merged
// (under a header of their own before the first data section when the first
// file has none); a file whose reading settings differ from its group's
// first file, or that describes a record otherwise than the group, is
// refused with its reason, a copy of a file its group took is skipped naming
// that file, and every other refusal is named too; a record (a line of a
// data section) that earlier files of its group held as often is left out,
// and a file of nothing else is refused. In both, the counts in the log
// agree with the files.
//
// The generators know which lines are data, title or neither, so the
// expected files are built from what was generated, not from the converters'
// own rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "converter_log.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmar::testing::files_below;
using velmar::testing::logged_lines;
using velmar::testing::messages_of;
using velmar::testing::read_file;
using velmar::testing::reading_order;
using velmar::testing::RunOptions;
using velmar::testing::RunResult;
using velmar::testing::TempDir;

// The number after `prefix` in every log line that starts with it.
std::vector<std::size_t> counts(const std::vector<std::string>& log, std::string_view prefix) {
  std::vector<std::size_t> found;
  for (const auto& line : log) {
    if (line.starts_with(prefix)) found.push_back(std::stoul(line.substr(prefix.size())));
  }
  return found;
}

// "Seed7" for the run made from seed 7.
std::string seed_name(const ::testing::TestParamInfo<unsigned>& info) {
  return "Seed" + std::to_string(info.param);
}

class Random {
 public:
  explicit Random(unsigned seed) : engine_(seed) {}
  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine_);
  }
  bool chance(double probability) { return std::bernoulli_distribution(probability)(engine_); }
  template <typename T>
  const T& pick(const std::vector<T>& values) {
    return values[below(values.size())];
  }

 private:
  std::mt19937 engine_;
};

// ---------------------------------------------------------------------------
// Agenda

struct AgendaFile {
  std::string path;  // below the folder; its name is unique
  std::string bytes;
  std::optional<std::pair<std::string, std::string>> key;  // (client, period) if accepted
  std::vector<std::string> data_lines;
  std::vector<std::size_t> data_numbers;                     // their line numbers
  std::optional<std::string> title_line;                     // the last one
  bool has_entry = false;                                    // a data or title line
  std::vector<std::pair<std::size_t, std::string>> dropped;  // numbered, not blank
  // Each title line that replaces a different one: its number, the one it
  // replaces, and the line.
  std::vector<std::tuple<std::size_t, std::size_t, std::string>> replacing_titles;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The diagnostic form of the dropped lines below: in quotes, with the few
// characters they hold that are escaped.
std::string diagnostic_form(std::string_view line) {
  std::string out = "\"";
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line.substr(i).starts_with(kByteOrderMark)) {
      out += "\\u{feff}";
      i += kByteOrderMark.size() - 1;
    } else if (line[i] == '\t') {
      out += "\\t";
    } else if (line[i] == '"' || line[i] == '\\') {
      out += '\\';
      out += line[i];
    } else {
      out += line[i];
    }
  }
  return out + '"';
}

// The warnings for the lines of `file` before its "Found" line, in file
// order: the dropped lines, ten named and the rest counted, and the title
// lines that replace another.
std::vector<std::string> line_warnings(const AgendaFile& file) {
  std::vector<std::pair<std::size_t, std::string>> numbered;
  for (std::size_t i = 0; i < file.dropped.size() && i < 10; ++i) {
    const auto& [number, line] = file.dropped[i];
    numbered.emplace_back(number,
                          "    Skipping line " + std::to_string(number) +
                              ", neither a data line nor a title line: " + diagnostic_form(line));
  }
  for (const auto& [number, replaced, line] : file.replacing_titles) {
    numbered.emplace_back(number, "    Line " + std::to_string(number) +
                                      " replaces the title line of line " +
                                      std::to_string(replaced) + ": " + diagnostic_form(line));
  }
  std::ranges::sort(numbered);
  std::vector<std::string> warnings;
  for (auto& [number, warning] : numbered)
    warnings.push_back(std::move(warning));
  if (file.dropped.size() > 10) {
    warnings.push_back("    Skipping " + std::to_string(file.dropped.size() - 10) +
                       " more lines of this file, neither data lines nor title lines");
  }
  return warnings;
}

AgendaFile make_agenda_file(Random& random, std::size_t index,
                            const std::vector<AgendaFile>& earlier) {
  static const std::vector<std::string> clients{"1", "048274", "A7"};
  static const std::vector<std::string> periods{"11_2023", "01_2024"};
  static const std::vector<std::string> words{"Urlaub", "Krankheit",  "Überstunden",
                                              "8,00",   "01.11.2023", "x_y"};
  static const std::vector<std::string> tails{"",        "ganzer Tag", "mit; Semikolon",
                                              "Größe ½", "\t",         "a;b;c"};
  static const std::vector<std::string> titles{"Personalnummer;Datum;Art;Stunden;Tage",
                                               "Pers.Nr;Datum;Grund;Größe;Bemerkung_1"};
  static const std::vector<std::string> neither{"",
                                                " \t ",
                                                "Summe: 8 Stunden",
                                                "Pers-Nr;Datum;Art;Stunden;Tage",
                                                "4711;;x;y;z",
                                                "4711;U;;",
                                                "4711;Kur/Reha;01.11.2023;8,00;",
                                                "Summe:\t\"8\\9\"",
                                                "\xEF\xBB\xBF"
                                                "4711;bom;;;"};
  AgendaFile file;
  const std::string id = std::to_string(index);
  // Now and then a copy of an earlier export under another name: the same
  // bytes, or one byte changed, which makes it another file.
  if (!earlier.empty() && random.chance(0.15)) {
    const AgendaFile& original = random.pick(earlier);
    if (original.key) {
      file = original;
      file.path = "copy/F" + id + "_" + original.key->first + "_" + original.key->second + ".csv";
      // (Only of a file that is UTF-8 and gave something: a copy of another
      // one would be skipped for its bytes or give just that line.)
      // Or saved again by a spreadsheet: CR LF line ends, a byte-order mark.
      // Its records are the same, and none is merged again.
      if (random.chance(0.3)) {
        std::string resaved;
        for (const char c : file.bytes) {
          if (c == '\n' && !resaved.ends_with('\r')) resaved += '\r';
          resaved += c;
        }
        if (!resaved.starts_with(kByteOrderMark) && random.chance(0.5)) {
          resaved.insert(0, kByteOrderMark);
        }
        file.bytes = std::move(resaved);
      } else if (random.chance(0.4) && file.has_entry) {
        if (!file.bytes.ends_with('\n')) file.bytes += '\n';
        file.data_numbers.push_back(std::count(file.bytes.begin(), file.bytes.end(), '\n') + 1);
        file.bytes += "99999;Kopie;;;\n";
        file.data_lines.push_back("99999;Kopie;;;");
        file.has_entry = true;
      }
      return file;
    }
  }
  const std::string client = random.pick(clients), period = random.pick(periods);
  const std::string folder = random.chance(0.5) ? "" : "d" + std::to_string(random.below(3)) + "/";
  switch (random.below(6)) {
    case 0:
      file.path = folder + "F" + id + "_" + client + "_13_2023.csv";  // no period
      break;
    case 1:
      file.path = folder + "Agenda_Export" + id + "_7_" + period + ".csv";  // no client
      break;
    default:
      file.path = folder + "F" + id + "_" + client + "_" + period + ".csv";
      file.key = {client, period};
  }
  if (random.chance(0.1)) {
    file.bytes = "Summe\n" + id + ";M\xE4rz;;;\n";  // Latin-1: skipped as a whole, unnamed
    return file;
  }
  // A byte-order mark at the start is no part of the first line; one after it
  // is.
  const bool starts_with_mark = random.chance(0.2);
  if (starts_with_mark) file.bytes = kByteOrderMark;
  const std::size_t lines = random.below(random.chance(0.2) ? 40 : 8);
  std::size_t title_number = 0;
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line;
    switch (random.below(4)) {
      case 0:
        line = random.pick(titles);
        if (file.title_line && *file.title_line != line) {
          file.replacing_titles.emplace_back(i + 1, title_number, line);
        }
        file.title_line = line;
        title_number = i + 1;
        file.has_entry = true;
        break;
      case 1:
        line = random.pick(neither);
        if (i == 0 && !starts_with_mark && line.starts_with(kByteOrderMark)) {
          file.data_lines.push_back(line.substr(kByteOrderMark.size()));
          file.data_numbers.push_back(i + 1);
          file.has_entry = true;
        } else if (line.find_first_not_of(" \t") != std::string::npos) {
          file.dropped.emplace_back(i + 1, line);
        }
        break;
      default:
        // Now and then a record the file holds twice, which both count.
        line = !file.data_lines.empty() && random.chance(0.1)
                   ? random.pick(file.data_lines)
                   : std::to_string(random.below(100000)) + ";" + random.pick(words) + ";" +
                         (random.chance(0.5) ? random.pick(words) : "") + ";;" + random.pick(tails);
        file.data_lines.push_back(line);
        file.data_numbers.push_back(i + 1);
        file.has_entry = true;
    }
    const bool last = i + 1 == lines;
    file.bytes += line + (last && random.chance(0.3) ? "" : random.chance(0.5) ? "\r\n" : "\n");
  }
  if (!file.key) {
    file.data_lines.clear();
    file.data_numbers.clear();
    file.has_entry = false;
    file.dropped.clear();
    file.replacing_titles.clear();
  }
  return file;
}

class NothingLostAgendaTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(NothingLostAgendaTest, EveryDataLineOnceInReadingOrderAndEveryOtherLineNamed) {
  TempDir dir;
  Random random(GetParam());
  std::map<std::string, AgendaFile> by_name;
  std::map<std::string, std::string> expected_files;
  const std::size_t count = 5 + random.below(30);
  std::vector<AgendaFile> made;
  for (std::size_t i = 0; i < count; ++i) {
    AgendaFile file = make_agenda_file(random, i, made);
    dir.write(file.path, file.bytes);
    expected_files[file.path] = file.bytes;
    by_name[fs::path(file.path).filename().string()] = file;
    made.push_back(std::move(file));
  }

  const RunResult result = velmar::testing::run_program(VELMAR_AGENDA_BINARY, dir.path());
  ASSERT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto log = logged_lines(result, dir.path());
  const auto order = reading_order(log);
  ASSERT_EQ(order.size(), count);

  // The groups in reading order: the first file with an entry gives the title.
  std::map<std::pair<std::string, std::string>, std::pair<std::optional<std::string>, std::string>>
      groups;
  std::vector<std::size_t> found_counts;
  std::vector<std::string> warnings;  // every warning about a file, in reading order
  std::map<std::pair<std::pair<std::string, std::string>, std::string>, std::string> taken;
  // Each record a group took: as often as the one file that held it most
  // often, and the first file that held it.
  std::map<std::pair<std::pair<std::string, std::string>, std::string>,
           std::pair<std::size_t, std::string>>
      kept;
  std::size_t total = 0;
  for (const auto& name : order) {
    const AgendaFile& file = by_name.at(name);
    std::vector<std::string> merged;
    std::vector<std::string> read_earlier;
    std::map<std::string, std::size_t> copies_here;
    if (file.has_entry) {
      const auto copy = taken.find({*file.key, file.bytes});
      if (copy != taken.end()) {
        warnings.push_back("    Error while reading file, skipping it: Same contents as " +
                           copy->second + ", read earlier");
        continue;
      }
      // A file's k-th copy of a record is merged only if its group holds
      // fewer than k.
      std::optional<std::string> first_read_earlier;
      for (std::size_t i = 0; i < file.data_lines.size(); ++i) {
        const std::string& line = file.data_lines[i];
        const std::size_t copies = ++copies_here[line];
        const auto earlier = kept.find({*file.key, line});
        if (earlier == kept.end() || copies > earlier->second.first) {
          merged.push_back(line);
          continue;
        }
        if (i == 0) first_read_earlier = earlier->second.second;
        if (read_earlier.size() < 10) {
          read_earlier.push_back("    Line " + std::to_string(file.data_numbers[i]) +
                                 " was read earlier, from " + earlier->second.second +
                                 ", and is not merged again: " + diagnostic_form(line));
        }
      }
      if (!file.data_lines.empty() && merged.empty()) {
        // Its other lines are still named, before the refusal.
        const auto named = line_warnings(file);
        warnings.insert(warnings.end(), named.begin(), named.end());
        warnings.push_back(
            "    Error while reading file, skipping it: Every entry of this file was read "
            "earlier, from " +
            *first_read_earlier);
        continue;
      }
      if (const std::size_t named = file.data_lines.size() - merged.size(); named > 10) {
        read_earlier.push_back("    " + std::to_string(named - 10) +
                               " more lines of this file were read earlier and are not merged "
                               "again");
      }
      taken[{*file.key, file.bytes}] = file.path;
      for (const auto& [line, copies] : copies_here) {
        auto& [group_copies, first] = kept[{*file.key, line}];
        if (first.empty()) first = file.path;
        group_copies = std::max(group_copies, copies);
      }
    }
    const auto named = line_warnings(file);
    warnings.insert(warnings.end(), named.begin(), named.end());
    warnings.insert(warnings.end(), read_earlier.begin(), read_earlier.end());
    if (!file.has_entry) continue;
    auto [group, created] = groups.try_emplace(*file.key, file.title_line, "");
    const auto& group_title = group->second.first;
    if (!created && file.title_line && group_title != file.title_line) {
      warnings.push_back("    Title line differs from the one of its import file: " +
                         diagnostic_form(*file.title_line) + " instead of " +
                         (group_title ? diagnostic_form(*group_title) : "none"));
    }
    for (const auto& line : merged)
      group->second.second += line + "\r\n";
    found_counts.push_back(merged.size());
    total += merged.size();
  }
  std::multiset<std::size_t> wrote;
  for (const auto& [key, group] : groups) {
    const auto& [title, lines] = group;
    expected_files["Fehlzeiten_Zusammenfassung_" + key.first + "_" + key.second + ".csv"] =
        (title ? *title + "\r\n" : "") + lines;
    wrote.insert(std::count(lines.begin(), lines.end(), '\n'));
  }
  EXPECT_EQ(files_below(dir.path()), expected_files);
  EXPECT_EQ(counts(log, "    Found "), found_counts);
  EXPECT_EQ(counts(log, "Found a total of "), (std::vector<std::size_t>{total, groups.size()}));
  const auto wrote_counts = counts(log, "    Wrote ");
  EXPECT_EQ(std::multiset<std::size_t>(wrote_counts.begin(), wrote_counts.end()), wrote);
  std::vector<std::string> logged_warnings;
  std::copy_if(log.begin(), log.end(), std::back_inserter(logged_warnings),
               [](const std::string& line) {
                 return line.starts_with("    Skipping ") || line.starts_with("    Line ") ||
                        line.starts_with("    Title line ") ||
                        line.starts_with("    Error while reading file, skipping it: Same ") ||
                        line.starts_with("    Error while reading file, skipping it: Every ") ||
                        line.ends_with(
                            " more lines of this file were read earlier and are not "
                            "merged again");
               });
  EXPECT_EQ(logged_warnings, warnings);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NothingLostAgendaTest, ::testing::Range(1u, 13u), seed_name);

// ---------------------------------------------------------------------------
// The walk

// A random tree of folders up to six deep, some of them locked, with files
// whose names the converter reads or leaves out: every file below the
// working folder is read, or below a folder the log names, or left out by
// its name. The run has few file handles, so that the walk closes and opens
// its folders again on the way.
class NothingLostWalkTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(NothingLostWalkTest, EveryFileIsReadOrNamedOrLeftOutByItsName) {
  TempDir dir;
  Random random(GetParam());
  std::vector<std::string> folders = {""};
  std::vector<std::string> locked;
  for (std::size_t i = 0; i < 25; ++i) {
    const std::string parent = folders[random.below(folders.size())];
    if (std::count(parent.begin(), parent.end(), '/') >= 6) continue;
    const std::string folder = parent + "d" + std::to_string(i) + "/";
    fs::create_directories(dir.path() / folder);
    folders.push_back(folder);
    if (random.chance(0.15)) locked.push_back(folder);
  }
  // By the file's name: whether the converter reads it.
  std::map<std::string, bool> read_by_name;
  std::map<std::string, std::string> path_of;
  for (std::size_t i = 0; i < 60; ++i) {
    const std::string folder = folders[random.below(folders.size())];
    const std::string id = std::to_string(i);
    std::string name;
    switch (random.below(4)) {
      case 0:
        name = "F" + id + "_Zusammenfassung_1_11_2023.csv";
        break;
      case 1:
        name = "F" + id + "_1_11_2023.txt";
        break;
      default:
        name = "F" + id + "_1_11_2023.csv";
    }
    dir.write(folder + name, id + ";x;;;\n");
    read_by_name[name] =
        name.ends_with(".csv") && name.find("Zusammenfassung") == std::string::npos;
    path_of[name] = folder + name;
  }
  // A sanitizer's run-time needs handles of its own beside the converter's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string limit = "ulimit -n 24";
#else
  const std::string limit = "ulimit -n 12";
#endif
  RunOptions options{.arguments = {"-c", limit + " && exec \"$0\"", VELMAR_AGENDA_BINARY}};
  if (!velmar::testing::run_as_another_user(VELMAR_AGENDA_BINARY, dir.path(), options)) {
    locked.clear();
  }
  options.child_setup = [setup = options.child_setup] {
    for (int fd = 3; fd < 1024; ++fd)
      ::close(fd);
    if (setup) setup();
  };
  for (const std::string& folder : locked)
    fs::permissions(dir.path() / folder, fs::perms::none);

  const RunResult result = velmar::testing::run_program("/bin/sh", dir.path(), options);
  for (const std::string& folder : locked)
    fs::permissions(dir.path() / folder, fs::perms::owner_all);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto log = messages_of(read_file(dir.path() / "log.txt"));

  // The folders named: the locked ones that are not below another locked one.
  std::set<std::string> named;
  for (const std::string& line : log) {
    const std::string prefix = "Skipping folder ";
    if (line.starts_with(prefix))
      named.insert(line.substr(prefix.size(), line.find(": ") - prefix.size()) + "/");
  }
  const auto below_named = [&](const std::string& path) {
    return std::ranges::any_of(named,
                               [&](const std::string& folder) { return path.starts_with(folder); });
  };
  std::set<std::string> expected_named;
  for (const std::string& folder : locked) {
    if (!std::ranges::any_of(locked, [&](const std::string& other) {
          return other != folder && folder.starts_with(other);
        })) {
      expected_named.insert(folder);
    }
  }
  EXPECT_EQ(named, expected_named);
  const std::vector<std::string> order = reading_order(log);
  const std::set<std::string> read(order.begin(), order.end());
  EXPECT_EQ(read.size(), order.size()) << "a file read twice";
  for (const auto& [name, readable] : read_by_name) {
    SCOPED_TRACE(path_of[name]);
    EXPECT_EQ(read.contains(name), readable && !below_named(path_of[name]));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NothingLostWalkTest, ::testing::Range(1u, 9u), seed_name);

// ---------------------------------------------------------------------------
// LODAS

struct LodasSection {
  std::string name;
  std::string content;
};

struct Record {
  std::string key;
  std::string line;   // without its line end
  std::string bytes;  // its comment lines and its line, each ended by CR LF
};

struct LodasFile {
  std::string path;
  std::string bytes;
  std::optional<std::pair<std::string, std::string>> key;
  std::string rejection;                    // for a file without numbers
  std::optional<std::string> zahlenkomma;   // the value given, if any
  std::optional<std::string> datumsformat;  // the value given, if any
  std::vector<LodasSection> sections;
  std::vector<Record> records;  // of all its "Satzbeschreibung" sections, in order
};

// The lines of a data section: lines that never start with "[", with CR LF
// or LF, some Windows-1252 bytes, blank lines; the last one of a file may
// lack its LF.
std::string data_section(Random& random, const std::string& name, bool may_end_open) {
  std::string data;
  const std::size_t lines = random.below(5);
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string number = std::to_string(random.below(1000));
    if (random.chance(0.2)) {
      // a blank line
    } else if (name == "Bewegungsdaten") {
      data += "10;2019-08-01;" + number + ";706;1;" + (random.chance(0.3) ? "M\xFCller" : "40,00") +
              ";;";
    } else if (name == "Hinweisdaten") {
      data += "Hinweis: PNR: " + number + " Staatsangeh\xF6rigkeit: deutsch";
    } else {
      data += "21;" + number + ";'M\xFCller';" + name + ";";
    }
    if (!(may_end_open && i + 1 == lines && random.chance(0.4))) {
      data += random.chance(0.7) ? "\r\n" : "\n";
    }
  }
  return data;
}

LodasFile make_lodas_file(Random& random, std::size_t index,
                          const std::vector<LodasFile>& earlier) {
  static const std::vector<std::pair<std::string, std::string>> keys{
      {"4711", "00815"}, {"4711", "00816"}, {"99", "1"}};
  static const std::vector<std::string> record_keys{"10", "21", "+10", "026", "u_lod", "-1", ""};
  static const std::vector<std::string> section_names{"Satzbeschreibung", "Bewegungsdaten",
                                                      "Bewegungsdaten",   "Stammdaten",
                                                      "Hinweisdaten",     "Lohnarten"};
  // Mostly not given, which reads as "," and "TT.MM.JJJJ".
  static const std::vector<std::string> decimal_marks{"", "", "", ",", "."};
  static const std::vector<std::string> date_formats{"", "", "", "TT.MM.JJJJ", "JJJJ-MM-TT"};
  LodasFile file;
  const auto& key = random.pick(keys);
  file.path = (random.chance(0.5) ? "" : "d" + std::to_string(random.below(3)) + "/") + "lohn" +
              std::to_string(index) + (random.chance(0.5) ? ".txt" : ".csv");
  // Now and then a copy of an earlier file under another name.
  if (!earlier.empty() && random.chance(0.15)) {
    const std::string path = "kopie/" + file.path.substr(file.path.rfind('/') + 1);
    file = random.pick(earlier);
    file.path = path;
    // Or converted to LF line ends: no copy, but none of its records is new.
    if (random.chance(0.3)) {
      const auto to_lf = [](std::string& bytes) {
        for (std::size_t at; (at = bytes.find("\r\n")) != std::string::npos;)
          bytes.erase(at, 1);
      };
      to_lf(file.bytes);
      for (auto& section : file.sections)
        to_lf(section.content);
      for (auto& record : file.records)
        to_lf(record.bytes);
    }
    return file;
  }
  // Now and then a file without any section header: refused.
  if (random.chance(0.05)) {
    file.bytes = "BeraterNr=" + key.first + ";MandantenNr=" + key.second + "\r\n10;1\r\n";
    file.key = key;
    file.rejection = "No section header found";
    return file;
  }
  const std::size_t kind = random.below(10);
  std::string allgemein = "Ziel=LODAS\r\n";
  if (kind != 0) allgemein += "BeraterNr=" + key.first + "\r\n";
  if (kind != 1) allgemein += "MandantenNr=" + key.second + "\r\n";
  if (const auto& mark = random.pick(decimal_marks); !mark.empty()) {
    file.zahlenkomma = mark;
    allgemein += "Zahlenkomma=" + mark + "\r\n";
  }
  if (const auto& format = random.pick(date_formats); !format.empty()) {
    file.datumsformat = format;
    allgemein += "Datumsformat=" + format + "\r\n";
  }
  if (kind > 1) file.key = key;
  file.rejection = kind == 0 ? "Beraternummer not found" : "Mandantennummer not found";
  file.bytes = "[Allgemein]\r\n" + allgemein;
  file.sections.push_back({"Allgemein", allgemein});
  const std::size_t sections = random.below(6);
  for (std::size_t i = 0; i < sections; ++i) {
    LodasSection section{random.pick(section_names), ""};
    if (section.name == "Satzbeschreibung") {
      for (std::size_t r = random.below(4); r > 0; --r) {
        const std::string comment = random.chance(0.5) ? "* Beschreibung\r\n" : "";
        const std::string& record_key = random.pick(record_keys);
        // Mostly one description per key; now and then another one.
        const std::string line =
            record_key + (random.chance(0.15) ? ";u_lod_anders;" : ";u_lod_satz;pnr#bwd;");
        section.content += comment + line + "\r\n";
        file.records.push_back({record_key, line, comment + line + "\r\n"});
      }
    } else {
      section.content = data_section(random, section.name, i + 1 == sections);
    }
    // Blanks, tabs and CRs after the bracket still end a header line.
    static const std::vector<std::string> header_ends{"\r\n",  "\r\n", "\n",
                                                      " \r\n", "\t\n", "\r\r\n"};
    file.bytes += "[" + section.name + "]" + random.pick(header_ends) + section.content;
    file.sections.push_back(std::move(section));
  }
  return file;
}

// The reason `file` is refused from a group whose first file is `first`:
// the first of the two settings it sets otherwise, each side as given or as
// its default.
std::optional<std::string> settings_refusal(const LodasFile& file, const LodasFile& first) {
  const auto compare = [](const char* key, const char* fallback,
                          const std::optional<std::string>& mine,
                          const std::optional<std::string>& theirs) -> std::optional<std::string> {
    if (mine.value_or(fallback) == theirs.value_or(fallback)) return std::nullopt;
    const auto shown = [&](const std::optional<std::string>& value) {
      return std::string(key) + "=" + value.value_or(fallback) + (value ? "" : " (default)");
    };
    return "Settings differ from the first file of this group: " + shown(mine) + " instead of " +
           shown(theirs);
  };
  if (auto refusal = compare("Zahlenkomma", ",", file.zahlenkomma, first.zahlenkomma)) {
    return refusal;
  }
  return compare("Datumsformat", "TT.MM.JJJJ", file.datumsformat, first.datumsformat);
}

// The first description of each record key of `file`, in file order.
std::vector<const Record*> first_records(const LodasFile& file) {
  std::set<std::string> seen;
  std::vector<const Record*> first;
  for (const auto& record : file.records) {
    if (seen.insert(record.key).second) first.push_back(&record);
  }
  return first;
}

// The reason `file` is refused from `group`: the first of its descriptions
// whose line differs from the one the group keeps for its key.
std::optional<std::string> descriptions_refusal(const LodasFile& file,
                                                const std::vector<const LodasFile*>& group) {
  std::map<std::string, std::string> kept;
  for (const LodasFile* member : group) {
    for (const Record* record : first_records(*member))
      kept.try_emplace(record->key, record->line);
  }
  for (const Record* record : first_records(file)) {
    const auto line = kept.find(record->key);
    if (line != kept.end() && line->second != record->line) {
      return "Record description differs from an earlier file of this group: \"" + record->line +
             "\" instead of \"" + line->second + "\"";
    }
  }
  return std::nullopt;
}

// The record descriptions of `files` merged: each key's first description
// once, numeric keys first in numeric order, the others after them in merged
// order.
std::string merged_records(const std::vector<const LodasFile*>& files) {
  std::set<std::string> seen;
  std::vector<std::pair<std::uint64_t, std::string>> merged;
  for (const LodasFile* file : files) {
    for (const auto& record : file->records) {
      if (!seen.insert(record.key).second) continue;
      static const std::regex number(R"(\+?[0-9]+)");
      const std::uint64_t sort_key = std::regex_match(record.key, number)
                                         ? std::stoull(record.key.substr(record.key[0] == '+'))
                                         : UINT64_MAX;
      merged.emplace_back(sort_key, record.bytes);
    }
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string block;
  for (const auto& [sort_key, bytes] : merged)
    block += bytes;
  return block;
}

bool is_data_section(const LodasSection& section) {
  return section.name != "Allgemein" && section.name != "Satzbeschreibung";
}

// Pieces joined as the merged file joins them: CR LF before a piece that
// follows one not ended by LF.
void join(std::string& bytes, std::string_view piece) {
  if (!bytes.empty() && !bytes.ends_with('\n') && !piece.empty()) bytes += "\r\n";
  bytes += piece;
}

// The merged file of a group and the LF count of its movement data.
std::pair<std::string, std::size_t> merged_file(const std::vector<const LodasFile*>& files) {
  // The data sections' contents by name, the names in the order they first
  // appear.
  std::vector<std::string> names;
  std::map<std::string, std::string> gathered;
  for (const LodasFile* file : files) {
    for (const auto& section : file->sections) {
      if (!is_data_section(section)) continue;
      if (!gathered.contains(section.name)) names.push_back(section.name);
      join(gathered[section.name], section.content);
    }
  }
  std::vector<LodasSection> layout;
  std::set<std::string> placed;
  // A first file without "Satzbeschreibung" gets the others' descriptions
  // before the first data section, or at the end.
  const bool has_descriptions = std::ranges::any_of(
      files.front()->sections,
      [](const LodasSection& section) { return section.name == "Satzbeschreibung"; });
  std::optional<LodasSection> missing;
  if (!has_descriptions && !merged_records(files).empty()) {
    missing = LodasSection{"Satzbeschreibung", merged_records(files)};
  }
  const auto place = [&](LodasSection section) {
    if (missing && is_data_section(section)) {
      layout.push_back(*missing);
      missing.reset();
    }
    layout.push_back(std::move(section));
  };
  for (const auto& section : files.front()->sections) {
    if (section.name == "Allgemein") {
      place(section);
    } else if (section.name == "Satzbeschreibung") {
      place({section.name, merged_records(files)});
    } else if (placed.insert(section.name).second) {
      place({section.name, gathered.at(section.name)});
    }
  }
  for (const auto& name : names) {
    if (placed.insert(name).second) place({name, gathered.at(name)});
  }
  if (missing) layout.push_back(*missing);
  std::string bytes;
  std::size_t entries = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (!bytes.empty() && !bytes.ends_with('\n') && layout[i - 1].name == "Bewegungsdaten") {
      ++entries;  // the CR LF that completes its last line
    }
    join(bytes, "[" + layout[i].name + "]\r\n");
    join(bytes, layout[i].content);
    if (layout[i].name == "Bewegungsdaten") {
      entries += std::count(layout[i].content.begin(), layout[i].content.end(), '\n');
    }
  }
  return {bytes, entries};
}

class NothingLostLodasTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(NothingLostLodasTest, EveryDataSectionByteOnceInReadingOrder) {
  TempDir dir;
  Random random(GetParam());
  std::map<std::string, LodasFile> by_name;
  std::map<std::string, std::string> expected_files;
  const std::size_t count = 3 + random.below(20);
  std::vector<LodasFile> made;
  for (std::size_t i = 0; i < count; ++i) {
    LodasFile file = make_lodas_file(random, i, made);
    dir.write(file.path, file.bytes);
    expected_files[file.path] = file.bytes;
    by_name[fs::path(file.path).filename().string()] = file;
    made.push_back(std::move(file));
  }

  const RunResult result = velmar::testing::run_program(VELMAR_LODAS_BINARY, dir.path());
  ASSERT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto log = logged_lines(result, dir.path());
  const auto order = reading_order(log);
  ASSERT_EQ(order.size(), count);

  std::map<std::pair<std::string, std::string>, std::vector<const LodasFile*>> groups;
  // The files taken, as merged: without their records read earlier.
  std::deque<LodasFile> accepted;
  // Each group's records: as often as the one file that held it most often,
  // and the first file that held it.
  std::map<std::pair<std::string, std::string>,
           std::map<std::string, std::pair<std::size_t, std::string>>>
      kept;
  std::vector<std::size_t> found_counts;
  std::vector<std::string> refusals;
  std::size_t total = 0;
  std::string last_accepted;  // gives the extension
  for (const auto& name : order) {
    const LodasFile& file = by_name.at(name);
    const std::string prefix = "    Error while reading file, skipping it: ";
    if (!file.key || file.sections.empty()) {
      refusals.push_back(prefix + file.rejection);
      continue;
    }
    auto& group = groups[*file.key];
    if (!group.empty()) {
      if (const auto refusal = settings_refusal(file, *group.front())) {
        refusals.push_back(prefix + *refusal);
        continue;
      }
      if (const auto refusal = descriptions_refusal(file, group)) {
        refusals.push_back(prefix + *refusal);
        continue;
      }
      const auto copy = std::ranges::find_if(
          group, [&](const LodasFile* member) { return member->bytes == file.bytes; });
      if (copy != group.end()) {
        refusals.push_back(prefix + "Same contents as " + (*copy)->path + ", read earlier");
        continue;
      }
    }
    // The file's records (lines of its data sections, not blank, no
    // comment), each merged as often as the file holds it beyond what the
    // group's earlier files held; the others are left out of its sections.
    LodasFile& taken = accepted.emplace_back(file);
    auto& kept_here = kept[*file.key];
    std::map<std::string, std::size_t> copies_here;
    std::size_t records = 0;
    std::size_t merged = 0;
    std::optional<std::string> first_read_earlier;
    for (auto& section : taken.sections) {
      if (!is_data_section(section)) continue;
      std::string content;
      for (std::size_t at = 0; at < section.content.size();) {
        const std::size_t end = std::min(section.content.find('\n', at), section.content.size());
        const std::string line = section.content.substr(at, end + 1 - at);
        at = end + 1;
        std::string record = line;
        while (!record.empty() && (record.back() == '\n' || record.back() == '\r'))
          record.pop_back();
        if (record.find_first_not_of(" \t") == std::string::npos || record.starts_with('*')) {
          content += line;
          continue;
        }
        ++records;
        // The same bytes are another record in a section of another name.
        record.insert(0, section.name + '\n');
        const std::size_t copies = ++copies_here[record];
        const auto earlier = kept_here.find(record);
        if (earlier == kept_here.end() || copies > earlier->second.first) {
          ++merged;
          content += line;
        } else if (records == 1) {
          first_read_earlier = earlier->second.second;
        }
      }
      section.content = std::move(content);
    }
    const bool new_description =
        group.empty() || std::ranges::any_of(file.records, [&](const Record& record) {
          return std::ranges::none_of(group, [&](const LodasFile* member) {
            return std::ranges::any_of(
                member->records, [&](const Record& other) { return other.key == record.key; });
          });
        });
    if (records > 0 && merged == 0 && !new_description) {
      refusals.push_back(prefix + "Every entry of this file was read earlier, from " +
                         *first_read_earlier);
      accepted.pop_back();
      continue;
    }
    for (const auto& [record, copies] : copies_here) {
      auto& [group_copies, first] = kept_here[record];
      if (first.empty()) first = file.path;
      group_copies = std::max(group_copies, copies);
    }
    group.push_back(&taken);
    last_accepted = name;
    std::size_t entries = 0;
    for (const auto& section : taken.sections) {
      if (section.name == "Bewegungsdaten") {
        entries += std::count(section.content.begin(), section.content.end(), '\n');
      }
    }
    found_counts.push_back(entries);
    total += entries;
  }
  std::erase_if(groups, [](const auto& group) { return group.second.empty(); });
  std::multiset<std::size_t> wrote;
  for (const auto& [key, files] : groups) {
    const auto [bytes, entries] = merged_file(files);
    expected_files["Zusammenfassung_" + key.first + "_" + key.second +
                   fs::path(last_accepted).extension().string()] = bytes;
    wrote.insert(entries);
  }
  EXPECT_EQ(files_below(dir.path()), expected_files);
  EXPECT_EQ(counts(log, "    Found "), found_counts);
  EXPECT_EQ(counts(log, "Found a total of "), (std::vector<std::size_t>{total, groups.size()}));
  const auto wrote_counts = counts(log, "    Wrote ");
  EXPECT_EQ(std::multiset<std::size_t>(wrote_counts.begin(), wrote_counts.end()), wrote);
  std::vector<std::string> logged_refusals;
  std::copy_if(log.begin(), log.end(), std::back_inserter(logged_refusals),
               [](const std::string& line) { return line.starts_with("    Error "); });
  EXPECT_EQ(logged_refusals, refusals);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NothingLostLodasTest, ::testing::Range(1u, 13u), seed_name);

}  // namespace
