#include "common/io/piece_reader.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/content_hash.hpp"
#include "common/io/walker.hpp"
#include "common/platform/platform.hpp"
#include "fault_platform.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace std::string_view_literals;
using common::ContentHash;
using common::ContentHasher;
using common::IoError;
using common::io::FilePiece;
using common::io::found_file_of;
using common::io::PieceReader;
using common::io::read_more;
using common::io::read_to_end;
using common::io::ReadOptions;
using common::platform::system_platform;
using velmar::testing::FaultPlatform;
using velmar::testing::io_error_of;
using velmar::testing::Operation;
using velmar::testing::SystemError;
using velmar::testing::TempDir;

// The file at `path` opened on the system's platform and read to its end,
// as the reader reads a file no larger than a piece.
std::expected<std::string, IoError> read_whole(const std::filesystem::path& path) {
  auto file = system_platform().open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string contents;
  // On failure the bytes already appended go with the local string: a caller gets the complete
  // contents or the error.
  if (auto read = read_to_end(*file, contents); !read) return std::unexpected(read.error());
  return contents;
}

// GoogleTest builds a new fixture object for each test, so dir_ is not shared between tests.
class ReadingTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ReadingTest, ReadsTheWholeFileAsBytes) {
  std::string large(200 * 1024 + 7, '\0');
  // 7 and 256 have no common factor, so each run of 256 bytes holds every byte value once: 0, 7,
  // 14, and at i = 37, 259 % 256 = 3.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 % 256);
  // The sv suffix keeps the text after \0; a view made from a plain literal would end there.
  const std::string_view cases[] = {"", "one line\r\n", "bad \xFF utf-8 and \0 nul"sv, large};
  for (const auto contents : cases) {
    SCOPED_TRACE(contents.size());
    const auto path = dir_.write("input.csv", contents);
    const auto read = read_whole(path);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, contents);
  }
}

// A buffer is reused from file to file: what it holds stays in front, and
// its room, large or small, is no limit.
TEST_F(ReadingTest, ReadsOntoTheEndOfWhatTheBufferHolds) {
  const std::string large(300 * 1024, 'x');
  // The large file comes first, so the buffer must grow for it, and the short ones then meet a
  // buffer with room to spare.
  const std::string_view cases[] = {large, "short\n", "", "again a line\r\n"};
  std::string buffer = "left over from before";
  for (const auto contents : cases) {
    SCOPED_TRACE(contents.size());
    const std::string held = buffer;
    auto file = system_platform().open_for_reading(dir_.write("input.csv", contents));
    ASSERT_TRUE(file) << file.error().debug();
    ASSERT_TRUE(read_to_end(*file, buffer));
    EXPECT_EQ(buffer, held + std::string(contents));
    // Leaves this file's contents as the held text of the next round; after the empty file nothing
    // is held.
    buffer.erase(0, held.size());
  }
}

TEST_F(ReadingTest, ReadMoreTakesAtMostItsRoomWithOneRead) {
  auto file = system_platform().open_for_reading(dir_.write("input.csv", "abcdef"));
  ASSERT_TRUE(file) << file.error().debug();
  struct Step {
    std::size_t got;
    std::string_view after;
  };
  // Six bytes with room for four: 4, then the remaining 2, then 0 at the end, which is no error.
  // The leading ">" is not counted.
  const Step steps[] = {{4, ">abcd"}, {2, ">abcdef"}, {0, ">abcdef"}};
  std::string contents = ">";
  for (const auto& [got, after] : steps) {
    SCOPED_TRACE(after);
    const auto read = read_more(*file, contents, 4);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, got);
    EXPECT_EQ(contents, after);
  }
}

TEST_F(ReadingTest, ReadFailuresKeepTheOsError) {
  std::filesystem::create_directory(dir_.path() / "folder");
  struct Case {
    std::filesystem::path path;
    IoError error;
  };
  const IoError folder_error = velmar::testing::folder_read_error();
  const Case cases[] = {
      {dir_.path() / "missing.csv", io_error_of(SystemError::NotFound, Operation::OpenForReading)},
      {dir_.path() / "folder", folder_error},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    const auto read = read_whole(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().debug(), error.debug());
  }
}

TEST_F(ReadingTest, FifoDoesNotBlockTheRead) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs are POSIX's";
#else
  const auto fifo = dir_.path() / "pipe.csv";
  // A blocking open would wait here for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // Without a writer the FIFO reads as empty.
  const auto idle = read_whole(fifo);
  ASSERT_TRUE(idle) << idle.error().debug();
  EXPECT_EQ(*idle, "");

  // With a writer that sends nothing more, the read ends with an error.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  // O_RDWR counts as a writer and, on Linux, does not wait for a reader. It must stay open during
  // the read, or the FIFO would read as empty again.
  ASSERT_GE(writer, 0);
  const auto pending = read_whole(fifo);
  ::close(writer);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().display(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(pending.error().kind(), IoError::Kind::WouldBlock);
#endif
}

// The pieces of the file at `path` read with `reader`, from the first to the
// last.
std::vector<FilePiece> read_all_pieces(PieceReader& reader, const std::filesystem::path& path) {
  std::vector<FilePiece> pieces{reader.start(found_file_of(path))};
  while (!pieces.back().last && reader.in_progress())
    pieces.push_back(reader.continue_file());
  return pieces;
}

// How a file may be read: whole, in pieces of a few lines, checked as UTF-8
// too, and in pieces about the size of the hasher's blocks.
const ReadOptions kWaysToRead[] = {
    {},
    {.piece_size = 64},
    {.check_utf8 = true, .piece_size = 64},
    {.piece_size = ContentHasher::kBlockSize},
};

// The hash by which a copy is known is that of the file's bytes, however
// they came in: whole or in pieces, it is on the last piece alone, and it
// tells files apart that differ in one byte or in their length.
TEST_F(ReadingTest, TheLastPieceHoldsTheHashOfAllOfTheFilesBytes) {
  // Lines over a few of the hasher's blocks, the last one cut short.
  std::string text;
  for (int i = 0; text.size() < 3 * ContentHasher::kBlockSize + 100; ++i)
    text += "line " + std::to_string(i) + ";" +
            std::string(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26)) + "\n";
  const auto changed = [&](std::size_t at) {
    std::string other = text;
    other[at] ^= 1;
    return other;
  };
  const std::string zeros(ContentHasher::kBlockSize, '\0');
  const std::string cases[] = {
      text,
      text,  // a copy
      changed(0),
      changed(ContentHasher::kBlockSize + 5),
      changed(text.size() - 1),
      text + '\0',
      text + '\n',
      text.substr(0, text.size() - 1),
      zeros,
      zeros + '\0',
      "",
  };
  std::vector<ContentHash> hashes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto path = dir_.write("case" + std::to_string(i) + ".csv", cases[i]);
    ContentHasher reference;
    reference.update(cases[i]);
    hashes.push_back(reference.finish());
    for (const auto& options : kWaysToRead) {
      SCOPED_TRACE(testing::Message() << "case " << i << ", piece size " << options.piece_size
                                      << (options.check_utf8 ? ", UTF-8 checked" : ""));
      PieceReader reader(system_platform(), options);
      const auto pieces = read_all_pieces(reader, path);
      std::string bytes;
      for (const auto& piece : pieces) {
        bytes += piece.bytes;
        if (&piece != &pieces.back()) {
          EXPECT_EQ(piece.content_hash, ContentHash{});
        }
      }
      ASSERT_EQ(bytes, cases[i]);
      EXPECT_TRUE(pieces.back().last);
      EXPECT_EQ(pieces.back().content_hash, hashes.back());
      // Otherwise this would not try a hash made over pieces.
      if (i == 0 && options.piece_size > 0) {
        EXPECT_GT(pieces.size(), 3u);
      }
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_EQ(hashes[i] == hashes[j], cases[i] == cases[j]) << "cases " << j << " and " << i;
  }
}

// A file that could not be read to its end is known as no copy of another.
TEST_F(ReadingTest, AFileReadOnlyInPartHasNoHash) {
  std::string text;
  for (int i = 0; text.size() < 2 * ContentHasher::kBlockSize; ++i)
    text += "line " + std::to_string(i) + "\n";
  const auto path = dir_.write("input.csv", text);
  for (const auto& options : kWaysToRead) {
    SCOPED_TRACE(testing::Message() << "piece size " << options.piece_size
                                    << (options.check_utf8 ? ", UTF-8 checked" : ""));
    // Whole, the file is read with one read; in pieces, the first one comes.
    const std::size_t failing_read = options.piece_size == 0 ? 1 : 2;
    FaultPlatform platform(
        {{"input.csv", velmar::testing::Operation::Read, SystemError::InputOutput, failing_read}});
    PieceReader reader(platform, options);
    const auto pieces = read_all_pieces(reader, path);
    EXPECT_EQ(pieces.size(), failing_read);
    EXPECT_TRUE(pieces.back().read_error);
    for (const auto& piece : pieces)
      EXPECT_EQ(piece.content_hash, ContentHash{});
  }
}

// Whether another program may write into a file while it is read: on
// Windows the file is opened without sharing writing, so none can.
#ifdef _WIN32
constexpr bool kWritersGetIn = false;
#else
constexpr bool kWritersGetIn = true;
#endif

// A file that another program writes on, or whose contents it replaces,
// while the run reads it gives bytes that it never held whole, such as an
// export paused in the middle of a line: its last piece says so, read whole
// or in pieces, whenever the change came between its opening and its end.
TEST_F(ReadingTest, TheLastPieceTellsAFileThatChangedWhileItWasRead) {
  std::string text;
  for (int i = 0; text.size() < 400; ++i)
    text += "15" + std::to_string(i) + ";Frueh;01.11.2023;12,50;\n";
  const ReadOptions whole{};
  const ReadOptions in_pieces{.check_utf8 = true, .piece_size = 64};
  const auto append = [](const std::filesystem::path& path) {
    EXPECT_EQ(velmar::testing::append_to_file(path, "1501;Frueh;01.11.2023;1"), kWritersGetIn);
  };
  const auto age = [](const std::filesystem::path& path) {
    EXPECT_TRUE(velmar::testing::set_modified_an_hour_earlier(path));
  };
  using Meanwhile = std::function<void(FaultPlatform&, const std::filesystem::path&)>;
  // The platform's look at the file when it is opened is its first status,
  // the one at its end its second.
  const auto before = [](Operation operation, std::size_t when, auto change) -> Meanwhile {
    return [=](FaultPlatform& platform, const std::filesystem::path& path) {
      platform.before(
          operation, "input.csv", [=] { change(path); }, when);
    };
  };
  const auto sized = [&](std::size_t size) -> Meanwhile {
    return [=](FaultPlatform& platform, const std::filesystem::path&) {
      platform.serve_size("input.csv", size);
    };
  };
  struct Case {
    std::string_view what;
    ReadOptions options;
    Meanwhile meanwhile;
    bool changed;
  };
  const Case cases[] = {
      {"unchanged, whole", whole, {}, false},
      {"unchanged, in pieces", in_pieces, {}, false},
      {"written on before its first read", whole, before(Operation::Read, 1, append),
       kWritersGetIn},
      {"written on between its pieces", in_pieces, before(Operation::Read, 3, append),
       kWritersGetIn},
      // Every byte of its size read, and then the file grew.
      {"written on after its last read", whole, before(Operation::Status, 2, append),
       kWritersGetIn},
      {"its time changed, whole", whole, before(Operation::Read, 1, age), true},
      {"its time changed after its last piece", in_pieces, before(Operation::Status, 2, age), true},
      // Size and time the same at both looks, but the bytes are not its size.
      {"more bytes than its size, whole", whole, sized(text.size() - 10), true},
      {"more bytes than its size, in pieces", in_pieces, sized(text.size() - 10), true},
      {"fewer bytes than its size, whole", whole, sized(text.size() + 1), true},
      {"fewer bytes than its size, in pieces", in_pieces, sized(text.size() + 100), true},
      // What cannot be looked at again cannot be told unchanged.
      {"no look at its end", whole,
       [](FaultPlatform& platform, const std::filesystem::path&) {
         platform.add({"input.csv", Operation::Status, SystemError::InputOutput, 2});
       },
       true},
  };
  for (const auto& [what, options, meanwhile, changed] : cases) {
    SCOPED_TRACE(what);
    const auto path = dir_.write("input.csv", text);
    FaultPlatform platform;
    if (meanwhile) meanwhile(platform, path);
    PieceReader reader(platform, options);
    const auto pieces = read_all_pieces(reader, path);
    ASSERT_FALSE(pieces.back().read_error) << pieces.back().read_error->debug();
    EXPECT_TRUE(pieces.back().last);
    EXPECT_EQ(pieces.back().changed, changed);
    // Only the last piece knows.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
      EXPECT_FALSE(pieces[i].changed) << "piece " << i;
    if (options.piece_size > 0) {
      EXPECT_GT(pieces.size(), 3u);
    }
  }
}

TEST_F(ReadingTest, ReadingDoesNotFollowALinkInPlaceOfTheFile) {
#ifdef _WIN32
  GTEST_SKIP()
      << "no links can be made here; platform_windows_test has what Windows takes for links";
#else
  const auto file = dir_.write("a.csv", "x");
  // The target is readable, so the failure can come from the link alone.
  std::filesystem::create_symlink(file, dir_.path() / "link.csv");
  const auto read = read_whole(dir_.path() / "link.csv");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), IoError::Kind::FilesystemLoop);
#endif
}

}  // namespace
