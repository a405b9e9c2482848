//! The async client against the faults found in the blocking one: the session's encoding,
//! commits of failed transactions and savepoints, a statement of another connection, TCP
//! keepalives, panics inside a request (a parameter's `to_sql`, the notice handler),
//! commit-time errors in a pipeline, batches ended by the server or the timeout, limits too
//! long to reach, cancels of the caller's own, statements the session deallocated, COPY TO
//! STDOUT in a pipeline, pipelines and COPYs past the query timeout. After each, the connection either answers the next query with its
//! own answer or reports itself closed.

mod common;

use common::tokio::{client, run};
use common::Panics;

use std::future::Future;
use std::time::Duration;

use tarvel::tokio::Client;
use tarvel::{Error, SqlState, TransactionStatus};

/// Whether `f`, run in a task of its own, panicked.
async fn catch_panic<F>(f: F) -> bool
where
    F: Future + Send + 'static,
    F::Output: Send,
{
    tokio::spawn(f).await.is_err_and(|e| e.is_panic())
}

/// The next query gets its own answer, or the client says it is closed.
async fn own_answer_or_closed(c: &Client, n: i32) -> bool {
    let answer = tokio::time::timeout(
        Duration::from_secs(10),
        c.query_one("SELECT $1::int4 + 1000", &[&n]),
    )
    .await
    .expect("an answer, not a hang");
    match answer {
        Ok(row) => {
            assert_eq!(row.get::<_, i32>(0).unwrap(), n + 1000);
            true
        }
        Err(e) => {
            assert!(c.is_closed(), "an error on an open connection: {e}");
            false
        }
    }
}

#[test]
fn text_travels_as_utf8_whatever_the_database_encoding() {
    run(async {
        let Some(c) = client("tokio_encoding").await else {
            return;
        };
        c.batch_execute("DROP DATABASE IF EXISTS tokio_latin1")
            .await
            .unwrap();
        c.batch_execute(
            "CREATE DATABASE tokio_latin1 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' \
             TEMPLATE template0",
        )
        .await
        .unwrap();
        // A database in LATIN1: its sessions' client_encoding defaults to LATIN1, unless
        // the client says what it speaks.
        let latin = Client::connect("dbname=tokio_latin1").await.unwrap();
        assert_eq!(latin.parameter("client_encoding").as_deref(), Some("UTF8"));
        let row = latin
            .query_one("SELECT length($1::text)::int4, chr(233)", &[&"é"])
            .await
            .unwrap();
        assert_eq!(row.get::<_, i32>(0).unwrap(), 1);
        assert_eq!(row.get::<_, String>(1).unwrap(), "é");
        latin.close().await.unwrap();

        // Changed during the session, the encoding would garble every text both ways: the
        // connection refuses to go on rather than corrupt data.
        let err = c
            .batch_execute("SET client_encoding = 'LATIN1'")
            .await
            .unwrap_err();
        assert!(err.to_string().contains("client_encoding"), "{err}");
        assert!(c.is_closed());
        let c = Client::connect("").await.unwrap();
        c.batch_execute("DROP DATABASE tokio_latin1").await.unwrap();
    });
}

#[test]
fn committing_a_failed_transaction_or_savepoint_rolls_it_back_and_is_an_error() {
    run(async {
        let Some(mut c) = client("tokio_commit_failed").await else {
            return;
        };
        c.batch_execute("CREATE TABLE t (id int4 PRIMARY KEY)")
            .await
            .unwrap();
        // The whole transaction: the server answers its COMMIT with ROLLBACK and no error,
        // and the caller must learn that nothing was committed.
        let tx = c.transaction().await.unwrap();
        tx.execute("INSERT INTO t VALUES (1)", &[]).await.unwrap();
        assert!(tx.execute("INSERT INTO t VALUES (1)", &[]).await.is_err());
        assert_eq!(tx.transaction_status(), TransactionStatus::Failed);
        let err = tx.commit().await.unwrap_err();
        assert_eq!(
            err.code(),
            Some(&SqlState::IN_FAILED_SQL_TRANSACTION),
            "{err}"
        );
        assert!(err.to_string().contains("rolled back"), "{err}");
        assert_eq!(c.ping().await.unwrap(), TransactionStatus::Idle);
        let n: i64 = c
            .query_one("SELECT count(*) FROM t", &[])
            .await
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(n, 0);

        // The same when the failed statement's future was dropped before its answer came:
        // the status the client knows is stale, the COMMIT's own answer is not. (Prepared
        // first, the statement is sent at its future's first poll.)
        let late = c
            .prepare("INSERT INTO t SELECT 1 FROM pg_sleep(0.3)")
            .await
            .unwrap();
        let tx = c.transaction().await.unwrap();
        tx.execute("INSERT INTO t VALUES (1)", &[]).await.unwrap();
        let failing = tx.execute(&late, &[]);
        assert!(tokio::time::timeout(Duration::from_millis(50), failing)
            .await
            .is_err());
        assert_eq!(tx.transaction_status(), TransactionStatus::InTransaction);
        let err = tx.commit().await.unwrap_err();
        assert!(err.to_string().contains("rolled back"), "{err}");
        assert_eq!(c.ping().await.unwrap(), TransactionStatus::Idle);

        // A savepoint: rolled back to, and the outer transaction goes on.
        let mut tx = c.transaction().await.unwrap();
        tx.execute("INSERT INTO t VALUES (1)", &[]).await.unwrap();
        for stale in [false, true] {
            let sp = tx.transaction().await.unwrap();
            sp.execute("INSERT INTO t VALUES (2)", &[]).await.unwrap();
            if stale {
                let failing = sp.execute(&late, &[]);
                assert!(tokio::time::timeout(Duration::from_millis(50), failing)
                    .await
                    .is_err());
            } else {
                assert!(sp.execute("INSERT INTO t VALUES (1)", &[]).await.is_err());
            }
            let err = sp.commit().await.unwrap_err();
            assert!(
                err.to_string().contains("rolled back"),
                "stale={stale}: {err}"
            );
            assert_eq!(
                tx.ping().await.unwrap(),
                TransactionStatus::InTransaction,
                "stale={stale}"
            );
        }
        tx.execute("INSERT INTO t VALUES (3)", &[]).await.unwrap();
        tx.commit().await.unwrap();
        let ids: Vec<i32> = c
            .query("SELECT id FROM t ORDER BY id", &[])
            .await
            .unwrap()
            .iter()
            .map(|r| r.get(0).unwrap())
            .collect();
        assert_eq!(ids, [1, 3]);
    });
}

#[test]
fn a_statement_prepared_on_another_connection_is_refused() {
    run(async {
        let Some(c1) = client("tokio_foreign_statement").await else {
            return;
        };
        let c2 = Client::connect("").await.unwrap();
        // Both connections name their first statement alike.
        let plus = c1.prepare("SELECT $1::int4 + 1").await.unwrap();
        let times = c2.prepare("SELECT $1::int4 * 100").await.unwrap();
        let got: i32 = c2
            .query_one(&times, &[&5i32])
            .await
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(got, 500);
        // On c2 the name of `plus` is another statement: running it there must not give 500.
        let err = c2.query_one(&plus, &[&5i32]).await.unwrap_err();
        assert!(err.to_string().contains("another connection"), "{err}");
        let mut p = c2.pipeline();
        let err = p.push(&plus, &[&5i32]).await.unwrap_err();
        assert!(err.to_string().contains("another connection"), "{err}");
        drop(p);
        // A statement of the blocking client is another connection's too.
        let blocking = tokio::task::spawn_blocking(|| {
            let mut b = tarvel::Client::connect("").unwrap();
            let s = b.prepare("SELECT $1::int4 - 1").unwrap();
            (b, s)
        })
        .await
        .unwrap();
        let err = c2.query_one(&blocking.1, &[&5i32]).await.unwrap_err();
        assert!(err.to_string().contains("another connection"), "{err}");
        tokio::task::spawn_blocking(move || drop(blocking))
            .await
            .unwrap();
        // Both connections go on.
        let got: i32 = c1.query_one(&plus, &[&5i32]).await.unwrap().get(0).unwrap();
        assert_eq!(got, 6);
        assert!(own_answer_or_closed(&c2, 3).await);
        assert!(!c2.is_closed());
    });
}

/// The inodes of this process's sockets.
fn own_sockets() -> std::collections::HashSet<String> {
    std::fs::read_dir("/proc/self/fd")
        .unwrap()
        .filter_map(|e| std::fs::read_link(e.ok()?.path()).ok())
        .filter_map(|link| {
            let link = link.to_string_lossy().into_owned();
            Some(link.strip_prefix("socket:[")?.strip_suffix(']')?.to_owned())
        })
        .collect()
}

#[test]
fn tcp_connections_keep_alive() {
    run(async {
        if !common::server() || !std::path::Path::new("/proc/self/net/tcp").exists() {
            return;
        }
        let var = |n: &str| std::env::var(n).unwrap();
        let port: u16 = var("TARVEL_PG_TCP_PORT").parse().unwrap();
        let c = Client::connect(&format!(
            "host={} port={port} user={} password={} sslmode=disable dbname=postgres",
            var("TARVEL_PG_TCP_HOST"),
            var("TARVEL_PG_SCRAM_USER"),
            var("TARVEL_PG_SCRAM_PASSWORD"),
        ))
        .await
        .unwrap();
        c.batch_execute("SELECT 1").await.unwrap();
        let ours = own_sockets();
        let table = std::fs::read_to_string("/proc/self/net/tcp").unwrap();
        let remote = format!(":{port:04X}");
        // Columns: sl local rem st queues tr:when retrnsmt uid timeout inode ...
        let timers: Vec<String> = table
            .lines()
            .skip(1)
            .map(|l| l.split_whitespace().collect::<Vec<_>>())
            .filter(|f| f.len() > 9 && f[2].ends_with(&remote) && ours.contains(f[9]))
            .map(|f| f[5].split(':').next().unwrap().to_owned())
            .collect();
        // Timer 2 on an established socket: the keepalive timer.
        assert_eq!(timers, ["02"], "the connection's timers");
    });
}

#[test]
fn limits_too_long_to_reach_mean_no_limit() {
    run(async {
        let Some(c) = client("tokio_long_limits").await else {
            return;
        };
        // What a caller may write for "wait as long as it takes".
        c.set_query_timeout(Some(Duration::MAX));
        assert!(own_answer_or_closed(&c, 1).await);
        c.batch_execute("SELECT 1").await.unwrap();
        let got = c.timeout(Duration::MAX, c.execute("SELECT 1", &[])).await;
        assert_eq!(got.unwrap(), 1);
        c.set_query_timeout(None);
        assert!(Client::connect("connect_timeout=99999999999999999")
            .await
            .is_ok());
    });
}

#[test]
fn a_cancel_after_timeouts_were_turned_off_is_the_servers_error() {
    run(async {
        let Some(c) = client("tokio_stale_timeout").await else {
            return;
        };
        c.set_query_timeout(Some(Duration::from_millis(100)));
        assert!(matches!(
            c.execute("SELECT pg_sleep(20)", &[]).await,
            Err(Error::Timeout(_))
        ));
        c.set_query_timeout(None);
        // A cancel of the caller's own, with no limit in force: not a timeout.
        let token = c.cancel_token().unwrap();
        let canceller = tokio::spawn(async move {
            tokio::time::sleep(Duration::from_millis(200)).await;
            token.cancel().await
        });
        let err = c.execute("SELECT pg_sleep(20)", &[]).await.unwrap_err();
        canceller.await.unwrap().unwrap();
        assert_eq!(err.code(), Some(&SqlState::QUERY_CANCELED), "{err:?}");
    });
}

#[test]
fn a_panicking_parameter_sends_nothing_and_the_guard_rolls_back() {
    run(async {
        let Some(c) = client("tokio_param_panic").await else {
            return;
        };
        c.batch_execute("CREATE TABLE t (id int4)").await.unwrap();
        let c = std::sync::Arc::new(tokio::sync::Mutex::new(c));
        for unnamed in [false, true] {
            c.lock().await.set_unnamed_statements_only(unnamed);
            let held = c.clone();
            let panicked = catch_panic(async move {
                let mut c = held.lock().await;
                let tx = c.transaction().await.unwrap();
                tx.execute("INSERT INTO t VALUES (1)", &[]).await.unwrap();
                // The guard is dropped while this unwinds: it rolls back.
                let _ = tx.execute("INSERT INTO t VALUES ($1)", &[&Panics]).await;
            })
            .await;
            assert!(panicked);
            // A statement dropped now is closed with the next request: the panicking one
            // below, whose Close must not be lost with it.
            if !unnamed {
                let c = c.lock().await;
                drop(c.prepare("SELECT 42").await.unwrap());
            }
            let held = c.clone();
            let panicked = catch_panic(async move {
                let c = held.lock().await;
                let mut p = c.pipeline();
                p.push("INSERT INTO t VALUES ($1)", &[&1i32]).await.unwrap();
                p.push("INSERT INTO t VALUES ($1)", &[&Panics])
                    .await
                    .unwrap();
                let _ = p.run().await;
            })
            .await;
            assert!(panicked);
            let c = c.lock().await;
            assert!(!c.is_closed(), "unnamed={unnamed}");
            assert!(own_answer_or_closed(&c, 1).await, "unnamed={unnamed}");
            assert_eq!(c.ping().await.unwrap(), TransactionStatus::Idle);
            let n: i64 = c
                .query_one("SELECT count(*) FROM t", &[])
                .await
                .unwrap()
                .get(0)
                .unwrap();
            assert_eq!(n, 0, "unnamed={unnamed}");
            let left: i64 = c
                .query_one(
                    "SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT 42'",
                    &[],
                )
                .await
                .unwrap()
                .get(0)
                .unwrap();
            assert_eq!(left, 0, "the dropped statement was closed");
        }
    });
}

#[test]
fn a_panicking_notice_handler_never_hangs_nor_hands_a_later_query_an_earlier_answer() {
    run(async {
        let Some(c) = client("tokio_notice_panic").await else {
            return;
        };
        c.set_notice_handler(|notice| {
            if notice.message() == "boom" {
                panic!("the notice handler panicked");
            }
        });
        let batch = c.batch_execute(
            "DO $$ BEGIN RAISE NOTICE 'boom'; RAISE EXCEPTION 'the earlier statement'; END $$",
        );
        let _ = tokio::time::timeout(Duration::from_secs(10), batch)
            .await
            .expect("an answer, not a hang");
        for n in 0..3 {
            let answer = tokio::time::timeout(
                Duration::from_secs(10),
                c.query_one("SELECT $1::int4 + 1000", &[&n]),
            )
            .await
            .expect("an answer, not a hang");
            if let Err(e) = answer {
                assert!(
                    !e.to_string().contains("the earlier statement"),
                    "query {n} got the earlier statement's answer: {e}"
                );
            }
            if !own_answer_or_closed(&c, n).await {
                break;
            }
        }
    });
}

#[test]
fn a_pipeline_whose_commit_fails_at_its_sync_reports_it() {
    run(async {
        let Some(c) = client("tokio_pipeline_commit").await else {
            return;
        };
        c.batch_execute(
            "CREATE TABLE t (id int4 UNIQUE DEFERRABLE INITIALLY DEFERRED); \
             INSERT INTO t VALUES (1)",
        )
        .await
        .unwrap();
        let mut p = c.pipeline();
        p.push("INSERT INTO t VALUES ($1)", &[&2i32]).await.unwrap();
        // Deferred: the duplicate fails only at the implicit commit of the Sync.
        p.push("INSERT INTO t VALUES ($1)", &[&1i32]).await.unwrap();
        p.sync();
        p.push("SELECT count(*)::int4 FROM t", &[]).await.unwrap();
        let results = p.run().await.expect("the pipeline's answers");
        assert_eq!(results.len(), 3);
        assert!(
            results[..2]
                .iter()
                .any(|r| matches!(r, Err(e) if e.code() == Some(&SqlState::UNIQUE_VIOLATION))),
            "{results:?}"
        );
        let count: i32 = results[2].as_ref().unwrap().rows()[0].get(0).unwrap();
        assert_eq!(count, 1);
        assert!(own_answer_or_closed(&c, 7).await);
        assert!(!c.is_closed());
    });
}

#[test]
fn batches_ended_by_the_server_or_the_timeout_report_why() {
    run(async {
        let Some(c) = client("tokio_batch_errors").await else {
            return;
        };
        c.set_query_timeout(Some(Duration::from_millis(200)));
        let err = c.batch_execute("SELECT pg_sleep(20)").await.unwrap_err();
        assert!(matches!(err, Error::Timeout(_)), "{err:?}");
        assert!(own_answer_or_closed(&c, 1).await);
        assert!(!c.is_closed());
        c.set_query_timeout(None);
        let err = c
            .batch_execute("SELECT pg_terminate_backend(pg_backend_pid())")
            .await
            .unwrap_err();
        assert_eq!(err.code(), Some(&SqlState::ADMIN_SHUTDOWN), "{err:?}");
        assert!(c.is_closed());
    });
}

#[test]
fn pipelines_and_copies_are_under_the_query_timeout() {
    run(async {
        let Some(c) = client("tokio_copy_timeout").await else {
            return;
        };
        // A table whose rows the server takes slowly, so that a COPY's end waits.
        c.batch_execute(
            "CREATE TABLE slow_in (x int4);
             CREATE FUNCTION slow_in_row() RETURNS trigger LANGUAGE plpgsql
               AS $$ BEGIN PERFORM pg_sleep(20); RETURN NEW; END $$;
             CREATE TRIGGER slow_in_row BEFORE INSERT ON slow_in
               FOR EACH ROW EXECUTE FUNCTION slow_in_row();",
        )
        .await
        .unwrap();
        c.set_query_timeout(Some(Duration::from_millis(200)));

        let mut p = c.pipeline();
        p.push("SELECT 1", &[]).await.unwrap();
        p.push("SELECT pg_sleep(20)", &[]).await.unwrap();
        let results = p.run().await.unwrap();
        assert!(matches!(results[1], Err(Error::Timeout(_))), "{results:?}");
        assert!(own_answer_or_closed(&c, 1).await);

        let read = async {
            let mut out = c
                .copy_out("SELECT x FROM generate_series(1, 2) x, pg_sleep(20) s")
                .await?;
            while out.next_row().await?.is_some() {}
            Ok::<_, Error>(())
        };
        let err = read.await.unwrap_err();
        assert!(matches!(err, Error::Timeout(_)), "{err:?}");
        assert!(own_answer_or_closed(&c, 2).await);

        let mut copy = c.copy_in("slow_in", &["x"]).await.unwrap();
        copy.write_row(&[&1i32]).await.unwrap();
        let err = copy.finish().await.unwrap_err();
        assert!(matches!(err, Error::Timeout(_)), "{err:?}");
        assert!(own_answer_or_closed(&c, 3).await);
        c.set_query_timeout(None);
        let landed: i64 = c
            .query_one("SELECT count(*) FROM slow_in", &[])
            .await
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(landed, 0);
        assert!(!c.is_closed());
    });
}

#[test]
fn a_copy_whose_rows_wait_for_a_lock_times_out_while_writing_them() {
    run(async {
        let Some(c) = client("tokio_copy_lock").await else {
            return;
        };
        c.batch_execute("CREATE TABLE u (id int4 PRIMARY KEY, pad text)")
            .await
            .unwrap();
        // Another session holds the key the COPY's first row needs: the server waits for
        // it and stops reading, and the rows fill the socket until the limit passes.
        let other = Client::connect("").await.unwrap();
        other
            .batch_execute("BEGIN; INSERT INTO tokio_copy_lock.u VALUES (1, '')")
            .await
            .unwrap();
        c.set_query_timeout(Some(Duration::from_millis(300)));
        let pad = "x".repeat(64 << 10);
        let mut copy = c.copy_in("u", &["id", "pad"]).await.unwrap();
        let mut failed = None;
        for i in 1..4000i32 {
            if let Err(e) = copy.write_row(&[&i, &pad]).await {
                failed = Some(e);
                break;
            }
        }
        let e = failed.expect("a write past the limit");
        assert!(matches!(e, Error::Timeout(_)), "{e:?}");
        assert!(copy.finish().await.is_err(), "the COPY cannot go on");
        assert!(own_answer_or_closed(&c, 6).await);
        assert!(!c.is_closed());
        other.batch_execute("ROLLBACK").await.unwrap();
        c.set_query_timeout(None);
        let landed: i64 = c
            .query_one("SELECT count(*) FROM u", &[])
            .await
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(landed, 0);
    });
}

#[test]
fn a_pipeline_past_the_query_timeout_keeps_the_answers_of_its_other_groups() {
    run(async {
        let Some(c) = client("tokio_pipeline_timeout").await else {
            return;
        };
        c.batch_execute("CREATE TABLE t (id int4)").await.unwrap();
        c.set_query_timeout(Some(Duration::from_millis(300)));
        // As the blocking client's: the statement cancelled for the timeout fails with
        // it; the groups before it (committed) and after it (run) keep their answers.
        let mut p = c.pipeline();
        p.push("INSERT INTO t VALUES (1)", &[]).await.unwrap();
        p.sync();
        p.push("SELECT pg_sleep(20)::text::int4", &[])
            .await
            .unwrap();
        p.sync();
        p.push("SELECT 3", &[]).await.unwrap();
        let started = std::time::Instant::now();
        let results = p.run().await.expect("the answers of the groups");
        assert!(started.elapsed() < Duration::from_secs(10));
        assert!(matches!(results[1], Err(Error::Timeout(_))), "{results:?}");
        assert_eq!(results[0].as_ref().unwrap().rows_affected(), 1);
        let three: i32 = results[2].as_ref().unwrap().rows()[0].get(0).unwrap();
        assert_eq!(three, 3);
        assert!(own_answer_or_closed(&c, 4).await);
        assert!(!c.is_closed());

        // Past the limit while the pipeline is still being written (the server runs its
        // first statement and reads no further): the rest goes on being written during the
        // cancel, so that the server reaches the Sync.
        let big = "x".repeat(1 << 20);
        let mut p = c.pipeline();
        p.push("SELECT pg_sleep(20)::text::int4", &[])
            .await
            .unwrap();
        for _ in 0..48 {
            p.push("SELECT length($1::text)", &[&big]).await.unwrap();
        }
        p.sync();
        p.push("SELECT 3", &[]).await.unwrap();
        let started = std::time::Instant::now();
        let results = p.run().await.expect("the answers of the groups");
        assert!(started.elapsed() < Duration::from_secs(10));
        assert!(
            matches!(results[0], Err(Error::Timeout(_))),
            "{:?}",
            results[0]
        );
        assert!(results[1..49]
            .iter()
            .all(|r| matches!(r, Err(Error::Skipped))));
        let three: i32 = results[49].as_ref().unwrap().rows()[0].get(0).unwrap();
        assert_eq!(three, 3);
        assert!(own_answer_or_closed(&c, 5).await);
        assert!(!c.is_closed());
    });
}

#[test]
fn cached_statements_deallocated_by_the_session_are_prepared_again() {
    run(async {
        let Some(c) = client("tokio_deallocate").await else {
            return;
        };
        let sql = "SELECT $1::int4 + 1";
        let got: i32 = c.query_one(sql, &[&1i32]).await.unwrap().get(0).unwrap();
        assert_eq!(got, 2);
        // `DISCARD ALL` (a pooler's reset query) and `DEALLOCATE ALL` drop the session's
        // prepared statements behind the cache's back.
        for reset in ["DEALLOCATE ALL", "DISCARD ALL"] {
            c.batch_execute(reset).await.unwrap();
            let row = c.query_one(sql, &[&2i32]).await;
            assert_eq!(row.unwrap().get::<_, i32>(0).unwrap(), 3, "after {reset}");
            let mut p = c.pipeline();
            p.push(sql, &[&3i32]).await.unwrap();
            let results = p.run().await.unwrap();
            let got: i32 = results[0].as_ref().unwrap().rows()[0].get(0).unwrap();
            assert_eq!(got, 4, "after {reset}");
        }
    });
}

#[test]
fn a_copy_to_stdout_in_a_pipeline_drops_its_data_as_a_query_does() {
    run(async {
        let Some(c) = client("tokio_pipeline_copy_out").await else {
            return;
        };
        c.batch_execute("CREATE TABLE t (id int4); INSERT INTO t VALUES (1), (2)")
            .await
            .unwrap();
        assert_eq!(c.execute("COPY t TO STDOUT", &[]).await.unwrap(), 2);
        let mut p = c.pipeline();
        p.push("COPY t TO STDOUT", &[]).await.unwrap();
        p.push("SELECT count(*)::int4 FROM t", &[]).await.unwrap();
        let results = p.run().await.expect("the pipeline's answers");
        assert_eq!(results[0].as_ref().unwrap().rows_affected(), 2);
        let count: i32 = results[1].as_ref().unwrap().rows()[0].get(0).unwrap();
        assert_eq!(count, 2);
        assert!(own_answer_or_closed(&c, 3).await);
        assert!(!c.is_closed());
    });
}

#[test]
fn a_copy_from_stdin_in_a_pipeline_is_refused_and_the_pipeline_goes_on() {
    run(async {
        let Some(c) = client("tokio_pipeline_copy_in").await else {
            return;
        };
        c.batch_execute("CREATE TABLE t (id int4)").await.unwrap();
        let mut p = c.pipeline();
        p.push("SELECT 1", &[]).await.unwrap();
        for sql in [
            "COPY t FROM STDIN",
            "-- load\n/* rows */ copy t (id) from stdin",
            // A carriage return ends a line comment too, for the server.
            "-- load\rCOPY t FROM STDIN",
            // Empty statements before it are nothing to the server.
            " ; ;COPY t FROM STDIN",
        ] {
            let e = p.push(sql, &[]).await.unwrap_err();
            assert!(e.to_string().contains("copy_in"), "{sql:?}: {e}");
        }
        p.push("SELECT 2", &[]).await.unwrap();
        let results = p.run().await.expect("the pipeline's answers");
        let got: Vec<i32> = results
            .iter()
            .map(|r| r.as_ref().unwrap().rows()[0].get(0).unwrap())
            .collect();
        assert_eq!(got, [1, 2]);
        assert!(own_answer_or_closed(&c, 3).await);
        assert!(!c.is_closed());
    });
}

/// A fake server that completes startup, then reads nothing more on that connection
/// (taking cancel requests as they come), holding it open for 20 seconds.
async fn server_that_stops_reading() -> u16 {
    use tokio::io::{AsyncReadExt, AsyncWriteExt};
    let listener = tokio::net::TcpListener::bind("127.0.0.1:0").await.unwrap();
    let port = listener.local_addr().unwrap().port();
    tokio::spawn(async move {
        while let Ok((mut s, _)) = listener.accept().await {
            tokio::spawn(async move {
                let mut len = [0u8; 4];
                if s.read_exact(&mut len).await.is_err() {
                    return;
                }
                let mut body = vec![0u8; (u32::from_be_bytes(len) as usize).saturating_sub(4)];
                if s.read_exact(&mut body).await.is_err() || body.get(..4) != Some(&[0, 3, 0, 0]) {
                    return; // a cancel request: taken, and the connection closed
                }
                let hello = [
                    &b"R\0\0\0\x08\0\0\0\0"[..],
                    b"K\0\0\0\x0c\0\0\0\x07\x01\x02\x03\x04",
                    b"Z\0\0\0\x05I",
                ]
                .concat();
                s.write_all(&hello).await.unwrap();
                tokio::time::sleep(Duration::from_secs(20)).await;
            });
        }
    });
    port
}

#[test]
fn a_server_that_stops_reading_mid_request_times_out() {
    run(async {
        let port = server_that_stops_reading().await;
        let c = Client::connect(&format!(
            "host=127.0.0.1 port={port} user=fake sslmode=disable passfile=/nonexistent"
        ))
        .await
        .unwrap();
        c.set_query_timeout(Some(Duration::from_millis(300)));
        // Far more than the socket buffers hold, in one request.
        let sql = format!("SELECT '{}'", "x".repeat(64 << 20));
        let started = std::time::Instant::now();
        let err = c.batch_execute(&sql).await.unwrap_err();
        assert!(matches!(err, Error::Timeout(_)), "{err:?}");
        assert!(
            started.elapsed() < Duration::from_secs(15),
            "{:?}",
            started.elapsed()
        );
        assert!(c.is_closed());
        let e = tokio::time::timeout(Duration::from_secs(5), c.query_one("SELECT 1", &[]))
            .await
            .expect("a closed connection answers at once")
            .unwrap_err();
        assert!(e.is_closed(), "{e}");
    });
}
