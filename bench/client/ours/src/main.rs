//! Our contender of the client benchmark: the blocking client, one workload per run, its
//! settings from `TARVEL_BENCH_CONN` (a libpq `key=value` string the driver writes), one JSON
//! line with the timed section's wall and CPU time and the allocations in it, counted by a
//! global allocator.
//!
//! The enum and the composite are derived, so both travel in binary as every other value.

// The derived code names the runtime `tarvel_types`; with `tarvel` as the one dependency it is
// named once here.
extern crate tarvel as tarvel_types;

use bench_client_common::{
    args, gen_row, point_id, row_check, CountingAlloc, Timer, FETCH_SQL, INSERT_SQL, POINT_SQL,
};
use tarvel::{Client, FromSql, ToSql};

#[global_allocator]
static ALLOC: CountingAlloc = CountingAlloc;

type Result<T> = std::result::Result<T, Box<dyn std::error::Error>>;

#[derive(Debug, Clone, Copy, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    Sad,
    Ok,
}

impl Mood {
    const ALL: [Mood; 3] = [Mood::Happy, Mood::Sad, Mood::Ok];

    fn index(self) -> usize {
        self as usize
    }
}

#[derive(Debug, ToSql, FromSql)]
#[tarvel(name = "pair")]
struct Pair {
    x: i32,
    label: String,
}

struct Row5 {
    id: i32,
    t: String,
    m: Mood,
    c: Pair,
    arr: Vec<i32>,
}

fn gen(i: usize) -> Row5 {
    let (id, t, m, (x, label), arr) = gen_row(i);
    Row5 {
        id,
        t,
        m: Mood::ALL[m],
        c: Pair { x, label },
        arr,
    }
}

/// The rows to insert, an empty target table and the prepared insert.
#[allow(dead_code)]
fn insert_setup(client: &mut Client, n: usize) -> Result<(Vec<Row5>, tarvel::Statement)> {
    let rows = (1..=n).map(gen).collect();
    client.execute("TRUNCATE ins", &[])?;
    Ok((rows, client.prepare(INSERT_SQL)?))
}

/// The rows in the target table and the sum of their ids, in one number.
#[allow(dead_code)]
fn insert_check(client: &mut Client) -> Result<i64> {
    let row = client.query_one("SELECT count(*), coalesce(sum(id), 0)::int8 FROM ins", &[])?;
    let (count, sum): (i64, i64) = (row.get(0)?, row.get(1)?);
    Ok(count * 1000000007 + sum)
}

fn main() -> Result<()> {
    let a = args();
    let conn = std::env::var("TARVEL_BENCH_CONN")?;
    let mut client = Client::connect(&conn)?;
    match a.workload.as_str() {
        "select" => {
            let stmt = client.prepare(POINT_SQL)?;
            let point = |client: &mut Client, i: usize| -> Result<i64> {
                let row = client.query_one(&stmt, &[&point_id(i)])?;
                let n: i32 = row.get(0)?;
                let name: String = row.get(1)?;
                Ok(n as i64 + name.is_empty() as i64)
            };
            for i in 0..200 {
                point(&mut client, i)?;
            }
            let t = Timer::start();
            let mut check = 0;
            for i in 0..a.n {
                check += point(&mut client, i)?;
            }
            t.stop().report("tarvel", &a.workload, a.n, check);
        }
        "fetch" => {
            let stmt = client.prepare(FETCH_SQL)?;
            let fetch = |client: &mut Client, limit: usize| -> Result<Vec<Row5>> {
                let rows = client.query(&stmt, &[&(limit as i64)])?;
                let mut out = Vec::with_capacity(rows.len());
                for r in &rows {
                    out.push(Row5 {
                        id: r.get(0)?,
                        t: r.get(1)?,
                        m: r.get(2)?,
                        c: r.get(3)?,
                        arr: r.get(4)?,
                    });
                }
                Ok(out)
            };
            fetch(&mut client, 1000)?;
            let t = Timer::start();
            let mut last = Vec::new();
            for _ in 0..a.reps {
                last = fetch(&mut client, a.n)?;
            }
            let m = t.stop();
            let check = last
                .iter()
                .map(|r| row_check(r.id, &r.t, r.m.index(), r.c.x, &r.c.label, &r.arr))
                .sum();
            m.report("tarvel", &a.workload, a.n * a.reps, check);
        }
        "fetch-iter" => {
            // The same rows through the streaming iterator: decoded as they arrive.
            let stmt = client.prepare(FETCH_SQL)?;
            let fetch = |client: &mut Client, limit: usize| -> Result<Vec<Row5>> {
                let mut out = Vec::with_capacity(limit);
                for r in client.query_iter(&stmt, &[&(limit as i64)])? {
                    let r = r?;
                    out.push(Row5 {
                        id: r.get(0)?,
                        t: r.get(1)?,
                        m: r.get(2)?,
                        c: r.get(3)?,
                        arr: r.get(4)?,
                    });
                }
                Ok(out)
            };
            fetch(&mut client, 1000)?;
            let t = Timer::start();
            let mut last = Vec::new();
            for _ in 0..a.reps {
                last = fetch(&mut client, a.n)?;
            }
            let m = t.stop();
            let check = last
                .iter()
                .map(|r| row_check(r.id, &r.t, r.m.index(), r.c.x, &r.c.label, &r.arr))
                .sum();
            m.report("tarvel-iter", "fetch", a.n * a.reps, check);
        }
        #[cfg(feature = "pipeline")]
        "insert-batch" => {
            let (rows, stmt) = insert_setup(&mut client, a.n)?;
            let t = Timer::start();
            client.batch_execute("BEGIN")?;
            // Prepared inserts, pipelined: 1,000 a write (and one Sync), so that the answers
            // to one write stay well under a socket buffer.
            for chunk in rows.chunks(1000) {
                let mut p = client.pipeline();
                for r in chunk {
                    p.push(&stmt, &[&r.id, &r.t, &r.m, &r.c, &r.arr])?;
                }
                for result in p.run()? {
                    result?;
                }
            }
            client.batch_execute("COMMIT")?;
            let m = t.stop();
            m.report("tarvel-pipeline", "insert", a.n, insert_check(&mut client)?);
        }
        #[cfg(feature = "copy")]
        "insert-copy" => {
            let (rows, _) = insert_setup(&mut client, a.n)?;
            let t = Timer::start();
            client.batch_execute("BEGIN")?;
            let mut w = client.copy_in("ins", &["id", "t", "m", "c", "arr"])?;
            for r in &rows {
                w.write_row(&[&r.id, &r.t, &r.m, &r.c, &r.arr])?;
            }
            w.finish()?;
            client.batch_execute("COMMIT")?;
            let m = t.stop();
            m.report("tarvel-copy", "insert", a.n, insert_check(&mut client)?);
        }
        #[cfg(feature = "pipeline")]
        "seq100" | "pipe100" => {
            let stmt = client.prepare(POINT_SQL)?;
            let pipelined = a.workload == "pipe100";
            let round = |client: &mut Client, r: usize| -> Result<i64> {
                let mut check = 0;
                if !pipelined {
                    for j in 0..100 {
                        let row = client.query_one(&stmt, &[&point_id(r * 100 + j)])?;
                        check += row.get::<_, i32>(0)? as i64;
                    }
                    return Ok(check);
                }
                let ids: Vec<i32> = (0..100).map(|j| point_id(r * 100 + j)).collect();
                let mut p = client.pipeline();
                for id in &ids {
                    p.push(&stmt, &[id])?;
                }
                for result in p.run()? {
                    for row in result?.rows() {
                        check += row.get::<_, i32>(0)? as i64;
                    }
                }
                Ok(check)
            };
            round(&mut client, 0)?;
            let t = Timer::start();
            let mut check = 0;
            for r in 0..a.n {
                check += round(&mut client, r)?;
            }
            t.stop().report("tarvel", &a.workload, a.n * 100, check);
        }
        w => {
            // Exit status 3 tells the driver that this build lacks the workload.
            eprintln!("tarvel: no workload {w} in this build");
            std::process::exit(3);
        }
    }
    Ok(())
}
