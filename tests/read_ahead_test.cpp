#include "common/formats/read_ahead.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::formats::file_name_of;
using common::formats::FileReadAhead;
using common::formats::ReadAheadFile;
using common::formats::ReadAheadOptions;
using common::formats::walk_dir;
using velmar::testing::TempDir;

constexpr std::array<std::string_view, 2> kEndings{".csv", ".txt"};

// Long enough for the reader to run ahead until its queue is full and it
// waits for room: tiny files are read in far less.
constexpr auto kLetTheReaderRunAhead = std::chrono::milliseconds(50);

std::string relative(const ReadAheadFile& file, const fs::path& root) {
  return file.entry.path.lexically_relative(root).string();
}

// The files below `root` in the order a plain walk yields them.
std::vector<std::string> walk_order(const fs::path& root) {
  std::vector<std::string> paths;
  auto walker = walk_dir(root, kEndings);
  while (auto entry = walker.next())
    paths.push_back(entry->path.lexically_relative(root).string());
  return paths;
}

// Every file `files` hands over, up to the end. After the first one it waits
// a moment, so that the reader fills its queue and has to be woken again as
// the queue drains.
std::vector<ReadAheadFile> take_all(FileReadAhead& files) {
  std::vector<ReadAheadFile> taken;
  while (auto file = files.next()) {
    taken.push_back(std::move(*file));
    if (taken.size() == 1) std::this_thread::sleep_for(kLetTheReaderRunAhead);
  }
  return taken;
}

// One file as handed over, on one line: its path, "unread" for a rejected
// file, the errno of a read error, the contents, and "utf8" if found valid.
std::string describe(const ReadAheadFile& file, const fs::path& root) {
  std::string text = relative(file, root);
  if (file.failure) return text + " failed";
  if (!file.read) text += " unread";
  if (file.error) text += " error " + std::to_string(file.error->raw_os_error().value_or(-1));
  text += " [" + file.contents + "]";
  if (file.valid_utf8) text += " utf8";
  if (const auto* prepared = std::any_cast<std::string>(&file.prepared)) {
    text += " prepared " + *prepared;
  } else if (file.prepared.has_value()) {
    text += " prepared (other)";
  }
  return text;
}

std::string describe_all(const std::vector<ReadAheadFile>& files, const fs::path& root) {
  std::string text;
  for (const auto& file : files)
    text += describe(file, root) + "\n";
  return text;
}

// Runs `action` in a forked child that, when the tests run as root, has given
// up root's rights (after the tree below `root` was handed to the
// unprivileged user), so that file permissions and process limits hold for it.
std::string run_unprivileged(const fs::path& root, const std::function<std::string()>& action) {
  constexpr uid_t kNobody = 65534;
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    static_cast<void>(::lchown(root.c_str(), kNobody, kNobody));
    for (const auto& entry : fs::recursive_directory_iterator(root))
      static_cast<void>(::lchown(entry.path().c_str(), kNobody, kNobody));
  }
  return velmar::testing::run_in_child([&]() -> std::string {
    if (root_user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    return action();
  });
}

// A tree of `count` small files spread over nested folders, some empty and
// some longer than one read chunk, with files the walk passes over in
// between. Returns each file's contents by its relative path.
std::map<std::string, std::string> write_tree(const TempDir& dir, int count) {
  std::map<std::string, std::string> written;
  for (int i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    const std::string path = i % 10 == 0 ? "top" + number + ".txt"
                                         : "d" + std::to_string(i % 5) + "/e" +
                                               std::to_string(i % 3) + "/f" + number + ".csv";
    std::string contents;
    if (i % 97 == 1) {
      contents =
          std::string(100 * 1024 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
    } else if (i % 60 != 0) {
      contents = "file " + number + ";" + std::string(static_cast<std::size_t>(i % 40), 'x');
    }
    dir.write(path, contents);
    written[path] = contents;
    if (i % 25 == 0) dir.write("d" + std::to_string(i % 5) + "/notes" + number + ".md", "not read");
  }
  return written;
}

// ---------------------------------------------------------------------------
// The synchronous reading step

TEST(ReadFile, ReplacesEverythingAFormerFileLeftInTheRecord) {
  const TempDir dir;
  dir.write("good.csv", "M\xC3\xBCller");
  dir.write("latin1.csv", "M\xFCller");
  dir.write("skip.csv", "never read");
  static constexpr auto kUnlessSkip = [](ReadAheadFile& file) {
    return !file_name_of(file.entry.path).starts_with("skip");
  };
  static constexpr auto kNoteName = [](ReadAheadFile& file) {
    file.prepared = "name " + std::string(file_name_of(file.entry.path));
    return true;
  };
  static constexpr auto kNoteNameUnlessSkip = [](ReadAheadFile& file) {
    return kNoteName(file) && !file_name_of(file.entry.path).starts_with("skip");
  };
  struct Case {
    std::string_view name;
    ReadAheadOptions options;
    std::string expected;
  };
  // What the hooks left for the former file stays until they replace it.
  const std::string stale = " prepared stale";
  const Case cases[] = {
      {"good.csv", {.check_utf8 = true}, "good.csv [M\xC3\xBCller] utf8" + stale},
      {"good.csv", {}, "good.csv [M\xC3\xBCller]" + stale},
      {"latin1.csv", {.check_utf8 = true}, "latin1.csv [M\xFCller]" + stale},
      {"skip.csv", {.wanted = kUnlessSkip, .check_utf8 = true}, "skip.csv unread []" + stale},
      {"good.csv", {.wanted = kUnlessSkip}, "good.csv [M\xC3\xBCller]" + stale},
      {"missing.csv",
       {.check_utf8 = true},
       "missing.csv error " + std::to_string(ENOENT) + " []" + stale},
      // What `wanted` leaves stays with the file read, and with one it rejects.
      {"good.csv", {.wanted = kNoteName}, "good.csv [M\xC3\xBCller] prepared name good.csv"},
      {"good.csv",
       {.wanted = kNoteName, .check_utf8 = true},
       "good.csv [M\xC3\xBCller] utf8 prepared name good.csv"},
      {"skip.csv", {.wanted = kNoteNameUnlessSkip}, "skip.csv unread [] prepared name skip.csv"},
  };
  for (const auto& [name, options, expected] : cases) {
    SCOPED_TRACE(name);
    // The record of an earlier file, as a reused one would come.
    ReadAheadFile file{.entry = {dir.path() / name, std::string(name)},
                       .read = true,
                       .error = common::IoError::from_os(EACCES),
                       .contents = std::string(1000, 'Z'),
                       .valid_utf8 = true,
                       .prepared = std::string("stale")};
    const char* const buffer = file.contents.data();
    common::formats::read_file(file, options);
    EXPECT_EQ(describe(file, dir.path()), expected);
    EXPECT_EQ(file.contents.data(), buffer) << "memory not reused";
  }
}

// ---------------------------------------------------------------------------
// Reading ahead

// The first file is found before the reading thread starts (none is started
// for a walk without files): the smallest walks must come through too.
TEST(FileReadAhead, WalksWithoutFilesOrWithOneComeThroughWhole) {
  for (const int count : {0, 1, 2}) {
    SCOPED_TRACE(count);
    const TempDir dir;
    dir.write("not-selected.pdf", "x");
    std::string expected;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".csv";
      dir.write(name, name);
    }
    for (const auto& path : walk_order(dir.path()))
      expected += path + " [" + path + "]\n";
    FileReadAhead files(walk_dir(dir.path(), kEndings), {});
    EXPECT_EQ(describe_all(take_all(files), dir.path()), expected);
    EXPECT_FALSE(files.next());
  }
}

TEST(FileReadAhead, HandsOverTheWholeWalkInItsOrderWithEveryFilesContents) {
  const TempDir dir;
  // Far more files than are read ahead, so the reader waits for room more
  // than once.
  const auto written = write_tree(dir, 300);
  const auto expected = walk_order(dir.path());
  ASSERT_EQ(expected.size(), 300u);
  ASSERT_GT(expected.size(), 4 * FileReadAhead::kMaxFilesAhead);

  FileReadAhead files(walk_dir(dir.path(), kEndings), {});
  const auto taken = take_all(files);
  // The end stays the end.
  EXPECT_FALSE(files.next());
  EXPECT_FALSE(files.next());

  std::vector<std::string> order;
  for (const auto& file : taken) {
    const std::string path = relative(file, dir.path());
    order.push_back(path);
    SCOPED_TRACE(path);
    EXPECT_EQ(file.entry.file_name, file.entry.path.filename().string());
    EXPECT_TRUE(file.read);
    EXPECT_FALSE(file.error);
    EXPECT_FALSE(file.failure);
    EXPECT_FALSE(file.valid_utf8);  // not asked for
    EXPECT_TRUE(written.contains(path) && file.contents == written.at(path))
        << file.contents.size() << " bytes";
  }
  EXPECT_EQ(order, expected);
}

TEST(FileReadAhead, FilesLargerTogetherThanTheByteLimitComeWholeAndInOrder) {
  const TempDir dir;
  constexpr std::size_t kBig = 5 * 1024 * 1024;
  constexpr int kBigFiles = 5;
  static_assert(kBig * kBigFiles > FileReadAhead::kMaxBytesAhead);
  std::map<std::string, std::string> written;
  for (int i = 0; i < kBigFiles; ++i) {
    // A pattern that differs from file to file and along each file, so that
    // a piece lost, doubled or taken from another file shows.
    std::string contents(kBig + static_cast<std::size_t>(i), '\0');
    for (std::size_t j = 0; j < contents.size(); ++j)
      contents[j] = static_cast<char>((j * 31 + j / 4093 + static_cast<std::size_t>(i) * 7) & 0xFF);
    const std::string path = "big" + std::to_string(i) + ".csv";
    dir.write(path, contents);
    written[path] = std::move(contents);
  }
  for (int i = 0; i < 10; ++i) {
    const std::string path = "sub/small" + std::to_string(i) + ".txt";
    written[path] = "small " + std::to_string(i);
    dir.write(path, written[path]);
  }

  FileReadAhead files(walk_dir(dir.path(), kEndings), {});
  const auto taken = take_all(files);
  EXPECT_FALSE(files.next());
  std::vector<std::string> order;
  for (const auto& file : taken) {
    const std::string path = relative(file, dir.path());
    order.push_back(path);
    EXPECT_FALSE(file.error) << path;
    EXPECT_TRUE(file.contents == written.at(path))
        << path << ": " << file.contents.size() << " bytes of " << written.at(path).size();
  }
  EXPECT_EQ(order, walk_order(dir.path()));
}

// The raw names `record_and_reject_skip` was asked about, in order.
std::mutex asked_mutex;
std::vector<std::string> asked;

bool record_and_reject_skip(ReadAheadFile& file) {
  const std::string_view name = file_name_of(file.entry.path);
  const std::lock_guard lock(asked_mutex);
  asked.emplace_back(name);
  return !name.starts_with("skip");
}

TEST(FileReadAhead, RejectedFilesComeUnreadInTheirPlaceAndTheFilterSeesRawNames) {
  const TempDir dir;
  const std::map<std::string, std::string> written = {
      {"keep.csv", "k1"},        {"skip.csv", "s1"},      {"caf\xC3.csv", "k2"},
      {"skip\xFF.txt", "s2"},    {"sub/skip2.csv", "s3"}, {"sub/keep\xC3.txt", "k3"},
      {"sub/deeper/a.csv", "k4"}};
  for (const auto& [path, contents] : written)
    dir.write(path, contents);
  asked.clear();
  std::string handed_over;
  {
    FileReadAhead files(walk_dir(dir.path(), kEndings), {.wanted = record_and_reject_skip});
    handed_over = describe_all(take_all(files), dir.path());
  }  // the reader is joined: `asked` is complete

  std::string expected;
  std::vector<std::string> raw_names;
  for (const auto& path : walk_order(dir.path())) {
    const std::string name = fs::path(path).filename().native();
    raw_names.push_back(name);
    expected +=
        name.starts_with("skip") ? path + " unread []\n" : path + " [" + written.at(path) + "]\n";
  }
  EXPECT_EQ(handed_over, expected);
  EXPECT_EQ(asked, raw_names);
}

TEST(FileReadAhead, FileNamesShowInvalidBytesAsReplacementCharacters) {
  const TempDir dir;
  dir.write("caf\xC3.csv", "x");
  FileReadAhead files(walk_dir(dir.path(), kEndings), {});
  const auto file = files.next();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->entry.path.filename().native(), "caf\xC3.csv");
  EXPECT_EQ(file->entry.file_name, "caf\xEF\xBF\xBD.csv");
  EXPECT_EQ(file->contents, "x");
}

TEST(FileReadAhead, ChecksUtf8OnlyWhenAsked) {
  struct Case {
    std::string_view contents;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"Name;Datum", true},
      {"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"M\xFCller", false},             // Latin-1
      {"ends inside \xE2\x82", false},  // a sequence cut short by the end
      {"\xED\xA0\x80", false},          // a surrogate
  };
  const TempDir dir;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    dir.write("case" + std::to_string(i) + ".csv", cases[i].contents);
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "checked" : "not checked");
    FileReadAhead files(walk_dir(dir.path(), kEndings), {.check_utf8 = check});
    const auto taken = take_all(files);
    ASSERT_EQ(taken.size(), std::size(cases));
    for (const auto& file : taken) {
      const std::string name = relative(file, dir.path());
      const Case& expected = cases[std::stoul(name.substr(4))];
      EXPECT_EQ(file.contents, expected.contents) << name;
      EXPECT_EQ(file.valid_utf8, check && expected.valid) << name;
    }
  }
}

TEST(FileReadAhead, AReadErrorComesInItsPlaceAndTheFilesAfterItFollow) {
  const TempDir dir;
  for (int i = 0; i < 20; ++i)
    dir.write("sub" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".csv",
              "f" + std::to_string(i));
  const auto order = walk_order(dir.path());
  // A file in the middle of the walk, so that files follow it.
  const std::string locked = order[order.size() / 2];
  ASSERT_EQ(::chmod((dir.path() / locked).c_str(), 0), 0);

  const std::string handed_over = run_unprivileged(dir.path(), [&] {
    FileReadAhead files(walk_dir(dir.path(), kEndings), {.check_utf8 = true});
    return describe_all(take_all(files), dir.path());
  });
  std::string expected;
  for (const auto& path : order) {
    expected += path == locked ? path + " error " + std::to_string(EACCES) + " []\n"
                               : path + " [" + fs::path(path).stem().string() + "] utf8\n";
  }
  EXPECT_EQ(handed_over, expected);
}

// On a slow share the files come one by one: a file that has been read is
// handed over without waiting for a batch of further ones.
std::atomic<bool> slow_reads_released = false;
std::atomic<int> slow_reads_started = 0;
std::chrono::steady_clock::time_point slow_reads_give_up;

bool slow_after_two(ReadAheadFile&) {
  // The third file and those after it "take" until the test releases them,
  // or until the test gives up, so that a fault fails instead of hanging.
  if (++slow_reads_started > 2) {
    while (!slow_reads_released && std::chrono::steady_clock::now() < slow_reads_give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(FileReadAhead, AFileReadIsHandedOverWithoutWaitingForMore) {
  const TempDir dir;
  for (int i = 0; i < 40; ++i)
    dir.write("f" + std::to_string(i) + ".csv", "x");
  slow_reads_released = false;
  slow_reads_started = 0;
  // A hundred times the longest a read file may be held back.
  slow_reads_give_up = std::chrono::steady_clock::now() + 100 * FileReadAhead::kMaxHandOverDelay;
  FileReadAhead files(walk_dir(dir.path(), kEndings), {.wanted = slow_after_two});
  const auto first = files.next();
  const bool came_while_held = std::chrono::steady_clock::now() < slow_reads_give_up;
  slow_reads_released = true;
  ASSERT_TRUE(first);
  EXPECT_TRUE(came_while_held) << "the first file waited for the slow ones";
  std::size_t count = 1;
  while (files.next())
    ++count;
  EXPECT_EQ(count, 40u);
}

TEST(FileReadAhead, DestroyingItEarlyStopsTheReader) {
  const TempDir dir;
  const auto written = write_tree(dir, 300);
  const auto order = walk_order(dir.path());
  struct Case {
    std::size_t taken;  // files taken before it is destroyed
    bool pause;         // waiting first, so that the reader is blocked on a full queue
  };
  const Case cases[] = {{0, false}, {0, true}, {1, true}, {40, false}, {40, true}};
  for (const auto& [count, pause] : cases) {
    SCOPED_TRACE(testing::Message() << count << " taken" << (pause ? ", paused" : ""));
    FileReadAhead files(walk_dir(dir.path(), kEndings), {});
    for (std::size_t i = 0; i < count; ++i) {
      const auto file = files.next();
      ASSERT_TRUE(file);
      EXPECT_EQ(relative(*file, dir.path()), order[i]);
      EXPECT_EQ(file->contents, written.at(order[i]));
    }
    if (pause) std::this_thread::sleep_for(kLetTheReaderRunAhead);
    // Destroyed here; a reader left waiting for room would hang the test.
  }
}

TEST(FileReadAhead, RecycledRecordsHoldOnlyTheirNewFile) {
  const TempDir dir;
  std::map<std::string, std::string> written;
  for (int i = 0; i < 200; ++i) {
    // Shorter than the stale buffers, so that any old byte kept would show,
    // and short enough to be read into them without moving.
    const std::string path = (i % 9 == 4 ? "skip" : "f") + std::to_string(i) + ".csv";
    written[path] = i % 7 == 0 ? "" : std::string(static_cast<std::size_t>(i * 13 % 3000), 'a');
    dir.write(path, written[path]);
  }
  FileReadAhead files(walk_dir(dir.path(), kEndings), {.wanted = [](ReadAheadFile& file) {
                        return !file_name_of(file.entry.path).starts_with("skip");
                      }});
  std::vector<ReadAheadFile> taken;
  auto first = files.next();
  ASSERT_TRUE(first);
  taken.push_back(std::move(*first));
  // With the reader blocked on a full queue, every buffer it takes once it
  // goes on is one of these, full of other bytes.
  std::this_thread::sleep_for(kLetTheReaderRunAhead);
  std::set<const char*> stale;
  for (std::size_t i = 0; i <= FileReadAhead::kMaxFilesAhead; ++i) {
    // A record as a former file left it, with everything set.
    ReadAheadFile record{.entry = {dir.path() / "former.csv", "former.csv"},
                         .read = true,
                         .error = common::IoError::from_os(EIO),
                         .contents = std::string(4000, 'Z'),
                         .valid_utf8 = true,
                         .failure = std::make_exception_ptr(std::bad_alloc())};
    stale.insert(record.contents.data());
    files.recycle(std::move(record));
  }
  while (auto file = files.next())
    taken.push_back(std::move(*file));

  std::size_t reused = 0;
  std::string handed_over, expected;
  for (const auto& file : taken) {
    reused += stale.contains(file.contents.data()) ? 1 : 0;
    handed_over += describe(file, dir.path()) + "\n";
  }
  for (const auto& path : walk_order(dir.path())) {
    expected +=
        path.starts_with("skip") ? path + " unread []\n" : path + " [" + written.at(path) + "]\n";
  }
  EXPECT_EQ(handed_over, expected);
  // Otherwise this test would not have tried what it is about.
  EXPECT_GT(reused, 0u);
}

TEST(FileReadAhead, WithoutAThreadEachFileIsReadWhenAskedFor) {
  const TempDir dir;
  const auto written = write_tree(dir, 100);
  std::string expected;
  for (const auto& path : walk_order(dir.path()))
    expected += path + " [" + written.at(path) + "]\n";

  constexpr std::string_view kThreadsLeft = "threads can still be started";
  const std::string synchronous = run_unprivileged(dir.path(), [&]() -> std::string {
    // No process, and so no thread, more for this user.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_NPROC, &none);
    try {
      std::thread([] {}).join();
      return std::string(kThreadsLeft);
    } catch (const std::system_error&) {
    }
    FileReadAhead files(walk_dir(dir.path(), kEndings), {});
    std::string text;
    // As the driver does, each buffer is given back for a later file.
    while (auto file = files.next()) {
      text += describe(*file, dir.path()) + "\n";
      files.recycle(std::move(*file));
    }
    return files.next() ? "more after the end" : text;
  });
  if (synchronous == kThreadsLeft) GTEST_SKIP() << synchronous;
  EXPECT_EQ(synchronous, expected);
}

TEST(FileReadAhead, AFileThatCannotBeHeldInMemoryComesAsAFailureInItsPlace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#endif
  const TempDir dir;
  for (int i = 0; i < 10; ++i)
    dir.write("f" + std::to_string(i) + ".csv", "f" + std::to_string(i));
  const auto huge = dir.write("huge.csv", "");
  fs::resize_file(huge, 1ULL << 30);
  std::string expected;
  for (const auto& path : walk_order(dir.path())) {
    if (path == "huge.csv") {
      expected += "huge.csv failed: std::bad_alloc\n";
      break;
    }
    expected += path + " [" + fs::path(path).stem().string() + "]\n";
  }

  const std::string handed_over = velmar::testing::run_in_child([&] {
    constexpr rlim_t kMemory = 256ULL << 20;
    const rlimit limit{kMemory, kMemory};
    ::setrlimit(RLIMIT_AS, &limit);
    FileReadAhead files(walk_dir(dir.path(), kEndings), {});
    std::string text;
    while (auto file = files.next()) {
      text += describe(*file, dir.path());
      if (file->failure) {
        try {
          std::rethrow_exception(file->failure);
        } catch (const std::bad_alloc& error) {
          text += std::string(": ") + error.what();
        }
        return text + "\n";  // the driver ends the run here
      }
      text += "\n";
    }
    return text;
  });
  EXPECT_EQ(handed_over, expected);
}

}  // namespace
