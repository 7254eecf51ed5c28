// The Agenda converter's reading and write_files on an arbitrary file name
// and contents: the input is the name, a NUL byte, and the contents (the name
// alone when there is no NUL). The file is written under that name, taken
// through the converter piece by piece as a run takes it, and the group
// written out by write_files.
//
// Properties: a name without period or client number gives its error and
// adds nothing; contents that are not UTF-8 add nothing; otherwise the
// group holds exactly the file's data lines, in file order, byte for byte
// (less the LF, CR LF or lone CR that ends each, and the first one less a
// byte-order mark that starts the file), with the file's last title line;
// and the import
// file is that title line and those lines, each followed by CR LF. Which
// line is a data or title line is AgendaLine::classify's call, checked on
// its own by agenda_classify_fuzzer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/agenda/converter.hpp"
#include "common/formats/agenda/patterns.hpp"
#include "common/formats/output_names.hpp"
#include "common/platform/platform.hpp"
#include "fuzz_support.hpp"

namespace {

using common::formats::agenda::Agenda;
using common::formats::agenda::AgendaLine;
using common::formats::agenda::DataLines;
using velmar::fuzz::fail;
using velmar::fuzz::printable;

struct ExpectedGroup {
  std::optional<std::string> title_line;
  std::vector<std::string> lines;
  bool created = false;
};

// A byte-order mark at the start is taken off. An LF, a CR LF and a CR that
// no LF follows each end a line, in any mix; what follows the last of them
// is a line when it is not empty.
ExpectedGroup expected_group(std::string_view contents) {
  ExpectedGroup group;
  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
  while (!contents.empty()) {
    const std::size_t end = contents.find_first_of("\r\n");
    const std::string_view line = contents.substr(0, end);
    std::size_t next = end == std::string_view::npos ? contents.size() : end + 1;
    if (end != std::string_view::npos && contents[end] == '\r' && next < contents.size() &&
        contents[next] == '\n') {
      ++next;
    }
    contents.remove_prefix(next);
    const auto kind = AgendaLine::classify(line);
    if (!kind) continue;
    group.created = true;
    if (*kind == AgendaLine::Kind::Line) {
      group.lines.emplace_back(line);
    } else {
      group.title_line = std::string(line);
    }
  }
  return group;
}

// The one place that reads a group's list of lines: its extents, joined,
// are each line followed by CR LF, as many as it counts.
std::vector<std::string> lines_of(const DataLines& lines) {
  std::string stored;
  for (const std::string_view extent : lines.extents())
    stored.append(extent);
  std::vector<std::string> copies;
  for (std::string_view rest = stored; !rest.empty();) {
    const std::size_t line_feed = rest.find('\n');
    if (line_feed == std::string_view::npos || line_feed == 0 || rest[line_feed - 1] != '\r') {
      fail("every stored line is followed by CR LF", printable(stored));
    }
    copies.emplace_back(rest.substr(0, line_feed - 1));
    rest.remove_prefix(line_feed + 1);
  }
  if (copies.size() != lines.entry_count()) fail("a group counts its stored lines");
  return copies;
}

void check(std::string_view name, std::string_view contents) {
  const std::filesystem::path input = velmar::fuzz::scratch_directory() / "input" / name;
  std::filesystem::create_directory(input.parent_path());
  if (!velmar::fuzz::write_file(input, contents)) return;  // a name no file can have

  Agenda agenda;
  const auto parsed = velmar::fuzz::take_file(agenda, input);
  const auto key = common::formats::agenda::parse_file_name(name);
  if (!key) {
    if (parsed || parsed.error().kind() != key.error().kind() || !agenda.group_map().empty()) {
      fail("a name without period or client is rejected with its error", printable(name));
    }
    return;
  }
  // A name long enough that its import file's name would outgrow the file
  // system is refused, and makes no group.
  if (!parsed && parsed.error().kind() == common::formats::FormatError::Kind::OutputNameTooLong) {
    if (!agenda.group_map().empty()) fail("a refused file adds no group", printable(name));
    return;
  }
  if (!parsed) fail("a file with period and client is accepted", printable(name));
  const ExpectedGroup expected =
      velmar::fuzz::is_valid_utf8(contents) ? expected_group(contents) : ExpectedGroup{};
  if (!expected.created) {
    if (!agenda.group_map().empty()) fail("a file without data or title line adds no group");
    return;
  }
  if (agenda.group_map().size() != 1) fail("one file makes one group");
  const auto& [header, group] = *agenda.group_map().begin();
  if (header.mandantennummer != key->mandantennummer ||
      header.abrechnungszeitraum != key->abrechnungszeitraum ||
      header.title_line != expected.title_line) {
    fail("the group's key is the name's and its title the file's last", printable(name));
  }
  if (lines_of(group.lines) != expected.lines) {
    fail("the group holds the file's data lines in order, byte for byte", printable(contents));
  }

  // A file taken alone sets no extension: the output takes the default.
  const std::string output_name = common::formats::agenda_output_name(
      header.mandantennummer, header.abrechnungszeitraum, agenda.traits().default_extension);
  if (output_name.size() > 255) return;  // longer than any file name can be
  if (!agenda.write_files(common::platform::system_platform())) {
    fail("write_files succeeds", printable(output_name));
  }
  std::string written;
  if (expected.title_line) written += *expected.title_line + "\r\n";
  for (const auto& line : expected.lines)
    written += line + "\r\n";
  if (velmar::fuzz::read_file(velmar::fuzz::scratch_directory() / output_name) != written) {
    fail("the import file is the title and the data lines, each ended by CR LF",
         printable(contents));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const std::string_view name = bytes.substr(0, nul);
  const std::string_view contents =
      nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos) {
    check(name, contents);
    velmar::fuzz::clear_scratch_directory();
  }
  return 0;
}
