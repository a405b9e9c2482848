//! The async client against the real server: queries and errors, many tasks pipelined on
//! one connection with errors among them, futures dropped at random points of queries and
//! transactions, a query left unpolled midway, transactions, notifications and the
//! connection's loss, timeouts.

mod common;

use common::tokio::{another, client, run};

use std::future::Future;
use std::pin::Pin;
use std::sync::Arc;
use std::task::{Context, Poll};
use std::time::Duration;

use tarvel::tokio::Client;
use tarvel::{Error, SqlState, TransactionStatus};

/// The connection is in step: a fresh query gets its own answer, and no transaction is open.
async fn in_step(c: &Client, n: i64) {
    let got: i64 = c
        .query_one("SELECT $1::int8 * 2", &[&n])
        .await
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(got, 2 * n);
    assert_eq!(c.ping().await.unwrap(), TransactionStatus::Idle);
}

/// A small deterministic generator (xorshift), so that a failing run can be run again.
struct Rng(u64);

impl Rng {
    fn below(&mut self, n: u64) -> u64 {
        self.0 ^= self.0 << 13;
        self.0 ^= self.0 >> 7;
        self.0 ^= self.0 << 17;
        self.0 % n
    }
}

/// Polls a future at most `polls` times, then drops it: a `select!` or a timeout that
/// gives up at that await point. `None` when it was dropped.
struct DropAfter<F> {
    inner: Option<Pin<Box<F>>>,
    polls: u64,
}

impl<F: Future> Future for DropAfter<F> {
    type Output = Option<F::Output>;

    fn poll(mut self: Pin<&mut Self>, cx: &mut Context<'_>) -> Poll<Self::Output> {
        let Some(inner) = self.inner.as_mut() else {
            return Poll::Ready(None);
        };
        if let Poll::Ready(out) = inner.as_mut().poll(cx) {
            return Poll::Ready(Some(out));
        }
        if self.polls == 0 {
            self.inner = None;
            return Poll::Ready(None);
        }
        self.polls -= 1;
        Poll::Pending
    }
}

fn drop_after<F: Future>(polls: u64, f: F) -> DropAfter<F> {
    DropAfter {
        inner: Some(Box::pin(f)),
        polls,
    }
}

#[test]
fn queries_errors_and_streams() {
    run(async {
        let Some(c) = client("tokio_basic").await else {
            return;
        };
        c.batch_execute("CREATE TABLE t (id int4 PRIMARY KEY, name text)")
            .await
            .unwrap();
        let n = c
            .execute(
                "INSERT INTO t SELECT g, 'n' || g FROM generate_series(1, $1) g",
                &[&5i32],
            )
            .await
            .unwrap();
        assert_eq!(n, 5);
        let rows = c
            .query("SELECT id, name FROM t WHERE id > $1 ORDER BY id", &[&3i32])
            .await
            .unwrap();
        let got: Vec<(i32, String)> = rows
            .iter()
            .map(|r| (r.get(0).unwrap(), r.get("name").unwrap()))
            .collect();
        assert_eq!(got, [(4, "n4".to_string()), (5, "n5".to_string())]);
        assert!(c
            .query_opt("SELECT 1 FROM t WHERE id = 99", &[])
            .await
            .unwrap()
            .is_none());
        assert!(matches!(
            c.query_one("SELECT id FROM t", &[]).await,
            Err(Error::RowCount { .. })
        ));
        let statement = c.prepare("SELECT $1::int4 + 1 AS next").await.unwrap();
        assert_eq!(statement.params(), [tarvel::Type::INT4]);
        let next: i32 = c
            .query_one(&statement, &[&41i32])
            .await
            .unwrap()
            .get("next")
            .unwrap();
        assert_eq!(next, 42);

        // Errors at each stage, each followed by a correct answer.
        let e = c.query("SELEC 1", &[]).await.unwrap_err();
        assert_eq!(e.code(), Some(&SqlState::SYNTAX_ERROR));
        in_step(&c, 1).await;
        let e = c
            .execute("INSERT INTO t VALUES ($1, 'dup')", &[&1i32])
            .await
            .unwrap_err();
        assert_eq!(e.code(), Some(&SqlState::UNIQUE_VIOLATION));
        in_step(&c, 2).await;
        let e = c.query("SELECT $1::int4", &[&"text"]).await.unwrap_err();
        assert!(matches!(e, Error::Param(_)), "{e}");
        in_step(&c, 3).await;
        let e = c
            .query("SELECT 1 / (g - 50) FROM generate_series(1, 100) g", &[])
            .await
            .unwrap_err();
        assert_eq!(e.code(), Some(&SqlState::DIVISION_BY_ZERO));
        in_step(&c, 4).await;
        let e = c
            .batch_execute("SELECT 1; SELEC 2; SELECT 3")
            .await
            .unwrap_err();
        assert_eq!(e.code(), Some(&SqlState::SYNTAX_ERROR));
        in_step(&c, 5).await;
        // COPY FROM STDIN through a batch is refused and lands nothing.
        assert!(c.batch_execute("COPY t FROM STDIN").await.is_err());
        in_step(&c, 6).await;
        assert!(matches!(
            c.execute("copy t from stdin", &[]).await,
            Err(Error::Config(_))
        ));
        in_step(&c, 7).await;

        // A large result as a stream, dropped halfway, then the connection in step.
        let mut rows = c
            .query_iter(
                "SELECT g, repeat('x', 100) FROM generate_series(1, 200000) g",
                &[],
            )
            .await
            .unwrap();
        let mut sum = 0i64;
        for _ in 0..100000 {
            let row = rows.next().await.unwrap().unwrap();
            sum += i64::from(row.get::<_, i32>(0).unwrap());
        }
        assert_eq!(sum, 100000 * 100001 / 2);
        drop(rows);
        in_step(&c, 8).await;
        let mut rows = c
            .query_iter("SELECT g FROM generate_series(1, 1000) g", &[])
            .await
            .unwrap();
        let mut count = 0;
        while let Some(row) = rows.next().await {
            row.unwrap();
            count += 1;
        }
        assert_eq!((count, rows.rows_affected()), (1000, Some(1000)));

        // Notices to the handler, which may use the client itself.
        let c = Arc::new(c);
        let seen = Arc::new(std::sync::Mutex::new(Vec::new()));
        let (weak, sink) = (Arc::downgrade(&c), seen.clone());
        c.set_notice_handler(move |notice| {
            let status = weak.upgrade().map(|c| c.transaction_status());
            sink.lock()
                .unwrap()
                .push((notice.message().to_string(), status));
        });
        c.batch_execute("DO $$BEGIN RAISE NOTICE 'hello %', 1; END$$")
            .await
            .unwrap();
        c.execute("SELECT pg_notify('nobody', 'x')", &[])
            .await
            .unwrap();
        assert_eq!(
            seen.lock().unwrap().as_slice(),
            [("hello 1".to_string(), Some(TransactionStatus::Idle))]
        );
    });
}

#[test]
fn sixteen_tasks_share_one_connection_and_errors_stay_their_own() {
    run(async {
        let Some(c) = client("tokio_tasks").await else {
            return;
        };
        let c = Arc::new(c);
        let mut tasks = Vec::new();
        for task in 0..16i64 {
            let c = c.clone();
            tasks.push(tokio::spawn(async move {
                let mut rng = Rng(0x9e37_79b9 + task as u64);
                for i in 0..300i64 {
                    let n = task * 1000 + i;
                    match rng.below(7) {
                        // A division by zero in the middle of the others' statements.
                        0 => {
                            let e = c
                                .query_one("SELECT 1 / ($1::int8 - $1)", &[&n])
                                .await
                                .unwrap_err();
                            assert_eq!(e.code(), Some(&SqlState::DIVISION_BY_ZERO));
                        }
                        1 => {
                            let e = c.execute("SELEC $1::int8", &[&n]).await.unwrap_err();
                            assert_eq!(e.code(), Some(&SqlState::SYNTAX_ERROR));
                        }
                        2 => {
                            let rows = c
                                .query("SELECT $1::int8 + g FROM generate_series(1, 20) g", &[&n])
                                .await
                                .unwrap();
                            let got: Vec<i64> = rows.iter().map(|r| r.get(0).unwrap()).collect();
                            assert_eq!(got, (1..=20).map(|g| n + g).collect::<Vec<_>>());
                        }
                        _ => {
                            let row = c
                                .query_one("SELECT $1::int8, $2::text", &[&n, &format!("t{n}")])
                                .await
                                .unwrap();
                            assert_eq!(row.get::<_, i64>(0).unwrap(), n);
                            assert_eq!(row.get::<_, String>(1).unwrap(), format!("t{n}"));
                        }
                    }
                }
            }));
        }
        for task in tasks {
            task.await.unwrap();
        }
        in_step(&c, 9).await;
        // Sixteen tasks meeting one new text at once prepare it once.
        let mut tasks = Vec::new();
        for task in 0..16i64 {
            let c = c.clone();
            tasks.push(tokio::spawn(async move {
                let row = c.query_one("SELECT $1::int8 + 16", &[&task]).await.unwrap();
                assert_eq!(row.get::<_, i64>(0).unwrap(), task + 16);
            }));
        }
        for task in tasks {
            task.await.unwrap();
        }
        let prepared: i64 = c
            .query_one(
                "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                &[&"SELECT $1::int8 + 16"],
            )
            .await
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(prepared, 1);
    });
}

#[test]
fn futures_dropped_at_random_points_leave_the_connection_in_step() {
    run(async {
        let Some(c) = client("tokio_drops").await else {
            return;
        };
        c.batch_execute("CREATE TABLE tx (id int8, part int4)")
            .await
            .unwrap();
        let shared = Arc::new(another("tokio_drops").await);
        let mut tasks = Vec::new();
        // Queries on one shared connection, dropped after a random number of polls.
        for task in 0..8u64 {
            let c = shared.clone();
            tasks.push(tokio::spawn(async move {
                let mut rng = Rng(0x51_7cc1 + task);
                for i in 0..150i64 {
                    let n = (task as i64) * 10_000 + i;
                    let polls = rng.below(6);
                    match rng.below(3) {
                        0 => {
                            let got =
                                drop_after(polls, c.query_one("SELECT $1::int8", &[&n])).await;
                            if let Some(row) = got {
                                assert_eq!(row.unwrap().get::<_, i64>(0).unwrap(), n);
                            }
                        }
                        1 => {
                            let got = drop_after(
                                polls,
                                c.query(
                                    "SELECT $1::int8 + g FROM generate_series(1, 3000) g",
                                    &[&n],
                                ),
                            )
                            .await;
                            if let Some(rows) = got {
                                assert_eq!(rows.unwrap().len(), 3000);
                            }
                        }
                        _ => {
                            let got = drop_after(polls, async {
                                let mut rows = c
                                    .query_iter("SELECT g FROM generate_series(1, 5000) g", &[])
                                    .await?;
                                let mut count = 0;
                                while let Some(row) = rows.next().await {
                                    row?;
                                    count += 1;
                                }
                                Ok::<_, Error>(count)
                            })
                            .await;
                            if let Some(count) = got {
                                assert_eq!(count.unwrap(), 5000);
                            }
                        }
                    }
                    // Every answer after a drop is the caller's own.
                    let row = c.query_one("SELECT $1::int8 * 3", &[&n]).await.unwrap();
                    assert_eq!(row.get::<_, i64>(0).unwrap(), 3 * n);
                }
            }));
        }
        // Large parameters, so that writes are cut short and futures dropped mid-send: the
        // rest of a request is written by whoever writes next.
        for task in 0..4u64 {
            let c = shared.clone();
            tasks.push(tokio::spawn(async move {
                let mut rng = Rng(0xbad_5eed + task);
                for i in 0..12usize {
                    let big = "x".repeat(1 << 20 | (task as usize) << 10 | i);
                    let polls = rng.below(4);
                    let got = drop_after(polls, c.query_one("SELECT length($1)", &[&big])).await;
                    if let Some(row) = got {
                        assert_eq!(row.unwrap().get::<_, i32>(0).unwrap() as usize, big.len());
                    }
                    let row = c
                        .query_one("SELECT $1::int8", &[&(i as i64)])
                        .await
                        .unwrap();
                    assert_eq!(row.get::<_, i64>(0).unwrap(), i as i64);
                }
            }));
        }
        // Transactions on connections of their own, dropped in BEGIN, inside, in COMMIT.
        for task in 0..4u64 {
            tasks.push(tokio::spawn(async move {
                let mut c = another("tokio_drops").await;
                let mut rng = Rng(0xdead_beef + task);
                let (mut finished, mut dropped) = (0, 0);
                for i in 0..60i64 {
                    let id = (task as i64) * 10_000 + i;
                    let polls = rng.below(12);
                    let outcome = drop_after(polls, async {
                        let tx = c.transaction().await?;
                        tx.execute("INSERT INTO tx VALUES ($1, 1)", &[&id]).await?;
                        tx.execute("INSERT INTO tx VALUES ($1, 2)", &[&id]).await?;
                        tx.commit().await
                    })
                    .await;
                    if let Some(Err(e)) = &outcome {
                        panic!("a transaction that ran to its end failed: {e}");
                    }
                    let committed = outcome.is_some();
                    if committed {
                        finished += 1;
                    } else {
                        dropped += 1;
                    }
                    // The next answer is right and no transaction is left open.
                    in_step(&c, id).await;
                    let parts: i64 = c
                        .query_one("SELECT count(*) FROM tx WHERE id = $1", &[&id])
                        .await
                        .unwrap()
                        .get(0)
                        .unwrap();
                    assert!(
                        parts == 0 || parts == 2,
                        "a transaction half landed: {parts}"
                    );
                    if committed {
                        assert_eq!(parts, 2);
                    }
                }
                // The seed drops some and lets some finish.
                assert!(
                    finished > 5 && dropped > 5,
                    "{finished} finished, {dropped} dropped"
                );
            }));
        }
        // COPY in, dropped before, during or after its data.
        for task in 0..2u64 {
            tasks.push(tokio::spawn(async move {
                let c = another("tokio_drops").await;
                let mut rng = Rng(0xc0ffee + task);
                for i in 0..40i64 {
                    let id = 1_000_000 + (task as i64) * 10_000 + i;
                    let polls = rng.below(40);
                    let outcome = drop_after(polls, async {
                        let mut copy = c.copy_in("tx", &["id", "part"]).await?;
                        for part in 0..20_000i32 {
                            copy.write_row(&[&id, &part]).await?;
                        }
                        copy.finish().await
                    })
                    .await;
                    in_step(&c, id).await;
                    let parts: i64 = c
                        .query_one("SELECT count(*) FROM tx WHERE id = $1", &[&id])
                        .await
                        .unwrap()
                        .get(0)
                        .unwrap();
                    match outcome {
                        Some(rows) => assert_eq!((rows.unwrap(), parts), (20_000, 20_000)),
                        None => {
                            assert!(parts == 0 || parts == 20_000, "a COPY half landed: {parts}")
                        }
                    }
                }
            }));
        }
        for task in tasks {
            task.await.unwrap();
        }
        in_step(&shared, 10).await;
    });
}

#[test]
fn a_query_polled_then_left_unpolled_holds_up_no_other_answer() {
    run(async {
        let Some(c) = client("tokio_unpolled").await else {
            return;
        };
        let c = Arc::new(c);
        let statement = c
            .prepare("SELECT $1::int4 + g FROM generate_series(1, $2) g")
            .await
            .unwrap();
        // (polls before it is left, rows): the kept query waits for its answer, or is
        // part-way through it, while its task and another one run queries of their own.
        for (polls, rows) in [(1, 1), (2, 1), (1, 500), (3, 2_000i32)] {
            let params: [&(dyn tarvel::ToSql + Sync); 2] = [&7i32, &rows];
            let mut kept = Box::pin(c.query(&statement, &params));
            let mut early = None;
            for _ in 0..polls {
                if early.is_none() {
                    early = match std::future::poll_fn(|cx| Poll::Ready(kept.as_mut().poll(cx)))
                        .await
                    {
                        Poll::Ready(answer) => Some(answer),
                        Poll::Pending => None,
                    };
                }
            }
            let other = {
                let c = c.clone();
                tokio::spawn(async move { c.query_one("SELECT 9::int4", &[]).await })
            };
            let own =
                tokio::time::timeout(Duration::from_secs(10), c.query_one("SELECT 8::int4", &[]))
                    .await
                    .expect("an answer, not a hang")
                    .unwrap();
            assert_eq!(own.get::<_, i32>(0).unwrap(), 8);
            let other = tokio::time::timeout(Duration::from_secs(10), other)
                .await
                .expect("an answer, not a hang")
                .unwrap()
                .unwrap();
            assert_eq!(other.get::<_, i32>(0).unwrap(), 9);
            let kept = match early {
                Some(answer) => answer,
                None => kept.await,
            }
            .unwrap();
            assert_eq!(kept.len(), rows as usize);
            assert_eq!(kept[0].get::<_, i32>(0).unwrap(), 8);
        }
        in_step(&c, 11).await;
    });
}

#[test]
fn transactions_commit_roll_back_and_nest() {
    run(async {
        let Some(mut c) = client("tokio_tx").await else {
            return;
        };
        c.batch_execute("CREATE TABLE t (id int4)").await.unwrap();
        let tx = c.transaction().await.unwrap();
        tx.execute("INSERT INTO t VALUES (1)", &[]).await.unwrap();
        assert_eq!(tx.transaction_status(), TransactionStatus::InTransaction);
        tx.commit().await.unwrap();
        {
            let mut tx = c.transaction().await.unwrap();
            tx.execute("INSERT INTO t VALUES (2)", &[]).await.unwrap();
            {
                let inner = tx.transaction().await.unwrap();
                inner
                    .execute("INSERT INTO t VALUES (3)", &[])
                    .await
                    .unwrap();
                // Dropped: back to the savepoint.
            }
            {
                let inner = tx.transaction().await.unwrap();
                inner
                    .execute("INSERT INTO t VALUES (4)", &[])
                    .await
                    .unwrap();
                inner.commit().await.unwrap();
            }
            tx.commit().await.unwrap();
        }
        {
            let tx = c
                .build_transaction()
                .isolation_level(tarvel::tokio::IsolationLevel::Serializable)
                .read_only(true)
                .start()
                .await
                .unwrap();
            assert!(tx.execute("INSERT INTO t VALUES (5)", &[]).await.is_err());
            // Dropped after an error: rolled back.
        }
        {
            let tx = c.transaction().await.unwrap();
            tx.execute("INSERT INTO t VALUES (6)", &[]).await.unwrap();
            tx.rollback().await.unwrap();
        }
        let ids: Vec<i32> = c
            .query("SELECT id FROM t ORDER BY id", &[])
            .await
            .unwrap()
            .iter()
            .map(|r| r.get(0).unwrap())
            .collect();
        assert_eq!(ids, [1, 2, 4]);
        in_step(&c, 11).await;
    });
}

#[test]
fn notifications_stream_and_the_loss_of_the_connection() {
    run(async {
        let Some(c) = client("tokio_listen").await else {
            return;
        };
        let mut events = c.notifications();
        let mut notices = c.notices();
        c.batch_execute("LISTEN jobs; DO $$BEGIN RAISE WARNING 'careful'; END$$")
            .await
            .unwrap();
        let warning = notices.recv().await.unwrap().unwrap();
        assert_eq!(
            (warning.severity(), warning.message()),
            ("WARNING", "careful")
        );
        let other = another("tokio_listen").await;
        for i in 0..3 {
            other
                .execute("SELECT pg_notify('jobs', $1)", &[&format!("job {i}")])
                .await
                .unwrap();
        }
        for i in 0..3 {
            let n = events.recv().await.unwrap().unwrap();
            assert_eq!(
                (n.channel.as_str(), n.payload),
                ("jobs", format!("job {i}"))
            );
        }
        // The session ended by the server: an error on the stream, then its end.
        let pid = c.cancel_key().unwrap().process_id;
        other
            .execute("SELECT pg_terminate_backend($1)", &[&pid])
            .await
            .unwrap();
        let lost = events.recv().await.expect("the loss is reported");
        assert!(lost.is_err(), "{lost:?}");
        assert!(events.recv().await.is_none());
        // The loss reaches the notice stream too.
        let mut last = notices.recv().await;
        while let Some(Ok(_)) = last {
            last = notices.recv().await;
        }
        assert!(matches!(last, Some(Err(_))), "{last:?}");
        assert!(c.query("SELECT 1", &[]).await.is_err());
        assert!(c.is_closed());
        // A stream asked for after the loss says so at once.
        assert!(c.notifications().recv().await.unwrap().is_err());
    });
}

#[test]
fn a_full_notification_stream_drops_the_oldest_and_counts_them() {
    run(async {
        let Some(c) = client("tokio_notify_bound").await else {
            return;
        };
        let mut early = c.notifications();
        c.set_notification_capacity(3);
        let mut late = c.notifications();
        c.batch_execute(
            "LISTEN tokio_bounded_jobs; SELECT pg_notify('tokio_bounded_jobs', g::text) FROM generate_series(1, 5) g",
        )
        .await
        .unwrap();
        // Every stream keeps the newest three, the one made before the bound was set too.
        for events in [&mut early, &mut late] {
            let mut got = Vec::new();
            for _ in 0..3 {
                got.push(events.recv().await.unwrap().unwrap().payload);
            }
            assert_eq!(got, ["3", "4", "5"]);
            assert_eq!(events.dropped(), 2);
            assert!(events.try_recv().is_none());
        }
        // Read as it comes, nothing is dropped.
        c.batch_execute("NOTIFY tokio_bounded_jobs, 'six'")
            .await
            .unwrap();
        assert_eq!(late.recv().await.unwrap().unwrap().payload, "six");
        assert_eq!(late.dropped(), 2);
    });
}

#[test]
fn timeouts_cancel_and_no_later_caller_sees_57014() {
    run(async {
        let Some(c) = client("tokio_cancel").await else {
            return;
        };
        let slow = c
            .timeout(
                Duration::from_millis(100),
                c.execute("SELECT pg_sleep(30)", &[]),
            )
            .await;
        assert!(matches!(slow, Err(Error::Timeout(_))), "{slow:?}");
        in_step(&c, 12).await;
        // The client's own limit, on every query method.
        c.set_query_timeout(Some(Duration::from_millis(100)));
        let slow = c.execute("SELECT pg_sleep(30)", &[]).await;
        assert!(matches!(slow, Err(Error::Timeout(_))), "{slow:?}");
        let slow = c.batch_execute("SELECT pg_sleep(30)").await;
        assert!(matches!(slow, Err(Error::Timeout(_))), "{slow:?}");
        in_step(&c, 15).await;
        c.set_query_timeout(None);
        // Limits around the statement's own length, so that the cancel races its end; the
        // statements queued behind never get the cancel.
        let c = Arc::new(c);
        for round in 0..30u64 {
            let limit = Duration::from_millis(20 + round % 10);
            let first = c.timeout(limit, c.execute("SELECT pg_sleep(0.02)", &[]));
            let c2 = c.clone();
            let later = tokio::spawn(async move {
                tokio::time::sleep(Duration::from_millis(round % 25)).await;
                c2.query_one("SELECT $1::int8", &[&(round as i64)]).await
            });
            match first.await {
                Ok(_) | Err(Error::Timeout(_)) => {}
                Err(e) => assert_eq!(e.code(), Some(&SqlState::QUERY_CANCELED)),
            }
            let row = later
                .await
                .unwrap()
                .expect("a later query is never cancelled");
            assert_eq!(row.get::<_, i64>(0).unwrap(), round as i64);
        }
        in_step(&c, 13).await;
        // The token from another task.
        let token = c.cancel_token().unwrap();
        let canceller = tokio::spawn(async move {
            tokio::time::sleep(Duration::from_millis(200)).await;
            token.cancel().await.unwrap();
        });
        let e = c.execute("SELECT pg_sleep(30)", &[]).await.unwrap_err();
        assert_eq!(e.code(), Some(&SqlState::QUERY_CANCELED));
        canceller.await.unwrap();
        in_step(&c, 14).await;
    });
}

#[test]
fn copy_in_and_out_with_aborts_and_drops() {
    run(async {
        let Some(c) = client("tokio_copy").await else {
            return;
        };
        c.batch_execute("CREATE TABLE items (id int4, name text, tags text[])")
            .await
            .unwrap();
        let mut copy = c.copy_in("items", &["id", "name", "tags"]).await.unwrap();
        assert_eq!(
            copy.types(),
            [
                tarvel::Type::INT4,
                tarvel::Type::TEXT,
                tarvel::Type::TEXT_ARRAY
            ]
        );
        for i in 0..20_000i32 {
            let tags = vec![format!("t{i}")];
            copy.write_row(&[&i, &format!("item {i}"), &tags])
                .await
                .unwrap();
        }
        assert_eq!(copy.finish().await.unwrap(), 20_000);

        // Without a column list: the columns the server takes, not the generated one.
        c.batch_execute(
            "CREATE TABLE generated (id int4, twice int4 GENERATED ALWAYS AS (id * 2) STORED)",
        )
        .await
        .unwrap();
        let mut copy = c.copy_in("generated", &[]).await.unwrap();
        assert_eq!(copy.types(), [tarvel::Type::INT4]);
        copy.write_row(&[&21i32]).await.unwrap();
        assert_eq!(copy.finish().await.unwrap(), 1);

        // A value refused on the client's side: nothing of the batch lands.
        let mut copy = c.copy_in("items", &["id", "name"]).await.unwrap();
        copy.write_row(&[&-1i32, &"fine"]).await.unwrap();
        let e = copy.write_row(&[&"not an int", &"x"]).await.unwrap_err();
        assert!(matches!(e, Error::Copy(_)), "{e}");
        drop(copy);
        // Dropped halfway, after some data went out: nothing lands either.
        let mut copy = c.copy_in("items", &["id", "name"]).await.unwrap();
        for i in 0..10_000i32 {
            copy.write_row(&[&-i, &"dropped"]).await.unwrap();
        }
        drop(copy);
        in_step(&c, 20).await;
        let n: i64 = c
            .query_one("SELECT count(*) FROM items WHERE id < 0", &[])
            .await
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(n, 0);

        let mut out = c
            .copy_out("SELECT id, name, tags FROM items ORDER BY id")
            .await
            .unwrap();
        let mut seen = 0i32;
        while let Some(row) = out.next_row().await.unwrap() {
            let (id, name, tags): (i32, String, Vec<String>) = (
                row.get(0).unwrap(),
                row.get(1).unwrap(),
                row.get(2).unwrap(),
            );
            assert_eq!(
                (id, name, tags),
                (seen, format!("item {seen}"), vec![format!("t{seen}")])
            );
            seen += 1;
        }
        assert_eq!((seen, out.rows()), (20_000, Some(20_000)));
        // A COPY out dropped after a few rows, and a copy_in future dropped while it waits.
        let mut out = c.copy_out("SELECT id FROM items").await.unwrap();
        out.next_row().await.unwrap().unwrap();
        drop(out);
        let _ = drop_after(1, c.copy_in("items", &["id"])).await;
        in_step(&c, 21).await;
        let n: i64 = c
            .query_one("SELECT count(*) FROM items", &[])
            .await
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(n, 20_000);
    });
}

/// Connects with `s` alone: the environment's `PG*` variables left out (only the HOME of an
/// empty directory).
async fn connect_only(s: &str) -> Result<Client, Error> {
    let home = std::env::temp_dir().join("tarvel-tokio-tls-home-empty");
    let _ = std::fs::create_dir_all(&home);
    let home = home.display().to_string();
    let config = tarvel::config::Config::parse_with_env(s, |n| (n == "HOME").then(|| home.clone()))
        .map_err(|e| Error::Config(e.to_string()))?;
    Client::connect_config(&config).await
}

#[test]
fn tls_and_passwords_over_tcp() {
    run(async {
        if !common::server() {
            return;
        }
        let var = |name: &str| std::env::var(name).unwrap_or_else(|_| panic!("{name} is not set"));
        let port = var("TARVEL_PG_TCP_PORT");
        let ca = var("TARVEL_PG_CA");
        let scram = format!(
            "host=localhost port={port} user={} password={} dbname=postgres",
            var("TARVEL_PG_SCRAM_USER"),
            var("TARVEL_PG_SCRAM_PASSWORD")
        );
        let md5 = format!(
            "host=localhost port={port} user={} password={} dbname=postgres",
            var("TARVEL_PG_MD5_USER"),
            var("TARVEL_PG_MD5_PASSWORD")
        );
        let wrong = format!(
            "host=wrong.name hostaddr=127.0.0.1 port={port} user={} password={} dbname=postgres",
            var("TARVEL_PG_SCRAM_USER"),
            var("TARVEL_PG_SCRAM_PASSWORD")
        );
        // (settings, Some(over TLS) or None for a refusal)
        let cases = [
            (format!("{scram} sslmode=disable"), Some(false)),
            (format!("{scram} sslmode=prefer"), Some(true)),
            (
                format!("{scram} sslmode=verify-full sslrootcert={ca}"),
                Some(true),
            ),
            (
                format!("{scram} sslmode=require channel_binding=require"),
                Some(true),
            ),
            (format!("{md5} sslmode=require"), Some(true)),
            (
                format!("{wrong} sslmode=verify-full sslrootcert={ca}"),
                None,
            ),
            (format!("{scram} sslmode=disable password=wrong"), None),
        ];
        for (settings, expected) in cases {
            match (connect_only(&settings).await, expected) {
                (Ok(c), Some(tls)) => {
                    let c = Arc::new(c);
                    // Pipelined over TLS too: the split stream's halves share one state.
                    let mut tasks = Vec::new();
                    for i in 0..8i64 {
                        let c = c.clone();
                        tasks.push(tokio::spawn(async move {
                            for j in 0..50 {
                                let n: i64 = c
                                    .query_one("SELECT $1::int8", &[&(i * 100 + j)])
                                    .await
                                    .unwrap()
                                    .get(0)
                                    .unwrap();
                                assert_eq!(n, i * 100 + j);
                            }
                        }));
                    }
                    for t in tasks {
                        t.await.unwrap();
                    }
                    let on: bool = c
                        .query_one(
                            "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()",
                            &[],
                        )
                        .await
                        .unwrap()
                        .get(0)
                        .unwrap();
                    assert_eq!(on, tls, "{settings}");
                    // A cancel goes the way the connection went, and lands.
                    let slow = c
                        .timeout(
                            Duration::from_millis(200),
                            c.execute("SELECT pg_sleep(20)", &[]),
                        )
                        .await;
                    assert!(
                        matches!(slow, Err(Error::Timeout(_))),
                        "{settings}: {slow:?}"
                    );
                    in_step(&c, 40).await;
                }
                (Err(e), None) => {
                    let secret = var("TARVEL_PG_SCRAM_PASSWORD");
                    assert!(
                        !e.to_string().contains(&secret) && !format!("{e:?}").contains(&secret)
                    );
                }
                (got, _) => panic!("{settings}: {:?}", got.map(|_| ())),
            }
        }
    });
}

#[test]
fn pipelines_with_an_error_in_the_middle() {
    run(async {
        let Some(c) = client("tokio_pipeline").await else {
            return;
        };
        c.batch_execute("CREATE TABLE t (id int4 PRIMARY KEY)")
            .await
            .unwrap();
        let ids: Vec<i32> = (0..100).collect();
        let mut p = c.pipeline();
        for id in &ids {
            p.push("INSERT INTO t VALUES ($1)", &[id]).await.unwrap();
        }
        p.sync();
        // A group failing in its middle: the statement before it is rolled back, the one
        // after it skipped; the next group runs.
        p.push("INSERT INTO t VALUES ($1)", &[&1000i32])
            .await
            .unwrap();
        p.push("INSERT INTO t VALUES ($1)", &[&ids[5]])
            .await
            .unwrap();
        p.push("INSERT INTO t VALUES ($1)", &[&1001i32])
            .await
            .unwrap();
        p.sync();
        p.push("SELECT count(*), max(id) FROM t", &[])
            .await
            .unwrap();
        assert_eq!(p.len(), 104);
        let results = p.run().await.unwrap();
        assert_eq!(results.len(), 104);
        assert!(results[..100]
            .iter()
            .all(|r| r.as_ref().unwrap().rows_affected() == 1));
        assert!(results[100].is_ok());
        assert_eq!(
            results[101].as_ref().unwrap_err().code(),
            Some(&SqlState::UNIQUE_VIOLATION)
        );
        assert!(matches!(results[102], Err(Error::Skipped)));
        let row = &results[103].as_ref().unwrap().rows()[0];
        assert_eq!(
            (row.get::<_, i64>(0).unwrap(), row.get::<_, i32>(1).unwrap()),
            (100, 99)
        );
        // A refused parameter sends nothing.
        let mut p = c.pipeline();
        p.push("INSERT INTO t VALUES ($1)", &[&2000i32])
            .await
            .unwrap();
        p.push("INSERT INTO t VALUES ($1::int4)", &[&"no"])
            .await
            .unwrap_or(());
        assert!(p.run().await.is_err());
        // A large answer first and large requests after it: the answer arrives while the
        // requests are still being written.
        let big = "y".repeat(200_000);
        let mut p = c.pipeline();
        p.push(
            "SELECT g, repeat('z', 100) FROM generate_series(1, 100000) g",
            &[],
        )
        .await
        .unwrap();
        for _ in 0..50 {
            p.push("SELECT length($1)", &[&big]).await.unwrap();
        }
        let results = p.run().await.unwrap();
        assert_eq!(results[0].as_ref().unwrap().rows().len(), 100_000);
        let n: i32 = results[50].as_ref().unwrap().rows()[0].get(0).unwrap();
        assert_eq!(n, 200_000);
        // A pipeline dropped while it waits for its answers.
        let mut p = c.pipeline();
        for id in &ids {
            p.push("SELECT $1::int4", &[id]).await.unwrap();
        }
        let _ = drop_after(1, p.run()).await;
        in_step(&c, 30).await;
        let n: i64 = c
            .query_one("SELECT count(*) FROM t", &[])
            .await
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(n, 100);
    });
}

#[test]
fn unnamed_statements_and_a_result_that_changed_under_the_cache() {
    run(async {
        let Some(c) = client("tokio_unnamed").await else {
            return;
        };
        c.set_unnamed_statements_only(true);
        c.batch_execute("CREATE TABLE t (id int4); INSERT INTO t VALUES (1)")
            .await
            .unwrap();
        let row = c.query_one("SELECT * FROM t", &[]).await.unwrap();
        assert_eq!(row.columns().len(), 1);
        // A column of a type the connection never met: the rows are read, the type
        // described, then the rows made.
        c.batch_execute(
            "CREATE TYPE hue AS ENUM ('red', 'blue'); \
             ALTER TABLE t ADD COLUMN h hue DEFAULT 'blue'",
        )
        .await
        .unwrap();
        let before: String = c.query_one("SHOW jit", &[]).await.unwrap().get(0).unwrap();
        let row = c.query_one("SELECT * FROM t", &[]).await.unwrap();
        assert_eq!(row.columns()[1].type_().name(), "hue");
        let after: String = c.query_one("SHOW jit", &[]).await.unwrap().get(0).unwrap();
        assert_eq!(
            after, before,
            "the lookup leaves the session's jit as it was"
        );
        assert_eq!(row.columns()[1].name(), "h");
        // Named statements again: a cached plan whose result changed is prepared anew.
        c.set_unnamed_statements_only(false);
        assert_eq!(
            c.query("SELECT * FROM t", &[]).await.unwrap()[0]
                .columns()
                .len(),
            2
        );
        c.batch_execute("ALTER TABLE t ADD COLUMN n int4 DEFAULT 7")
            .await
            .unwrap();
        let row = c.query_one("SELECT * FROM t", &[]).await.unwrap();
        assert_eq!(row.get::<_, i32>("n").unwrap(), 7);
        in_step(&c, 50).await;
    });
}
