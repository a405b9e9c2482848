//! A server that answers every request with a random run of well-framed messages (right
//! kinds in a wrong order, wrong counts, bad bodies): the blocking client's request paths
//! (query, prepare, pipeline, batch, COPY) fail with an error, never a panic or a hang.
//! Fixed seed, bounded rounds.

use std::io::{Read, Write};
use std::net::TcpListener;
use std::thread;
use std::time::Duration;

use tarvel::Client;

const OK: &[u8] = b"R\0\0\0\x08\0\0\0\0";
const KEY: &[u8] = b"K\0\0\0\x0c\0\0\0\x07\x01\x02\x03\x04";
const READY: &[u8] = b"Z\0\0\0\x05I";

struct Rng(u64);

impl Rng {
    fn next(&mut self) -> u64 {
        self.0 ^= self.0 << 13;
        self.0 ^= self.0 >> 7;
        self.0 ^= self.0 << 17;
        self.0
    }
    fn below(&mut self, n: usize) -> usize {
        (self.next() % n as u64) as usize
    }
}

fn frame(tag: u8, body: &[u8]) -> Vec<u8> {
    let mut out = vec![tag];
    out.extend_from_slice(&(body.len() as u32 + 4).to_be_bytes());
    out.extend_from_slice(body);
    out
}

/// Messages a server sends, some of them wrong in their body.
fn pieces() -> Vec<Vec<u8>> {
    let column = |oid: u32| {
        [
            &b"c\0"[..],
            &[0, 0, 0, 0, 0, 0],
            &oid.to_be_bytes(),
            &[0, 4, 0xff, 0xff, 0xff, 0xff, 0, 1],
        ]
        .concat()
    };
    vec![
        frame(b'1', b""),
        frame(b'2', b""),
        frame(b'3', b""),
        frame(b'n', b""),
        frame(b'I', b""),
        frame(b's', b""),
        frame(b't', &[0, 0]),
        frame(b't', &[0, 1, 0, 0, 0, 23]),
        frame(b't', &[0, 1, 0, 0, 0x30, 0x39]),
        frame(b'T', &[&[0, 1][..], &column(23)].concat()),
        frame(b'T', &[&[0, 1][..], &column(25)].concat()),
        frame(b'T', &[&[0, 1][..], &column(12345)].concat()),
        frame(b'T', &[0, 0]),
        frame(b'D', &[0, 1, 0, 0, 0, 4, 0, 0, 0, 7]),
        frame(b'D', &[0, 1, 0, 0, 0, 1, 7]),
        frame(b'D', &[0, 1, 0xff, 0xff, 0xff, 0xff]),
        frame(b'D', &[0, 2, 0, 0, 0, 0, 0, 0, 0, 0]),
        frame(b'C', b"SELECT 1\0"),
        frame(b'C', b"COPY 99999999999999999999999\0"),
        frame(b'E', b"SERROR\0VERROR\0C22012\0Mdivision by zero\0\0"),
        frame(
            b'E',
            b"SERROR\0VERROR\0C0A000\0Mcached plan must not change result type\0\0",
        ),
        frame(b'E', b"SERROR\0VERROR\0C57014\0Mcanceled\0\0"),
        frame(b'N', b"SNOTICE\0VNOTICE\0C00000\0Mhello\0\0"),
        frame(b'A', b"\0\0\0\x01chan\0payload\0"),
        frame(b'S', b"TimeZone\0UTC\0"),
        frame(b'G', &[1, 0, 1, 0, 1]),
        frame(b'G', &[0, 0, 0]),
        frame(b'H', &[1, 0, 1, 0, 1]),
        frame(b'W', &[1, 0, 0]),
        frame(b'd', b"PGCOPY\n\xff\r\n\0\0\0\0\0\0\0\0\0"),
        frame(b'd', &[0, 1, 0, 0, 0, 4, 0, 0, 0, 1]),
        frame(b'd', &[0xff, 0xff]),
        frame(b'c', b""),
        frame(b'Z', b"I"),
        frame(b'Z', b"T"),
        frame(b'Z', b"E"),
        frame(b'K', &[0, 0, 0, 1, 1, 2, 3, 4]),
        frame(b'R', &[0, 0, 0, 0]),
    ]
}

#[test]
fn a_server_answering_at_random_never_panics_or_hangs_the_client() {
    let pieces = pieces();
    let mut rng = Rng(0x5eed_1a7e_0fc0_ffee);
    for round in 0..150 {
        let answers: Vec<Vec<u8>> = (0..6)
            .map(|_| {
                let n = 1 + rng.below(8);
                (0..n)
                    .flat_map(|_| pieces[rng.below(pieces.len())].clone())
                    .collect()
            })
            .collect();
        let listener = TcpListener::bind("127.0.0.1:0").unwrap();
        let port = listener.local_addr().unwrap().port();
        let server = thread::spawn(move || {
            let (mut s, _) = listener.accept().unwrap();
            s.set_read_timeout(Some(Duration::from_millis(300)))
                .unwrap();
            let mut buf = [0u8; 65536];
            let _ = s.read(&mut buf);
            let _ = s.write_all(&[OK, KEY, READY].concat());
            // One answer per read of a request; then it hangs up.
            for answer in answers {
                if s.read(&mut buf).unwrap_or(0) == 0 {
                    return;
                }
                if s.write_all(&answer).is_err() {
                    return;
                }
            }
        });
        let mut client = Client::connect(&format!(
            "host=127.0.0.1 port={port} user=fake sslmode=disable passfile=/nonexistent"
        ))
        .unwrap();
        let outcome = std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| {
            match round % 5 {
                0 => drop(client.query("SELECT $1::int4", &[&1i32])),
                1 => drop(client.prepare("SELECT 1")),
                2 => {
                    let mut p = client.pipeline();
                    if p.push("SELECT 1", &[]).is_ok() {
                        drop(p.run());
                    }
                }
                3 => drop(client.batch_execute("SELECT 1")),
                _ => {
                    if let Ok(mut out) = client.copy_out("SELECT 1") {
                        while let Ok(Some(_)) = out.next_row() {}
                    }
                }
            }
            // Whatever happened, the client is in step or says it is closed.
            let _ = client.query("SELECT 2", &[]);
        }));
        assert!(outcome.is_ok(), "round {round} panicked");
        drop(client);
        server.join().unwrap();
    }
}
