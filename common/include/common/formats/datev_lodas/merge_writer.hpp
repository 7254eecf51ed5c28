// How the files of one LODAS group become one merged file.
//
// The layout is the first file's: its "Allgemein" sections as they are,
// each of its "Satzbeschreibung" headers with the record descriptions of all
// files, without duplicate record numbers and sorted by `record_sort_key`
// (under one header before its first data section, or at the end, when it
// has none but other files bring descriptions),
// and every other section (the data sections "Stammdaten", "Hinweisdaten",
// "Bewegungsdaten" and any other name) of all files: the contents of all
// sections of one name once each, in reading order, under one header of
// that name. Only section headers and record-description lines are written
// anew, with CR LF; every other byte is the input's.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "common/formats/datev_lodas/sections.hpp"
#include "common/io/output_file.hpp"
#include "common/platform/io_error.hpp"

namespace common::formats::datev_lodas {

// The record descriptions of all "Satzbeschreibung" sections of `files`, as
// pointers into them: in file order, each `record_key` kept only the first
// time it occurs, then sorted stably by `record_sort_key`.
std::vector<const Satzbeschreibung*> merged_records(std::span<const ParsedFile> files);

// Writes the merged file of `files` (a group's files in reading order) to
// `output`; returns the movement-data records written.
std::expected<std::size_t, IoError> write_merged(io::OutputFile& output,
                                                 std::span<const ParsedFile> files);

}  // namespace common::formats::datev_lodas
