/*
 * Cuts a converter's log text into messages and sorts those messages into sections. Raw text goes
 * through `without_time_stamps` and `split_lines`, which `messages_of` chains. The resulting list
 * feeds `reading_order` and `cut_log`, which recognise lines by their opening words, so the stamps
 * must be gone by then.
 */
#include "converter_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/app/version.hpp"

namespace velmar::testing {

bool starts_with_time_stamp(std::string_view text) {
  static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  // The size test must come first: for a shorter text, `begin() + kTimeStampSize` would point past
  // its end.
  return text.size() >= kTimeStampSize &&
         std::regex_match(text.begin(), text.begin() + kTimeStampSize, stamp);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // Dropping `end + 1` bytes takes the LF along, so "a\n" gives one line and "a\n\nb" gives "a",
    // "" and "b".
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::vector<std::string> strip_time_stamps(std::string_view log) {
  std::vector<std::string> lines = split_lines(log);
  for (std::string& line : lines) {
    if (starts_with_time_stamp(line)) {
      line.erase(0, kTimeStampSize);
    } else {
      ADD_FAILURE() << "line without time stamp: " << line;
    }
  }
  return lines;
}

std::string without_time_stamps(std::string_view log) {
  std::string messages;
  while (!log.empty()) {
    if (starts_with_time_stamp(log)) log.remove_prefix(kTimeStampSize);
    const std::size_t end = log.find('\n');
    const std::size_t size = end == std::string_view::npos ? log.size() : end + 1;
    messages.append(log.substr(0, size));
    log.remove_prefix(size);
  }
  return messages;
}

std::vector<std::string> messages_of(std::string_view log) {
  return split_lines(without_time_stamps(log));
}

std::string banner(std::string_view tool) {
  return fmt::format("Starting Velmar {} converter (version {})", tool, common::PKG_VERSION);
}

std::string finished(std::size_t written, std::size_t warnings) {
  return fmt::format("#### Finished: import files written: {}, warnings: {}", written, warnings);
}

std::vector<std::string> reading_order(const std::vector<std::string>& messages) {
  std::vector<std::string> names;
  for (const auto& line : messages) {
    // "Reading file " is 13 bytes long; its closing space keeps "Reading files finished" from
    // matching.
    if (line.starts_with("Reading file ")) names.push_back(line.substr(13));
  }
  return names;
}

RunLog cut_log(const std::vector<std::string>& messages) {
  RunLog log;
  for (const std::string& line : messages) {
    // Once the tail holds a line, everything after it belongs there. The branches below test the
    // latest section first, so a line without a known opening stays in the section reached last:
    // after a "Writing to file " line it joins that output's block, not `writing` or `groups`.
    if (!log.tail.empty() || line.starts_with("Reading files finished")) {
      log.tail.push_back(line);
      if (line.starts_with("#### Finished: ")) {
        log.finished.push_back(line);
      } else if (line.starts_with("Writing to file ")) {
        log.outputs.push_back({line});
      } else if (!log.outputs.empty()) {
        log.outputs.back().push_back(line);
      } else if (line.starts_with("#### Writing") || !log.writing.empty()) {
        log.writing.push_back(line);
      } else if (line.starts_with("    Group ") || !log.groups.empty()) {
        log.groups.push_back(line);
      } else {
        log.totals.push_back(line);
      }
    } else if (line.starts_with("Reading file ") || line.starts_with("Skipping file ")) {
      log.files.push_back({line});
    } else if (!log.files.empty()) {
      log.files.back().push_back(line);
    } else {
      log.head.push_back(line);
    }
  }
  return log;
}

}  // namespace velmar::testing
