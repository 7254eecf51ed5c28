// The POSIX process: the system's platform itself, its standard streams and
// clock, the set-up of the process, the console (nothing to hold) and the
// program's arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include "platform/posix/posix_internal.hpp"

namespace common::platform {

namespace posix {

namespace {

std::expected<void, IoError> write_bytes(int fd, std::string_view bytes) {
  // writev() takes the bytes as non-const but only reads them.
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  std::size_t written = 0;
  return write_pieces(fd, std::span(&piece, 1), written);
}

}  // namespace

std::expected<void, IoError> SystemPlatform::write_standard_output(std::string_view bytes) {
  return write_bytes(STDOUT_FILENO, bytes);
}

std::expected<void, IoError> SystemPlatform::write_standard_error(std::string_view bytes) {
  return write_bytes(STDERR_FILENO, bytes);
}

std::chrono::system_clock::time_point SystemPlatform::now() {
  return std::chrono::system_clock::now();
}

std::tm SystemPlatform::local_time(std::time_t time) {
  std::tm local{};
  ::localtime_r(&time, &local);
  return local;
}

}  // namespace posix

Platform& system_platform() {
  // Never destroyed: the logger's flusher may still write at the very end.
  static posix::SystemPlatform* const platform = new posix::SystemPlatform;
  return *platform;
}

void prepare_process() {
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
  // A file-size limit (`ulimit -f`) would end the process at the write that
  // crosses it, leaving its temporary file and no report: ignored, the write
  // fails with EFBIG and the run ends with its error.
  std::signal(SIGXFSZ, SIG_IGN);
}

// A terminal window stays open when the program ends; nothing to hold.
ConsoleStart console_start() {
  return {};
}

void wait_for_enter(std::string_view) {}

std::vector<NativeName> command_line_arguments(int argc, char** argv) {
  std::vector<NativeName> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace common::platform
