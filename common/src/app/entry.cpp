#include "common/app/entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app/console_window.hpp"
#include "common/platform/platform.hpp"
#include "common/text.hpp"

namespace common {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Indents the continuation lines of `text` by `indent`.
std::string indent_continuations(std::string_view text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// Standard error is the last place to report to: a failure to write there
// is dropped, there is nowhere left to report it.
void report(platform::Platform& platform, std::string_view text) {
  static_cast<void>(platform.write_standard_error(text));
}

}  // namespace

std::string AppError::display() const {
  return std::visit(Overloaded{[](const formats::FormatError& error) { return error.display(); },
                               [](const log::StartError& error) { return error.message; },
                               [](const FolderBusy&) { return std::string(kFolderBusyMessage); }},
                    error_);
}

std::vector<std::string> AppError::causes() const {
  const auto* format_error = std::get_if<formats::FormatError>(&error_);
  if (format_error == nullptr || format_error->source() == nullptr) return {};
  return {format_error->source()->display()};
}

std::string AppError::report() const {
  std::string report = "Error: " + display();
  const auto chain = causes();
  if (!chain.empty()) report += "\n\nCaused by:";
  // No error of this program has more than one cause today; a longer chain
  // is numbered, as the report of any error type with a chain is.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain.size() == 1) {
      report += "\n    " + indent_continuations(chain[i], "    ");
    } else {
      report += fmt::format("\n{:>5}: {}", i, indent_continuations(chain[i], "       "));
    }
  }
  report += '\n';
  return report;
}

namespace {

// What the command line asks for.
struct Command {
  enum class Kind { Run, Help, Version, Refused };
  Kind kind = Kind::Run;
  // Run: the folder to run in, if one was given. Refused: why, one line.
  std::optional<platform::NativeName> folder{};
  std::string reason{};
};

// An argument as a usage error names it: in single quotes, or in its
// diagnostic form when it holds a control character, so that the reason
// stays one line.
std::string shown_argument(const platform::NativeName& argument) {
  const std::string name = platform::display_name(argument);
  const bool plain = std::ranges::none_of(
      name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  return plain ? "'" + name + "'" : text::quote_debug(name);
}

bool is_option(const platform::NativeName& argument, std::string_view option) {
  return argument == platform::path_from_utf8(option).native();
}

Command read_command_line(std::span<const platform::NativeName> arguments) {
  if (arguments.empty()) return {};
  if (arguments.size() > 1) {
    return {.kind = Command::Kind::Refused,
            .reason = fmt::format("takes at most one argument, the folder to work in, but {} "
                                  "were given",
                                  arguments.size())};
  }
  const platform::NativeName& argument = arguments.front();
  if (is_option(argument, "--help") || is_option(argument, "-h"))
    return {.kind = Command::Kind::Help};
#ifdef _WIN32
  if (is_option(argument, "/?")) return {.kind = Command::Kind::Help};
#endif
  if (is_option(argument, "--version")) return {.kind = Command::Kind::Version};
  const std::string shown = shown_argument(argument);
  if (argument.empty()) {
    return {.kind = Command::Kind::Refused, .reason = "the folder to work in is an empty name"};
  }
  if (const std::string name = platform::display_name(argument);
      name.size() > 1 && name.front() == '-') {
    return {.kind = Command::Kind::Refused, .reason = fmt::format("unknown option {}", shown)};
  }
  return {.folder = argument};
}

// Runs `entry`: 0 when it succeeds, 1 with the report of its error, 101
// with a diagnostic when an exception escapes it.
int run_entry(platform::Platform& platform, std::string_view program_name, const Entry& entry) {
  try {
    auto result = entry(platform);
    if (result) return 0;
    report(platform, result.error().report());
    return 1;
  } catch (const std::exception& failure) {
    report(platform, fmt::format("{}: internal error: {}\n", program_name, failure.what()));
  } catch (...) {
    report(platform, fmt::format("{}: internal error\n", program_name));
  }
  return 101;
}

std::string usage(const Tool& tool) {
#ifdef _WIN32
  constexpr std::string_view help_options = "-h, --help, /?";
  const std::string more = "HOW-TO-USE.txt, which comes with the program";
#else
  constexpr std::string_view help_options = "-h, --help";
  const std::string more = fmt::format("the manual page, 'man {}'", tool.name);
#endif
  return fmt::format(
      "Usage: {0} [FOLDER]\n"
      "\n"
      "{1}"
      "FOLDER is the folder to work in; without it, the current folder.\n"
      "\n"
      "Options:\n"
      "  {2:<16}show this help and exit\n"
      "  {4:<16}show the version and exit\n"
      "\n"
      "Exit status: 0 when the run went through, 1 when it failed (the reason is\n"
      "on standard error), 2 for arguments it cannot use, 101 for an internal\n"
      "failure.\n"
      "\n"
      "More: {3}.\n",
      tool.name, tool.summary, help_options, more, "--version");
}

}  // namespace

std::expected<log::LoggerHandle, AppError> start_logger_locked(platform::Platform& platform) {
  auto logger = log::initialize_logger(platform);
  if (!logger) return std::unexpected(AppError(std::move(logger.error())));
  auto log_file = platform.open_locked(platform::path_from_utf8(log::kLogFileName));
  if (log_file) {
    if (!*log_file) return std::unexpected(AppError(FolderBusy{}));
    logger->use_file(std::move(**log_file));
    return logger;
  }
  // A folder with entries under the name would leave the run without its
  // log and its lock: it does not start. Anything else that stands in the
  // way (a folder the user may not write) is the logger's to report: it
  // opens log.txt itself at each record and names the error, as it always
  // did there.
  if (log_file.error().kind() == IoError::Kind::IsADirectory) {
    return std::unexpected(AppError(formats::FormatError::io_error(std::move(log_file.error()))));
  }
  return logger;
}

int run_process(platform::Platform& platform, const Tool& tool,
                std::span<const platform::NativeName> arguments, const Entry& entry) {
  const Command command = read_command_line(arguments);
  switch (command.kind) {
    case Command::Kind::Help:
      static_cast<void>(platform.write_standard_output(usage(tool)));
      return 0;
    case Command::Kind::Version:
      static_cast<void>(
          platform.write_standard_output(fmt::format("{} {}\n", tool.name, PKG_VERSION)));
      return 0;
    case Command::Kind::Refused:
      report(platform,
             fmt::format("{}: {}\nTry '{} --help'.\n", tool.name, command.reason, tool.name));
      return 2;
    case Command::Kind::Run:
      break;
  }
  if (command.folder) {
    const std::filesystem::path folder(*command.folder);
    if (auto entered = platform.enter_directory(folder); !entered) {
      const std::string shown = shown_argument(*command.folder);
      const bool is_file = platform.entry_type(folder) == platform::EntryType::RegularFile;
      report(platform,
             fmt::format("{}: {}\nTry '{} --help'.\n", tool.name,
                         is_file ? fmt::format("{} is a file; give the folder it is in", shown)
                                 : fmt::format("cannot work in the folder {}: {}", shown,
                                               entered.error().display()),
                         tool.name));
      return 2;
    }
  }
  return run_entry(platform, tool.name, entry);
}

int run_process(const Tool& tool, int argc, char** argv, const Entry& entry) {
  platform::prepare_process();
  const std::vector<platform::NativeName> arguments = platform::command_line_arguments(argc, argv);
  const int status = run_process(platform::system_platform(), tool, arguments, entry);
  // Every way out of the process passes here, usage errors, --help and
  // --version included, so a window Explorer opened shows how any run ended.
  console_window::hold_open_if_double_clicked(status);
  return status;
}

}  // namespace common
