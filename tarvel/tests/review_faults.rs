//! Faults that come from the caller's own code or from the server's rules at a Sync: a
//! panic inside a request (a parameter's `to_sql`, the notice handler), a commit-time
//! error in a pipeline, a commit of a failed transaction. After each, the connection
//! either answers the next query with its own answer or reports itself closed.

mod common;

use common::Panics;

use std::panic::{catch_unwind, AssertUnwindSafe};

use tarvel::{Client, Error, SqlState, ToSql, TransactionStatus};

/// The next query gets its own answer, or the client says it is closed.
#[track_caller]
fn own_answer_or_closed(c: &mut Client, n: i32) -> bool {
    match c.query_one("SELECT $1::int4 + 1000", &[&n]) {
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
fn a_panicking_parameter_sends_nothing_and_the_guard_rolls_back() {
    let Some(mut c) = common::client("review_param_panic") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4)").unwrap();
    for unnamed in [false, true] {
        c.set_unnamed_statements_only(unnamed);
        let caught = catch_unwind(AssertUnwindSafe(|| {
            let mut tx = c.transaction().unwrap();
            tx.execute("INSERT INTO t VALUES (1)", &[]).unwrap();
            // The guard is dropped while this unwinds: it rolls back.
            let _ = tx.execute("INSERT INTO t VALUES ($1)", &[&Panics]);
        }));
        assert!(caught.is_err());
        assert!(!c.is_closed(), "unnamed={unnamed}");
        assert_eq!(c.transaction_status(), TransactionStatus::Idle);
        let n: i64 = c
            .query_one("SELECT count(*) FROM t", &[])
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(n, 0, "unnamed={unnamed}");
        // The same in a pipeline.
        let caught = catch_unwind(AssertUnwindSafe(|| {
            let mut p = c.pipeline();
            p.push("INSERT INTO t VALUES ($1)", &[&1i32]).unwrap();
            p.push("INSERT INTO t VALUES ($1)", &[&Panics]).unwrap();
            let _ = p.run();
        }));
        assert!(caught.is_err());
        assert!(own_answer_or_closed(&mut c, 1), "unnamed={unnamed}");
        let n: i64 = c
            .query_one("SELECT count(*) FROM t", &[])
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(n, 0, "unnamed={unnamed}");
    }
}

#[test]
fn a_panicking_notice_handler_never_hands_a_later_query_an_earlier_answer() {
    let Some(mut c) = common::client("review_notice_panic") else {
        return;
    };
    c.set_notice_handler(|notice| {
        if notice.message() == "boom" {
            panic!("the notice handler panicked");
        }
    });
    // The notice comes before the rest of the answer (here an error), which is unread
    // when the panic leaves the call.
    let caught = catch_unwind(AssertUnwindSafe(|| {
        let _ = c.batch_execute(
            "DO $$ BEGIN RAISE NOTICE 'boom'; RAISE EXCEPTION 'the earlier statement'; END $$",
        );
    }));
    assert!(caught.is_err());
    for n in 0..3 {
        if let Err(e) = c.query_one("SELECT $1::int4 + 1000", &[&n]) {
            assert!(
                !e.to_string().contains("the earlier statement"),
                "query {n} got the earlier statement's answer: {e}"
            );
        }
        if !own_answer_or_closed(&mut c, n) {
            break;
        }
    }
}

#[test]
fn a_pipeline_whose_commit_fails_at_its_sync_reports_it() {
    let Some(mut c) = common::client("review_pipeline_commit") else {
        return;
    };
    c.batch_execute(
        "CREATE TABLE t (id int4 UNIQUE DEFERRABLE INITIALLY DEFERRED); INSERT INTO t VALUES (1)",
    )
    .unwrap();
    let mut p = c.pipeline();
    p.push("INSERT INTO t VALUES ($1)", &[&2i32]).unwrap();
    // Deferred: the duplicate fails only at the implicit commit of the Sync.
    p.push("INSERT INTO t VALUES ($1)", &[&1i32]).unwrap();
    p.sync();
    p.push("SELECT count(*)::int4 FROM t", &[]).unwrap();
    let results = p.run().expect("the pipeline's answers");
    assert_eq!(results.len(), 3);
    assert!(
        results[..2]
            .iter()
            .any(|r| matches!(r, Err(e) if e.code() == Some(&SqlState::UNIQUE_VIOLATION))),
        "{results:?}"
    );
    let count: i32 = results[2].as_ref().unwrap().rows()[0].get(0).unwrap();
    assert_eq!(count, 1);
    assert!(own_answer_or_closed(&mut c, 7));
    assert!(!c.is_closed());
}

#[test]
fn committing_a_failed_transaction_is_an_error() {
    let Some(mut c) = common::client("review_commit_failed") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4 PRIMARY KEY)")
        .unwrap();
    let mut tx = c.transaction().unwrap();
    tx.execute("INSERT INTO t VALUES (1)", &[]).unwrap();
    // The caller goes on past a refused statement, as after a caught error.
    assert!(tx.execute("INSERT INTO t VALUES (1)", &[]).is_err());
    assert_eq!(tx.transaction_status(), TransactionStatus::Failed);
    // The server answers COMMIT of a failed transaction with ROLLBACK and no error: the
    // caller must learn that nothing was committed.
    let err = tx.commit().unwrap_err();
    assert!(err.to_string().contains("rolled back"), "{err}");
    assert!(!matches!(err, Error::Closed));
    assert_eq!(c.transaction_status(), TransactionStatus::Idle);
    let n: i64 = c
        .query_one("SELECT count(*) FROM t", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(n, 0);
}

#[test]
fn a_statement_prepared_on_another_connection_is_refused() {
    let Some(mut c1) = common::client("review_foreign_statement") else {
        return;
    };
    let mut c2 = common::another("review_foreign_statement");
    // Both connections name their first statement alike.
    let plus = c1.prepare("SELECT $1::int4 + 1").unwrap();
    let times = c2.prepare("SELECT $1::int4 * 100").unwrap();
    assert_eq!(
        c2.query_one(&times, &[&5i32])
            .unwrap()
            .get::<_, i32>(0)
            .unwrap(),
        500
    );
    // On c2 the name of `plus` is another statement: running it there must not give 500.
    let err = c2.query_one(&plus, &[&5i32]).unwrap_err();
    assert!(err.to_string().contains("another connection"), "{err}");
    let mut p = c2.pipeline();
    let err = p.push(&plus, &[&5i32]).unwrap_err();
    assert!(err.to_string().contains("another connection"), "{err}");
    drop(p);
    // Both connections go on.
    assert_eq!(
        c1.query_one(&plus, &[&5i32])
            .unwrap()
            .get::<_, i32>(0)
            .unwrap(),
        6
    );
    assert!(own_answer_or_closed(&mut c2, 3));
    assert!(!c2.is_closed());
}

#[test]
fn a_batch_that_ends_the_session_reports_the_servers_reason() {
    let Some(mut c) = common::client("review_batch_fatal") else {
        return;
    };
    let err = c
        .batch_execute("SELECT pg_terminate_backend(pg_backend_pid())")
        .unwrap_err();
    assert_eq!(err.code(), Some(&SqlState::ADMIN_SHUTDOWN), "{err:?}");
    assert!(c.is_closed());
}

#[test]
fn a_batch_past_its_query_timeout_is_a_timeout() {
    let Some(mut c) = common::client("review_batch_timeout") else {
        return;
    };
    c.set_query_timeout(Some(std::time::Duration::from_millis(200)));
    let err = c.batch_execute("SELECT pg_sleep(20)").unwrap_err();
    assert!(matches!(err, Error::Timeout(_)), "{err:?}");
    assert!(own_answer_or_closed(&mut c, 1));
    assert!(!c.is_closed());
}

#[test]
fn statements_with_more_than_32767_parameters_are_described_and_run() {
    let Some(mut c) = common::client("review_many_params") else {
        return;
    };
    // The protocol counts parameters in 16 unsigned bits: up to 65,535, as libpq allows.
    let n = 40_000;
    let list: Vec<String> = (1..=n).map(|i| format!("${i}::int4")).collect();
    let sql = format!("SELECT cardinality(ARRAY[{}])::int4", list.join(", "));
    let values: Vec<i32> = (0..n).collect();
    let params: Vec<&dyn ToSql> = values.iter().map(|v| v as &dyn ToSql).collect();
    let statement = c
        .prepare(&sql)
        .expect("the server's description of the statement");
    assert_eq!(statement.params().len(), n as usize);
    let got: i32 = c.query_one(&statement, &params).unwrap().get(0).unwrap();
    assert_eq!(got, n);
}

#[test]
fn text_travels_as_utf8_whatever_the_database_encoding() {
    let Some(mut c) = common::client("review_encoding") else {
        return;
    };
    c.batch_execute("DROP DATABASE IF EXISTS review_latin1")
        .unwrap();
    c.batch_execute(
        "CREATE DATABASE review_latin1 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' \
         TEMPLATE template0",
    )
    .unwrap();
    // A database in LATIN1: its sessions' client_encoding defaults to LATIN1, unless the
    // client says what it speaks.
    let mut latin = Client::connect("dbname=review_latin1").unwrap();
    let row = latin
        .query_one("SELECT length($1::text)::int4, chr(233)", &[&"é"])
        .unwrap();
    assert_eq!(row.get::<_, i32>(0).unwrap(), 1);
    assert_eq!(row.get::<_, String>(1).unwrap(), "é");
    drop(latin);

    // Changed during the session, the encoding would garble every text both ways: the
    // connection refuses to go on rather than corrupt data.
    let err = c
        .batch_execute("SET client_encoding = 'LATIN1'")
        .unwrap_err();
    assert!(err.to_string().contains("client_encoding"), "{err}");
    assert!(c.is_closed());
    let mut c = Client::connect("").unwrap();
    c.batch_execute("DROP DATABASE review_latin1").unwrap();
}

#[test]
fn cached_statements_deallocated_by_the_session_are_prepared_again() {
    let Some(mut c) = common::client("review_deallocate") else {
        return;
    };
    let sql = "SELECT $1::int4 + 1";
    assert_eq!(
        c.query_one(sql, &[&1i32])
            .unwrap()
            .get::<_, i32>(0)
            .unwrap(),
        2
    );
    // `DISCARD ALL` (a pooler's reset query) and `DEALLOCATE ALL` drop the session's
    // prepared statements behind the cache's back.
    for reset in ["DEALLOCATE ALL", "DISCARD ALL"] {
        c.batch_execute(reset).unwrap();
        let row = c.query_one(sql, &[&2i32]);
        assert_eq!(row.unwrap().get::<_, i32>(0).unwrap(), 3, "after {reset}");
        let mut p = c.pipeline();
        p.push(sql, &[&3i32]).unwrap();
        let results = p.run().unwrap();
        assert_eq!(
            results[0].as_ref().unwrap().rows()[0]
                .get::<_, i32>(0)
                .unwrap(),
            4
        );
    }
}

#[test]
fn limits_too_long_to_reach_mean_no_limit() {
    let Some(mut c) = common::client("review_long_limits") else {
        return;
    };
    // What a caller may write for "wait as long as it takes".
    c.set_query_timeout(Some(std::time::Duration::MAX));
    assert!(own_answer_or_closed(&mut c, 1));
    c.set_query_timeout(None);
    c.batch_execute("LISTEN review_long; NOTIFY review_long, 'here'")
        .unwrap();
    let n = c.wait_notification(std::time::Duration::MAX).unwrap();
    assert_eq!(n.map(|n| n.payload), Some("here".to_string()));
    assert!(Client::connect("connect_timeout=99999999999999999").is_ok());
}

#[test]
fn a_pipelined_statement_past_the_query_timeout_is_a_timeout() {
    let Some(mut c) = common::client("review_pipeline_timeout") else {
        return;
    };
    c.set_query_timeout(Some(std::time::Duration::from_millis(200)));
    let mut p = c.pipeline();
    p.push("SELECT pg_sleep(20)", &[]).unwrap();
    p.sync();
    p.push("SELECT 1::int4", &[]).unwrap();
    let results = p.run().unwrap();
    assert!(matches!(results[0], Err(Error::Timeout(_))), "{results:?}");
    assert_eq!(
        results[1].as_ref().unwrap().rows()[0]
            .get::<_, i32>(0)
            .unwrap(),
        1
    );
    assert!(own_answer_or_closed(&mut c, 2));
    assert!(!c.is_closed());
}

#[test]
fn a_cancel_after_timeouts_were_turned_off_is_the_servers_error() {
    let Some(mut c) = common::client("review_stale_timeout") else {
        return;
    };
    c.set_query_timeout(Some(std::time::Duration::from_millis(100)));
    assert!(matches!(
        c.execute("SELECT pg_sleep(20)", &[]),
        Err(Error::Timeout(_))
    ));
    c.set_query_timeout(None);
    // A cancel of the caller's own, with no limit in force: not a timeout.
    let token = c.cancel_token().unwrap();
    let canceller = std::thread::spawn(move || {
        std::thread::sleep(std::time::Duration::from_millis(200));
        token.cancel()
    });
    let err = c.execute("SELECT pg_sleep(20)", &[]).unwrap_err();
    canceller.join().unwrap().unwrap();
    assert_eq!(err.code(), Some(&SqlState::QUERY_CANCELED), "{err:?}");
}

#[test]
fn a_server_below_min_protocol_version_is_refused() {
    if !common::server() {
        return;
    }
    // PostgreSQL 15 speaks 3.0 only: it negotiates a 3.2 request down.
    let c = Client::connect("max_protocol_version=3.2").unwrap();
    assert_eq!(c.protocol_version(), (3, 0));
    let err = Client::connect("min_protocol_version=3.2 max_protocol_version=3.2").unwrap_err();
    assert!(err.to_string().contains("min_protocol_version"), "{err}");
}

#[test]
fn committing_a_failed_savepoint_rolls_it_back_and_the_outer_transaction_goes_on() {
    let Some(mut c) = common::client("review_commit_failed_savepoint") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4 PRIMARY KEY)")
        .unwrap();
    let mut tx = c.transaction().unwrap();
    tx.execute("INSERT INTO t VALUES (1)", &[]).unwrap();
    let mut sp = tx.transaction().unwrap();
    sp.execute("INSERT INTO t VALUES (2)", &[]).unwrap();
    assert!(sp.execute("INSERT INTO t VALUES (1)", &[]).is_err());
    let err = sp.commit().unwrap_err();
    assert!(err.to_string().contains("rolled back"), "{err}");
    assert_eq!(tx.transaction_status(), TransactionStatus::InTransaction);
    tx.execute("INSERT INTO t VALUES (3)", &[]).unwrap();
    tx.commit().unwrap();
    let ids: Vec<i32> = c
        .query("SELECT id FROM t ORDER BY id", &[])
        .unwrap()
        .iter()
        .map(|r| r.get(0).unwrap())
        .collect();
    assert_eq!(ids, [1, 3]);
}

#[test]
fn a_copy_from_stdin_run_as_a_query_is_refused_without_a_hang() {
    let Some(mut c) = common::client("review_query_copy_in") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4)").unwrap();
    // A hang would end in this limit's timeout instead of the refusal.
    c.set_query_timeout(Some(std::time::Duration::from_secs(5)));
    for unnamed in [false, true] {
        c.set_unnamed_statements_only(unnamed);
        let err = c.execute("COPY t FROM STDIN", &[]).unwrap_err();
        assert!(
            !matches!(err, Error::Timeout(_)),
            "unnamed={unnamed}: {err}"
        );
        assert!(
            err.to_string().contains("copy_in"),
            "unnamed={unnamed}: {err}"
        );
        assert!(own_answer_or_closed(&mut c, 5));
        assert!(!c.is_closed());
    }
}

#[test]
fn a_copy_to_stdout_in_a_pipeline_drops_its_data_as_a_query_does() {
    let Some(mut c) = common::client("review_pipeline_copy_out") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4); INSERT INTO t VALUES (1), (2)")
        .unwrap();
    assert_eq!(c.execute("COPY t TO STDOUT", &[]).unwrap(), 2);
    let mut p = c.pipeline();
    p.push("COPY t TO STDOUT", &[]).unwrap();
    p.push("SELECT count(*)::int4 FROM t", &[]).unwrap();
    let results = p.run().expect("the pipeline's answers");
    assert_eq!(results[0].as_ref().unwrap().rows_affected(), 2);
    let count: i32 = results[1].as_ref().unwrap().rows()[0].get(0).unwrap();
    assert_eq!(count, 2);
    assert!(!c.is_closed());
}
