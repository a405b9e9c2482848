//! The value-by-value check of the real-server tests of the built-in types: each value is written
//! in binary COPY and printed by the server as text, compared with the text PostgreSQL's
//! documentation gives for it; the server's own value of that text is the same bytes, and both
//! read back equal.

// Each test binary uses some of the helpers.
#![allow(dead_code)]

use std::fmt::Debug;

use tarvel_server_tests::Server;
use tarvel_types::{FromSqlOwned, ToSql, Type};

/// Quotes `text` as an SQL string literal.
pub fn literal(text: &str) -> String {
    format!("'{}'", text.replace('\'', "''"))
}

/// Checks each `(text, value)` of `cases` as a value of `sql_type` (described by `ty`), in a table
/// `table` of its own: written, the server prints `text`; the server's own value of `text` has the
/// bytes `value` writes; both read back as `value`. The server prints times in UTC.
#[track_caller]
pub fn round_trip<T>(server: &Server, table: &str, sql_type: &str, ty: &Type, cases: &[(&str, T)])
where
    T: ToSql + FromSqlOwned + PartialEq + Debug,
{
    check(server, table, sql_type, ty, cases, true);
}

/// [`round_trip`] for values that the server keeps in a form of its own (`jsonb`) or sends with
/// a field it ignores (the display scale of a numeric infinity), so that the bytes it sends are
/// not the ones written: what it sends back of ours is what it sends of its own value of `text`.
#[track_caller]
pub fn round_trip_normalized<T>(
    server: &Server,
    table: &str,
    sql_type: &str,
    ty: &Type,
    cases: &[(&str, T)],
) where
    T: ToSql + FromSqlOwned + PartialEq + Debug,
{
    check(server, table, sql_type, ty, cases, false);
}

#[track_caller]
fn check<T>(
    server: &Server,
    table: &str,
    sql_type: &str,
    ty: &Type,
    cases: &[(&str, T)],
    same_bytes: bool,
) where
    T: ToSql + FromSqlOwned + PartialEq + Debug,
{
    server.exec(&format!("CREATE TABLE {table} (n int4, v {sql_type})"));
    let numbers: Vec<i32> = (0..cases.len() as i32).collect();
    let rows: Vec<Vec<&dyn ToSql>> = numbers
        .iter()
        .zip(cases)
        .map(|(n, (_, value))| vec![n as &dyn ToSql, value as &dyn ToSql])
        .collect();
    server.copy_in(&format!("{table} (n, v)"), &[&Type::INT4, ty], &rows);

    let printed = server.query(&format!(
        "SET TimeZone = 'UTC'; SELECT v::text FROM {table} ORDER BY n"
    ));
    let expected: Vec<Vec<Option<String>>> = cases
        .iter()
        .map(|(text, _)| vec![Some(text.to_string())])
        .collect();
    assert_eq!(
        printed, expected,
        "{sql_type} as the server prints what we wrote"
    );

    // The server's own values of the texts, through psql's input, which takes any length.
    let servers: Vec<String> = cases
        .iter()
        .enumerate()
        .map(|(n, (text, _))| format!("({n}, {}::{sql_type})", literal(text)))
        .collect();
    server.exec(&format!(
        "CREATE TABLE {table}_theirs AS SELECT * FROM (VALUES {}) theirs (n, v)",
        servers.join(", ")
    ));
    let query = format!(
        "SELECT ours.v, theirs.v FROM {table} ours JOIN {table}_theirs theirs USING (n) ORDER BY n"
    );
    let read = server.copy_out(&query, &[ty, ty], |row| {
        let raw: Vec<Vec<u8>> = (0..2)
            .map(|i| row.raw(i).unwrap().expect("not NULL").to_vec())
            .collect();
        let values: Vec<T> = (0..2)
            .map(|i| row.get(i).unwrap_or_else(|e| panic!("{e}")))
            .collect();
        (raw, values)
    });
    assert_eq!(read.len(), cases.len());
    for ((raw, values), (text, value)) in read.iter().zip(cases) {
        assert_eq!(
            raw[0], raw[1],
            "{text}: ours as the server sends it, and its own"
        );
        if same_bytes {
            let ours = server.write(value, ty);
            assert_eq!(
                ours.as_ref(),
                Some(&raw[1]),
                "{text}: our bytes as the server's own"
            );
        }
        assert_eq!(values[0], *value, "{text}: ours read back");
        assert_eq!(values[1], *value, "{text}: the server's read");
    }
}

/// Reads the server's value of `text` (an SQL expression) as `T` and gives the error.
#[track_caller]
pub fn refused<T>(server: &Server, expr: &str, ty: &Type) -> String
where
    T: FromSqlOwned + Debug,
{
    let read = server.copy_out(&format!("SELECT {expr}"), &[ty], |row| {
        row.get::<T>(0).map_err(|e| e.to_string())
    });
    match &read[..] {
        [Err(e)] => e.clone(),
        other => panic!("{expr} read as {other:?}"),
    }
}
