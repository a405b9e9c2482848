//! The pool managers against the real server: connections returned inside a transaction
//! (left open by hand, or by a future dropped inside one) are never handed out as they
//! are; the reset modes; many tasks through a small pool.

mod common;

use std::sync::Arc;
use std::time::Duration;

use tarvel::config::Config;
use tarvel::pool::Reset;
use tarvel::TransactionStatus;

fn config() -> Config {
    Config::parse("").unwrap()
}

#[test]
fn deadpool_hands_out_only_idle_sessions() {
    let Some(mut setup) = common::client("pool_deadpool") else {
        return;
    };
    setup.batch_execute("CREATE TABLE t (id int4)").unwrap();
    let runtime = tokio::runtime::Builder::new_multi_thread()
        .worker_threads(4)
        .enable_all()
        .build()
        .unwrap();
    runtime.block_on(async {
        use tarvel::pool::deadpool::{Manager, Pool};
        for reset in [Reset::Rollback, Reset::Discard] {
            let pool = Pool::builder(Manager::new(config()).reset(reset))
                .max_size(4)
                .build()
                .unwrap();
            let pool = Arc::new(pool);
            let mut tasks = Vec::new();
            for task in 0..64i32 {
                let pool = pool.clone();
                tasks.push(tokio::spawn(async move {
                    let mut c = pool.get().await.unwrap();
                    // Whatever the last user left, this one starts idle.
                    assert_eq!(c.ping().await.unwrap(), TransactionStatus::Idle);
                    let n: i32 = c
                        .query_one("SELECT $1::int4", &[&task])
                        .await
                        .unwrap()
                        .get(0)
                        .unwrap();
                    assert_eq!(n, task);
                    match task % 4 {
                        // A transaction left open by hand, with a row in it.
                        0 => {
                            c.batch_execute(
                                "SET search_path TO pool_deadpool; BEGIN; \
                                 INSERT INTO t VALUES (1)",
                            )
                            .await
                            .unwrap();
                        }
                        // A transaction future dropped in the middle.
                        1 => {
                            let _ = tokio::time::timeout(Duration::from_millis(1), async {
                                let tx = c.transaction().await.unwrap();
                                tx.execute("INSERT INTO pool_deadpool.t VALUES (2)", &[])
                                    .await
                                    .unwrap();
                                tokio::time::sleep(Duration::from_secs(5)).await;
                                tx.commit().await
                            })
                            .await;
                        }
                        // A session setting: kept by Rollback, dropped by Discard.
                        2 => {
                            c.batch_execute("SET application_name = 'dirty'")
                                .await
                                .unwrap();
                        }
                        _ => {
                            let name: String = c
                                .query_one("SHOW application_name", &[])
                                .await
                                .unwrap()
                                .get(0)
                                .unwrap();
                            if reset == Reset::Discard {
                                assert_ne!(name, "dirty");
                            }
                        }
                    }
                }));
            }
            for task in tasks {
                task.await.unwrap();
            }
        }
    });
    let landed: i64 = setup
        .query_one("SELECT count(*) FROM t", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(landed, 0, "no abandoned transaction committed");
}

#[test]
fn r2d2_never_hands_out_a_session_inside_a_transaction() {
    let Some(mut setup) = common::client("pool_r2d2") else {
        return;
    };
    setup.batch_execute("CREATE TABLE t (id int4)").unwrap();
    for reset in [Reset::Rollback, Reset::Discard] {
        let pool = r2d2::Pool::builder()
            .max_size(2)
            .build(tarvel::pool::r2d2::Manager::new(config()).reset(reset))
            .unwrap();
        for round in 0..6 {
            let mut c = pool.get().unwrap();
            assert_eq!(c.transaction_status(), TransactionStatus::Idle);
            if reset == Reset::Discard {
                let name: String = c
                    .query_one("SHOW application_name", &[])
                    .unwrap()
                    .get(0)
                    .unwrap();
                assert_ne!(name, "dirty");
            }
            c.batch_execute("SET application_name = 'dirty'").unwrap();
            if round % 2 == 0 {
                c.batch_execute("BEGIN; INSERT INTO pool_r2d2.t VALUES (1)")
                    .unwrap();
            }
        }
    }
    let landed: i64 = setup
        .query_one("SELECT count(*) FROM t", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(landed, 0);
}
