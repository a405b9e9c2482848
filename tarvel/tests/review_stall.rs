//! A server that stops reading while the client is still writing a long request (a stalled
//! backend, a network that drops everything): the query timeout still ends the wait.

use std::io::{Read, Write};
use std::net::TcpListener;
use std::thread;
use std::time::{Duration, Instant};

use tarvel::{Client, Error};

const OK: &[u8] = b"R\0\0\0\x08\0\0\0\0";
const KEY: &[u8] = b"K\0\0\0\x0c\0\0\0\x07\x01\x02\x03\x04";
const READY: &[u8] = b"Z\0\0\0\x05I";

fn frame(tag: u8, body: &[u8]) -> Vec<u8> {
    let mut out = vec![tag];
    out.extend_from_slice(&(body.len() as u32 + 4).to_be_bytes());
    out.extend_from_slice(body);
    out
}

/// A server that completes startup, answers each of `answers` after one read, then reads
/// nothing more on that connection (taking cancel requests as they come) for 20 seconds.
fn stalling_server(answers: Vec<Vec<u8>>) -> (String, thread::JoinHandle<()>) {
    let listener = TcpListener::bind("127.0.0.1:0").unwrap();
    let port = listener.local_addr().unwrap().port();
    let server = thread::spawn(move || {
        let (mut s, _) = listener.accept().unwrap();
        let mut buf = [0u8; 4096];
        let _ = s.read(&mut buf);
        s.write_all(&[OK, KEY, READY].concat()).unwrap();
        for answer in answers {
            let _ = s.read(&mut buf);
            s.write_all(&answer).unwrap();
        }
        listener.set_nonblocking(true).unwrap();
        let until = Instant::now() + Duration::from_secs(20);
        while Instant::now() < until {
            match listener.accept() {
                Ok((mut cancel, _)) => {
                    cancel.set_nonblocking(false).unwrap();
                    let _ = cancel.read(&mut buf);
                }
                Err(_) => thread::sleep(Duration::from_millis(10)),
            }
        }
        drop(s);
    });
    let conn =
        format!("host=127.0.0.1 port={port} user=fake sslmode=disable passfile=/nonexistent");
    (conn, server)
}

#[track_caller]
fn timed_out(err: Error, started: Instant, client: &Client) {
    let took = started.elapsed();
    assert!(matches!(err, Error::Timeout(_)), "{err:?}");
    assert!(took < Duration::from_secs(15), "{took:?}");
    assert!(client.is_closed());
}

#[test]
fn a_server_that_stops_reading_mid_request_times_out() {
    let (conn, _server) = stalling_server(vec![]);
    let mut client = Client::connect(&conn).unwrap();
    client.set_query_timeout(Some(Duration::from_millis(300)));
    // Far more than the socket buffers hold, in one request.
    let sql = format!("SELECT '{}'", "x".repeat(64 << 20));
    let started = Instant::now();
    let err = client.batch_execute(&sql).unwrap_err();
    timed_out(err, started, &client);
}

#[test]
fn a_server_that_stops_reading_mid_copy_times_out() {
    // The table's description (one text column).
    let describe = [
        frame(b'1', b""),
        frame(b't', &[0, 0]),
        frame(
            b'T',
            &[
                &[0, 1][..],
                b"v\0",
                &[0, 0, 0, 0, 0, 0],
                &25u32.to_be_bytes(),
                &[0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 1],
            ]
            .concat(),
        ),
        frame(b'Z', b"I"),
    ]
    .concat();
    // The COPY's start (the description was of the unnamed statement: nothing to close).
    let copy = frame(b'G', &[1, 0, 1, 0, 1]);
    let (conn, _server) = stalling_server(vec![describe, copy]);
    let mut client = Client::connect(&conn).unwrap();
    client.set_query_timeout(Some(Duration::from_millis(300)));
    let started = Instant::now();
    let value = "y".repeat(1 << 20);
    let err = {
        let mut copy = client.copy_in("t", &["v"]).unwrap();
        let mut err = None;
        for _ in 0..256 {
            if let Err(e) = copy.write_row(&[&value]) {
                err = Some(e);
                break;
            }
        }
        match err {
            Some(e) => e,
            None => copy.finish().unwrap_err(),
        }
    };
    timed_out(err, started, &client);
}
