#!/usr/bin/env python3
"""Writes a data folder as canonical text: every file as it is (the wall-clock stamps of a run
masked), and every archive table as its schema line and its rows, sorted, one per line, with
exact number text (repr), NULL as None and blobs as hex.

    refresh_dump.py DATA_FOLDER OUT_FOLDER
"""
import os
import re
import sqlite3
import sys

# Stamps of the moment a run happened, not of what it wrote.
MASKS = [
    (re.compile(r'("generated_at": ")[^"]*(")'), r"\1<masked>\2"),
    (re.compile(r'("dataVersion": ")[^"]*(")'), r"\1<masked>\2"),
    (re.compile(r'("data_version": ")[^"]*(")'), r"\1<masked>\2"),
    (re.compile(r'("(?:started_at|finished_at|updated_at|checked_at|at|time|ts)": )[0-9.eE+-]+'), r"\1<masked>"),
]
SKIP = {"orvanta.db", "orvanta.db-wal", "orvanta.db-shm"}


def cell(value):
    if isinstance(value, bytes):
        return "x'" + value.hex() + "'"
    return repr(value)


def dump_archive(db_path, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    con = sqlite3.connect("file:" + db_path + "?mode=ro", uri=True)
    tables = con.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name").fetchall()
    for name, sql in tables:
        rows = sorted("\t".join(cell(v) for v in row) for row in con.execute(f'SELECT * FROM "{name}"'))
        with open(os.path.join(out_dir, name + ".txt"), "w", encoding="utf-8") as f:
            f.write(sql + "\n")
            f.write(f"-- {len(rows)} rows\n")
            for line in rows:
                f.write(line + "\n")
    indexes = con.execute("SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name").fetchall()
    with open(os.path.join(out_dir, "_indexes.txt"), "w", encoding="utf-8") as f:
        for name, sql in indexes:
            f.write(f"{name}\t{sql}\n")
    con.close()


def main():
    data, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for root, dirs, files in os.walk(data):
        dirs.sort()
        for name in sorted(files):
            if name in SKIP and root == data:
                continue
            src = os.path.join(root, name)
            rel = os.path.relpath(src, data)
            dst = os.path.join(out, "files", rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(src, "rb") as f:
                raw = f.read()
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                with open(dst, "wb") as f:
                    f.write(raw)
                continue
            for pattern, repl in MASKS:
                text = pattern.sub(repl, text)
            with open(dst, "w", encoding="utf-8", newline="") as f:
                f.write(text)
    db = os.path.join(data, "orvanta.db")
    if os.path.exists(db):
        dump_archive(db, os.path.join(out, "archive"))


if __name__ == "__main__":
    main()
