#!/usr/bin/env python3
"""The Agenda merge as an office would script it with Python's `re` module.

    reference_agenda.py [INPUT_DIR [OUTPUT_DIR]]      (both default to ".")

Finds the *.csv exports in and below INPUT_DIR, keeps their title and data
lines, merges the data lines per client number and period and writes
Fehlzeiten_Zusammenfassung_<client>_<period>.csv into OUTPUT_DIR, each line
ended by CR LF. The benchmark compares these files with the converter's. As
the converter does, it ends a line at every LF, CR LF and CR that no LF
follows, leaves out earlier import files in any letter case, and merges a
file's k-th copy of a data line only if fewer than k copies came from the
group's earlier files.

Python's \\w differs from the converter's word class on combining marks and on
characters such as "²"; the benchmark corpus holds neither.
"""

import os
import re
import sys

DATA_LINE = re.compile(r"^\d+;[\d\w,.]+;[\d\w,.]*;[\d\w,.]*;[\d\w,.]*")
TITLE_LINE = re.compile(r"^[\w.]+;\w+;\w+;\w+;\w+")
PERIOD = re.compile(r"[a-zA-Z0-9]+_[a-zA-Z0-9]+_((0[1-9]|1[0-2])_\d{4}).csv", re.DOTALL)
LINE_END = re.compile(r"\r\n|\n|\r")
CLIENT = re.compile(r"^[a-zA-Z0-9]+_([a-zA-Z0-9]+)_\d+_\d*.csv", re.DOTALL)


def export_files(root):
    """The selected files, depth first in directory-listing order, as the converter walks."""
    stack = [os.scandir(root)]
    while stack:
        entry = next(stack[-1], None)
        if entry is None:
            stack.pop().close()
        elif entry.is_dir(follow_symlinks=False):
            stack.append(os.scandir(entry.path))
        elif (entry.is_file(follow_symlinks=False) and entry.name.endswith(".csv")
              and "zusammenfassung" not in entry.name.lower() and entry.name != "log.txt"):
            yield entry


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    out = sys.argv[2] if len(sys.argv) > 2 else "."
    groups = {}  # (client, period) -> [title line or None, data lines]
    held = {}  # (client, period) -> {data line: the most copies one file held}
    for entry in export_files(root):
        period = PERIOD.search(entry.name)
        client = CLIENT.search(entry.name)
        if not period or not client:
            continue
        try:
            with open(entry.path, "rb") as file:
                text = file.read().decode("utf-8")
        except UnicodeDecodeError:
            continue
        lines = LINE_END.split(text)
        if not lines[-1]:
            lines.pop()
        title, data, found = None, [], False
        for line in lines:
            if DATA_LINE.match(line):
                data.append(line)
                found = True
            elif TITLE_LINE.match(line):
                title = line
                found = True
        if found:
            key = (client.group(1), period.group(1))
            group = groups.setdefault(key, [title, []])
            earlier = held.setdefault(key, {})
            copies = {}
            for line in data:
                copies[line] = copies.get(line, 0) + 1
                if copies[line] > earlier.get(line, 0):
                    group[1].append(line)
            for line, count in copies.items():
                earlier[line] = max(earlier.get(line, 0), count)
    for (client, period), (title, data) in groups.items():
        name = os.path.join(out, f"Fehlzeiten_Zusammenfassung_{client}_{period}.csv")
        with open(name, "w", encoding="utf-8", newline="") as file:
            if title is not None:
                file.write(title + "\r\n")
            for line in data:
                file.write(line + "\r\n")


if __name__ == "__main__":
    main()
