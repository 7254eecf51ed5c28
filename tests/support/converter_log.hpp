// Reading a converter's log in tests: its time stamps, its banner, the file
// names in reading order, and the log cut into the parts whose order is
// fixed and the blocks whose order follows the directory listing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::testing {

// Every log line starts with "YYYY-MM-DD HH:MM:SS ", this many bytes.
inline constexpr std::size_t kTimeStampSize = 20;

// Whether `text` starts with a well-formed time stamp.
bool starts_with_time_stamp(std::string_view text);

// `text` cut at each LF; a last line without LF counts too.
std::vector<std::string> split_lines(std::string_view text);

// Strips the time stamp from each line of `log`, failing the test for a line
// without a well-formed one.
std::vector<std::string> strip_time_stamps(std::string_view log);

// `log` with the time stamp removed wherever a line starts with one, every
// other byte kept: a message with a line break continues on lines without
// a stamp.
std::string without_time_stamps(std::string_view log);

// The lines of `without_time_stamps(log)`.
std::vector<std::string> messages_of(std::string_view log);

// The first line a converter logs, for `tool` ("Agenda", "LODAS", ...).
std::string banner(std::string_view tool);

// The last line of a run that ended with status 0, for `written` import
// files and `warnings` Warn lines.
std::string finished(std::size_t written, std::size_t warnings);

// The line after "Invalid data in file" for a file that reads as
// Windows-1252 text.
inline constexpr std::string_view kWindows1252Hint =
    "    The file looks like Windows-1252 text, as Excel saves \"CSV (Trennzeichen-getrennt)\"; "
    "save it as \"CSV UTF-8 (durch Trennzeichen getrennt)\" and run again";

// The names after "Reading file ", in the order the run read them.
std::vector<std::string> reading_order(const std::vector<std::string>& messages);

// A run's messages cut in order: `head`, `files` and `tail` follow each other
// and hold every message. Within the tail, `totals`, `groups`, `writing` and
// `outputs` follow each other and hold every message of the tail; a test of
// several groups asserts these, as the order of the groups and outputs is
// not fixed. The "#### Finished" line of a run that went through is in
// `finished` alone.
struct RunLog {
  std::vector<std::string> head;  // before the first file: banner and heading
  // "Reading file ..." and the lines up to the next; a file left out and
  // named ("Skipping file ...") is a block of its own
  std::vector<std::vector<std::string>> files;
  std::vector<std::string> tail;     // from "Reading files finished" on
  std::vector<std::string> totals;   // "Reading files finished" to before the first group
  std::vector<std::string> groups;   // from the first "    Group " to "#### Writing"
  std::vector<std::string> writing;  // "#### Writing files:" and a lone message
  std::vector<std::vector<std::string>> outputs;  // "Writing to file ..." and its detail lines
  std::vector<std::string> finished;  // the "#### Finished: ..." line, if the run logged it
};

RunLog cut_log(const std::vector<std::string>& messages);

}  // namespace velmar::testing
