/*
 * Builds the names of output files and recognises them again by `kSummaryWord`, which both name
 * builders put in.
 */
#include "common/formats/output_names.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"

namespace common::formats {

bool is_output_name(std::string_view file_name) {
  const auto same_letter = [](char a, char b) {
    return text::ascii_lower(a) == text::ascii_lower(b);
  };
  // A search without a match returns an empty range, so a non-empty one means the word stands
  // somewhere in the name, in upper or lower case.
  return !std::ranges::search(file_name, kSummaryWord, same_letter).empty();
}

bool summary_word_in_other_letters(std::string_view file_name) {
  // One exact occurrence is enough for false, even if the word also appears in other letters.
  return is_output_name(file_name) && file_name.find(kSummaryWord) == std::string_view::npos;
}

std::string agenda_output_name(std::string_view mandantennummer,
                               std::string_view abrechnungszeitraum, std::string_view extension) {
  return fmt::format("Fehlzeiten_{}_{}_{}.{}", kSummaryWord, mandantennummer, abrechnungszeitraum,
                     extension);
}

std::string lodas_output_name(std::string_view beraternummer, std::string_view mandantennummer,
                              std::string_view extension) {
  return fmt::format("{}_{}_{}.{}", kSummaryWord, beraternummer, mandantennummer, extension);
}

// The result has no dot, as the name builders expect: "a.b.csv" gives "csv", "a." an empty string,
// and ".csv" or "a" nothing.
std::optional<std::string> extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

// Replaces the last extension or adds one: "a.csv" and "a" both give "a.tmp".
std::string temporary_output_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  return std::string(stem) + ".tmp";
}

}  // namespace common::formats
