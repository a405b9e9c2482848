"""The asyncpg contender of the client benchmark (plain asyncio loop): one workload per run,
connection settings from the PG* environment variables, one JSON line with the timed section's
wall and CPU time. asyncpg reads the enum as str and the composite as a Record, both in binary."""

import asyncio

import asyncpg

from common import (COLUMNS, FETCH_SQL, INSERT_SQL, POINT_SQL, Timer, args, gen_row, point_id,
                    row_check)


async def main():
    workload, n, reps = args()
    conn = await asyncpg.connect()
    try:
        if workload == "select":
            stmt = await conn.prepare(POINT_SQL)
            for i in range(200):
                await stmt.fetchrow(point_id(i))
            t = Timer()
            check = 0
            for i in range(n):
                row = await stmt.fetchrow(point_id(i))
                check += row[0]
            t.stop().report("asyncpg", workload, n, check)
        elif workload == "fetch":
            stmt = await conn.prepare(FETCH_SQL)
            await stmt.fetch(1000)
            t = Timer()
            for _ in range(reps):
                rows = await stmt.fetch(n)
            t.stop()
            check = sum(row_check(r[0], r[1], r[2], r[3][0], r[3][1], r[4]) for r in rows)
            t.report("asyncpg", workload, n * reps, check)
        elif workload == "stream":
            # A cursor (it needs a transaction), 1,000 rows a fetch instead of the default 50.
            stmt = await conn.prepare(FETCH_SQL)
            t = Timer()
            check = 0
            for _ in range(reps):
                async with conn.transaction():
                    async for r in stmt.cursor(n, prefetch=1000):
                        check += row_check(r[0], r[1], r[2], r[3][0], r[3][1], r[4])
            t.stop().report("asyncpg", workload, n * reps, check)
        elif workload in ("insert-batch", "insert-copy"):
            rows = [gen_row(i) for i in range(1, n + 1)]
            await conn.execute("TRUNCATE ins")
            t = Timer()
            async with conn.transaction():
                if workload == "insert-batch":
                    await conn.executemany(INSERT_SQL, rows)
                else:
                    await conn.copy_records_to_table("ins", records=rows, columns=COLUMNS)
            t.stop()
            count, total = await conn.fetchrow("SELECT count(*), coalesce(sum(id), 0) FROM ins")
            variant = "asyncpg-executemany" if workload == "insert-batch" else "asyncpg-copy"
            t.report(variant, "insert", n, count * 1000000007 + total)
        else:
            raise SystemExit(f"asyncpg: no {workload} workload (asyncpg has no explicit pipeline)")
    finally:
        await conn.close()


asyncio.run(main())
