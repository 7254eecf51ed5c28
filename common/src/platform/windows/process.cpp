// The Windows process: the system's platform itself and its clock, the
// set-up of the standard handles and the error mode, and the program's
// arguments from the wide command line.
#include <vector>

#include "platform/windows/windows_internal.hpp"
// After windows.h, which the header above includes: shellapi.h needs what
// it declares.
#include <shellapi.h>

namespace common::platform {

namespace windows {

std::chrono::system_clock::time_point SystemPlatform::now() {
  return std::chrono::system_clock::now();
}

std::tm SystemPlatform::local_time(std::time_t time) {
  std::tm local{};
  ::localtime_s(&local, &time);
  return local;
}

}  // namespace windows

Platform& system_platform() {
  // Never destroyed: the logger's flusher may still write at the very end.
  static windows::SystemPlatform* const platform = new windows::SystemPlatform;
  return *platform;
}

void prepare_process() {
  // A missing standard handle, or one that names nothing, is the null
  // device: writes to it vanish, as on /dev/null, and no file the program
  // opens is taken for it.
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = ::GetStdHandle(which);
    bool usable = handle != nullptr && handle != INVALID_HANDLE_VALUE;
    if (usable) {
      ::SetLastError(NO_ERROR);
      usable = ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
    }
    if (usable) continue;
    const HANDLE null =
        ::CreateFileW(L"NUL", which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null != INVALID_HANDLE_VALUE) ::SetStdHandle(which, null);
  }
  // No error box for a failed load or a crash: the clerk sees the exit
  // status and the report on standard error instead.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

std::vector<NativeName> command_line_arguments(int, char**) {
  std::vector<NativeName> arguments;
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (split == nullptr) return arguments;
  for (int i = 1; i < count; ++i)
    arguments.emplace_back(split[i]);
  ::LocalFree(split);
  return arguments;
}

}  // namespace common::platform
