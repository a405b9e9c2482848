"""What the Python contenders of the client benchmark share: the statements, the rows, the clock."""

import json
import resource
import sys
import time

POINT_SQL = "SELECT n, name FROM point WHERE id = $1"
FETCH_SQL = "SELECT id, t, m, c, arr FROM rows5 LIMIT $1"
INSERT_SQL = "INSERT INTO ins (id, t, m, c, arr) VALUES ($1, $2, $3, $4, $5)"
COLUMNS = ["id", "t", "m", "c", "arr"]
MOODS = ["happy", "sad", "ok"]


def point_id(i):
    return 1 + (i * 7919) % 10000


def gen_row(i):
    """Row i of the generated rows, as (id, t, mood label, (x, label), arr)."""
    return (i, f"name-{i}", MOODS[i % 3], (i, f"l{i % 100}"), [i, i + 1, i + 2])


def row_check(id_, t, mood, x, label, arr):
    return id_ + len(t) + MOODS.index(mood) + x + len(label) + sum(arr)


def args():
    if len(sys.argv) < 3:
        sys.exit(f"usage: {sys.argv[0]} WORKLOAD N [REPS]")
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    return sys.argv[1], int(sys.argv[2]), reps


def cpu_now():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


class Timer:
    def __init__(self):
        self.wall = time.perf_counter()
        self.cpu = cpu_now()

    def stop(self):
        self.wall = time.perf_counter() - self.wall
        self.cpu = cpu_now() - self.cpu
        return self

    def report(self, contender, workload, ops, check):
        print(json.dumps({"contender": contender, "workload": workload, "ops": ops,
                          "wall_s": self.wall, "cpu_s": self.cpu, "check": check}), flush=True)
