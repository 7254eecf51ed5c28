// Taking one file through a converter in a test, as a run takes each file.
#pragma once

#include <filesystem>

#include "common/formats/driver.hpp"

namespace velmar::testing {

// Takes the file at `path` through `converter` as a run takes it, piece
// after piece, on this thread and without the lines the walk logs: the
// file's outcome.
common::formats::Result<> take_file(common::formats::Converter& converter,
                                    const std::filesystem::path& path);

}  // namespace velmar::testing
