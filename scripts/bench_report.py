#!/usr/bin/env python3
"""Writes docs/benchmarks.md and its chart from the JSON of one run of kestrin-bench.

Usage: bench_report.py RESULTS.json OUT.md CHART.svg
"""
import json
import os
import platform
import re
import subprocess
import sys
from collections import defaultdict

SYSTEMS = ["kestrin", "floor", "before", "lmdb", "lmdb-writemap", "redis", "sqlite"]
PEERS = ["lmdb", "lmdb-writemap", "redis", "sqlite"]
WORKLOADS = [
    ("get", "random get, value copied out"),
    ("set-new", "set of a new key"),
    ("insert-new", "insert-if-absent of a new key"),
    ("replace", "replacement of a value by one of the same size"),
    ("churn", "rm and set of one key (per pair)"),
    ("add", "atomic add to a decimal counter"),
    ("read64", "64 gets in one view / read transaction (per key)"),
    ("write64", "64 replacements in one transaction (per key)"),
    ("get-pipelined100", "gets pipelined by 100 (per key)"),
    ("set-pipelined100", "sets pipelined by 100 (per key)"),
]
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    """Figures by (system, workload, shape, processes): statistic -> {metric: value}."""
    with open(path) as f:
        data = json.load(f)
    figures = defaultdict(dict)
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        parts = b["run_name"].split("/")
        system, workload = parts[0], parts[1]
        processes = None
        if workload.startswith("crowd"):
            processes, shape = int(parts[2]), parts[3]
        else:
            shape = parts[2]
        stat = b.get("aggregate_name", "median") if b.get("run_type") == "aggregate" else "median"
        scale = UNIT_NS[b.get("time_unit", "ns")]
        metrics = {"ns": b["real_time"] * scale}
        for k, v in b.items():
            if isinstance(v, (int, float)) and k not in ("real_time", "cpu_time", "iterations", "repetitions",
                                                        "repetition_index", "threads", "family_index",
                                                        "per_family_instance_index"):
                metrics[k] = v
        if stat == "cv":
            metrics = {"ns": b["real_time"], **{k: v for k, v in b.items() if isinstance(v, (int, float))}}
        figures[(system, workload, shape, processes)][stat] = metrics
    return data["context"], figures


def per_key(fig, stat="median"):
    m = fig.get(stat) or fig.get("median")
    if m is None:
        return None
    return m["ns"] / m.get("keys", 1)


def counter(fig, name, stat="median"):
    m = fig.get(stat) or fig.get("median")
    return None if m is None else m.get(name)


def fmt_ns(ns):
    if ns is None:
        return "–"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:.1f} µs"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def fmt_rate(r):
    if r is None:
        return "–"
    if r >= 1e6:
        return f"{r / 1e6:.2f} M/s"
    return f"{r / 1e3:.0f} k/s"


def spread(fig, key_fn):
    lo, hi, mid = key_fn(fig, "min"), key_fn(fig, "max"), key_fn(fig, "median")
    if lo is None or hi is None or not mid:
        return ""
    return f" ±{max(mid - lo, hi - mid) / mid * 100:.0f}%"


def shape_key(label):
    entries, value = re.match(r"(\d+)x(\d+)B", label).groups()
    return int(entries), int(value)


def machine(context):
    def run(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
        except OSError:
            return "?"

    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024 // 1024
    versions = run(["dpkg-query", "-W", "-f", "${Package} ${Version}\\n", "libboost-dev", "liblmdb-dev",
                    "redis-server", "libhiredis-dev", "libsqlite3-dev", "libbenchmark-dev"])
    compiler = run(["g++", "--version"]).splitlines()[0] if run(["g++", "--version"]) else "?"
    lines = [
        f"- CPU: {model}, {context.get('num_cpus', os.cpu_count())} logical CPUs at "
        f"{context.get('mhz_per_cpu', '?')} MHz; {mem} GiB of memory",
        f"- System: {platform.system()} {platform.release()}; {compiler}; Release build",
        f"- Run: {context.get('date', '?')}, load average before the run "
        f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}",
        "- Packages: " + "; ".join(versions.splitlines()),
    ]
    return "\n".join(lines)


def main():
    results, out_md, chart = sys.argv[1:4]
    context, figures = load(results)
    present = sorted({k[0] for k in figures}, key=lambda s: SYSTEMS.index(s) if s in SYSTEMS else 99)
    md = []
    md.append("# Benchmarks\n")
    md.append("Written by `scripts/bench.sh` from one run of `kestrin-bench`; every ratio compares figures of that "
              "one run. Medians over the repeated runs, with the spread: the largest distance of the fastest or "
              "slowest run from the median. Keys are 16 bytes; a shape `NxVB` is a store of N entries with values "
              "of V bytes. Lower is better for times, higher for rates.\n")
    md.append("Systems: **kestrin** through its public API; **floor**: the bare segment look-up and copy "
              "without the store lock (its replacement: store lock, look-up, copy in place); **before**: the "
              "store's operations as they were before views and the fast read path (store lock plus the name "
              "index's own mutex; replacement copied byte by byte); **lmdb** on /dev/shm with MDB_NOSYNC and "
              "MDB_NOMETASYNC, one write transaction per single-key write, read transactions reset and renewed; "
              "**lmdb-writemap** the same with MDB_WRITEMAP; **redis** through hiredis on a Unix socket, one command "
              "per round trip (transactions as MULTI/EXEC in one round trip); **sqlite** in WAL mode on /dev/shm "
              "with prepared statements, a transaction per write unless batched.\n")
    md.append("## Machine\n")
    md.append(machine(context) + "\n")

    targets = []

    def fig(system, workload, shape, processes=None):
        return figures.get((system, workload, shape, processes), {})

    def ratio(a, b):
        return None if a is None or b is None or b == 0 else a / b

    md.append("## Single-key and batch workloads (time per key)\n")
    for workload, what in WORKLOADS:
        rows = sorted({k[2] for k in figures if k[1] == workload}, key=shape_key)
        if not rows:
            continue
        systems = [s for s in present if any((s, workload, r, None) in figures for r in rows)]
        peers = [p for p in systems if p != "kestrin"]
        md.append(f"### {workload}: {what}\n")
        head = ["shape"] + systems + [f"kestrin/{p}" for p in peers if "kestrin" in systems]
        md.append("| " + " | ".join(head) + " |")
        md.append("|" + "---|" * len(head))
        for shape in rows:
            cells = [shape]
            for s in systems:
                f = fig(s, workload, shape)
                cells.append(fmt_ns(per_key(f)) + spread(f, per_key) if f else "–")
            if "kestrin" in systems:
                k = per_key(fig("kestrin", workload, shape))
                for p in peers:
                    r = ratio(k, per_key(fig(p, workload, shape)))
                    cells.append("–" if r is None else f"{r:.2f}")
            md.append("| " + " | ".join(cells) + " |")
        md.append("")

    md.append("## Listing\n")
    list_rows = sorted({(k[1], k[2]) for k in figures if k[1].startswith("ls")})
    if list_rows:
        systems = [s for s in present if any((s, w, sh, None) in figures for w, sh in list_rows)]
        head = ["listing"] + systems + [f"kestrin/{p}" for p in systems if p != "kestrin"]
        md.append("A full walk that hands every key and value to the caller as copies; with a pattern "
                  f"(`k0+[0-9]*7`, one key in ten; ECMAScript, matched whole, by every system).\n")
        md.append("| " + " | ".join(head) + " |")
        md.append("|" + "---|" * len(head))
        for workload, shape in list_rows:
            cells = [f"{workload} {shape}"]
            for s in systems:
                f = fig(s, workload, shape)
                cells.append(fmt_ns(f["median"]["ns"]) + spread(f, lambda g, st: (g.get(st) or {}).get("ns"))
                             if f else "–")
            k = fig("kestrin", workload, shape).get("median", {}).get("ns")
            for p in systems:
                if p != "kestrin":
                    r = ratio(k, fig(p, workload, shape).get("median", {}).get("ns"))
                    cells.append("–" if r is None else f"{r:.2f}")
            md.append("| " + " | ".join(cells) + " |")
        md.append("")

    md.append("## Memory per entry\n")
    md.append("Bytes of store per entry after filling: Kestrin's segment in use, LMDB's pages in use, SQLite's "
              "pages, Redis's `used_memory`.\n")
    shapes = sorted({k[2] for k in figures if k[1] == "footprint"}, key=shape_key)
    systems = [s for s in present if s not in ("floor", "before")]
    md.append("| shape | " + " | ".join(systems) + " |")
    md.append("|" + "---|" * (len(systems) + 1))
    for shape in shapes:
        cells = [shape]
        for s in systems:
            b = counter(fig(s, "footprint", shape), "bytes_per_entry")
            cells.append("–" if b is None else f"{b:.0f}")
        md.append("| " + " | ".join(cells) + " |")
    md.append("")

    md.append("## Gets from several processes at once\n")
    crowd_shape = sorted({k[2] for k in figures if k[1].startswith("crowd")})
    lines = [(s, w) for s in present for w in ("crowd-get", "crowd-read64")
             if any(k[0] == s and k[1] == w for k in figures)]
    counts = sorted({k[3] for k in figures if k[3] is not None})
    if crowd_shape:
        shape = crowd_shape[0]
        md.append(f"Gets per second of all processes together, store {shape}; `crowd-get`: single gets, "
                  "`crowd-read64`: 64 gets per view or read transaction.\n")
        md.append("| system | " + " | ".join(f"{n} proc." for n in counts) + " |")
        md.append("|" + "---|" * (len(counts) + 1))
        for s, w in lines:
            cells = [f"{s} {w}"]
            for n in counts:
                f = fig(s, w, shape, n)
                cells.append(fmt_rate(counter(f, "gets_per_s")) +
                             spread(f, lambda g, st: counter(g, "gets_per_s", st)) if f else "–")
            md.append("| " + " | ".join(cells) + " |")
        md.append(f"\n![gets per second against processes]({os.path.basename(chart)})\n")
        with open(chart + ".dat", "w") as dat:
            for s, w in lines:
                dat.write(f'"{s} {w}"\n')
                for n in counts:
                    r = counter(fig(s, w, shape, n), "gets_per_s")
                    if r is not None:
                        dat.write(f"{n} {r / 1e6}\n")
                dat.write("\n\n")
        plots = ", ".join(f"'{chart}.dat' index {i} with linespoints title columnheader(1)"
                          for i in range(len(lines)))
        script = (f"set terminal svg size 800,500 dynamic font 'sans,12'; set output '{chart}';"
                  "set xlabel 'processes'; set ylabel 'million gets per second, all processes';"
                  "set key left top; set grid; set logscale x 2; set xtics (1,2,4,8);"
                  f"plot {plots}")
        subprocess.run(["gnuplot", "-e", script], check=True)
        os.remove(chart + ".dat")

        md.append("## One writer beside four readers\n")
        md.append("The writer replaces values; `writer-readers`: single operations, `writer-readers64`: 64 per "
                  "view or transaction on both sides.\n")
        md.append("| system | mode | reader gets/s (all four) | writer sets/s |")
        md.append("|---|---|---|---|")
        for s in present:
            for w in ("writer-readers", "writer-readers64"):
                f = fig(s, w, shape)
                if f:
                    md.append(f"| {s} | {w} | {fmt_rate(counter(f, 'reader_gets_per_s'))}"
                              f"{spread(f, lambda g, st: counter(g, 'reader_gets_per_s', st))} | "
                              f"{fmt_rate(counter(f, 'writer_sets_per_s'))} |")
        md.append("")

    # Targets, each a ratio from this run.
    main_shapes = sorted({k[2] for k in figures if k[0] == "kestrin" and k[1] == "get"}, key=shape_key)

    def worst(pairs, want_below):
        """pairs: [(label, ratio)]: the ratio furthest on the wrong side."""
        pairs = [(l, r) for l, r in pairs if r is not None]
        if not pairs:
            return None
        return max(pairs, key=lambda p: p[1]) if want_below else min(pairs, key=lambda p: p[1])

    def target(text, pairs, bound, below=True):
        w = worst(pairs, below)
        if w is None:
            targets.append(f"| {text} | not measured | – |")
            return
        met = w[1] <= bound if below else w[1] >= bound
        targets.append(f"| {text} | worst {w[1]:.2f} ({w[0]}) | {'met' if met else 'missed'} |")

    k = lambda w, sh: per_key(fig("kestrin", w, sh))
    target("get ≤ 1.05 × floor", [(sh, ratio(k("get", sh), per_key(fig("floor", "get", sh)))) for sh in main_shapes],
           1.05)
    target("replacement ≤ 1.1 × its bare segment operations",
           [(sh, ratio(k("replace", sh), per_key(fig("floor", "replace", sh)))) for sh in main_shapes], 1.1)
    for peer in ("redis", "sqlite"):
        pairs = [(f"{w} {sh}", ratio(k(w, sh), per_key(fig(peer, w, sh))))
                 for w in ("get", "set-new", "insert-new", "replace", "churn", "add") for sh in main_shapes]
        target(f"every single-key workload faster than {peer} (ratio < 1)", pairs, 1.0 - 1e-9)
    target("get and replacement per key faster than redis pipelined by 100",
           [(f"get {sh}", ratio(k("get", sh), per_key(fig("redis", "get-pipelined100", sh)))) for sh in main_shapes] +
           [(f"replace {sh}", ratio(k("replace", sh), per_key(fig("redis", "set-pipelined100", sh))))
            for sh in main_shapes], 1.0 - 1e-9)
    target("replacement faster per key than lmdb-writemap",
           [(sh, ratio(k("replace", sh), per_key(fig("lmdb-writemap", "replace", sh)))) for sh in main_shapes],
           1.0 - 1e-9)
    target("64 replacements in a transaction faster per key than lmdb-writemap",
           [(sh, ratio(k("write64", sh), per_key(fig("lmdb-writemap", "write64", sh)))) for sh in main_shapes],
           1.0 - 1e-9)
    target("64 gets in a view faster per key than lmdb's 64 in a read transaction",
           [(f"{p} {sh}", ratio(k("read64", sh), per_key(fig(p, "read64", sh))))
            for p in ("lmdb", "lmdb-writemap") for sh in main_shapes], 1.0 - 1e-9)
    if crowd_shape:
        shape = crowd_shape[0]
        target("gets through views from 8 processes ≥ lmdb's gets from 8 processes (ratio ≥ 1)",
               [(shape, ratio(counter(fig("kestrin", "crowd-read64", shape, 8), "gets_per_s"),
                              counter(fig("lmdb", "crowd-get", shape, 8), "gets_per_s")))], 1.0, below=False)
        target("single gets from 4 processes ≥ 1.5 × from one",
               [(shape, ratio(counter(fig("kestrin", "crowd-get", shape, 4), "gets_per_s"),
                              counter(fig("kestrin", "crowd-get", shape, 1), "gets_per_s")))], 1.5, below=False)
        target("readers beside a writer, both by 64, ≥ 10 × single readers beside a single writer before",
               [(shape, ratio(counter(fig("kestrin", "writer-readers64", shape), "reader_gets_per_s"),
                              counter(fig("before", "writer-readers", shape), "reader_gets_per_s")))], 10.0,
               below=False)
    md.append("## Targets\n")
    md.append("Each is a ratio of two figures of this run; the worst case over the shapes is shown.\n")
    md.append("| target | ratio | |")
    md.append("|---|---|---|")
    md.extend(targets)
    md.append("")
    notes = os.path.join(os.path.dirname(out_md), "benchmark-notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            md.append(f.read())
    with open(out_md, "w") as f:
        f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
