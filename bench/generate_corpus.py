#!/usr/bin/env python3
"""Writes a deterministic benchmark corpus: Agenda exports or LODAS files.

The same format, shape and seed always give the same files with the same bytes.

    generate_corpus.py agenda large /tmp/corpus/agenda-large
    generate_corpus.py lodas small /tmp/corpus/lodas-small --seed 7

Agenda shapes give UTF-8 exports named like Fehlzeiten_048274_11_2023.csv: a
title line (most groups; one title per group), data lines of 40 to 120 bytes with German words and
some umlauts, CR LF or LF line ends, now and then a line the converter drops,
and a few files it rejects or never selects. Only precomposed letters and
ASCII digits appear, so that a reference written with Python's `re` module
classifies every line as the converter does.

LODAS shapes give Windows-1252 files with CR LF: a header section with
BeraterNr= and MandantenNr=, one "[Satzbeschreibung]" section with 5 to 50
record descriptions (a record number is described alike in every file), and
several "[Bewegungsdaten]" blocks whose rows are of described records.

Shapes (files, groups, bytes; folders):
    small       200 files, 20 groups, 2 MB, nested folders
    large       20,000 files, 2,000 groups, 150 MB, nested folders
    half-files  half of large's files and groups, same file size
    half-bytes  large's files and groups, half the bytes per file
    many-small  100,000 files of a few lines in 10,000 folders
    deep        1,000 files, one per level of a folder chain 1,000 deep
    big-file    Agenda only: one export of about 380 MB and 6 million lines,
                CR LF, a title line and data lines only; most lines hold
                an umlaut, in the reason (the converter's Unicode path) or
                in the remark
"""

import argparse
import os
import random
import sys

SHAPES = {
    #              files,  groups,  total bytes, layout
    "small": (200, 20, 2_000_000, "tree"),
    "large": (20_000, 2_000, 150_000_000, "tree"),
    "half-files": (10_000, 1_000, 75_000_000, "tree"),
    "half-bytes": (20_000, 2_000, 75_000_000, "tree"),
    "many-small": (100_000, 10_000, 40_000_000, "many"),
    "deep": (1_000, 50, 2_000_000, "deep"),
    "big-file": (1, 1, 380_000_000, "big"),
}

STANDORTE = ["Hamburg", "Bremen", "Hannover", "Kiel", "Lübeck", "Rostock", "Köln",
             "Düsseldorf", "München", "Nürnberg", "Würzburg", "Görlitz"]
ABTEILUNGEN = ["Personal", "Lohnbüro", "Buchhaltung", "Vertrieb", "Produktion", "Lager",
               "Verwaltung", "Technik", "Einkauf", "Außendienst"]
GRUENDE = ["Urlaub", "Krankheit", "Überstundenabbau", "Fortbildung", "Sonderurlaub",
           "Elternzeit", "Mutterschutz", "Kurzarbeit", "Dienstreise", "Arbeitsunfähigkeit",
           "Bildungsurlaub", "Freizeitausgleich", "Kur", "Hochzeit", "Umzug", "Trauerfall",
           "Gleitzeit", "Schöffendienst", "Kinderkrankentage", "Ärztliche_Untersuchung",
           "Betriebsratsarbeit", "Feiertagsausgleich"]
WOERTER = ["ganzer", "halber", "Tag", "mit", "ohne", "AU", "Attest", "liegt", "vor",
           "Rückkehr", "am", "Montag", "Freitag", "genehmigt", "durch", "Frau", "Herrn",
           "Müller", "Schäfer", "Böhm", "Weiß", "Groß", "nachgereicht", "laut", "Antrag",
           "vom", "Übertrag", "aus", "Vorjahr", "Kürzung", "wegen", "Feiertag", "Schulung",
           "extern", "intern", "Nachweis", "folgt", "bestätigt", "Lohnart", "Kostenstelle",
           "Vertretung", "geklärt", "Rücksprache", "erforderlich", "Änderung", "gebucht"]
# Title lines by column order: reason before date, date before reason.
TITLES = [
    ["Personalnummer;Abwesenheitsgrund;Datum;Stunden;Tage;Bemerkung",
     "Pers.Nr;Grund;Datum;Stunden;Tage;Bemerkung",
     "Personalnummer;Abwesenheitsgrund;Datum;Stunden;Größe;Bemerkung"],
    ["Personalnummer;Datum;Abwesenheitsgrund;Stunden;Tage;Bemerkung",
     "Pers.Nr;Datum;Grund;Stunden;Tage;Bemerkung"],
]
# Lines the converter drops: neither a data line nor a title line.
DROPPED_LINES = [
    "",
    "Summe;;;;",
    "Personal-Nr;Datum;Grund;Stunden;Tage",
    "4711;Urlaub bezahlt;01.11.2023;8,00;1,0",
    "Erstellt am 01.12.2023 durch Lohnbüro",
    "4711;Urlaub;01.11.2023",
    "--- Ende der Liste ---",
]
PREFIXES = ["Fehlzeiten", "Export", "Abwesenheiten", "Agenda", "FZ", "Zeiterfassung"]
# The big file's reasons and remarks: lists of their own, so that the other
# shapes keep their bytes. A reason is one field of the data-line pattern and
# so has no blank; a remark follows the fifth field and may have any.
BIG_GRUENDE = GRUENDE + ["Überstunden", "Kur", "Kur", "Urlaub", "Urlaub", "Krankheit",
                         "Überstundenabbau", "Arbeitsunfähigkeit", "Ärztliche_Bescheinigung"]
BIG_BEMERKUNGEN = ["Ärztliche Bescheinigung", "Ärztliche Bescheinigung liegt vor",
                   "genehmigt durch Frau Müller", "genehmigt durch Herrn Schäfer",
                   "Rücksprache mit Herrn Böhm", "Überstunden aus Vorjahr", "Kürzung laut Antrag",
                   "Rückkehr am Montag", "Änderung gebucht", "Übertrag aus Vorjahr"]


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)


class Folders:
    """Hands out folders for files, so that no folder gets a name twice."""

    def __init__(self, rng, layout, files):
        self.rng = rng
        self.layout = layout
        self.taken = set()
        if layout == "tree":
            years = ["2022", "2023", "2024"]
            self.pool = []
            for standort in STANDORTE:
                for abteilung in ABTEILUNGEN:
                    year = rng.choice(years)
                    base = os.path.join(f"Niederlassung_{standort}", abteilung, year)
                    self.pool.append(base)
                    if rng.random() < 0.3:
                        self.pool.append(os.path.join(base, "Nachtrag"))
        elif layout == "many":
            self.pool = [os.path.join(f"d{i:02d}", f"e{j:02d}")
                         for i in range(100) for j in range(100)]
        else:  # deep: one folder per level, one-letter names
            letters = "abcdefghijklmnopqrstuvwxyz"
            self.pool, path = [], ""
            for level in range(files):
                path = os.path.join(path, letters[level % 26]) if path else letters[0]
                self.pool.append(path)
        self.next_index = 0

    def place(self, name):
        if self.layout in ("many", "deep"):
            # Round robin: every folder gets files, and the order is fixed.
            for _ in range(len(self.pool)):
                folder = self.pool[self.next_index % len(self.pool)]
                self.next_index += 1
                if (folder, name) not in self.taken:
                    self.taken.add((folder, name))
                    return os.path.join(folder, name)
        for _ in range(1000):
            folder = self.rng.choice(self.pool)
            if (folder, name) not in self.taken:
                self.taken.add((folder, name))
                return os.path.join(folder, name)
        raise RuntimeError(f"no free folder for {name}")


def make_groups(rng, count, make_key):
    keys, seen = [], set()
    while len(keys) < count:
        key = make_key(rng)
        if key not in seen:
            seen.add(key)
            keys.append(key)
    return keys


def spread(rng, files, groups):
    """The group of every file: each group at least once, the rest at random."""
    assignment = list(range(groups)) + [rng.randrange(groups) for _ in range(files - groups)]
    rng.shuffle(assignment)
    return assignment


# ---------------------------------------------------------------------------
# Agenda


def agenda_data_line(rng, order, period):
    month, year = period.split("_")
    pnr = str(rng.randrange(1000, 999999))
    grund = rng.choice(GRUENDE)
    datum = f"{rng.randrange(1, 29):02d}.{month}.{year}"
    stunden = rng.choice(["8,00", "7,50", "4,00", "6,25", "8,50", "3,75"])
    tage = rng.choice(["1,0", "0,5", "1,0", "1,0"])
    head = f"{pnr};{grund};{datum}" if order == 0 else f"{pnr};{datum};{grund}"
    line = f"{head};{stunden};{tage};"
    target = rng.randrange(40, 121)
    words = []
    while len((line + " ".join(words)).encode()) < target - 6:
        words.append(rng.choice(WOERTER))
    line += " ".join(words)
    return line.encode()[:120].decode("utf-8", "ignore")


def agenda_file(rng, period, average_bytes, style=None):
    """One export. `style` (column order and title line, or None for none) is
    the exporting program's, so one per client and period; without it, one is
    drawn for the file alone."""
    crlf = rng.random() < 0.6
    if style is None:
        style = export_style(rng)
    order, title = style
    lines = []
    if title is not None:
        lines.append(title)
    size = 0
    target = average_bytes * rng.uniform(0.5, 1.5)
    while size < target:
        if rng.random() < 0.004:
            line = rng.choice(DROPPED_LINES)
        else:
            line = agenda_data_line(rng, order, period)
        lines.append(line)
        size += len(line.encode()) + 2
    end = "\r\n" if crlf else "\n"
    text = end.join(lines)
    if rng.random() < 0.8:
        text += end  # the rest end without a line terminator
    return text.encode()


def export_style(rng):
    """The column order and title line (None for none, in one export in ten)
    of an exporting program."""
    order = rng.randrange(2)
    return order, rng.choice(TITLES[order]) if rng.random() < 0.9 else None


def agenda_corpus(rng, out, files, groups, total_bytes, layout):
    keys = make_groups(rng, groups, lambda r: (
        f"{r.randrange(1, 999999):06d}", f"{r.randrange(1, 13):02d}_{r.choice([2022, 2023, 2024])}"))
    folders = Folders(rng, layout, files)
    average = total_bytes / files
    written = 0
    for group in spread(rng, files, groups):
        mandant, period = keys[group]
        name = f"{rng.choice(PREFIXES)}_{mandant}_{period}.csv"
        # A client's exports come from one program: one title line per
        # group, as the converter names a file whose title differs.
        style = export_style(random.Random(f"{mandant}_{period}"))
        data = agenda_file(rng, period, average, style)
        write_bytes(os.path.join(out, folders.place(name)), data)
        written += len(data)
    # Files the converter rejects or never selects: about one in two hundred.
    for i in range(max(4, files // 200)):
        mandant, period = keys[rng.randrange(groups)]
        month, year = period.split("_")
        kind = i % 6
        if kind == 0:  # saved in a single-byte code page: not UTF-8, skipped with a warning
            name = f"Fehlzeiten_{mandant}_{period}.csv"
            data = "Personalnummer;Datum;Grund;Stunden;Tage\r\n4711;01.03.2023;Urlaub;8,00;März\r\n"
            data = data.encode("cp1252")
        elif kind == 1:  # no period in the name
            name = f"Fehlzeiten_{mandant}_13_{year}.csv"
            data = agenda_file(rng, period, 500)
        elif kind == 2:  # no client number in the name
            name = f"Agenda_Export_{mandant}_{period}.csv"
            data = agenda_file(rng, period, 500)
        elif kind == 3:  # an earlier output: never read
            name = f"Fehlzeiten_Zusammenfassung_{mandant}_{period}.csv"
            data = agenda_file(rng, period, 500)
        elif kind == 4:  # upper-case ending: never read
            name = f"Fehlzeiten_{mandant}_{period}.CSV"
            data = agenda_file(rng, period, 500)
        else:  # other files in the folders
            name = f"Notizen_{month}_{year}.txt"
            data = "Bitte bis zum 5. des Monats einreichen.\n".encode()
        write_bytes(os.path.join(out, folders.place(name)), data)
        written += len(data)
    return written


def agenda_big_file(rng, out, total_bytes):
    """One export of `total_bytes` bytes or a little more, as a client's whole
    year of absences in one file. Its lines come from pools of parts, drawn in
    blocks of 100,000 lines, so that 6 million lines take seconds, not the
    minutes of one `agenda_data_line` call each."""
    mandant = f"{rng.randrange(1, 999999):06d}"
    month, year = f"{rng.randrange(1, 13):02d}", str(rng.choice([2022, 2023, 2024]))
    name = f"Fehlzeiten_{mandant}_{month}_{year}.csv"
    path = os.path.join(out, "Niederlassung_Hamburg", "Lohnbüro", year, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)

    pnrs = [str(rng.randrange(1000, 999999)) for _ in range(5_000)]
    dates = [f"{day:02d}.{month}.{year}" for day in range(1, 29)]
    stunden = ["8,00", "7,50", "4,00", "6,25", "8,50", "3,75"]
    tage = ["1,0", "0,5", "1,0", "1,0"]
    # Remarks of 0 to about 35 bytes; most hold an umlaut.
    remarks = []
    for _ in range(20_000):
        words = [rng.choice(BIG_BEMERKUNGEN)] if rng.random() < 0.5 else []
        target = rng.randrange(0, 28)
        while len(" ".join(words).encode()) < target:
            words.append(rng.choice(WOERTER))
        remarks.append(" ".join(words))
    choices = rng.choices
    written = 0
    with open(path, "wb") as file:
        title = "Personalnummer;Abwesenheitsgrund;Datum;Stunden;Tage;Bemerkung\r\n".encode()
        file.write(title)
        written += len(title)
        while written < total_bytes:
            count = 100_000
            lines = [f"{p};{g};{d};{s};{t};{r}" for p, g, d, s, t, r in zip(
                choices(pnrs, k=count), choices(BIG_GRUENDE, k=count), choices(dates, k=count),
                choices(stunden, k=count), choices(tage, k=count), choices(remarks, k=count))]
            block = ("\r\n".join(lines) + "\r\n").encode()
            file.write(block)
            written += len(block)
    return written


# ---------------------------------------------------------------------------
# LODAS


def lodas_record_descriptions(rng):
    """The record numbers of a file and their description lines. One number has
    the same description in every file (its columns drawn from the number), as
    the converter refuses a file that describes a record of its group otherwise;
    the comments vary."""
    keys = sorted(rng.sample(range(1, 100), rng.randrange(5, 51)))
    rng.shuffle(keys)  # files list them in any order; the converter sorts them
    lines = []
    for key in keys:
        if rng.random() < 0.3:
            lines.append(f"* Satzart {key}: {rng.choice(WOERTER)} {rng.choice(WOERTER)}")
        fields = random.Random(key).sample(
            ["abrechnung_zeitraum#bwd", "bs_nr#bwd", "bs_wert_butab#bwd", "la_eigene#bwd",
             "pnr#bwd", "kostenstelle#bwd", "datum#bwd"], 5)
        lines.append(f"{key};u_lod_bwd_buchung_standard;" + ";".join(fields) + ";")
    return keys, lines


def lodas_file(rng, beraternummer, mandantennummer, average_bytes):
    month, year = rng.randrange(1, 13), rng.choice([2022, 2023, 2024])
    lines = [
        "[Allgemein]", "Ziel=LODAS", "Version_SST=1.0", f"BeraterNr={beraternummer}",
        f"MandantenNr={mandantennummer}", "Datumsformat=TT/MM/JJJJ", "Feldtrennzeichen=;",
        "Zahlenkomma=,", "Stringbegrenzer='", "Kommentarzeichen=*", "",
        f"* Übergabe der Bewegungsdaten für {month:02d}/{year}, erstellt im Lohnbüro",
        "[Satzbeschreibung]",
    ]
    keys, descriptions = lodas_record_descriptions(rng)
    lines += descriptions
    lines.append("")
    size = sum(len(line) + 2 for line in lines)
    target = average_bytes * rng.uniform(0.5, 1.5)
    blocks = rng.randrange(2, 6)
    per_block = max(1.0, (target - size) / blocks)
    for _ in range(blocks):
        lines.append("[Bewegungsdaten]")
        block_size = 0
        while block_size < per_block:
            pnr = rng.randrange(1, 99999)
            wert = f"{rng.randrange(0, 10000)},{rng.randrange(0, 100):02d}"
            # Every row is of a record its file describes.
            line = (f"{rng.choice(keys)};01/{month:02d}/{year};{rng.randrange(1, 4)};{wert};"
                    f"{rng.randrange(1000, 9999)};{pnr};'{rng.choice(WOERTER)}'")
            lines.append(line)
            block_size += len(line) + 2
        lines.append("")
    return ("\r\n".join(lines) + "\r\n").encode("cp1252")


def lodas_corpus(rng, out, files, groups, total_bytes, layout):
    keys = make_groups(rng, groups, lambda r: (str(r.randrange(1000, 9999999)),
                                               f"{r.randrange(1, 99999):05d}"))
    folders = Folders(rng, layout, files)
    average = total_bytes / files
    written = 0
    for index, group in enumerate(spread(rng, files, groups)):
        beraternummer, mandantennummer = keys[group]
        extension = "txt" if rng.random() < 0.2 else "csv"
        name = f"LODAS_{beraternummer}_{mandantennummer}_{index:06d}.{extension}"
        data = lodas_file(rng, beraternummer, mandantennummer, average)
        write_bytes(os.path.join(out, folders.place(name)), data)
        written += len(data)
    for i in range(max(2, files // 200)):  # files without the numbers: rejected
        name = f"Notizen_{i:04d}.txt"
        data = "Keine Beraternummer in dieser Datei.\r\n".encode("cp1252")
        if i % 2:
            data = "BeraterNr=4711\r\nMandantennummer fehlt.\r\n".encode("cp1252")
        write_bytes(os.path.join(out, folders.place(name)), data)
        written += len(data)
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("format", choices=["agenda", "lodas"])
    parser.add_argument("shape", choices=sorted(SHAPES))
    parser.add_argument("out", help="folder to create; must not exist yet")
    parser.add_argument("--seed", type=int, default=5)
    args = parser.parse_args()

    if os.path.exists(args.out):
        sys.exit(f"generate_corpus: {args.out} exists already")
    files, groups, total_bytes, layout = SHAPES[args.shape]
    rng = random.Random(f"{args.format}-{args.shape}-{args.seed}")
    if layout == "big":
        if args.format != "agenda":
            sys.exit(f"generate_corpus: {args.shape} is a shape of Agenda exports only")
        written = agenda_big_file(rng, args.out, total_bytes)
    else:
        make = agenda_corpus if args.format == "agenda" else lodas_corpus
        written = make(rng, args.out, files, groups, total_bytes, layout)
    print(f"generate_corpus: {args.format} {args.shape} seed {args.seed}: "
          f"{written} bytes in {args.out}")


if __name__ == "__main__":
    main()
