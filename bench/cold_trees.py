#!/usr/bin/env python3
"""Cold builds of tarvel-derive from several source trees (checkouts of different revisions) and
of the yardstick, in the same run: the contenders alternate, every build gets a fresh target dir,
and each figure is the median over the repeats (ratios: median of the per-repeat ratios).

    python3 bench/cold_trees.py REPEATS JOBS... NAME=DIR...

JOBS is a cargo -j value, or the same with `p` (`2p`) for -j2 pinned to cores 0-1 with taskset.
The first tree is the one the others are compared with; the yardstick is built from its bench/.
A tree per revision: `git worktree add /tmp/tree-before REV` (every tree needs its dependencies
fetched, as scripts/bench.sh does). Example, the build before and after a change:

    python3 bench/cold_trees.py 5 2 2p 15 before=/tmp/tree-before after=.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import time


def build(cwd, package, target, jobs, pin):
    args = ["cargo", "build", "--offline", "--quiet", "-p", package, "-j", str(jobs)]
    if pin:
        args = ["taskset", "-c", f"0-{jobs - 1}"] + args
    shutil.rmtree(target, ignore_errors=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    done = subprocess.run(args, cwd=cwd, env=dict(os.environ, CARGO_TARGET_DIR=target),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"`{' '.join(args)}` failed in {cwd}:\n{done.stderr}")
    shutil.rmtree(target, ignore_errors=True)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    repeats = int(sys.argv[1])
    job_args = [a for a in sys.argv[2:] if "=" not in a]
    trees = [(name, os.path.abspath(path)) for name, path in (a.split("=", 1) for a in sys.argv[2:] if "=" in a)]
    first = trees[0][0]
    contenders = [(name, path, "tarvel-derive") for name, path in trees]
    contenders.append(("yardstick", os.path.join(trees[0][1], "bench"), "tarvel-yardstick"))
    scratch = os.path.join(trees[0][1], "target", "bench", "trees")
    for job_arg in job_args:
        pin = job_arg.endswith("p")
        jobs = int(job_arg.rstrip("p"))
        times = {name: [] for name, _, _ in contenders}
        for r in range(repeats):
            order = contenders if r % 2 == 0 else contenders[::-1]
            for name, path, package in order:
                times[name].append(build(path, package, os.path.join(scratch, name), jobs, pin))
        where = f" on cores 0-{jobs - 1}" if pin else ""
        print(f"== cold build, -j{jobs}{where}, {os.cpu_count()} cores, {repeats} repeats alternating, medians")
        for name, _, _ in contenders:
            walls = [w for w, _ in times[name]]
            cpus = [c for _, c in times[name]]
            vs_first = statistics.median([a[0] / b[0] for a, b in zip(times[name], times[first])])
            vs_yard = statistics.median([a[0] / b[0] for a, b in zip(times[name], times["yardstick"])])
            print(f"{name:12} wall {statistics.median(walls):.2f} s  cpu {statistics.median(cpus):.2f} s  "
                  f"/{first} {vs_first:.2f}  /yardstick {vs_yard:.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
