// Module `common::formats`: what every converter is, and the driver that
// runs it in both directions.
//
// A converter is a format (the Agenda exports, the LODAS files) over one
// driver, written once for every format in driver.cpp:
//   - `read_files`: walks the working directory, reads the selected files a
//     few ahead on a second thread and takes each through one transaction
//     (`take`), logging each rejected file and the statistics at the end;
//   - `write_files`: writes one output file per group, each replacing its
//     name only once complete.
//
// The driver owns what is the same for every file: the storage mark and the
// rollback of a file that fails, read errors, the UTF-8 check, copies, the
// rejection messages, the "Found" line and the warnings around it, the
// extension the outputs take, the groups as the run knows them (`GroupId`:
// their display, output name and entry count) and the moment a file joins
// its group. A format decides only what is its own, in four calls per file
// and one per group:
//   `begin_file(file)`    the key its name gives, or why the file is refused;
//   `take_piece(piece)`   each piece of the file in order (one for a file
//                         read whole);
//   `finish_file()`       the checks of the whole file: the group it would
//                         join, its entries and what the log says of its
//                         lines (`FileOutcome`);
//   `commit_file(group)`  the file joins the group the driver accepted it
//                         into (after its "Found" line); a new group's number
//                         is the count of groups before it;
//   `write_group(group, output)` the output of one group.
// A format hands every record of the open file to `records()` as it keeps it
// and keeps only those it says to merge; the driver refuses a file none of
// whose records is new, and names the records read earlier.
// A file the driver refuses after `finish_file` (a copy, a name too long,
// every record read earlier) is dropped at the next `begin_file`; a format stores a file's bytes
// only in `storage()`, whose part of a refused file the driver gives back.
//
// Converters are used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_arena.hpp"
#include "common/content_hash.hpp"
#include "common/formats/copies.hpp"
#include "common/formats/format_error.hpp"
#include "common/formats/records.hpp"
#include "common/io/output_file.hpp"
#include "common/io/piece_reader.hpp"
#include "common/io/walker.hpp"
#include "common/platform/platform.hpp"
#include "common/siphash.hpp"

namespace common::formats {

inline constexpr std::string_view kFormatsTarget = "common::formats";

// The warning the driver logs for a rejected file.
std::string rejection_message(const FormatError& error);

// A group as the driver and its format both know it: the index of its
// creation in the run, 0 for the first.
using GroupId = std::uint32_t;

// A group that a file would create.
struct NewGroup {
  // The key's display text, for the statistics.
  std::string display;
  // The name of the group's output without its extension, up to its dot
  // ("Fehlzeiten_Zusammenfassung_048274_11_2023."): the extension the
  // outputs take is known only once every file is read.
  std::string output_stem;
  // The key as numbers, as the format compares them: each number without
  // its leading zeros, the rest of the key as it is ("48274;11_2023"). Two
  // groups with the same such key are one key written with other leading
  // zeros, perhaps one client exported by two programs; the statistics name
  // them, and nothing of them is merged. Empty: compared with no group.
  std::string numbers_key{};
};

// What a whole file gave, once read.
struct FileOutcome {
  // The entries the "Found" line names; nothing when the file adds nothing
  // (no "Found" line; it still counts as accepted).
  std::optional<std::size_t> entries;
  // The group the file joins, for a file with entries: one the run knows,
  // or, with `new_group`, a new one, which the driver numbers next.
  GroupId group = 0;
  std::optional<NewGroup> new_group;
  // What the log says of the file's lines: before its "Found" line, and
  // after it (what its group makes of them). A file refused after all gets
  // none of them.
  std::vector<std::string> warnings;
  std::vector<std::string> warnings_after_found;
  // Whether the file brings its group something besides its records (a
  // record description the group lacks): such a file is taken even when
  // every record of it was read earlier.
  bool adds_besides_records = false;
};

// What a format is, beyond its four calls: fixed for the format.
struct FormatTraits {
  // The module path its messages carry.
  std::string_view log_target;
  // The accepted file-name endings, each with its dot.
  std::span<const std::string_view> file_extensions;
  // The outputs' extension when no file was accepted.
  std::string_view default_extension;
  // How its files are read; the driver adds its block pool.
  io::ReadOptions read_options;
  // Whether a failed read is named in a line of the format's own too, before
  // the driver's warning.
  bool names_read_errors = false;
};

class Converter {
 public:
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  virtual ~Converter() = default;

  // Walks the working directory of `platform`, takes every selected file
  // through `take`, logs a warning for each rejected one, for each folder
  // and entry the walk could not look into, and the statistics at the end.
  // Fails when the working directory cannot be determined, opened or listed,
  // and when the system has no file handle left for the walk.
  Result<> read_files(platform::Platform& platform);

  // Writes one output file per group into the working directory, each
  // replacing a file or link of its name only once it is complete. Stops
  // with `IoError` at the first output that cannot be written; the outputs
  // of the groups before it stay. Writes nothing, failing with `IoError`
  // that names both, when two outputs' names would be one file in the
  // working directory (names that differ in letter case only, where it
  // ignores case). Returns how many output files it wrote.
  Result<std::size_t> write_files(platform::Platform& platform) const;

  // Takes `piece`, the next piece of the file being read or the first piece
  // of the next file, through the file's transaction: its bytes join its
  // group, all of them or none. Returns nothing while the file goes on, then
  // once the file's outcome: accepted (a file that is not UTF-8 is accepted,
  // adds nothing and is named in the log), or the error that rejects it
  // (see `rejection_message`). After a rejection, the file's later pieces
  // are passed over. `read_files` reads each file through this.
  std::optional<Result<>> take(io::FilePiece& piece);

  // The extension of the last file accepted by the last `read_files`.
  const std::optional<std::string>& file_extension() const { return file_extension_; }

  const FormatTraits& traits() const { return traits_; }

 protected:
  explicit Converter(FormatTraits traits) : traits_(traits) {}

  // --- What a format decides (see the top of this header) ---
  virtual Result<> begin_file(const io::FoundFile& file) = 0;
  virtual Result<> take_piece(io::FilePiece& piece) = 0;
  virtual Result<FileOutcome> finish_file() = 0;
  virtual void commit_file(GroupId group) = 0;
  // Writes the output of `group`; returns the number of entries written.
  virtual std::expected<std::size_t, IoError> write_group(GroupId group,
                                                          io::OutputFile& output) const = 0;

  // Where a format stores what it keeps of the files it takes.
  Storage& storage() { return storage_; }
  // The records the groups took, which a format asks about each record of
  // the open file as it keeps it: a record read earlier is not merged again.
  Records& records() { return records_; }

 private:
  // Where the file being taken stands.
  enum class FileState { None, Open, Rejected };
  // A group as the run knows it.
  struct GroupRecord {
    std::string display;
    std::string output_stem;
    std::string numbers_key;
    std::size_t entries = 0;
  };

  std::optional<Result<>> take_open(io::FilePiece& piece);
  Result<> close_file(std::string_view extension, ContentHash content_hash);
  Result<> reject(FormatError error);
  std::string shown_path(const std::filesystem::path& path) const;
  // Gives back what the open file added; the file is then in state `next`.
  void roll_back_file(FileState next);
  // Names a folder or entry the walk passed over; fails for one that ends it.
  static Result<> pass_over(const io::Unreadable& unreadable);
  // The groups in the order the statistics list them and the outputs are
  // written: not that of their creation, but one that differs from process
  // to process, as a map with random hash keys would give.
  std::vector<GroupId> group_order() const;
  void log_statistics() const;
  // Names each two groups of `order` whose numbers differ only in leading
  // zeros.
  static void log_same_numbers(const std::vector<GroupRecord>& groups,
                               const std::vector<GroupId>& order);
  std::expected<std::size_t, IoError> write_output(platform::Platform& platform,
                                                   const std::string& name, GroupId group) const;

  FormatTraits traits_;
  Storage storage_;
  // The folder the run works in: set by `read_files`; a file taken outside a
  // run is named by its whole path.
  std::filesystem::path root_;
  std::vector<GroupRecord> groups_;
  std::uint64_t order_key_ = detail::next_hash_keys().first;
  Copies copies_;
  Records records_;
  std::uint64_t file_size_ = 0;      // the open file's bytes so far
  std::filesystem::path file_path_;  // and its path
  FileState file_state_ = FileState::None;
  // A read of the open file that found no file handle, even once the walk
  // gave its own back: the run cannot read it or any file after it.
  std::optional<IoError> out_of_handles_;
  Storage::Mark file_mark_;  // the storage before the open file
  // The longest output name the working directory takes, in the platform's
  // units; known once `read_files` looked.
  std::size_t name_limit_ = 255;
  std::optional<std::string> file_extension_;
};

}  // namespace common::formats
