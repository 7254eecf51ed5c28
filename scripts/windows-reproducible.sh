#!/usr/bin/env bash
# Builds the Windows programs and zip a second time, in another folder, and
# compares them byte for byte with those of build/windows (which
# scripts/windows.sh builds first): a build path, a time stamp or anything
# else that differs between two builds of the same commit shows here.
# Only the two programs are built again, not the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

first=build/windows
again=build/windows-reproducible
cmake --preset windows -B "$again" -DVELMAR_BUILD_TESTS=OFF > /dev/null
cmake --build "$again" --target windows_zip

version=$(sed -n 's/^project(velmar_converters VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
status=0
for name in agenda/velmar_converter_agenda.exe lodas/velmar_converter_lodas.exe \
  "velmar-converters-$version-win64.zip" SHA256SUMS; do
  if ! cmp "$first/$name" "$again/$name"; then
    echo "windows-reproducible: $name differs between two builds" >&2
    status=1
  fi
done
if ((status == 0)); then
  echo "windows-reproducible: two builds gave the same programs, zip and SHA256SUMS"
fi
exit $status
