//! A randomized run with a fixed seed over the decoders and the connection state machine:
//! whatever bytes arrive, the result is a message, "need more bytes" or an error, never a
//! panic, and nothing is reserved beyond a message's limit. The seeds are valid messages,
//! mutated (bytes flipped, cut, lengths changed) and strung together.

use tarvel::proto::backend::{decode, max_len, Decoded};
use tarvel::proto::{Connection, StartupOptions};
use tarvel::BytesMut;

/// xorshift64*: small, fast, and the same sequence on every machine.
struct Rng(u64);

impl Rng {
    fn next(&mut self) -> u64 {
        self.0 ^= self.0 >> 12;
        self.0 ^= self.0 << 25;
        self.0 ^= self.0 >> 27;
        self.0.wrapping_mul(0x2545_f491_4f6c_dd1d)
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

/// Well-formed messages of every kind the server sends.
fn corpus() -> Vec<Vec<u8>> {
    let field = |name: &str, oid: u32| {
        let mut f = name.as_bytes().to_vec();
        f.push(0);
        f.extend_from_slice(&[0, 0, 0, 0, 0, 0]);
        f.extend_from_slice(&oid.to_be_bytes());
        f.extend_from_slice(&[0, 4, 0xff, 0xff, 0xff, 0xff, 0, 1]);
        f
    };
    let mut row_description = vec![0, 2];
    row_description.extend(field("id", 23));
    row_description.extend(field("name", 25));
    vec![
        frame(b'R', &[0, 0, 0, 0]),
        frame(b'R', &[0, 0, 0, 5, 1, 2, 3, 4]),
        frame(b'R', b"\0\0\0\x0aSCRAM-SHA-256\0\0"),
        frame(b'K', &[0, 0, 0, 1, 9, 9, 9, 9]),
        frame(b'S', b"client_encoding\0UTF8\0"),
        frame(b'Z', b"I"),
        frame(b'Z', b"T"),
        frame(b'1', b""),
        frame(b'2', b""),
        frame(b'3', b""),
        frame(b'n', b""),
        frame(b's', b""),
        frame(b'I', b""),
        frame(b't', &[0, 2, 0, 0, 0, 23, 0, 0, 0, 25]),
        frame(b'T', &row_description),
        frame(
            b'D',
            &[0, 2, 0, 0, 0, 4, 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xff],
        ),
        frame(b'C', b"SELECT 1\0"),
        frame(b'E', b"SERROR\0VERROR\0C42601\0Msyntax error\0P8\0\0"),
        frame(b'N', b"SNOTICE\0VNOTICE\0C00000\0Mhello\0\0"),
        frame(b'A', b"\0\0\0\x02chan\0payload\0"),
        frame(b'G', &[1, 0, 2, 0, 1, 0, 1]),
        frame(b'H', &[1, 0, 1, 0, 1]),
        frame(b'd', b"PGCOPY\n\xff\r\n\0"),
        frame(b'c', b""),
        frame(b'v', &[0, 0, 0, 0, 0, 0, 0, 1, b'x', 0]),
    ]
}

fn mutate(rng: &mut Rng, corpus: &[Vec<u8>]) -> Vec<u8> {
    let mut out = Vec::new();
    for _ in 0..1 + rng.below(4) {
        let mut m = corpus[rng.below(corpus.len())].clone();
        match rng.below(6) {
            0 => {}
            1 => {
                let i = rng.below(m.len());
                m[i] ^= 1 << rng.below(8);
            }
            2 => m.truncate(rng.below(m.len() + 1)),
            3 if m.len() >= 5 => {
                // A length anywhere from tiny to huge.
                let len = match rng.below(3) {
                    0 => rng.below(16) as u32,
                    1 => (m.len() + rng.below(8)) as u32,
                    _ => rng.next() as u32,
                };
                m[1..5].copy_from_slice(&len.to_be_bytes());
            }
            4 => {
                let i = rng.below(m.len() + 1);
                let junk: Vec<u8> = (0..rng.below(8)).map(|_| rng.next() as u8).collect();
                m.splice(i..i, junk);
            }
            _ => m = (0..rng.below(32)).map(|_| rng.next() as u8).collect(),
        }
        out.extend(m);
    }
    out
}

#[test]
fn decoding_random_bytes_never_panics() {
    let corpus = corpus();
    let mut rng = Rng(0x7a7e_1c11_e47a_0001);
    let (mut messages, mut errors) = (0u32, 0u32);
    for _ in 0..100_000 {
        let bytes = mutate(&mut rng, &corpus);
        let mut buf = BytesMut::from(&bytes[..]);
        loop {
            match decode(&mut buf) {
                Ok(Decoded::Message(_)) => messages += 1,
                Ok(Decoded::NeedMore(n)) => {
                    // What is asked for is within the limit of the message's kind.
                    if buf.len() >= 5 {
                        assert!(n <= max_len(buf[0]).unwrap() + 1);
                    }
                    break;
                }
                Err(_) => {
                    errors += 1;
                    break;
                }
            }
        }
    }
    // The run reaches both sides of the decoders.
    assert!(
        messages > 10_000 && errors > 10_000,
        "{messages} messages, {errors} errors"
    );
}

#[test]
fn the_state_machine_survives_random_answers() {
    let corpus = corpus();
    let mut rng = Rng(0x7a7e_1c11_e47a_0002);
    let startup = [
        frame(b'R', &[0, 0, 0, 0]),
        frame(b'K', &[0, 0, 0, 1, 9, 9, 9, 9]),
        frame(b'Z', b"I"),
    ];
    let mut reached_ready = 0;
    for round in 0..20_000 {
        let mut conn = Connection::new(StartupOptions::new("u", vec![("user".into(), "u".into())]));
        conn.start().unwrap();
        // Half the rounds start up properly first and queue a request of every kind.
        if round % 2 == 0 {
            for m in &startup {
                conn.recv_buf().extend_from_slice(m);
            }
            while let Ok(Some(_)) = conn.poll() {}
            if conn.is_ready() {
                reached_ready += 1;
                conn.parse("", "SELECT $1", &[23]).unwrap();
                conn.describe_statement("").unwrap();
                conn.bind("", "", &[&1i32], &[tarvel::Type::INT4]).unwrap();
                conn.describe_portal("").unwrap();
                conn.execute("", 0).unwrap();
                conn.sync().unwrap();
                conn.simple_query("SELECT 1").unwrap();
            }
        }
        let bytes = mutate(&mut rng, &corpus);
        // Fed in random pieces, as a socket would.
        let mut rest = &bytes[..];
        while !rest.is_empty() {
            let n = 1 + rng.below(rest.len());
            conn.recv_buf().extend_from_slice(&rest[..n]);
            rest = &rest[n..];
            loop {
                match conn.poll() {
                    Ok(Some(_)) => {}
                    Ok(None) => break,
                    Err(_) => {
                        assert!(conn.is_closed() || conn.is_ready());
                        break;
                    }
                }
            }
        }
    }
    assert_eq!(reached_ready, 10_000);
}
