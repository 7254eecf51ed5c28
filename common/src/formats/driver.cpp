#include "common/formats/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include "common/formats/output_names.hpp"
#include "common/io/read_ahead.hpp"
#include "common/log.hpp"
#include "common/siphash.hpp"
#include "common/text.hpp"

namespace common::formats {

namespace {

// The handlers of a `std::visit`, one per alternative.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Not deduced from the aggregate by every compiler this is built with.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Whether the walk yields a file of this name: one of the converter's
// endings, no output of an earlier run (its summary word in any letters),
// not the log file.
bool selected(std::string_view name, std::span<const std::string_view> endings) {
  return std::ranges::any_of(endings,
                             [&](std::string_view ending) { return name.ends_with(ending); }) &&
         !is_output_name(name) && !platform::same_file_name(name, log::kLogFileName);
}

// Whether a file of this name ends in one of the endings, in any letters.
bool ending_in_any_letters(std::string_view name, std::span<const std::string_view> endings) {
  return std::ranges::any_of(endings, [&](std::string_view ending) {
    return name.size() >= ending.size() &&
           text::equal_ignoring_ascii_case(name.substr(name.size() - ending.size()), ending);
  });
}

// Whether a file of this name is left out only because its ending is
// written in other letters (".CSV", ".Csv"): the walk names it, as the clerk
// would not see why it was not read.
bool ending_in_other_letters(std::string_view name, std::span<const std::string_view> endings) {
  return ending_in_any_letters(name, endings) && !selected(name, endings) &&
         !is_output_name(name) && !platform::same_file_name(name, log::kLogFileName);
}

// Whether a file of this name is left out as an earlier import file whose
// summary word is written in other letters ("zusammenfassung_..."): not a
// name the tools write, so the clerk is told why it was not read.
bool earlier_import_in_other_letters(std::string_view name,
                                     std::span<const std::string_view> endings) {
  return ending_in_any_letters(name, endings) && summary_word_in_other_letters(name) &&
         !platform::same_file_name(name, log::kLogFileName);
}

// Whether the walk names a file of this name that it leaves out.
bool left_out_but_named(std::string_view name, std::span<const std::string_view> endings) {
  return ending_in_other_letters(name, endings) || earlier_import_in_other_letters(name, endings);
}

// The endings as the log names them: ".csv" or ".csv" or ".txt".
std::string endings_text(std::span<const std::string_view> endings) {
  std::string text;
  for (std::string_view ending : endings) {
    if (!text.empty()) text += " or ";
    text += fmt::format("\"{}\"", ending);
  }
  return text;
}

// The first two of `names` that the folder takes for one name (letter case
// aside where `ignoring_case`), by their indices.
std::optional<std::pair<std::size_t, std::size_t>> first_collision(
    const std::vector<std::string>& names, bool ignoring_case) {
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(names.size());
  for (std::size_t index = 0; index < names.size(); ++index) {
    std::string key = ignoring_case ? platform::case_folded(names[index]) : names[index];
    const auto [found, inserted] = seen.try_emplace(std::move(key), index);
    if (!inserted) return std::pair{found->second, index};
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

std::string rejection_message(const FormatError& error) {
  constexpr std::string_view prefix = "    Error while reading file, skipping it: ";
  using Kind = FormatError::Kind;
  switch (error.kind()) {
    case Kind::InvalidHeader:
      return fmt::format("{}Header is invalid \"{}\"", prefix, error.text());
    case Kind::InvalidLine:
      return fmt::format("{}Line is invalid \"{}\"", prefix, error.text());
    case Kind::InvalidFilename:
      return fmt::format("{}Filename is invalid \"{}\"", prefix, error.text());
    case Kind::IoError:
      return fmt::format("{}{}", prefix, error.source()->debug());
    case Kind::SectionNotFound:
      return fmt::format("    Section {} not found: {}", error.text(), error.debug());
    case Kind::EmptyFile:
    case Kind::BeraternummerNotFound:
    case Kind::MandantennummerNotFound:
    case Kind::BewegungsdatenNotFound:
    case Kind::AbrechnungszeitraumNotFound:
    case Kind::SettingsDiffer:
    case Kind::OutputNameTooLong:
    case Kind::DuplicateFile:
    case Kind::DescriptionsDiffer:
    case Kind::NoSectionHeader:
    case Kind::EntriesReadEarlier:
    case Kind::SeveralClients:
    case Kind::SectionNameCase:
    case Kind::ChangedWhileRead:
      return fmt::format("{}{}", prefix, error.display());
  }
  return {};
}

Result<> Converter::read_files(platform::Platform& platform) {
  LOG_INFO(kFormatsTarget, "#### Reading files:");
  auto root = platform.current_directory();
  if (!root) return std::unexpected(FormatError::io_error(std::move(root.error())));

  root_ = *root;
  std::int32_t file_count = 0;
  std::optional<std::string> latest_extension;
  io::ReadOptions options = traits_.read_options;
  options.block_pool = &storage_.pool();
  const std::span<const std::string_view> endings = traits_.file_extensions;
  io::ReadAhead files(
      platform,
      io::Walker(
          platform, std::move(*root),
          [endings](std::string_view name) { return selected(name, endings); },
          [endings](std::string_view name) { return left_out_but_named(name, endings); }, "."),
      options);
  name_limit_ = platform.name_limit(".");
  // A file counts, and is named, at its first piece, whatever comes of it.
  const auto start_file = [&](bool first, std::string_view name) {
    if (!first) return;
    ++file_count;
    LOG_INFO(kFormatsTarget, "Reading file {}", name);
  };
  const auto take_file_piece = [&](io::FilePiece& piece) -> Result<> {
    start_file(piece.first, piece.file.name);
    auto outcome = take(piece);
    if (out_of_handles_) {
      return std::unexpected(FormatError::io_error(*std::exchange(out_of_handles_, std::nullopt)));
    }
    if (outcome) {
      if (*outcome) {
        latest_extension = extension_of(piece.file.name);
      } else {
        LOG_WARN(kFormatsTarget, "{}", rejection_message(outcome->error()));
      }
    }
    return {};
  };
  const auto take_step = Overloaded{
      take_file_piece,
      [](io::Unreadable& unreadable) { return pass_over(unreadable); },
      [&](io::LeftOutFile& left_out) -> Result<> {
        if (earlier_import_in_other_letters(left_out.name, endings)) {
          LOG_WARN(kFormatsTarget,
                   "Skipping file {}, it looks like an earlier import file (\"{}\" in other "
                   "letters)",
                   left_out.name, kSummaryWord);
        } else {
          LOG_WARN(kFormatsTarget, "Skipping file {}, its ending is not written {}", left_out.name,
                   endings_text(endings));
        }
        return {};
      },
      [&](io::ReadFailure& failure) -> Result<> {
        start_file(failure.first, failure.name);
        std::rethrow_exception(failure.failure);
      },
  };
  while (auto piece = files.next()) {
    if (auto taken = std::visit(take_step, *piece); !taken) return taken;
    files.recycle(std::move(*piece));
  }
  // The walk ends with a whole file; one whose last piece never came would
  // add nothing.
  if (file_state_ == FileState::Open) roll_back_file(FileState::None);
  LOG_INFO(kFormatsTarget, "Reading files finished; read a total of {} files", file_count);

  log_statistics();
  file_extension_ = std::move(latest_extension);
  return {};
}

std::optional<Result<>> Converter::take(io::FilePiece& piece) {
  if (piece.first) {
    // A file left open (its last piece never came) adds nothing.
    if (file_state_ == FileState::Open) roll_back_file(FileState::None);
    file_mark_ = storage_.mark();
    file_state_ = FileState::Open;
    file_size_ = 0;
    file_path_ = piece.file.path;
    records_.begin_file();
    // The name decides first: a file it refuses is refused for it, whatever
    // reading it gave.
    if (auto begun = begin_file(piece.file); !begun) return reject(std::move(begun.error()));
  } else if (file_state_ != FileState::Open) {
    return std::nullopt;  // a later piece of a rejected file
  }
  return take_open(piece);
}

std::optional<Result<>> Converter::take_open(io::FilePiece& piece) {
  if (piece.read_error) {
    // No handle to be had even once the walk gave its own back: the run
    // cannot read this file or any after it.
    if (piece.first && platform::out_of_handles(*piece.read_error)) {
      roll_back_file(FileState::Rejected);
      out_of_handles_ = std::move(*piece.read_error);
      return std::nullopt;
    }
    if (traits_.names_read_errors) {
      LOG_WARN(traits_.log_target, "    Error while reading file, skipping it: {}",
               piece.read_error->debug());
    }
    return reject(FormatError::io_error(*piece.read_error));
  }
  // Its bytes are none that the file held whole: nothing of it is merged.
  if (piece.changed) return reject(FormatError::changed_while_read());
  if (traits_.read_options.check_utf8 && !piece.utf8) {
    // Not a rejection: the file is passed over with a warning of its own,
    // and still counts as accepted.
    roll_back_file(FileState::None);
    const auto invalid =
        IoError::with_message(IoError::Kind::InvalidData, "stream did not contain valid UTF-8");
    LOG_WARN(traits_.log_target, "    Invalid data in file, skipping it: {}", invalid.message());
    // Excel's usual CSV: the clerk learns which way of saving it is read.
    if (piece.windows_1252) {
      LOG_WARN(traits_.log_target,
               "    The file looks like Windows-1252 text, as Excel saves \"CSV "
               "(Trennzeichen-getrennt)\"; save it as \"CSV UTF-8 (durch Trennzeichen "
               "getrennt)\" and run again");
    }
    return Result<>{};
  }
  // Counted before the format takes the piece: it may take its bytes over.
  file_size_ += piece.bytes.size();
  if (auto taken = take_piece(piece); !taken) return reject(std::move(taken.error()));
  if (!piece.last) return std::nullopt;
  const auto extension = extension_of(piece.file.name);
  return close_file(extension ? std::string_view(*extension) : traits_.default_extension,
                    piece.content_hash);
}

Result<> Converter::pass_over(const io::Unreadable& unreadable) {
  using What = io::Unreadable::What;
  if (unreadable.what == What::Walk) {
    return std::unexpected(FormatError::io_error(unreadable.error));
  }
  LOG_WARN(kFormatsTarget, "Skipping {} {}: {}",
           unreadable.what == What::Folder ? "folder" : "entry", unreadable.path,
           unreadable.error.display());
  return {};
}

Result<> Converter::close_file(std::string_view extension, ContentHash content_hash) {
  auto outcome = finish_file();
  if (!outcome) return reject(std::move(outcome.error()));
  // A new group is the next one the run knows.
  const GroupId group = outcome->new_group ? static_cast<GroupId>(groups_.size()) : outcome->group;
  if (outcome->entries) {
    // A group whose import file could not be written under its name is
    // refused with the file that would make it, and costs no other group.
    if (outcome->new_group) {
      std::string name = outcome->new_group->output_stem + std::string(extension);
      if (platform::path_from_utf8(name).native().size() > name_limit_) {
        return reject(FormatError::output_name_too_long(std::move(name)));
      }
    }
    // Only a file that adds something to its group can make a later one a
    // copy, or be one: a file that adds nothing is harmless twice. A copy
    // keeps its own message, though every record of it was read earlier.
    if (auto earlier = copies_.earlier_copy(group, file_size_, content_hash)) {
      return reject(FormatError::duplicate_file(shown_path(*earlier)));
    }
  }
  // The lines the file gives no record for are named even when every record
  // of it was read earlier: nothing else of it would tell of them.
  for (const std::string& warning : outcome->warnings)
    LOG_WARN(traits_.log_target, "{}", warning);
  if (outcome->entries) {
    if (records_.records() > 0 && records_.merged() == 0 && !outcome->adds_besides_records) {
      return reject(FormatError::entries_read_earlier(
          shown_path(records_.path_of(*records_.first_record_read_earlier()))));
    }
    // The file is taken here; after that nothing can fail.
    copies_.take(group, file_size_, content_hash, file_path_);
  }
  for (const Records::ReadEarlier& line : records_.named()) {
    LOG_WARN(traits_.log_target,
             "    Line {} was read earlier, from {}, and is not merged again: {}", line.line,
             shown_path(records_.path_of(line.first)), line.quoted);
  }
  if (records_.more() > 0) {
    LOG_WARN(traits_.log_target,
             "    {} more lines of this file were read earlier and are not merged again",
             records_.more());
  }
  if (outcome->entries) {
    LOG_INFO(traits_.log_target, "    Found {} entries", *outcome->entries);
    if (outcome->new_group) {
      groups_.push_back(GroupRecord{std::move(outcome->new_group->display),
                                    std::move(outcome->new_group->output_stem),
                                    std::move(outcome->new_group->numbers_key)});
    }
    groups_[group].entries += *outcome->entries;
    records_.commit_file(file_path_);
    commit_file(group);
  } else {
    records_.roll_back_file();
  }
  for (const std::string& warning : outcome->warnings_after_found)
    LOG_WARN(traits_.log_target, "{}", warning);
  file_state_ = FileState::None;
  return {};
}

std::string Converter::shown_path(const std::filesystem::path& path) const {
  // Relative to the folder the run works in, as the clerk finds the file
  // from there, in the platform's own separators.
  const std::filesystem::path shown = root_.empty() ? path : path.lexically_relative(root_);
  return platform::display_name(shown.native());
}

Result<> Converter::reject(FormatError error) {
  roll_back_file(FileState::Rejected);
  return std::unexpected(std::move(error));
}

void Converter::roll_back_file(FileState next) {
  // What the format holds of the file is dropped at its next `begin_file`.
  // The records refer to the stored bytes: they go first.
  records_.roll_back_file();
  storage_.roll_back(file_mark_);
  file_state_ = next;
}

std::vector<GroupId> Converter::group_order() const {
  std::vector<std::pair<std::uint64_t, GroupId>> keyed;
  keyed.reserve(groups_.size());
  for (GroupId group = 0; group < groups_.size(); ++group) {
    SipHasher hasher(order_key_, 0);
    hasher.write_word(group);
    keyed.emplace_back(hasher.finish(), group);
  }
  std::ranges::sort(keyed);
  std::vector<GroupId> order;
  order.reserve(keyed.size());
  for (const auto& [key, group] : keyed)
    order.push_back(group);
  return order;
}

void Converter::log_statistics() const {
  if (!log::enabled(log::Level::Warn)) return;
  const std::vector<GroupId> order = group_order();
  if (log::enabled(log::Level::Info)) {
    std::size_t total = 0;
    for (const GroupRecord& group : groups_)
      total += group.entries;
    LOG_INFO(kFormatsTarget, "#### Statistics:");
    LOG_INFO(kFormatsTarget, "Found a total of {} entries", total);
    LOG_INFO(kFormatsTarget, "Found a total of {} groups", groups_.size());
    for (const GroupId group : order) {
      LOG_INFO(kFormatsTarget, "    Group {}: found a total of {} entries", groups_[group].display,
               groups_[group].entries);
    }
  }
  log_same_numbers(groups_, order);
}

void Converter::log_same_numbers(const std::vector<GroupRecord>& groups,
                                 const std::vector<GroupId>& order) {
  // Two groups of one client under numbers written with other leading zeros
  // ("048274" by one program, "48274" by another) would be paid as two
  // clients, or one of them not at all: the clerk has to decide, so each two
  // are named, and nothing is merged. Pairs come in the order of the listing
  // above: by the group listed first, then by the one listed second.
  std::vector<std::pair<std::string_view, std::size_t>> keyed;  // key, place in the listing
  for (std::size_t place = 0; place < order.size(); ++place) {
    const std::string& key = groups[order[place]].numbers_key;
    if (!key.empty()) keyed.emplace_back(key, place);
  }
  if (keyed.size() < 2) return;
  std::ranges::sort(keyed);
  // For each place, the groups listed after it with its key: the rest of its
  // run of equal keys, which is sorted by place.
  std::vector<std::span<const std::pair<std::string_view, std::size_t>>> later(order.size());
  for (auto run = keyed.begin(); run != keyed.end();) {
    const auto run_end = std::ranges::find_if(
        run, keyed.end(), [&](const auto& entry) { return entry.first != run->first; });
    for (auto at = run; at != run_end; ++at)
      later[at->second] = {at + 1, run_end};
    run = run_end;
  }
  for (std::size_t place = 0; place < order.size(); ++place) {
    for (const auto& [key, other] : later[place]) {
      LOG_WARN(kFormatsTarget,
               "    Groups {} and {} may be one client: their numbers differ only in leading "
               "zeros",
               groups[order[place]].display, groups[order[other]].display);
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

Result<std::size_t> Converter::write_files(platform::Platform& platform) const {
  LOG_INFO(traits_.log_target, "#### Writing files:");
  if (groups_.empty()) {
    LOG_INFO(traits_.log_target, "    No files written, no entries found");
    return 0;
  }
  const std::string_view extension =
      file_extension_ ? std::string_view(*file_extension_) : traits_.default_extension;
  const std::vector<GroupId> order = group_order();
  std::vector<std::string> names;
  names.reserve(order.size());
  for (const GroupId group : order)
    names.push_back(groups_[group].output_stem + std::string(extension));
  // One name collides with none: the folder need not be asked about case.
  if (auto colliding =
          names.size() > 1 ? first_collision(names, platform.ignores_case(".")) : std::nullopt) {
    return std::unexpected(FormatError::io_error(IoError::custom(
        IoError::Kind::AlreadyExists,
        fmt::format("the import files {} and {} would be one file in this folder, whose names "
                    "ignore letter case",
                    std::min(names[colliding->first], names[colliding->second]),
                    std::max(names[colliding->first], names[colliding->second])))));
  }
  for (std::size_t index = 0; index < order.size(); ++index) {
    const std::string& name = names[index];
    LOG_INFO(traits_.log_target, "Writing to file {}", name);
    if (platform.entry_type(platform::path_from_utf8(name))) {
      LOG_INFO(traits_.log_target, "    File already exists, overwriting it");
    }
    auto written = write_output(platform, name, order[index]);
    if (!written) return std::unexpected(FormatError::io_error(std::move(written.error())));
    LOG_INFO(traits_.log_target, "    Wrote {} entries", *written);
  }
  return order.size();
}

std::expected<std::size_t, IoError> Converter::write_output(platform::Platform& platform,
                                                            const std::string& name,
                                                            GroupId group) const {
  auto output = io::OutputFile::create(platform, platform::path_from_utf8(name),
                                       platform::path_from_utf8(temporary_output_name(name)));
  if (!output) return std::unexpected(std::move(output.error()));
  auto written = write_group(group, *output);
  if (!written) return written;
  // The count is reported only for a file that is in place, complete.
  if (auto committed = output->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return written;
}

}  // namespace common::formats
