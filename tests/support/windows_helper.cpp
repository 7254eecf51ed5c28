// A second process for the Windows platform tests, run under wine:
//
//   windows_helper hold FILE SHARING   holds FILE open for writing, shared as
//                                      SHARING says (none, read, read-write),
//                                      prints "held" and keeps it until its
//                                      standard input ends
//   windows_helper start PROGRAM ARG   runs PROGRAM ARG as its child, with its
//                                      own standard streams, and exits with
//                                      the child's status
//   windows_helper console             prints this process's console facts
//
// Started under another name (explorer.exe), `start` gives its child the
// parent the tools look for.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/platform/platform.hpp"

namespace {

int hold(const wchar_t* file, std::wstring_view sharing) {
  DWORD share = 0;
  if (sharing == L"read") share = FILE_SHARE_READ;
  if (sharing == L"read-write") share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const HANDLE handle = ::CreateFileW(file, GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 3;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char byte;
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got != 0) {
  }
  ::CloseHandle(handle);
  return 0;
}

int start(const wchar_t* program, const wchar_t* argument) {
  std::wstring command = L"\"" + std::wstring(program) + L"\" " + argument;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return 3;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 3;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

int console() {
  const auto facts = common::platform::console_start();
  std::printf("attached %zu, explorer %d, input is the console %d\n", facts.attached_processes,
              facts.parent_is_explorer ? 1 : 0, facts.input_is_console ? 1 : 0);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"hold" && argc == 4) return hold(argv[2], argv[3]);
  if (mode == L"start" && argc == 4) return start(argv[2], argv[3]);
  if (mode == L"console" && argc == 2) return console();
  return 2;
}
