//! `connect_timeout` bounds the whole attempt at an address, not each read: a server that
//! answers step by step, every step in time but all of them far too late, fails the attempt
//! at the timeout, and the next host is tried. Both clients.

mod common;

use std::io::{Read, Write};
use std::net::TcpListener;
use std::thread;
use std::time::{Duration, Instant};

use tarvel::Error;

const OK: &[u8] = b"R\0\0\0\x08\0\0\0\0";
const KEY: &[u8] = b"K\0\0\0\x0c\0\0\0\x07\x01\x02\x03\x04";
const READY: &[u8] = b"Z\0\0\0\x05I";

/// `connect_timeout=2` (the parameters' value) and the bounds of a timed-out attempt: not
/// before the timeout, and well before the slow server's answer would have ended.
const TIMEOUT: Duration = Duration::from_secs(2);
const LATEST: Duration = Duration::from_secs(6);

/// The pause before each byte the slow server dribbles: every read is answered well
/// within the timeout.
const PAUSE: Duration = Duration::from_millis(400);

/// One step of the slow server.
#[derive(Clone, Copy)]
enum Step {
    /// Read what the client sent (an SSLRequest, the startup message).
    Read,
    /// Wait, then send these bytes at once.
    Late(Duration, &'static [u8]),
    /// Send these bytes one at a time, [`PAUSE`] before each.
    Dribble(&'static [u8]),
}
use Step::{Dribble, Late, Read as ReadIt};

/// A server for one connection that follows `script`, then hangs up; gives its port.
fn serve(script: Vec<Step>) -> u16 {
    let listener = TcpListener::bind("127.0.0.1:0").unwrap();
    let port = listener.local_addr().unwrap().port();
    thread::spawn(move || {
        let (mut s, _) = listener.accept().unwrap();
        s.set_read_timeout(Some(Duration::from_secs(20))).unwrap();
        let mut buf = [0u8; 4096];
        for step in script {
            let sent = match step {
                ReadIt => s.read(&mut buf).map(|_| ()),
                Late(pause, bytes) => {
                    thread::sleep(pause);
                    s.write_all(bytes)
                }
                // A client that gave up makes a write fail soon: the server stops then.
                Dribble(bytes) => bytes.iter().try_for_each(|b| {
                    thread::sleep(PAUSE);
                    s.write_all(&[*b])
                }),
            };
            if sent.is_err() {
                return;
            }
        }
    });
    port
}

/// Connects with the blocking client and then the async one, each to the hosts whose
/// ports `ports` makes afresh; gives each result with how long it took.
fn connect_both(ports: impl Fn() -> String, settings: &str) -> Vec<(Result<(), Error>, Duration)> {
    let params = |ports: String| {
        format!(
            "host=127.0.0.1,127.0.0.1 port={ports} user=fake dbname=fake connect_timeout=2 \
             passfile=/nonexistent {settings}"
        )
    };
    let started = Instant::now();
    #[allow(unused_mut)]
    let mut results = vec![(
        tarvel::Client::connect(&params(ports())).map(drop),
        started.elapsed(),
    )];
    #[cfg(feature = "tokio")]
    {
        let runtime = tokio::runtime::Builder::new_current_thread()
            .enable_all()
            .build()
            .unwrap();
        let params = params(ports());
        let started = Instant::now();
        let result = runtime.block_on(async { tarvel::tokio::Client::connect(&params).await });
        results.push((result.map(drop), started.elapsed()));
    }
    results
}

#[track_caller]
fn in_time(took: Duration, what: &str) {
    assert!(
        took >= TIMEOUT - Duration::from_millis(100),
        "{what}: {took:?}"
    );
    assert!(took < LATEST, "{what}: {took:?}");
}

#[test]
fn a_server_answering_step_by_step_times_out_as_a_whole() {
    // The startup's answer (authentication, key, ready): 28 bytes, over 11 seconds.
    let answer: &'static [u8] = [OK, KEY, READY].concat().leak();
    #[allow(unused_mut)]
    let mut cases: Vec<(&str, Vec<Step>, &str)> = vec![
        (
            "the authentication request dribbled",
            vec![ReadIt, Dribble(answer)],
            "sslmode=disable",
        ),
        (
            "a late refusal of TLS, then the request dribbled",
            vec![
                ReadIt,
                Late(Duration::from_millis(1500), b"N"),
                ReadIt,
                Dribble(answer),
            ],
            "sslmode=prefer",
        ),
    ];
    // The server agrees to TLS, then its first handshake record (64 bytes long, by its
    // header) comes a byte at a time.
    #[cfg(feature = "tls")]
    cases.push((
        "the TLS handshake dribbled",
        vec![
            ReadIt,
            Late(Duration::ZERO, b"S"),
            Dribble(&[
                0x16, 3, 3, 0, 64, 2, 0, 0, 60, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            ]),
            Dribble(&[0; 43]),
        ],
        "sslmode=require",
    ));
    for (what, script, settings) in cases {
        let closed = common::closed_port();
        let ports = || format!("{},{closed}", serve(script.clone()));
        for (result, took) in connect_both(ports, settings) {
            let e = result.expect_err(what);
            in_time(took, what);
            // The slow server's attempt names connect_timeout; the next host was tried.
            let text = e.to_string();
            assert!(
                text.contains("all 2 connection attempts failed"),
                "{what}: {text}"
            );
            assert!(
                text.contains("took longer than connect_timeout"),
                "{what}: {text}"
            );
            assert!(
                text.contains(&format!("127.0.0.1:{closed}")),
                "{what}: {text}"
            );
        }
    }
}

#[test]
fn the_next_host_connects_after_a_slow_one() {
    let answer: &'static [u8] = [OK, KEY, READY].concat().leak();
    let ports = || {
        let slow = serve(vec![ReadIt, Dribble(answer)]);
        let good = serve(vec![ReadIt, Late(Duration::ZERO, answer), ReadIt]);
        format!("{slow},{good}")
    };
    for (result, took) in connect_both(ports, "sslmode=disable") {
        result.expect("the second host");
        in_time(took, "the second host");
    }
}
