#include "common/entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <exception>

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

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // standard error is gone: nowhere left to report to
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void prepare_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `fd` itself here.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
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

int run_process(std::string_view program_name, const std::function<EntryResult()>& entry) {
  prepare_standard_streams();
  try {
    auto result = entry();
    if (result) return 0;
    write_all(STDERR_FILENO, result.error().report());
    return 1;
  } catch (const std::exception& failure) {
    write_all(STDERR_FILENO, fmt::format("{}: internal error: {}\n", program_name, failure.what()));
  } catch (...) {
    write_all(STDERR_FILENO, fmt::format("{}: internal error\n", program_name));
  }
  return 101;
}

}  // namespace common
