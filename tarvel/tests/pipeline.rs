//! Explicit pipelines: answers in order, an error in the middle failing what the server's
//! rules make fail with it (up to the next Sync), and the rest untouched.

mod common;

use tarvel::{Error, SqlState, TransactionStatus};

#[test]
fn answers_come_in_order_and_errors_stop_at_the_next_sync() {
    let Some(mut c) = common::client("pipeline_errors") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4 PRIMARY KEY)")
        .unwrap();
    let mut p = c.pipeline();
    p.push("INSERT INTO t VALUES ($1)", &[&1i32]).unwrap();
    p.sync();
    p.push("INSERT INTO t VALUES ($1)", &[&2i32]).unwrap();
    p.push("INSERT INTO t VALUES ($1)", &[&1i32]).unwrap(); // a duplicate: fails
    p.push("INSERT INTO t VALUES ($1)", &[&3i32]).unwrap(); // skipped
    p.sync();
    p.push("INSERT INTO t VALUES ($1)", &[&4i32]).unwrap();
    p.push("SELECT id FROM t ORDER BY id", &[]).unwrap();
    assert_eq!(p.len(), 6);
    let results = p.run().unwrap();
    assert_eq!(results.len(), 6);
    assert_eq!(results[0].as_ref().unwrap().rows_affected(), 1);
    // The statement before the failing one shares its implicit transaction: rolled back.
    assert!(results[1].is_ok());
    assert_eq!(
        results[2].as_ref().unwrap_err().code(),
        Some(&SqlState::UNIQUE_VIOLATION)
    );
    assert!(matches!(results[3], Err(Error::Skipped)));
    assert_eq!(results[4].as_ref().unwrap().rows_affected(), 1);
    let ids: Vec<i32> = results[5]
        .as_ref()
        .unwrap()
        .rows()
        .iter()
        .map(|r| r.get(0).unwrap())
        .collect();
    assert_eq!(ids, [1, 4]);
    assert_eq!(c.transaction_status(), TransactionStatus::Idle);

    // A parameter its type refuses fails the call before anything is sent.
    let mut p = c.pipeline();
    p.push("INSERT INTO t VALUES ($1)", &[&5i32]).unwrap();
    p.push("INSERT INTO t VALUES ($1)", &[&"six"]).unwrap();
    let err = p.run().unwrap_err();
    assert!(
        err.to_string()
            .contains("pipelined statement 1: parameter $1"),
        "{err}"
    );
    let n: i64 = c
        .query_one("SELECT count(*) FROM t", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(n, 2);
}

#[test]
fn many_statements_in_one_write() {
    let Some(mut c) = common::client("pipeline_many") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4, name text)")
        .unwrap();
    let names: Vec<String> = (0..20_000).map(|i| format!("name {i}")).collect();
    let ids: Vec<i32> = (0..20_000).collect();
    let mut p = c.pipeline();
    for (id, name) in ids.iter().zip(&names) {
        p.push(
            "INSERT INTO t VALUES ($1, $2) RETURNING id, name",
            &[id, name],
        )
        .unwrap();
    }
    let results = p.run().unwrap();
    assert!(results
        .iter()
        .all(|r| r.as_ref().unwrap().rows_affected() == 1));
    let last = &results[19_999].as_ref().unwrap().rows()[0];
    assert_eq!(last.get::<_, String>("name").unwrap(), "name 19999");

    // The same in unnamed-statement mode.
    c.set_unnamed_statements_only(true);
    let mut p = c.pipeline();
    for id in &ids[..1000] {
        p.push("SELECT $1::int4 + 1", &[id]).unwrap();
        p.sync();
    }
    let results = p.run().unwrap();
    let got: i32 = results[999].as_ref().unwrap().rows()[0].get(0).unwrap();
    assert_eq!(got, 1000);
}

/// What each statement of a pipeline gave: its count, or the SQLSTATE of its error
/// ("skipped" for one not run).
fn outcomes(results: &[Result<tarvel::blocking::PipelineResult, Error>]) -> Vec<String> {
    results
        .iter()
        .map(|r| match r {
            Ok(r) if r.rows().len() == 1 => r.rows()[0].get::<_, i32>(0).unwrap().to_string(),
            Ok(r) => format!("{} rows", r.rows_affected()),
            Err(Error::Skipped) => "skipped".into(),
            Err(e) => e
                .code()
                .map_or_else(|| e.to_string(), |c| c.code().to_owned()),
        })
        .collect()
}

#[test]
fn copy_in_a_pipeline_fails_alone_and_the_connection_stays_in_step() {
    let Some(mut c) = common::client("pipeline_copy") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4); INSERT INTO t VALUES (1), (2)")
        .unwrap();
    // A hang would end in this limit's timeout.
    c.set_query_timeout(Some(std::time::Duration::from_secs(10)));
    // `|` is a Sync. The COPY fails; so do the statements after it up to the next Sync,
    // and those before it in its group are rolled back, as for any error.
    let cases: &[(&[&str], &[&str])] = &[
        (&["COPY t FROM STDIN"], &["57014"]),
        (
            &["SELECT 1", "COPY t FROM STDIN", "|", "SELECT 3"],
            &["1", "57014", "3"],
        ),
        (
            &[
                "COPY t FROM STDIN",
                "|",
                "SELECT 2",
                "SELECT 3",
                "|",
                "SELECT 4",
            ],
            &["57014", "2", "3", "4"],
        ),
        (
            &[
                "INSERT INTO t VALUES (3)",
                "/* load */ copy t from stdin",
                "|",
                "SELECT 2",
            ],
            &["1 rows", "57014", "2"],
        ),
        // A carriage return ends a line comment too, for the server.
        (
            &["-- load\rCOPY t FROM STDIN", "|", "SELECT 2"],
            &["57014", "2"],
        ),
        // Empty statements before it are nothing to the server.
        (&[" ; ;COPY t FROM STDIN", "|", "SELECT 2"], &["57014", "2"]),
        (
            &["COPY t FROM STDIN", "SELECT 2", "|", "SELECT 3"],
            &["57014", "skipped", "3"],
        ),
        // An error before the COPY: the server never starts it.
        (
            &["SELECT 1 / 0", "COPY t FROM STDIN", "|", "SELECT 3"],
            &["22012", "skipped", "3"],
        ),
        (
            &["COPY t TO STDOUT", "SELECT count(*)::int4 FROM t"],
            &["2 rows", "2"],
        ),
    ];
    for (i, (statements, want)) in cases.iter().enumerate() {
        let mut p = c.pipeline();
        for sql in *statements {
            match *sql {
                "|" => p.sync(),
                sql => p.push(sql, &[]).unwrap(),
            }
        }
        let results = p.run().unwrap_or_else(|e| panic!("case {i}: {e}"));
        assert_eq!(outcomes(&results), *want, "case {i}: {statements:?}");
        if let Some(Err(e)) = results.first().filter(|_| want[0] == "57014") {
            assert!(
                e.to_string()
                    .contains("cannot run in a pipeline (use copy_in)"),
                "{e}"
            );
        }
        let n: i32 = c
            .query_one("SELECT $1::int4", &[&(i as i32)])
            .unwrap()
            .get(0)
            .unwrap();
        assert_eq!(n, i as i32, "case {i}: the next query's own answer");
        assert_eq!(c.transaction_status(), TransactionStatus::Idle);
    }
    let n: i64 = c
        .query_one("SELECT count(*) FROM t", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(n, 2, "no COPY landed anything");
}

#[test]
fn a_pipeline_past_the_query_timeout_keeps_the_answers_of_its_other_groups() {
    let Some(mut c) = common::client("pipeline_timeout") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4)").unwrap();
    c.set_query_timeout(Some(std::time::Duration::from_millis(300)));
    let mut p = c.pipeline();
    p.push("INSERT INTO t VALUES (1)", &[]).unwrap();
    p.sync();
    p.push("SELECT pg_sleep(20)::text::int4", &[]).unwrap();
    p.sync();
    p.push("SELECT 3", &[]).unwrap();
    let started = std::time::Instant::now();
    let results = p.run().expect("the answers of the groups");
    assert!(started.elapsed() < std::time::Duration::from_secs(10));
    assert!(matches!(results[1], Err(Error::Timeout(_))), "{results:?}");
    assert_eq!(outcomes(&results[..1]), ["1 rows"], "the committed group");
    assert_eq!(
        outcomes(&results[2..]),
        ["3"],
        "the group after the cancel ran"
    );
    assert_eq!(c.transaction_status(), TransactionStatus::Idle);

    // Past the limit while the pipeline is still being written.
    let big = "x".repeat(1 << 20);
    let mut p = c.pipeline();
    p.push("SELECT pg_sleep(20)::text::int4", &[]).unwrap();
    for _ in 0..48 {
        p.push("SELECT length($1::text)", &[&big]).unwrap();
    }
    p.sync();
    p.push("SELECT 3", &[]).unwrap();
    let started = std::time::Instant::now();
    let results = p.run().expect("the answers of the groups");
    assert!(started.elapsed() < std::time::Duration::from_secs(10));
    assert!(
        matches!(results[0], Err(Error::Timeout(_))),
        "{:?}",
        results[0]
    );
    assert!(results[1..49]
        .iter()
        .all(|r| matches!(r, Err(Error::Skipped))));
    assert_eq!(outcomes(&results[49..]), ["3"]);
    assert_eq!(c.transaction_status(), TransactionStatus::Idle);
}
