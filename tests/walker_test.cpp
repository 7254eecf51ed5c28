#include "common/io/walker.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"
#include "common/text.hpp"
#include "fault_platform.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using common::io::Walker;
using common::platform::system_platform;
using velmar::testing::FaultPlatform;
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

// The paths that `walker` yields below `root`, relative to it, in walk
// order. Checks that each found file's name is the lossy text of its path's
// last component, exact when that decodes.
std::vector<std::string> paths_of(Walker& walker, const std::filesystem::path& root) {
  std::vector<std::string> paths;
  while (auto found = walker.next()) {
    const std::filesystem::path name = found->path.filename();
    EXPECT_EQ(found->name, common::text::to_utf8_lossy(name.native()));
    EXPECT_EQ(found->name_exact, common::platform::decodes_exactly(name.native()));
    paths.push_back(found->path.lexically_relative(root).string());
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

void make_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Links (to files, nowhere or to directories), FIFOs and sockets are never
// yielded, whatever their names.
TEST(Walker, YieldsOnlyRegularFilesWhoseNamesPassTheFilter) {
  const TempDir dir;
  for (const char* name : {"a.csv", "b.txt", "notes.md", "c.CSV", "deep/d.csv", "deep/e.pdf"})
    dir.write(name, "x");
  const auto& root = dir.path();
  std::filesystem::create_symlink(root / "a.csv", root / "link.csv");
  std::filesystem::create_symlink(root / "gone.csv", root / "dangling.csv");
  std::filesystem::create_directory_symlink(root / "deep", root / "linked");
  ASSERT_EQ(::mkfifo((root / "fifo.csv").c_str(), 0644), 0);
  make_socket(root / "socket.csv");

  EXPECT_EQ(sorted(walk(root)), sorted({"a.csv", "b.txt", "deep/d.csv"}));
}

// The filter is asked about files only, by their names as UTF-8; every
// directory is walked.
TEST(Walker, TheFilterDecidesOnEachFilesNameAsUtf8) {
  const TempDir dir;
  for (const char* name : {"caf\xC3.csv", "plain.csv", "skip/x.csv", "skip/skip.csv"})
    dir.write(name, "x");
  std::vector<std::string> asked;
  Walker walker(system_platform(), dir.path(), [&](std::string_view name) {
    asked.emplace_back(name);
    return !name.starts_with("skip");
  });
  EXPECT_EQ(sorted(paths_of(walker, dir.path())),
            sorted({"caf\xC3.csv", "plain.csv", "skip/x.csv"}));
  EXPECT_EQ(sorted(asked), sorted({"caf\xEF\xBF\xBD.csv", "plain.csv", "skip.csv", "x.csv"}));
}

TEST(Walker, FollowsTheRootWhenItIsALink) {
  const TempDir dir;
  dir.write("data/a.csv", "");
  std::filesystem::create_directory_symlink(dir.path() / "data", dir.path() / "root");
  auto walker = walker_of(dir.path() / "root");
  const auto entry = walker.next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, dir.path() / "root" / "a.csv");
  EXPECT_EQ(entry->name, "a.csv");
  EXPECT_FALSE(walker.next());
}

TEST(Walker, IsLazy) {
  // The walk reaches the second directory only after the first one's file
  // was handed out, so a file created in between is found.
  const TempDir dir;
  dir.write("first/1.csv", "");
  dir.write("second/1.csv", "");
  auto walker = walker_of(dir.path());
  const auto entry = walker.next();
  ASSERT_TRUE(entry);
  const auto other = entry->path.parent_path().filename() == "first" ? "second" : "first";
  dir.write(std::filesystem::path(other) / "2.csv", "");
  std::vector<std::string> rest;
  while (auto next = walker.next())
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
    expected.push_back((level / ("f" + std::to_string(depth) + ".csv")).string());
    expected.push_back((level / "side" / "s.csv").string());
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

// Walks `root` in a child process without the right to override file
// permissions, and returns the yielded paths, one per line.
std::string walk_unprivileged(const std::filesystem::path& root) {
  constexpr uid_t kNobody = 65534;
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    static_cast<void>(::lchown(root.c_str(), kNobody, kNobody));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      static_cast<void>(::lchown(entry.path().c_str(), kNobody, kNobody));
  }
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
    if (entry.is_directory()) {
      list_in_pre_order(root, entry.path(), out);
    } else {
      out.push_back(entry.path().lexically_relative(root).string());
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

TEST(Walker, SkipsADirectoryThatCannotBeOpenedWithEverythingBelowIt) {
  const TempDir dir;
  dir.write("open/a.csv", "");
  dir.write("r.csv", "");
  dir.write("locked/inner.csv", "");
  dir.write("locked/sub/deep.csv", "");
  dir.write("search_only/x.csv", "");
  const auto locked = dir.path() / "locked", search_only = dir.path() / "search_only";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(::chmod(search_only.c_str(), 0311), 0);
  const std::string result = walk_unprivileged(dir.path());
  // Restored so that the temporary directory can be removed.
  ::chmod(locked.c_str(), 0755);
  ::chmod(search_only.c_str(), 0755);
  EXPECT_EQ(result, "open/a.csv\nr.csv\n");
}

// A listing that fails ends where it failed, as if it were complete; the
// walk goes on with the rest of the tree.
TEST(Walker, AListingThatFailsEndsThere) {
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
  std::vector<std::string> expected = {"top.csv", "after/6.csv"};
  for (std::size_t i = 0; i < 2; ++i)
    expected.push_back(listed[i] == "deeper" ? "sub/deeper/5.csv" : "sub/" + listed[i]);

  FaultPlatform platform({{"sub", Operation::ListDirectory, SystemError::InputOutput, 3}});
  Walker walker(platform, dir.path(), csv_or_txt);
  EXPECT_EQ(sorted(paths_of(walker, dir.path())), sorted(expected));
}

}  // namespace
