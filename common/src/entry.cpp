#include "common/entry.hpp"

#include <fmt/format.h>

#include <exception>

#include "common/console_window.hpp"
#include "common/platform.hpp"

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
                               [](const log::StartError& error) { return error.message; }},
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

int run_process(platform::Platform& platform, std::string_view program_name, const Entry& entry) {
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

int run_process(std::string_view program_name, const Entry& entry) {
  platform::prepare_process();
  const int status = run_process(platform::system_platform(), program_name, entry);
  // Every way out of the process passes here, usage errors included, so a
  // window Explorer opened shows how any run ended.
  console_window::hold_open_if_double_clicked(status);
  return status;
}

}  // namespace common
