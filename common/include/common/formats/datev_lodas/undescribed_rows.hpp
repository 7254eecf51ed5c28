// The rows of a LODAS file that its own "[Satzbeschreibung]" does not
// describe. LODAS cannot read such a row; it would refuse it at the import,
// after the clerk has sent the file, so the rows are named while merging.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/formats/datev_lodas/descriptions.hpp"
#include "common/formats/datev_lodas/sections.hpp"

namespace common::formats::datev_lodas {

struct UndescribedRows {
  // The first rows, in file order: views of the file's bytes, without their
  // line ends.
  std::vector<std::string_view> named;
  // The number of those after them.
  std::size_t more = 0;
  // The file's movement-data records: the lines that an LF ends in its
  // sections named exactly "Bewegungsdaten". Counted in this pass, which
  // looks at every row anyway, rather than in a pass of their own.
  std::size_t entries = 0;
};

// The rows of `file`'s sections named exactly "Stammdaten" and
// "Bewegungsdaten" whose record key, the text before `separator` (the whole
// line without one), is none of `described`; at most `max_named` of them
// named. Blank lines and lines that start with `comment_mark` are no rows.
UndescribedRows undescribed_rows(const ParsedFile& file, const FileDescriptions& described,
                                 std::string_view separator, std::string_view comment_mark,
                                 std::size_t max_named);

}  // namespace common::formats::datev_lodas
