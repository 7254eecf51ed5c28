/*
 * Reports broken properties, decodes UTF-8 and runs converters on real files in a temporary
 * directory. A helper that cannot do its own work mostly ends in fail too, so a broken environment
 * aborts like a broken property. The first call of scratch_directory creates the directory and
 * makes it current, so relative output names resolve there only from then on.
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/io/piece_reader.hpp"
#include "common/io/walker.hpp"
#include "common/platform/platform.hpp"

namespace velmar::fuzz {

// Both views are printed with explicit lengths, since they need not end in NUL. Printing still
// stops at a NUL byte inside them, so raw input belongs in printable first.
void fail(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "\nproperty broken: %.*s\n%.*s\n", static_cast<int>(property.size()),
               property.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, as \x5C, so an escape in a report cannot be confused with
    // the same characters in the input.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// `pos` must be below `bytes.size()`: the lead byte is read before any bounds check.
CodePoint decode_utf8(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t value;
  char32_t minimum;
  // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and F5 up would
  // exceed U+10FFFF. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (pos + length > bytes.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800, and ED A0 80
  // to the surrogate U+D800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const CodePoint decoded = decode_utf8(bytes, pos);
    // Must return here: a length of 0 would leave `pos` in place and loop forever.
    if (decoded.length == 0) return false;
    pos += decoded.length;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view bytes, std::string_view separator) {
  std::vector<std::string_view> pieces;
  // `separator` must not be empty, as it would be found at 0 each time without shortening `bytes`.
  for (std::size_t found; (found = bytes.find(separator)) != std::string_view::npos;) {
    pieces.push_back(bytes.substr(0, found));
    bytes.remove_prefix(found + separator.size());
  }
  // Pushed even when empty: "a\n" cut at "\n" gives "a" and "".
  pieces.push_back(bytes);
  return pieces;
}

namespace {

// libFuzzer ends the process with _Exit, so nothing here can remove the
// directory; scripts/fuzz.sh points TMPDIR at a directory of its own and
// removes that after each target.
std::filesystem::path make_scratch_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmar-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) fail("scratch directory", "mkdtemp failed");
  std::filesystem::current_path(pattern);
  return pattern;
}

}  // namespace

const std::filesystem::path& scratch_directory() {
  static const std::filesystem::path directory = make_scratch_directory();
  return directory;
}

void clear_scratch_directory() {
  // Only the entries go; the directory stays, being the working directory and the cached path.
  for (const auto& entry : std::filesystem::directory_iterator(scratch_directory())) {
    std::filesystem::remove_all(entry.path());
  }
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  // Once the file is open, a short write is no longer a refused name, so it aborts instead of
  // returning false.
  if (!written) fail("scratch file", "short write to " + path.string());
  return true;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("output file", "cannot read " + printable(path.string()));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

common::formats::Result<> take_file(common::formats::Converter& converter,
                                    const std::filesystem::path& path) {
  common::io::PieceReader reader(common::platform::system_platform(),
                                 converter.traits().read_options);
  common::io::FilePiece piece = reader.start(common::io::found_file_of(path));
  for (;;) {
    // An outcome may come before the last piece, and the rest of the file is then left unread.
    if (auto outcome = converter.take(piece)) return std::move(*outcome);
    if (piece.last) fail("a file's last piece gives its outcome", printable(path.string()));
    piece = reader.continue_file(std::move(piece.bytes));
  }
}

}  // namespace velmar::fuzz
