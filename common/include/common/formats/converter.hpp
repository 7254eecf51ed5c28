// Module `common::formats`: what every converter is, and the driver that
// runs it in both directions.
//
// A converter is a format (the Agenda exports, the LODAS files) over one
// driver, written once for every format in converter.cpp:
//   - `read_files`: walks the working directory, reads the selected files a
//     few ahead on a second thread and takes each through one transaction
//     (`read_file`), logging each rejected file and the statistics at the end;
//   - `write_files`: writes one output file per group, each replacing its
//     name only once complete.
//
// The driver owns what is the same for every file: the storage mark and the
// rollback of a file that fails, read errors, the UTF-8 check, the rejection
// messages, the "Found" line, the extension the outputs take and the moment
// a file joins its group. A format supplies only what is its own: its
// endings and reading options, its key and parsing (the transaction below),
// and how one group is written (`Group`).
//
// The transaction of one file, on the driver's thread:
//   `begin_file(name)`   the key the name gives, or why the file is rejected;
//   `take_piece(piece)`  each piece in order (one for a file read whole);
//   `finish_file()`      the checks of the whole file, the entries found and
//                        the group the file would join;
//   (the driver's rules of whole files: a copy of a file that its group
//   took before is rejected as `DuplicateFile`)
//   `log_file_warnings()` what the format has to say about the file's lines;
//   `commit_file()`      the file joins its group (after its "Found" line);
//   `abandon_file()`     instead of the rest, once anything failed.
// A format stores a file's bytes only in `storage()`; what it stored is
// given back by the driver when the file is abandoned.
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
#include "common/formats/format_error.hpp"
#include "common/formats/taken_files.hpp"
#include "common/io/output_file.hpp"
#include "common/io/piece_reader.hpp"
#include "common/io/walker.hpp"
#include "common/platform.hpp"

namespace common::formats {

inline constexpr std::string_view kFormatsTarget = "common::formats";

// The warning the driver logs for a rejected file.
std::string rejection_message(const FormatError& error);

// One group of a converter as the driver sees it: the statistics show it,
// and `write_files` writes it to its output.
class Group {
 public:
  virtual ~Group() = default;
  // The key's display text, for the statistics.
  virtual std::string display() const = 0;
  // The number of entries (records) the group holds.
  virtual std::size_t entry_count() const = 0;
  // The name of the group's output file, with `extension`.
  virtual std::string output_name(std::string_view extension) const = 0;
  // Writes the group's output; returns the number of entries written.
  virtual std::expected<std::size_t, IoError> write(io::OutputFile& output) const = 0;
};

// What a whole file gave, once read: the entries the "Found" line names, or
// nothing when the file adds nothing (no "Found" line; it still counts as
// accepted).
struct FileOutcome {
  std::optional<std::size_t> entries;
  // The group the file joins, as a text that is equal for the files of one
  // group and only for them; empty for a format that has no copies to skip.
  std::string group;
};

class Converter {
 public:
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  virtual ~Converter() = default;

  // Walks the working directory of `platform`, takes every selected file
  // through `read_file`, logs a warning for each rejected one, for each
  // folder and entry the walk could not look into, and the statistics at the
  // end. Fails when the working directory cannot be determined, opened or
  // listed, and when the system has no file handle left for the walk.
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
  std::optional<Result<>> take(io::Piece& piece);

  // The extension of the last file accepted by the last `read_files`.
  const std::optional<std::string>& file_extension() const { return file_extension_; }

  // --- What a format supplies ---

  // The module path its messages carry.
  virtual std::string_view log_target() const = 0;
  // The accepted file-name endings, each with its dot.
  virtual std::span<const std::string_view> file_extensions() const = 0;
  // The outputs' extension when no file was accepted.
  virtual std::string_view default_extension() const = 0;
  // How its files are read; the driver adds its block pool.
  virtual io::ReadOptions read_options() const = 0;

  // The transaction of one file (see the top of this header).
  virtual Result<> begin_file(const io::FoundFile& file) = 0;
  virtual Result<> take_piece(io::Piece& piece) = 0;
  virtual Result<FileOutcome> finish_file() = 0;
  // Logs the warnings about the lines of a file that is taken, before its
  // "Found" line; a file that the driver rejects after `finish_file` (a
  // copy) gets none.
  virtual void log_file_warnings() {}
  virtual void commit_file() = 0;
  virtual void abandon_file() = 0;
  // Called when reading the file failed, before the driver's warning; a
  // format may log its own line first.
  virtual void note_read_error(const IoError& error) { static_cast<void>(error); }

  // The groups, in the group map's order (not defined).
  virtual std::vector<const Group*> groups() const = 0;
  // Once `finish_file` succeeded: the output name, with `extension`, of the
  // group that committing the open file would create; nothing when the file
  // joins a group that exists or makes none.
  virtual std::optional<std::string> new_group_output_name(std::string_view extension) const = 0;

 protected:
  Converter() = default;

  // Where a format stores what it keeps of the files it takes.
  Storage& storage() { return storage_; }

 private:
  // Where the file being taken stands.
  enum class FileState { None, Open, Rejected };

  std::optional<Result<>> take_open(io::Piece& piece);
  Result<> close_file(std::string_view extension);
  Result<> reject(FormatError error);
  std::string shown_path(const std::filesystem::path& path) const;
  // Gives back what the open file added; the file is then in state `next`.
  void roll_back_file(FileState next);
  // Names a folder or entry the walk passed over; fails for one that ends it.
  static Result<> pass_over(const io::Unreadable& unreadable);
  void log_statistics() const;
  std::expected<std::size_t, IoError> write_output(platform::Platform& platform,
                                                   const std::string& name,
                                                   const Group& group) const;

  Storage storage_;
  // Where the files are read from and the folder the run works in: set by
  // `read_files`; a file taken outside a run is read again from the
  // system's and named by its whole path.
  platform::Platform* platform_ = nullptr;
  std::filesystem::path root_;
  TakenFiles taken_files_;
  std::uint64_t file_size_ = 0;      // the open file's bytes so far
  std::filesystem::path file_path_;  // and its path
  FileState file_state_ = FileState::None;
  bool check_utf8_ = false;  // of the open file's reading options
  Storage::Mark file_mark_;  // the storage before the open file
  // The longest output name the working directory takes, in the platform's
  // units; known once `read_files` looked.
  std::size_t name_limit_ = 255;
  std::optional<std::string> file_extension_;
};

}  // namespace common::formats
