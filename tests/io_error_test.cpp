/*
 * Checks the two origins of an IoError and how each renders. `os_error` takes an errno number or a
 * standard error code and keeps the number, while `with_message` and `custom` carry a kind and a
 * text without any number. The last test pins which errno value falls under which kind. Expected
 * messages are the C library's own wording on Linux.
 */
#include "common/platform/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/platform.hpp"

namespace {

using common::IoError;
using common::platform::os_error;
using Kind = common::IoError::Kind;

// The display is the system's message with the number appended, so ENOENT ends in "(os error 2)";
// `message()` leaves that suffix out.
TEST(IoError, OsErrorKeepsCodeAndRendersSystemMessage) {
  const IoError error = os_error(ENOENT);
  EXPECT_EQ(error.raw_os_error(), ENOENT);
  EXPECT_EQ(error.kind(), Kind::NotFound);
  EXPECT_EQ(error.message(), "No such file or directory");
  EXPECT_EQ(error.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(error.debug(),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

// A std::error_code is accepted too, and its value passes through unchanged: permission_denied is
// EACCES, 13.
TEST(IoError, ErrorOfTheLibraryKeepsTheSystemsCode) {
  const IoError error = os_error(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(error.raw_os_error(), EACCES);
  EXPECT_EQ(error.display(), "Permission denied (os error 13)");
  EXPECT_EQ(error.debug(),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
}

// A number the system does not know is still a valid error: it keeps its code and takes the
// library's fallback text.
TEST(IoError, UnknownOsErrorIsUncategorized) {
  const IoError error = os_error(4242);
  EXPECT_EQ(error.display(), "Unknown error 4242 (os error 4242)");
  EXPECT_EQ(error.debug(),
            R"(Os { code: 4242, kind: Uncategorized, message: "Unknown error 4242" })");
}

TEST(IoError, ErrorsOfOurOwnHaveKindAndMessageButNoCode) {
  struct Case {
    IoError error;
    std::string_view display;
    std::string_view debug;
  };
  // The debug form tells the constructors apart: `with_message` gives "Error" with a message
  // field, `custom` gives "Custom" with an error field. Quotes, line feeds and backslashes are
  // escaped there but left alone in the display.
  const Case cases[] = {
      {IoError::with_message(Kind::InvalidData, "stream did not contain valid UTF-8"),
       "stream did not contain valid UTF-8",
       R"(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })"},
      {IoError::custom(Kind::Other, "disk \"B\" gone"), "disk \"B\" gone",
       R"(Custom { kind: Other, error: "disk \"B\" gone" })"},
      {IoError::with_message(Kind::WriteZero, "line\nbreak\\"), "line\nbreak\\",
       R"(Error { kind: WriteZero, message: "line\nbreak\\" })"},
  };
  for (const auto& [error, display, debug] : cases) {
    SCOPED_TRACE(display);
    // The code is absent, not zero.
    EXPECT_EQ(error.raw_os_error(), std::nullopt);
    EXPECT_EQ(error.message(), display);
    EXPECT_EQ(error.display(), display);
    EXPECT_EQ(error.debug(), debug);
  }
}

TEST(IoError, ErrnoValuesMapToKinds) {
  struct Case {
    int code;
    std::string_view kind;
  };
  // Two codes may share a kind, as EACCES and EPERM do, so the number cannot be recovered from the
  // kind. EIO and ENXIO are real codes that still end up as Uncategorized, like the unknown 4242
  // above.
  const Case cases[] = {
      {ENOENT, "NotFound"},
      {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"},
      {EEXIST, "AlreadyExists"},
      {EISDIR, "IsADirectory"},
      {ENOTDIR, "NotADirectory"},
      {ENOTEMPTY, "DirectoryNotEmpty"},
      {ENOSPC, "StorageFull"},
      {EDQUOT, "FilesystemQuotaExceeded"},
      {EROFS, "ReadOnlyFilesystem"},
      {EFBIG, "FileTooLarge"},
      {EINVAL, "InvalidInput"},
      {ENAMETOOLONG, "InvalidFilename"},
      {ELOOP, "FilesystemLoop"},
      {EINTR, "Interrupted"},
      {EAGAIN, "WouldBlock"},
      {EPIPE, "BrokenPipe"},
      {EXDEV, "CrossesDevices"},
      {EBUSY, "ResourceBusy"},
      {ENOMEM, "OutOfMemory"},
      {EIO, "Uncategorized"},
      {ENXIO, "Uncategorized"},
  };
  for (const auto& [code, kind] : cases) {
    SCOPED_TRACE(code);
    // Comparing names covers the mapping and `kind_name` in one step, and a failure prints
    // readable words.
    EXPECT_EQ(common::kind_name(os_error(code).kind()), kind);
  }
}

}  // namespace
