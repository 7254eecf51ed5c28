// The Windows platform layer, run under wine in CI. What wine can show is
// shown with real files: names that are not valid UTF-16, folder chains
// longer than 260 characters, a read-only file or a directory under an
// output name, an input that another program holds open. What wine cannot
// show faithfully (junctions, name-surrogate tags, cloud-storage
// placeholders) is tested at the boundary where attributes become types.
#include <gtest/gtest.h>
#include <windows.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app/console_window.hpp"
#include "common/formats/datev_lodas/converter.hpp"
#include "common/io/output_file.hpp"
#include "common/io/piece_reader.hpp"
#include "common/io/walker.hpp"
#include "common/platform/platform.hpp"
#include "converter_log.hpp"
#include "next_file.hpp"
#include "temp_dir.hpp"

namespace {

using common::IoError;
using common::io::OutputFile;
using common::platform::EntryType;
using common::platform::system_platform;
namespace platform = common::platform;
using velmar::testing::TempDir;

// `path` in the form that works beyond 260 characters.
std::wstring long_form(const std::filesystem::path& path) {
  return L"\\\\?\\" + path.native();
}

// The names of the regular files the walk finds below `root`.
std::vector<std::string> walk(const std::filesystem::path& root) {
  std::vector<std::string> names;
  common::io::Walker walker(system_platform(), root, [](std::string_view) { return true; });
  while (auto found = velmar::testing::next_file(walker))
    names.push_back(found->name);
  return names;
}

// The bytes of `path` as the converters read an input, through the system's
// platform; "unreadable" when that fails.
std::string read_input(const std::filesystem::path& path) {
  auto file = system_platform().open_for_reading(path);
  if (!file) return "unreadable";
  std::string contents;
  if (!common::io::read_to_end(*file, contents)) return "unreadable";
  return contents;
}

// The test helper, windows_helper.exe, built beside this test.
std::filesystem::path helper_program() {
  std::wstring self(32'768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return std::filesystem::path(self).parent_path() / L"windows_helper.exe";
}

// A second process, `program` with `arguments`: the test reads its standard
// output and ends it by closing its standard input.
class OtherProcess {
 public:
  OtherProcess(const std::filesystem::path& program, const std::wstring& arguments) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE input_read = nullptr;
    HANDLE output_write = nullptr;
    if (!::CreatePipe(&input_read, &input_, &inherited, 0) ||
        !::CreatePipe(&output_, &output_write, &inherited, 0)) {
      ADD_FAILURE() << "no pipe: " << ::GetLastError();
      return;
    }
    ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input_read;
    startup.hStdOutput = output_write;
    startup.hStdError = output_write;
    std::wstring command = L"\"" + program.native() + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                         nullptr, &startup, &process)) {
      process_ = process.hProcess;
      ::CloseHandle(process.hThread);
    } else {
      ADD_FAILURE() << "cannot start " << program.string() << ": " << ::GetLastError();
    }
    ::CloseHandle(input_read);
    ::CloseHandle(output_write);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess() { static_cast<void>(finish()); }

  // Its standard output up to the next line end, or to its end.
  std::string read_line() {
    std::string line;
    char byte;
    DWORD got = 0;
    while (::ReadFile(output_, &byte, 1, &got, nullptr) && got == 1 && byte != '\n')
      line += byte;
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }

  // Closes its standard input and waits for its end; its exit status.
  DWORD finish() {
    if (input_ != nullptr) ::CloseHandle(std::exchange(input_, nullptr));
    DWORD status = ~DWORD{0};
    if (process_ != nullptr) {
      ::WaitForSingleObject(process_, 30'000);
      ::GetExitCodeProcess(process_, &status);
      ::CloseHandle(std::exchange(process_, nullptr));
    }
    if (output_ != nullptr) ::CloseHandle(std::exchange(output_, nullptr));
    return status;
  }

 private:
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  HANDLE process_ = nullptr;
};

TEST(WindowsEntryTypes, NameSurrogatesAreLinksOtherReparsePointsAreWhatTheyStandFor) {
  struct Case {
    const char* what;
    DWORD attributes;
    DWORD tag;
    EntryType type;
  };
  constexpr DWORD kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr DWORD kDirectory = FILE_ATTRIBUTE_DIRECTORY;
  const Case cases[] = {
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0, EntryType::RegularFile},
      {"hidden file", FILE_ATTRIBUTE_HIDDEN, 0, EntryType::RegularFile},
      {"read-only file", FILE_ATTRIBUTE_READONLY, 0, EntryType::RegularFile},
      {"directory", kDirectory, 0, EntryType::Directory},
      {"device", FILE_ATTRIBUTE_DEVICE, 0, EntryType::Other},
      {"symbolic link to a file", kReparse, IO_REPARSE_TAG_SYMLINK, EntryType::Link},
      {"symbolic link to a directory", kReparse | kDirectory, IO_REPARSE_TAG_SYMLINK,
       EntryType::Link},
      {"junction", kReparse | kDirectory, IO_REPARSE_TAG_MOUNT_POINT, EntryType::Link},
      {"reparse point listed without its tag", kReparse | kDirectory, 0, EntryType::Link},
      {"cloud placeholder file", kReparse | FILE_ATTRIBUTE_OFFLINE, 0x9000001AU,
       EntryType::RegularFile},
      {"cloud placeholder folder", kReparse | kDirectory, 0x9000101AU, EntryType::Directory},
      {"deduplicated file", kReparse, 0x80000013U, EntryType::RegularFile},
      {"tag without the reparse attribute", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK,
       EntryType::RegularFile},
  };
  for (const auto& [what, attributes, tag, type] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(platform::entry_type_of(attributes, tag), type);
  }
}

TEST(WindowsErrors, CodesKeepTheSystemsMessageAndAKind) {
  struct Case {
    DWORD code;
    IoError::Kind kind;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, IoError::Kind::NotFound},
      {ERROR_PATH_NOT_FOUND, IoError::Kind::NotFound},
      {ERROR_ACCESS_DENIED, IoError::Kind::PermissionDenied},
      {ERROR_FILE_EXISTS, IoError::Kind::AlreadyExists},
      {ERROR_ALREADY_EXISTS, IoError::Kind::AlreadyExists},
      {ERROR_DISK_FULL, IoError::Kind::StorageFull},
      {ERROR_SHARING_VIOLATION, IoError::Kind::ResourceBusy},
      {ERROR_DIRECTORY, IoError::Kind::NotADirectory},
      {ERROR_CANT_RESOLVE_FILENAME, IoError::Kind::FilesystemLoop},
      {ERROR_INVALID_FUNCTION, IoError::Kind::Uncategorized},
  };
  for (const auto& [code, kind] : cases) {
    SCOPED_TRACE(code);
    const IoError error = platform::os_error(static_cast<int>(code));
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.raw_os_error(), static_cast<int>(code));
    // The system's own text, on one line, then the code.
    EXPECT_FALSE(error.message().empty());
    EXPECT_EQ(error.message().find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(error.display(), error.message() + " (os error " + std::to_string(code) + ")");
  }
}

// Wine keeps names on a Linux file system, in UTF-8, so it cannot hold a
// name with an unpaired surrogate: the name is shown at the boundary, where
// the walk turns names into log text. Such a file is opened through its wide
// name like any other (nothing converts it on the way).
TEST(WindowsNames, NameThatIsNotUtf16IsShownWithAReplacementCharacter) {
  std::wstring name = L"Fehlzeiten_";
  name += static_cast<wchar_t>(0xD800);
  name += L".csv";
  EXPECT_FALSE(platform::decodes_exactly(name));
  EXPECT_EQ(platform::display_name(name), "Fehlzeiten_\uFFFD.csv");
  const auto found = common::io::found_file_of(std::filesystem::path(L"C:\\exports") / name);
  EXPECT_EQ(found.name, "Fehlzeiten_\uFFFD.csv");
  EXPECT_FALSE(found.name_exact);
  EXPECT_EQ(found.path.native().substr(found.path.native().size() - name.size()), name);

  EXPECT_TRUE(platform::decodes_exactly(L"Fehlzeiten_Müller_😀.csv"));
  EXPECT_EQ(platform::display_name(L"Fehlzeiten_Müller_😀.csv"), "Fehlzeiten_Müller_😀.csv");
}

TEST(WindowsNames, UmlautNamesAreWalkedAndReadThroughTheirWideNames) {
  TempDir dir;
  const auto path = dir.write(L"Größe_Fehlzeiten_048274_11_2023.csv", "1;2\r\n");
  EXPECT_EQ(walk(dir.path()), std::vector<std::string>{"Größe_Fehlzeiten_048274_11_2023.csv"});
  EXPECT_EQ(read_input(path), "1;2\r\n");
}

// Output names are made as UTF-8 text; the file on disk must carry the very
// name the log shows, also for digits beyond ASCII.
TEST(WindowsNames, NamesMadeAsUtf8BecomeTheSameUnicodeName) {
  TempDir dir;
  const std::string name = "Fehlzeiten_Zusammenfassung_048274_11_２０２３.csv";
  const std::filesystem::path path = dir.path() / platform::path_from_utf8(name);
  ASSERT_TRUE(system_platform().create(path, platform::Creation::New));
  std::vector<std::string> listed;
  auto reader = system_platform().open_directory(dir.path(), platform::FinalLink::Follow);
  ASSERT_TRUE(reader);
  for (;;) {
    auto entry = reader->next();
    ASSERT_TRUE(entry) << entry.error().display();
    if (!*entry) break;
    listed.push_back(platform::display_name((*entry)->name));
  }
  EXPECT_EQ(listed, std::vector<std::string>{name});
}

// Windows takes "Log.txt" for "log.txt": the log file is never read as an
// input, whatever the case of its name.
TEST(WindowsNames, LogFileIsLeftOutWhateverItsLetterCase) {
  EXPECT_TRUE(platform::same_file_name("Log.TXT", "log.txt"));
  EXPECT_TRUE(platform::same_file_name("ÄRGER.txt", "ärger.txt"));
  EXPECT_FALSE(platform::same_file_name("log.txt", "log.txt.txt"));
  TempDir dir;
  dir.write("Log.txt", "an earlier run's log\r\n");
  dir.write("Lohn.txt", "BeraterNr=1\r\n");
  // A run of the LODAS converter, which reads every ".txt", writing its log.
  std::vector<std::string> messages;
  {
    velmar::testing::LogCapture log(dir.path());
    common::formats::datev_lodas::DatevLodas lodas;
    ASSERT_TRUE(lodas.read_files(system_platform()));
    messages = log.lines();
  }
  EXPECT_EQ(velmar::testing::reading_order(messages), std::vector<std::string>{"Lohn.txt"});
}

TEST(WindowsNames, FileNamePartUnderstandsBothSeparators) {
  EXPECT_EQ(platform::file_name_of(std::filesystem::path(L"C:\\a\\b.csv")), L"b.csv");
  EXPECT_EQ(platform::file_name_of(std::filesystem::path(L"C:/a/b.csv")), L"b.csv");
  EXPECT_EQ(platform::file_name_of(std::filesystem::path(L"b.csv")), L"b.csv");
}

TEST(WindowsPaths, FolderChainsLongerThan260CharactersAreWalkedReadAndWritten) {
  TempDir dir;
  std::filesystem::path deep = dir.path();
  for (int level = 0; level < 12; ++level) {
    deep /= L"Unterordner_mit_einem_langen_Namen_" + std::to_wstring(level);
    ASSERT_TRUE(::CreateDirectoryW(long_form(deep).c_str(), nullptr)) << ::GetLastError();
  }
  ASSERT_GT(deep.native().size(), 400u);
  const std::filesystem::path input = deep / L"Fehlzeiten_048274_11_2023.csv";
  {
    auto file = system_platform().create(input, platform::Creation::New);
    ASSERT_TRUE(file) << file.error().display();
    ASSERT_TRUE(file->write_all("4711;Urlaub\r\n"));
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(walk(dir.path()), std::vector<std::string>{"Fehlzeiten_048274_11_2023.csv"});
  EXPECT_EQ(read_input(input), "4711;Urlaub\r\n");

  const std::filesystem::path output = deep / L"Fehlzeiten_Zusammenfassung_048274_11_2023.csv";
  auto out =
      OutputFile::create(system_platform(), output, deep / L"Fehlzeiten_Zusammenfassung.tmp");
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(out->write("merged\r\n"));
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(read_input(output), "merged\r\n");
  EXPECT_EQ(system_platform().entry_type(output), EntryType::RegularFile);
}

// Another program puts something else under a listed name between the
// listing and the opening: a folder from outside in place of a subfolder, a
// file from outside in place of an input. Each rename stands for such a
// swap (a link or junction put in place alike) at the worst moment. What is
// opened is then not the entry the listing saw, and is refused, whatever
// name the system gives the opened handle.
TEST(WindowsWalk, EntryPutInPlaceAfterTheListingIsNeverOpened) {
  TempDir dir;
  const std::wstring input = L"Fehlzeiten_1_11_2023.csv";
  dir.write(std::filesystem::path(L"work") / L"sub" / input, "inside\r\n");
  dir.write(std::filesystem::path(L"outside") / input, "OUTSIDE\r\n");
  dir.write(std::filesystem::path(L"elsewhere") / input, "OUTSIDE\r\n");
  // Moves `name` aside, to `aside`, and `other` under its name.
  const auto swap_in = [&](const std::filesystem::path& name, const std::filesystem::path& other,
                           const wchar_t* aside) {
    ASSERT_TRUE(::MoveFileW((dir.path() / name).c_str(), (dir.path() / aside).c_str()))
        << ::GetLastError();
    ASSERT_TRUE(::MoveFileW((dir.path() / other).c_str(), (dir.path() / name).c_str()))
        << ::GetLastError();
  };
  auto& system = system_platform();
  auto work = system.open_directory(dir.path() / L"work", platform::FinalLink::Follow);
  ASSERT_TRUE(work) << work.error().display();
  const auto sub_entry = work->next();
  ASSERT_TRUE(sub_entry && *sub_entry);
  ASSERT_EQ((*sub_entry)->name, L"sub");
  {
    auto sub = system.open_directory(*work, L"sub");
    ASSERT_TRUE(sub) << sub.error().display();
    const auto file_entry = sub->next();
    ASSERT_TRUE(file_entry && *file_entry);
    ASSERT_EQ((*file_entry)->name, input);
    swap_in(std::filesystem::path(L"work") / L"sub" / input,
            std::filesystem::path(L"outside") / input, L"file aside");
    const auto file = system.open_for_reading(*sub, input);
    ASSERT_FALSE(file) << "read what the listing never saw";
    EXPECT_EQ(file.error().kind(), IoError::Kind::FilesystemLoop) << file.error().display();
  }
  swap_in(std::filesystem::path(L"work") / L"sub", L"elsewhere", L"folder aside");
  const auto sub = system.open_directory(*work, L"sub");
  ASSERT_FALSE(sub) << "entered a folder the listing never saw";
  EXPECT_EQ(sub.error().kind(), IoError::Kind::FilesystemLoop) << sub.error().display();
}

TEST(WindowsOutputs, ReadOnlyFileUnderTheNameStaysAndTheRunSaysAccessDenied) {
  TempDir dir;
  const auto output = dir.write("Zusammenfassung_1_2.txt", "former\r\n");
  ASSERT_TRUE(::SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_READONLY));
  auto out = OutputFile::create(system_platform(), output, dir.path() / "Zusammenfassung_1_2.tmp");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().raw_os_error(), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(out.error().kind(), IoError::Kind::PermissionDenied);
  EXPECT_EQ(read_input(output), "former\r\n");
  EXPECT_FALSE(system_platform().entry_type(dir.path() / "Zusammenfassung_1_2.tmp").has_value());
  ::SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsOutputs, DirectoryUnderTheNameFailsTheReplacementWithAccessDenied) {
  TempDir dir;
  const auto output = dir.path() / "Zusammenfassung_1_2.txt";
  std::filesystem::create_directory(output);
  auto out = OutputFile::create(system_platform(), output, dir.path() / "Zusammenfassung_1_2.tmp");
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(out->write("new\r\n"));
  const auto committed = out->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().raw_os_error(), static_cast<int>(ERROR_ACCESS_DENIED));
  // Nothing holds a directory: the system's message alone.
  EXPECT_EQ(committed.error().display(), platform::os_error(ERROR_ACCESS_DENIED).display());
  EXPECT_EQ(system_platform().entry_type(output), EntryType::Directory);
}

// The tools name their outputs relative to the working folder, which may
// itself be deep: every name is made absolute before it reaches the system.
TEST(WindowsPaths, RelativeNamesWorkInADeepWorkingFolder) {
  TempDir dir;
  std::filesystem::path deep = dir.path();
  for (int level = 0; level < 6; ++level) {
    deep /= L"Unterordner_mit_einem_langen_Namen_" + std::to_wstring(level);
    ASSERT_TRUE(::CreateDirectoryW(long_form(deep).c_str(), nullptr)) << ::GetLastError();
  }
  velmar::testing::ScopedChdir chdir(deep);
  auto out =
      OutputFile::create(system_platform(), "Zusammenfassung_1_2.txt", "Zusammenfassung_1_2.tmp");
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(out->write("new\r\n"));
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(read_input("Zusammenfassung_1_2.txt"), "new\r\n");
  EXPECT_EQ(system_platform().entry_type("Zusammenfassung_1_2.txt"), EntryType::RegularFile);
}

TEST(WindowsOutputs, ExistingFileIsReplacedAndLookupsIgnoreLetterCase) {
  TempDir dir;
  const auto output = dir.write("Zusammenfassung_1_2.txt", "former contents, longer\r\n");
  EXPECT_TRUE(system_platform().entry_type(dir.path() / "ZUSAMMENFASSUNG_1_2.TXT").has_value());
  auto out = OutputFile::create(system_platform(), output, dir.path() / "Zusammenfassung_1_2.tmp");
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(out->write("new\r\n"));
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(read_input(output), "new\r\n");
  EXPECT_FALSE(system_platform().entry_type(dir.path() / "Zusammenfassung_1_2.tmp").has_value());
}

// Excel holds a workbook it shows open without letting others write it:
// replacing it fails, early (the check that the file may be written) or at
// the rename, and the report says which file and what to do.
TEST(WindowsOutputs, ImportFileHeldByAnotherProgramIsNamedWithWhatToDo) {
  for (const std::wstring sharing : {L"none", L"read", L"read-write"}) {
    SCOPED_TRACE(std::string(sharing.begin(), sharing.end()));
    TempDir dir;
    const auto output = dir.write("Fehlzeiten_Zusammenfassung_048274_11_2023.csv", "former\r\n");
    const auto temporary = dir.path() / "Fehlzeiten_Zusammenfassung_048274_11_2023.tmp";
    OtherProcess holder(helper_program(), L"hold \"" + output.native() + L"\" " + sharing);
    ASSERT_EQ(holder.read_line(), "held");

    std::expected<void, IoError> replaced;
    {
      auto out = OutputFile::create(system_platform(), output, temporary);
      if (out) {
        ASSERT_TRUE(out->write("new\r\n"));
        replaced = out->commit();
      } else {
        replaced = std::unexpected(out.error());
      }
    }
    ASSERT_FALSE(replaced);
    const IoError& error = replaced.error();
    ASSERT_TRUE(error.raw_os_error());
    const int code = *error.raw_os_error();
    EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                code == ERROR_ACCESS_DENIED)
        << code;
    EXPECT_EQ(error.display(),
              "Cannot replace Fehlzeiten_Zusammenfassung_048274_11_2023.csv: another program, "
              "such as Excel, probably has it open; close it there and run again. " +
                  platform::os_error(code).display());

    EXPECT_EQ(holder.finish(), 0u);
    EXPECT_EQ(read_input(output), "former\r\n");
    EXPECT_FALSE(system_platform().entry_type(temporary).has_value());
  }
}

// An export that its program still holds open for writing is not read,
// however much the writer shares: what the run would read of it is a file
// half written. The report says what to do, as for a held import file.
TEST(WindowsInputs, FileHeldOpenForWritingByAnotherProgramIsNotReadAndNamedWithWhatToDo) {
  for (const std::wstring sharing : {L"none", L"read", L"read-write"}) {
    SCOPED_TRACE(std::string(sharing.begin(), sharing.end()));
    TempDir dir;
    const auto input = dir.write("Fehlzeiten_048274_11_2023.csv", "4711;Urlaub\r\n");
    OtherProcess holder(helper_program(), L"hold \"" + input.native() + L"\" " + sharing);
    ASSERT_EQ(holder.read_line(), "held");
    const auto file = system_platform().open_for_reading(input);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().raw_os_error(), static_cast<int>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(file.error().display(),
              "Cannot read Fehlzeiten_048274_11_2023.csv: another program, such as Excel, "
              "probably has it open; close it there and run again. " +
                  platform::os_error(ERROR_SHARING_VIOLATION).display());
    EXPECT_EQ(holder.finish(), 0u);
    EXPECT_EQ(read_input(input), "4711;Urlaub\r\n");
  }
}

// A program that only reads the file, sharing it for reading, is no writer:
// the run reads it meanwhile, and that program may open it while the run
// reads it, as may one that renames it. None can write into it then.
TEST(WindowsInputs, FileOpenForReadingElsewhereIsReadAndNoneWritesItMeanwhile) {
  TempDir dir;
  const auto input = dir.write("Fehlzeiten_048274_11_2023.csv", "4711;Urlaub\r\n");
  const HANDLE reader =
      ::CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_input(input), "4711;Urlaub\r\n");
  ::CloseHandle(reader);

  auto file = system_platform().open_for_reading(input);
  ASSERT_TRUE(file) << file.error().display();
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE second = ::CreateFileW(input.c_str(), GENERIC_READ, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);
  const HANDLE writer = ::CreateFileW(input.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  const auto moved = dir.path() / "renamed.csv";
  EXPECT_TRUE(::MoveFileExW(input.c_str(), moved.c_str(), 0)) << ::GetLastError();
  std::string contents;
  ASSERT_TRUE(common::io::read_to_end(*file, contents));
  EXPECT_EQ(contents, "4711;Urlaub\r\n");
}

TEST(WindowsInputs, HiddenFilesAndNamesWithADotFirstAreFilesLikeAnyOther) {
  TempDir dir;
  const auto hidden = dir.write(".Fehlzeiten_048274_11_2023.csv", "x\r\n");
  ::SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(walk(dir.path()), std::vector<std::string>{".Fehlzeiten_048274_11_2023.csv"});
  EXPECT_EQ(system_platform().entry_type(hidden), EntryType::RegularFile);
}

TEST(WindowsLog, LogFileIsTruncatedEvenWhenHidden) {
  TempDir dir;
  const auto log = dir.write("log.txt", "an earlier run's log, longer than this one\r\n");
  ::SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_HIDDEN);
  auto file = system_platform().create(log, platform::Creation::Replace);
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE(file->write_all("new\n"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(velmar::testing::read_file(log), "new\n");
}

TEST(WindowsStreams, MissingStandardOutputBecomesTheNullDevice) {
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  platform::prepare_process();
  const HANDLE replaced = ::GetStdHandle(STD_OUTPUT_HANDLE);
  EXPECT_NE(replaced, nullptr);
  EXPECT_NE(replaced, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(system_platform().write_standard_output("into the null device\n"));
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  if (replaced != nullptr && replaced != INVALID_HANDLE_VALUE) ::CloseHandle(replaced);
}

TEST(WindowsStreams, StandardOutputThatIsAFileGetsTheBytesUnchanged) {
  TempDir dir;
  const auto path = dir.path() / "out.txt";
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, file);
  const std::string bytes = "Größe\nÄrger\r\n\x80 kein UTF-8\n";
  const bool written = system_platform().write_standard_output(bytes).has_value();
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(file);
  EXPECT_TRUE(written);
  EXPECT_EQ(velmar::testing::read_file(path), bytes);
}

// Wine starts no program the way Explorer does; what can be shown is that
// the parent is found by its name, and that this test, started otherwise,
// would not wait.
TEST(WindowsConsole, ExplorerAsTheParentIsFoundByItsName) {
  TempDir dir;
  const auto explorer = dir.path() / L"explorer.exe";
  std::filesystem::copy_file(helper_program(), explorer);
  struct Case {
    std::filesystem::path parent;
    std::string facts;
  };
  // Standard input is a pipe here, never the console.
  const Case cases[] = {
      {explorer, "explorer 1, input is the console 0"},
      {helper_program(), "explorer 0, input is the console 0"},
  };
  for (const auto& [parent, facts] : cases) {
    SCOPED_TRACE(parent.string());
    OtherProcess started(parent, L"start \"" + helper_program().native() + L"\" console");
    const std::string line = started.read_line();
    EXPECT_TRUE(line.starts_with("attached ")) << line;
    EXPECT_TRUE(line.ends_with(facts)) << line;
    EXPECT_EQ(started.finish(), 0u);
  }
  const auto own = platform::console_start();
  EXPECT_FALSE(own.parent_is_explorer);
  EXPECT_FALSE(common::console_window::waits(own));
}

}  // namespace
