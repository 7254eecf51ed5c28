#!/usr/bin/env bash
# The Windows build: both tools cross-built with mingw-w64 and tested under
# wine, then the release zip with SHA256SUMS beside it, and a second build
# that must give the same bytes. `windows.sh package` only builds the zip.
#
# The tests compare the .exe files with the Linux build of the ci preset
# (tests/windows_e2e_test.cpp, built there); scripts/test.sh builds it first.
# They run under one wine server kept for all of them (wine-session.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh windows
bash scripts/windows-deps.sh
cmake --preset windows
cmake --build --preset windows

# Static: nothing beside the .exe files but Windows' own libraries.
for exe in build/windows/agenda/velmar_converter_agenda.exe build/windows/lodas/velmar_converter_lodas.exe; do
  unexpected=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
    grep -viE '^(kernel32|msvcrt|advapi32|ntdll|user32|bcrypt|ws2_32|shell32)\.dll$' || true)
  if [[ -n $unexpected ]]; then
    echo "windows: $exe needs $unexpected" >&2
    exit 1
  fi
done

if [[ ${1:-} != package ]]; then
  cmake --preset ci > /dev/null
  cmake --build --preset ci --target velmar_converter_agenda velmar_converter_lodas \
    windows_e2e_test
  # A test whose wine process fails before the program prints anything (seen
  # once in 900 test runs on a loaded machine, with one server for the whole
  # run) is run once more; a test that fails twice fails the build.
  bash scripts/wine-session.sh ctest --preset windows --repeat until-pass:2
fi

cmake --build --preset windows --target windows_zip
zip=build/windows/velmar-converters-@VERSION@-win64.zip
zip=${zip/@VERSION@/$(sed -n 's/^project(velmar_converters VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}
# The zip holds exactly the clerk's files, and SHA256SUMS beside it names
# the zip and each of them with its hash.
python3 - "$zip" <<'CHECK'
import hashlib, os, sys, zipfile
expected = {
    "velmar_converter_agenda.exe",
    "velmar_converter_lodas.exe",
    "README.md",
    "HOW-TO-USE.txt",
}
archive = zipfile.ZipFile(sys.argv[1])
names = {name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/")}
if names != expected:
    sys.exit(f"windows: {sys.argv[1]} holds {sorted(names)}, expected {sorted(expected)}")
with open(sys.argv[1], "rb") as file:
    sums = {os.path.basename(sys.argv[1]): hashlib.sha256(file.read()).hexdigest()}
for name in archive.namelist():
    if not name.endswith("/"):
        sums[name] = hashlib.sha256(archive.read(name)).hexdigest()
with open(os.path.join(os.path.dirname(sys.argv[1]), "SHA256SUMS")) as file:
    listed = {line[66:].rstrip("\n"): line[:64] for line in file}
if listed != sums:
    sys.exit(f"windows: SHA256SUMS lists {listed}, expected {sums}")
print(f"windows: {sys.argv[1]} holds {', '.join(sorted(names))}; SHA256SUMS agrees")
CHECK
if [[ ${1:-} != package ]]; then
  bash scripts/windows-reproducible.sh
fi
