// Reading an input file: whole, or in pieces that each end after a line
// feed, so that a large file is never held whole as it was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "common/byte_arena.hpp"
#include "common/content_hash.hpp"
#include "common/io/walker.hpp"
#include "common/platform/io_error.hpp"
#include "common/platform/platform.hpp"
#include "common/text.hpp"

namespace common::io {

// How a format wants its files read.
struct ReadOptions {
  // Whether to check that the bytes are UTF-8. Reading a file stops at the
  // first piece that is not.
  bool check_utf8 = false;
  // Above this size a file is read in pieces of about this size, each ending
  // after a line feed (the last one at the end of the file), so that a large
  // file is never held whole as it was read. 0 reads every file whole.
  std::size_t piece_size = 0;
  // Memory the parsing thread stores into, which the reading thread keeps
  // ready after each piece it reads. Null for none.
  BlockPool* block_pool = nullptr;
};

// One piece of a file as the reading side hands it over; a whole file is
// its own first and last piece.
struct FilePiece {
  FoundFile file{};
  bool first = true;
  bool last = true;
  // The bytes of this piece (before the error, if any).
  std::string bytes{};
  // Why reading stopped in this piece; it is then the file's last piece.
  std::optional<IoError> read_error{};
  // Whether `bytes` are UTF-8; checked only with `check_utf8`. A piece that
  // is not is the file's last piece.
  bool utf8 = false;
  // For a piece that is not UTF-8: whether the whole file, this piece, those
  // before and the rest of it, reads as Windows-1252 text
  // (`text::Windows1252Check`).
  bool windows_1252 = false;
  // On the last piece of a file read to its end: the hash of all of the
  // file's bytes as they were read, by which the driver knows a copy.
  ContentHash content_hash{};
  // On the last piece of a regular file read to its end: whether the file
  // changed while it was read. Its size or modification time at the end is
  // not what it was when it was opened, or it gave more or fewer bytes than
  // that size: a program was still writing it, or replaced its contents, and
  // the bytes read are none that the file ever held whole.
  bool changed = false;
};

// Reading threw (no memory for the file): the driver rethrows `failure` once
// it has logged the file, as if the file were read only then.
struct ReadFailure {
  std::string name;  // of the file, as in `FoundFile::name`
  bool first;        // whether no piece of the file came before
  std::exception_ptr failure;
};

// What the reading side hands over, in the walk's order: a piece of a file,
// a folder or entry the walk passed over (the driver names it, or ends the
// run for one that ends the walk), a file the walk left out and names, or a
// read that threw.
using Piece = std::variant<FilePiece, Unreadable, LeftOutFile, ReadFailure>;

// Reads at most `room` bytes of `file` onto the end of `contents`, with one
// read; returns how many came (0 at the end of the file). The new room is
// filled by the read alone, never zeroed first.
std::expected<std::size_t, IoError> read_more(const platform::File& file, std::string& contents,
                                              std::size_t room);

// Reads what is left of `file` onto the end of `contents`. A regular file of
// known size is read with one read; anything else in chunks until a read
// returns nothing.
std::expected<void, IoError> read_to_end(const platform::File& file, std::string& contents);
// The same for a file whose size (nothing for one that is not a regular
// file) is known already.
std::expected<void, IoError> read_to_end(const platform::File& file,
                                         std::optional<std::uint64_t> size, std::string& contents);

// Reads the files given to it, piece after piece, on the calling thread,
// through `platform` (which outlives it).
class PieceReader {
 public:
  PieceReader(platform::Platform& platform, ReadOptions options)
      : platform_(platform), options_(options) {}

  // Reads the first piece of `file`, into `buffer`'s memory.
  FilePiece start(FoundFile file, std::string buffer = {});
  // Whether the file begun last has pieces left.
  bool in_progress() const { return open_.is_open(); }
  // The name of the file in progress.
  const std::string& file_name() const { return open_file_.name; }
  // Reads the next piece of the file in progress, into `buffer`'s memory.
  FilePiece continue_file(std::string buffer = {});

 private:
  void read_piece(FilePiece& piece);
  void finish_piece(FilePiece& piece, bool at_end);
  // Whether `file`, opened with `opened` and read to its end in
  // `bytes_read`, is not what it was when it was opened.
  static bool changed_since(const platform::File& file, const platform::FileStatus& opened,
                            std::uint64_t bytes_read);
  // Reads the rest of the open file into the Windows-1252 check, up to its
  // end or the first byte that rules it out.
  void check_rest_as_windows_1252();

  platform::Platform& platform_;
  ReadOptions options_;
  platform::File open_;                  // the file being read in pieces
  FoundFile open_file_;                  // and its name
  platform::FileStatus opened_;          // its status when it was opened
  std::uint64_t bytes_read_ = 0;         // its bytes read so far
  std::string carried_;                  // its bytes read after the last piece's final line feed
  text::Windows1252Check windows_1252_;  // over its pieces so far
  ContentHasher hasher_;                 // over its pieces so far
};

}  // namespace common::io
