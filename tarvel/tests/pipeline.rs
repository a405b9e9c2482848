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
