// Helpers shared by the fuzz targets: the report of a broken property, a
// UTF-8 decoder written apart from the library's (so the targets check the
// library against a second reading of the rules), a scratch directory for
// the targets that go through real files, and the reading of one such file
// by a converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/driver.hpp"
#include "common/formats/format_error.hpp"

namespace velmar::fuzz {

// Prints the broken property with `detail` and aborts, so libFuzzer keeps the input.
[[noreturn]] void fail(std::string_view property, std::string_view detail = {});

// `bytes` with every byte outside printable ASCII written as \xHH, for reports.
std::string printable(std::string_view bytes);

// One decoded UTF-8 sequence: its code point and length; `length` is 0 when
// the bytes at that position are not a well-formed sequence (overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences are not).
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};
CodePoint decode_utf8(std::string_view bytes, std::size_t pos);
bool is_valid_utf8(std::string_view bytes);

// `bytes` cut at every occurrence of `separator`: one piece more than there are separators.
std::vector<std::string_view> split(std::string_view bytes, std::string_view separator);

// A fresh directory below TMPDIR, made the working directory on first use.
const std::filesystem::path& scratch_directory();
// Removes everything in the scratch directory.
void clear_scratch_directory();

// False when the file cannot be written (a name the file system refuses).
bool write_file(const std::filesystem::path& path, std::string_view bytes);
// The file's bytes; fails the run when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Takes the file at `path` through `converter` as a run takes it, piece
// after piece, on this thread and through the system's platform: the file's
// outcome.
common::formats::Result<> take_file(common::formats::Converter& converter,
                                    const std::filesystem::path& path);

}  // namespace velmar::fuzz
