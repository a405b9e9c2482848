//! Transaction guards: commit, rollback, rollback on drop, savepoints, options.

mod common;

use tarvel::blocking::IsolationLevel;
use tarvel::{Client, SqlState, TransactionStatus};

fn ids(c: &mut Client) -> Vec<i32> {
    c.query("SELECT id FROM t ORDER BY id", &[])
        .unwrap()
        .iter()
        .map(|r| r.get(0).unwrap())
        .collect()
}

#[test]
fn commit_rollback_drop_and_savepoints() {
    let Some(mut c) = common::client("tx_guards") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4 PRIMARY KEY)")
        .unwrap();

    let mut tx = c.transaction().unwrap();
    tx.execute("INSERT INTO t VALUES (1)", &[]).unwrap();
    assert_eq!(tx.transaction_status(), TransactionStatus::InTransaction);
    tx.commit().unwrap();

    let mut tx = c.transaction().unwrap();
    tx.execute("INSERT INTO t VALUES (2)", &[]).unwrap();
    tx.rollback().unwrap();

    {
        let mut tx = c.transaction().unwrap();
        tx.execute("INSERT INTO t VALUES (3)", &[]).unwrap();
        // Dropped: rolled back.
    }
    assert_eq!(c.transaction_status(), TransactionStatus::Idle);
    assert_eq!(ids(&mut c), [1]);

    // Nested: a failed savepoint rolls back alone; the outer transaction goes on.
    let mut tx = c.transaction().unwrap();
    tx.execute("INSERT INTO t VALUES (10)", &[]).unwrap();
    {
        let mut sp = tx.transaction().unwrap();
        sp.execute("INSERT INTO t VALUES (11)", &[]).unwrap();
        let err = sp.execute("INSERT INTO t VALUES (10)", &[]).unwrap_err();
        assert_eq!(err.code(), Some(&SqlState::UNIQUE_VIOLATION));
        assert_eq!(sp.transaction_status(), TransactionStatus::Failed);
    }
    {
        let mut sp = tx.transaction().unwrap();
        sp.execute("INSERT INTO t VALUES (12)", &[]).unwrap();
        let mut deeper = sp.transaction().unwrap();
        deeper.execute("INSERT INTO t VALUES (13)", &[]).unwrap();
        deeper.commit().unwrap();
        sp.commit().unwrap();
    }
    tx.commit().unwrap();
    assert_eq!(ids(&mut c), [1, 10, 12, 13]);
}

#[test]
fn options_reach_the_server() {
    let Some(mut c) = common::client("tx_options") else {
        return;
    };
    let mut tx = c
        .build_transaction()
        .isolation_level(IsolationLevel::Serializable)
        .read_only(true)
        .deferrable(true)
        .start()
        .unwrap();
    let row = tx
        .query_one(
            "SELECT current_setting('transaction_isolation'), current_setting('transaction_read_only'), \
             current_setting('transaction_deferrable')",
            &[],
        )
        .unwrap();
    let got: (String, String, String) = (
        row.get(0).unwrap(),
        row.get(1).unwrap(),
        row.get(2).unwrap(),
    );
    assert_eq!(got, ("serializable".into(), "on".into(), "on".into()));
    let err = tx.execute("CREATE TABLE nope (x int4)", &[]).unwrap_err();
    assert_eq!(err.code(), Some(&SqlState::READ_ONLY_SQL_TRANSACTION));
    drop(tx);
    assert_eq!(c.transaction_status(), TransactionStatus::Idle);
}
