/*
 * Formats LODAS records and sections as field lists in braces, passing each field through
 * GoogleTest's `PrintToString`, which quotes strings and prints containers element by element.
 */
#include "lodas_print.hpp"

#include <gtest/gtest.h>

namespace common::formats::datev_lodas {

void PrintTo(const Satzbeschreibung& record, std::ostream* out) {
  *out << "{" << ::testing::PrintToString(record.record_key) << ", "
       << ::testing::PrintToString(record.comments) << ", " << ::testing::PrintToString(record.line)
       << "}";
}
// The leading type name tells this section from a `RecordDescriptions` in a failure message.
void PrintTo(const Raw& section, std::ostream* out) {
  *out << "Raw{" << ::testing::PrintToString(section.name) << ", "
       << ::testing::PrintToString(section.content) << "}";
}
void PrintTo(const RecordDescriptions& section, std::ostream* out) {
  *out << "RecordDescriptions{" << ::testing::PrintToString(section.name) << ", "
       << ::testing::PrintToString(section.records) << "}";
}

}  // namespace common::formats::datev_lodas
