#!/usr/bin/env python3
"""Figures of `make bench`: turns Google Benchmark JSON into figure rows, and the collected rows
into the printed table and bench/RESULTS.md.

A figure row is one line  BENCH|section|figure|ours|reference|unit|reference is|better
where `better` is "higher", "lower" or "equal" (the goal is ours == reference). A line
NOTE|section|text adds a remark under the table.

  report.py gbench RESULT.json SECTION 'OURS_NAME=REF_NAME=figure=unit=reference is=metric' ...
      metric: "ms" (median CPU time: the in-process figures are single-threaded, and on a shared
      machine their CPU time is far steadier than their wall time) or "per_second" (median items
      per second, as the benchmark counts them)
  report.py table ROWS MACHINE RESULTS.md
"""
import json
import sys


def gbench(path, section, specs):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/")[0]
        factor = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        medians[name] = {"ms": b["cpu_time"] * factor, "per_second": b.get("items_per_second")}
    for spec in specs:
        ours, ref, figure, unit, ref_label, metric = spec.split("=")
        if ours not in medians or ref not in medians:
            print(f"NOTE|{section}|{figure}: no result for {ours} or {ref}")
            continue
        better = "lower" if metric == "ms" else "higher"
        print(f"BENCH|{section}|{figure}|{medians[ours][metric]:.6g}|{medians[ref][metric]:.6g}|{unit}|{ref_label}|{better}")


def number(text):
    v = float(text)
    if v.is_integer():
        return f"{int(v):,}"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def verdict(ours, ref, better):
    if better == "equal":
        return "equal" if ours == ref else f"{ours - ref:+g} ({(ours - ref) / ref * 100 if ref else 0:+.0f}%)"
    if ours <= 0 or ref <= 0:
        return "n/a"
    if better == "higher":
        r = ours / ref
    else:
        r = ref / ours
    return f"{r:.2f}x better" if r >= 1 else f"{1 / r:.2f}x worse"


def kept_section(results_path, heading):
    """The lines of a section of the existing results file, from its heading to the next one."""
    try:
        with open(results_path) as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    if heading not in lines:
        return []
    start = lines.index(heading)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return [""] + lines[start:end]


def table(rows_path, machine_path, results_path):
    rows, notes = [], []
    with open(rows_path) as f:
        for line in f:
            parts = line.rstrip("\n").split("|")
            if parts[0] == "BENCH" and len(parts) == 8:
                _, section, figure, ours, ref, unit, ref_label, better = parts
                try:
                    o, r = float(ours), float(ref)
                except ValueError:
                    notes.append(f"{section}: unreadable figure {figure!r}")
                    continue
                rows.append([section, figure, number(ours), number(ref), unit, verdict(o, r, better), ref_label])
            elif parts[0] == "NOTE" and len(parts) >= 3:
                notes.append(f"{parts[1]}: {'|'.join(parts[2:])}")
    head = ["section", "figure", "ours", "reference", "unit", "ours vs reference", "reference is"]
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    right = {2, 3}
    def fmt(r):
        return "  ".join(str(c).rjust(widths[i]) if i in right else str(c).ljust(widths[i]) for i, c in enumerate(r)).rstrip()
    print(fmt(head))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(fmt(r))
    for n in notes:
        print(f"note: {n}")

    with open(machine_path) as f:
        machine = f.read().strip()
    md = ["# Benchmark results", "",
          "Written by `make bench` (scripts/bench); every figure is measured in the same run as its",
          "reference, on the same machine, over loopback where a network is involved. Times are",
          "medians of several runs unless the figure says otherwise. \"ours vs reference\" reads",
          "higher-is-better for rates and lower-is-better for times; request counts should be equal.",
          "", "## Machine", "", machine, "", "## Figures", "",
          "| " + " | ".join(head) + " |",
          "|" + "|".join("---:" if i in right else "---" for i in range(len(head))) + "|"]
    for r in rows:
        md.append("| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |")
    if notes:
        md += ["", "## Notes", ""] + [f"- {n}" for n in notes]
    # The build section is measured apart (scripts/build-figures: whole builds from nothing, too
    # costly for every benchmark run) and kept as it stands.
    md += kept_section(results_path, "## Build")
    with open(results_path, "w") as f:
        f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "gbench":
        gbench(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 5 and sys.argv[1] == "table":
        table(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
