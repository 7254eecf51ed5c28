#!/usr/bin/env bash
# Builds the Debian package (the package preset) and checks it as an
# administrator meets it: lintian finds no error, the package holds exactly
# the expected files with their modes and owners and depends on nothing, its
# manual pages render without a warning, and the converter unpacked from it
# converts a copy of examples/agenda into the expected import files.
# VELMAR_PACKAGE_BUILD_DIR names another build directory than build/package.
#
#   bash scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${VELMAR_PACKAGE_BUILD_DIR:-build/package}
version=$(sed -n 's/^project(velmar_converters VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb=$build_dir/velmar-converters_${version}_${arch}.deb

cmake --preset package -B "$build_dir" >/dev/null
cmake --build "$build_dir"
rm -f "$build_dir"/*.deb
cpack --config "$build_dir/CPackConfig.cmake" >/dev/null
[[ -f $deb ]] || { echo "package-check: cpack wrote no $deb" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "package-check: $*" >&2
  failures=$((failures + 1))
}
# Compares the file `actual` with the text on standard input.
expect_file() {
  local name=$1 actual=$2
  if ! diff -u --label "expected $name" --label "actual $name" - "$actual"; then
    fail "$name differs from what is expected"
  fi
}

echo "== lintian $deb"
# Overridden tags (the static programs) are not shown, and do not fail.
lintian --fail-on error --display-info "$deb" || fail "lintian reports an error"

echo "== control fields and contents"
# No Depends: dpkg-shlibdeps finds no shared library in static programs.
dpkg-deb --field "$deb" Package Version Architecture Section Priority Depends \
  >"$work/fields"
expect_file control "$work/fields" <<EOF
Package: velmar-converters
Version: $version
Architecture: $arch
Section: utils
Priority: optional
EOF
# Mode, owner and path of every entry; sizes and dates vary.
dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents"
expect_file contents "$work/contents" <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/velmar_converter_agenda
-rwxr-xr-x root/root ./usr/bin/velmar_converter_lodas
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/velmar-converters/
-rw-r--r-- root/root ./usr/share/doc/velmar-converters/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/velmar-converters/SECURITY.md.gz
-rw-r--r-- root/root ./usr/share/doc/velmar-converters/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/velmar-converters/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/velmar-converters
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/velmar_converter_agenda.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/velmar_converter_lodas.1.gz
EOF

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"

echo "== manual pages"
for page in "$unpacked"/usr/share/man/man1/*.1.gz; do
  MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$work/man-warnings"
  [[ ! -s $work/man-warnings ]] || fail "$(basename "$page") renders with warnings: $(cat "$work/man-warnings")"
done

echo "== velmar_converter_agenda from the package on a copy of examples/agenda"
folder=$work/agenda
mkdir "$folder"
cp -r examples/agenda/. "$folder"
status=0
(cd "$folder" && "$unpacked/usr/bin/velmar_converter_agenda" >"$work/stdout" 2>"$work/stderr") ||
  status=$?
[[ $status -eq 0 ]] || fail "exit status $status, expected 0"
[[ ! -s $work/stderr ]] || fail "standard error is not empty: $(cat "$work/stderr")"
cmp -s "$work/stdout" "$folder/log.txt" || fail "standard output differs from log.txt"

(cd "$folder" && find . -type f | LC_ALL=C sort) >"$work/files"
expect_file "the folder's files" "$work/files" <<'EOF'
./Fehlzeiten_048274_11_2023.csv
./Fehlzeiten_048274_12_2023.csv
./Fehlzeiten_051120_11_2023.csv
./Fehlzeiten_051120_13_2023.csv
./Fehlzeiten_Zusammenfassung_048274_11_2023.csv
./Fehlzeiten_Zusammenfassung_048274_12_2023.csv
./Fehlzeiten_Zusammenfassung_051120_11_2023.csv
./Nachtrag/Fehlzeiten_048274_11_2023.csv
./log.txt
EOF

# The log's lines without their time stamps, sorted: the order of files and
# groups is the file system's and the group map's.
stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
if grep -Evq "$stamp" "$folder/log.txt"; then
  fail "a log line lacks its time stamp"
fi
sed -E "s/$stamp//" "$folder/log.txt" | LC_ALL=C sort >"$work/log"
LC_ALL=C sort >"$work/expected-log" <<EOF
Starting Velmar Agenda converter (version $version)
#### Reading files:
Reading file Fehlzeiten_048274_11_2023.csv
    Found 3 entries
Reading file Fehlzeiten_051120_13_2023.csv
    Error while reading file, skipping it: Abrechnungszeitraum not found
Reading file Fehlzeiten_048274_12_2023.csv
    Found 2 entries
Reading file Fehlzeiten_048274_11_2023.csv
    Found 2 entries
Reading file Fehlzeiten_051120_11_2023.csv
    Skipping line 3, neither a data line nor a title line: "Ende der Liste"
    Found 2 entries
Reading files finished; read a total of 5 files
#### Statistics:
Found a total of 9 entries
Found a total of 3 groups
    Group Mandantennummer: 051120; Abrechnungszeitraum: 11_2023: found a total of 2 entries
    Group Mandantennummer: 048274; Abrechnungszeitraum: 12_2023: found a total of 2 entries
    Group Mandantennummer: 048274; Abrechnungszeitraum: 11_2023: found a total of 5 entries
#### Writing files:
Writing to file Fehlzeiten_Zusammenfassung_051120_11_2023.csv
    Wrote 2 entries
Writing to file Fehlzeiten_Zusammenfassung_048274_12_2023.csv
    Wrote 2 entries
Writing to file Fehlzeiten_Zusammenfassung_048274_11_2023.csv
    Wrote 5 entries
#### Finished: import files written: 3, warnings: 2
EOF
expect_file "log.txt (sorted, without time stamps)" "$work/log" <"$work/expected-log"

crlf() { printf '%s\r\n' "$@"; }
title='Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung'
crlf "$title" '2001;13.11.2023;Urlaub;6,00;Teilzeit' \
  '2002;14.11.2023;Fortbildung;8,00;Seminar Lohnsteuer' >"$work/expected"
expect_file Fehlzeiten_Zusammenfassung_051120_11_2023.csv \
  "$folder/Fehlzeiten_Zusammenfassung_051120_11_2023.csv" <"$work/expected"
crlf "$title" '1002;04.12.2023;Krankheit;7,50;mit AU' '1003;27.12.2023;Urlaub;8,00;Brückentag' \
  >"$work/expected"
expect_file Fehlzeiten_Zusammenfassung_048274_12_2023.csv \
  "$folder/Fehlzeiten_Zusammenfassung_048274_12_2023.csv" <"$work/expected"
# November has two files of one name, the one in Nachtrag/ without a title
# line. The log's first count for that name tells which was read first; the
# import file starts with the title line only if that was the main file.
main=('1001;01.11.2023;Urlaub;8,00;ganzer Tag' '1001;02.11.2023;Urlaub;8,00;ganzer Tag'
  '1002;06.11.2023;Krankheit;7,50;mit AU')
supplement=('1003;20.11.2023;Überstundenabbau;4,00;halber Tag'
  '1001;24.11.2023;Sonderurlaub;8,00;Umzug')
first_count=$(sed -E "s/$stamp//" "$folder/log.txt" |
  grep -A1 -m1 -x 'Reading file Fehlzeiten_048274_11_2023.csv' | tail -n 1) || true
if [[ $first_count == '    Found 3 entries' ]]; then
  crlf "$title" "${main[@]}" "${supplement[@]}" >"$work/expected"
else
  crlf "${supplement[@]}" "${main[@]}" >"$work/expected"
fi
expect_file Fehlzeiten_Zusammenfassung_048274_11_2023.csv \
  "$folder/Fehlzeiten_Zusammenfassung_048274_11_2023.csv" <"$work/expected"

echo "== velmar_converter_lodas from the package in an empty folder"
mkdir "$work/lodas"
status=0
(cd "$work/lodas" && "$unpacked/usr/bin/velmar_converter_lodas" >/dev/null 2>"$work/stderr") ||
  status=$?
[[ $status -eq 0 && ! -s $work/stderr ]] || fail "velmar_converter_lodas: exit status $status"
sed -E "s/$stamp//" "$work/lodas/log.txt" >"$work/log"
expect_file "velmar_converter_lodas's log.txt" "$work/log" <<EOF
Starting Velmar LODAS converter (version $version)
#### Reading files:
Reading files finished; read a total of 0 files
#### Statistics:
Found a total of 0 entries
Found a total of 0 groups
#### Writing files:
    No files written, no entries found
#### Finished: import files written: 0, warnings: 0
EOF

if ((failures > 0)); then
  echo "package-check: $failures check(s) failed" >&2
  exit 1
fi
echo "== $deb: all checks passed"
