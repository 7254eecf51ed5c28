// Module `common::formats::agenda`: the Agenda converter.
//
// Reads absence-data exports ("Fehlzeiten_048274_11_2023.csv": client number
// and period in the name), keeps their data lines grouped by Mandantennummer
// and Abrechnungszeitraum together with the first file's title line, and
// writes one import file per group for the payroll system Agenda. Data lines
// are carried byte for byte; only their line ends become CR LF.
//
// A converter is used from one thread; the line patterns it shares are built
// once per process and safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_arena.hpp"
#include "common/formats/converter.hpp"
#include "common/formats/format_error.hpp"

namespace common::formats::agenda {

inline constexpr std::string_view kLogTarget = "common::formats::agenda";

// The grouping key. Equality and hash cover `mandantennummer` and
// `abrechnungszeitraum` only: the title line travels with the key.
struct EntryHeader {
  std::string mandantennummer;
  std::string abrechnungszeitraum;
  std::optional<std::string> title_line;

  bool operator==(const EntryHeader& other) const {
    return mandantennummer == other.mandantennummer &&
           abrechnungszeitraum == other.abrechnungszeitraum;
  }
  void hash_into(SipHasher& hasher) const {
    hasher.write(mandantennummer);
    hasher.write(abrechnungszeitraum);
  }
  // "Mandantennummer: 048274; Abrechnungszeitraum: 11_2023"
  std::string display() const;
};

// One classified input line, owning a copy of the whole line.
class AgendaLine {
 public:
  enum class Kind { Line, TitleLine };

  // A data line, else a title line, else `InvalidLine` with the line.
  // `line` must be valid UTF-8.
  static Result<AgendaLine> parse(std::string_view line);
  // What `parse` would make of `line`, without copying it: nothing for a
  // line that is neither. `line` must be valid UTF-8.
  static std::optional<Kind> classify(std::string_view line);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  AgendaLine(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The data lines of one group as its import file holds them: each line
// followed by CR LF, in a few pieces (extents) of the converter's arena; the
// lines of one file mostly make one extent. Writing a group is writing its
// extents as they are.
class DataLines {
 public:
  // Appends `stored`, which holds `lines` lines each followed by CR LF; it
  // extends the last extent when it follows it directly in memory.
  void append(std::string_view stored, std::size_t lines);
  // Appends every line of `other`.
  void append(const DataLines& other);
  void clear();

  // The number of lines.
  std::size_t entry_count() const { return entry_count_; }
  bool empty() const { return entry_count_ == 0; }
  std::span<const std::string_view> extents() const { return extents_; }

 private:
  std::vector<std::string_view> extents_;
  std::size_t entry_count_ = 0;
};

// The converter: its group map holds the data lines of each group, in
// reading order, stored in the converter's own arena. Neither copyable nor
// movable: the groups refer to that arena, and the arena to its pool.
class Agenda : public FormatConverter<Agenda, EntryHeader, std::string_view, DataLines> {
 public:
  static constexpr std::string_view kLogTarget = agenda::kLogTarget;
  static constexpr std::array<std::string_view, 1> file_extensions{".csv"};
  static constexpr std::string_view default_extension = "txt";

  // Files whose name has a period and a client number are read, in pieces
  // of a few MiB when large, each checked for UTF-8.
  ReadOptions read_options();

  // Takes one export file (or one piece of it), and once the file is
  // complete appends its data lines to its group. A byte-order mark at the
  // start of the file is not part of its first line. Once the file is
  // complete, every line that is neither a data nor a title line, and not
  // blank, is named in a warning (the first ten; a count of the rest), before
  // "Found". Fails with
  // `AbrechnungszeitraumNotFound` or `MandantennummerNotFound` for a name
  // without period or client number (the file is then not read), and with
  // `IoError` when the file cannot be read; a file that is not UTF-8 is
  // skipped with a warning and counts as accepted. A file adds all of its
  // lines or none.
  Result<> parse(const InputFile& file);

  // A data line stands for its lines (always 1).
  static std::size_t count_entries(std::string_view line) { return count_text_entries(line); }

  // "Fehlzeiten_Zusammenfassung_048274_11_2023.csv"
  static std::string output_file_name(const EntryHeader& header, std::string_view extension);

  // The title line, if any, then every data line, each ended by CR LF.
  std::expected<std::size_t, IoError> write_group(OutputFile& output, const EntryHeader& header,
                                                  const DataLines& lines) const;

 private:
  // At most this many dropped lines of a file are named in the log; the
  // rest are counted.
  static constexpr std::size_t kMaxSkippedLineWarnings = 10;

  // A dropped line: its number in the file and its diagnostic form.
  struct SkippedLine {
    std::size_t number;
    std::string quoted;
  };

  // What the file being parsed has given so far; it reaches its group, and
  // its warnings the log, only once the file is complete: a later piece can
  // still reject the whole file.
  struct OpenFile {
    EntryHeader header;
    ByteArena::Mark mark;  // the arena before the file's lines
    DataLines lines{};
    bool has_entry = false;              // a data or title line was seen
    std::size_t line_count = 0;          // lines of the file in the pieces so far
    std::vector<SkippedLine> skipped{};  // the first dropped lines that are not blank
    std::size_t skipped_unnamed = 0;     // and the number of those after them
  };

  void append_lines(std::string_view text);
  void note_skipped_line(std::string_view line, std::size_t number);
  void discard_open_file();
  void close_open_file();

  BlockPool block_pool_;
  ByteArena arena_{&block_pool_};
  OpenFile open_file_;
};

// The period and client number a file name carries, if any.
struct FileNameKey {
  std::string mandantennummer;
  std::string abrechnungszeitraum;
};
Result<FileNameKey> parse_file_name(std::string_view file_name);

}  // namespace common::formats::agenda
