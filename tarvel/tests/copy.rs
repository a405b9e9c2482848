//! Binary COPY in and out through the connection, with the column types from the server.

mod common;

use tarvel::{Error, FromSql, SqlState, ToSql};

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    Sad,
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "point2")]
struct Point2 {
    x: i32,
    y: i32,
}

#[test]
fn rows_go_in_and_come_out() {
    let Some(mut c) = common::client("copy_roundtrip") else {
        return;
    };
    c.batch_execute(
        "CREATE TYPE mood AS ENUM ('happy', 'sad'); CREATE TYPE point2 AS (x int4, y int4);
         CREATE TABLE t (id int4, name text, m mood, p point2, tags mood[])",
    )
    .unwrap();
    let mut copy = c.copy_in("t", &["id", "name", "m", "p", "tags"]).unwrap();
    assert_eq!(copy.types()[2].name(), "mood");
    const ROWS: i32 = 20_000;
    for i in 0..ROWS {
        let mood = if i % 2 == 0 { Mood::Happy } else { Mood::Sad };
        let name = (i % 3 != 0).then(|| format!("n{i}"));
        copy.write_row(&[
            &i,
            &name,
            &mood,
            &Point2 { x: i, y: -i },
            &vec![mood, Mood::Sad],
        ])
        .unwrap();
    }
    assert_eq!(copy.finish().unwrap(), ROWS as u64);

    let (count, sad): (i64, i64) = {
        let row = c
            .query_one(
                "SELECT count(*), count(*) FILTER (WHERE m = 'sad') FROM t",
                &[],
            )
            .unwrap();
        (row.get(0).unwrap(), row.get(1).unwrap())
    };
    assert_eq!((count, sad), (ROWS as i64, ROWS as i64 / 2));

    let mut out = c
        .copy_out("SELECT id, name, m, p, tags FROM t ORDER BY id")
        .unwrap();
    let mut n = 0;
    while let Some(row) = out.next_row().unwrap() {
        let id: i32 = row.get(0).unwrap();
        assert_eq!(id, n);
        assert_eq!(
            row.get::<Option<String>>(1).unwrap(),
            (n % 3 != 0).then(|| format!("n{n}"))
        );
        assert_eq!(row.get::<Point2>(3).unwrap(), Point2 { x: n, y: -n });
        assert_eq!(row.get::<Vec<Mood>>(4).unwrap().len(), 2);
        n += 1;
    }
    assert_eq!(out.rows(), Some(ROWS as u64));
    drop(out);
    assert_eq!(n, ROWS);

    // Dropped midway: the rest is read and the connection stays in step.
    let mut out = c.copy_out("SELECT id FROM t").unwrap();
    out.next_row().unwrap().unwrap();
    drop(out);
    assert_eq!(
        c.query_one("SELECT 3::int4", &[])
            .unwrap()
            .get::<_, i32>(0)
            .unwrap(),
        3
    );
}

/// Without a column list a COPY takes every column the server lets it write: not the
/// generated ones, nor those dropped; quoted names and a schema-qualified table work too.
#[test]
fn copy_in_without_columns_writes_what_the_server_takes() {
    let Some(mut c) = common::client("copy_all_columns") else {
        return;
    };
    c.batch_execute(
        r#"CREATE TABLE "Odd name" (id int4, gone text, "Mixed Case" text,
                                    twice int4 GENERATED ALWAYS AS (id * 2) STORED);
           ALTER TABLE "Odd name" DROP COLUMN gone"#,
    )
    .unwrap();
    let schema: String = c
        .query_one("SELECT current_schema()::text", &[])
        .unwrap()
        .get(0)
        .unwrap();
    for table in [
        r#""Odd name""#.to_string(),
        format!(r#""{schema}"."Odd name""#),
    ] {
        let mut copy = c.copy_in(&table, &[]).unwrap();
        assert_eq!(copy.types(), &[tarvel::Type::INT4, tarvel::Type::TEXT]);
        copy.write_row(&[&21i32, &"x"]).unwrap();
        assert_eq!(copy.finish().unwrap(), 1);
    }
    let rows = c
        .query(r#"SELECT twice, "Mixed Case" FROM "Odd name""#, &[])
        .unwrap();
    assert_eq!(rows.len(), 2);
    assert_eq!(rows[0].get::<_, i32>(0).unwrap(), 42);
}

#[test]
fn a_refused_row_aborts_the_copy_and_lands_nothing() {
    let Some(mut c) = common::client("copy_refused") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4, name text)")
        .unwrap();
    let mut copy = c.copy_in("t", &[]).unwrap();
    for i in 0..10_000i32 {
        copy.write_row(&[&i, &"x"]).unwrap();
    }
    let err = copy.write_row(&[&"not a number", &"x"]).unwrap_err();
    assert!(matches!(err, Error::Copy(_)), "{err:?}");
    assert!(err.to_string().contains("int4"), "{err}");
    drop(copy);
    let n: i64 = c
        .query_one("SELECT count(*) FROM t", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(n, 0);

    // Dropped unfinished: aborted too.
    let mut copy = c.copy_in("t", &["id"]).unwrap();
    copy.write_row(&[&1i32]).unwrap();
    drop(copy);
    let n: i64 = c
        .query_one("SELECT count(*) FROM t", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(n, 0);

    // A row the server refuses (a constraint): its error, nothing landed, in step.
    c.batch_execute("ALTER TABLE t ADD CHECK (id < 5000)")
        .unwrap();
    let mut copy = c.copy_in("t", &["id"]).unwrap();
    for i in 0..6000i32 {
        copy.write_row(&[&i]).unwrap();
    }
    let err = copy.finish().unwrap_err();
    assert_eq!(err.code(), Some(&SqlState::CHECK_VIOLATION), "{err}");
    let n: i64 = c
        .query_one("SELECT count(*) FROM t", &[])
        .unwrap()
        .get(0)
        .unwrap();
    assert_eq!(n, 0);

    // Errors before the stream starts.
    assert_eq!(
        c.copy_in("nowhere", &[]).err().unwrap().code(),
        Some(&SqlState::UNDEFINED_TABLE)
    );
    assert!(c.copy_out("SELECT 1/0").is_err());
    assert_eq!(
        c.query_one("SELECT 4::int4", &[])
            .unwrap()
            .get::<_, i32>(0)
            .unwrap(),
        4
    );
}

#[test]
fn a_backend_terminated_mid_copy_is_an_error_not_a_hang() {
    let Some(mut c) = common::client("copy_killed") else {
        return;
    };
    c.batch_execute("CREATE TABLE t (id int4)").unwrap();
    let pid = c.cancel_key().unwrap().process_id;
    let mut killer = common::another("copy_killed");

    // Mid-COPY out: a long stream, the backend terminated after its first rows.
    let mut out = c
        .copy_out("SELECT generate_series(1, 100000000) AS g")
        .unwrap();
    out.next_row().unwrap().unwrap();
    killer
        .execute("SELECT pg_terminate_backend($1)", &[&pid])
        .unwrap();
    let err = loop {
        match out.next_row() {
            Ok(Some(_)) => {}
            Ok(None) => panic!("the stream ended normally"),
            Err(e) => break e,
        }
    };
    drop(out);
    assert!(err.is_closed(), "{err:?}");
    assert!(c.is_closed());

    // Mid-COPY in.
    let mut c = common::another("copy_killed");
    let pid = c.cancel_key().unwrap().process_id;
    let mut copy = c.copy_in("t", &[]).unwrap();
    copy.write_row(&[&1i32]).unwrap();
    killer
        .execute("SELECT pg_terminate_backend($1)", &[&pid])
        .unwrap();
    std::thread::sleep(std::time::Duration::from_millis(100));
    let mut failed = None;
    for i in 0..1_000_000i32 {
        if let Err(e) = copy.write_row(&[&i]) {
            failed = Some(e);
            break;
        }
    }
    let err = match failed {
        Some(e) => e,
        None => copy.finish().unwrap_err(),
    };
    assert!(err.is_closed(), "{err:?}");
}
