//! The real-server tests' connection: to the server `scripts/pg.sh` starts, in a fresh
//! schema of the test's own. Without `TARVEL_PG` a test prints a note and passes untested,
//! unless `CI` is set: then a missing server fails it.

#![allow(dead_code)]

use std::io::Write;
use std::sync::Once;

use tarvel::Client;

fn in_ci() -> bool {
    std::env::var("CI").is_ok_and(|ci| !matches!(ci.as_str(), "" | "false" | "0"))
}

/// Whether the server is there; prints the note once when it is not.
pub fn server() -> bool {
    if std::env::var_os("TARVEL_PG").is_some() {
        return true;
    }
    assert!(
        !in_ci(),
        "CI is set but TARVEL_PG is not: run the tests as `bash scripts/pg.sh run cargo test -p tarvel`"
    );
    static NOTE: Once = Once::new();
    NOTE.call_once(|| {
        let _ = writeln!(
            std::io::stderr(),
            "note: TARVEL_PG is not set, so tarvel's real-server tests are SKIPPED; \
             `bash scripts/pg.sh run cargo test -p tarvel` runs them"
        );
    });
    false
}

/// A connection (from the `PG*` variables) whose search path is the fresh schema `schema`.
pub fn client(schema: &str) -> Option<Client> {
    if !server() {
        return None;
    }
    let mut client = Client::connect("").expect("connect to the test server");
    client
        .batch_execute(&format!(
            "DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}; \
             SET search_path TO {schema}, public"
        ))
        .expect("make the test's schema");
    Some(client)
}

/// A port on the loopback where nothing listens.
pub fn closed_port() -> u16 {
    std::net::TcpListener::bind("127.0.0.1:0")
        .unwrap()
        .local_addr()
        .unwrap()
        .port()
}

/// Another connection in the same schema (which must exist).
pub fn another(schema: &str) -> Client {
    let mut client = Client::connect("").expect("connect to the test server");
    client
        .batch_execute(&format!("SET search_path TO {schema}, public"))
        .expect("set the search path");
    client
}

/// An int4 parameter whose conversion panics, as a buggy user implementation may.
pub struct Panics;

impl tarvel::ToSql for Panics {
    fn to_sql(
        &self,
        _: &tarvel::Type,
        out: &mut tarvel::BytesMut,
    ) -> Result<tarvel::IsNull, Box<dyn std::error::Error + Sync + Send>> {
        out.extend_from_slice(&[0, 0]);
        panic!("a parameter's conversion panicked");
    }

    fn accepts(ty: &tarvel::Type) -> bool {
        *ty == tarvel::Type::INT4
    }

    tarvel::to_sql_checked!();
}

#[cfg(feature = "tokio")]
pub mod tokio;
