#include "common/formats/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/content_hash.hpp"
#include "common/formats/output_names.hpp"
#include "common/io/output_file.hpp"
#include "common/log.hpp"
#include "common/platform/platform.hpp"
#include "common/text.hpp"
#include "converter_log.hpp"
#include "fault_platform.hpp"
#include "temp_dir.hpp"

namespace {

using common::IoError;
using common::formats::extension_of;
using common::formats::FileOutcome;
using common::formats::FormatError;
using common::formats::rejection_message;
using common::formats::Result;
using common::io::FilePiece;
using common::io::FoundFile;
using common::io::ReadOptions;
using common::platform::os_error;
using common::platform::system_platform;
using velmar::testing::FaultPlatform;
using velmar::testing::io_error_of;
using velmar::testing::LogCapture;
using velmar::testing::Operation;
using velmar::testing::read_file;
using velmar::testing::ScopedChdir;
using velmar::testing::SystemError;
using velmar::testing::TempDir;
using velmar::testing::without_time_stamps;

constexpr std::string_view kTarget = "driver_test";

// A group of the test converter: its output "Zusammenfassung_<name>.<extension>"
// holds its entries one after the other; a group named "!fail" fails to
// write after its first entry.
struct TestGroup {
  std::string name;
  std::vector<std::string> entries{};

  std::expected<std::size_t, IoError> write(common::io::OutputFile& output) const {
    for (const std::string& entry : entries) {
      if (auto written = output.write(entry); !written) return std::unexpected(written.error());
      if (name == "!fail") {
        return std::unexpected(IoError::with_message(IoError::Kind::Other, "failed on purpose"));
      }
    }
    return entries.size();
  }
};

// A converter driven by the contents of its files:
//   "<group>\n<body>"   appends <body> as one entry of <group>, whose lines
//                       the "Found" line counts;
//   "<group>"           appends one empty entry to <group> ("Found 0 entries");
//   ""                  accepts the file without adding anything;
//   "!<Variant>[:text]" rejects the file with that error. For "!IoError:<errno>"
//                       and "!IoError:data" it first logs the failure itself.
// A file that comes in pieces is the pieces one after the other; a piece that
// starts with "!" rejects it as a whole file would. A failed read is logged
// by the driver, as a format that names read errors asks.
class TestConverter final : public common::formats::Converter {
 public:
  static constexpr std::array<std::string_view, 2> kFileExtensions{".csv", ".txt"};

  explicit TestConverter(ReadOptions options = {})
      : Converter({.log_target = kTarget,
                   .file_extensions = kFileExtensions,
                   .default_extension = "out",
                   .read_options = options,
                   .names_read_errors = true}) {}

  // Takes one file "<name>\n<entry>" for each of `entries`, as if read
  // before: the group's entries for the statistics and the outputs.
  void seed(const std::string& name, const std::vector<std::string>& entries) {
    const std::size_t begun_before = begun.size();
    seeding_ = true;
    for (const std::string& entry : entries) {
      FilePiece piece{.file = common::io::found_file_of(name + ".csv"),
                      .bytes = name + "\n" + entry};
      common::ContentHasher hasher;
      hasher.update(piece.bytes);
      piece.content_hash = hasher.finish();
      const auto taken = take(piece);
      EXPECT_TRUE(taken && *taken) << name;
    }
    seeding_ = false;
    begun.resize(begun_before);
  }

  // The entries of every group, by the group's name.
  std::map<std::string, std::vector<std::string>> entries() const {
    std::map<std::string, std::vector<std::string>> all;
    for (const TestGroup& group : groups_)
      all[group.name] = group.entries;
    return all;
  }

 protected:
  Result<> begin_file(const FoundFile& file) override {
    begun.push_back(file.path);
    open_.clear();
    return {};
  }
  Result<> take_piece(FilePiece& piece) override {
    if (!seeding_ && piece.bytes.starts_with('!')) {
      return std::unexpected(named_error(piece.bytes.substr(1)));
    }
    open_ += piece.bytes;
    return {};
  }
  Result<FileOutcome> finish_file() override {
    FileOutcome outcome;
    if (open_.empty()) return outcome;
    const std::size_t line_end = open_.find('\n');
    const std::string name = open_.substr(0, line_end);
    outcome.entries =
        common::text::count_lines(line_end == std::string::npos ? "" : open_.substr(line_end + 1),
                                  common::text::LineEnd::LfDroppingOneCr);
    const auto found = std::ranges::find(groups_, name, &TestGroup::name);
    if (found != groups_.end()) {
      outcome.group = static_cast<common::formats::GroupId>(found - groups_.begin());
    } else {
      // A name of digits is a number, as a format's numbers are.
      outcome.new_group =
          common::formats::NewGroup{name, "Zusammenfassung_" + name + ".",
                                    std::string(common::text::without_leading_zeros(name))};
    }
    return outcome;
  }
  void commit_file(common::formats::GroupId group) override {
    const std::size_t line_end = open_.find('\n');
    if (group == groups_.size()) groups_.push_back(TestGroup{open_.substr(0, line_end)});
    groups_[group].entries.push_back(line_end == std::string::npos ? ""
                                                                   : open_.substr(line_end + 1));
    open_.clear();
  }
  std::expected<std::size_t, IoError> write_group(common::formats::GroupId group,
                                                  common::io::OutputFile& output) const override {
    return groups_[group].write(output);
  }

 public:
  // Every file begun, in order.
  std::vector<std::filesystem::path> begun;

 private:
  static FormatError named_error(const std::string& error_text) {
    const std::size_t colon = error_text.find(':');
    const std::string name = error_text.substr(0, colon);
    const std::string text = colon == std::string::npos ? "" : error_text.substr(colon + 1);
    if (name == "InvalidHeader") return FormatError::invalid_header(text);
    if (name == "InvalidLine") return FormatError::invalid_line(text);
    if (name == "InvalidFilename") return FormatError::invalid_filename(text);
    if (name == "EmptyFile") return FormatError::empty_file();
    if (name == "SectionNotFound") return FormatError::section_not_found(text);
    if (name == "BeraternummerNotFound") return FormatError::beraternummer_not_found();
    if (name == "MandantennummerNotFound") return FormatError::mandantennummer_not_found();
    if (name == "BewegungsdatenNotFound") return FormatError::bewegungsdaten_not_found();
    if (name == "AbrechnungszeitraumNotFound") return FormatError::abrechnungszeitraum_not_found();
    if (name == "SettingsDiffer") return FormatError::settings_differ(text, "Zahlenkomma=,");
    const IoError error = text == "data"
                              ? IoError::with_message(IoError::Kind::InvalidData,
                                                      "stream did not contain valid UTF-8")
                              : common::platform::os_error(std::atoi(text.c_str()));
    LOG_WARN(kTarget, "    Cannot read file: {}", error.display());
    return FormatError::io_error(error);
  }

  bool seeding_ = false;           // a group named "!..." is taken, not refused
  std::vector<TestGroup> groups_;  // by their `GroupId`
  std::string open_;               // the bytes of the file being taken
};

// Runs `converter` once over a folder of one empty file named with
// `extension`, which it accepts without adding anything: from then on its
// outputs take that extension, until the next run. Logs nothing, as no
// logger runs yet.
void accept_a_file_with_extension(TestConverter& converter, std::string_view extension) {
  const TempDir dir;
  dir.write("empty." + std::string(extension), "");
  {
    const ScopedChdir chdir(dir.path());
    ASSERT_TRUE(converter.read_files(system_platform()));
  }
  ASSERT_EQ(converter.file_extension(), std::string(extension));
  converter.begun.clear();
}

const std::vector<std::string> kEmptyStatistics = {"#### Statistics:", "Found a total of 0 entries",
                                                   "Found a total of 0 groups"};

std::vector<std::string> concat(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// ---------------------------------------------------------------------------
// Warnings

TEST(RejectionMessage, InsertsTextsUnescapedAndTheDiagnosticFormForSections) {
  EXPECT_EQ(rejection_message(FormatError::invalid_line("a \"b\" \\ ä")),
            R"(    Error while reading file, skipping it: Line is invalid "a "b" \ ä")");
  EXPECT_EQ(rejection_message(FormatError::section_not_found("Satz \"1\"")),
            R"(    Section Satz "1" not found: SectionNotFound("Satz \"1\""))");
}

// ---------------------------------------------------------------------------
// The transaction of one file

// A piece of "<name>" as the reader hands it over.
struct PieceSpec {
  std::string name;
  bool first;
  bool last;
  std::string bytes;
  std::optional<IoError> read_error{};
  bool utf8 = true;
  bool changed = false;
};

// What `take` made of a piece: "" while the file goes on, "accepted", or the
// rejecting error's diagnostic form.
std::string outcome_of(const std::optional<Result<>>& outcome) {
  if (!outcome) return "";
  return *outcome ? "accepted" : outcome->error().debug();
}

TEST(Take, AFileJoinsItsGroupWholeOrNotAtAll) {
  struct Case {
    std::string_view name;
    bool check_utf8;
    std::vector<PieceSpec> pieces;
    std::vector<std::string> outcomes;  // one per piece
    std::map<std::string, std::vector<std::string>> entries;
    std::vector<std::string> lines;  // logged
  };
  const IoError eio = io_error_of(SystemError::InputOutput, Operation::Read);
  const Case cases[] = {
      {"whole",
       false,
       {{"f.csv", true, true, "A\nx"}},
       {"accepted"},
       {{"A", {"x"}}},
       {"    Found 1 entries"}},
      {"in pieces",
       false,
       {{"f.csv", true, false, "A\nx\n"},
        {"f.csv", false, false, "y\n"},
        {"f.csv", false, true, "z"}},
       {"", "", "accepted"},
       {{"A", {"x\ny\nz"}}},
       {"    Found 3 entries"}},
      // The later pieces of a rejected file are passed over.
      {"rejected in a later piece",
       false,
       {{"f.csv", true, false, "A\nx\n"},
        {"f.csv", false, false, "!EmptyFile"},
        {"f.csv", false, true, "A\ny"}},
       {"", "EmptyFile", ""},
       {},
       {}},
      {"a read error in a later piece",
       false,
       {{"f.csv", true, false, "A\nx\n"}, {"f.csv", false, true, "y", eio}},
       {"", "IoError(" + eio.debug() + ")"},
       {},
       {"    Error while reading file, skipping it: " + eio.debug()}},
      // Bytes of a file that changed while it was read are no file's: what
      // its earlier pieces gave is dropped too, and the change is what the
      // clerk learns, not that the cut bytes are not UTF-8.
      {"changed while read, in a later piece",
       false,
       {{"f.csv", true, false, "A\nx\n"}, {"f.csv", false, true, "y", {}, true, true}},
       {"", "ChangedWhileRead"},
       {},
       {}},
      {"changed while read, and not UTF-8",
       true,
       {{"f.csv", true, true, "A\nM\xFFller", {}, false, true}},
       {"ChangedWhileRead"},
       {},
       {}},
      // Not a rejection: the file adds nothing and is named in the log.
      {"not UTF-8 in a later piece",
       true,
       {{"f.csv", true, false, "A\nx\n"}, {"f.csv", false, true, "M\xFFller", {}, false}},
       {"", "accepted"},
       {},
       {"    Invalid data in file, skipping it: stream did not contain valid UTF-8"}},
      {"not UTF-8, unchecked",
       false,
       {{"f.csv", true, true, "A\nM\xFFller", {}, false}},
       {"accepted"},
       {{"A", {"M\xFFller"}}},
       {"    Found 1 entries"}},
      // A file whose last piece never came adds nothing.
      {"a file left open",
       false,
       {{"f.csv", true, false, "A\nx\n"}, {"g.csv", true, true, "B\ny"}},
       {"", "accepted"},
       {{"B", {"y"}}},
       {"    Found 1 entries"}},
      {"a file after a rejected one",
       false,
       {{"f.csv", true, true, "!EmptyFile"}, {"g.csv", true, true, "B\ny"}},
       {"EmptyFile", "accepted"},
       {{"B", {"y"}}},
       {"    Found 1 entries"}},
  };
  for (const auto& [name, check_utf8, pieces, outcomes, entries, lines] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir;
    TestConverter converter({.check_utf8 = check_utf8});
    std::vector<std::string> taken;
    LogCapture capture(dir.path());
    for (const PieceSpec& spec : pieces) {
      FilePiece piece{.file = common::io::found_file_of(dir.path() / spec.name),
                      .first = spec.first,
                      .last = spec.last,
                      .bytes = spec.bytes,
                      .read_error = spec.read_error,
                      .utf8 = spec.utf8,
                      .changed = spec.changed};
      taken.push_back(outcome_of(converter.take(piece)));
    }
    EXPECT_EQ(taken, outcomes);
    EXPECT_EQ(converter.entries(), entries);
    EXPECT_EQ(capture.lines(), lines);
  }
}

// ---------------------------------------------------------------------------
// The reading driver

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The files a run takes: those with one of the converter's endings, but no
// output of a run before (whatever the folder they are in, whatever the
// letter case of its summary word) and no log file.
TEST(ReadFiles, SelectsTheConvertersEndingsButNeitherOutputsNorTheLog) {
  const TempDir dir;
  const std::vector<std::string> read = {
      "a.csv", "b.txt", ".csv", ".hidden.csv", "Zusammenfassun.csv", "log.txt.csv",
#ifndef _WIN32
      // Windows takes it for the log file's own name.
      "Log.txt",
#endif
      "Zusammenfassung/inner.csv", "dir.csv/x.txt", "deep/1/2/3/4/deep.csv"};
  const std::vector<std::string> skipped = {"c.CSV",
                                            "d.csv.bak",
                                            "csv",
                                            "Zusammenfassung_048274_11_2023.csv",
                                            "xZusammenfassung.txt",
                                            "zusammenfassung.csv",
                                            "Fehlzeiten_ZUSAMMENFASSUNG_1_11_2023.csv",
                                            "zUSAMMENFASSUNg_1_2.txt",
                                            "log.txt",
                                            "deep/log.txt",
                                            "notes.md"};
  for (const auto& name : read)
    dir.write(name, "A\nx");
  for (const auto& name : skipped)
    dir.write(name, "A\nx");
#ifndef _WIN32
  std::filesystem::create_symlink(dir.path() / "a.csv", dir.path() / "link.csv");
#endif

  TestConverter converter;
  {
    const ScopedChdir chdir(dir.path());
    ASSERT_TRUE(converter.read_files(system_platform()));
  }
  std::vector<std::string> taken;
  for (const auto& path : converter.begun)
    taken.push_back(path.lexically_relative(dir.path()).generic_string());
  EXPECT_EQ(sorted(taken), sorted(read));
}

TEST(ReadFiles, NothingToReadGivesHeadingsAndZeroTotals) {
  const TempDir dir;
  dir.write("notes.md", "A\nx");
  dir.write("Zusammenfassung_A.csv", "A\nx");
  TestConverter converter;
  accept_a_file_with_extension(converter, "csv");
  LogCapture capture(dir.path());
  ASSERT_TRUE(converter.read_files(system_platform()));
  EXPECT_EQ(capture.lines(),
            concat({"#### Reading files:", "Reading files finished; read a total of 0 files"},
                   kEmptyStatistics));
  EXPECT_TRUE(converter.begun.empty());
  EXPECT_TRUE(converter.entries().empty());
  EXPECT_EQ(converter.file_extension(), std::nullopt);
}

TEST(ReadFiles, EveryRejectionHasItsWarning) {
  struct Case {
    std::string contents;
    std::vector<std::string> lines;  // logged between "Reading file f.csv" and the total
  };
  const std::string prefix = "    Error while reading file, skipping it: ";
  const IoError denied = io_error_of(SystemError::PermissionDenied, Operation::Read);
  const Case cases[] = {
      {"!InvalidHeader:1;2", {prefix + R"(Header is invalid "1;2")"}},
      {R"(!InvalidLine:4711;"x";\)", {prefix + R"(Line is invalid "4711;"x";\")"}},
      {"!InvalidFilename:Fehlzeiten.csv", {prefix + R"(Filename is invalid "Fehlzeiten.csv")"}},
      {"!EmptyFile", {prefix + "File is empty"}},
      {"!IoError:" + std::to_string(*denied.raw_os_error()),
       {"    Cannot read file: " + denied.display(), prefix + denied.debug()}},
      {"!IoError:data",
       {"    Cannot read file: stream did not contain valid UTF-8",
        prefix + R"(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })"}},
      {"!SectionNotFound:Bewegungsdaten",
       {R"(    Section Bewegungsdaten not found: SectionNotFound("Bewegungsdaten"))"}},
      {"!BeraternummerNotFound", {prefix + "Beraternummer not found"}},
      {"!MandantennummerNotFound", {prefix + "Mandantennummer not found"}},
      {"!BewegungsdatenNotFound", {prefix + "Bewegungsdaten not found"}},
      {"!AbrechnungszeitraumNotFound", {prefix + "Abrechnungszeitraum not found"}},
      {"!SettingsDiffer:Zahlenkomma=.",
       {prefix + "Settings differ from the first file of this group: Zahlenkomma=. instead of "
                 "Zahlenkomma=,"}},
  };
  for (const auto& [contents, lines] : cases) {
    SCOPED_TRACE(contents);
    const TempDir dir;
    dir.write("f.csv", contents);
    TestConverter converter;
    accept_a_file_with_extension(converter, "txt");
    LogCapture capture(dir.path());
    ASSERT_TRUE(converter.read_files(system_platform()));
    std::vector<std::string> expected = {"#### Reading files:", "Reading file f.csv"};
    expected = concat(concat(expected, lines), {"Reading files finished; read a total of 1 files"});
    EXPECT_EQ(capture.lines(), concat(expected, kEmptyStatistics));
    EXPECT_TRUE(converter.entries().empty());
    EXPECT_EQ(converter.file_extension(), std::nullopt);
  }
}

// A file that vanishes before it is opened, or fails in the middle of its
// read, is rejected with the system's error; the run goes on.
TEST(ReadFiles, AFileThatCannotBeReadIsRejectedWithItsError) {
  struct Case {
    Operation operation;
    SystemError error;
  };
  const Case cases[] = {{Operation::OpenForReading, SystemError::NotFound},
                        {Operation::Read, SystemError::InputOutput}};
  for (const auto& [operation, error] : cases) {
    const IoError expected = velmar::testing::io_error_of(error, operation);
    SCOPED_TRACE(expected.debug());
    const TempDir dir;
    dir.write("f.csv", "A\nx");
    FaultPlatform platform({{"f.csv", operation, error, 1}});
    TestConverter converter;
    LogCapture capture(dir.path());
    ASSERT_TRUE(converter.read_files(platform));
    EXPECT_EQ(capture.lines(),
              concat({"#### Reading files:", "Reading file f.csv",
                      "    Error while reading file, skipping it: " + expected.debug(),
                      "    Error while reading file, skipping it: " + expected.debug(),
                      "Reading files finished; read a total of 1 files"},
                     kEmptyStatistics));
    EXPECT_TRUE(converter.entries().empty());
  }
}

TEST(ReadFiles, CollectsGroupsAndReportsStatistics) {
  const TempDir dir;
  const std::map<std::string, std::string> files = {
      {"one.csv", "A\nx\ny\n"},  {"sub/two.txt", "A\nz"},
      {"sub/deeper/.csv", "B"},  {"Zusammenfassung/three.csv", "C\nc1\nc2\nc3"},
      {"bad.csv", "!EmptyFile"}, {"empty.txt", ""},
      {"log.txt.csv", "D\nd"},
  };
  for (const auto& [name, contents] : files)
    dir.write(name, contents);
  for (const auto* ignored : {"Zusammenfassung_A.csv", "sub/log.txt", "notes.md"})
    dir.write(ignored, "A\nignored");
#ifndef _WIN32
  std::filesystem::create_symlink(dir.path() / "one.csv", dir.path() / "link.csv");
#endif

  // The lines each file adds; "empty.txt" adds nothing and has no "Found" line.
  const std::map<std::string, std::size_t> found = {
      {"one.csv", 2}, {"two.txt", 1}, {".csv", 0}, {"three.csv", 3}, {"log.txt.csv", 1}};
  TestConverter converter;
  converter.seed("Z", {"p\nq"});  // read before: part of the statistics
  LogCapture capture(dir.path());
  ASSERT_TRUE(converter.read_files(system_platform()));
  const std::vector<std::string> lines = capture.lines();

  // The walk order is the platform's; the expectations follow it.
  std::vector<std::string> expected = {"#### Reading files:"};
  std::vector<std::string> group_a;
  std::optional<std::string> extension;
  for (const auto& path : converter.begun) {
    const std::string name = path.filename().string();
    expected.push_back("Reading file " + name);
    if (name == "bad.csv") {
      expected.push_back("    Error while reading file, skipping it: File is empty");
      continue;
    }
    extension = extension_of(name);
    if (name == "one.csv") group_a.push_back("x\ny\n");
    if (name == "two.txt") group_a.push_back("z");
    if (const auto count = found.find(name); count != found.end()) {
      expected.push_back("    Found " + std::to_string(count->second) + " entries");
    }
  }
  ASSERT_EQ(converter.begun.size(), files.size());
  expected = concat(
      expected, {"Reading files finished; read a total of 7 files",
                 "#### Statistics:", "Found a total of 9 entries", "Found a total of 5 groups"});
  ASSERT_EQ(lines.size(), expected.size() + 5);
  EXPECT_EQ(std::vector(lines.begin(), lines.end() - 5), expected);
  EXPECT_EQ(
      sorted(std::vector<std::string>(lines.end() - 5, lines.end())),
      (std::vector<std::string>{
          "    Group A: found a total of 3 entries", "    Group B: found a total of 0 entries",
          "    Group C: found a total of 3 entries", "    Group D: found a total of 1 entries",
          "    Group Z: found a total of 2 entries"}));
  const auto entries = converter.entries();
  EXPECT_EQ(entries.at("A"), group_a);
  EXPECT_EQ(entries.at("B"), std::vector<std::string>{""});
  EXPECT_EQ(entries.at("Z"), std::vector<std::string>{"p\nq"});
  EXPECT_EQ(converter.file_extension(), extension);
}

// After the group lines, each two groups whose numbers differ only in
// leading zeros are named, in the order of the listing: by the group listed
// first, then by the one listed second. The listing's order differs from
// converter to converter, so several converters show that the pairs follow
// it.
TEST(ReadFiles, NamesEachTwoGroupsWhoseNumbersDifferOnlyInLeadingZeros) {
  const std::vector<std::string> names = {"048274", "48274", "0048274", "7", "007",
                                          "70",     "0",     "000",     "A"};
  std::set<std::vector<std::string>> listings;
  for (int converter_number = 0; converter_number < 8; ++converter_number) {
    SCOPED_TRACE(converter_number);
    TestConverter converter;
    for (const std::string& name : names)
      converter.seed(name, {"entry"});
    const TempDir dir;
    LogCapture capture(dir.path());
    ASSERT_TRUE(converter.read_files(system_platform()));
    const std::vector<std::string> lines = capture.lines();
    const auto groups =
        std::ranges::find(lines, "Found a total of " + std::to_string(names.size()) + " groups");
    ASSERT_GE(lines.end() - groups, static_cast<std::ptrdiff_t>(names.size()) + 1);
    std::vector<std::string> listing;
    for (auto line = groups + 1; line != groups + 1 + static_cast<std::ptrdiff_t>(names.size());
         ++line) {
      ASSERT_TRUE(line->starts_with("    Group ")) << *line;
      listing.push_back(line->substr(10, line->find(':') - 10));
    }
    std::vector<std::string> expected;
    for (std::size_t first = 0; first < listing.size(); ++first) {
      for (std::size_t second = first + 1; second < listing.size(); ++second) {
        if (listing[first] != "A" && listing[second] != "A" &&
            std::stoi(listing[first]) == std::stoi(listing[second])) {
          expected.push_back("    Groups " + listing[first] + " and " + listing[second] +
                             " may be one client: their numbers differ only in leading zeros");
        }
      }
    }
    EXPECT_EQ(expected.size(), 5u);  // three of 48274, one of 7, one of 0
    EXPECT_EQ(std::vector(groups + 1 + static_cast<std::ptrdiff_t>(names.size()), lines.end()),
              expected);
    listings.insert(listing);
  }
  EXPECT_GT(listings.size(), 1u);
}

TEST(ReadFiles, FileExtensionComesFromTheLastAcceptedFile) {
  struct Case {
    std::map<std::string, std::string> files;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {{{"empty.txt", ""}}, "txt"},                           // accepted without entries
      {{{".csv", "A\nx"}}, std::nullopt},                     // no extension clears the old one
      {{{"a.txt", "A\nx"}, {"b.csv", "!EmptyFile"}}, "txt"},  // rejected files do not count
  };
  for (const auto& [files, extension] : cases) {
    SCOPED_TRACE(files.begin()->first);
    const TempDir dir;
    for (const auto& [name, contents] : files)
      dir.write(name, contents);
    TestConverter converter;
    accept_a_file_with_extension(converter, "csv");
    ScopedChdir chdir(dir.path());
    ASSERT_TRUE(converter.read_files(system_platform()));
    EXPECT_EQ(converter.file_extension(), extension);
  }
}

TEST(ReadFiles, NamesWithInvalidUtf8OrLineBreaksAreReadWithTheirRawBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "names of bytes that are not UTF-8 are POSIX's; platform_windows_test has "
                  "Windows' names that are not UTF-16";
#else
  const TempDir dir;
  const std::map<std::string, std::string> shown = {
      {"caf\xC3.csv", "caf\xEF\xBF\xBD.csv"},
      {"\xF0\x9F\x98-\xFF.txt", "\xEF\xBF\xBD-\xEF\xBF\xBD.txt"},
      {"line\nbreak.csv", "line\nbreak.csv"},
      {"{}.csv", "{}.csv"},
  };
  // Each file its own entry, so that none is a copy of another.
  for (const auto& [raw, name] : shown)
    dir.write(raw, "N\n" + name);
  TestConverter converter;
  {
    LogCapture capture(dir.path());
    ASSERT_TRUE(converter.read_files(system_platform()));
  }
  std::string expected = "#### Reading files:\n";
  std::vector<std::string> entries;
  // `at` finds each name only if it reached the converter with its raw bytes.
  for (const auto& path : converter.begun) {
    const std::string& name = shown.at(path.filename().native());
    expected +=
        "Reading file " + name + "\n    Found " +
        std::to_string(common::text::count_lines(name, common::text::LineEnd::LfDroppingOneCr)) +
        " entries\n";
    entries.push_back(name);
  }
  ASSERT_EQ(converter.begun.size(), 4u);
  expected +=
      "Reading files finished; read a total of 4 files\n#### Statistics:\n"
      "Found a total of 5 entries\nFound a total of 1 groups\n"
      "    Group N: found a total of 5 entries\n";
  EXPECT_EQ(without_time_stamps(read_file(dir.path() / "log.txt")), expected);
  EXPECT_EQ(converter.entries().at("N"), entries);
#endif
}

TEST(ReadFiles, RemovedWorkingDirectoryIsAnIoError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not let the working directory be removed; fault_table_test has one "
                  "that cannot be found";
#else
  const TempDir dir;
  const auto gone = dir.path() / "gone";
  std::filesystem::create_directory(gone);
  TestConverter converter;
  converter.seed("Z", {"p"});
  accept_a_file_with_extension(converter, "csv");
  LogCapture capture(dir.path());
  LOG_INFO(kTarget, "Starting");  // opens log.txt while its directory exists
  Result<> result;
  {
    ScopedChdir chdir(gone);
    std::filesystem::remove(gone);
    result = converter.read_files(system_platform());
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(),
            R"(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Starting", "#### Reading files:"}));
  EXPECT_EQ(converter.entries().size(), 1u);
  EXPECT_EQ(converter.file_extension(), "csv");
#endif
}

// ---------------------------------------------------------------------------
// The writing driver

using velmar::testing::file_names;

void write_to(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(WriteFiles, NoGroupsWritesNoFile) {
  const TempDir dir;
  const TestConverter converter;
  LogCapture capture(dir.path());
  ASSERT_TRUE(converter.write_files(system_platform()));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"#### Writing files:",
                                                       "    No files written, no entries found"}));
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"log.txt"}));
}

// What stands under the output name (and its temporary name) before the
// write, and what the write makes of it: the name always ends up a regular
// file with the new contents; nothing outside the folder is touched.
TEST(WriteFiles, TheOutputTakesThePlaceOfWhateverFileOrLinkHeldItsName) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& outside)>
        prepare;
    bool exists;  // the "already exists" line is logged
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, false},
      {"a former output",
       [](const fs::path& d, const fs::path&) { write_to(d / "Zusammenfassung_A.out", "old"); },
       true},
#ifndef _WIN32
      {"a link to a file outside",
       [](const fs::path& d, const fs::path& outside) {
         fs::create_symlink(outside, d / "Zusammenfassung_A.out");
       },
       true},
      {"a link that leads nowhere",
       [](const fs::path& d, const fs::path&) {
         fs::create_symlink(d / "missing", d / "Zusammenfassung_A.out");
       },
       true},
#endif
      {"a temporary file a killed run left",
       [](const fs::path& d, const fs::path&) {
         write_to(d / "Zusammenfassung_A.tmp", "half of a former run");
       },
       false},
#ifndef _WIN32
      {"a link planted under the temporary name",
       [](const fs::path& d, const fs::path& outside) {
         fs::create_symlink(outside, d / "Zusammenfassung_A.tmp");
       },
       false},
#endif
  };
  for (const auto& [name, prepare, exists] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir, elsewhere;
    const fs::path outside = elsewhere.write("victim.txt", "keep me");
    prepare(dir.path(), outside);
    TestConverter converter;
    converter.seed("A", {"new ", "contents"});
    LogCapture capture(dir.path());
    ASSERT_TRUE(converter.write_files(system_platform()));
    std::vector<std::string> expected = {"#### Writing files:",
                                         "Writing to file Zusammenfassung_A.out"};
    if (exists) expected.push_back("    File already exists, overwriting it");
    expected.push_back("    Wrote 2 entries");
    EXPECT_EQ(capture.lines(), expected);
    EXPECT_FALSE(fs::is_symlink(dir.path() / "Zusammenfassung_A.out"));
    EXPECT_EQ(read_file(dir.path() / "Zusammenfassung_A.out"), "new contents");
    EXPECT_EQ(read_file(outside), "keep me");
    // What stood under the temporary name is not this run's: it stays as it
    // was, and the run's own temporary file is gone.
    const fs::path temporary = dir.path() / "Zusammenfassung_A.tmp";
    if (fs::is_symlink(temporary)) {
      EXPECT_EQ(fs::read_symlink(temporary), outside);
    } else if (fs::exists(temporary)) {
      EXPECT_EQ(read_file(temporary), "half of a former run");
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "Zusammenfassung_A.out" || name == "Zusammenfassung_A.tmp" ||
                  name == "log.txt")
          << name;
    }
  }
}

// A write that fails, at the start or in the middle: the run ends with the
// error, the name keeps what it held, and no temporary file stays.
TEST(WriteFiles, AFailedOutputLeavesItsNameAsItWas) {
  struct Case {
    std::string_view name;
    std::string group;
    bool directory;  // a directory stands under the output name
    std::string error;
  };
  // What the system says when a file is to take a directory's place.
#ifdef _WIN32
  const IoError directory_in_the_way = os_error(5);  // ERROR_ACCESS_DENIED
#else
  const IoError directory_in_the_way = os_error(EISDIR);
#endif
  const Case cases[] = {
      {"failure in the middle", "!fail", false,
       R"(IoError(Error { kind: Other, message: "failed on purpose" }))"},
      {"a directory under the name", "A", true, "IoError(" + directory_in_the_way.debug() + ")"},
  };
  for (const auto& [name, group, directory, error] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir;
    const std::string output = "Zusammenfassung_" + group + ".out";
    if (directory) {
      std::filesystem::create_directory(dir.path() / output);
    } else {
      dir.write(output, "the complete file of the run before");
    }
    TestConverter converter;
    converter.seed(group, {"first", "second"});
    LogCapture capture(dir.path());
    const auto written = converter.write_files(system_platform());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().debug(), error);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"#### Writing files:", "Writing to file " + output,
                                        "    File already exists, overwriting it"}));
    if (directory) {
      EXPECT_TRUE(std::filesystem::is_directory(dir.path() / output));
    } else {
      EXPECT_EQ(read_file(dir.path() / output), "the complete file of the run before");
    }
    const std::vector<std::string> left = directory ? std::vector<std::string>{"log.txt"}
                                                    : std::vector<std::string>{output, "log.txt"};
    EXPECT_EQ(file_names(dir.path()), left);
  }
}

TEST(WriteFiles, TheDefaultExtensionServesWhenNoFileWasAccepted) {
  const TempDir dir;
  TestConverter converter;
  converter.seed("A", {"a"});
  ScopedChdir chdir(dir.path());
  ASSERT_TRUE(converter.write_files(system_platform()));
  accept_a_file_with_extension(converter, "txt");
  ASSERT_TRUE(converter.write_files(system_platform()));
  EXPECT_EQ(file_names(dir.path()),
            (std::vector<std::string>{"Zusammenfassung_A.out", "Zusammenfassung_A.txt"}));
}

}  // namespace
