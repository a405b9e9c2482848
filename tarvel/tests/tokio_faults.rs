//! Faults under the async client: the connection cut while 16 tasks use it (every waiting
//! task gets an error, none hangs), and a fake server that stalls in the middle of an
//! answer (the timeout fires and the connection is closed).

mod common;

use common::tokio::run;

use std::sync::Arc;
use std::time::Duration;

use tarvel::tokio::Client;
use tarvel::Error;
use tokio::io::{AsyncReadExt, AsyncWriteExt};
use tokio::net::{TcpListener, UnixListener, UnixStream};

/// A Unix-socket relay in front of the test server, which the test can cut at once: both
/// sockets closed without a word from the server, as when it stops.
struct Relay {
    dir: std::path::PathBuf,
    tasks: Vec<tokio::task::JoinHandle<()>>,
    accept: tokio::task::JoinHandle<()>,
    links: Arc<std::sync::Mutex<Vec<tokio::task::JoinHandle<()>>>>,
}

impl Relay {
    fn start() -> Relay {
        let server = std::path::Path::new(&std::env::var("PGHOST").unwrap()).join(format!(
            ".s.PGSQL.{}",
            std::env::var("PGPORT").unwrap_or_else(|_| "5432".into())
        ));
        let dir = std::env::temp_dir().join(format!("tarvel-relay-{}", std::process::id()));
        let _ = std::fs::remove_dir_all(&dir);
        std::fs::create_dir_all(&dir).unwrap();
        let listener = UnixListener::bind(dir.join(".s.PGSQL.5432")).unwrap();
        let links = Arc::new(std::sync::Mutex::new(Vec::new()));
        let held = links.clone();
        let accept = tokio::spawn(async move {
            while let Ok((mut client, _)) = listener.accept().await {
                let server = server.clone();
                let link = tokio::spawn(async move {
                    let mut upstream = UnixStream::connect(server).await.unwrap();
                    let _ = tokio::io::copy_bidirectional(&mut client, &mut upstream).await;
                });
                held.lock().unwrap().push(link);
            }
        });
        Relay {
            dir,
            tasks: Vec::new(),
            accept,
            links,
        }
    }

    fn cut(&mut self) {
        self.accept.abort();
        for link in self.links.lock().unwrap().drain(..) {
            link.abort();
        }
        for task in self.tasks.drain(..) {
            task.abort();
        }
    }
}

impl Drop for Relay {
    fn drop(&mut self) {
        self.cut();
        let _ = std::fs::remove_dir_all(&self.dir);
    }
}

#[test]
fn a_connection_lost_under_load_fails_every_waiting_task() {
    run(async {
        if !common::server() {
            return;
        }
        // The server's side of the session ended two ways: the socket cut without a word
        // (a stopped server, a network fault) and the backend terminated (a FATAL report).
        for cut in ["socket", "terminate"] {
            let mut relay = Relay::start();
            let c = Client::connect(&format!("host={} port=5432", relay.dir.display()))
                .await
                .unwrap();
            let c = Arc::new(c);
            let mut events = c.notifications();
            let mut tasks = Vec::new();
            for task in 0..16i64 {
                let c = c.clone();
                tasks.push(tokio::spawn(async move {
                    let mut answered = 0;
                    loop {
                        let got = c
                            .query(
                                "SELECT $1::int8 + g FROM generate_series(1, 50) g",
                                &[&task],
                            )
                            .await;
                        match got {
                            Ok(rows) => {
                                assert_eq!(rows.len(), 50);
                                assert_eq!(rows[0].get::<_, i64>(0).unwrap(), task + 1);
                                answered += 1;
                            }
                            Err(e) => return (answered, e),
                        }
                    }
                }));
            }
            tokio::time::sleep(Duration::from_millis(300)).await;
            match cut {
                "socket" => relay.cut(),
                _ => {
                    let other = Client::connect("").await.unwrap();
                    let pid = c.cancel_key().unwrap().process_id;
                    other
                        .execute("SELECT pg_terminate_backend($1)", &[&pid])
                        .await
                        .unwrap();
                }
            }
            for task in tasks {
                let (answered, e) = tokio::time::timeout(Duration::from_secs(10), task)
                    .await
                    .expect("no task hangs")
                    .unwrap();
                assert!(answered > 0, "{cut}: the load ran before the cut");
                assert!(e.is_closed() || matches!(e, Error::Closed), "{cut}: {e}");
            }
            let lost = tokio::time::timeout(Duration::from_secs(10), events.recv())
                .await
                .unwrap();
            assert!(matches!(lost, Some(Err(_))), "{cut}: {lost:?}");
            assert!(c.is_closed());
            assert!(c.query("SELECT 1", &[]).await.is_err());
        }
    });
}

/// Reads one startup-phase packet (length-prefixed, no type byte); its code.
async fn startup_packet(s: &mut tokio::net::TcpStream) -> Option<u32> {
    let mut len = [0u8; 4];
    s.read_exact(&mut len).await.ok()?;
    let mut body = vec![0u8; (u32::from_be_bytes(len) as usize).saturating_sub(4)];
    s.read_exact(&mut body).await.ok()?;
    Some(u32::from_be_bytes(body[..4].try_into().ok()?))
}

/// A fake server: trusts everyone, then answers the first request with ParseComplete and
/// the first bytes of a ParameterDescription, and says nothing more.
async fn stalling_server() -> u16 {
    let listener = TcpListener::bind("127.0.0.1:0").await.unwrap();
    let port = listener.local_addr().unwrap().port();
    tokio::spawn(async move {
        while let Ok((mut s, _)) = listener.accept().await {
            tokio::spawn(async move {
                let mut code = startup_packet(&mut s).await;
                if code == Some(80877103) {
                    s.write_all(b"N").await.unwrap();
                    code = startup_packet(&mut s).await;
                }
                if code != Some(196608) {
                    return; // a cancel request: taken, and the connection closed
                }
                let mut hello = Vec::new();
                hello.extend_from_slice(b"R\0\0\0\x08\0\0\0\0");
                hello.extend_from_slice(b"K\0\0\0\x0c\0\0\0\x07\0\0\0\x2a");
                hello.extend_from_slice(b"Z\0\0\0\x05I");
                s.write_all(&hello).await.unwrap();
                let mut request = [0u8; 1024];
                let _ = s.read(&mut request).await;
                let _ = s.write_all(b"1\0\0\0\x04t\0\0\0\x0a\0\x01").await;
                // Stalls, holding the socket open.
                let mut rest = [0u8; 1024];
                while matches!(s.read(&mut rest).await, Ok(n) if n > 0) {}
            });
        }
    });
    port
}

#[test]
fn a_server_stalling_mid_answer_times_out_and_the_connection_closes() {
    run(async {
        let port = stalling_server().await;
        let c = Client::connect(&format!(
            "host=127.0.0.1 port={port} user=u sslmode=disable"
        ))
        .await
        .unwrap();
        let started = std::time::Instant::now();
        let e = c
            .timeout(Duration::from_millis(200), c.query_one("SELECT 1", &[]))
            .await
            .unwrap_err();
        assert!(matches!(e, Error::Timeout(_)), "{e}");
        assert!(started.elapsed() < Duration::from_secs(10));
        assert!(
            c.is_closed(),
            "a server that does not answer after a cancel is dropped"
        );
        let e = tokio::time::timeout(Duration::from_secs(5), c.query_one("SELECT 1", &[]))
            .await
            .expect("a closed connection answers at once")
            .unwrap_err();
        assert!(e.is_closed(), "{e}");
    });
}
