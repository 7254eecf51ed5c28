#include "common/io/read_ahead.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/content_hash.hpp"
#include "common/io/piece_reader.hpp"
#include "common/io/walker.hpp"
#include "common/platform/platform.hpp"
#include "fault_platform.hpp"
#include "next_file.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include "run_program.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using common::ContentHash;
using common::ContentHasher;
using common::IoError;
using common::io::FilePiece;
using common::io::found_file_of;
using common::io::FoundFile;
using common::io::LeftOutFile;
using common::io::Piece;
using common::io::PieceReader;
using common::io::ReadAhead;
using common::io::ReadFailure;
using common::io::ReadOptions;
using common::io::Unreadable;
using common::io::Walker;
using common::platform::system_platform;
using velmar::testing::FaultPlatform;
using velmar::testing::io_error_of;
using velmar::testing::Operation;
using velmar::testing::SystemError;
using velmar::testing::TempDir;

// The walk below `root` that the tests read: the files named "*.csv" or
// "*.txt".
Walker walk(const fs::path& root) {
  return Walker(system_platform(), root, [](std::string_view name) {
    return name.ends_with(".csv") || name.ends_with(".txt");
  });
}

// A piece size small enough for a file of a few lines to come in pieces.
constexpr std::size_t kPiece = 64;

// Long enough for the reader to run ahead until its queue is full and it
// waits for room: tiny files are read in far less.
constexpr auto kLetTheReaderRunAhead = std::chrono::milliseconds(50);

// `path` as text with "/" between its components: its bytes on POSIX, UTF-8
// on Windows.
std::string text_of(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

std::string relative(const FilePiece& piece, const fs::path& root) {
  return text_of(piece.file.path.lexically_relative(root));
}

// The last component of `path` as the platform holds it, as text.
std::string raw_name(const fs::path& path) {
  return text_of(path.filename());
}

// The files below `root` in the order a plain walk yields them.
std::vector<std::string> walk_order(const fs::path& root) {
  std::vector<std::string> paths;
  auto walker = walk(root);
  while (auto entry = velmar::testing::next_file(walker))
    paths.push_back(text_of(entry->path.lexically_relative(root)));
  return paths;
}

// The system's error number of `error`, as `describe` shows it.
std::string code_of(const IoError& error) {
  return std::to_string(error.raw_os_error().value_or(-1));
}

// Every piece `files` hands over, up to the end. After the first one it
// waits a moment, so that the reader fills its queue and has to be woken
// again as the queue drains. With `recycle`, each piece is given back, as
// the driver does, once a copy of it is kept.
std::vector<Piece> take_all(ReadAhead& files, bool recycle = false) {
  std::vector<Piece> taken;
  while (auto file = files.next()) {
    if (recycle) {
      taken.push_back(*file);
      files.recycle(std::move(*file));
    } else {
      taken.push_back(std::move(*file));
    }
    if (taken.size() == 1) std::this_thread::sleep_for(kLetTheReaderRunAhead);
  }
  return taken;
}

// One piece of a file as handed over, on one line: its path, where it lies
// in a file that came in more than one piece ("first", "middle", "last"), the
// errno of a read error, the bytes, and "utf8" if found valid.
std::string describe(const FilePiece& piece, const fs::path& root) {
  std::string text = relative(piece, root);
  if (!piece.first || !piece.last) {
    text += piece.first ? " first" : piece.last ? " last" : " middle";
  }
  if (piece.read_error)
    text += " error " + std::to_string(piece.read_error->raw_os_error().value_or(-1));
  text += " [" + piece.bytes + "]";
  if (piece.utf8) text += " utf8";
  return text;
}

// Any piece as handed over, on one line: a piece of a file as above, a read
// that threw as its file's name and "failed", and what the walk passed over
// or left out, which none of these walks should meet, marked as such.
std::string describe(const Piece& piece, const fs::path& root) {
  if (const auto* file = std::get_if<FilePiece>(&piece)) return describe(*file, root);
  if (const auto* failure = std::get_if<ReadFailure>(&piece)) return failure->name + " failed";
  if (const auto* unreadable = std::get_if<Unreadable>(&piece))
    return "unreadable " + unreadable->path;
  return "left out " + std::get<LeftOutFile>(piece).name;
}

std::string describe_all(const std::vector<Piece>& files, const fs::path& root) {
  std::string text;
  for (const auto& file : files)
    text += describe(file, root) + "\n";
  return text;
}

// What reading the walk below `root` one file after the other, piece after
// piece, on this thread hands over, one description a piece: the reading
// thread must hand over the very same, in the same order.
std::vector<std::string> read_one_after_another(const fs::path& root, const ReadOptions& options) {
  PieceReader reader(system_platform(), options);
  std::vector<std::string> pieces;
  auto walker = walk(root);
  while (auto entry = velmar::testing::next_file(walker)) {
    FilePiece file = reader.start(std::move(*entry));
    pieces.push_back(describe(file, root));
    while (!file.last) {
      file = reader.continue_file();
      pieces.push_back(describe(file, root));
    }
  }
  return pieces;
}

std::string describe_all(const std::vector<std::string>& descriptions) {
  std::string text;
  for (const auto& description : descriptions)
    text += description + "\n";
  return text;
}

// A buffer as a former piece left it, full of its bytes, as a recycled one
// comes: reading into it must reuse its memory and show none of them.
std::string stale_buffer() {
  return std::string(1000, 'Z');
}

// A piece as a former file left it, with everything set, so that whatever
// giving it back keeps besides its buffer shows. `flag` is the value of every
// flag: a test alternates it, so that neither value can survive unnoticed.
FilePiece stale_record(bool flag) {
  return FilePiece{.file = found_file_of("/elsewhere/former\xFF.csv"),
                   .first = flag,
                   .last = flag,
                   .bytes = stale_buffer(),
                   .read_error = common::platform::os_error(EIO),
                   .utf8 = flag,
                   .windows_1252 = flag,
                   .content_hash = {.low = 1, .high = 2}};
}

// The hash of `contents` as the reader makes it of a file's bytes.
ContentHash hash_of(std::string_view contents) {
  ContentHasher hasher;
  hasher.update(contents);
  return hasher.finish();
}

// Reads the file at `path` with `reader` up to its last piece, each piece
// into a buffer that a former piece left, as a recycled one comes.
std::vector<FilePiece> read_pieces(PieceReader& reader, const fs::path& path) {
  std::vector<FilePiece> pieces;
  pieces.push_back(reader.start(found_file_of(path), stale_buffer()));
  while (!pieces.back().last) {
    if (!reader.in_progress() || pieces.size() > 100'000) {
      ADD_FAILURE() << "piece " << pieces.size() << " is not the last, but no piece follows";
      break;
    }
    pieces.push_back(reader.continue_file(stale_buffer()));
  }
  EXPECT_FALSE(reader.in_progress()) << "the file is still open after its last piece";
  for (const auto& piece : pieces) {
    EXPECT_EQ(piece.file.path, path);
    EXPECT_EQ(piece.file.name, path.filename().string());
    EXPECT_TRUE(piece.file.name_exact);
  }
  return pieces;
}

// The length of the line that starts at `offset` of `contents`, with its line
// feed, or up to the end.
std::size_t line_length_at(std::string_view contents, std::size_t offset) {
  const std::size_t line_feed = contents.find('\n', offset);
  return line_feed == std::string_view::npos ? contents.size() - offset : line_feed + 1 - offset;
}

// Checks that `pieces`, handed over for a file of `contents` read with
// `options`, make it up exactly: flagged from the first to the last, each one
// cut after a line feed (but at the end of the file) with no more room for
// the next line, longer than `piece_size` only for a first line that is; a
// small file whole, and one without a line feed in one piece; the last one,
// of a file read to its end, with the hash of all of its bytes. A 0xFF byte
// in `contents` is not UTF-8: when that is checked, the piece holding it is
// the last one handed over.
void expect_pieces_make_up(const std::vector<FilePiece>& pieces, std::string_view contents,
                           const ReadOptions& options) {
  ASSERT_FALSE(pieces.empty());
  const std::size_t invalid_at = contents.find('\xFF');
  const bool stops_early = options.check_utf8 && invalid_at != std::string_view::npos;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const FilePiece& piece = pieces[i];
    const std::string_view bytes = piece.bytes;
    const bool last = i + 1 == pieces.size();
    SCOPED_TRACE(testing::Message() << "piece " << i << " of " << pieces.size() << ", from byte "
                                    << offset << ", " << bytes.size() << " bytes");
    EXPECT_EQ(piece.first, i == 0);
    EXPECT_EQ(piece.last, last);
    EXPECT_FALSE(piece.read_error);
    if (!contents.substr(offset).starts_with(bytes)) {
      ADD_FAILURE() << "not the file's next bytes";
      return;
    }
    const bool holds_invalid = invalid_at >= offset && invalid_at < offset + bytes.size();
    EXPECT_EQ(piece.utf8, options.check_utf8 && !holds_invalid);
    EXPECT_FALSE(stops_early && holds_invalid && !last) << "read on after bytes not UTF-8";
    offset += bytes.size();
    if (options.piece_size > 0 && bytes.size() > options.piece_size) {
      // Only a first line longer than a piece makes a piece longer, and
      // then by less than a piece.
      const std::size_t first_line = line_length_at(bytes, 0);
      EXPECT_GT(first_line, options.piece_size) << "more lines than fit in a piece";
      EXPECT_LT(bytes.size(), first_line + options.piece_size);
    }
    if (offset < contents.size()) {
      EXPECT_TRUE(bytes.ends_with('\n')) << "cut inside a line";
      EXPECT_GE(bytes.size() + line_length_at(contents, offset), options.piece_size)
          << "cut short: the next line would have fit";
    }
  }
  if (stops_early) {
    EXPECT_GT(offset, invalid_at) << "stopped before the bytes that are not UTF-8";
  } else {
    EXPECT_EQ(offset, contents.size()) << "the file's end is missing";
    EXPECT_EQ(pieces.back().content_hash, hash_of(contents)) << "not the hash of the file";
  }
  if (options.piece_size == 0 || contents.size() <= options.piece_size) {
    EXPECT_EQ(pieces.size(), 1u) << "a file no larger than a piece comes whole";
  }
  if (contents.find('\n') == std::string_view::npos) {
    EXPECT_EQ(pieces.size(), 1u) << "a file without a line feed comes as one piece";
  }
}

// The pieces of files among `taken`, after checking that nothing else was
// handed over (a read that threw, or what the walk passed over).
std::vector<FilePiece> file_pieces(const std::vector<Piece>& taken, const fs::path& root) {
  std::vector<FilePiece> pieces;
  for (const auto& piece : taken) {
    if (const auto* file = std::get_if<FilePiece>(&piece)) {
      pieces.push_back(*file);
    } else {
      ADD_FAILURE() << "not a piece of a file: " << describe(piece, root);
    }
  }
  return pieces;
}

struct HandedOverFile {
  std::string path;
  std::vector<FilePiece> pieces;
};

// The pieces of `taken` file by file, after checking that each file's
// pieces come one right after the other, from its first to its last.
std::vector<HandedOverFile> group_by_file(const std::vector<Piece>& taken, const fs::path& root) {
  std::vector<HandedOverFile> files;
  for (const auto& piece : file_pieces(taken, root)) {
    const std::string path = relative(piece, root);
    if (piece.first) {
      if (!files.empty() && !files.back().pieces.back().last)
        ADD_FAILURE() << files.back().path << " is cut short by " << path;
      files.push_back({path, {}});
    } else if (files.empty() || files.back().path != path || files.back().pieces.back().last) {
      ADD_FAILURE() << "a piece of " << path << " out of its place";
      continue;
    }
    files.back().pieces.push_back(piece);
  }
  if (!files.empty() && !files.back().pieces.back().last)
    ADD_FAILURE() << files.back().path << " has no last piece";
  return files;
}

// `count` lines of lengths that vary with `seed`, each ending in a line feed.
std::string lines(int count, int seed) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += std::to_string(seed) + ";" +
            std::string(static_cast<std::size_t>((i * 7 + seed) % 45),
                        static_cast<char>('a' + (i + seed) % 26)) +
            "\n";
  }
  return text;
}

#ifndef _WIN32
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
#endif

// A tree of `count` small files spread over nested folders, some empty and
// some of many lines longer than one read chunk, with files the walk passes
// over in between. Returns each file's contents by its relative path.
std::map<std::string, std::string> write_tree(const TempDir& dir, int count) {
  std::map<std::string, std::string> written;
  for (int i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    const std::string path = i % 10 == 0 ? "top" + number + ".txt"
                                         : "d" + std::to_string(i % 5) + "/e" +
                                               std::to_string(i % 3) + "/f" + number + ".csv";
    std::string contents;
    if (i % 97 == 1) {
      const std::string line =
          std::string(static_cast<std::size_t>(i % 50 + 1), static_cast<char>('a' + i % 26)) + "\n";
      while (contents.size() < 100 * 1024 + static_cast<std::size_t>(i))
        contents += line;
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
// The synchronous reader

TEST(PieceReader, StartReusesTheBufferAFormerPieceLeftButNoneOfItsBytes) {
  const TempDir dir;
  dir.write("good.csv", "M\xC3\xBCller");
  dir.write("latin1.csv", "M\xFCller");
  fs::create_directory(dir.path() / "folder.csv");
  const IoError folder_error = velmar::testing::folder_read_error();
  struct Case {
    std::string_view name;
    ReadOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {"good.csv", {.check_utf8 = true}, "good.csv [M\xC3\xBCller] utf8"},
      {"good.csv", {}, "good.csv [M\xC3\xBCller]"},
      // No larger than a piece: read whole.
      {"good.csv", {.check_utf8 = true, .piece_size = 7}, "good.csv [M\xC3\xBCller] utf8"},
      {"latin1.csv", {.check_utf8 = true}, "latin1.csv [M\xFCller]"},
      {"missing.csv",
       {.check_utf8 = true},
       "missing.csv error " +
           code_of(io_error_of(SystemError::NotFound, Operation::OpenForReading)) + " []"},
      {"folder.csv",
       {.check_utf8 = true, .piece_size = 4},
       "folder.csv error " + code_of(folder_error) + " []"},
  };
  for (const auto& [name, options, expected] : cases) {
    SCOPED_TRACE(testing::Message() << name << ", piece size " << options.piece_size);
    std::string buffer = stale_buffer();
    const char* const memory = buffer.data();
    PieceReader reader(system_platform(), options);
    const FilePiece file = reader.start(found_file_of(dir.path() / name), std::move(buffer));
    EXPECT_EQ(describe(file, dir.path()), expected);
    EXPECT_TRUE(file.first);
    EXPECT_TRUE(file.last);
    EXPECT_EQ(file.file.name, name);
    EXPECT_FALSE(reader.in_progress());
    // (A file of unknown size, as a folder is, gets room for a chunk.)
    if (!file.read_error) {
      EXPECT_EQ(file.bytes.data(), memory) << "memory not reused";
    }
  }
}

// Every file is read with one reader, one after the other, so that what a
// file left in it (bytes read past a piece's end, a file given up on) would
// show in the next one.
TEST(PieceReader, ReadsAFileLargerThanAPieceInPiecesOfWholeLines) {
  struct Case {
    std::string_view name;
    std::string contents;
  };
  std::string utf8_lines;  // pieces cut by bytes would split characters
  for (int i = 0; i < 40; ++i)
    utf8_lines +=
        std::string(static_cast<std::size_t>(i % 5), '-') + "M\xC3\xBCller;\xE2\x82\xAC\n";
  const std::string long_line = "<" + std::string(5 * kPiece, 'L') + ">\n";
  const std::string exact_lines = []() {
    std::string text;
    for (int i = 0; i < 10; ++i)
      text += std::string(kPiece - 1, static_cast<char>('a' + i)) + "\n";
    return text;
  }();
  const std::string short_lines = lines(100, 3);
  const Case cases[] = {
      {"empty", ""},
      {"less than a piece", "one\ntwo\n"},
      {"exactly a piece", std::string(kPiece - 1, 'x') + "\n"},
      {"one byte more than a piece", std::string(kPiece - 1, 'x') + "\n\n"},
      {"short lines", short_lines},
      {"UTF-8 text", utf8_lines},
      {"lines of a piece each", exact_lines},
      {"a line longer than several pieces", lines(5, 1) + long_line + lines(5, 2)},
      {"the first line longer than a piece", long_line + lines(10, 4)},
      {"the last line longer than a piece, without a line feed",
       lines(10, 5) + std::string(3 * kPiece, 'E')},
      {"no line feed at all", std::string(100 * kPiece + 3, 'n')},
      {"only line feeds", std::string(3 * kPiece + 5, '\n')},
      {"no line feed at the end", short_lines + "tail without line feed"},
      // 0xFF is never UTF-8: checked, the piece holding it is the last.
      {"not UTF-8 in the first piece", "M\xFFller\n" + short_lines},
      {"not UTF-8 in a middle piece", lines(30, 6) + "M\xFFller\n" + short_lines},
      {"not UTF-8 in the last piece", short_lines + "M\xFFller\n"},
      {"not UTF-8 in a line longer than a piece", lines(30, 7) + "\xFF" + long_line + short_lines},
      {"not UTF-8 in a file no larger than a piece", "ok\n\xFF\n"},
      {"a file after one given up on", short_lines},
  };
  const TempDir dir;
  for (const auto& [name, contents] : cases)
    dir.write(std::string(name) + ".csv", contents);
  for (const std::size_t piece_size : {std::size_t{0}, kPiece}) {
    for (const bool check : {false, true}) {
      const ReadOptions options{.check_utf8 = check, .piece_size = piece_size};
      PieceReader reader(system_platform(), options);
      for (const auto& [name, contents] : cases) {
        SCOPED_TRACE(testing::Message()
                     << name << ", piece size " << piece_size << (check ? ", UTF-8 checked" : ""));
        expect_pieces_make_up(read_pieces(reader, dir.path() / (std::string(name) + ".csv")),
                              contents, options);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Reading ahead

// The first file is found before the reading thread starts (none is started
// for a walk without files): the smallest walks must come through too.
TEST(ReadAhead, WalksWithoutFilesOrWithOneComeThroughWhole) {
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
    ReadAhead files(system_platform(), walk(dir.path()), {});
    EXPECT_EQ(describe_all(take_all(files), dir.path()), expected);
    EXPECT_FALSE(files.next());
  }
}

TEST(ReadAhead, HandsOverTheWholeWalkInItsOrderWithEveryFilesContents) {
  const TempDir dir;
  // Far more files than are read ahead, so the reader waits for room more
  // than once.
  const auto written = write_tree(dir, 300);
  const auto expected = walk_order(dir.path());
  ASSERT_EQ(expected.size(), 300u);
  ASSERT_GT(expected.size(), 4 * ReadAhead::kMaxFilesAhead);

  ReadAhead files(system_platform(), walk(dir.path()), {});
  const auto taken = take_all(files);
  // The end stays the end.
  EXPECT_FALSE(files.next());
  EXPECT_FALSE(files.next());

  std::vector<std::string> order;
  // Nothing but pieces of files: no read threw.
  for (const auto& file : file_pieces(taken, dir.path())) {
    const std::string path = relative(file, dir.path());
    order.push_back(path);
    SCOPED_TRACE(path);
    EXPECT_EQ(file.file.name, file.file.path.filename().string());
    EXPECT_TRUE(file.file.name_exact);
    EXPECT_TRUE(file.first);
    EXPECT_TRUE(file.last);
    EXPECT_FALSE(file.read_error);
    EXPECT_FALSE(file.utf8);  // not asked for
    EXPECT_TRUE(written.contains(path) && file.bytes == written.at(path))
        << file.bytes.size() << " bytes";
  }
  EXPECT_EQ(order, expected);
}

// Whole, the queue holds back after a file that passes the byte limit; in
// pieces, after a piece. Either way nothing is lost, doubled or reordered.
TEST(ReadAhead, FilesLargerTogetherThanTheByteLimitComeCompleteAndInOrder) {
  const TempDir dir;
  constexpr std::size_t kBig = 5 * 1024 * 1024;
  constexpr int kBigFiles = 5;
  static_assert(kBig * kBigFiles > ReadAhead::kMaxBytesAhead);
  std::map<std::string, std::string> written;
  for (int i = 0; i < kBigFiles; ++i) {
    // A pattern that differs from file to file and along each file, so that
    // a piece lost, doubled or taken from another file shows; it holds a
    // line feed every 256 bytes or so.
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

  for (const std::size_t piece_size : {std::size_t{0}, std::size_t{1024 * 1024}}) {
    SCOPED_TRACE(testing::Message() << "piece size " << piece_size);
    const ReadOptions options{.piece_size = piece_size};
    ReadAhead files(system_platform(), walk(dir.path()), options);
    const auto taken = take_all(files);
    EXPECT_FALSE(files.next());
    std::vector<std::string> order;
    for (const auto& file : group_by_file(taken, dir.path())) {
      order.push_back(file.path);
      SCOPED_TRACE(file.path);
      expect_pieces_make_up(file.pieces, written.at(file.path), options);
      if (piece_size > 0 && file.path.starts_with("big")) {
        EXPECT_GT(file.pieces.size(), 4u);
      }
    }
    EXPECT_EQ(order, walk_order(dir.path()));
  }
}

// The entry a file was found under, as it is handed over with the file: its
// raw name, its name as shown, and whether that is exact.
std::string entry_seen(const FoundFile& entry) {
  return raw_name(entry.path) + " as " + entry.name + (entry.name_exact ? "" : " (inexact)");
}

// `entry_seen` of each file below `root`, in the order a plain walk yields
// them.
std::vector<std::string> walk_entries(const fs::path& root) {
  std::vector<std::string> entries;
  auto walker = walk(root);
  while (auto entry = velmar::testing::next_file(walker))
    entries.push_back(entry_seen(*entry));
  return entries;
}

TEST(ReadAhead, EveryFileComesReadInItsPlaceWithTheEntryTheWalkFoundItUnder) {
  const TempDir dir;
  // Names of bytes that are not UTF-8 on POSIX; Windows holds names in UTF-16.
  const std::map<std::string, std::string> written = {
#ifdef _WIN32
      {"caf\xC3\xA9.csv", "k2"}, {"other\xC3\xA9.txt", "o2"}, {"sub/keep\xC3\xA9.txt", "k3"},
#else
      {"caf\xC3.csv", "k2"},     {"other\xFF.txt", "o2"}, {"sub/keep\xC3.txt", "k3"},
#endif
      {"keep.csv", "k1"},        {"other.csv", "o1"},         {"sub/other2.csv", "o3"},
      {"sub/deeper/a.csv", "k4"}};
  for (const auto& [path, contents] : written)
    dir.write(common::platform::path_from_utf8(path), contents);
  ReadAhead files(system_platform(), walk(dir.path()), {});
  const auto taken = take_all(files);
  std::vector<std::string> handed_over_entries;
  for (const auto& piece : file_pieces(taken, dir.path()))
    handed_over_entries.push_back(entry_seen(piece.file));

  std::string expected;
  std::vector<std::string> entries;
  auto walker = walk(dir.path());
  while (auto entry = velmar::testing::next_file(walker)) {
    const std::string path = text_of(entry->path.lexically_relative(dir.path()));
    entries.push_back(entry_seen(*entry));
    expected += path + " [" + written.at(path) + "]\n";
  }
  EXPECT_EQ(describe_all(taken, dir.path()), expected);
  EXPECT_EQ(handed_over_entries, entries);
}

// A name is shown as UTF-8 with U+FFFD for what does not decode, and marked
// inexact exactly then: a U+FFFD the name itself holds is exact. (Names that
// do not decode are bytes on POSIX; wine cannot hold the UTF-16 names that do
// not, platform_windows_test.cpp shows them.)
TEST(ReadAhead, FileNamesShowInvalidBytesAsReplacementCharacters) {
  struct Case {
    std::string raw;
    std::string shown;
    bool exact;
  };
  const Case cases[] = {
      {"plain.csv", "plain.csv", true},
      {"caf\xC3\xA9.csv", "caf\xC3\xA9.csv", true},
      {"own \xEF\xBF\xBD.csv", "own \xEF\xBF\xBD.csv", true},
#ifndef _WIN32
      {"caf\xC3.csv", "caf\xEF\xBF\xBD.csv", false},
      {"cut \xE2\x82.csv", "cut \xEF\xBF\xBD.csv", false},
      {"latin1 M\xFCller.csv", "latin1 M\xEF\xBF\xBDller.csv", false},
#endif
  };
  const TempDir dir;
  std::map<std::string, const Case*> by_raw_name;
  for (const auto& test_case : cases) {
    dir.write(common::platform::path_from_utf8(test_case.raw), test_case.raw);
    by_raw_name[test_case.raw] = &test_case;
  }
  ReadAhead files(system_platform(), walk(dir.path()), {});
  std::set<std::string> seen;
  while (const auto piece = files.next()) {
    const auto* file = std::get_if<FilePiece>(&*piece);
    ASSERT_NE(file, nullptr) << describe(*piece, dir.path());
    const std::string raw = raw_name(file->file.path);
    SCOPED_TRACE(raw);
    ASSERT_TRUE(by_raw_name.contains(raw));
    const Case& expected = *by_raw_name.at(raw);
    seen.insert(raw);
    EXPECT_EQ(file->file.name, expected.shown);
    EXPECT_EQ(file->file.name_exact, expected.exact);
    EXPECT_EQ(file->bytes, raw);
    // A found file made for a single path shows its name alike.
    const auto single = found_file_of(file->file.path);
    EXPECT_EQ(single.name, expected.shown);
    EXPECT_EQ(single.name_exact, expected.exact);
  }
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(ReadAhead, ChecksUtf8OnlyWhenAsked) {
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
    ReadAhead files(system_platform(), walk(dir.path()), {.check_utf8 = check});
    const auto taken = file_pieces(take_all(files), dir.path());
    ASSERT_EQ(taken.size(), std::size(cases));
    for (const auto& file : taken) {
      const std::string name = relative(file, dir.path());
      const Case& expected = cases[std::stoul(name.substr(4))];
      EXPECT_EQ(file.bytes, expected.contents) << name;
      EXPECT_EQ(file.utf8, check && expected.valid) << name;
    }
  }
}

// Many files of many pieces, well past what is read ahead: each file's
// pieces come together, in the walk's order, exactly as reading one file
// after the other hands them over, each with the entry the walk found it
// under; files that are not UTF-8 end with the piece that shows it.
TEST(ReadAhead, HandsOverThePiecesOfEachFileTogetherInTheWalksOrder) {
  const TempDir dir;
  std::map<std::string, std::string> written;
  for (int i = 0; i < 48; ++i) {
    const std::string number = std::to_string(i);
    const std::string name = "f" + number + ".csv";
    const std::string path = i % 8 == 0 ? name : "d" + std::to_string(i % 3) + "/" + name;
    std::string contents = lines(i * 5 % 70, i);
    if (i % 10 == 3) contents += "<" + std::string(4 * kPiece, 'L') + ">\n" + lines(6, i);
    if (i % 7 == 2) contents += "M\xFFller\n" + lines(20, i);
    if (i % 11 == 5) contents = std::string(kPiece - 1, 'x') + "\n";
    if (i % 13 == 6) contents += std::string(2 * kPiece, 'e');  // no line feed at the end
    dir.write(path, contents);
    written[path] = contents;
  }
  const ReadOptions options{.check_utf8 = true, .piece_size = kPiece};
  const auto one_after_another = read_one_after_another(dir.path(), options);

  ReadAhead files(system_platform(), walk(dir.path()), options);
  const auto taken = take_all(files, /*recycle=*/true);
  EXPECT_FALSE(files.next());
  ASSERT_GT(taken.size(), 4 * ReadAhead::kMaxFilesAhead);

  std::vector<std::string> order, entries;
  for (const auto& file : group_by_file(taken, dir.path())) {
    order.push_back(file.path);
    entries.push_back(entry_seen(file.pieces.front().file));
    SCOPED_TRACE(file.path);
    for (const auto& piece : file.pieces)
      EXPECT_EQ(entry_seen(piece.file), entries.back());
    expect_pieces_make_up(file.pieces, written.at(file.path), options);
  }
  EXPECT_EQ(order, walk_order(dir.path()));
  EXPECT_EQ(entries, walk_entries(dir.path()));
  EXPECT_EQ(describe_all(taken, dir.path()), describe_all(one_after_another));
}

TEST(ReadAhead, AReadErrorComesInItsPlaceAndTheFilesAfterItFollow) {
  const TempDir dir;
  for (int i = 0; i < 20; ++i)
    dir.write("sub" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".csv",
              "f" + std::to_string(i));
  const auto order = walk_order(dir.path());
  // A file in the middle of the walk, so that files follow it, that the user
  // may not read.
  const std::string locked = order[order.size() / 2];
  const velmar::testing::Fault fault{raw_name(locked), Operation::OpenForReading,
                                     SystemError::PermissionDenied};
  FaultPlatform platform({fault});

  ReadAhead files(platform, walk(dir.path()), {.check_utf8 = true});
  const std::string handed_over = describe_all(take_all(files), dir.path());
  const std::string error = code_of(io_error_of(fault.error, fault.operation));
  std::string expected;
  for (const auto& path : order) {
    expected += path == locked ? path + " error " + error + " []\n"
                               : path + " [" + fs::path(path).stem().string() + "] utf8\n";
  }
  EXPECT_EQ(handed_over, expected);
}

// On a slow share the files come one by one: a file that has been read is
// handed over without waiting for a batch of further ones.
TEST(ReadAhead, AFileReadIsHandedOverWithoutWaitingForMore) {
  const TempDir dir;
  std::atomic<bool> released = false;
  std::atomic<int> opened = 0;
  std::chrono::steady_clock::time_point give_up;
  FaultPlatform platform;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".csv";
    dir.write(name, "x");
    // The third file opened and those after it "take" until the test
    // releases them, or until the test gives up, so that a fault fails
    // instead of hanging.
    platform.before(Operation::OpenForReading, name, [&] {
      if (++opened > 2) {
        while (!released && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // A hundred times the longest a read file may be held back.
  give_up = std::chrono::steady_clock::now() + 100 * ReadAhead::kMaxHandOverDelay;
  ReadAhead files(platform, walk(dir.path()), {});
  const auto first = files.next();
  const bool came_while_held = std::chrono::steady_clock::now() < give_up;
  released = true;
  ASSERT_TRUE(first);
  EXPECT_TRUE(came_while_held) << "the first file waited for the slow ones";
  std::size_t count = 1;
  while (files.next())
    ++count;
  EXPECT_EQ(count, 40u);
  // Otherwise the reads were never slow, and this test tried nothing.
  EXPECT_EQ(opened.load(), 40);
}

TEST(ReadAhead, DestroyingItEarlyStopsTheReader) {
  const TempDir dir;
  write_tree(dir, 300);
  struct Case {
    std::size_t taken;       // pieces taken before it is destroyed
    bool pause;              // waiting first, so that the reader is blocked on a full queue
    std::size_t piece_size;  // with pieces, the reader may stop in the middle of a file
  };
  const Case cases[] = {{0, false, 0}, {0, true, 0},       {1, true, 0},       {40, false, 0},
                        {40, true, 0}, {1, false, kPiece}, {40, true, kPiece}, {200, true, kPiece}};
  for (const auto& [count, pause, piece_size] : cases) {
    SCOPED_TRACE(testing::Message() << count << " taken" << (pause ? ", paused" : "")
                                    << ", piece size " << piece_size);
    const ReadOptions options{.piece_size = piece_size};
    auto expected = read_one_after_another(dir.path(), options);
    ASSERT_GE(expected.size(), count);
    expected.resize(count);
    std::vector<std::string> handed_over;
    {
      ReadAhead files(system_platform(), walk(dir.path()), options);
      for (std::size_t i = 0; i < count; ++i) {
        const auto file = files.next();
        ASSERT_TRUE(file);
        handed_over.push_back(describe(*file, dir.path()));
      }
      if (pause) std::this_thread::sleep_for(kLetTheReaderRunAhead);
      // Destroyed here; a reader left waiting for room would hang the test.
    }
    EXPECT_EQ(handed_over, expected);
  }
}

TEST(ReadAhead, RecycledBuffersHoldOnlyTheirNewFile) {
  const TempDir dir;
  std::map<std::string, std::string> written;
  for (int i = 0; i < 200; ++i) {
    // Shorter than the stale buffers, so that any old byte kept would show,
    // and short enough to be read into them without moving.
    const std::string path = "f" + std::to_string(i) + ".csv";
    written[path] = i % 7 == 0 ? "" : std::string(static_cast<std::size_t>(i * 13 % 3000), 'a');
    dir.write(path, written[path]);
  }
  ReadAhead files(system_platform(), walk(dir.path()), {});
  std::vector<Piece> taken;
  auto first = files.next();
  ASSERT_TRUE(first);
  taken.push_back(std::move(*first));
  // With the reader blocked on a full queue, every buffer it takes once it
  // goes on is one of these, full of other bytes.
  std::this_thread::sleep_for(kLetTheReaderRunAhead);
  std::set<const char*> stale;
  for (std::size_t i = 0; i <= ReadAhead::kMaxFilesAhead; ++i) {
    FilePiece record = stale_record(i % 2 == 0);
    record.bytes.assign(4000, 'Z');
    stale.insert(record.bytes.data());
    files.recycle(std::move(record));
  }
  while (auto file = files.next())
    taken.push_back(std::move(*file));

  std::size_t reused = 0;
  std::string handed_over, expected;
  for (const auto& piece : taken) {
    handed_over += describe(piece, dir.path()) + "\n";
    const auto* file = std::get_if<FilePiece>(&piece);
    if (file == nullptr) continue;
    reused += stale.contains(file->bytes.data()) ? 1 : 0;
    // Nor does anything else of the pieces given back.
    const std::string path = relative(*file, dir.path());
    SCOPED_TRACE(path);
    EXPECT_FALSE(file->windows_1252);
    EXPECT_EQ(file->content_hash, hash_of(written.at(path)));
  }
  for (const auto& path : walk_order(dir.path()))
    expected += path + " [" + written.at(path) + "]\n";
  EXPECT_EQ(handed_over, expected);
  // Otherwise this test would not have tried what it is about.
  EXPECT_GT(reused, 0u);
}

TEST(ReadAhead, WithoutAThreadEachPieceIsReadWhenAskedFor) {
#ifdef _WIN32
  GTEST_SKIP() << "a limit of processes, to keep threads from starting, is POSIX's";
#else
  const TempDir dir;
  const auto written = write_tree(dir, 100);
  for (const std::size_t piece_size : {std::size_t{0}, std::size_t{4096}}) {
    SCOPED_TRACE(testing::Message() << "piece size " << piece_size);
    const ReadOptions options{.piece_size = piece_size};
    std::string expected;
    if (piece_size == 0) {
      for (const auto& path : walk_order(dir.path()))
        expected += path + " [" + written.at(path) + "]\n";
    } else {
      // The pieces themselves are checked above; here the order counts.
      expected = describe_all(read_one_after_another(dir.path(), options));
      ASSERT_NE(expected.find(" middle ["), std::string::npos) << "no file in pieces";
    }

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
      ReadAhead files(system_platform(), walk(dir.path()), options);
      std::string text;
      // As the driver does, each buffer is given back for a later piece.
      while (auto file = files.next()) {
        text += describe(*file, dir.path()) + "\n";
        files.recycle(std::move(*file));
      }
      return files.next() ? "more after the end" : text;
    });
    if (synchronous == kThreadsLeft) GTEST_SKIP() << synchronous;
    EXPECT_EQ(synchronous, expected);
  }
#endif
}

TEST(ReadAhead, AFileThatCannotBeHeldInMemoryComesAsAFailureInItsPlace) {
#ifdef _WIN32
  GTEST_SKIP() << "an address-space limit is POSIX's";
#else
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
    ReadAhead files(system_platform(), walk(dir.path()), {});
    std::string text;
    while (auto piece = files.next()) {
      text += describe(*piece, dir.path());
      if (const auto* failure = std::get_if<ReadFailure>(&*piece)) {
        if (!failure->first) text += " after a piece of it";
        try {
          std::rethrow_exception(failure->failure);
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
#endif
}

}  // namespace
