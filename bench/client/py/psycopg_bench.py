"""The psycopg 3 contender of the client benchmark (the C implementation from psycopg-binary,
blocking connection): one workload per run, connection settings from the PG* environment
variables, one JSON line with the timed section's wall and CPU time. The enum and the composite
are registered (EnumInfo, CompositeInfo), so both travel in binary; parameters are bound with %b
(binary) and results are read in binary."""

import psycopg
from psycopg.types.composite import CompositeInfo, register_composite
from psycopg.types.enum import EnumInfo, register_enum

from common import (COLUMNS, MOODS, Timer, args, gen_row, point_id, row_check)

POINT_SQL = "SELECT n, name FROM point WHERE id = %b"
FETCH_SQL = "SELECT id, t, m, c, arr FROM rows5 LIMIT %b"
INSERT_SQL = "INSERT INTO ins (id, t, m, c, arr) VALUES (%b, %b, %b, %b, %b)"


async def aselect(n):
    """The point select on psycopg's async connection (asyncio)."""
    async with await psycopg.AsyncConnection.connect("", autocommit=True) as conn:
        cur = conn.cursor(binary=True)
        for i in range(200):
            await cur.execute(POINT_SQL, (point_id(i),), prepare=True)
            await cur.fetchone()
        t = Timer()
        check = 0
        for i in range(n):
            await cur.execute(POINT_SQL, (point_id(i),), prepare=True)
            check += (await cur.fetchone())[0]
        t.stop().report("psycopg-async", "select", n, check)


def main():
    workload, n, reps = args()
    if workload == "aselect":
        import asyncio
        asyncio.run(aselect(n))
        return
    with psycopg.connect("", autocommit=True) as conn:
        enum_info = EnumInfo.fetch(conn, "mood")
        register_enum(enum_info, conn)
        mood = enum_info.enum
        pair_info = CompositeInfo.fetch(conn, "pair")
        register_composite(pair_info, conn)
        pair = pair_info.python_type
        cur = conn.cursor(binary=True)
        if workload == "select":
            for i in range(200):
                cur.execute(POINT_SQL, (point_id(i),), prepare=True)
                cur.fetchone()
            t = Timer()
            check = 0
            for i in range(n):
                cur.execute(POINT_SQL, (point_id(i),), prepare=True)
                check += cur.fetchone()[0]
            t.stop().report("psycopg", workload, n, check)
        elif workload == "fetch":
            cur.execute(FETCH_SQL, (1000,), prepare=True)
            cur.fetchall()
            t = Timer()
            for _ in range(reps):
                cur.execute(FETCH_SQL, (n,), prepare=True)
                rows = cur.fetchall()
            t.stop()
            check = sum(row_check(r[0], r[1], r[2].name, r[3].x, r[3].label, r[4]) for r in rows)
            t.report("psycopg", workload, n * reps, check)
        elif workload in ("insert-batch", "insert-copy"):
            moods = [mood[m] for m in MOODS]
            rows = [(i, t, moods[i % 3], pair(*c), arr) for (i, t, _, c, arr) in
                    (gen_row(i) for i in range(1, n + 1))]
            cur.execute("TRUNCATE ins")
            t = Timer()
            with conn.transaction():
                if workload == "insert-batch":
                    cur.executemany(INSERT_SQL, rows)
                else:
                    with cur.copy("COPY ins (%s) FROM STDIN (FORMAT binary)" % ", ".join(COLUMNS)) as copy:
                        copy.set_types(["int4", "text", "mood", "pair", "int4[]"])
                        for r in rows:
                            copy.write_row(r)
            t.stop()
            count, total = cur.execute("SELECT count(*), coalesce(sum(id), 0) FROM ins").fetchone()
            variant = "psycopg-executemany" if workload == "insert-batch" else "psycopg-copy"
            t.report(variant, "insert", n, count * 1000000007 + total)
        elif workload in ("seq100", "pipe100"):
            def round_(r):
                check = 0
                if workload == "seq100":
                    for j in range(100):
                        cur.execute(POINT_SQL, (point_id(r * 100 + j),), prepare=True)
                        check += cur.fetchone()[0]
                    return check
                with conn.pipeline():
                    curs = [conn.execute(POINT_SQL, (point_id(r * 100 + j),), prepare=True,
                                         binary=True) for j in range(100)]
                for c in curs:
                    check += c.fetchone()[0]
                return check

            round_(0)
            t = Timer()
            check = sum(round_(r) for r in range(n))
            t.stop().report("psycopg", workload, n * 100, check)
        else:
            raise SystemExit(f"psycopg: unknown workload {workload}")


main()
