#!/usr/bin/env python3
"""Times the contenders for scripts/bench.sh, which prepares everything this needs first.

    python3 bench/run.py [--repeats N] [--jobs J ...] [--only cold,marginal,check]

Each measurement runs the contenders one after the other, in alternating order, N times (default
5), and prints the median time of each and the median of the per-repeat ratios. A timing never
fails the run; a build that fails does.
"""

import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
SCRATCH = os.path.join(ROOT, "target", "bench")


def run(args, cwd, env=None):
    full = dict(os.environ, **(env or {}))
    started = time.perf_counter()
    done = subprocess.run(args, cwd=cwd, env=full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"`{' '.join(args)}` failed in {cwd}:\n{done.stderr}")
    return elapsed


def alternate(contenders, repeats):
    """Times each contender (name, prepare, measure) `repeats` times, alternating the order."""
    times = {name: [] for name, _, _ in contenders}
    for r in range(repeats):
        order = contenders if r % 2 == 0 else list(reversed(contenders))
        for name, prepare, measure in order:
            prepare()
            times[name].append(measure())
    return times


def median(xs):
    return statistics.median(xs)


def ratio(times, a, b):
    return median([x / y for x, y in zip(times[a], times[b])])


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    return path


# BENCH_PIN=1: every timed build runs on cores 0 to J-1 only (taskset), so that `-jJ` has J cores
# and no more; without it, `-j2` limits cargo's jobs while the compilers they start may use any core.
PIN = os.environ.get("BENCH_PIN", "") not in ("", "0")


def pinned(args, jobs):
    return ["taskset", "-c", f"0-{jobs - 1}"] + args if PIN else args


def cargo_build(cwd, package, target, jobs):
    return lambda: run(pinned(["cargo", "build", "--offline", "--quiet", "-p", package, "-j", str(jobs)], jobs), cwd,
                       {"CARGO_TARGET_DIR": target})


def pin_label(jobs):
    return f" on {jobs} cores" if PIN else ""


def cold(jobs, repeats, rows):
    ours_dir = os.path.join(SCRATCH, "cold-ours")
    yard_dir = os.path.join(SCRATCH, "cold-yardstick")
    times = alternate(
        [
            ("ours", lambda: fresh(ours_dir), cargo_build(ROOT, "tarvel-derive", ours_dir, jobs)),
            ("yardstick", lambda: fresh(yard_dir), cargo_build(BENCH, "tarvel-yardstick", yard_dir, jobs)),
        ],
        repeats,
    )
    fresh(ours_dir)
    fresh(yard_dir)
    rows.append((f"cold build of the derive crate alone, -j{jobs}{pin_label(jobs)}", times, "ours", "yardstick",
                 "<= 0.8"))


def marginal(jobs, repeats, rows):
    """The derive built again over a target dir that holds its third-party dependencies: the
    yardstick over built syn, quote and proc-macro2; ours (which has none) cleaned."""
    ours_dir = os.path.join(SCRATCH, "marginal-ours")
    yard_dir = os.path.join(SCRATCH, "marginal-yardstick")
    cargo_build(ROOT, "tarvel-derive", ours_dir, jobs)()
    cargo_build(BENCH, "tarvel-yardstick", yard_dir, jobs)()

    def clean(cwd, packages, target):
        args = ["cargo", "clean", "--offline", "--quiet"]
        for package in packages:
            args += ["-p", package]
        return lambda: run(args, cwd, {"CARGO_TARGET_DIR": target})

    times = alternate(
        [
            ("ours", clean(ROOT, ["tarvel-derive"], ours_dir),
             cargo_build(ROOT, "tarvel-derive", ours_dir, jobs)),
            ("yardstick", clean(BENCH, ["tarvel-yardstick"], yard_dir),
             cargo_build(BENCH, "tarvel-yardstick", yard_dir, jobs)),
        ],
        repeats,
    )
    rows.append((f"marginal build (dependencies built), -j{jobs}{pin_label(jobs)}", times, "ours", "yardstick",
                 "<= 2.5"))


def check(items, repeats, rows):
    target = os.path.join(SCRATCH, "check")
    contenders = []
    for name in ("ours", "yardstick", "written", "replay"):
        package = f"user-{name}-{items}"
        source = os.path.join(BENCH, "gen", f"{name}-{items}.rs")
        run(["cargo", "check", "--offline", "--quiet", "-p", package], BENCH, {"CARGO_TARGET_DIR": target})

        def touch(source=source):
            os.utime(source)

        def measure(package=package):
            return run(["cargo", "check", "--offline", "--quiet", "-p", package], BENCH, {"CARGO_TARGET_DIR": target})

        contenders.append((name, touch, measure))
    times = alternate(contenders, repeats)
    rows.append((f"`cargo check`, {items} items, touch + check", times, "ours", "yardstick", "<= 0.9"))
    over = {
        name: median([(t - w) / w for t, w in zip(times[name], times["written"])]) for name in ("ours", "replay")
    }
    rows.append((f"  overhead over the written-out code, {items} items", over, None, None,
                 "ours within 0.05 of replay"))
    # What each derive costs beyond handing back finished text, over all 2 x items derives.
    per = {name: median([(t - r) / (2 * items) * 1e6 for t, r in zip(times[name], times["replay"])])
           for name in ("ours", "yardstick")}
    rows.append((f"  time per derive beyond the text replay, {items} items (us)", per, None, None, ""))


def show(rows, jobs_seen, repeats):
    cores = os.cpu_count()
    print()
    print(f"tarvel speed benchmark, {datetime.date.today().isoformat()}, {cores} cores, "
          f"{repeats} repeats, medians (ratios: median of per-repeat ratios)")
    print(f"{'figure':58} {'ratio':>7}  {'target':>26}  times (s)")
    for label, times, a, b, target in rows:
        if a is None and "replay" not in times:
            text = ", ".join(f"{k} {v:.0f}" for k, v in times.items())
            print(f"{label:58} {'':>7}  {target:>26}  {text}")
            continue
        if a is None:
            text = ", ".join(f"{k} {v:+.3f}" for k, v in times.items())
            diff = times["ours"] - times["replay"]
            print(f"{label:58} {diff:+7.3f}  {target:>26}  {text}")
            continue
        r = ratio(times, a, b)
        text = ", ".join(f"{k} {median(v):.2f}" for k, v in times.items())
        print(f"{label:58} {r:7.2f}  {target:>26}  {text}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--jobs", type=int, nargs="+", default=[2, os.cpu_count()])
    parser.add_argument("--only", default="cold,marginal,check")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    os.makedirs(SCRATCH, exist_ok=True)
    rows = []
    for jobs in args.jobs:
        if "cold" in parts:
            cold(jobs, args.repeats, rows)
    for jobs in args.jobs:
        if "marginal" in parts:
            marginal(jobs, args.repeats, rows)
    if "check" in parts:
        for items in (300, 2000):
            check(items, args.repeats, rows)
    show(rows, args.jobs, args.repeats)


if __name__ == "__main__":
    main()
