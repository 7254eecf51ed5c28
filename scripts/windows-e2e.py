#!/usr/bin/env python3
"""End-to-end comparison of the Windows build (under wine) with the Linux build.

Each scenario generates a folder of input files in a fresh temporary
directory, copies it twice, runs the Linux binary in one copy and the Windows
.exe (through scripts/wine-run.sh) in the other, and checks:

- the exit status is the same on both and the one the scenario expects;
- standard error is the same (empty for a run that succeeds); for a run that
  fails only its first line ("Error: ...") is compared, because the cause the
  operating system gives differs by design;
- on each platform, standard output holds exactly the bytes of log.txt, and
  every log line starts with a time stamp;
- the log messages (time stamps cut off) agree. Each platform reads in its
  own listing order (Linux in the file system's, Windows sorted by name), and
  the groups come out of a hash map in an order of their own, so:
    * the lines before the first "Reading file" are equal;
    * the per-file blocks ("Reading file NAME" and the lines up to the next
      one) are equal as multisets, since the log names a file, not its path;
    * from "Reading files finished" on, the statistics and headings are equal
      line for line, while the group lines and the "Writing to file" blocks
      are equal as multisets;
- the folders afterwards hold the same entries, the inputs unchanged and no
  "*.tmp" file left behind;
- every file written is byte for byte the same, except where a group merges
  several files: there each run's output must be its group's files joined in
  the order that run read them (taken from its own log), with the parts of
  each file taken from the Linux run (Agenda: its data lines, counted by the
  "Found N entries" of its log) or from the input (LODAS: the contents of
  its [Bewegungsdaten] sections).

Usage:
    python3 scripts/windows-e2e.py [--linux-agenda BIN] [--linux-lodas BIN]
        [--windows-agenda EXE] [--windows-lodas EXE] [--keep]

Exits 0 when every scenario holds, 1 otherwise (2 when a program is
missing), with one line per scenario and one per difference found.

No scenario holds a symbolic link: wine shows a Unix link as the entry it
points to, not as a reparse point, so the Windows build cannot tell it is one
there, while Linux skips it.
"""

from __future__ import annotations

import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable, Iterator

ROOT = Path(__file__).resolve().parent.parent
WINE_RUN = ROOT / "scripts" / "wine-run.sh"
RUN_TIMEOUT_SECONDS = 120

TIME_STAMP = re.compile(rb"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ")
TIME_STAMP_SIZE = 20

READING_FILE = "Reading file "
READING_FINISHED = "Reading files finished"
WRITING_TO_FILE = "Writing to file "
GROUP_LINE = "    Group "
FOUND = re.compile(r"    Found (\d+) entries")


# ---------------------------------------------------------------------------
# Scenarios


@dataclass
class Scenario:
    """One generated folder and what the runs on it must show."""

    tool: str  # "agenda" or "lodas"
    title: str
    files: dict[str, bytes]  # relative path (with "/") -> contents
    directories: list[str] = field(default_factory=list)  # extra, possibly empty
    # Outputs whose group has several files, with the relative paths of those
    # files: their bytes depend on the reading order.
    merged: dict[str, list[str]] = field(default_factory=dict)
    exit_status: int = 0

    @property
    def name(self) -> str:
        return f"{self.tool}: {self.title}"


AGENDA_TITLE = b"Personalnummer;Datum;Abwesenheitsgrund;Stunden;Bemerkung"


def agenda_file(*lines: str, title: bool = True, end: bytes = b"\r\n") -> bytes:
    """An export: the title line (unless left out), then `lines`, each ended by `end`."""
    body = [AGENDA_TITLE] if title else []
    body += [line.encode() for line in lines]
    return b"".join(line + end for line in body)


def agenda_scenarios() -> list[Scenario]:
    return [
        Scenario(
            "agenda",
            "nested folders (3 levels)",
            {
                "Fehlzeiten_048274_11_2023.csv": agenda_file(
                    "1001;01.11.2023;Urlaub;8,00;ganzer Tag",
                    "1002;06.11.2023;Krankheit;7,50;mit AU",
                ),
                "2023/Fehlzeiten_048274_12_2023.csv": agenda_file(
                    "1001;27.12.2023;Urlaub;8,00;", "Summe: 8 Stunden"
                ),
                "2023/November/Fehlzeiten_051120_11_2023.csv": agenda_file(
                    "2001;13.11.2023;Überstundenabbau;6,00;Teilzeit"
                ),
                "2023/November/Nachtrag/Fehlzeiten_061200_11_2023.csv": agenda_file(
                    "3001;20.11.2023;Urlaub;4,00;", title=False
                ),
                "2023/November/Nachtrag/Notiz.txt": b"3001;not;read;;\n",
                "2023/Dezember/Fehlzeiten_051120_12_2023.csv": agenda_file(
                    "2001;04.12.2023;Krankheit;6,00;"
                ),
            },
        ),
        Scenario(
            "agenda",
            "digits beyond ASCII in a period",
            {
                # The output's name holds the full-width year: on Windows it
                # must reach the disk as the same characters the log shows.
                "Fehlzeiten_048274_11_２０２３.csv": agenda_file(
                    "1001;01.11.2023;Urlaub;8,00;"
                ),
            },
        ),
        Scenario(
            "agenda",
            "umlaut file and folder names",
            {
                # Rejected: "Müller" is no client number, and after "2023" comes no ".csv".
                "Fehlzeiten_Müller_048274_11_2023.csv": agenda_file("1;a;;;"),
                "Fehlzeiten_048274_11_2023_Müller.csv": agenda_file("1;a;;;"),
                "Straße_048274_11_2023.csv": agenda_file("1;a;;;"),
                "Müller/Fehlzeiten_048274_11_2023.csv": agenda_file(
                    "1001;01.11.2023;Urlaub;8,00;Jörg Müller"
                ),
                "Übersicht/Köln/Fehlzeiten_051120_11_2023.csv": agenda_file(
                    "2001;13.11.2023;Urlaub;6,00;Köln"
                ),
            },
        ),
        Scenario(
            "agenda",
            "CR LF and LF files",
            {
                "Fehlzeiten_1_11_2023.csv": agenda_file("1;crlf;;;", "1;zwei;;;", end=b"\r\n"),
                "Fehlzeiten_2_11_2023.csv": agenda_file("2;lf;;;", "2;zwei;;;", end=b"\n"),
                "Fehlzeiten_3_11_2023.csv": AGENDA_TITLE + b"\n3;gemischt;;;\r\n3;offen;;;",
                # A lone CR ends no line: it stays in the line it stands in.
                "Fehlzeiten_4_11_2023.csv": b"4;cr;;;x\r4;noch;;;\r",
            },
        ),
        Scenario(
            "agenda",
            "UTF-8 byte-order mark",
            {
                "Fehlzeiten_048274_11_2023.csv": b"\xef\xbb\xbf"
                + agenda_file("1001;01.11.2023;Urlaub;8,00;ganzer Tag"),
                "Fehlzeiten_048274_12_2023.csv": b"\xef\xbb\xbf1001;01.12.2023;Urlaub;8,00;\r\n",
                # Not at the start: part of its line, which then is no data line.
                "Fehlzeiten_051120_11_2023.csv": b"2001;13.11.2023;Urlaub;6,00;\r\n"
                b"\xef\xbb\xbf2002;14.11.2023;Urlaub;6,00;\r\n",
            },
        ),
        Scenario(
            "agenda",
            "rejected files and dropped lines",
            {
                "Fehlzeiten_048274.csv": agenda_file("1;a;;;"),  # no period
                "Fehlzeiten_048274_13_2023.csv": agenda_file("1;a;;;"),  # month 13
                "Agenda_Export_051120_12_2023.csv": agenda_file("1;a;;;"),
                "Fehlzeiten_051120_11_2023.csv": b"2001;13.11.2023;Urlaub;M\xe4rz\n",  # Latin-1
                "Fehlzeiten_051120_10_2023.csv": b"",
                "Fehlzeiten_051120_09_2023.csv": b"\r\n  \t\r\n\n",
                "Fehlzeiten_061200_11_2023.csv": agenda_file(
                    "3001;01.11.2023;Urlaub;8,00;",
                    "3001;\x01;;;",
                    *[f"3001;Kur/Reha;{day:02}.11.2023;;" for day in range(1, 13)],
                ),
                "Fehlzeiten_777_11_2023.CSV": agenda_file("7;not;read;;"),
                "Fehlzeiten_777_11_2023.txt": agenda_file("7;not;read;;"),
                "Fehlzeiten_Zusammenfassung_999_11_2023.csv": agenda_file("9;not;read;;"),
            },
        ),
        Scenario(
            "agenda",
            "existing import file replaced",
            {
                "Fehlzeiten_048274_11_2023.csv": agenda_file("1001;01.11.2023;Urlaub;8,00;"),
                "Fehlzeiten_Zusammenfassung_048274_11_2023.csv": b"1001;the run before;;;\r\n",
                "Fehlzeiten_051120_11_2023.csv": agenda_file("2001;13.11.2023;Urlaub;6,00;"),
            },
        ),
        Scenario(
            "agenda",
            "directory under the output name",
            {"Fehlzeiten_048274_11_2023.csv": agenda_file("1001;01.11.2023;Urlaub;8,00;")},
            directories=["Fehlzeiten_Zusammenfassung_048274_11_2023.csv"],
            exit_status=1,
        ),
        Scenario("agenda", "empty folder", {}),
        Scenario(
            "agenda",
            "several files in one group",
            {
                "Fehlzeiten_048274_11_2023.csv": agenda_file(
                    "1001;01.11.2023;Urlaub;8,00;ganzer Tag",
                    "1002;06.11.2023;Krankheit;7,50;mit AU",
                ),
                "Nachtrag/Fehlzeiten_048274_11_2023.csv": agenda_file(
                    "1003;20.11.2023;Überstundenabbau;4,00;"
                ),
                "Korrektur_048274_11_2023.csv": agenda_file("1004;21.11.2023;Urlaub;8,00;"),
                "aenderung_048274_11_2023.csv": agenda_file(
                    "1005;22.11.2023;Urlaub;8,00;", "1006;23.11.2023;Urlaub;8,00;"
                ),
                "Fehlzeiten_051120_11_2023.csv": agenda_file("2001;13.11.2023;Urlaub;6,00;"),
                "Nachtrag/Fehlzeiten_051120_11_2023.csv": agenda_file(
                    "2002;14.11.2023;Urlaub;6,00;"
                ),
            },
            merged={
                "Fehlzeiten_Zusammenfassung_048274_11_2023.csv": [
                    "Fehlzeiten_048274_11_2023.csv",
                    "Nachtrag/Fehlzeiten_048274_11_2023.csv",
                    "Korrektur_048274_11_2023.csv",
                    "aenderung_048274_11_2023.csv",
                ],
                "Fehlzeiten_Zusammenfassung_051120_11_2023.csv": [
                    "Fehlzeiten_051120_11_2023.csv",
                    "Nachtrag/Fehlzeiten_051120_11_2023.csv",
                ],
            },
        ),
    ]


LODAS_ALLGEMEIN = (
    b"[Allgemein]\r\nZiel=LODAS\r\nVersion_SST=1.0\r\nBeraterNr=%s\r\nMandantenNr=%s\r\n"
    b"Datumsformat=JJJJ-MM-TT\r\n\r\n* Satzbeschreibungen zur \xdcbergabe von Bewegungsdaten"
    b" f\xfcr Mitarbeiter\r\n"
)
LODAS_STAMMDATEN = b"[Stammdaten]\r\n21;998;'M\xfcller';'Hans';\r\n"


def lodas_file(
    berater: str,
    mandant: str,
    descriptions: bytes = b"10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n",
    first_movement_data: bytes = b"10;2019-08-01;2;706;1;40,00;;\r\n",
    second_movement_data: bytes = b"10;2019-08-01;2;864;2;200,00;;\r\n",
) -> bytes:
    """A Windows-1252 CR LF LODAS file with two [Bewegungsdaten] blocks."""
    return (
        LODAS_ALLGEMEIN % (berater.encode(), mandant.encode())
        + b"[Satzbeschreibung]\r\n"
        + descriptions
        + b"[Bewegungsdaten]\r\n"
        + first_movement_data
        + LODAS_STAMMDATEN
        + b"[Bewegungsdaten]\r\n"
        + second_movement_data
    )


def lodas_scenarios() -> list[Scenario]:
    lf_file = (
        b"[Allgemein]\nBeraterNr=3\nMandantenNr=30\n[Satzbeschreibung]\n* Stunden\n"
        b"10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\n[Bewegungsdaten]\n"
        b"10;2019-08-01;3;706;1;40,00;;\n10;2019-08-01;3;864;2;200,00;;\n"
    )
    return [
        Scenario(
            "lodas",
            "nested folders (3 levels)",
            {
                "lohn.txt": lodas_file("4711", "00815"),
                "2019/lohn.txt": lodas_file("4711", "00816"),
                "2019/August/lohn.txt": lodas_file("4711", "00817"),
                "2019/August/Nachtrag/lohn.txt": lodas_file("4712", "00815"),
                "2019/August/Nachtrag/notiz.md": b"BeraterNr=1;MandantenNr=2\r\n",
            },
        ),
        Scenario(
            "lodas",
            "umlaut file and folder names",
            {
                "Lohn_März.txt": lodas_file("4711", "00815"),
                "Müller/Übergabe_Köln.txt": lodas_file("4711", "00816"),
                "Straße/Bewegungsdaten_Größe.txt": b"[Allgemein]\r\nMandantenNr=2\r\n",
            },
        ),
        Scenario(
            "lodas",
            "CR LF and LF files",
            {
                "crlf.txt": lodas_file("1", "10"),
                "lf.txt": lf_file,
                # Movement data without its final line end gets CR LF.
                "offen.txt": b"[Allgemein]\r\nBeraterNr=4\r\nMandantenNr=40\r\n"
                b"[Bewegungsdaten]\r\n10;2019-08-01;4;706;1;40,00;;",
            },
        ),
        Scenario(
            "lodas",
            "UTF-8 byte-order mark",
            {"bom.txt": b"\xef\xbb\xbf" + lodas_file("4711", "00815")},
        ),
        Scenario(
            "lodas",
            "rejected files",
            {
                "leer.txt": b"",
                "ohne_berater.csv": b"[Allgemein]\r\nBeraterNr=\r\nMandantenNr=2\r\n",
                "ohne_mandant.txt": b"[Allgemein]\r\nBeraterNr=1\r\nMandant=2\r\n",
                "unter/gut.txt": b"[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\n",
                "GROSS.TXT": b"BeraterNr=1;MandantenNr=2\r\n[Bewegungsdaten]\r\nx\r\n",
                "Zusammenfassung_1_3.txt": b"BeraterNr=1;MandantenNr=3\r\n",
                "notiz.md": b"BeraterNr=1;MandantenNr=2\r\n",
            },
        ),
        Scenario(
            "lodas",
            "existing import file replaced",
            {
                "lohn.txt": lodas_file("4711", "00815"),
                "Zusammenfassung_4711_00815.txt": b"[Allgemein]\r\nthe run before\r\n",
                "andere.txt": lodas_file("4711", "00816"),
            },
        ),
        Scenario(
            "lodas",
            "directory under the output name",
            {"lohn.txt": lodas_file("4711", "00815")},
            directories=["Zusammenfassung_4711_00815.txt"],
            exit_status=1,
        ),
        Scenario("lodas", "empty folder", {}),
        Scenario(
            "lodas",
            "several files in one group",
            {
                "lohn_a.txt": lodas_file(
                    "4711",
                    "00815",
                    b"\r\n* Stunden\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n"
                    b"21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n",
                    b"10;2019-08-01;2;706;1;40,00;;\r\n\r\n* Betr\xe4ge zur Abrechnung\r\n",
                    b"10;2019-08-01;2;864;2;200,00;;\r\n",
                ),
                "Lohn_B.txt": lodas_file(
                    "4711",
                    "00815",
                    b"* Stunden\r\n10;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n"
                    b"* Bank\r\n26;u_lod_psd_ma_bank;pnr#psd;ma_iban#psd;\r\n",
                    b"10;2019-08-01;3;772;1;8,00;;\r\n10;2019-08-01;3;774;1;8,00;;\r\n",
                    b"\r\n10;2019-08-01;3;864;2;250,00;;\r\n",
                ),
                # Its movement data ends without a line end, at the end of the file.
                "unter/lohn_c.txt": lodas_file(
                    "4711",
                    "00815",
                    b"21;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;\r\n"
                    b"9;u_lod_bwd_buchung_kst;pnr#bwd;kostenstelle#bwd;\r\n",
                    b"10;2019-08-01;6;702;1;2,5;;\r\n",
                    b"10;2019-08-01;6;777;1;12,00;998;",
                ),
                "lohn_d.txt": lodas_file("4711", "00815", b"", b"", b""),
            },
            merged={
                "Zusammenfassung_4711_00815.txt": [
                    "lohn_a.txt",
                    "Lohn_B.txt",
                    "unter/lohn_c.txt",
                    "lohn_d.txt",
                ]
            },
        ),
    ]


# ---------------------------------------------------------------------------
# Running


@dataclass
class Run:
    """One program's run in one copy of the folder."""

    platform: str  # "Linux" or "Windows"
    directory: Path
    exit_status: int | None = None  # None: timed out
    out: bytes = b""
    err: bytes = b""


def generate(scenario: Scenario, directory: Path) -> None:
    directory.mkdir()
    for relative in scenario.directories:
        (directory / relative).mkdir(parents=True)
    for relative, contents in scenario.files.items():
        path = directory / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(contents)


def run_both(linux_command: list[str], windows_command: list[str], base: Path) -> list[Run]:
    """Runs both programs at once, each in its own copy of base/input, their
    standard streams going to files beside the copies."""
    runs = [Run("Linux", base / "linux"), Run("Windows", base / "windows")]
    for run in runs:
        shutil.copytree(base / "input", run.directory, symlinks=True)
    started = []
    for run, command in zip(runs, (linux_command, windows_command)):
        out = open(base / f"{run.platform}.out", "wb")
        err = open(base / f"{run.platform}.err", "wb")
        process = subprocess.Popen(
            command, cwd=run.directory, stdin=subprocess.DEVNULL, stdout=out, stderr=err
        )
        started.append((run, process, out, err))
    deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
    for run, process, out, err in started:
        try:
            run.exit_status = process.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        out.close()
        err.close()
        run.out = (base / f"{run.platform}.out").read_bytes()
        run.err = (base / f"{run.platform}.err").read_bytes()
    return runs


# ---------------------------------------------------------------------------
# The log


@dataclass
class Log:
    """A run's log messages, cut where the reading order shows."""

    head: list[str] = field(default_factory=list)  # before the first file
    files: list[list[str]] = field(default_factory=list)  # one block per file, in order
    totals: list[str] = field(default_factory=list)  # statistics and headings
    groups: list[str] = field(default_factory=list)  # "    Group ..." lines
    outputs: list[list[str]] = field(default_factory=list)  # "Writing to file" blocks

    def reading_order(self) -> list[tuple[str, list[str]]]:
        """Each file's name and log block, in reading order."""
        return [(block[0][len(READING_FILE) :], block) for block in self.files]

    def written_names(self) -> set[str]:
        """The outputs the run set out to write."""
        return {block[0][len(WRITING_TO_FILE) :] for block in self.outputs}


def messages(run: Run, problems: list[str]) -> list[str]:
    """The log lines of `run` without their time stamps; each must have one."""
    lines = run.out.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    else:
        problems.append(f"{run.platform}: the log does not end with a line feed")
    result = []
    for number, line in enumerate(lines, 1):
        if not TIME_STAMP.match(line):
            problems.append(f"{run.platform}: log line {number} has no time stamp: {line!r}")
        try:
            result.append(line[TIME_STAMP_SIZE:].decode())
        except UnicodeDecodeError:
            problems.append(f"{run.platform}: log line {number} is not UTF-8: {line!r}")
            result.append(repr(line[TIME_STAMP_SIZE:]))
    return result


def cut_log(lines: list[str]) -> Log:
    log = Log()
    finished = False
    for line in lines:
        if line.startswith(READING_FINISHED):
            finished = True
        if not finished:
            if line.startswith(READING_FILE):
                log.files.append([line])
            elif log.files:
                log.files[-1].append(line)
            else:
                log.head.append(line)
        elif line.startswith(WRITING_TO_FILE):
            log.outputs.append([line])
        elif log.outputs:
            log.outputs[-1].append(line)
        elif line.startswith(GROUP_LINE):
            log.groups.append(line)
        else:
            log.totals.append(line)
    return log


def compare_multisets(what: str, linux: Iterable, windows: Iterable, problems: list[str]) -> None:
    linux_count, windows_count = Counter(linux), Counter(windows)
    for item in sorted((linux_count - windows_count).elements(), key=repr):
        problems.append(f"{what}: only on Linux: {item!r}")
    for item in sorted((windows_count - linux_count).elements(), key=repr):
        problems.append(f"{what}: only on Windows: {item!r}")


def describe_difference(expected: bytes, actual: bytes) -> str:
    """Where two byte strings part, with some bytes of each around it."""
    at = next(
        (i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
        min(len(expected), len(actual)),
    )
    start = max(0, at - 40)
    return (
        f"sizes {len(expected)} and {len(actual)}, first difference at byte {at}:\n"
        f"      expected: {expected[start : at + 40]!r}\n"
        f"      actual:   {actual[start : at + 40]!r}"
    )


def compare_lists(what: str, linux: list, windows: list, problems: list[str]) -> None:
    if linux != windows:
        problems.append(f"{what} differ:\n      Linux:   {linux!r}\n      Windows: {windows!r}")


def compare_logs(linux: Log, windows: Log, problems: list[str]) -> None:
    compare_lists("log lines before the first file", linux.head, windows.head, problems)
    compare_multisets(
        "per-file log block",
        map(tuple, linux.files),
        map(tuple, windows.files),
        problems,
    )
    compare_lists("statistics and headings", linux.totals, windows.totals, problems)
    compare_multisets("group line", linux.groups, windows.groups, problems)
    compare_multisets(
        "output log block", map(tuple, linux.outputs), map(tuple, windows.outputs), problems
    )


# ---------------------------------------------------------------------------
# Exit status, standard streams


def check_run(scenario: Scenario, run: Run, problems: list[str]) -> bool:
    """Whether `run` finished; its exit status and log file against its output."""
    if run.exit_status is None:
        problems.append(f"{run.platform}: no exit within {RUN_TIMEOUT_SECONDS} s")
        return False
    if run.exit_status != scenario.exit_status:
        problems.append(
            f"{run.platform}: exit status {run.exit_status}, expected {scenario.exit_status}"
        )
    log_file = run.directory / "log.txt"
    if not log_file.is_file():
        problems.append(f"{run.platform}: no log.txt written")
    elif log_file.read_bytes() != run.out:
        problems.append(f"{run.platform}: standard output and log.txt differ")
    return True


def compare_errors(scenario: Scenario, linux: Run, windows: Run, problems: list[str]) -> None:
    if scenario.exit_status == 0:
        compare_lists("standard error", [linux.err], [windows.err], problems)
        return
    # A failed run reports the operating system's message for its cause, which
    # differs by design ("Is a directory (os error 21)" against "Access
    # denied. (os error 5)"): only the first line, "Error: ...", is compared.
    first_lines = [run.err.split(b"\n", 1)[0] for run in (linux, windows)]
    for run, first_line in zip((linux, windows), first_lines):
        if not first_line.startswith(b"Error: "):
            problems.append(f"{run.platform}: standard error lacks 'Error: ' first: {run.err!r}")
    compare_lists("first lines of standard error", first_lines[:1], first_lines[1:], problems)


# ---------------------------------------------------------------------------
# Files


def folder_entries(directory: Path) -> dict[str, bytes | None]:
    """Every entry below `directory`: a file's bytes, None for a directory."""
    entries: dict[str, bytes | None] = {}
    for parent, directories, files in os.walk(directory):
        for name in directories + files:
            path = Path(parent, name)
            relative = path.relative_to(directory).as_posix()
            entries[relative] = None if path.is_dir() else path.read_bytes()
    return entries


def compare_folders(
    scenario: Scenario, linux: Run, windows: Run, logs: dict[str, Log], problems: list[str]
) -> None:
    inputs = folder_entries(linux.directory.parent / "input")
    contents = {run.platform: folder_entries(run.directory) for run in (linux, windows)}
    for platform, entries in contents.items():
        written = logs[platform].written_names()
        for name in entries:
            if name.endswith(".tmp"):
                problems.append(f"{platform}: temporary file left behind: {name}")
        for name, before in inputs.items():
            if name not in entries:
                problems.append(f"{platform}: input gone: {name}")
            elif entries[name] != before and name not in written:
                problems.append(f"{platform}: input changed: {name}")
    compare_multisets("folder entry", list(contents["Linux"]), list(contents["Windows"]), problems)

    orders = {platform: log.reading_order() for platform, log in logs.items()}
    for name in sorted(contents["Linux"].keys() & contents["Windows"].keys()):
        if name == "log.txt":
            continue
        linux_bytes, windows_bytes = contents["Linux"][name], contents["Windows"][name]
        if name in scenario.merged:
            check_merged_output(scenario, name, linux_bytes, windows_bytes, orders, problems)
        elif linux_bytes is None or windows_bytes is None:
            if linux_bytes != windows_bytes:
                problems.append(f"{name} is a directory on one platform only")
        elif linux_bytes != windows_bytes:
            problems.append(
                f"{name} differs (Linux expected, Windows actual): "
                + describe_difference(linux_bytes, windows_bytes)
            )


# ---------------------------------------------------------------------------
# Outputs that merge several files


def group_order(order: list[tuple[str, list[str]]], paths: list[str]) -> list[tuple[str, int]]:
    """The group's files that reached it, in reading order, with their entry counts."""
    names = {Path(path).name for path in paths}
    result = []
    for name, block in order:
        if name not in names:
            continue
        counts = [int(match[1]) for line in block if (match := FOUND.fullmatch(line))]
        if counts:
            result.append((name, counts[0]))
    return result


def assemblies(order: list[str], parts: dict[str, list[bytes]]) -> Iterator[list[bytes]]:
    """Every sequence of parts that `order` can stand for.

    The log names files, not paths: of several files with one name, any may
    have been read first, so each of their parts is tried in each place.
    """
    names = sorted(set(order))
    choices = [itertools.permutations(parts.get(name, []), order.count(name)) for name in names]
    for combination in itertools.product(*choices):
        picks = {name: iter(chosen) for name, chosen in zip(names, combination)}
        yield [next(picks[name]) for name in order]


def agenda_reference(
    linux_bytes: bytes, linux_order: list[tuple[str, int]], scenario: Scenario, paths: list[str]
) -> tuple[Callable[[list[bytes]], bytes], dict[str, list[bytes]]]:
    """The Linux output cut into its title line and each file's data lines.

    Every data line ends with CR LF and holds no LF, and each file gave the
    number of lines its "Found" line says, in the Linux reading order.
    """
    lines = [line + b"\n" for line in linux_bytes.split(b"\n")]
    lines[-1] = lines[-1][:-1]  # the bytes after the last LF, none for a complete file
    if not lines[-1]:
        lines.pop()
    title_lines = len(lines) - sum(count for _, count in linux_order)
    if title_lines not in (0, 1):
        raise ValueError(f"{title_lines} lines beyond the data lines the Linux log counts")
    head = b"".join(lines[:title_lines])
    parts: dict[str, list[bytes]] = {}
    at = title_lines
    for name, count in linux_order:
        parts.setdefault(name, []).append(b"".join(lines[at : at + count]))
        at += count
    return (lambda chosen: head + b"".join(chosen)), parts


SECTION_HEADER = re.compile(rb"(?m)^\[([^\]\r\n]+)\]\r?\n")
MOVEMENT_HEADER = b"[Bewegungsdaten]\r\n"


def movement_data(contents: bytes) -> list[bytes]:
    """The contents of a LODAS file's [Bewegungsdaten] sections, in file order."""
    headers = list(SECTION_HEADER.finditer(contents))
    sections = []
    for header, following in itertools.zip_longest(headers, headers[1:]):
        end = following.start() if following else len(contents)
        if header[1] == b"Bewegungsdaten":
            sections.append(contents[header.end() : end])
    return sections


def join_lodas(pieces: list[bytes]) -> bytes:
    """Pieces written one after another as the LODAS tool does: CR LF goes
    before a piece when the bytes so far do not end in LF."""
    written = b""
    for piece in pieces:
        if not piece:
            continue
        if written and not written.endswith(b"\n"):
            written += b"\r\n"
        written += piece
    return written


def lodas_reference(
    linux_bytes: bytes, linux_order: list[tuple[str, int]], scenario: Scenario, paths: list[str]
) -> tuple[Callable[[list[bytes]], bytes], dict[str, list[bytes]]]:
    """Each file's movement data from its input, and the parts before and
    after the joined movement data from the Linux output.

    The group's files must share everything but their movement data (and
    record descriptions that merge alike), so the parts around it do not
    depend on which file is read first.
    """
    parts: dict[str, list[bytes]] = {}
    for path in paths:
        movement = join_lodas(movement_data(scenario.files[path]))
        parts.setdefault(Path(path).name, []).append(movement)
    if any(len(alternatives) > 1 for alternatives in parts.values()):
        raise ValueError("two files of the group share a name; give them names of their own")
    start = linux_bytes.find(MOVEMENT_HEADER)
    if start < 0:
        raise ValueError("the Linux output has no [Bewegungsdaten] header")
    head = linux_bytes[: start + len(MOVEMENT_HEADER)]
    joined = join_lodas([head] + [parts[name][0] for name, _ in linux_order])
    if not linux_bytes.startswith(joined):
        raise ValueError("the Linux output does not hold the movement data in its reading order")
    tail = linux_bytes[len(joined) :]
    if tail and not joined.endswith(b"\n"):
        tail = tail.removeprefix(b"\r\n")
    return (lambda chosen: join_lodas([head, *chosen, tail])), parts


def check_merged_output(
    scenario: Scenario,
    name: str,
    linux_bytes: bytes,
    windows_bytes: bytes,
    orders: dict[str, list[tuple[str, list[str]]]],
    problems: list[str],
) -> None:
    """A group's output against the reading order of each run.

    Its parts come from the Linux run; the Linux output must be those parts
    joined in the Linux reading order, and the Windows output the same parts
    joined in the Windows reading order.
    """
    paths = scenario.merged[name]
    linux_order = group_order(orders["Linux"], paths)
    windows_order = group_order(orders["Windows"], paths)
    reference = agenda_reference if scenario.tool == "agenda" else lodas_reference
    try:
        assemble, parts = reference(linux_bytes, linux_order, scenario, paths)
    except ValueError as error:
        problems.append(f"{name}: cannot take the parts of the Linux output: {error}")
        return
    for platform, order, actual in (
        ("Linux", linux_order, linux_bytes),
        ("Windows", windows_order, windows_bytes),
    ):
        names = [file_name for file_name, _ in order]
        candidates = [assemble(chosen) for chosen in assemblies(names, parts)]
        if actual not in candidates:
            closest = candidates[0] if candidates else b""
            problems.append(
                f"{name} on {platform} is not its files joined in its reading order {names}: "
                + describe_difference(closest, actual)
            )


# ---------------------------------------------------------------------------
# A scenario


def run_scenario(scenario: Scenario, programs: dict[str, Path], keep: bool) -> list[str]:
    base = Path(tempfile.mkdtemp(prefix="velmar-windows-e2e-"))
    problems: list[str] = []
    try:
        generate(scenario, base / "input")
        linux, windows = run_both(
            [str(programs[f"linux_{scenario.tool}"])],
            [str(WINE_RUN), str(programs[f"windows_{scenario.tool}"])],
            base,
        )
        if not all([check_run(scenario, linux, problems), check_run(scenario, windows, problems)]):
            return problems
        compare_lists("exit status", [linux.exit_status], [windows.exit_status], problems)
        compare_errors(scenario, linux, windows, problems)
        logs = {run.platform: cut_log(messages(run, problems)) for run in (linux, windows)}
        compare_logs(logs["Linux"], logs["Windows"], problems)
        compare_folders(scenario, linux, windows, logs, problems)
        return problems
    finally:
        if keep:
            problems.append(f"(folders kept in {base})")
        else:
            shutil.rmtree(base, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    build = ROOT / "build"
    parser.add_argument(
        "--linux-agenda", type=Path, default=build / "ci/agenda/velmar_converter_agenda"
    )
    parser.add_argument(
        "--linux-lodas", type=Path, default=build / "ci/lodas/velmar_converter_lodas"
    )
    parser.add_argument(
        "--windows-agenda",
        type=Path,
        default=build / "windows/agenda/velmar_converter_agenda.exe",
    )
    parser.add_argument(
        "--windows-lodas", type=Path, default=build / "windows/lodas/velmar_converter_lodas.exe"
    )
    parser.add_argument("--keep", action="store_true", help="keep each scenario's folders")
    arguments = parser.parse_args()
    programs = {
        key: getattr(arguments, key).resolve()
        for key in ("linux_agenda", "linux_lodas", "windows_agenda", "windows_lodas")
    }
    missing = [str(path) for path in programs.values() if not path.is_file()]
    if missing:
        print("error: program not found: " + ", ".join(missing), file=sys.stderr)
        return 2

    started = time.monotonic()
    failed = 0
    scenarios = agenda_scenarios() + lodas_scenarios()
    for scenario in scenarios:
        problems = run_scenario(scenario, programs, arguments.keep)
        differences = [problem for problem in problems if not problem.startswith("(")]
        failed += bool(differences)
        print(f"{'FAIL' if differences else 'ok'} {scenario.name}", flush=True)
        for problem in problems:
            print(f"    {problem}", flush=True)
    seconds = time.monotonic() - started
    print(f"{len(scenarios) - failed} passed, {failed} failed ({seconds:.1f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
