// The Windows implementation of `common::platform`, as its pieces share it:
// the system's platform, whose operations each source file of this folder
// defines for one concern, and the helpers more than one of them calls.
//
// Only the wide-character calls are used: names are UTF-16 as Windows holds
// them, converted to UTF-8 for display only. A name is opened through its
// wide form even when it is not valid UTF-16, so every file that can be
// listed can be read. Absolute paths are given to the system in the
// extended-length form ("\\?\C:\..."), so folder chains deeper than 260
// characters work and no name is changed by the path normalisation of the
// Win32 layer (trailing dots and blanks stay part of a name).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/platform.hpp"

namespace common::platform::windows {

inline IoError last_error() {
  return os_error(static_cast<int>(::GetLastError()));
}

inline IoError error_of(DWORD code) {
  return os_error(static_cast<int>(code));
}

inline HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

inline std::u16string to_u16(std::wstring_view wide) {
  return std::u16string(wide.begin(), wide.end());
}

inline bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// What is only looked at (attributes, types, folders) is shared for
// reading, writing and deleting, so that it never stands in another
// program's way.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// An input's bytes are read without sharing writing: a file that another
// program holds open for writing (an export still being written) is not
// opened, and no program can write into it while the run reads it. Others
// may still read it, and rename or delete it, which leaves the bytes read
// as they were.
inline constexpr DWORD kShareInput = FILE_SHARE_READ | FILE_SHARE_DELETE;

// The folder a run was given to work in, absolute; empty for the process's
// working directory. Set once, before any other thread starts. Kept here
// rather than made the process's working directory, which Windows limits to
// 260 characters.
std::wstring& working_folder();

// `path` as the name to hand to the system: always absolute, in the
// extended-length form. A relative name is made absolute first: Windows
// limits relative names to 260 characters in all, whatever the form.
std::wstring system_name(const std::filesystem::path& path);

// The attributes and reparse tag of the open `handle`.
std::optional<FILE_ATTRIBUTE_TAG_INFO> attribute_tag(HANDLE handle);

// The type of what `name` (a system name) is, without following a link.
std::optional<EntryType> type_of(const std::wstring& name);

// True when `handle` is a regular file on disk with no other name.
bool single_regular_file(HANDLE handle);

// Every byte of `bytes` to `handle`; `written` tells how many reached it.
std::expected<void, IoError> write_bytes(HANDLE handle, std::string_view bytes,
                                         std::size_t* written = nullptr);

// The error `code` of replacing `path`, which another program holds open:
// an import file the clerk is looking at in Excel, as a rule. The report
// names the file and what to do, and keeps the system's message and code.
IoError held_file_error(const std::filesystem::path& path, DWORD code);
// The same for reading the input `path`: an export that its program is
// still writing, or one the clerk has open in Excel.
IoError held_input_error(const std::filesystem::path& path, DWORD code);

// Writes to a console are wide text, so that every character shows whatever
// the console's code page; a UTF-8 sequence split between two writes is held
// back until its end arrives.
class ConsoleWriter {
 public:
  std::expected<void, IoError> write(HANDLE console, std::string_view bytes);

 private:
  std::mutex mutex_;
  std::string pending_;
};

class SystemPlatform final : public Platform {
 public:
  // Files (files.cpp).
  std::expected<File, IoError> open_for_reading(const std::filesystem::path& path) override;
  std::expected<File, IoError> create(const std::filesystem::path& path,
                                      Creation creation) override;
  FileStatus status(FileHandle file) override;
  std::expected<std::size_t, IoError> read(FileHandle file, char* buffer,
                                           std::size_t room) override;
  std::expected<void, IoError> write(FileHandle file, std::span<const std::string_view> pieces,
                                     std::size_t& written) override;
  std::expected<void, IoError> close(FileHandle file) override;
  std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                                const std::filesystem::path& to) override;
  std::expected<void, IoError> check_writable(const std::filesystem::path& path) override;
  std::expected<void, IoError> remove_file(const std::filesystem::path& path) override;
  std::optional<EntryType> entry_type(const std::filesystem::path& path) override;

  // Directories, listed through their handles, and what is opened in them
  // (directories.cpp).
  std::expected<File, IoError> open_for_reading(const DirectoryReader& folder,
                                                const NativeName& name) override;
  std::expected<DirectoryReader, IoError> open_directory(const DirectoryReader& parent,
                                                         const NativeName& name) override;
  std::expected<DirectoryReader, IoError> open_directory(const std::filesystem::path& path,
                                                         FinalLink link) override;
  std::expected<std::optional<DirectoryEntry>, IoError> next_entry(
      DirectoryHandle directory) override;
  void close_directory(DirectoryHandle directory) override;
  std::expected<void, IoError> enter_directory(const std::filesystem::path& path) override;
  std::expected<std::filesystem::path, IoError> current_directory() override;
  std::size_t name_limit(const std::filesystem::path&) override;
  bool ignores_case(const std::filesystem::path&) override;

  // The lock (lock.cpp).
  std::expected<std::optional<File>, IoError> open_locked(
      const std::filesystem::path& path) override;

  // Standard streams (console.cpp) and the clock (process.cpp).
  std::expected<void, IoError> write_standard_output(std::string_view bytes) override;
  std::expected<void, IoError> write_standard_error(std::string_view bytes) override;
  std::chrono::system_clock::time_point now() override;
  std::tm local_time(std::time_t time) override;

 private:
  // The directory of the system name `name`, opened for listing
  // (directories.cpp).
  std::expected<DirectoryReader, IoError> open_listing(std::wstring name, FinalLink link);

  ConsoleWriter output_console_;
  ConsoleWriter error_console_;
};

}  // namespace common::platform::windows
