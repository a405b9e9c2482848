//! The sqlx 0.8 contender of the client benchmark (tokio current_thread): one workload per run,
//! connection settings from the PG* environment variables, one JSON line with the timed section's
//! wall and CPU time and its allocations.
//!
//! The enum and the composite are read and written through `Type`, `Decode` and `Encode`
//! implementations written by hand on sqlx's public record encoder and decoder (what sqlx's own
//! derive produces for them), so both travel in binary.

use bench_client_common::{
    args, gen_row, point_id, row_check, CountingAlloc, Timer, FETCH_SQL, MOODS, POINT_SQL,
};
use futures_util::TryStreamExt;
use sqlx::encode::IsNull;
use sqlx::error::BoxDynError;
use sqlx::postgres::types::{PgRecordDecoder, PgRecordEncoder};
use sqlx::postgres::{PgArgumentBuffer, PgConnectOptions, PgTypeInfo, PgValueRef, Postgres};
use sqlx::postgres::{PgPool, PgPoolOptions, PgRow};
use sqlx::{Connection, Decode, Encode, PgConnection, QueryBuilder, Row, Type};

#[global_allocator]
static ALLOC: CountingAlloc = CountingAlloc;

#[derive(Clone, Copy)]
struct Mood(usize);

impl Type<Postgres> for Mood {
    fn type_info() -> PgTypeInfo {
        PgTypeInfo::with_name("mood")
    }
}

impl<'r> Decode<'r, Postgres> for Mood {
    fn decode(value: PgValueRef<'r>) -> Result<Self> {
        let s = <&str as Decode<Postgres>>::decode(value)?;
        match MOODS.iter().position(|m| *m == s) {
            Some(i) => Ok(Mood(i)),
            None => Err(format!("unknown mood {s:?}").into()),
        }
    }
}

impl Encode<'_, Postgres> for Mood {
    fn encode_by_ref(&self, buf: &mut PgArgumentBuffer) -> Result<IsNull> {
        <&str as Encode<Postgres>>::encode(MOODS[self.0], buf)
    }
}

struct Pair {
    x: i32,
    label: String,
}

impl Type<Postgres> for Pair {
    fn type_info() -> PgTypeInfo {
        PgTypeInfo::with_name("pair")
    }
}

impl<'r> Decode<'r, Postgres> for Pair {
    fn decode(value: PgValueRef<'r>) -> Result<Self> {
        let mut d = PgRecordDecoder::new(value)?;
        let x = d.try_decode::<i32>()?;
        let label = d.try_decode::<String>()?;
        Ok(Pair { x, label })
    }
}

impl Encode<'_, Postgres> for Pair {
    fn encode_by_ref(&self, buf: &mut PgArgumentBuffer) -> Result<IsNull> {
        let mut e = PgRecordEncoder::new(buf);
        e.encode(self.x)?;
        e.encode(self.label.as_str())?;
        e.finish();
        Ok(IsNull::No)
    }
}

struct Row5 {
    id: i32,
    t: String,
    m: Mood,
    c: Pair,
    arr: Vec<i32>,
}

type Result<T> = std::result::Result<T, BoxDynError>;

async fn point(conn: &mut PgConnection, i: usize) -> Result<i64> {
    let row = sqlx::query(POINT_SQL)
        .bind(point_id(i))
        .fetch_one(&mut *conn)
        .await?;
    let n: i32 = row.try_get(0)?;
    let name: String = row.try_get(1)?;
    Ok(n as i64 + name.is_empty() as i64)
}

fn row5(r: &PgRow) -> Result<Row5> {
    Ok(Row5 {
        id: r.try_get(0)?,
        t: r.try_get(1)?,
        m: r.try_get(2)?,
        c: r.try_get(3)?,
        arr: r.try_get(4)?,
    })
}

/// A pool of 16 connections, all open and each with the point select prepared.
async fn pool16() -> Result<PgPool> {
    let pool = PgPoolOptions::new()
        .max_connections(16)
        .min_connections(16)
        .connect_with(PgConnectOptions::new())
        .await?;
    let mut held = Vec::new();
    for i in 0..16 {
        let mut c = pool.acquire().await?;
        point(&mut c, i).await?;
        held.push(c);
    }
    Ok(pool)
}

/// `tasks` tasks on the (one-thread) runtime, each running `each(task)` and summing.
async fn in_tasks<F, Fut>(tasks: usize, each: F) -> Result<i64>
where
    F: Fn(usize) -> Fut,
    Fut: std::future::Future<Output = Result<i64>> + Send + 'static,
{
    let mut set = tokio::task::JoinSet::new();
    for k in 0..tasks {
        set.spawn(each(k));
    }
    let mut check = 0;
    while let Some(r) = set.join_next().await {
        check += r??;
    }
    Ok(check)
}

async fn fetch(conn: &mut PgConnection, limit: usize) -> Result<Vec<Row5>> {
    let rows = sqlx::query(FETCH_SQL)
        .bind(limit as i64)
        .fetch_all(&mut *conn)
        .await?;
    rows.iter().map(row5).collect()
}

#[tokio::main(flavor = "current_thread")]
async fn main() -> Result<()> {
    let a = args();
    let mut conn = PgConnection::connect_with(&PgConnectOptions::new()).await?;
    match a.workload.as_str() {
        "select" => {
            for i in 0..200 {
                point(&mut conn, i).await?;
            }
            let t = Timer::start();
            let mut check = 0;
            for i in 0..a.n {
                check += point(&mut conn, i).await?;
            }
            t.stop().report("sqlx", &a.workload, a.n, check);
        }
        "fetch" => {
            fetch(&mut conn, 1000).await?;
            let t = Timer::start();
            let mut last = Vec::new();
            for _ in 0..a.reps {
                last = fetch(&mut conn, a.n).await?;
            }
            let m = t.stop();
            let check = last
                .iter()
                .map(|r| row_check(r.id, &r.t, r.m.0, r.c.x, &r.c.label, &r.arr))
                .sum();
            m.report("sqlx", &a.workload, a.n * a.reps, check);
        }
        "stream" => {
            // Rows as a stream: each decoded and dropped, none collected.
            let t = Timer::start();
            let mut check = 0;
            for _ in 0..a.reps {
                let mut rows = sqlx::query(FETCH_SQL).bind(a.n as i64).fetch(&mut conn);
                while let Some(r) = rows.try_next().await? {
                    let r = row5(&r)?;
                    check += row_check(r.id, &r.t, r.m.0, r.c.x, &r.c.label, &r.arr);
                }
            }
            t.stop().report("sqlx", &a.workload, a.n * a.reps, check);
        }
        "tasks16" => {
            // N point selects from 16 tasks through a pool of 16 connections.
            let pool = pool16().await?;
            let per = a.n / 16;
            let t = Timer::start();
            let check = in_tasks(16, |k| {
                let pool = pool.clone();
                async move {
                    let mut check = 0;
                    for i in 0..per {
                        let mut c = pool.acquire().await?;
                        check += point(&mut c, k * per + i).await?;
                    }
                    Ok(check)
                }
            })
            .await?;
            t.stop().report("sqlx-pool16", &a.workload, per * 16, check);
        }
        "pool" => {
            // N checkouts and returns from REPS tasks, on a pool of 16 connections.
            let pool = pool16().await?;
            let tasks = a.reps;
            let per = a.n / tasks;
            let t = Timer::start();
            in_tasks(tasks, |_| {
                let pool = pool.clone();
                async move {
                    for _ in 0..per {
                        let c = pool.acquire().await?;
                        drop(c);
                    }
                    Ok(0)
                }
            })
            .await?;
            t.stop()
                .report("sqlx-pool16", &format!("pool{tasks}"), per * tasks, 0);
        }
        "insert-batch" => {
            let rows: Vec<_> = (1..=a.n)
                .map(|i| {
                    let (id, t, m, (x, label), arr) = gen_row(i);
                    Row5 {
                        id,
                        t,
                        m: Mood(m),
                        c: Pair { x, label },
                        arr,
                    }
                })
                .collect();
            sqlx::query("TRUNCATE ins").execute(&mut conn).await?;
            let t = Timer::start();
            let mut tx = conn.begin().await?;
            // 10,000 rows of 5 parameters a statement: under the protocol's 65,535 parameters.
            for chunk in rows.chunks(10_000) {
                let mut qb: QueryBuilder<Postgres> =
                    QueryBuilder::new("INSERT INTO ins (id, t, m, c, arr) ");
                qb.push_values(chunk, |mut b, r| {
                    b.push_bind(r.id)
                        .push_bind(r.t.as_str())
                        .push_bind(r.m)
                        .push_bind(&r.c)
                        .push_bind(r.arr.as_slice());
                });
                qb.build().execute(&mut *tx).await?;
            }
            tx.commit().await?;
            let m = t.stop();
            let (count, sum): (i64, i64) =
                sqlx::query_as("SELECT count(*), coalesce(sum(id), 0)::int8 FROM ins")
                    .fetch_one(&mut conn)
                    .await?;
            m.report("sqlx-push_values", "insert", a.n, count * 1000000007 + sum);
        }
        w => return Err(format!("sqlx: no {w} workload (sqlx has no pipeline)").into()),
    }
    conn.close().await?;
    Ok(())
}
