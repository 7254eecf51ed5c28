// The diagnostic form of FormatError on arbitrary texts. For every variant
// that carries a text, and for an IoError whose message is the text:
//   - the diagnostic form is valid UTF-8 and holds no raw control character
//     (C0, DEL, C1), whatever bytes the text has;
//   - a text payload appears as the variant's name and the text in quotes,
//     and undoing the escapes gives the text back (ill-formed bytes aside,
//     which become U+FFFD);
//   - the display text carries the payload unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/formats/format_error.hpp"
#include "fuzz_support.hpp"

namespace {

using common::IoError;
using common::formats::FormatError;
using velmar::fuzz::CodePoint;
using velmar::fuzz::decode_utf8;
using velmar::fuzz::fail;
using velmar::fuzz::printable;

// Steps by whole sequences and tests code points rather than bytes, because a C1 control takes two
// bytes in UTF-8: C2 85 decodes to 0x85 and is caught, while a byte 85 inside another character is
// not mistaken for one. A length of 0 ends the run in fail, so the loop cannot stand still.
void check_well_formed(std::string_view debug) {
  for (std::size_t pos = 0; pos < debug.size();) {
    const CodePoint decoded = decode_utf8(debug, pos);
    if (decoded.length == 0) fail("diagnostic form is valid UTF-8", printable(debug));
    if (decoded.value < 0x20 || (decoded.value >= 0x7F && decoded.value <= 0x9F)) {
      fail("diagnostic form holds no raw control character", printable(debug));
    }
    pos += decoded.length;
  }
}

// The text between the quotes with its escapes undone.
std::string unescape(std::string_view quoted, std::string_view debug) {
  std::string text;
  for (std::size_t pos = 0; pos < quoted.size(); ++pos) {
    const char c = quoted[pos];
    // The caller has cut off the outer quotes, so a bare quote here would have closed the literal
    // early.
    if (c == '"') fail("quotes inside the payload are escaped", printable(debug));
    if (c != '\\') {
      text += c;
      continue;
    }
    // Moves on to the character after the backslash; a backslash at the very end has none, and the
    // switch would read past the view.
    if (++pos == quoted.size()) fail("escape complete", printable(debug));
    switch (quoted[pos]) {
      case '\\':
        text += '\\';
        break;
      case '"':
        text += '"';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      // Appends a NUL byte, which counts in the string's length and so in the comparison with the
      // input.
      case '0':
        text += '\0';
        break;
      case 'u': {
        // pos stands on the u. For u{85} the brace is found at pos + 4, so the digits start at pos
        // + 2 and number close - pos - 2 = 2.
        const std::size_t close = quoted.find('}', pos);
        if (quoted.substr(pos, 2) != "u{" || close == std::string_view::npos) {
          fail("\\u escape well-formed", printable(debug));
        }
        const char32_t code_point =
            std::stoul(std::string(quoted.substr(pos + 2, close - pos - 2)), nullptr, 16);
        // Encoded back to UTF-8 because the result is compared with the input's bytes: 0x85 is
        // below 0x800 and gives 0xC0 | 2 and 0x80 | 5, the bytes C2 85.
        std::string encoded;
        if (code_point < 0x80) {
          encoded += static_cast<char>(code_point);
        } else if (code_point < 0x800) {
          encoded += static_cast<char>(0xC0 | (code_point >> 6));
          encoded += static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
          encoded += static_cast<char>(0xE0 | (code_point >> 12));
          encoded += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
          encoded += static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
          encoded += static_cast<char>(0xF0 | (code_point >> 18));
          encoded += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
          encoded += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
          encoded += static_cast<char>(0x80 | (code_point & 0x3F));
        }
        text += encoded;
        // Leaves pos on the closing brace; the loop's ++pos then steps past it.
        pos = close;
        break;
      }
      default:
        fail("only known escapes", printable(debug));
    }
  }
  return text;
}

// `text` without its ill-formed bytes and without U+FFFD, which stands for them.
std::string without_replacements(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint decoded = decode_utf8(text, pos);
    // Skipping a single byte makes the result independent of how many U+FFFD stand for a run of
    // bad bytes: the bytes a, FF, b and the text a, U+FFFD, b both come out as ab.
    if (decoded.length == 0) {
      ++pos;
      continue;
    }
    // A U+FFFD the input itself held is dropped too, as it cannot be told from one put in for a
    // bad byte.
    if (decoded.value != 0xFFFD) out.append(text.substr(pos, decoded.length));
    pos += decoded.length;
  }
  return out;
}

void check_text_variant(const FormatError& error, std::string_view name, std::string_view text,
                        const std::string& display) {
  const std::string debug = error.debug();
  check_well_formed(debug);
  const std::string head = std::string(name) + "(\"";
  // The size test keeps both ends from sharing one quote: InvalidLine(") has the right start and
  // end, but its 14 characters are fewer than 13 + 2, and the length taken below would wrap
  // around.
  if (!debug.starts_with(head) || !debug.ends_with("\")") || debug.size() < head.size() + 2) {
    fail("diagnostic form is the name and the quoted text", printable(debug));
  }
  const std::string unquoted =
      unescape(std::string_view(debug).substr(head.size(), debug.size() - head.size() - 2), debug);
  const bool text_is_valid = velmar::fuzz::is_valid_utf8(text);
  // Valid text has to come back exactly. Ill-formed bytes cannot be recovered from U+FFFD, so then
  // the rest of both sides is compared.
  if (text_is_valid ? unquoted != text
                    : without_replacements(unquoted) != without_replacements(text)) {
    fail("escapes undone give the text back", printable(text) + " -> " + printable(debug));
  }
  // Compared byte for byte even when the text is not UTF-8: the display form is not held to
  // check_well_formed here.
  if (error.display() != display) {
    fail("display text carries the payload unchanged", printable(error.display()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_text_variant(FormatError::invalid_line(text), "InvalidLine", text,
                     "Line is not valid: " + text);
  check_text_variant(FormatError::invalid_filename(text), "InvalidFilename", text,
                     "File name is not valid: " + text);
  // The expected display comes from an error with an empty text, so this checks that the display
  // does not vary with the payload.
  check_text_variant(FormatError::invalid_header(text), "InvalidHeader", text,
                     FormatError::invalid_header("").display());
  check_text_variant(FormatError::section_not_found(text), "SectionNotFound", text,
                     "Section " + text + " not found");
  // Both sides form one payload, joined by " instead of ", and the diagnostic form quotes them
  // together.
  check_text_variant(
      FormatError::settings_differ(text, text), "SettingsDiffer", text + " instead of " + text,
      "Settings differ from the first file of this group: " + text + " instead of " + text);
  check_text_variant(FormatError::output_name_too_long(text), "OutputNameTooLong", text,
                     "The import file's name would be too long: " + text);
  check_text_variant(FormatError::duplicate_file(text), "DuplicateFile", text,
                     "Same contents as " + text + ", read earlier");
  // Only well-formedness is checked from here on, as these forms are not compared with an expected
  // text. For this variant the display has to pass too, even when the input is not UTF-8.
  check_well_formed(FormatError::descriptions_differ(text, text).debug());
  check_well_formed(FormatError::descriptions_differ(text, text).display());
  check_well_formed(
      FormatError::io_error(IoError::with_message(IoError::Kind::InvalidData, text)).debug());
  check_well_formed(FormatError::io_error(IoError::custom(IoError::Kind::Other, text)).debug());
  return 0;
}
