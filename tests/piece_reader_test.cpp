#include "common/io/piece_reader.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <filesystem>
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
  if (auto read = read_to_end(*file, contents); !read) return std::unexpected(read.error());
  return contents;
}

class ReadingTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ReadingTest, ReadsTheWholeFileAsBytes) {
  std::string large(200 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 % 256);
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
  const std::string_view cases[] = {large, "short\n", "", "again a line\r\n"};
  std::string buffer = "left over from before";
  for (const auto contents : cases) {
    SCOPED_TRACE(contents.size());
    const std::string held = buffer;
    auto file = system_platform().open_for_reading(dir_.write("input.csv", contents));
    ASSERT_TRUE(file) << file.error().debug();
    ASSERT_TRUE(read_to_end(*file, buffer));
    EXPECT_EQ(buffer, held + std::string(contents));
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
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // Without a writer the FIFO reads as empty.
  const auto idle = read_whole(fifo);
  ASSERT_TRUE(idle) << idle.error().debug();
  EXPECT_EQ(*idle, "");

  // With a writer that sends nothing more, the read ends with an error.
  const int writer = ::open(fifo.c_str(), O_RDWR);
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

TEST_F(ReadingTest, ReadingDoesNotFollowALinkInPlaceOfTheFile) {
#ifdef _WIN32
  GTEST_SKIP()
      << "no links can be made here; platform_windows_test has what Windows takes for links";
#else
  const auto file = dir_.write("a.csv", "x");
  std::filesystem::create_symlink(file, dir_.path() / "link.csv");
  const auto read = read_whole(dir_.path() / "link.csv");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), IoError::Kind::FilesystemLoop);
#endif
}

}  // namespace
