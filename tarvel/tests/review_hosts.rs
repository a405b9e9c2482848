//! Several hosts, the first failing at each step of connecting (a hang-up, a refusal of
//! TLS that the sslmode requires, a fatal error, garbage, a read-only server under
//! `target_session_attrs=read-write`): the next host is tried and used.

mod common;

use std::io::{Read, Write};
use std::net::TcpListener;
use std::thread;
use std::time::Duration;

use tarvel::Client;

fn frame(tag: u8, body: &[u8]) -> Vec<u8> {
    let mut out = vec![tag];
    out.extend_from_slice(&(body.len() as u32 + 4).to_be_bytes());
    out.extend_from_slice(body);
    out
}

/// A fake first host: after reading what the client sends first, it sends `answer` (for
/// each read in turn) and hangs up. Gives its port.
fn fake(answers: Vec<Vec<u8>>) -> (u16, thread::JoinHandle<()>) {
    let listener = TcpListener::bind("127.0.0.1:0").unwrap();
    let port = listener.local_addr().unwrap().port();
    let handle = thread::spawn(move || {
        let (mut s, _) = listener.accept().unwrap();
        s.set_read_timeout(Some(Duration::from_secs(10))).unwrap();
        let mut buf = [0u8; 4096];
        for answer in answers {
            if s.read(&mut buf).unwrap_or(0) == 0 {
                return;
            }
            if s.write_all(&answer).is_err() {
                return;
            }
        }
        thread::sleep(Duration::from_millis(50));
    });
    (port, handle)
}

#[test]
fn a_host_failing_at_each_step_gives_way_to_the_next() {
    if !common::server() {
        return;
    }
    let socket_dir = std::env::var("PGHOST").unwrap();
    let real_port = std::env::var("PGPORT").unwrap();
    let ok = frame(b'R', &[0, 0, 0, 0]);
    let ready = frame(b'Z', b"I");
    let standby = [
        ok.clone(),
        frame(b'S', b"in_hot_standby\0on\0"),
        frame(b'S', b"default_transaction_read_only\0on\0"),
        frame(b'K', &[0, 0, 0, 7, 1, 2, 3, 4]),
        ready.clone(),
    ]
    .concat();
    let cases: Vec<(&str, Vec<Vec<u8>>, &str)> = vec![
        ("hang-up", vec![], "sslmode=disable"),
        ("TLS refused", vec![b"N".to_vec()], "sslmode=require"),
        (
            "fatal error",
            vec![frame(
                b'E',
                b"SFATAL\0VFATAL\0C53300\0Mtoo many clients\0\0",
            )],
            "sslmode=disable",
        ),
        ("garbage", vec![b"garbage!".to_vec()], "sslmode=disable"),
        (
            "a read-only server",
            vec![standby],
            "sslmode=disable target_session_attrs=read-write",
        ),
    ];
    for (what, answers, settings) in cases {
        let (port, server) = fake(answers);
        let mut c = Client::connect(&format!(
            "host=127.0.0.1,{socket_dir} port={port},{real_port} user=postgres \
             passfile=/nonexistent connect_timeout=5 {settings}"
        ))
        .unwrap_or_else(|e| panic!("{what}: {e}"));
        let n: i32 = c.query_one("SELECT 7::int4", &[]).unwrap().get(0).unwrap();
        assert_eq!(n, 7, "{what}");
        server.join().unwrap();
    }
}
