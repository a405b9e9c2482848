#!/usr/bin/env python3
"""Cold build times of the blocking client against sqlx 0.8 (scripts/bench-client.sh --build):
the same small program (build/tarvel, build/sqlx) built with `cargo build` (dev profile) in a fresh
target directory each time, contenders in a rotated order each repeat, with -j2 and with every
core. Wall time and the CPU time of cargo and everything it ran (RUSAGE_CHILDREN), medians, and
the median of per-repeat ratios. The sources are fetched before the first timed build."""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONTENDER_NAMES = ("tarvel", "tarvel+derive", "tarvel-notls", "tarvel+tokio", "sqlx")


def build(package, target, jobs, args=()):
    env = dict(os.environ, CARGO_TARGET_DIR=target, CARGO_BUILD_JOBS=str(jobs))
    env.pop("RUSTFLAGS", None)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    p = subprocess.run(["cargo", "build", "--offline", "-j", str(jobs), *args],
                       cwd=os.path.join(HERE, "build", package), env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    crates = len(re.findall(r"^\s+Compiling ", p.stderr, re.M))
    return p.returncode, wall, cpu, crates, p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--work", required=True)
    ap.add_argument("--command", default="bash scripts/bench-client.sh --build")
    ap.add_argument("--contenders", default="tarvel,tarvel+derive,sqlx",
                    help="comma-separated names among: " + ", ".join(CONTENDER_NAMES))
    o = ap.parse_args()
    os.makedirs(o.work, exist_ok=True)
    for package in ("tarvel", "sqlx"):
        subprocess.run(["cargo", "fetch", "--quiet"], cwd=os.path.join(HERE, "build", package),
                       check=True)
    # The program on the blocking client compiles only once the client is there; until then the
    # library alone is timed (and said so in the table).
    probe = os.path.join(o.work, "probe")
    rc, _, _, _, err = build("tarvel", probe, os.cpu_count())
    shutil.rmtree(probe, ignore_errors=True)
    only = ()
    note = ""
    if rc != 0:
        print("the program on the blocking client does not compile; timing the library alone:\n"
              + "\n".join(l for l in err.splitlines() if l.startswith("error"))[:2000],
              file=sys.stderr)
        only = ("-p", "tarvel")
        note = " (library alone: the program does not compile yet)"
    # name: (package, cargo arguments, label)
    contenders = {
        "tarvel": ("tarvel", only, "tarvel, default features" + note),
        "tarvel+derive": ("tarvel", only + ("--features", "tarvel/derive"),
                          "tarvel, default features + derive" + note),
        "tarvel-notls": ("tarvel", only + ("--no-default-features",),
                         "tarvel without TLS (`default-features = false`)" + note),
        "tarvel+tokio": ("tarvel", only + ("--features", "tarvel/tokio"),
                         "tarvel, default features + tokio (the async client)" + note),
        "sqlx": ("sqlx", (), "sqlx 0.8 (postgres, runtime-tokio)"),
    }
    wanted = o.contenders.split(",")
    unknown = [name for name in wanted if name not in contenders]
    if unknown or "sqlx" not in wanted:
        sys.exit(f"--contenders: unknown {unknown}, or sqlx (the reference) missing")
    contenders = {name: contenders[name] for name in wanted}
    cores = os.cpu_count()
    results = {}
    failures = []
    for r in range(o.repeats):
        for jobs in (2, cores):
            names = list(contenders)
            k = r % len(names)
            for name in names[k:] + names[:k]:
                target = os.path.join(o.work, f"{name}-{jobs}")
                shutil.rmtree(target, ignore_errors=True)
                package, args, _ = contenders[name]
                rc, wall, cpu, crates, err = build(package, target, jobs, args)
                shutil.rmtree(target, ignore_errors=True)
                if rc != 0:
                    # Reported and left out of the medians; the other builds go on.
                    failures.append(f"repeat {r + 1}, {name}, -j{jobs}")
                    print(f"{name} -j{jobs} failed:\n{err[-3000:]}", file=sys.stderr)
                    continue
                results.setdefault((name, jobs), []).append((wall, cpu, crates, r))
                print(f"repeat {r + 1} -j{jobs} {name}: {wall:.1f} s wall, {cpu:.1f} s CPU, "
                      f"{crates} crates", file=sys.stderr)
    out = [f"Cold build, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {cores} cores, "
           f"`cargo build` (dev profile), {o.repeats} repeats, command `{o.command}`.", "",
           "| jobs | contender | crates compiled | wall (s) | CPU (s) | wall ÷ sqlx | CPU ÷ sqlx |",
           "|---:|---|---:|---:|---:|---:|---:|"]
    for jobs in (2, cores):
        for name in contenders:
            v = results.get((name, jobs), [])
            s = {x[3]: x for x in results.get(("sqlx", jobs), [])}
            pairs = [(a, s[a[3]]) for a in v if a[3] in s]
            if not v or not pairs:
                continue
            wall = statistics.median(x[0] for x in v)
            cpu = statistics.median(x[1] for x in v)
            rw = statistics.median(a[0] / b[0] for a, b in pairs)
            rc_ = statistics.median(a[1] / b[1] for a, b in pairs)
            label = contenders[name][2]
            out.append(f"| {jobs} | {label} | {v[0][2]} | {wall:.1f} | {cpu:.1f} | "
                       f"{rw:.2f}x | {rc_:.2f}x |")
    if failures:
        out += ["", "Failed builds (left out): " + "; ".join(failures)]
    table = "\n".join(out)
    print(table)
    with open(os.path.join(o.work, "..", "build-results.md"), "w") as f:
        f.write(table + "\n")


if __name__ == "__main__":
    main()
