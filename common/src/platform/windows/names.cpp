// The Windows conventions of names: UTF-16 as the system holds them, shown
// as UTF-8, compared and folded without regard to case as the file system
// does; the name of a path as it is handed to the system, and the folder the
// run works in.
#include <algorithm>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "platform/windows/windows_internal.hpp"

namespace common::platform {

namespace windows {

std::wstring& working_folder() {
  static std::wstring folder;
  return folder;
}

std::wstring system_name(const std::filesystem::path& path) {
  std::wstring name = path.native();
  std::replace(name.begin(), name.end(), L'/', L'\\');
  if (name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\")) return name;
  const bool drive_absolute = name.size() >= 3 && name[1] == L':' && name[2] == L'\\';
  const bool unc = name.starts_with(L"\\\\");
  if (!drive_absolute && !unc && !working_folder().empty() && !name.starts_with(L"\\")) {
    return system_name(std::filesystem::path(working_folder() + L"\\" + name));
  }
  if (!drive_absolute && !unc) {
    const DWORD needed = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return name;
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return name;
    full.resize(length);
    // Made absolute, a name is never relative again.
    if (full.size() < 3 || (full[1] != L':' && !full.starts_with(L"\\\\"))) return full;
    return system_name(std::filesystem::path(std::move(full)));
  }
  // The extended form takes the name as it stands: "." and ".." must be gone.
  name = std::filesystem::path(name).lexically_normal().native();
  if (unc) return L"\\\\?\\UNC\\" + name.substr(2);
  return L"\\\\?\\" + name;
}

}  // namespace windows

std::filesystem::path path_from_utf8(std::string_view name) {
  const std::u16string wide = text::utf8_to_utf16_lossy(name);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

bool same_file_name(std::string_view a, std::string_view b) {
  const std::filesystem::path first = path_from_utf8(a);
  const std::filesystem::path second = path_from_utf8(b);
  return ::CompareStringOrdinal(first.c_str(), -1, second.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::string case_folded(std::string_view name) {
  const std::filesystem::path wide = path_from_utf8(name);
  const std::wstring& source = wide.native();
  if (source.empty()) return {};
  // The invariant upper case, which is what the file system's comparison of
  // names without regard to case amounts to.
  std::wstring upper(source.size(), L'\0');
  const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, source.c_str(),
                                     static_cast<int>(source.size()), upper.data(),
                                     static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (length <= 0) return std::string(name);
  upper.resize(static_cast<std::size_t>(length));
  return text::utf16_to_utf8_lossy(windows::to_u16(upper));
}

std::string display_name(const NativeName& name) {
  return text::utf16_to_utf8_lossy(windows::to_u16(name));
}

bool decodes_exactly(const NativeName& name) {
  return text::is_valid_utf16(windows::to_u16(name));
}

std::basic_string_view<std::filesystem::path::value_type> file_name_of(
    const std::filesystem::path& path) {
  const std::wstring_view native = path.native();
  const auto separator = std::find_if(native.rbegin(), native.rend(), windows::is_separator);
  if (separator == native.rend()) return native;
  return native.substr(static_cast<std::size_t>(native.rend() - separator));
}

}  // namespace common::platform
