#include "common/io/piece_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/text.hpp"

namespace common::io {

std::expected<std::size_t, IoError> read_more(const platform::File& file, std::string& contents,
                                              std::size_t room) {
  const std::size_t old_size = contents.size();
  std::expected<std::size_t, IoError> got = 0;
  contents.resize_and_overwrite(old_size + room, [&](char* data, std::size_t) {
    got = file.read(data + old_size, room);
    return old_size + got.value_or(0);
  });
  return got;
}

std::expected<void, IoError> read_to_end(const platform::File& file, std::string& contents) {
  return read_to_end(file, file.status().regular_size, contents);
}

std::expected<void, IoError> read_to_end(const platform::File& file,
                                         std::optional<std::uint64_t> size, std::string& contents) {
  // A regular file is read with room for one byte more than its size. When
  // the first read brings exactly that size, it met the end of the file: one
  // read takes the whole file. Anything else (a file that changed meanwhile,
  // one whose size says nothing, not a regular file) is read on in chunks
  // until a read returns nothing.
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t room = size ? static_cast<std::size_t>(*size) + 1 : kChunk;
  const std::size_t start = contents.size();
  for (;;) {
    const std::size_t old_size = contents.size();
    auto got = read_more(file, contents, room);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return {};
    if (old_size == start && size && contents.size() - start == *size) return {};
    const std::size_t spare = contents.capacity() - contents.size();
    room = spare > 0 ? spare : kChunk;
  }
}

FilePiece PieceReader::start(FoundFile file, std::string buffer) {
  buffer.clear();
  FilePiece piece{.file = std::move(file), .bytes = std::move(buffer)};
  auto opened =
      piece.file.folder != nullptr
          ? platform_.open_for_reading(
                *piece.file.folder, platform::NativeName(platform::file_name_of(piece.file.path)))
          : platform_.open_for_reading(piece.file.path);
  if (!opened) {
    piece.read_error = std::move(opened.error());
    return piece;
  }
  // The one look at the file before its reading: its size decides how it
  // is read, and with its time tells at the end whether it changed.
  const platform::FileStatus status = opened->status();
  const auto size = status.regular_size;
  if (options_.piece_size > 0 && size && *size > options_.piece_size) {
    open_ = std::move(*opened);
    open_file_ = piece.file;
    opened_ = status;
    bytes_read_ = 0;
    carried_.clear();
    windows_1252_ = {};
    hasher_ = ContentHasher();
    read_piece(piece);
    return piece;
  }
  if (auto read = read_to_end(*opened, size, piece.bytes); !read) {
    piece.read_error = std::move(read.error());
    return piece;
  }
  piece.changed = changed_since(*opened, status, piece.bytes.size());
  // The hash and the UTF-8 check take the bytes while they are in the cache.
  ContentHasher hasher;
  if (options_.check_utf8) {
    piece.utf8 = hasher.update_checking_utf8(piece.bytes);
  } else {
    hasher.update(piece.bytes);
  }
  piece.content_hash = hasher.finish();
  if (options_.check_utf8) {
    if (!piece.utf8) {
      text::Windows1252Check check;
      check.add(piece.bytes);
      piece.windows_1252 = check.passes();
    }
  }
  return piece;
}

FilePiece PieceReader::continue_file(std::string buffer) {
  buffer.clear();
  FilePiece piece{.file = open_file_, .first = false, .bytes = std::move(buffer)};
  read_piece(piece);
  return piece;
}

void PieceReader::read_piece(FilePiece& piece) {
  piece.bytes.swap(carried_);
  carried_.clear();
  // A piece ends after the last line feed once it holds `piece_size` bytes;
  // a line longer than that makes its piece longer.
  std::size_t wanted = options_.piece_size;
  std::size_t searched = 0;  // no line feed before this
  for (;;) {
    const std::size_t room = std::max(wanted, piece.bytes.size() + 1) - piece.bytes.size();
    auto got = read_more(open_, piece.bytes, room);
    if (!got) {
      piece.read_error = std::move(got.error());
      finish_piece(piece, /*at_end=*/true);
      return;
    }
    if (*got == 0) {
      finish_piece(piece, /*at_end=*/true);
      return;
    }
    if (piece.bytes.size() < wanted) continue;
    // Only the bytes read since the last look can hold a line feed: a long
    // line is searched once, not once per read.
    const std::size_t found = std::string_view(piece.bytes).substr(searched).rfind('\n');
    if (found != std::string_view::npos) {
      const std::size_t line_feed = searched + found;
      carried_.assign(piece.bytes, line_feed + 1);
      piece.bytes.resize(line_feed + 1);
      finish_piece(piece, /*at_end=*/false);
      return;
    }
    searched = piece.bytes.size();
    wanted += options_.piece_size;
  }
}

bool PieceReader::changed_since(const platform::File& file, const platform::FileStatus& opened,
                                std::uint64_t bytes_read) {
  // Only a regular file tells its size; a FIFO or a device is read as it
  // comes. The second look costs one call per file, at its end.
  if (!opened.regular_size) return false;
  return bytes_read != *opened.regular_size || file.status() != opened;
}

void PieceReader::finish_piece(FilePiece& piece, bool at_end) {
  bytes_read_ += piece.bytes.size();
  // Read to its end: the file is looked at again before it is closed.
  if (at_end && !piece.read_error) piece.changed = changed_since(open_, opened_, bytes_read_);
  if (!piece.read_error) {
    if (options_.check_utf8) {
      piece.utf8 = hasher_.update_checking_utf8(piece.bytes);
    } else {
      hasher_.update(piece.bytes);
    }
    if (at_end) piece.content_hash = hasher_.finish();
  }
  if (options_.check_utf8 && !piece.read_error) {
    // What the file is, if not UTF-8, is told from all of its bytes.
    windows_1252_.add(piece.bytes);
    if (!piece.utf8) {
      windows_1252_.add(carried_);
      if (!at_end) check_rest_as_windows_1252();
      piece.windows_1252 = windows_1252_.passes();
    }
    // A file that is not UTF-8 is not used: its later pieces are not read.
    at_end = at_end || !piece.utf8;
  }
  piece.last = at_end;
  if (at_end) {
    static_cast<void>(open_.close());  // read-only: nothing to lose
    carried_.clear();
  }
}

}  // namespace common::io

namespace common::io {

void PieceReader::check_rest_as_windows_1252() {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string chunk;
  while (!windows_1252_.ruled_out()) {
    chunk.clear();
    auto got = read_more(open_, chunk, kChunk);
    // A file that cannot be read to its end is not told to be anything.
    if (!got) {
      windows_1252_ = {};
      return;
    }
    if (*got == 0) return;
    windows_1252_.add(chunk);
  }
}

}  // namespace common::io
