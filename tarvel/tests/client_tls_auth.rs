//! The blocking client over TCP against the test server's TLS listener and its password
//! users: each sslmode (what the server sees in `pg_stat_ssl`), verify-full with a wrong host
//! name, channel binding, each authentication method with right and wrong passwords, and
//! passwords kept out of every message.

#![cfg(feature = "tls")]

mod common;

use tarvel::config::Config;
use tarvel::{Client, Error, SqlState};

fn var(name: &str) -> String {
    std::env::var(name)
        .unwrap_or_else(|_| panic!("{name} is not set: start the server with scripts/pg.sh"))
}

/// Connects with `s`, with the environment's `PG*` variables left out (only the HOME of an
/// empty directory), so that nothing but `s` decides.
fn connect(s: &str) -> Result<Client, Error> {
    let home = std::env::temp_dir().join("tarvel-client-tls-home-empty");
    let _ = std::fs::create_dir_all(&home);
    let home = home.display().to_string();
    let config = Config::parse_with_env(s, |n| (n == "HOME").then(|| home.clone()))
        .map_err(|e| Error::Config(e.to_string()))?;
    Client::connect_config(&config)
}

/// Whether the session runs over TLS, as the server sees it.
fn on_tls(c: &mut Client) -> bool {
    c.query_one(
        "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()",
        &[],
    )
    .unwrap()
    .get(0)
    .unwrap()
}

#[test]
fn each_sslmode() {
    if !common::server() {
        return;
    }
    let (user, password) = (var("TARVEL_PG_SCRAM_USER"), var("TARVEL_PG_SCRAM_PASSWORD"));
    let base = format!(
        "host=localhost port={} user={user} password={password} dbname=postgres",
        var("TARVEL_PG_TCP_PORT")
    );
    let wrong_name = format!(
        "host=wrong.name hostaddr=127.0.0.1 port={} user={user} password={password} dbname=postgres",
        var("TARVEL_PG_TCP_PORT")
    );
    let ca = var("TARVEL_PG_CA");
    // (settings, Some(over TLS) or None for a refusal, what the refusal says)
    let cases: Vec<(String, Option<bool>, &str)> = vec![
        (format!("{base} sslmode=disable"), Some(false), ""),
        (format!("{base} sslmode=allow"), Some(false), ""),
        (format!("{base} sslmode=prefer"), Some(true), ""),
        (format!("{base} sslmode=require"), Some(true), ""),
        (
            format!("{base} sslmode=verify-ca sslrootcert={ca}"),
            Some(true),
            "",
        ),
        (
            format!("{base} sslmode=verify-full sslrootcert={ca}"),
            Some(true),
            "",
        ),
        (
            format!("{wrong_name} sslmode=verify-ca sslrootcert={ca}"),
            Some(true),
            "",
        ),
        (
            format!("{wrong_name} sslmode=verify-full sslrootcert={ca}"),
            None,
            "not valid for",
        ),
        (
            format!("{base} sslmode=require channel_binding=require"),
            Some(true),
            "",
        ),
        (
            format!("{base} sslmode=disable channel_binding=require"),
            None,
            "channel",
        ),
        // PostgreSQL 15 knows no direct TLS: it takes the ClientHello for a startup packet.
        (
            format!("{base} sslmode=require sslnegotiation=direct"),
            None,
            "",
        ),
    ];
    for (s, want, says) in cases {
        match (connect(&s), want) {
            (Ok(mut c), Some(tls)) => assert_eq!(on_tls(&mut c), tls, "{s}"),
            (Err(e), None) => {
                assert!(e.to_string().contains(says), "{s}: {e}");
                assert!(
                    !format!("{e} {e:?}").contains(&password),
                    "{s}: the password shows"
                );
            }
            (Ok(_), None) => panic!("{s}: connected"),
            (Err(e), Some(_)) => panic!("{s}: {e}"),
        }
    }
}

#[test]
fn each_password_method_and_a_wrong_password() {
    if !common::server() {
        return;
    }
    let port = var("TARVEL_PG_TCP_PORT");
    for kind in ["SCRAM", "MD5", "PASSWORD"] {
        let user = var(&format!("TARVEL_PG_{kind}_USER"));
        let password = var(&format!("TARVEL_PG_{kind}_PASSWORD"));
        for sslmode in ["disable", "require"] {
            let s =
                format!("host=127.0.0.1 port={port} user={user} dbname=postgres sslmode={sslmode}");
            let mut c = connect(&format!("{s} password={password}")).unwrap();
            let who: String = c
                .query_one("SELECT current_user::text", &[])
                .unwrap()
                .get(0)
                .unwrap();
            assert_eq!(who, user);
            let debug = format!("{c:?}");
            assert!(!debug.contains(&password), "{debug}");

            let wrong = format!("{password}-wrong");
            let err = connect(&format!("{s} password={wrong}")).unwrap_err();
            assert_eq!(
                err.code(),
                Some(&SqlState::INVALID_PASSWORD),
                "{kind}: {err}"
            );
            assert!(
                err.to_string().contains("password authentication failed"),
                "{err}"
            );
            let shown = format!("{err} {err:?}");
            assert!(
                !shown.contains(&wrong) && !shown.contains(&password),
                "{shown}"
            );

            let err = connect(&s).unwrap_err();
            assert!(matches!(err, Error::Auth(_)), "{kind}: {err:?}");
        }
    }
    // require_auth refuses a method before any password is sent.
    let s = format!(
        "host=127.0.0.1 port={port} user={} password={} dbname=postgres sslmode=disable \
         require_auth=scram-sha-256",
        var("TARVEL_PG_MD5_USER"),
        var("TARVEL_PG_MD5_PASSWORD")
    );
    assert!(matches!(connect(&s), Err(Error::Auth(_))));
}
