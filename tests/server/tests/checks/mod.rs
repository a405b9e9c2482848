//! The value-by-value check that the tests of the network, range, bit-string, geometry and
//! other value types share: values the server makes from SQL text are read into Rust and
//! compared with what the documentation says they are, the Rust values are written back and
//! the server prints each one as the expected text, and reading them back gives them again.

#![allow(dead_code)]

use std::fmt::Debug;

use tarvel_server_tests::Server;
use tarvel_types::{FromSqlOwned, ToSql, Type};

/// One value: its SQL literal, the Rust value it is, and the text the server prints for it.
pub struct Case<T> {
    pub literal: &'static str,
    pub value: T,
    pub text: &'static str,
}

/// Shorthand for a [`Case`].
pub fn case<T>(literal: &'static str, value: T, text: &'static str) -> Case<T> {
    Case {
        literal,
        value,
        text,
    }
}

/// The column type `sql` (such as `inet` or `bit(5)`) in a table `table` of the test's schema:
/// every case's literal is inserted, read back over binary COPY as `T` and compared with its
/// value (and, when `same_bytes`, the Rust value written is byte for byte what the server
/// sent), printed as its text; then every value is written over binary COPY, printed by the
/// server as the same text and read back equal.
#[track_caller]
pub fn check<T>(
    server: &Server,
    table: &str,
    sql: &str,
    ty: &Type,
    cases: &[Case<T>],
    same_bytes: bool,
) where
    T: ToSql + FromSqlOwned + PartialEq + Debug,
{
    let inserts: Vec<String> = cases
        .iter()
        .enumerate()
        .map(|(i, c)| format!("({i}, {})", c.literal))
        .collect();
    server.exec(&format!(
        "CREATE TABLE {table} (n int4 PRIMARY KEY, v {sql});
         INSERT INTO {table} VALUES {};",
        inserts.join(", ")
    ));
    let columns = [&Type::INT4, ty];

    // The server's values, read.
    let read = server.copy_out(
        &format!("SELECT n, v FROM {table} ORDER BY n"),
        &columns,
        |row| {
            let value: T = row.get(1).unwrap_or_else(|e| panic!("{e}"));
            (value, row.raw(1).unwrap().map(<[u8]>::to_vec))
        },
    );
    assert_eq!(read.len(), cases.len());
    for ((value, raw), c) in read.iter().zip(cases) {
        assert_eq!(value, &c.value, "{} read", c.literal);
        if same_bytes {
            assert_eq!(
                &server.write(&c.value, ty),
                raw,
                "{:?} written as the server sends {}",
                c.value,
                c.literal
            );
        }
    }
    let texts = server.query(&format!("SELECT v::text FROM {table} ORDER BY n"));
    for (row, c) in texts.iter().zip(cases) {
        assert_eq!(row[0].as_deref(), Some(c.text), "{} printed", c.literal);
    }

    // Ours, numbered after the server's.
    let ns: Vec<i32> = (0..cases.len() as i32).map(|i| 1000 + i).collect();
    let rows: Vec<Vec<&dyn ToSql>> = ns
        .iter()
        .zip(cases)
        .map(|(n, c)| vec![n as &dyn ToSql, &c.value])
        .collect();
    server.copy_in(&format!("{table} (n, v)"), &columns, &rows);
    let texts = server.query(&format!(
        "SELECT v::text FROM {table} WHERE n >= 1000 ORDER BY n"
    ));
    assert_eq!(texts.len(), cases.len());
    for (row, c) in texts.iter().zip(cases) {
        assert_eq!(row[0].as_deref(), Some(c.text), "{:?} written", c.value);
    }
    let back = server.copy_out(
        &format!("SELECT v FROM {table} WHERE n >= 1000 ORDER BY n"),
        &[ty],
        |row| row.get::<T>(0).unwrap_or_else(|e| panic!("{e}")),
    );
    for (value, c) in back.iter().zip(cases) {
        assert_eq!(value, &c.value, "{:?} read back", c.value);
    }
    server.exec(&format!("DELETE FROM {table} WHERE n >= 1000;"));
}

/// Values the server stores in another form (a canonical range, a box with its corners
/// sorted): each is written over binary COPY to `table`'s column `v` (of type `ty`), printed
/// by the server as the expected text, and read back as the expected value.
#[track_caller]
pub fn check_writes<T>(server: &Server, table: &str, ty: &Type, cases: &[(T, &str, T)])
where
    T: ToSql + FromSqlOwned + PartialEq + Debug,
{
    let columns = [&Type::INT4, ty];
    let ns: Vec<i32> = (0..cases.len() as i32).map(|i| 2000 + i).collect();
    let rows: Vec<Vec<&dyn ToSql>> = ns
        .iter()
        .zip(cases)
        .map(|(n, (value, _, _))| vec![n as &dyn ToSql, value])
        .collect();
    server.copy_in(&format!("{table} (n, v)"), &columns, &rows);
    let texts = server.query(&format!(
        "SELECT v::text FROM {table} WHERE n >= 2000 ORDER BY n"
    ));
    let back = server.copy_out(
        &format!("SELECT v FROM {table} WHERE n >= 2000 ORDER BY n"),
        &[ty],
        |row| row.get::<T>(0).unwrap_or_else(|e| panic!("{e}")),
    );
    assert_eq!(texts.len(), cases.len());
    for ((text, value), (written, expected_text, expected)) in texts.iter().zip(&back).zip(cases) {
        assert_eq!(
            text[0].as_deref(),
            Some(*expected_text),
            "{written:?} written"
        );
        assert_eq!(value, expected, "{written:?} read back");
    }
    server.exec(&format!("DELETE FROM {table} WHERE n >= 2000;"));
}

/// A value the server refuses: writing it to `table`'s column `v` fails with an error that
/// contains `message`, and no row lands.
#[track_caller]
pub fn check_refused(server: &Server, table: &str, ty: &Type, value: &dyn ToSql, message: &str) {
    let before = server.query(&format!("SELECT count(*) FROM {table}"));
    let err = server
        .try_copy_in(
            &format!("{table} (n, v)"),
            &[&Type::INT4, ty],
            &[vec![&3000i32 as &dyn ToSql, value]],
        )
        .unwrap_err();
    assert!(err.contains(message), "{err}");
    assert_eq!(
        server.query(&format!("SELECT count(*) FROM {table}")),
        before,
        "nothing lands"
    );
}
