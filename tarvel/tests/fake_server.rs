//! A fake server on a loopback port that answers with scripted bytes: truncated,
//! oversized, out-of-order and unknown messages, and a hang-up at each step of startup. The
//! client must fail with a clear error (never panic, never hang) and report the connection
//! closed.

use std::io::{Read, Write};
use std::net::TcpListener;
use std::thread;
use std::time::Duration;

use tarvel::{Client, Error};

const OK: &[u8] = b"R\0\0\0\x08\0\0\0\0";
const KEY: &[u8] = b"K\0\0\0\x0c\0\0\0\x07\x01\x02\x03\x04";
const READY: &[u8] = b"Z\0\0\0\x05I";

/// One scripted step of the fake server.
///
/// The texts the tests expect are alternatives separated by `|`: a hang-up with unread
/// data reaches the client as a reset rather than an end of stream.
#[derive(Clone, Copy)]
enum Step {
    /// Read the startup message (or one client message) first.
    ReadMessage,
    /// Send these bytes.
    Send(&'static [u8]),
}
use Step::{ReadMessage, Send};

/// Serves one connection with `script`, then hangs up; gives the connection string.
fn serve(script: Vec<Step>) -> (String, thread::JoinHandle<()>) {
    serve_with(script, "sslmode=disable")
}

fn serve_with(script: Vec<Step>, settings: &str) -> (String, thread::JoinHandle<()>) {
    let listener = TcpListener::bind("127.0.0.1:0").unwrap();
    let port = listener.local_addr().unwrap().port();
    let handle = thread::spawn(move || {
        let (mut s, _) = listener.accept().unwrap();
        s.set_read_timeout(Some(Duration::from_secs(10))).unwrap();
        for step in script {
            match step {
                ReadMessage => {
                    // The startup message is length-first; others tag-first: read what is
                    // there, which is enough for a script that does not parse.
                    let mut buf = [0u8; 4096];
                    if s.read(&mut buf).unwrap_or(0) == 0 {
                        return;
                    }
                }
                Send(bytes) => {
                    if s.write_all(bytes).is_err() {
                        return;
                    }
                }
            }
        }
        // Let the client read what was sent before the hang-up.
        thread::sleep(Duration::from_millis(50));
    });
    let conn = format!(
        "host=127.0.0.1 port={port} user=fake dbname=fake connect_timeout=10 \
         passfile=/nonexistent {settings}"
    );
    (conn, handle)
}

fn frame(tag: u8, body: &[u8]) -> &'static [u8] {
    let mut out = vec![tag];
    out.extend_from_slice(&(body.len() as u32 + 4).to_be_bytes());
    out.extend_from_slice(body);
    Vec::leak(out)
}

#[test]
fn startup_faults_are_errors() {
    let fatal = frame(b'E', b"SFATAL\0VFATAL\0C28000\0Mno such role\0\0");
    let cases: Vec<(&str, Vec<Step>, &str)> = vec![
        ("hang-up before anything", vec![], "closed|reset"),
        (
            "hang-up after the startup message",
            vec![ReadMessage],
            "closed|reset",
        ),
        (
            "hang-up after AuthenticationOk",
            vec![ReadMessage, Send(OK)],
            "closed|reset",
        ),
        (
            "hang-up after the key",
            vec![ReadMessage, Send(OK), Send(KEY)],
            "closed|reset",
        ),
        (
            "truncated request",
            vec![ReadMessage, Send(b"R\0\0\0\x08\0\0")],
            "closed|reset",
        ),
        (
            "oversized row description",
            vec![ReadMessage, Send(OK), Send(b"T\x7f\0\0\0")],
            "over its limit",
        ),
        (
            "unknown message",
            vec![ReadMessage, Send(b"q\0\0\0\x04")],
            "unknown message type",
        ),
        (
            "a row during startup",
            vec![ReadMessage, Send(OK), Send(b"D\0\0\0\x06\0\0")],
            "DataRow",
        ),
        (
            "ready before authentication",
            vec![ReadMessage, Send(READY)],
            "ReadyForQuery",
        ),
        (
            "a long key under protocol 3.0",
            vec![
                ReadMessage,
                Send(OK),
                Send(frame(b'K', &[0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8])),
            ],
            "cancel key of 8 bytes",
        ),
        (
            "a fatal report",
            vec![ReadMessage, Send(fatal)],
            "28000: no such role",
        ),
        (
            "a password request without a password",
            vec![ReadMessage, Send(b"R\0\0\0\x08\0\0\0\x03")],
            "password",
        ),
        (
            "a newer protocol offered",
            vec![ReadMessage, Send(frame(b'v', &[0, 0, 0, 5, 0, 0, 0, 0]))],
            "protocol 3.5",
        ),
    ];
    for (name, script, want) in cases {
        let (conn, server) = serve(script);
        let err = Client::connect(&conn).expect_err(name);
        let text = err.to_string();
        assert!(want.split('|').any(|w| text.contains(w)), "{name}: {text}");
        server.join().unwrap();
    }
}

#[test]
fn faults_after_startup_close_the_connection() {
    let ready = [ReadMessage, Send(OK), Send(KEY), Send(READY), ReadMessage];
    // The description of `SELECT 1`: no parameters, one int4 column.
    let described: &'static [u8] = Vec::leak(
        [
            &b"1\0\0\0\x04"[..],
            frame(b't', &[0, 0]),
            frame(
                b'T',
                b"\0\x01a\0\0\0\0\0\0\0\0\0\0\x17\0\x04\xff\xff\xff\xff\0\0",
            ),
            READY,
        ]
        .concat(),
    );
    let wide_row = frame(
        b'D',
        &[0, 2, 0, 0, 0, 4, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff],
    );
    let wide = [
        Send(described),
        ReadMessage,
        Send(b"2\0\0\0\x04"),
        Send(wide_row),
    ];
    let cases: Vec<(&str, &[Step], &str)> = vec![
        (
            "a row wider than its description",
            &wide,
            "2 values for 1 columns",
        ),
        (
            "a row instead of ParseComplete",
            &[Send(b"D\0\0\0\x06\0\0")],
            "DataRow",
        ),
        (
            "an oversized row",
            &[Send(b"1\0\0\0\x04"), Send(b"D\x7f\xff\xff\xff")],
            "over its limit",
        ),
        (
            "a hang-up mid-answer",
            &[Send(b"1\0\0\0\x04t\0\0\0")],
            "closed|reset",
        ),
        (
            "a malformed parameter description",
            &[Send(b"1\0\0\0\x04t\0\0\0\x06\0\x05")],
            "ParameterDescription",
        ),
        (
            "ready with a bad status",
            &[Send(b"1\0\0\0\x04Z\0\0\0\x05X")],
            "status",
        ),
        (
            "a bad notice",
            &[Send(b"N\0\0\0\x05\0")],
            "lacks its severity",
        ),
    ];
    for (name, answer, want) in cases {
        let mut script = ready.to_vec();
        script.extend_from_slice(answer);
        let (conn, server) = serve(script);
        let mut client = Client::connect(&conn).unwrap();
        assert_eq!(client.cancel_key().unwrap().process_id, 7);
        let err = client.query("SELECT 1", &[]).expect_err(name);
        let text = err.to_string();
        assert!(want.split('|').any(|w| text.contains(w)), "{name}: {text}");
        assert!(err.is_closed() && client.is_closed(), "{name}: {err:?}");
        assert!(
            matches!(client.query("SELECT 1", &[]), Err(Error::Closed)),
            "{name}"
        );
        server.join().unwrap();
    }
}

#[test]
fn a_refused_connection_is_an_error() {
    let port = {
        let listener = TcpListener::bind("127.0.0.1:0").unwrap();
        listener.local_addr().unwrap().port()
    };
    let err = Client::connect(&format!("host=127.0.0.1 port={port} sslmode=disable")).unwrap_err();
    assert!(matches!(err, Error::Io(_)), "{err:?}");
    assert!(err.to_string().contains(&port.to_string()), "{err}");
}

#[test]
fn the_answer_to_an_ssl_request_is_one_byte() {
    let cases: Vec<(&str, Vec<Step>, &str)> = vec![
        // Bytes after the `S` and before any handshake: injected, refused.
        (
            "require",
            vec![ReadMessage, Send(b"SR\0\0\0\x08\0\0\0\0")],
            "after its answer",
        ),
        // Plain-text messages after an `N`: refused as well.
        (
            "prefer",
            vec![ReadMessage, Send(b"NR\0\0\0\x08\0\0\0\0")],
            "after its answer",
        ),
        (
            "require",
            vec![ReadMessage, Send(b"N")],
            "does not accept TLS",
        ),
        ("require", vec![ReadMessage, Send(b"X")], "0x58"),
        ("require", vec![ReadMessage], "closed|reset"),
    ];
    for (mode, script, want) in cases {
        let (conn, server) = serve_with(script, &format!("sslmode={mode}"));
        let err = Client::connect(&conn).expect_err(want);
        let text = err.to_string();
        assert!(want.split('|').any(|w| text.contains(w)), "{mode}: {text}");
        server.join().unwrap();
    }
    // `prefer` with a plain server goes on in plain text.
    let (conn, server) = serve_with(
        vec![
            ReadMessage,
            Send(b"N"),
            ReadMessage,
            Send(OK),
            Send(KEY),
            Send(READY),
        ],
        "sslmode=prefer",
    );
    let client = Client::connect(&conn).unwrap();
    assert_eq!(client.cancel_key().unwrap().process_id, 7);
    server.join().unwrap();
}

#[test]
fn protocol_3_2_keys_and_negotiation() {
    let long_key = frame(b'K', &[&[0, 0, 0, 9][..], &[7u8; 32]].concat());
    // Asked for 3.2 and granted it: a 32-byte key.
    let (conn, server) = serve_with(
        vec![ReadMessage, Send(OK), Send(long_key), Send(READY)],
        "sslmode=disable max_protocol_version=3.2",
    );
    let client = Client::connect(&conn).unwrap();
    assert_eq!(client.protocol_version(), (3, 2));
    assert_eq!(client.cancel_key().unwrap().secret_key.len(), 32);
    server.join().unwrap();
    // Negotiated down to 3.0, a long key is a lie.
    let (conn, server) = serve_with(
        vec![
            ReadMessage,
            // As servers send it: the whole version code of 3.0.
            Send(frame(b'v', &[0, 3, 0, 0, 0, 0, 0, 0])),
            Send(OK),
            Send(long_key),
        ],
        "sslmode=disable max_protocol_version=3.2",
    );
    let err = Client::connect(&conn).unwrap_err();
    assert!(err.to_string().contains("cancel key of 32 bytes"), "{err}");
    server.join().unwrap();
}

#[test]
fn a_server_that_stalls_times_out() {
    // At startup: connect_timeout (1, which counts as libpq's minimum of 2 seconds).
    let listener = TcpListener::bind("127.0.0.1:0").unwrap();
    let port = listener.local_addr().unwrap().port();
    let server = thread::spawn(move || {
        let (mut s, _) = listener.accept().unwrap();
        let mut buf = [0u8; 4096];
        let _ = s.read(&mut buf);
        s.write_all(OK).unwrap();
        thread::sleep(Duration::from_secs(3));
    });
    let started = std::time::Instant::now();
    let err = Client::connect(&format!(
        "host=127.0.0.1 port={port} user=fake sslmode=disable connect_timeout=1 passfile=/nonexistent"
    ))
    .unwrap_err();
    let took = started.elapsed();
    assert!(matches!(err, Error::Timeout(_)), "{err:?}");
    assert!(
        took >= Duration::from_millis(1900) && took < Duration::from_secs(3),
        "{took:?}"
    );
    server.join().unwrap();

    // Mid-answer, with a query timeout: the cancel goes out (to a listener that takes it),
    // no answer comes, and the connection is closed with a timeout.
    let listener = TcpListener::bind("127.0.0.1:0").unwrap();
    let port = listener.local_addr().unwrap().port();
    let server = thread::spawn(move || {
        let (mut s, _) = listener.accept().unwrap();
        let mut buf = [0u8; 4096];
        let _ = s.read(&mut buf);
        s.write_all(&[OK, KEY, READY].concat()).unwrap();
        let _ = s.read(&mut buf); // the query, never answered
        let (mut cancel, _) = listener.accept().unwrap();
        let _ = cancel.read(&mut buf);
        drop(cancel);
        thread::sleep(Duration::from_secs(2));
    });
    let mut client = Client::connect(&format!(
        "host=127.0.0.1 port={port} user=fake sslmode=disable passfile=/nonexistent"
    ))
    .unwrap();
    client.set_query_timeout(Some(Duration::from_millis(200)));
    let started = std::time::Instant::now();
    let err = client.query("SELECT 1", &[]).unwrap_err();
    assert!(matches!(err, Error::Timeout(_)), "{err:?}");
    assert!(
        started.elapsed() < Duration::from_secs(2),
        "{:?}",
        started.elapsed()
    );
    assert!(client.is_closed());
    server.join().unwrap();
}
