//! Queries, statements, the caches and errors against the real server; after every error
//! the connection answers the next query correctly.

mod common;

use tarvel::{Client, Error, SqlState, TransactionStatus};

/// The connection is in step: a fresh query gets its own answer.
#[track_caller]
fn in_step(c: &mut Client) {
    let n: i64 = c
        .query_one("SELECT $1::int8 * 2", &[&21i64])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(n, 42);
    assert_eq!(c.transaction_status(), TransactionStatus::Idle);
}

#[test]
fn execute_query_and_row_counts() {
    let Some(mut c) = common::client("queries_basic") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4 PRIMARY KEY, name text); SELECT 1")
        .unwrap();
    let n = c
        .execute(
            "INSERT INTO t SELECT g, 'n' || g FROM generate_series(1, $1) g",
            &[&5i32],
        )
        .unwrap();
    assert_eq!(n, 5);
    assert_eq!(
        c.execute("UPDATE t SET name = $1 WHERE id > 3", &[&"big"])
            .unwrap(),
        2
    );
    let rows = c
        .query(
            "SELECT id, name FROM t WHERE id <= $1 ORDER BY id",
            &[&2i32],
        )
        .unwrap();
    let got: Vec<(i32, String)> = rows
        .iter()
        .map(|r| (r.get(0).unwrap(), r.get("name").unwrap()))
        .collect();
    assert_eq!(got, [(1, "n1".to_string()), (2, "n2".to_string())]);

    assert!(c
        .query_opt("SELECT 1 FROM t WHERE id = 99", &[])
        .unwrap()
        .is_none());
    let cases = [
        ("SELECT 1 FROM t WHERE id = 99", "exactly one", 0),
        ("SELECT 1 FROM t", "exactly one", 2),
    ];
    for (sql, expected, actual) in cases {
        match c.query_one(sql, &[]) {
            Err(Error::RowCount {
                expected: e,
                actual: a,
            }) => assert_eq!((e, a), (expected, actual)),
            other => panic!("{sql}: {other:?}"),
        }
        in_step(&mut c);
    }
    assert!(matches!(
        c.query_opt("SELECT 1 FROM t", &[]),
        Err(Error::RowCount { .. })
    ));
    // Statements without rows, and an empty query.
    assert_eq!(c.execute("CREATE INDEX ON t (name)", &[]).unwrap(), 0);
    assert!(c.query("", &[]).unwrap().is_empty());
    in_step(&mut c);
}

#[test]
fn server_errors_are_typed_and_leave_the_connection_usable() {
    let Some(mut c) = common::client("queries_errors") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4 PRIMARY KEY)")
        .unwrap();
    c.execute("INSERT INTO t VALUES (1)", &[]).unwrap();
    let err = c.execute("INSERT INTO t VALUES (1)", &[]).unwrap_err();
    let db = err.as_db().expect("a server error");
    assert_eq!(db.code(), &SqlState::UNIQUE_VIOLATION);
    assert_eq!(db.severity(), "ERROR");
    assert_eq!(db.table(), Some("t"));
    assert_eq!(db.constraint(), Some("t_pkey"));
    assert_eq!(db.detail(), Some("Key (id)=(1) already exists."));
    assert!(
        err.to_string().starts_with("ERROR:  23505: duplicate key"),
        "{err}"
    );
    assert!(!err.is_closed());
    in_step(&mut c);

    // Errors at each stage: parse, bind (a value the server refuses), execute, mid-rows,
    // a batch; each followed by a good query.
    let failing: [(&str, &[&(dyn tarvel::ToSql + Sync)], SqlState); 4] = [
        ("SELEC 1", &[], SqlState::SYNTAX_ERROR),
        ("SELECT $1::int4 / 0", &[&1i32], SqlState::DIVISION_BY_ZERO),
        ("SELECT 1 FROM nowhere", &[], SqlState::UNDEFINED_TABLE),
        (
            "SELECT 10 / (5 - g) FROM generate_series(1, 9) g",
            &[],
            SqlState::DIVISION_BY_ZERO,
        ),
    ];
    for (sql, params, code) in failing {
        let params: Vec<&dyn tarvel::ToSql> = params.iter().map(|p| *p as _).collect();
        let err = c.query(sql, &params).unwrap_err();
        assert_eq!(err.code(), Some(&code), "{sql}: {err}");
        in_step(&mut c);
        // The streaming iterator reports the same error, and stays in step too.
        let failed = match c.query_iter(sql, &params) {
            Err(e) => e.code() == Some(&code),
            Ok(mut rows) => rows.any(|r| r.is_err_and(|e| e.code() == Some(&code))),
        };
        assert!(failed, "{sql}");
        in_step(&mut c);
    }
    let err = c
        .batch_execute("SELECT 1; SELECT 1/0; SELECT 2")
        .unwrap_err();
    assert_eq!(err.code(), Some(&SqlState::DIVISION_BY_ZERO));
    in_step(&mut c);
    let err = c.query_one("SELECT $1::int4", &[&"text"]).unwrap_err();
    assert!(err.to_string().contains("$1 of Rust type `&str`"), "{err}");
    assert!(err.to_string().contains("`int4`"), "{err}");
    let err = c.query_one("SELECT $1::int4", &[]).unwrap_err();
    assert!(
        matches!(
            err,
            Error::ParamCount {
                expected: 1,
                actual: 0
            }
        ),
        "{err:?}"
    );
    in_step(&mut c);
}

#[test]
fn rows_stream_and_an_early_drop_keeps_the_connection_in_step() {
    let Some(mut c) = common::client("queries_stream") else {
        return;
    };
    let mut sum = 0i64;
    let mut rows = c
        .query_iter(
            "SELECT g::int8 FROM generate_series(1, $1) g",
            &[&200_000i32],
        )
        .unwrap();
    for row in rows.by_ref() {
        sum += row.unwrap().get::<_, i64>(0).unwrap();
    }
    assert_eq!(rows.rows_affected(), Some(200_000));
    drop(rows);
    assert_eq!(sum, 200_000 * 200_001 / 2);
    let mut rows = c
        .query_iter("SELECT g FROM generate_series(1, 100000) g", &[])
        .unwrap();
    assert_eq!(rows.next().unwrap().unwrap().get::<_, i32>(0).unwrap(), 1);
    drop(rows);
    in_step(&mut c);
}

#[test]
fn statements_and_their_cache() {
    let Some(mut c) = common::client("queries_statements") else {
        return;
    };
    let s = c
        .prepare("SELECT $1::int4 + $2::int4 AS sum, $3::text AS t")
        .unwrap();
    let types: Vec<&str> = s.params().iter().map(|t| t.name()).collect();
    assert_eq!(types, ["int4", "int4", "text"]);
    let columns: Vec<(&str, &str)> = s
        .columns()
        .iter()
        .map(|c| (c.name(), c.type_().name()))
        .collect();
    assert_eq!(columns, [("sum", "int4"), ("t", "text")]);
    for i in 0..3i32 {
        let row = c.query_one(&s, &[&i, &i, &"x"]).unwrap();
        assert_eq!(row.get::<_, i32>("sum").unwrap(), 2 * i);
    }
    let typed = c.prepare_typed("SELECT $1", &[tarvel::Type::INT8]).unwrap();
    assert_eq!(typed.params(), [tarvel::Type::INT8]);

    // A bounded cache: many distinct statements, then the server holds at most the bound.
    c.set_statement_cache_size(4);
    for i in 0..20 {
        c.query(&format!("SELECT {i}"), &[]).unwrap();
    }
    drop(s);
    drop(typed);
    c.query("SELECT 'after'", &[]).unwrap();
    let held: i64 = c
        .query_one("SELECT count(*) FROM pg_prepared_statements", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert!(held <= 5, "{held} statements held on the server");

    // A dropped statement is closed by a later request, even when the first one after the
    // drop is refused before anything is sent.
    c.query("SELECT $1::int4", &[&1i32]).unwrap();
    let dropped = c.prepare("SELECT 'dropped'").unwrap();
    drop(dropped);
    assert!(c.query("SELECT $1::int4", &[&"not an int"]).is_err());
    let held: Vec<String> = c
        .query("SELECT statement FROM pg_prepared_statements", &[])
        .unwrap()
        .iter()
        .map(|r| r.get(0).unwrap())
        .collect();
    assert!(!held.iter().any(|s| s.contains("dropped")), "{held:?}");
}

#[test]
fn unnamed_statements_only_for_poolers() {
    let Some(mut c) = common::client("queries_unnamed") else {
        return;
    };
    c.set_unnamed_statements_only(true);
    c.batch_execute("CREATE TABLE t (id int4)").unwrap();
    for i in 0..3i32 {
        c.execute("INSERT INTO t VALUES ($1)", &[&i]).unwrap();
    }
    let n: i64 = c
        .query_one("SELECT count(*) FROM t", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(n, 3);
    // A result type that changes under the same text is read with the new type.
    c.batch_execute("ALTER TABLE t ALTER COLUMN id TYPE int8")
        .unwrap();
    let rows = c.query("SELECT id FROM t ORDER BY id", &[]).unwrap();
    assert_eq!(rows[2].get::<_, i64>(0).unwrap(), 2);
    // And to a type the connection never met, described on the way.
    c.batch_execute(
        "CREATE TYPE mood AS ENUM ('ok'); ALTER TABLE t ADD COLUMN m mood DEFAULT 'ok'",
    )
    .unwrap();
    let rows = c.query("SELECT * FROM t ORDER BY id", &[]).unwrap();
    assert_eq!(rows[0].columns()[1].type_().name(), "mood");
    let none: i64 = c
        .query_one("SELECT count(*) FROM pg_prepared_statements", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(none, 0);
    in_step(&mut c);
}

#[test]
fn a_cached_plan_whose_result_type_changed() {
    let Some(mut c) = common::client("queries_plan") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (v int4); INSERT INTO t VALUES (1)")
        .unwrap();
    let select = "SELECT * FROM t";
    assert_eq!(
        c.query_one(select, &[]).unwrap().get::<_, i32>(0).unwrap(),
        1
    );
    c.batch_execute("ALTER TABLE t ALTER COLUMN v TYPE int8")
        .unwrap();
    // Outside a transaction: prepared again and retried, invisibly.
    assert_eq!(
        c.query_one(select, &[]).unwrap().get::<_, i64>(0).unwrap(),
        1
    );

    // Inside one: the statement is dropped from the cache and the error returned.
    c.batch_execute("ALTER TABLE t ALTER COLUMN v TYPE int4")
        .unwrap();
    let mut tx = c.transaction().unwrap();
    let err = tx.query_one(select, &[]).unwrap_err();
    assert_eq!(err.code(), Some(&SqlState::FEATURE_NOT_SUPPORTED), "{err}");
    assert_eq!(tx.transaction_status(), TransactionStatus::Failed);
    tx.rollback().unwrap();
    assert_eq!(
        c.query_one(select, &[]).unwrap().get::<_, i32>(0).unwrap(),
        1
    );
}

#[test]
fn notices_go_to_the_handler() {
    let Some(mut c) = common::client("queries_notices") else {
        return;
    };
    let (send, receive) = std::sync::mpsc::channel();
    c.set_notice_handler(move |n| send.send(n.message().to_string()).unwrap());
    c.batch_execute("DO $$ BEGIN RAISE NOTICE 'hello %', 1; END $$")
        .unwrap();
    c.execute("DO $$ BEGIN RAISE WARNING 'careful'; END $$", &[])
        .unwrap();
    let got: Vec<String> = receive.try_iter().collect();
    assert_eq!(got, ["hello 1", "careful"]);
}

#[test]
fn a_terminated_backend_is_an_error_not_a_hang() {
    let Some(mut c) = common::client("queries_killed") else {
        return;
    };
    let pid = c.cancel_key().unwrap().process_id;
    let killer = std::thread::spawn(move || {
        let mut other = common::another("queries_killed");
        std::thread::sleep(std::time::Duration::from_millis(200));
        other
            .execute("SELECT pg_terminate_backend($1)", &[&pid])
            .unwrap();
    });
    let err = c.query("SELECT pg_sleep(30)", &[]).unwrap_err();
    killer.join().unwrap();
    assert!(err.is_closed(), "{err:?}");
    assert!(c.is_closed());
    assert!(matches!(c.query("SELECT 1", &[]), Err(Error::Closed)));
}

#[test]
fn connection_strings_and_hosts_in_order() {
    if !common::server() {
        return;
    }
    let host = std::env::var("PGHOST").unwrap();
    // An unreachable socket directory first: the next host is tried.
    let mut c = Client::connect(&format!(
        "host=/nonexistent,{host} application_name=tarvel_t"
    ))
    .unwrap();
    let name: String = c
        .query_one("SHOW application_name", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(name, "tarvel_t");
    let err = Client::connect("host=/nonexistent").unwrap_err();
    assert!(err.to_string().contains("/nonexistent"), "{err}");
    let err = Client::connect("port=notanumber").unwrap_err();
    assert!(err.to_string().contains("port"), "{err}");
    let err = Client::connect("dbname=no_such_database").unwrap_err();
    assert_eq!(err.code(), Some(&SqlState::INVALID_CATALOG_NAME), "{err}");
    let c = Client::connect("target_session_attrs=read-write").unwrap();
    assert!(!c.is_closed());
    // PostgreSQL 15 speaks 3.0 only: asked for 3.2, it negotiates down.
    let c = Client::connect("max_protocol_version=3.2").unwrap();
    assert_eq!(c.protocol_version(), (3, 0));
    assert_eq!(c.cancel_key().unwrap().secret_key.len(), 4);
    let err = Client::connect("target_session_attrs=standby").unwrap_err();
    assert!(
        err.to_string().contains("target_session_attrs=standby"),
        "{err}"
    );
}
