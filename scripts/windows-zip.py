#!/usr/bin/env python3
"""Packs the Windows release zip from an installed tree, the same bytes at
every build of the same sources, and writes SHA256SUMS beside it.

    windows-zip.py STAGE ZIP

STAGE is the folder to pack (its name becomes the folder in the zip). The
entries are sorted and carry one fixed date: SOURCE_DATE_EPOCH when set,
else the time of the checkout's last commit. SHA256SUMS names the zip and
every file in it (by its path once unpacked beside the zip), in the form
`sha256sum -c` reads.
"""
import hashlib
import os
import subprocess
import sys
import time
import zipfile


def fixed_date(source_dir):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        try:
            epoch = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                                   capture_output=True, text=True, check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            epoch = ""
    # A zip holds no date before 1980.
    seconds = max(int(epoch) if epoch else 0, 315532800)
    return time.gmtime(seconds)[:6]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    stage, zip_path = sys.argv[1], sys.argv[2]
    date = fixed_date(os.path.dirname(os.path.abspath(__file__)))
    top = os.path.basename(os.path.normpath(stage))
    files = sorted(os.path.relpath(os.path.join(folder, name), stage).replace(os.sep, "/")
                   for folder, _, names in os.walk(stage) for name in names)
    with zipfile.ZipFile(zip_path + ".part", "w") as archive:
        folder = zipfile.ZipInfo(top + "/", date)
        folder.external_attr = (0o40755 << 16) | 0x10
        archive.writestr(folder, b"")
        for name in files:
            entry = zipfile.ZipInfo(top + "/" + name, date)
            entry.external_attr = 0o100644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(stage, name), "rb") as file:
                archive.writestr(entry, file.read(), compresslevel=9)
    os.replace(zip_path + ".part", zip_path)
    lines = [f"{sha256(zip_path)}  {os.path.basename(zip_path)}\n"]
    lines += [f"{sha256(os.path.join(stage, name))}  {top}/{name}\n" for name in files]
    with open(os.path.join(os.path.dirname(zip_path), "SHA256SUMS"), "w", newline="\n") as sums:
        sums.writelines(lines)


if __name__ == "__main__":
    main()
