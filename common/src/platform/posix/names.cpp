// The POSIX conventions of names: bytes as they are, shown as UTF-8, told
// apart byte for byte, folded to lower case in a folder that ignores case.
#include "common/platform/platform.hpp"
#include "common/text.hpp"

namespace common::platform {

std::string display_name(const NativeName& name) {
  return text::to_utf8_lossy(name);
}

bool decodes_exactly(const NativeName& name) {
  return text::is_valid_utf8(name);
}

std::filesystem::path path_from_utf8(std::string_view name) {
  return std::filesystem::path(name);
}

bool same_file_name(std::string_view a, std::string_view b) {
  return a == b;
}

std::string case_folded(std::string_view name) {
  return text::ascii_lowercase(name);
}

std::basic_string_view<std::filesystem::path::value_type> file_name_of(
    const std::filesystem::path& path) {
  const std::string_view native = path.native();
  const std::size_t slash = native.rfind('/');
  return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

}  // namespace common::platform
