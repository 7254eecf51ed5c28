// What every platform shares: the open files and directories, which hand
// their operations to the platform that opened them.
#include "common/platform/platform.hpp"

namespace common::platform {

FileStatus File::status() const {
  return platform_->status(handle_);
}

// Can return fewer bytes than `room`, so a caller that wants them all has to loop.
std::expected<std::size_t, IoError> File::read(char* buffer, std::size_t room) const {
  return platform_->read(handle_, buffer, room);
}

// The count of written bytes is dropped, so after an error the caller can't tell how much arrived.
std::expected<void, IoError> File::write_all(std::span<const std::string_view> pieces) const {
  std::size_t written = 0;
  return platform_->write(handle_, pieces, written);
}

std::expected<void, IoError> File::write_all(std::string_view bytes) const {
  std::size_t written = 0;
  return write_all(bytes, written);
}

// `written` is meaningful on failure too: the logger uses it to keep only the unwritten tail of
// its buffer.
std::expected<void, IoError> File::write_all(std::string_view bytes, std::size_t& written) const {
  return platform_->write(handle_, std::span(&bytes, 1), written);
}

std::expected<void, IoError> File::close() {
  if (handle_ == kNoFileHandle) return {};
  // The handle is cleared before the call, so even a failed close is not repeated.
  return platform_->close(std::exchange(handle_, kNoFileHandle));
}

DirectoryReader& DirectoryReader::operator=(DirectoryReader&& other) noexcept {
  // Self-assignment would otherwise close the listing and keep its stale handle.
  if (this != &other) {
    if (handle_ != nullptr) platform_->close_directory(handle_);
    platform_ = other.platform_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DirectoryReader::~DirectoryReader() {
  // A moved-from reader holds null and closes nothing.
  if (handle_ != nullptr) platform_->close_directory(handle_);
}

std::expected<std::optional<DirectoryEntry>, IoError> DirectoryReader::next() {
  return platform_->next_entry(handle_);
}

}  // namespace common::platform
