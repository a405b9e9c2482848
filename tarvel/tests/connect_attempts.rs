//! Several hosts, every one failing: the error lists every attempt (where it went and why),
//! keeps the last one's kind, and never shows the password. Both clients. (The addresses of
//! one name, each an attempt, are tested in the library, with names of made-up addresses.)

mod common;

use std::error::Error as _;
use std::io::ErrorKind;

use tarvel::{Error, SqlState};

/// The error of connecting with `params`, from the blocking and then the async client.
fn failures(params: &str) -> Vec<Error> {
    #[allow(unused_mut)]
    let mut errors = vec![tarvel::Client::connect(params).unwrap_err()];
    #[cfg(feature = "tokio")]
    {
        let runtime = tokio::runtime::Builder::new_current_thread()
            .enable_all()
            .build()
            .unwrap();
        errors.push(
            runtime.block_on(async { tarvel::tokio::Client::connect(params).await.unwrap_err() }),
        );
    }
    errors
}

#[test]
fn every_failed_attempt_is_reported_in_one_error() {
    let (a, b) = (common::closed_port(), common::closed_port());

    // Nothing listens anywhere: an I/O error of the kind the last attempt had, whose
    // source chain ends at that attempt's own error.
    for e in failures(&format!(
        "host=127.0.0.1,127.0.0.1 port={a},{b} sslmode=disable connect_timeout=5"
    )) {
        let Error::Io(io) = &e else { panic!("{e:?}") };
        assert_eq!(io.kind(), ErrorKind::ConnectionRefused, "{e}");
        let text = e.to_string();
        assert!(text.contains("all 2 connection attempts failed"), "{text}");
        for port in [a, b] {
            assert!(text.contains(&format!("127.0.0.1:{port}")), "{text}");
        }
        let cause = e.source().and_then(|s| s.source()).expect("the last cause");
        assert!(cause.to_string().contains(&format!(":{b}")), "{cause}");
        assert!(!cause.to_string().contains(&format!(":{a}")), "{cause}");
    }

    // One host: its error alone, as before.
    for e in failures(&format!("host=127.0.0.1 port={a} sslmode=disable")) {
        assert!(!e.to_string().contains("attempts"), "{e}");
    }

    if !common::server() {
        return;
    }
    // A missing socket, a closed port, then the server refusing the password: the server's
    // error (its SQLSTATE callers match on) with every attempt in its message.
    let var = |n: &str| std::env::var(n).unwrap();
    let port = var("TARVEL_PG_TCP_PORT");
    let secret = "not-the-password-4711";
    let params = format!(
        "host=/nonexistent-dir,127.0.0.1,127.0.0.1 port={port},{a},{port} user={} \
         password={secret} sslmode=disable dbname=postgres connect_timeout=5",
        var("TARVEL_PG_SCRAM_USER"),
    );
    for e in failures(&params) {
        assert_eq!(e.code(), Some(&SqlState::INVALID_PASSWORD), "{e}");
        let text = e.to_string();
        assert!(text.contains("all 3 connection attempts failed"), "{text}");
        assert!(
            text.contains(&format!("/nonexistent-dir/.s.PGSQL.{port}")),
            "{text}"
        );
        assert!(text.contains(&format!("127.0.0.1:{a}")), "{text}");
        assert!(text.contains(&format!("127.0.0.1:{port}: FATAL")), "{text}");
        assert!(text.contains("28P01"), "{text}");
        assert!(
            !text.contains(secret) && !format!("{e:?}").contains(secret),
            "{e:?}"
        );
    }
}

/// A host name goes through the system's resolver, and each attempt names the address it
/// went to beside the name (`localhost` resolves to 127.0.0.1 at least; where it also
/// resolves to ::1, that address is one more attempt).
#[test]
fn an_attempt_at_a_name_names_its_address() {
    let a = common::closed_port();
    for e in failures(&format!(
        "host=localhost,127.0.0.1 port={a} sslmode=disable connect_timeout=5"
    )) {
        let text = e.to_string();
        assert!(
            text.contains(&format!("localhost (127.0.0.1):{a}")),
            "{text}"
        );
        assert!(
            text.contains(&format!("\n    cannot connect to 127.0.0.1:{a}")),
            "{text}"
        );
    }
    for e in failures("host=no-such-host.invalid port=5432 sslmode=disable") {
        assert!(e.to_string().contains("no-such-host.invalid:5432"), "{e}");
    }

    if !common::server() {
        return;
    }
    let var = |n: &str| std::env::var(n).unwrap();
    let params = format!(
        "host=localhost port={} user={} password={} sslmode=disable dbname=postgres",
        var("TARVEL_PG_TCP_PORT"),
        var("TARVEL_PG_SCRAM_USER"),
        var("TARVEL_PG_SCRAM_PASSWORD"),
    );
    let mut c = tarvel::Client::connect(&params).expect("the server by name");
    c.batch_execute("SELECT 1").unwrap();
}
