// The Windows console: standard output and error written to it as wide
// text (bytes unchanged to a pipe or a file), whether Explorer opened the
// window for this run alone (the process snapshot tells the parent), and
// the wait for Enter before the window closes.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/windows/windows_internal.hpp"
// After windows.h, which the header above includes: tlhelp32.h needs what
// it declares.
#include <tlhelp32.h>

namespace common::platform {

namespace windows {

std::expected<void, IoError> ConsoleWriter::write(HANDLE console, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  pending_.append(bytes);
  const std::size_t complete = text::complete_utf8_prefix(pending_);
  const std::u16string wide =
      text::utf8_to_utf16_lossy(std::string_view(pending_).substr(0, complete));
  pending_.erase(0, complete);
  std::size_t done = 0;
  while (done < wide.size()) {
    std::size_t chunk = std::min<std::size_t>(wide.size() - done, 8192);
    // A surrogate pair is never split between two writes.
    if (chunk > 1 && done + chunk < wide.size() && wide[done + chunk - 1] >= 0xD800 &&
        wide[done + chunk - 1] <= 0xDBFF) {
      --chunk;
    }
    const std::wstring piece(wide.begin() + done, wide.begin() + done + chunk);
    DWORD wrote = 0;
    if (!::WriteConsoleW(console, piece.data(), static_cast<DWORD>(chunk), &wrote, nullptr)) {
      return std::unexpected(last_error());
    }
    if (wrote == 0) {
      return std::unexpected(
          IoError::with_message(IoError::Kind::WriteZero, "failed to write whole buffer"));
    }
    done += wrote;
  }
  return {};
}

namespace {

std::expected<void, IoError> write_standard(DWORD which, ConsoleWriter& console,
                                            std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return console.write(handle, bytes);
  // A pipe or a file gets the bytes unchanged, as log.txt does.
  return write_bytes(handle, bytes);
}

}  // namespace

std::expected<void, IoError> SystemPlatform::write_standard_output(std::string_view bytes) {
  return write_standard(STD_OUTPUT_HANDLE, output_console_, bytes);
}

std::expected<void, IoError> SystemPlatform::write_standard_error(std::string_view bytes) {
  return write_standard(STD_ERROR_HANDLE, error_console_, bytes);
}

}  // namespace windows

namespace {

// The file name of this process's parent, as the system lists processes;
// nothing when it has ended or cannot be looked at.
std::optional<std::wstring> parent_process_name() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    processes.push_back(entry);
  }
  ::CloseHandle(snapshot);
  const DWORD self = ::GetCurrentProcessId();
  const auto own = std::find_if(processes.begin(), processes.end(), [self](const auto& process) {
    return process.th32ProcessID == self;
  });
  if (own == processes.end()) return std::nullopt;
  const DWORD parent = own->th32ParentProcessID;
  const auto found =
      std::find_if(processes.begin(), processes.end(),
                   [parent](const auto& process) { return process.th32ProcessID == parent; });
  if (found == processes.end()) return std::nullopt;
  return std::wstring(found->szExeFile);
}

}  // namespace

ConsoleStart console_start() {
  ConsoleStart start;
  // Room for more processes than share a console in practice; the count
  // comes back whole even when the list does not fit.
  DWORD processes[16];
  start.attached_processes = ::GetConsoleProcessList(processes, 16);
  const auto parent = parent_process_name();
  start.parent_is_explorer = parent && ::CompareStringOrdinal(parent->c_str(), -1, L"explorer.exe",
                                                              -1, TRUE) == CSTR_EQUAL;
  DWORD mode = 0;
  start.input_is_console = ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  return start;
}

void wait_for_enter(std::string_view text) {
  // The console itself, whatever standard output is: the words belong to
  // the window, never to a file the output goes to.
  const HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  windows::ConsoleWriter writer;
  const bool shown = writer.write(console, text).has_value();
  ::CloseHandle(console);
  if (!shown) return;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  // An Enter pressed while the run worked must not close the window unread.
  ::FlushConsoleInputBuffer(input);
  wchar_t typed[256];
  for (;;) {
    DWORD count = 0;
    if (!::ReadConsoleW(input, typed, 256, &count, nullptr) || count == 0) return;
    const std::wstring_view line(typed, count);
    if (line.find_first_of(L"\r\n") != std::wstring_view::npos) return;
  }
}

}  // namespace common::platform
