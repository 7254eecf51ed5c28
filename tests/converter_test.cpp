/*
 * Checks the shared conversion machinery from the small helpers up to whole runs: counting,
 * rejection texts, keyed hashing, the directory walk, the reading driver and the writing driver. A
 * scripted converter stands in for a real format, so the contents of a test file decide whether it
 * adds a group, adds nothing or is rejected, and the driver's log lines and the converter's groups
 * are then compared with expectations. The drivers take no path and work in the current directory,
 * so a `LogCapture` or `ScopedChdir` on the temporary directory must be alive when they are
 * called. Directory listings and hash maps have no fixed order, so expectations are either sorted
 * or built from the order that was observed.
 */
#include "common/formats/converter.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "converter_log.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::string_view_literals;
using common::IoError;
using common::KeyedHash;
using common::OutputFile;
using common::SipHasher;
using common::formats::count_byte_entries;
using common::formats::count_text_entries;
using common::formats::extension_of;
using common::formats::FormatError;
using common::formats::InputFile;
using common::formats::ReadOptions;
using common::formats::rejection_message;
using common::formats::Result;
using common::formats::walk_dir;
using velmar::testing::LogCapture;
using velmar::testing::read_file;
using velmar::testing::ScopedChdir;
using velmar::testing::TempDir;
using velmar::testing::without_time_stamps;

// The same text as `TestConverter::kLogTarget`, for lines the tests log themselves.
constexpr std::string_view kTarget = "converter_test";

// The group key. Equality and `hash_into` both cover the one field `name`, so equal headers get
// equal hashes, which the group map needs; a field added to one must be added to the other.
// `display` supplies the name in the statistics, as in "Group A".
struct Header {
  std::string name;
  bool operator==(const Header&) const = default;
  void hash_into(SipHasher& hasher) const { hasher.write(name); }
  std::string display() const { return name; }
};

// A converter driven by the contents of its files:
//   "<group>\n<body>"   appends <body> as one entry of <group>;
//   "<group>"           inserts <group> with one empty entry;
//   ""                  accepts the file without adding anything;
//   "!<Variant>[:text]" rejects the file with that error. For "!IoError:<errno>"
//                       and "!IoError:data" it first logs the failure itself.
// Its output for group G is "Zusammenfassung_G.<extension>", holding the
// group's entries one after the other; a group named "!fail" fails to write
// after its first entry.
class TestConverter : public common::formats::FormatConverter<TestConverter, Header, std::string> {
 public:
  static constexpr std::string_view kLogTarget = "converter_test";
  // These endings carry their dot and are matched against the end of the file name, whereas
  // `default_extension` has none because `output_file_name` puts the dot in.
  static constexpr std::array<std::string_view, 2> file_extensions{".csv", ".txt"};
  static constexpr std::string_view default_extension = "out";

  static ReadOptions read_options() { return {}; }

  // The path is recorded before anything can fail, so `parsed` also holds rejected files and gives
  // the tests the walk order. A read error is passed on before the contents are looked at. After
  // that "A\nx\ny\n" becomes the entry "x\ny\n" of group A.
  Result<> parse(const InputFile& file) {
    parsed.push_back(file.entry.path);
    if (file.read_error) return std::unexpected(FormatError::io_error(*file.read_error));
    const std::string& contents = file.contents;
    if (contents.starts_with('!')) return std::unexpected(named_error(contents.substr(1)));
    if (contents.empty()) return {};
    const std::size_t line_end = contents.find('\n');
    std::string body = line_end == std::string::npos ? "" : contents.substr(line_end + 1);
    // Without a line feed `line_end` is npos, and `substr(0, npos)` takes the whole text: "B"
    // creates group B with one empty entry. `operator[]` makes the group on its first entry and
    // appends later ones in reading order.
    groups[Header{contents.substr(0, line_end)}].push_back(std::move(body));
    return {};
  }
  // Counts the lines within one stored body, so a group whose only body is empty is reported with
  // 0 entries although it exists.
  static std::size_t count_entries(const std::string& item) { return count_text_entries(item); }

  static std::string output_file_name(const Header& header, std::string_view extension) {
    return "Zusammenfassung_" + header.name + "." + std::string(extension);
  }
  // Returns the number of stored bodies, not of lines, and the driver logs it: {"new ",
  // "contents"} gives "Wrote 2 entries". Nothing is put between the bodies.
  std::expected<std::size_t, IoError> write_group(OutputFile& output, const Header& header,
                                                  const std::vector<std::string>& entries) const {
    for (const std::string& entry : entries) {
      if (auto written = output.write(entry); !written) return std::unexpected(written.error());
      // Checked after the write, so the output already has its first entry when the error comes
      // back, and the driver has to deal with a half-written file.
      if (header.name == "!fail") {
        return std::unexpected(IoError::with_message(IoError::Kind::Other, "failed on purpose"));
      }
    }
    return entries.size();
  }

  // Every path handed to `parse`, in order.
  std::vector<std::filesystem::path> parsed;

 private:
  // Splits at the first colon, and later ones stay in the text: "InvalidHeader:1;2" gives the name
  // "InvalidHeader" and the text "1;2". Without a colon the name is the whole string and the text
  // is empty.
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
    // The text from the file is the differing setting, and the fixed second argument plays the
    // setting of the group's first file.
    if (name == "SettingsDiffer") return FormatError::settings_differ(text, "Zahlenkomma=,");
    // Names not matched above end up here as I/O errors, so a new variant needs its line before
    // this one. "data" makes an error with a message of its own; other texts are read as an errno,
    // so "13" becomes "Permission denied (os error 13)".
    const IoError error = text == "data"
                              ? IoError::with_message(IoError::Kind::InvalidData,
                                                      "stream did not contain valid UTF-8")
                              : IoError::from_os(std::atoi(text.c_str()));
    LOG_WARN(kTarget, "    Cannot read file: {}", error.display());
    return FormatError::io_error(error);
  }
};

// Reports a missing or mistyped member of the converter here, at compile time.
static_assert(common::formats::Converter<TestConverter>);

// What `read_files` logs after its total when there is no group at all; with groups, one line for
// each follows these three.
const std::vector<std::string> kEmptyStatistics = {"#### Statistics:", "Found a total of 0 entries",
                                                   "Found a total of 0 groups"};

std::vector<std::string> concat(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// ---------------------------------------------------------------------------
// Entry counts, extensions and warnings

TEST(CountEntries, TextCountsLinesAndBytesCountLineFeeds) {
  struct Case {
    std::string_view text;
    std::size_t lines;
    std::size_t line_feeds;
  };
  // The counts differ by one when a text that isn't empty does not end in a line feed: "a\nb\nc"
  // has 3 lines but 2 line feeds. A carriage return alone ends no line, so "a\r" is 1 line with 0
  // line feeds.
  const Case cases[] = {
      {"", 0, 0},        {"a", 1, 0},          {"a\n", 1, 1},  {"\n", 1, 1},
      {"a\nb\nc", 3, 2}, {"a\r\nb\r\n", 2, 2}, {"\n\n", 2, 2}, {"a\r", 1, 0},
  };
  for (const auto& [text, lines, line_feeds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count_text_entries(text), lines);
    EXPECT_EQ(count_byte_entries(text), line_feeds);
  }
}

TEST(ExtensionOf, TextAfterTheLastDotUnlessOnlyALeadingOne) {
  struct Case {
    std::string_view name;
    std::optional<std::string> extension;
  };
  // An empty extension and no extension are different results: "name." has a dot with nothing
  // after it, while ".csv" has its only dot in first place and counts as a name without extension.
  // In ".hidden.csv" the later dot decides.
  const Case cases[] = {
      {"Fehlzeiten_048274_11_2023.csv", "csv"},
      {"a.b.txt", "txt"},
      {".hidden.csv", "csv"},
      {"name.", ""},
      {"name", std::nullopt},
      {".csv", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, extension] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(extension_of(name), extension);
  }
}

TEST(RejectionMessage, InsertsTextsUnescapedAndTheDiagnosticFormForSections) {
  // Quotes and backslashes inside the text stay as they are, even though the text itself stands in
  // quotes. The section message below shows its text twice, first raw and then in the escaped
  // form.
  EXPECT_EQ(rejection_message(FormatError::invalid_line("a \"b\" \\ ä")),
            R"(    Error while reading file, skipping it: Line is invalid "a "b" \ ä")");
  EXPECT_EQ(rejection_message(FormatError::section_not_found("Satz \"1\"")),
            R"(    Section Satz "1" not found: SectionNotFound("Satz \"1\""))");
}

// ---------------------------------------------------------------------------
// Hashing

TEST(SipHasher, MatchesSipHash13OverLengthPrefixedWrites) {
  // Reference values computed independently for SipHash-1-3 with the key
  // bytes 00..0f over the little-endian 64-bit length of each write followed
  // by its bytes.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(SipHasher(k0, k1).finish(), 0xabac0158050fc4dcULL);  // the published empty-input value

  // An empty write still counts: its length goes in as eight zero bytes, so the result differs
  // from that of a hasher that was given nothing.
  SipHasher empty(k0, k1);
  empty.write("");
  EXPECT_EQ(empty.finish(), 0x5cb96f6ba2a4fcfcULL);

  // The lengths are 6 and 7, so the hashed stream has 8 + 6 + 8 + 7 = 29 bytes. The second length
  // starts at offset 14, across the border of the hash's eight-byte words, so bytes left over from
  // one write must be joined with the next.
  SipHasher two(k0, k1);
  two.write("048274");
  two.write("11_2023");
  EXPECT_EQ(two.finish(), 0x708d27379c3ba759ULL);

  // With its length this write makes 8 + 20 = 28 bytes, which are three whole words and four bytes
  // left for the end. The distinct values 0 to 19 would show a wrong byte order.
  std::string bytes(20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i);
  SipHasher long_write(k0, k1);
  long_write.write(bytes);
  EXPECT_EQ(long_write.finish(), 0x468c12b3b0015c51ULL);
}

// The keys are fixed here, so different results can only come from how the parts are cut. Joined
// without lengths, both sides of the first comparison would be "abc", and the empty parts in the
// other two would vanish.
TEST(SipHasher, WritesAreDelimited) {
  const auto hash = [](std::vector<std::string_view> parts) {
    SipHasher hasher(1, 2);
    for (const auto part : parts)
      hasher.write(part);
    return hasher.finish();
  };
  EXPECT_NE(hash({"ab", "c"}), hash({"a", "bc"}));
  EXPECT_NE(hash({"x", ""}), hash({"", "x"}));
  EXPECT_NE(hash({"abc"}), hash({"abc", ""}));
}

TEST(KeyedHash, EveryHashObjectHasFreshKeys) {
  const Header header{"048274"};
  // Two default-constructed objects draw separate keys. One object must still agree with itself on
  // equal headers, or lookups in a map would fail.
  const KeyedHash<Header> first, second;
  EXPECT_EQ(first(header), first(Header{"048274"}));
  EXPECT_NE(first(header), second(header));

  // A map hashes with the function object it was built with, so two maps of the same type place
  // the same header differently.
  common::formats::GroupMap<Header, std::string> map_a, map_b;
  EXPECT_NE(map_a.hash_function()(header), map_b.hash_function()(header));
}

TEST(KeyedHash, KeysDifferFromProcessToProcess) {
  // This branch runs in the started copy of the test program: it prints one hash for the parent to
  // read and ends the test there. Without the variable the copy would go on to start copies
  // itself.
  if (std::getenv("VELMAR_PRINT_HASH") != nullptr) {
    std::printf("hash=%zu\n", KeyedHash<Header>()(Header{"048274"}));
    return;
  }
  const TempDir dir;
  const velmar::testing::RunOptions options{
      {"--gtest_filter=KeyedHash.KeysDifferFromProcessToProcess"},
      [] { ::setenv("VELMAR_PRINT_HASH", "1", 1); }};
  // Resolves to the binary now running, whatever name or relative path it was started with, so the
  // copies can run in the temporary directory.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // Equal hashes from the two runs would collapse into one element, so a size of 2 shows that they
  // differ.
  std::set<std::string> hashes;
  for (int run = 0; run < 2; ++run) {
    const auto result = velmar::testing::run_program(self, dir.path(), options);
    std::smatch match;
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    ASSERT_TRUE(std::regex_search(result.out, match, std::regex(R"(hash=(\d+))"))) << result.out;
    hashes.insert(match[1]);
  }
  EXPECT_EQ(hashes.size(), 2u);
}

// ---------------------------------------------------------------------------
// The directory walk

// The paths the walk yields, relative to `root`, in walk order. Checks that
// each entry's file name is the lossy text of its path's last component.
std::vector<std::string> walk(
    const std::filesystem::path& root,
    std::span<const std::string_view> endings = TestConverter::file_extensions) {
  std::vector<std::string> paths;
  auto walker = walk_dir(root, endings);
  while (auto entry = walker.next()) {
    EXPECT_EQ(entry->file_name, common::text::to_utf8_lossy(entry->path.filename().native()));
    // Compares path texts only and never asks the file system, so a link the walk wrongly followed
    // would show under the link's own name.
    paths.push_back(entry->path.lexically_relative(root).string());
  }
  return paths;
}

// The file system chooses the order of a listing, so tests that care only about which files were
// found compare sorted copies.
std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// `bind` creates the socket's file, and closing the descriptor leaves it in place for the walk to
// meet. The address is zeroed and the copy stops one byte short of the array, so the path stays
// terminated.
void make_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// A file is yielded if it is a regular file, ends in one of the endings, does not contain
// "Zusammenfassung" in its name and is not called exactly "log.txt". The comparisons respect case,
// so "Log.txt" and "zusammenfassung.csv" pass. They look at the file's own name, so a directory
// called "Zusammenfassung" or "dir.csv" is entered like others.
TEST(WalkDir, AppliesTheFourFileFilters) {
  const TempDir dir;
  const std::vector<std::string> read = {"a.csv",
                                         "b.txt",
                                         ".csv",
                                         ".hidden.csv",
                                         "zusammenfassung.csv",
                                         "log.txt.csv",
                                         "Log.txt",
                                         "Zusammenfassung/inner.csv",
                                         "dir.csv/x.txt",
                                         "deep/1/2/3/4/deep.csv"};
  const std::vector<std::string> skipped = {"c.CSV",
                                            "d.csv.bak",
                                            "csv",
                                            "Zusammenfassung_048274_11_2023.csv",
                                            "xZusammenfassung.txt",
                                            "log.txt",
                                            "deep/log.txt",
                                            "notes.md"};
  for (const auto& name : read)
    dir.write(name, "A\nx");
  for (const auto& name : skipped)
    dir.write(name, "A\nx");
  const auto& root = dir.path();
  // These entries have acceptable names, so only their type can exclude them. If "linked" were
  // followed, "deep.csv" would be found a second time, and opening the FIFO for reading could
  // block, as nothing writes to it.
  std::filesystem::create_symlink(root / "a.csv", root / "link.csv");
  std::filesystem::create_symlink(root / "gone.csv", root / "dangling.csv");
  std::filesystem::create_directory_symlink(root / "deep", root / "linked");
  ASSERT_EQ(::mkfifo((root / "fifo.csv").c_str(), 0644), 0);
  make_socket(root / "socket.csv");

  EXPECT_EQ(sorted(walk(root)), sorted(read));
}

TEST(WalkDir, FollowsTheRootWhenItIsALink) {
  const TempDir dir;
  dir.write("data/a.csv", "");
  std::filesystem::create_directory_symlink(dir.path() / "data", dir.path() / "root");
  auto walker = walk_dir(dir.path() / "root", TestConverter::file_extensions);
  const auto entry = walker.next();
  ASSERT_TRUE(entry);
  // The path is built on the root as it was given, not on the "data" directory it leads to. Only
  // the root gets this treatment; links met further down are passed over.
  EXPECT_EQ(entry->path, dir.path() / "root" / "a.csv");
  EXPECT_EQ(entry->file_name, "a.csv");
  EXPECT_FALSE(walker.next());
}

TEST(WalkDir, IsLazy) {
  // The walk reaches the second directory only after the first one's file
  // was handed out, so a file created in between is found.
  const TempDir dir;
  dir.write("first/1.csv", "");
  dir.write("second/1.csv", "");
  auto walker = walk_dir(dir.path(), TestConverter::file_extensions);
  const auto entry = walker.next();
  ASSERT_TRUE(entry);
  // Either directory may come first in the listing, so the new file goes into whichever the walk
  // has not reached yet. Had both been listed at the start, "2.csv" would be missing below.
  const auto other = entry->path.parent_path().filename() == "first" ? "second" : "first";
  dir.write(std::filesystem::path(other) / "2.csv", "");
  std::vector<std::string> rest;
  while (auto next = walker.next())
    rest.push_back(next->path.lexically_relative(dir.path() / other).string());
  EXPECT_EQ(sorted(rest), (std::vector<std::string>{"1.csv", "2.csv"}));
}

TEST(WalkDir, WalksATreeDeeperThanItsOpenDirectoriesDepthFirst) {
  // Each level of a 100-level chain holds a file, a side directory with a
  // file, and the next level; two more subtrees hang off the root.
  constexpr int kDepth = 100;
  const TempDir dir;
  std::vector<std::string> expected = {"top.csv", "other/a/o.csv", "other/b/o.csv"};
  std::filesystem::path level;
  // Depth 0 adds "c0/f0.csv" and "c0/side/s.csv", depth 1 adds "c0/c1/f1.csv" and
  // "c0/c1/side/s.csv", and so on: 3 + 2 * 100 = 203 files in all.
  for (int depth = 0; depth < kDepth; ++depth) {
    level /= "c" + std::to_string(depth);
    expected.push_back((level / ("f" + std::to_string(depth) + ".csv")).string());
    expected.push_back((level / "side" / "s.csv").string());
  }
  for (const auto& path : expected)
    dir.write(path, "");

  const std::vector<std::string> paths = walk(dir.path());
  ASSERT_EQ(sorted(paths), sorted(expected));

  // Depth-first: the files below any directory come as one unbroken run.
  struct Run {
    // `first` starts at the largest value so that the first index seen replaces it.
    std::size_t first = SIZE_MAX, last = 0, count = 0;
  };
  std::map<std::string, Run> runs;
  for (std::size_t index = 0; index < paths.size(); ++index) {
    // Enters the file's index for each directory above it. The paths are relative, so the climb
    // ends at an empty parent; "top.csv" belongs to no run.
    for (auto parent = std::filesystem::path(paths[index]).parent_path(); !parent.empty();
         parent = parent.parent_path()) {
      Run& run = runs[parent.string()];
      run.first = std::min(run.first, index);
      run.last = std::max(run.last, index);
      ++run.count;
    }
  }
  // Files at indices 4, 5 and 6 give 6 - 4 + 1 = 3, equal to their count. Were the file at 5 from
  // elsewhere, the span would still be 3 but the count 2.
  for (const auto& [directory, run] : runs)
    EXPECT_EQ(run.last - run.first + 1, run.count) << directory;
}

// Walks `root` in a child process without the right to override file
// permissions, and returns the yielded paths, one per line.
std::string walk_unprivileged(const std::filesystem::path& root) {
  constexpr uid_t kNobody = 65534;
  const bool root_user = ::geteuid() == 0;
  // Root may list any directory whatever its mode, which would make the permission test
  // meaningless. The tree is handed to the user the child becomes, so that the owner bits of the
  // modes apply to it; `lchown` changes a link itself, not its target.
  if (root_user) {
    static_cast<void>(::lchown(root.c_str(), kNobody, kNobody));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      static_cast<void>(::lchown(entry.path().c_str(), kNobody, kNobody));
  }
  // The rights are given up in a child because a process that has done so cannot get them back,
  // and the parent still has to restore the modes and remove the tree. The result returns as one
  // string.
  return velmar::testing::run_in_child([&]() -> std::string {
    if (root_user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    std::string out;
    for (const auto& path : sorted(walk(root)))
      out += path + "\n";
    return out;
  });
}

// The files below `directory` in pre-order of its listing: each
// subdirectory's contents where the subdirectory stands, before its later
// siblings.
void list_in_pre_order(const std::filesystem::path& root, const std::filesystem::path& directory,
                       std::vector<std::string>& out) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // Recursing at this point, instead of collecting directories for later, is what gives
    // pre-order.
    if (entry.is_directory()) {
      list_in_pre_order(root, entry.path(), out);
    } else {
      out.push_back(entry.path().lexically_relative(root).string());
    }
  }
}

TEST(WalkDir, GoesIntoEachDirectoryWhereTheListingMeetsIt) {
  TempDir dir;
  // Files and directories mixed on every level, so a walk that took a
  // directory's files first, or went breadth-first, would differ.
  for (const char* name : {"a.csv", "m/b.csv", "m/n/c.csv", "m/d.csv", "m/o/e.csv", "f.csv",
                           "p/g.csv", "p/q/r/h.csv", "i.csv", "s/j.csv"}) {
    dir.write(name, "x");
  }
  std::vector<std::string> expected;
  list_in_pre_order(dir.path(), dir.path(), expected);
  // Compared without sorting, since the order is what is tested. This relies on two listings of an
  // unchanged directory giving the same order.
  EXPECT_EQ(walk(dir.path()), expected);
}

TEST(WalkDir, SkipsADirectoryThatCannotBeOpenedWithEverythingBelowIt) {
  const TempDir dir;
  dir.write("open/a.csv", "");
  dir.write("r.csv", "");
  dir.write("locked/inner.csv", "");
  dir.write("locked/sub/deep.csv", "");
  dir.write("search_only/x.csv", "");
  const auto locked = dir.path() / "locked", search_only = dir.path() / "search_only";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Mode 0311 lets the owner enter and write but not list the directory, so "x.csv" could be
  // opened by name yet cannot be discovered. Mode 0 above forbids both.
  ASSERT_EQ(::chmod(search_only.c_str(), 0311), 0);
  const std::string result = walk_unprivileged(dir.path());
  // Restored so that the temporary directory can be removed.
  ::chmod(locked.c_str(), 0755);
  ::chmod(search_only.c_str(), 0755);
  EXPECT_EQ(result, "open/a.csv\nr.csv\n");
}

// ---------------------------------------------------------------------------
// The reading driver

TEST(ReadFiles, NothingToReadGivesHeadingsAndZeroTotals) {
  const TempDir dir;
  dir.write("notes.md", "A\nx");
  dir.write("Zusammenfassung_A.csv", "A\nx");
  TestConverter converter;
  // Set beforehand to show that a read which accepts no file clears the extension left by an
  // earlier one.
  converter.file_extension = "csv";
  LogCapture capture(dir.path());
  ASSERT_TRUE(converter.read_files());
  // The log itself lies in this folder as "log.txt" and has an accepted ending, so the total of 0
  // also shows that the run does not read its own log.
  EXPECT_EQ(capture.lines(),
            concat({"#### Reading files:", "Reading files finished; read a total of 0 files"},
                   kEmptyStatistics));
  EXPECT_TRUE(converter.parsed.empty());
  EXPECT_TRUE(converter.groups.empty());
  EXPECT_EQ(converter.file_extension, std::nullopt);
}

TEST(ReadFiles, EveryRejectionHasItsWarning) {
  struct Case {
    std::string_view contents;
    std::vector<std::string> lines;  // logged between "Reading file f.csv" and the total
  };
  const std::string prefix = "    Error while reading file, skipping it: ";
  // The I/O errors give two lines: the first is logged by `named_error` during parsing, the second
  // by the driver for the returned error. The other rejections give the driver's line alone.
  const Case cases[] = {
      {"!InvalidHeader:1;2", {prefix + R"(Header is invalid "1;2")"}},
      {R"(!InvalidLine:4711;"x";\)", {prefix + R"(Line is invalid "4711;"x";\")"}},
      {"!InvalidFilename:Fehlzeiten.csv", {prefix + R"(Filename is invalid "Fehlzeiten.csv")"}},
      {"!EmptyFile", {prefix + "File is empty"}},
      {"!IoError:13",
       {"    Cannot read file: Permission denied (os error 13)",
        prefix + R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"}},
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
    converter.file_extension = "old";
    LogCapture capture(dir.path());
    // A rejected file does not fail the run. It still counts in the total of files read, but adds
    // no group and sets no extension.
    ASSERT_TRUE(converter.read_files());
    std::vector<std::string> expected = {"#### Reading files:", "Reading file f.csv"};
    expected = concat(concat(expected, lines), {"Reading files finished; read a total of 1 files"});
    EXPECT_EQ(capture.lines(), concat(expected, kEmptyStatistics));
    EXPECT_TRUE(converter.groups.empty());
    EXPECT_EQ(converter.file_extension, std::nullopt);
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
  // These files and the link below would join group A if they were read, so a filter that let one
  // through would change A's entries as well as the file total.
  for (const auto* ignored : {"Zusammenfassung_A.csv", "UPPER.CSV", "sub/log.txt", "notes.md"})
    dir.write(ignored, "A\nignored");
  std::filesystem::create_symlink(dir.path() / "one.csv", dir.path() / "link.csv");

  TestConverter converter;
  converter.groups[Header{"Z"}].push_back("p\nq");  // read before: part of the statistics
  LogCapture capture(dir.path());
  ASSERT_TRUE(converter.read_files());
  const std::vector<std::string> lines = capture.lines();

  // The walk order is the platform's; the expectations follow it.
  std::vector<std::string> expected = {"#### Reading files:"};
  std::vector<std::string> group_a;
  std::optional<std::string> extension;
  for (const auto& path : converter.parsed) {
    const std::string name = path.filename().string();
    expected.push_back("Reading file " + name);
    if (name == "bad.csv") {
      expected.push_back("    Error while reading file, skipping it: File is empty");
      continue;
    }
    // Overwritten by each accepted file, so the last one in walk order remains. That includes
    // "empty.txt", which adds no entries, and ".csv", which sets it to no extension.
    extension = extension_of(name);
    if (name == "one.csv") group_a.push_back("x\ny\n");
    if (name == "two.txt") group_a.push_back("z");
  }
  ASSERT_EQ(converter.parsed.size(), files.size());
  // The 7 files include the rejected and the empty one. The entries are lines: 3 in A, 0 in B, 3
  // in C, 1 in D and 2 in Z make 9, in 5 groups.
  expected = concat(
      expected, {"Reading files finished; read a total of 7 files",
                 "#### Statistics:", "Found a total of 9 entries", "Found a total of 5 groups"});
  // The last five lines are one for each group. They come in the order of a map with random keys,
  // so they are split off and compared sorted, while the lines before them must match in order.
  ASSERT_EQ(lines.size(), expected.size() + 5);
  EXPECT_EQ(std::vector(lines.begin(), lines.end() - 5), expected);
  EXPECT_EQ(
      sorted(std::vector<std::string>(lines.end() - 5, lines.end())),
      (std::vector<std::string>{
          "    Group A: found a total of 3 entries", "    Group B: found a total of 0 entries",
          "    Group C: found a total of 3 entries", "    Group D: found a total of 1 entries",
          "    Group Z: found a total of 2 entries"}));
  EXPECT_EQ(converter.groups.at(Header{"A"}), group_a);
  EXPECT_EQ(converter.groups.at(Header{"B"}), std::vector<std::string>{""});
  EXPECT_EQ(converter.groups.at(Header{"Z"}), std::vector<std::string>{"p\nq"});
  EXPECT_EQ(converter.file_extension, extension);
}

TEST(ReadFiles, FileExtensionComesFromTheLastAcceptedFile) {
  struct Case {
    std::map<std::string, std::string> files;
    std::optional<std::string> extension;
  };
  // The results do not depend on the walk order: in the last case "a.txt" is the only accepted
  // file, whether "b.csv" is met before or after it.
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
    converter.file_extension = "old";
    ScopedChdir chdir(dir.path());
    ASSERT_TRUE(converter.read_files());
    EXPECT_EQ(converter.file_extension, extension);
  }
}

TEST(ReadFiles, NamesWithInvalidUtf8OrLineBreaksAreReadWithTheirRawBytes) {
  const TempDir dir;
  // Maps the raw name to the name in the log. A cut-off sequence becomes a single U+FFFD, whether
  // it has one byte as in "caf\xC3" or three as in "\xF0\x9F\x98". "{}.csv" would come out changed
  // if names were used as format strings.
  const std::map<std::string, std::string> shown = {
      {"caf\xC3.csv", "caf\xEF\xBF\xBD.csv"},
      {"\xF0\x9F\x98-\xFF.txt", "\xEF\xBF\xBD-\xEF\xBF\xBD.txt"},
      {"line\nbreak.csv", "line\nbreak.csv"},
      {"{}.csv", "{}.csv"},
  };
  for (const auto& [raw, name] : shown)
    dir.write(raw, "N\nx");
  TestConverter converter;
  {
    // The capture ends before "log.txt" is read below. The log is compared as one text because the
    // name with a line feed spreads over two of its lines.
    LogCapture capture(dir.path());
    ASSERT_TRUE(converter.read_files());
  }
  std::string expected = "#### Reading files:\n";
  // `at` finds each name only if it reached `parse_file` with its raw bytes.
  for (const auto& path : converter.parsed)
    expected += "Reading file " + shown.at(path.filename().native()) + "\n";
  ASSERT_EQ(converter.parsed.size(), 4u);
  expected +=
      "Reading files finished; read a total of 4 files\n#### Statistics:\n"
      "Found a total of 4 entries\nFound a total of 1 groups\n"
      "    Group N: found a total of 4 entries\n";
  EXPECT_EQ(without_time_stamps(read_file(dir.path() / "log.txt")), expected);
  EXPECT_EQ(converter.groups.at(Header{"N"}), (std::vector<std::string>(4, "x")));
}

TEST(ReadFiles, RemovedWorkingDirectoryIsAnIoError) {
  const TempDir dir;
  const auto gone = dir.path() / "gone";
  std::filesystem::create_directory(gone);
  TestConverter converter;
  converter.groups[Header{"Z"}].push_back("p");
  converter.file_extension = "csv";
  LogCapture capture(dir.path());
  LOG_INFO(kTarget, "Starting");  // opens log.txt while its directory exists
  // Declared outside the block so that the checks run after `ScopedChdir` has left the removed
  // directory.
  Result<> result;
  {
    ScopedChdir chdir(gone);
    // Linux allows the current directory to be removed while a process is in it; listing it then
    // fails with error 2. Unlike a rejected file, this ends the read with an error.
    std::filesystem::remove(gone);
    result = converter.read_files();
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(),
            R"(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
  // The heading is logged before the walk starts, and neither a total nor statistics follow the
  // failure. Groups and extension keep their values, whereas a read that completes would have
  // reset the extension.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Starting", "#### Reading files:"}));
  EXPECT_EQ(converter.groups.size(), 1u);
  EXPECT_EQ(converter.file_extension, "csv");
}

// ---------------------------------------------------------------------------
// The writing driver

using velmar::testing::file_names;

void write_to(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(WriteFiles, NoGroupsWritesNoFile) {
  const TempDir dir;
  // Being const, the converter also shows that writing does not need to change it.
  const TestConverter converter;
  LogCapture capture(dir.path());
  ASSERT_TRUE(converter.write_files());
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
    // The second argument is the path of the file "victim.txt" in another directory, not of that
    // directory.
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
      {"a link to a file outside",
       [](const fs::path& d, const fs::path& outside) {
         fs::create_symlink(outside, d / "Zusammenfassung_A.out");
       },
       true},
      {"a link that leads nowhere",
       [](const fs::path& d, const fs::path&) {
         // Counts as existing although its target does not, so the check has to look at the name
         // itself and not through the link.
         fs::create_symlink(d / "missing", d / "Zusammenfassung_A.out");
       },
       true},
      {"a temporary file a killed run left",
       [](const fs::path& d, const fs::path&) {
         // A leftover under the temporary name is replaced without the "already exists" line,
         // which concerns the output name only.
         write_to(d / "Zusammenfassung_A.tmp", "half of a former run");
       },
       false},
      {"a link planted under the temporary name",
       [](const fs::path& d, const fs::path& outside) {
         // Opening this name for writing through the link would overwrite "victim.txt"; its
         // contents are checked below.
         fs::create_symlink(outside, d / "Zusammenfassung_A.tmp");
       },
       false},
  };
  for (const auto& [name, prepare, exists] : cases) {
    SCOPED_TRACE(name);
    const TempDir dir, elsewhere;
    const fs::path outside = elsewhere.write("victim.txt", "keep me");
    prepare(dir.path(), outside);
    TestConverter converter;
    converter.groups[Header{"A"}] = {"new ", "contents"};
    LogCapture capture(dir.path());
    ASSERT_TRUE(converter.write_files());
    std::vector<std::string> expected = {"#### Writing files:",
                                         "Writing to file Zusammenfassung_A.out"};
    if (exists) expected.push_back("    File already exists, overwriting it");
    expected.push_back("    Wrote 2 entries");
    EXPECT_EQ(capture.lines(), expected);
    // Needed besides the comparison of contents, because `read_file` would give the same text
    // through a link.
    EXPECT_FALSE(fs::is_symlink(dir.path() / "Zusammenfassung_A.out"));
    EXPECT_EQ(read_file(dir.path() / "Zusammenfassung_A.out"), "new contents");
    EXPECT_EQ(read_file(outside), "keep me");
    // `symlink_status` does not follow links, so a dangling link left under the temporary name
    // would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "Zusammenfassung_A.tmp")));
  }
}

// A write that fails, at the start or in the middle: the run ends with the
// error, the name keeps what it held, and no temporary file stays.
TEST(WriteFiles, AFailedOutputLeavesItsNameAsItWas) {
  struct Case {
    std::string_view name;
    std::string group;
    bool directory;  // a directory stands under the output name
    std::string_view error;
  };
  // In the first case the error comes after "first" was written, and "second" is never reached. In
  // the second case the entries are fine, but a file cannot take the place of a directory.
  const Case cases[] = {
      {"failure in the middle", "!fail", false,
       R"(IoError(Error { kind: Other, message: "failed on purpose" }))"},
      {"a directory under the name", "A", true,
       R"(IoError(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))"},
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
    converter.groups[Header{group}] = {"first", "second"};
    LogCapture capture(dir.path());
    const auto written = converter.write_files();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().debug(), error);
    // Something stands under the output name in both cases, so both log that it exists. No "Wrote"
    // line may follow, as the file was not completed.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"#### Writing files:", "Writing to file " + output,
                                        "    File already exists, overwriting it"}));
    if (directory) {
      EXPECT_TRUE(std::filesystem::is_directory(dir.path() / output));
    } else {
      EXPECT_EQ(read_file(dir.path() / output), "the complete file of the run before");
    }
    // The directory is missing from the first list because `file_names` reports files only. A
    // temporary file left behind would appear here as an extra name.
    const std::vector<std::string> left = directory ? std::vector<std::string>{"log.txt"}
                                                    : std::vector<std::string>{output, "log.txt"};
    EXPECT_EQ(file_names(dir.path()), left);
  }
}

TEST(WriteFiles, TheDefaultExtensionServesWhenNoFileWasAccepted) {
  const TempDir dir;
  TestConverter converter;
  converter.groups[Header{"A"}] = {"a"};
  ScopedChdir chdir(dir.path());
  // Nothing was read, so no extension is set and "out" is used. Once "txt" is set, the same group
  // goes to a second file and the first one stays. No "log.txt" is listed, as no `LogCapture` is
  // in use.
  ASSERT_TRUE(converter.write_files());
  converter.file_extension = "txt";
  ASSERT_TRUE(converter.write_files());
  EXPECT_EQ(file_names(dir.path()),
            (std::vector<std::string>{"Zusammenfassung_A.out", "Zusammenfassung_A.txt"}));
}

}  // namespace
