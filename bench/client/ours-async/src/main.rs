//! Our async contender of the client benchmark: `tarvel::tokio::Client` on a current-thread
//! runtime (as sqlx's contender), one workload per run, its settings from `TARVEL_BENCH_CONN`,
//! one JSON line with the timed section's wall and CPU time and allocations.
//!
//! - `select N`: sequential prepared point selects on one connection;
//! - `tasks16 N`: N point selects from 16 tasks sharing one connection, pipelined;
//! - `tasks16-serial N`: the same statements one at a time on one connection;
//! - `stream N REPS`: the five-column rows as a stream, each decoded and dropped;
//! - `pool N TASKS`: N checkouts and returns from TASKS tasks on a deadpool of 16 of ours.

use std::sync::Arc;

use bench_client_common::{args, point_id, row_check, CountingAlloc, Timer, FETCH_SQL, POINT_SQL};
use tarvel::pool::deadpool::{Manager, Pool};
use tarvel::tokio::Client;
use tarvel::{FromSql, ToSql};

#[global_allocator]
static ALLOC: CountingAlloc = CountingAlloc;

type Result<T> = std::result::Result<T, Box<dyn std::error::Error + Send + Sync>>;

#[derive(Debug, Clone, Copy, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    Sad,
    Ok,
}

#[derive(Debug, ToSql, FromSql)]
#[tarvel(name = "pair")]
struct Pair {
    x: i32,
    label: String,
}

async fn point(client: &Client, statement: &tarvel::Statement, i: usize) -> Result<i64> {
    let row = client.query_one(statement, &[&point_id(i)]).await?;
    let n: i32 = row.get(0)?;
    let name: String = row.get(1)?;
    Ok(n as i64 + name.is_empty() as i64)
}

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

async fn run() -> Result<()> {
    let a = args();
    let conn = std::env::var("TARVEL_BENCH_CONN")?;
    match a.workload.as_str() {
        "select" | "tasks16-serial" => {
            let client = Client::connect(&conn).await?;
            let statement = client.prepare(POINT_SQL).await?;
            for i in 0..200 {
                point(&client, &statement, i).await?;
            }
            let t = Timer::start();
            let mut check = 0;
            for i in 0..a.n {
                check += point(&client, &statement, i).await?;
            }
            t.stop().report("tarvel-async", &a.workload, a.n, check);
        }
        "tasks16" => {
            let client = Arc::new(Client::connect(&conn).await?);
            let statement = client.prepare(POINT_SQL).await?;
            for i in 0..200 {
                point(&client, &statement, i).await?;
            }
            let per = a.n / 16;
            let t = Timer::start();
            let check = in_tasks(16, |k| {
                let (client, statement) = (client.clone(), statement.clone());
                async move {
                    let mut check = 0;
                    for i in 0..per {
                        check += point(&client, &statement, k * per + i).await?;
                    }
                    Ok(check)
                }
            })
            .await?;
            t.stop()
                .report("tarvel-async-1conn", &a.workload, per * 16, check);
        }
        "stream" => {
            let client = Client::connect(&conn).await?;
            let statement = client.prepare(FETCH_SQL).await?;
            let t = Timer::start();
            let mut check = 0;
            for _ in 0..a.reps {
                let mut rows = client.query_iter(&statement, &[&(a.n as i64)]).await?;
                while let Some(r) = rows.next().await {
                    let r = r?;
                    let (id, text, mood, pair, arr): (i32, &str, Mood, Pair, Vec<i32>) =
                        (r.get(0)?, r.get(1)?, r.get(2)?, r.get(3)?, r.get(4)?);
                    check += row_check(id, text, mood as usize, pair.x, &pair.label, &arr);
                }
            }
            t.stop()
                .report("tarvel-async", &a.workload, a.n * a.reps, check);
        }
        "pool" => {
            let config = tarvel::config::Config::parse(&conn)?;
            let pool = Pool::builder(Manager::new(config)).max_size(16).build()?;
            let mut held = Vec::new();
            for _ in 0..16 {
                let c = pool.get().await?;
                c.query_one("SELECT 1", &[]).await?;
                held.push(c);
            }
            drop(held);
            let tasks = a.reps;
            let per = a.n / tasks;
            let t = Timer::start();
            in_tasks(tasks, |_| {
                let pool = pool.clone();
                async move {
                    for _ in 0..per {
                        let c = pool.get().await?;
                        drop(c);
                    }
                    Ok(0)
                }
            })
            .await?;
            t.stop().report(
                "tarvel-async-deadpool16",
                &format!("pool{tasks}"),
                per * tasks,
                0,
            );
        }
        w => {
            // Exit status 3 tells the driver that this build lacks the workload.
            eprintln!("tarvel-async: no workload {w} in this build");
            std::process::exit(3);
        }
    }
    Ok(())
}

fn main() -> Result<()> {
    tokio::runtime::Builder::new_current_thread()
        .enable_all()
        .build()?
        .block_on(run())
}
