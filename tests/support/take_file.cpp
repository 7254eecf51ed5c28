/*
 * Drives one file through a converter: the reader hands out pieces, and the first outcome the
 * converter gives ends the loop.
 */
#include "take_file.hpp"

#include <gtest/gtest.h>

#include "common/io/piece_reader.hpp"

namespace velmar::testing {

common::formats::Result<> take_file(common::formats::Converter& converter,
                                    const std::filesystem::path& path) {
  common::io::PieceReader reader(common::platform::system_platform(),
                                 converter.traits().read_options);
  common::io::FilePiece piece = reader.start(common::io::found_file_of(path));
  for (;;) {
    if (auto outcome = converter.take(piece)) return std::move(*outcome);
    // Checked after the take, so the last piece can still give the outcome.
    if (piece.last) {
      ADD_FAILURE() << "the last piece of " << path << " gave no outcome";
      return {};
    }
    piece = reader.continue_file(std::move(piece.bytes));
  }
}

}  // namespace velmar::testing
