#!/usr/bin/env python3
"""Driver of the client benchmark (scripts/bench-client.sh starts the server and builds the
contenders, then runs this): every workload with every contender, on loopback TCP and on the Unix
socket, contenders in a rotated order each repeat, then a markdown table of medians.

Each in-process contender is a program run once per workload and prints one JSON line: the timed
section's wall time, its own CPU time (getrusage RUSAGE_SELF) and, for the Rust ones, the
allocations in it. pgbench and psql are timed from outside: CPU time is RUSAGE_CHILDREN around the
child, less that of a run of the same program doing (almost) nothing; pgbench's wall time is its
own figure without the connection time, psql's is the child's wall time less the idle run's."""

import argparse
import json
import os
import platform
import re
import resource
import statistics
import subprocess
import sys
import time

MOODS = ["happy", "sad", "ok"]


def point_id(i):
    return 1 + (i * 7919) % 10000


def expected_select(n, start=0):
    return sum(3 * point_id(i) for i in range(start, start + n))


def expected_fetch(n):
    return sum(i + len(f"name-{i}") + i % 3 + i + len(f"l{i % 100}") + 3 * i + 3
               for i in range(1, n + 1))


def expected_insert(n):
    return n * 1000000007 + n * (n + 1) // 2


def expected_rounds(rounds):
    return expected_select(rounds * 100)


class NotBuilt(Exception):
    """A contender built without this workload (exit status 3)."""


class Runner:
    def __init__(self, opts):
        self.o = opts
        self.tmp = opts.work
        os.makedirs(self.tmp, exist_ok=True)
        self.transports = {
            "unix": {"PGHOST": opts.socket},
            "tcp": {"PGHOST": "127.0.0.1"},
        }
        self.base_env = dict(os.environ, PGPORT=str(opts.port), PGUSER=opts.user,
                             PGDATABASE=opts.dbname, PGPASSWORD=opts.password,
                             PGSSLMODE="disable", PGAPPNAME="tarvel-bench")
        self.base_env.pop("PGPASSFILE", None)
        # results[(workload, transport, contender)] = [per-repeat dicts]
        self.results = {}
        self.failures = []
        self.skipped = []
        self.write_pgbench_scripts()

    def env(self, transport):
        env = dict(self.base_env, **self.transports[transport])
        # Our client takes its settings as a libpq key=value string.
        env["TARVEL_BENCH_CONN"] = (
            f"host={env['PGHOST']} port={env['PGPORT']} user={env['PGUSER']} "
            f"password={env['PGPASSWORD']} dbname={env['PGDATABASE']} sslmode=disable")
        return env

    def write_pgbench_scripts(self):
        sel = "SELECT n, name FROM point WHERE id = :id{k};\n"
        with open(os.path.join(self.tmp, "select.sql"), "w") as f:
            f.write("\\set id0 random(1, 10000)\n" + sel.format(k=0))
        sets = "".join(f"\\set id{k} random(1, 10000)\n" for k in range(100))
        body = "".join(sel.format(k=k) for k in range(100))
        with open(os.path.join(self.tmp, "seq100.sql"), "w") as f:
            f.write(sets + body)
        with open(os.path.join(self.tmp, "pipe100.sql"), "w") as f:
            f.write(sets + "\\startpipeline\n" + body + "\\endpipeline\n")

    # -- one measurement -------------------------------------------------------------------

    def child(self, cmd, env):
        """Runs cmd; returns (stdout, wall seconds, children's CPU seconds)."""
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=600)
        wall = time.perf_counter() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if p.returncode == 3:
            raise NotBuilt(p.stderr.strip()[-500:])
        if p.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} exited {p.returncode}: {p.stderr.strip()[-2000:]}")
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return p.stdout, wall, cpu

    def program(self, cmd, args, env):
        out, _, _ = self.child(cmd + [str(a) for a in args], env)
        lines = [l for l in out.splitlines() if l.startswith("{")]
        if not lines:
            raise RuntimeError(f"{' '.join(cmd)}: no result line in {out!r}")
        return json.loads(lines[-1])

    def pgbench(self, script, transactions, per_tx, env):
        cmd = ["pgbench", "-n", "-M", "prepared", "-c", "1", "-f", os.path.join(self.tmp, script)]
        _, _, idle_cpu = self.child(cmd + ["-t", "1"], env)
        out, _, cpu = self.child(cmd + ["-t", str(transactions)], env)
        m = re.search(r"tps = ([0-9.]+) \(without initial connection time\)", out)
        if not m:
            raise RuntimeError(f"pgbench: no tps in {out!r}")
        ops = transactions * per_tx
        return {"contender": "pgbench", "ops": ops,
                "wall_s": transactions / float(m.group(1)),
                # The idle run is one transaction: the difference is transactions - 1 of them.
                "cpu_s": max(cpu - idle_cpu, 0.0) * transactions / max(transactions - 1, 1),
                "check": None}

    def psql_copy(self, rows, env):
        psql = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"]
        copy_file = os.path.join(self.tmp, f"rows-{rows}.bin")
        if not os.path.exists(copy_file):
            # The same rows as the other contenders insert, in binary COPY format.
            self.child(psql + ["-c", f"\\copy (SELECT * FROM rows5 WHERE id <= {rows} ORDER BY id) "
                               f"TO '{copy_file}' (FORMAT binary)"], env)
        self.child(psql + ["-c", "TRUNCATE ins"], env)
        _, idle_wall, idle_cpu = self.child(psql + ["-c", "SELECT 1"], env)
        copy = f"\\copy ins FROM '{copy_file}' (FORMAT binary)"
        _, wall, cpu = self.child(psql + ["-c", copy], env)
        out, _, _ = self.child(psql + ["-At", "-c", "SELECT count(*), sum(id) FROM ins"], env)
        count, total = (int(v) for v in out.strip().split("|"))
        return {"contender": "psql-copy", "ops": rows, "wall_s": max(wall - idle_wall, 1e-9),
                "cpu_s": max(cpu - idle_cpu, 0.0), "check": count * 1000000007 + total}

    # -- the workloads -----------------------------------------------------------------------

    def workloads(self):
        return self.async_workloads() if self.o.set == "async" else self.blocking_workloads()

    def async_workloads(self):
        """The async clients' workloads: the peers' side of them (our async client comes later)."""
        q = self.o.quick
        n_select = 1000 if q else 10000
        n_stream, reps = 100000, 1 if q else 2
        n_tasks = 1600 if q else 10000
        n_pool = 1600 if q else 16000
        c = self.o.contenders
        w = []

        def prog(name, args):
            return lambda env: self.program(c[name], args, env)

        sel = {k: prog(k, ["select", n_select]) for k in ("ours-async", "sqlx", "asyncpg", "pgx") if k in c}
        if "psycopg" in c:
            sel["psycopg-async"] = prog("psycopg", ["aselect", n_select])
        sel["pgbench"] = lambda env: self.pgbench("select.sql", n_select, 1, env)
        w.append(("point select", "stmt", sel, expected_select(n_select)))
        w.append(("10,000 statements from 16 tasks", "stmt",
                  {k: prog(k, ["tasks16", n_tasks]) for k in ("ours-async", "sqlx") if k in c},
                  expected_select(n_tasks)))
        if "ours-async" in c:
            w.append(("10,000 statements, one at a time", "stmt",
                      {"ours-async": prog("ours-async", ["tasks16-serial", n_tasks])},
                      expected_select(n_tasks)))
        w.append((f"stream {n_stream:,} rows", "row",
                  {k: prog(k, ["stream", n_stream, reps])
                   for k in ("ours-async", "sqlx", "asyncpg", "pgx") if k in c},
                  expected_fetch(n_stream) * reps))
        for tasks in (16, 64):
            w.append((f"pool checkout and return, {tasks} tasks", "checkout",
                      {k: prog(k, ["pool", n_pool, tasks]) for k in ("ours-async", "sqlx") if k in c},
                      0))
        return w

    def blocking_workloads(self):
        q = self.o.quick
        n_select = 1000 if q else 10000
        rounds = 10 if q else 100
        n_insert = 10000 if q else 100000
        fetch = [(10000, 2 if q else 10), (100000, 1 if q else 2)]
        c = self.o.contenders
        w = []

        def prog(name, args):
            return lambda env: self.program(c[name], args, env)

        sel = {k: prog(k, ["select", n_select]) for k in ("ours", "sqlx", "asyncpg", "psycopg", "pgx") if k in c}
        sel["pgbench"] = lambda env: self.pgbench("select.sql", n_select, 1, env)
        w.append(("point select", "stmt", sel, expected_select(n_select)))
        for n, reps in fetch:
            label = f"fetch {n:,} rows"
            fetchers = {k: prog(k, ["fetch", n, reps])
                        for k in ("ours", "sqlx", "asyncpg", "pgx", "psycopg") if k in c}
            if "ours" in c:
                fetchers["ours-iter"] = prog("ours", ["fetch-iter", n, reps])
            w.append((label, "row", fetchers, expected_fetch(n)))
        ins = {k: prog(k, ["insert-batch", n_insert])
               for k in ("ours", "sqlx", "asyncpg", "pgx", "psycopg") if k in c}
        w.append((f"insert {n_insert:,} rows, batched", "row", ins, expected_insert(n_insert)))
        copy = {k: prog(k, ["insert-copy", n_insert]) for k in ("ours", "asyncpg", "pgx", "psycopg") if k in c}
        copy["psql"] = lambda env: self.psql_copy(n_insert, env)
        w.append((f"insert {n_insert:,} rows, COPY", "row", copy, expected_insert(n_insert)))
        for mode in ("seq100", "pipe100"):
            pipe = {k: prog(k, [mode, rounds]) for k in ("ours", "pgx", "psycopg") if k in c}
            pipe["pgbench"] = (lambda m: lambda env: self.pgbench(m + ".sql", rounds, 100, env))(mode)
            label = "100 statements, " + ("one at a time" if mode == "seq100" else "pipelined")
            w.append((label, "stmt", pipe, expected_rounds(rounds)))
        return w

    def run(self):
        work = self.workloads()
        for r in range(self.o.repeats):
            t0 = time.time()
            for transport in ("unix", "tcp"):
                env = self.env(transport)
                for label, unit, contenders, expected in work:
                    names = list(contenders)
                    k = r % len(names)
                    for name in names[k:] + names[:k]:
                        try:
                            res = contenders[name](env)
                        except NotBuilt as e:
                            if r == 0 and transport == "unix":
                                self.skipped.append(f"{label} / {name}: {e}")
                            continue
                        except Exception as e:  # a contender's failure is reported, not fatal
                            self.failures.append(f"{label} / {transport} / {name}: {e}")
                            print(f"  FAILED {label} / {transport} / {name}: {e}", file=sys.stderr)
                            continue
                        if res.get("check") is not None and res["check"] != expected:
                            self.failures.append(
                                f"{label} / {transport} / {name}: check {res['check']} != {expected}")
                        key = (label, transport, res.get("contender", name))
                        res["unit"] = unit
                        res["repeat"] = r
                        self.results.setdefault(key, []).append(res)
            print(f"repeat {r + 1}/{self.o.repeats}: {time.time() - t0:.0f} s", file=sys.stderr)

    # -- the table ---------------------------------------------------------------------------

    def summary(self):
        """The goals of the blocking client, one line each, for both transports."""
        if self.o.set != "blocking" or not any(c.startswith("tarvel") for (_l, _t, c) in self.results):
            return []

        def rows(label, transport):
            return {c: v for (l, t, c), v in self.results.items() if l == label and t == transport}

        def ours(rs, variant=None):
            if variant:
                return rs.get(variant)
            return next((v for c, v in rs.items()
                         if c.startswith("tarvel") and not c.endswith("-iter")), None)

        def against(label, transport, keep=lambda c: True, ref=None, peers_label=None,
                    variant=None):
            """Ours in `label` ÷ the best peer (or `ref`) in `peers_label` (default: `label`):
            throughput, and the peer's CPU per operation ÷ ours."""
            o = ours(rows(label, transport), variant)
            rs = rows(peers_label or label, transport)
            if ref is None:
                ref, v = best_peer(rs, keep)
            else:
                v = rs.get(ref)
            if o is None or v is None:
                return "not measured"
            return f"{ratio(o, v)} ({ref}; CPU {cpu_ratio(o, v)})"

        labels = []
        for (l, _t, _c) in self.results:
            if l not in labels:
                labels.append(l)
        lines = []
        for l in labels:
            if l == "point select":
                lines.append((f"{l}: tarvel ÷ pgbench", ">= 0.95x", lambda t, l=l: against(l, t, ref="pgbench")))
                lines.append((f"{l}: tarvel ÷ best peer", "> 1x",
                              lambda t, l=l: against(l, t, keep=lambda c: c != "pgbench")))
            elif l.startswith("fetch"):
                lines.append((f"{l}: tarvel ÷ best peer", ">= 1.5x", lambda t, l=l: against(l, t)))
                lines.append((f"{l}: tarvel's row iterator ÷ best peer", ">= 1.5x",
                              lambda t, l=l: against(l, t, variant="tarvel-iter")))
            elif l.endswith("batched"):
                lines.append((f"{l}: tarvel pipelined ÷ best peer batch", "> 1x", lambda t, l=l: against(l, t)))
                copy = l.replace("batched", "COPY")
                lines.append((f"{l}: tarvel pipelined ÷ best peer COPY", "(for scale)",
                              lambda t, l=l, copy=copy: against(
                                  l, t, keep=lambda c: c != "psql-copy", peers_label=copy)))
            elif l.endswith("COPY"):
                lines.append((f"{l}: tarvel COPY ÷ psql \\copy", ">= 1.0x",
                              lambda t, l=l: against(l, t, ref="psql-copy")))
            elif l.endswith("pipelined"):
                seq = l.replace("pipelined", "one at a time")

                def speedup(t, l=l, seq=seq):
                    o, s_ = ours(rows(l, t)), ours(rows(seq, t))
                    return ratio(o, s_) if o and s_ else "not measured"

                lines.append(("100 statements: tarvel pipelined ÷ one at a time", ">= 8x", speedup))
        out = ["", "### Goals", "",
               "Throughput ratio (median of per-repeat ratios) against the peer named, then the "
               "peer's CPU time per operation ÷ ours.", "",
               "| measure | goal | Unix socket | loopback TCP |", "|---|---|---:|---:|"]
        for name, goal, f in lines:
            out.append(f"| {name} | {goal} | {f('unix')} | {f('tcp')} |")
        # Allocations of our client: per row read and per parameter written.
        for (l, t, c), v in self.results.items():
            if t != "unix" or not c.startswith("tarvel") or not all("allocs" in x for x in v):
                continue
            per = statistics.median(x["allocs"] / x["ops"] for x in v)
            if l.startswith("fetch"):
                out.append(f"\nAllocations, {l} ({c}): {per:.2f} per row read, 3 of them the "
                           "row's own String, String and Vec<i32> the test decodes into.")
            elif l.startswith("insert"):
                out.append(f"\nAllocations, {l} ({c}): {per / 5:.3f} per parameter written "
                           f"({per:.2f} per row of 5).")
            elif l == "point select":
                out.append(f"\nAllocations, point select (tarvel): {per:.2f} per statement (one "
                           "int4 parameter, one row of int4 and text read into a String).")
        return out

    def table(self):
        out = []
        cores = os.cpu_count()
        out.append(f"Client benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
                   f"{cores} cores ({platform.machine()}), PostgreSQL "
                   f"{self.o.server_version}, {self.o.repeats} repeats, command "
                   f"`{self.o.command}`. {self.o.note}")
        out.append("")
        out.append("Medians over the repeats. Throughput ratios are medians of per-repeat ratios. "
                   "CPU is the client process's own (user + system). 'allocs' is allocations "
                   "per operation counted by a global allocator (Rust contenders only).")
        for transport in ("unix", "tcp"):
            out.append("")
            out.append(f"### {'Unix socket' if transport == 'unix' else 'loopback TCP (scram-sha-256)'}")
            out.append("")
            out.append("| workload | contender | wall/op (us) | CPU/op (us) | ops/s | tarvel ÷ this | this ÷ reference | allocs/op |")
            out.append("|---|---|---:|---:|---:|---:|---:|---:|")
            labels = []
            for (label, t, _c) in self.results:
                if t == transport and label not in labels:
                    labels.append(label)
            for label in labels:
                rows = {c: v for (l, t, c), v in self.results.items() if l == label and t == transport}
                ours = rows.get("tarvel") or next((v for c, v in rows.items()
                                                   if c.startswith("tarvel") and not c.endswith("-iter")), None)
                ref_name = {"point select": "pgbench"}.get(label)
                if label.endswith("COPY"):
                    ref_name = "psql-copy"
                if "100 statements" in label:
                    ref_name = "pgbench"
                ref = rows.get(ref_name)
                for c, v in rows.items():
                    wall = statistics.median(x["wall_s"] / x["ops"] for x in v) * 1e6
                    cpu = statistics.median(x["cpu_s"] / x["ops"] for x in v) * 1e6
                    ops = statistics.median(x["ops"] / x["wall_s"] for x in v)
                    vs_ours = ratio(ours, v) if ours is not None and not c.startswith("tarvel") else ""
                    vs_ref = ratio(v, ref) if ref is not None and c != ref_name else ""
                    allocs = ""
                    if all("allocs" in x for x in v):
                        allocs = f"{statistics.median(x['allocs'] / x['ops'] for x in v):.2f}"
                    out.append(f"| {label} | {c} | {wall:.3f} | {cpu:.3f} | {ops:,.0f} | "
                               f"{vs_ours} | {vs_ref} | {allocs} |")
            if not any(l.endswith("one at a time") for (l, t, _c) in self.results):
                continue
            out.append("")
            out.append("Pipelining, 100 point selects a round: one at a time ÷ pipelined wall time, "
                       "median of per-repeat ratios.")
            out.append("")
            out.append("| contender | one at a time (stmt/s) | pipelined (stmt/s) | speed-up |")
            out.append("|---|---:|---:|---:|")
            seq = {c: v for (l, t, c), v in self.results.items()
                   if t == transport and l.endswith("one at a time")}
            pipe = {c: v for (l, t, c), v in self.results.items()
                    if t == transport and l.endswith("pipelined")}
            for c in seq:
                if c in pipe:
                    s = statistics.median(x["ops"] / x["wall_s"] for x in seq[c])
                    p = statistics.median(x["ops"] / x["wall_s"] for x in pipe[c])
                    out.append(f"| {c} | {s:,.0f} | {p:,.0f} | {ratio(pipe[c], seq[c])} |")
        out.extend(self.summary())
        if self.skipped:
            out.append("")
            out.append("Not measured:")
            out.extend(f"- {f}" for f in self.skipped)
        if self.failures:
            out.append("")
            out.append("Failures:")
            out.extend(f"- {f}" for f in self.failures)
        return "\n".join(out)


def best_peer(rows, keep):
    """The peer (a contender that is not ours, kept by `keep`) of the highest median throughput."""
    peers = {c: v for c, v in rows.items() if not c.startswith("tarvel") and keep(c)}
    if not peers:
        return None, None
    name = max(peers, key=lambda c: statistics.median(x["ops"] / x["wall_s"] for x in peers[c]))
    return name, peers[name]


def ratios(a, b):
    """throughput(a) / throughput(b) of each repeat that both have."""
    by_repeat = {y["repeat"]: y for y in b}
    return [(x["ops"] / x["wall_s"]) / (by_repeat[x["repeat"]]["ops"] / by_repeat[x["repeat"]]["wall_s"])
            for x in a if x["repeat"] in by_repeat]


def cpu_ratio(a, b):
    """Median over repeats of CPU per operation of b ÷ that of a, as text."""
    by_repeat = {y["repeat"]: y for y in b}
    rs = [(by_repeat[x["repeat"]]["cpu_s"] / by_repeat[x["repeat"]]["ops"]) / (x["cpu_s"] / x["ops"])
          for x in a if x["repeat"] in by_repeat and x["cpu_s"] > 0]
    return f"{statistics.median(rs):.2f}x" if rs else "?"


def ratio(a, b):
    """Median over repeats of throughput(a) / throughput(b), as text."""
    rs = ratios(a, b)
    return f"{statistics.median(rs):.2f}x" if rs else ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    p.add_argument("--set", choices=["blocking", "async"], default="blocking",
                   help="the blocking client's workloads or the async clients'")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--socket", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--dbname", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--note", default="")
    p.add_argument("--server-version", default="15")
    p.add_argument("--command", default="bash scripts/bench-client.sh")
    p.add_argument("--contender", action="append", default=[],
                   help="NAME=COMMAND (space-separated words)")
    p.add_argument("--out", help="also write the table to this file")
    o = p.parse_args()
    # The password comes through the environment, not the command line that ps shows.
    o.password = os.environ["TARVEL_BENCH_PASSWORD"]
    o.contenders = {}
    for contender in o.contender:
        name, _, cmd = contender.partition("=")
        o.contenders[name] = cmd.split()
    runner = Runner(o)
    runner.run()
    table = runner.table()
    print(table)
    if o.out:
        with open(o.out, "w") as f:
            f.write(table + "\n")
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main())
