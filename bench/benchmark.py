#!/usr/bin/env python3
"""Runs the converters side by side with what an office would use instead.

    benchmark.py --agenda BIN [--lodas BIN] [--size small|large] [--runs N]
                 [--big-runs N] [--only big-file] [--work DIR] [--readme FILE]

On one generated corpus, in one run, with hyperfine (warm cache, several runs,
medians): the converter; the I/O floor (every input file read once and written
once to one output by `cat`, started through `xargs` so process starts do not
count); the line filter an administrator would write (`grep -P` with the
data-line pattern, no grouping); and the Python reference script. Peak memory
comes from `/usr/bin/time -v`. The converter's import files must equal the
reference's, or the run fails. The converter also runs on an empty folder.

With `--size large` it also measures how the time grows (half the files, half
the bytes), converts 100,000 small files in 10,000 folders and a folder chain
1,000 levels deep, and converts one Agenda export of about 380 MB (the
`big-file` corpus): against its I/O floor in one hyperfine run of `--big-runs`
runs, with its peak memory and minor page faults, and its import file compared
once with the reference's. `--only big-file` runs just that measurement. The
LODAS rows need `--lodas`.

The table goes to standard output and, with `--readme`, between the result
markers of that file. Nothing here asserts a timing: targets are reported as
met or not; the exit status says only whether everything ran and agreed.
"""

import argparse
import datetime
import filecmp
import hashlib
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "generate_corpus.py")
REFERENCE = os.path.join(HERE, "reference_agenda.py")
DATA_LINE_PATTERN = r"^\d+;[\d\w,.]+;[\d\w,.]*;[\d\w,.]*;[\d\w,.]*"
MIB = 1024 * 1024
START_MARKER = "<!-- results:start -->"
END_MARKER = "<!-- results:end -->"


def fail(message):
    sys.exit(f"benchmark: {message}")


def run(command, cwd=None, capture=True):
    result = subprocess.run(command, cwd=cwd, text=True, errors="replace",
                            stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    if result.returncode != 0:
        fail(f"{command!r} failed with status {result.returncode}:\n{result.stderr}")
    return result.stdout


# ---------------------------------------------------------------------------
# Corpora


def corpus(work, fmt, shape, seed):
    """The corpus folder, generated unless an identical one is there already."""
    path = os.path.join(work, f"{fmt}-{shape}")
    with open(GENERATOR, "rb") as file:
        stamp = f"{fmt} {shape} {seed} {hashlib.sha256(file.read()).hexdigest()}\n"
    stamp_path = path + ".stamp"
    if os.path.isdir(path) and os.path.exists(stamp_path):
        with open(stamp_path) as file:
            if file.read() == stamp:
                return path
    shutil.rmtree(path, ignore_errors=True)
    print(run([sys.executable, GENERATOR, fmt, shape, path, "--seed", str(seed)]).strip(),
          file=sys.stderr)
    with open(stamp_path, "w") as file:
        file.write(stamp)
    return path


def input_files(root, endings):
    """The files a converter would select (by name), and their total size."""
    count = size = 0
    folders = [root]  # a list, not recursion: the deep corpus nests 1,000 folders
    while folders:
        with os.scandir(folders.pop()) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    folders.append(entry.path)
                elif (entry.is_file(follow_symlinks=False) and entry.name.endswith(endings)
                      and "Zusammenfassung" not in entry.name and entry.name != "log.txt"):
                    count += 1
                    size += entry.stat(follow_symlinks=False).st_size
    return count, size


def outputs_of(folder):
    return sorted(name for name in os.listdir(folder) if "Zusammenfassung" in name)


# ---------------------------------------------------------------------------
# Measuring


def hyperfine(commands, runs, warmup, work):
    """Wall times (median, min, max, in seconds) of each (name, command, cleanup) in one run.

    Each run starts with `cleanup`, which removes what the previous run wrote:
    on a file system that discards freed blocks at once, overwriting files
    waits for the disk, which would time the disk rather than the tools."""
    export = os.path.join(work, "hyperfine.json")
    arguments = ["hyperfine", "--style", "basic", "--warmup", str(warmup), "--runs", str(runs),
                 "--export-json", export]
    for _, _, cleanup in commands:
        arguments += ["--prepare", cleanup]
    for name, command, _ in commands:
        arguments += ["--command-name", name, command]
    subprocess.run(arguments, check=True, stdout=sys.stderr)
    with open(export) as file:
        results = json.load(file)["results"]
    return {result["command"]: result for result in results}


def resources(command, cleanup):
    """Peak resident memory in bytes and minor page faults of a shell command and
    its children, from one run."""
    subprocess.run(["sh", "-c", cleanup], check=True)
    result = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", command + " >/dev/null"],
                            text=True, errors="replace", stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    if result.returncode != 0:
        fail(f"{command!r} failed:\n{result.stderr}")
    memory = re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
    faults = re.search(r"Minor \(reclaiming a frame\) page faults: (\d+)", result.stderr)
    return int(memory.group(1)) * 1024, int(faults.group(1))


def peak_memory(command, cleanup):
    """Peak resident memory in bytes of a shell command and its children."""
    return resources(command, cleanup)[0]


def floor_command(root, out, find_names):
    return (f"cd {shlex.quote(root)} && find . -type f \\( {find_names} \\) "
            f"! -name '*Zusammenfassung*' ! -name log.txt -print0 | xargs -0 cat > "
            f"{shlex.quote(out)}")


def remove(*paths):
    """Removes `paths`, then waits for the file system to commit the removal: it
    mounts with online discard, so the commit of thousands of removed files
    would otherwise fall into the next timed run."""
    return "rm -f " + " ".join(paths) + " && sync"


def converter_outputs(root):
    """The files a converter writes into `root`, as a shell pattern."""
    return f"{shlex.quote(root)}/*Zusammenfassung* {shlex.quote(root)}/log.txt"


def compare_with_reference(root, reference_out):
    ours, theirs = outputs_of(root), outputs_of(reference_out)
    if ours != theirs:
        fail(f"import files differ by name in {root}: "
             f"{sorted(set(ours) ^ set(theirs))[:5]}")
    _, mismatch, errors = filecmp.cmpfiles(root, reference_out, ours, shallow=False)
    if mismatch or errors:
        fail(f"import files differ from the reference in {root}: {(mismatch + errors)[:5]}")
    return len(ours)


def converter_and_floor(name, binary, root, find_names, work):
    """The hyperfine commands of a converter and of its I/O floor on `root`."""
    floor_out = os.path.join(work, "floor.out")
    return [
        (name, f"cd {shlex.quote(root)} && {shlex.quote(binary)}", remove(converter_outputs(root))),
        ("I/O floor (find, xargs, cat)", floor_command(root, floor_out, find_names),
         remove(shlex.quote(floor_out))),
    ]


def convert_once(binary, root):
    """Runs a converter once, without the outputs of an earlier run; returns its log and
    elapsed seconds."""
    subprocess.run(["sh", "-c", remove(converter_outputs(root))], check=True)
    start = datetime.datetime.now()
    run([binary], cwd=root, capture=False)
    elapsed = (datetime.datetime.now() - start).total_seconds()
    with open(os.path.join(root, "log.txt"), encoding="utf-8", errors="replace") as file:
        return file.read(), elapsed


# ---------------------------------------------------------------------------
# Rows


def agenda_rows(args, root, python):
    files, size = input_files(root, (".csv",))
    ref_out = os.path.join(args.work, "reference-out")
    shutil.rmtree(ref_out, ignore_errors=True)
    os.makedirs(ref_out)
    grep_out = os.path.join(args.work, "grep.out")
    commands = converter_and_floor("velmar_converter_agenda", args.agenda, root,
                                   "-name '*.csv'", args.work) + [
        ("grep -P data lines",
         f"cd {shlex.quote(root)} && find . -type f -name '*.csv' "
         f"! -name '*Zusammenfassung*' -print0 | xargs -0 grep -hP "
         f"{shlex.quote(DATA_LINE_PATTERN)} > {shlex.quote(grep_out)}",
         remove(shlex.quote(grep_out))),
        ("Python reference (re)",
         f"cd {shlex.quote(root)} && {shlex.quote(python)} {shlex.quote(REFERENCE)} . "
         f"{shlex.quote(ref_out)}",
         remove(f"{shlex.quote(ref_out)}/*")),
    ]
    times = hyperfine(commands, args.runs, args.warmup, args.work)
    groups = compare_with_reference(root, ref_out)
    rows = [(name, times[name], peak_memory(command, cleanup))
            for name, command, cleanup in commands]
    return {"files": files, "bytes": size, "groups": groups, "rows": rows}


def lodas_rows(args, root):
    files, size = input_files(root, (".csv", ".txt"))
    commands = converter_and_floor("velmar_converter_lodas", args.lodas, root,
                                   "-name '*.csv' -o -name '*.txt'", args.work)
    times = hyperfine(commands, args.runs, args.warmup, args.work)
    log, _ = convert_once(args.lodas, root)
    groups = len(re.findall(r"^\S+ \S+     Group ", log, re.MULTILINE))
    if len(outputs_of(root)) < groups or "Error: " in log:
        fail(f"the LODAS converter did not write every group in {root}")
    rows = [(name, times[name], peak_memory(command, cleanup))
            for name, command, cleanup in commands]
    return {"files": files, "bytes": size, "groups": groups, "rows": rows}


def empty_folder(args, binary):
    folder = tempfile.mkdtemp(prefix="empty-", dir=args.work)
    log = os.path.join(folder, "log.txt")
    # hyperfine has no working-directory option: run it from inside the folder.
    export = os.path.join(args.work, "hyperfine-empty.json")
    subprocess.run(["hyperfine", "--style", "basic", "--shell=none", "--warmup", "10", "--runs",
                    str(args.empty_runs), "--prepare", f"rm -f {log}", "--export-json", export,
                    "--command-name", "empty folder", binary],
                   cwd=folder, check=True, stdout=sys.stderr)
    with open(export) as file:
        times = json.load(file)["results"][0]
    shutil.rmtree(folder)
    return times


def growth(args):
    """Converter medians on the large corpus and on half its files and half its bytes,
    measured in one hyperfine run, twice as many runs as the others: the ratios of
    medians taken apart would also measure how the machine changed in between."""
    commands = []
    for shape in ("large", "half-files", "half-bytes"):
        root = corpus(args.work, "agenda", shape, args.seed)
        commands.append((shape, f"cd {shlex.quote(root)} && {shlex.quote(args.agenda)}",
                         remove(converter_outputs(root))))
    return hyperfine(commands, 2 * args.runs, args.warmup, args.work)


def stress(args, python):
    """The many-small and deep corpora: converted without error, equal to the reference."""
    result = {}
    for shape in ("many-small", "deep"):
        root = corpus(args.work, "agenda", shape, args.seed)
        # A first run brings the corpus into the page cache, as hyperfine's
        # warm-up run does for the others: this machine pages out file data
        # left unused for a few seconds, so the timed run would read the disk.
        convert_once(args.agenda, root)
        log, elapsed = convert_once(args.agenda, root)
        # The corpus holds a few files rejected by name or contents; a file
        # the walk or a read failed on would show an operating-system error.
        if "Os {" in log:
            fail(f"the converter could not read a file in {root}")
        ref_out = os.path.join(args.work, "reference-out")
        shutil.rmtree(ref_out, ignore_errors=True)
        os.makedirs(ref_out)
        run([python, REFERENCE, ".", ref_out], cwd=root)
        groups = compare_with_reference(root, ref_out)
        files, size = input_files(root, (".csv",))
        result[shape] = {"files": files, "bytes": size, "groups": groups, "seconds": elapsed}
    return result


def big_file(args, python):
    """One export of about 380 MB: the converter against its I/O floor, in one hyperfine
    run with fewer runs than the others (each takes seconds); its peak memory and
    minor page faults; and its import file against the reference's, once. The
    reference needs about 20 s and 2 GiB for it, little enough to compare byte
    for byte rather than by line count and checksum."""
    root = corpus(args.work, "agenda", "big-file", args.seed)
    files, size = input_files(root, (".csv",))
    commands = converter_and_floor("velmar_converter_agenda", args.agenda, root,
                                   "-name '*.csv'", args.work)
    times = hyperfine(commands, args.big_runs, args.warmup, args.work)
    memory, faults = resources(commands[0][1], commands[0][2])
    rows = [(commands[0][0], times[commands[0][0]], memory),
            (commands[1][0], times[commands[1][0]], peak_memory(commands[1][1], commands[1][2]))]
    ref_out = os.path.join(args.work, "reference-out")
    shutil.rmtree(ref_out, ignore_errors=True)
    os.makedirs(ref_out)
    run([python, REFERENCE, ".", ref_out], cwd=root)
    groups = compare_with_reference(root, ref_out)
    shutil.rmtree(ref_out)  # 380 MB that nothing else reads
    return {"files": files, "bytes": size, "groups": groups, "rows": rows, "faults": faults}


# ---------------------------------------------------------------------------
# Report


def seconds(value):
    return f"{value * 1000:.1f} ms" if value < 1 else f"{value:.3f} s"


def table(title, measured):
    lines = [f"**{title}**: {measured['files']:,} input files, {measured['bytes'] / 1e6:.1f} MB, "
             f"{measured['groups']:,} groups", "",
             "| command | median wall time | min – max | peak memory | time / converter "
             "| memory / converter |", "|---|---:|---:|---:|---:|---:|"]
    _, base_time, base_memory = measured["rows"][0]
    for name, times, memory in measured["rows"]:
        lines.append(f"| {name} | {seconds(times['median'])} | {seconds(times['min'])} – "
                     f"{seconds(times['max'])} | {memory / MIB:.1f} MiB | "
                     f"{times['median'] / base_time['median']:.2f} | "
                     f"{memory / base_memory:.2f} |")
    return lines


def targets(agenda, lodas, empty, grown, stressed, big):
    def row(what, value, goal, met):
        return f"| {what} | {value} | {goal} | {'met' if met else '**not met**'} |"

    lines = ["| target | measured | goal | |", "|---|---:|---:|---|"]
    for name, measured, floor_goal in (("Agenda", agenda, 1.1), ("LODAS", lodas, 1.5),
                                       ("big-file", big, 5)):
        if measured is None:
            continue
        converter, floor = measured["rows"][0], measured["rows"][1]
        ratio = converter[1]["median"] / floor[1]["median"]
        lines.append(row(f"{name}: converter / I/O floor", f"{ratio:.2f}x", f"≤ {floor_goal:g}x",
                         ratio <= floor_goal))
        if len(measured["rows"]) > 3:
            speedup = measured["rows"][3][1]["median"] / converter[1]["median"]
            lines.append(row(f"{name}: Python reference / converter", f"{speedup:.1f}x", "≥ 10x",
                             speedup >= 10))
        limit = 1.3 * measured["bytes"] + 30 * MIB
        lines.append(row(f"{name}: converter peak memory", f"{converter[2] / MIB:.1f} MiB",
                         f"≤ {limit / MIB:.1f} MiB (1.3 × input + 30 MiB)",
                         converter[2] <= limit))
    if empty:
        ordered = sorted(empty["times"])
        p95 = ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))]
        lines.append(row(f"empty folder, whole run (median; 95th percentile of {len(ordered)})",
                         f"{seconds(empty['median'])}; {seconds(p95)}", "< 5 ms",
                         empty["median"] < 0.005))
    if grown:
        large = grown["large"]["median"]
        for shape, what in (("half-files", "twice the files"), ("half-bytes", "twice the bytes")):
            ratio = large / grown[shape]["median"]
            lines.append(row(f"{what}: time ratio", f"{ratio:.2f}x", "≤ 2.2x", ratio <= 2.2))
    for shape, measured in (stressed or {}).items():
        lines.append(row(f"{shape}: {measured['files']:,} files converted, equal to reference",
                         seconds(measured["seconds"]), "no error", True))
    lines.append(row("import files equal the Python reference's", "yes", "byte for byte", True))
    return lines


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as file:
        for line in file:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as file:
        memory = int(file.readline().split()[1]) * 1024
    tools = [run(["hyperfine", "--version"]).strip(), run(["grep", "--version"]).splitlines()[0],
             f"Python {platform.python_version()}"]
    return (f"{cpu}, {os.cpu_count()} cores, {memory / 2**30:.0f} GiB, Linux "
            f"{platform.release()}; {', '.join(tools)}")


def update_readme(path, text):
    with open(path, encoding="utf-8") as file:
        content = file.read()
    start, end = content.find(START_MARKER), content.find(END_MARKER)
    if start < 0 or end < start:
        fail(f"{path} has no {START_MARKER} … {END_MARKER} section")
    content = content[:start + len(START_MARKER)] + "\n" + text + "\n" + content[end:]
    with open(path, "w", encoding="utf-8") as file:
        file.write(content)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agenda", required=True, help="velmar_converter_agenda binary")
    parser.add_argument("--lodas", help="velmar_converter_lodas binary (LODAS rows)")
    parser.add_argument("--size", choices=["small", "large"], default="large")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--big-runs", type=int, default=5,
                        help="runs per command on the big-file corpus (default 5)")
    parser.add_argument("--only", choices=["big-file"],
                        help="run only this measurement (whatever --size says)")
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--empty-runs", type=int, default=200)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "velmar-bench"))
    parser.add_argument("--readme", help="write the table into this file's result section")
    args = parser.parse_args()
    if args.only and args.readme:
        # The result section holds the whole table; one measurement would replace it.
        parser.error("--readme needs the whole benchmark, not --only")
    args.agenda = os.path.abspath(args.agenda)
    args.lodas = os.path.abspath(args.lodas) if args.lodas else None
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    for tool in ("hyperfine", "/usr/bin/time", "find", "xargs", "grep"):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing (scripts/setup.sh installs it)")
    python = sys.executable  # the interpreter itself, not a wrapper script in front of it

    agenda = lodas = empty = grown = stressed = big = None
    if args.only is None:
        agenda = agenda_rows(args, corpus(args.work, "agenda", args.size, args.seed), python)
        lodas = lodas_rows(args, corpus(args.work, "lodas", args.size, args.seed)) \
            if args.lodas else None
        empty = empty_folder(args, args.agenda)
        grown = growth(args) if args.size == "large" else None
        stressed = stress(args, python) if args.size == "large" else None
    if args.only == "big-file" or (args.only is None and args.size == "large"):
        big = big_file(args, python)

    lines = [f"Measured {datetime.date.today().isoformat()} on {machine()}."]
    if agenda:
        lines.append(f"Corpus `{args.size}`, seed {args.seed}; hyperfine: {args.warmup} warm-up "
                     f"run(s), {args.runs} runs per command; wall times are medians.")
    if big:
        lines.append(f"Corpus `big-file`, seed {args.seed}: hyperfine, {args.warmup} warm-up "
                     f"run(s), {args.big_runs} runs per command.")
    lines.append("")
    if agenda:
        lines += table("Agenda", agenda) + [""]
    if lodas:
        lines += table("LODAS", lodas) + [""]
    if big:
        lines += table("Agenda, one big file", big)
        lines += ["", f"The converter took {big['faults']:,} minor page faults on it "
                      "(`/usr/bin/time -v`).", ""]
    lines += ["**Targets**", ""] + targets(agenda, lodas, empty, grown, stressed, big)
    text = "\n".join(lines)
    print(text)
    if args.readme:
        update_readme(args.readme, text)


if __name__ == "__main__":
    main()
