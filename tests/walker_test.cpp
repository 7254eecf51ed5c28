#include "common/io/walker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/platform/platform.hpp"
#include "fault_platform.hpp"
#include "next_file.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace {

using common::io::Walker;
using common::platform::system_platform;
using velmar::testing::FaultPlatform;
using velmar::testing::next_file;
using velmar::testing::Operation;
using velmar::testing::SystemError;
using velmar::testing::TempDir;

bool csv_or_txt(std::string_view name) {
  return name.ends_with(".csv") || name.ends_with(".txt");
}

// The walk below `root` of the files named "*.csv" or "*.txt".
Walker walker_of(const std::filesystem::path& root) {
  return Walker(system_platform(), root, csv_or_txt);
}

// `path` as text with "/" between its components: its bytes on POSIX, UTF-8
// on Windows.
std::string text_of(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// What a walk passed over, as one line: "folder sub: <error>".
std::string passed_over(const common::io::Unreadable& unreadable) {
  using What = common::io::Unreadable::What;
  const char* what = unreadable.what == What::Folder  ? "folder"
                     : unreadable.what == What::Entry ? "entry"
                                                      : "walk";
  return std::string(what) + " " + unreadable.path + ": " + unreadable.error.display();
}

// The paths that `walker` yields below `root`, relative to it, in walk
// order, and a line for each folder or entry it passes over. Checks that
// each found file's name is the lossy text of its path's last component,
// exact when that decodes.
std::vector<std::string> paths_of(Walker& walker, const std::filesystem::path& root) {
  std::vector<std::string> paths;
  while (auto step = walker.next()) {
    if (auto* unreadable = std::get_if<common::io::Unreadable>(&*step)) {
      paths.push_back(passed_over(*unreadable));
      continue;
    }
    const auto* found = &std::get<common::io::FoundFile>(*step);
    const std::filesystem::path name = found->path.filename();
    EXPECT_EQ(found->name, common::platform::display_name(name.native()));
    EXPECT_EQ(found->name_exact, common::platform::decodes_exactly(name.native()));
    paths.push_back(text_of(found->path.lexically_relative(root)));
  }
  return paths;
}

std::vector<std::string> walk(const std::filesystem::path& root) {
  auto walker = walker_of(root);
  return paths_of(walker, root);
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

#ifndef _WIN32
void make_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}
#endif

// Links (to files, nowhere or to directories), FIFOs and sockets are never
// yielded, whatever their names. (Links, FIFOs and sockets are made on POSIX
// only; what stands for a link on Windows is tested in
// platform_windows_test.cpp.)
TEST(Walker, YieldsOnlyRegularFilesWhoseNamesPassTheFilter) {
  const TempDir dir;
  for (const char* name : {"a.csv", "b.txt", "notes.md", "c.CSV", "deep/d.csv", "deep/e.pdf"})
    dir.write(name, "x");
#ifndef _WIN32
  const auto& root = dir.path();
  std::filesystem::create_symlink(root / "a.csv", root / "link.csv");
  std::filesystem::create_symlink(root / "gone.csv", root / "dangling.csv");
  std::filesystem::create_directory_symlink(root / "deep", root / "linked");
  ASSERT_EQ(::mkfifo((root / "fifo.csv").c_str(), 0644), 0);
  make_socket(root / "socket.csv");
#endif

  EXPECT_EQ(sorted(walk(dir.path())), sorted({"a.csv", "b.txt", "deep/d.csv"}));
}

// The filter is asked about files only, by their names as UTF-8; every
// directory is walked. A name that does not decode (bytes on POSIX; Windows
// keeps names in UTF-16, so there it is a name beyond ASCII) is shown with
// U+FFFD.
TEST(Walker, TheFilterDecidesOnEachFilesNameAsUtf8) {
#ifdef _WIN32
  const std::string raw = "caf\xC3\xA9.csv", shown = raw;
#else
  const std::string raw = "caf\xC3.csv", shown = "caf\xEF\xBF\xBD.csv";
#endif
  const TempDir dir;
  for (const std::string& name :
       {raw, std::string("plain.csv"), std::string("skip/x.csv"), std::string("skip/skip.csv")})
    dir.write(common::platform::path_from_utf8(name), "x");
  std::vector<std::string> asked;
  Walker walker(system_platform(), dir.path(), [&](std::string_view name) {
    asked.emplace_back(name);
    return !name.starts_with("skip");
  });
  EXPECT_EQ(sorted(paths_of(walker, dir.path())), sorted({raw, "plain.csv", "skip/x.csv"}));
  EXPECT_EQ(sorted(asked), sorted({shown, "plain.csv", "skip.csv", "x.csv"}));
}

TEST(Walker, FollowsTheRootWhenItIsALink) {
#ifdef _WIN32
  GTEST_SKIP()
      << "no links can be made here; platform_windows_test has what Windows takes for links";
#else
  const TempDir dir;
  dir.write("data/a.csv", "");
  std::filesystem::create_directory_symlink(dir.path() / "data", dir.path() / "root");
  auto walker = walker_of(dir.path() / "root");
  const auto entry = next_file(walker);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, dir.path() / "root" / "a.csv");
  EXPECT_EQ(entry->name, "a.csv");
  EXPECT_FALSE(walker.next());
#endif
}

TEST(Walker, IsLazy) {
  // The walk reaches the second directory only after the first one's file
  // was handed out, so a file created in between is found.
  const TempDir dir;
  dir.write("first/1.csv", "");
  dir.write("second/1.csv", "");
  auto walker = walker_of(dir.path());
  const auto entry = next_file(walker);
  ASSERT_TRUE(entry);
  const auto other = entry->path.parent_path().filename() == "first" ? "second" : "first";
  dir.write(std::filesystem::path(other) / "2.csv", "");
  std::vector<std::string> rest;
  while (auto next = next_file(walker))
    rest.push_back(next->path.lexically_relative(dir.path() / other).string());
  EXPECT_EQ(sorted(rest), (std::vector<std::string>{"1.csv", "2.csv"}));
}

TEST(Walker, WalksATreeDeeperThanItsOpenDirectoriesDepthFirst) {
  // Each level of a 100-level chain holds a file, a side directory with a
  // file, and the next level; two more subtrees hang off the root.
  constexpr int kDepth = 100;
  const TempDir dir;
  std::vector<std::string> expected = {"top.csv", "other/a/o.csv", "other/b/o.csv"};
  std::filesystem::path level;
  for (int depth = 0; depth < kDepth; ++depth) {
    level /= "c" + std::to_string(depth);
    expected.push_back(text_of(level / ("f" + std::to_string(depth) + ".csv")));
    expected.push_back(text_of(level / "side" / "s.csv"));
  }
  for (const auto& path : expected)
    dir.write(path, "");

  const std::vector<std::string> paths = walk(dir.path());
  ASSERT_EQ(sorted(paths), sorted(expected));

  // Depth-first: the files below any directory come as one unbroken run.
  struct Run {
    std::size_t first = SIZE_MAX, last = 0, count = 0;
  };
  std::map<std::string, Run> runs;
  for (std::size_t index = 0; index < paths.size(); ++index) {
    for (auto parent = std::filesystem::path(paths[index]).parent_path(); !parent.empty();
         parent = parent.parent_path()) {
      Run& run = runs[parent.string()];
      run.first = std::min(run.first, index);
      run.last = std::max(run.last, index);
      ++run.count;
    }
  }
  for (const auto& [directory, run] : runs)
    EXPECT_EQ(run.last - run.first + 1, run.count) << directory;
}

// The files below `directory` in pre-order of its listing: each
// subdirectory's contents where the subdirectory stands, before its later
// siblings.
void list_in_pre_order(const std::filesystem::path& root, const std::filesystem::path& directory,
                       std::vector<std::string>& out) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_directory()) {
      list_in_pre_order(root, entry.path(), out);
    } else {
      out.push_back(text_of(entry.path().lexically_relative(root)));
    }
  }
}

TEST(Walker, GoesIntoEachDirectoryWhereTheListingMeetsIt) {
  TempDir dir;
  // Files and directories mixed on every level, so a walk that took a
  // directory's files first, or went breadth-first, would differ.
  for (const char* name : {"a.csv", "m/b.csv", "m/n/c.csv", "m/d.csv", "m/o/e.csv", "f.csv",
                           "p/g.csv", "p/q/r/h.csv", "i.csv", "s/j.csv"}) {
    dir.write(name, "x");
  }
  std::vector<std::string> expected;
  list_in_pre_order(dir.path(), dir.path(), expected);
  EXPECT_EQ(walk(dir.path()), expected);
}

// A directory the user may not open (or may pass through but not list) is
// named and left out with everything below it, and the walk goes on.
TEST(Walker, NamesADirectoryThatCannotBeOpenedAndSkipsEverythingBelowIt) {
  const TempDir dir;
  dir.write("open/a.csv", "");
  dir.write("r.csv", "");
  dir.write("locked/inner.csv", "");
  dir.write("locked/sub/deep.csv", "");
  dir.write("search_only/x.csv", "");
  FaultPlatform platform(
      {{"locked", Operation::OpenDirectory, SystemError::PermissionDenied},
       {"search_only", Operation::OpenDirectory, SystemError::PermissionDenied}});
  Walker walker(platform, dir.path(), csv_or_txt);
  const std::string denied =
      velmar::testing::io_error_of(SystemError::PermissionDenied, Operation::OpenDirectory)
          .display();
  EXPECT_EQ(
      sorted(paths_of(walker, dir.path())),
      sorted({"open/a.csv", "r.csv", "folder locked: " + denied, "folder search_only: " + denied}));
}

// A listing that fails ends where it failed, and the folder is named; the
// walk goes on with the rest of the tree.
TEST(Walker, AListingThatFailsEndsThereAndIsNamed) {
  const TempDir dir;
  for (const char* name : {"top.csv", "sub/1.csv", "sub/2.csv", "sub/3.csv", "sub/4.csv",
                           "sub/deeper/5.csv", "after/6.csv"}) {
    dir.write(name, "x");
  }
  // The entries of "sub" in the platform's order: the third listing step fails.
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "sub"))
    listed.push_back(entry.path().filename().string());
  ASSERT_EQ(listed.size(), 5u);
  std::vector<std::string> expected = {
      "top.csv", "after/6.csv",
      "folder sub: " +
          velmar::testing::io_error_of(SystemError::InputOutput, Operation::ListDirectory)
              .display()};
  for (std::size_t i = 0; i < 2; ++i)
    expected.push_back(listed[i] == "deeper" ? "sub/deeper/5.csv" : "sub/" + listed[i]);

  FaultPlatform platform({{"sub", Operation::ListDirectory, SystemError::InputOutput, 3}});
  Walker walker(platform, dir.path(), csv_or_txt);
  EXPECT_EQ(sorted(paths_of(walker, dir.path())), sorted(expected));
}

// Another program swaps a folder for a link to the outside just before the
// walk opens it (a link is no directory to open without following it),
// or once it is open: the link is never entered, and the
// files of the open folder are read from the folder itself.
TEST(Walker, AFolderSwappedForALinkIsNeverEntered) {
#ifdef _WIN32
  GTEST_SKIP()
      << "links need a privilege under Windows; the check is in platform/windows/directories.cpp";
#else
  const TempDir dir;
  const auto root = dir.path() / "root";
  dir.write("root/sub/in.csv", "innen");
  dir.write("root/open/deeper/in.csv", "innen");
  dir.write("outside/in.csv", "aussen");
  dir.write("outside/deeper/in.csv", "aussen");
  const auto swap_for_link = [&](const char* name) {
    std::filesystem::rename(root / name, dir.path() / (std::string(name) + ".moved"));
    std::filesystem::create_directory_symlink("../outside", root / name);
  };
  FaultPlatform platform;
  platform.before(Operation::OpenDirectory, "sub", [&] { swap_for_link("sub"); });
  platform.before(Operation::OpenDirectory, "deeper", [&] { swap_for_link("open"); });
  Walker walker(platform, root, csv_or_txt);
  std::vector<std::string> seen;
  while (auto step = walker.next()) {
    if (auto* unreadable = std::get_if<common::io::Unreadable>(&*step)) {
      seen.push_back(passed_over(*unreadable));
      continue;
    }
    const auto& found = std::get<common::io::FoundFile>(*step);
    auto file = platform.open_for_reading(*found.folder, found.path.filename().native());
    ASSERT_TRUE(file) << file.error().display();
    std::string bytes(16, '\0');
    bytes.resize(file->read(bytes.data(), bytes.size()).value_or(0));
    seen.push_back(found.path.lexically_relative(root).string() + " " + bytes);
  }
  EXPECT_EQ(sorted(seen), sorted({"folder sub: " + common::platform::os_error(ENOTDIR).display(),
                                  "open/deeper/in.csv innen"}));
#endif
}

}  // namespace
