//! Faults under the async client: the connection cut while 16 tasks use it (every waiting
//! task gets an error, none hangs), a fake server that stalls in the middle of an answer
//! (the timeout fires and the connection is closed), and one that answers a pipeline with
//! COPY FROM STDIN (refused, the connection stays in step); a large result that stalls
//! midway on a current-thread runtime (no spinning, no starving of other tasks).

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

/// One message from the client: its tag and body (the startup message has tag 0).
async fn read_message(s: &mut tokio::net::TcpStream, startup: bool) -> Option<(u8, Vec<u8>)> {
    let tag = if startup { 0 } else { s.read_u8().await.ok()? };
    let len = s.read_u32().await.ok()? as usize;
    let mut body = vec![0u8; len.checked_sub(4)?];
    s.read_exact(&mut body).await.ok()?;
    Some((tag, body))
}

fn frame(tag: u8, body: &[u8]) -> Vec<u8> {
    let mut out = vec![tag];
    out.extend_from_slice(&(body.len() as u32 + 4).to_be_bytes());
    out.extend_from_slice(body);
    out
}

#[test]
fn a_copy_from_stdin_met_in_a_pipeline_is_refused_and_the_connection_stays_in_step() {
    run(async {
        // A server that answers the pipeline's statement with CopyInResponse, as it would
        // a COPY FROM STDIN the client could not tell: the client must send CopyFail and
        // a Sync for the one the server swallowed, then get the error and go on.
        let listener = TcpListener::bind("127.0.0.1:0").await.unwrap();
        let port = listener.local_addr().unwrap().port();
        let server = tokio::spawn(async move {
            let (mut s, _) = listener.accept().await.unwrap();
            read_message(&mut s, true).await.unwrap();
            let hello = [
                frame(b'R', &[0, 0, 0, 0]),
                frame(b'K', &[0, 0, 0, 7, 1, 2, 3, 4]),
                frame(b'Z', b"I"),
            ];
            s.write_all(&hello.concat()).await.unwrap();
            let mut seen = Vec::new();
            let mut reason = String::new();
            while let Some((tag, body)) = read_message(&mut s, false).await {
                seen.push(tag);
                let answer: Vec<Vec<u8>> = match (tag, seen.as_slice()) {
                    // The statement's preparation, then the pipeline: Bind, Execute, Sync.
                    (b'P', _) => vec![frame(b'1', b"")],
                    (b'D', _) => vec![frame(b't', &[0, 0]), frame(b'n', b"")],
                    (b'B', _) => vec![frame(b'2', b"")],
                    (b'E', _) => vec![frame(b'G', &[0, 0, 0])],
                    (b'f', _) => {
                        let text = body.strip_suffix(b"\0").unwrap_or(&body);
                        reason = String::from_utf8_lossy(text).into_owned();
                        vec![]
                    }
                    (b'S', [.., b'f', b'S']) => vec![
                        frame(
                            b'E',
                            format!(
                                "SERROR\0VERROR\0C57014\0MCOPY from stdin failed: {reason}\0\0"
                            )
                            .as_bytes(),
                        ),
                        frame(b'Z', b"I"),
                    ],
                    // The pipeline's own Sync: swallowed during the COPY.
                    (b'S', [.., b'E', b'S']) => vec![],
                    (b'S', _) => vec![frame(b'Z', b"I")],
                    (b'Q', _) => vec![frame(b'I', b""), frame(b'Z', b"I")],
                    _ => break,
                };
                s.write_all(&answer.concat()).await.unwrap();
            }
            seen
        });
        let c = Client::connect(&format!(
            "host=127.0.0.1 port={port} user=fake dbname=fake sslmode=disable \
             passfile=/nonexistent"
        ))
        .await
        .unwrap();
        let mut p = c.pipeline();
        p.push("SELECT 1", &[]).await.unwrap();
        let results = p.run().await.expect("the pipeline's answers");
        let e = results[0].as_ref().unwrap_err();
        assert!(
            e.to_string()
                .contains("cannot run in a pipeline (use copy_in)"),
            "{e}"
        );
        assert!(!c.is_closed());
        c.batch_execute("")
            .await
            .expect("the next request's own answer");
        drop(c);
        let seen = server.await.unwrap();
        // Prepare, the pipeline, CopyFail and a Sync, the next request, Terminate.
        assert_eq!(String::from_utf8(seen).unwrap(), "PDSBESfSQX");
    });
}

/// This thread's CPU time (user and system), from `/proc` in its clock ticks of 10 ms.
#[cfg(target_os = "linux")]
fn thread_cpu() -> Duration {
    let stat = std::fs::read_to_string("/proc/thread-self/stat").unwrap();
    let fields: Vec<&str> = stat[stat.rfind(')').unwrap() + 2..].split(' ').collect();
    let ticks: u64 = fields[11].parse::<u64>().unwrap() + fields[12].parse::<u64>().unwrap();
    Duration::from_millis(ticks * 10)
}

/// A large result that stops for half a second in its middle, read on a current-thread
/// runtime: the reader, which looks at the socket again for a while after each large read,
/// waits for the socket once that while is over (its thread's CPU stays far below the wall
/// time), another task on the runtime keeps running meanwhile, and the rows arrive whole
/// and in order, the connection in step after them.
#[test]
#[cfg(target_os = "linux")]
fn a_large_result_that_stalls_midway_is_waited_for_without_spinning() {
    if !common::server() {
        return;
    }
    let runtime = tokio::runtime::Builder::new_current_thread()
        .enable_all()
        .build()
        .unwrap();
    runtime.block_on(async {
        let c = Client::connect("").await.unwrap();
        let ticks = Arc::new(std::sync::atomic::AtomicU64::new(0));
        let counted = ticks.clone();
        let ticker = tokio::spawn(async move {
            let mut every = tokio::time::interval(Duration::from_millis(1));
            every.set_missed_tick_behavior(tokio::time::MissedTickBehavior::Delay);
            loop {
                every.tick().await;
                counted.fetch_add(1, std::sync::atomic::Ordering::Relaxed);
            }
        });
        let (started, cpu) = (std::time::Instant::now(), thread_cpu());
        // Rows of 20 kB go out as they are made; the third waits half a second first.
        let sql = "SELECT g, repeat('x', 20000), CASE WHEN g = 3 THEN pg_sleep(0.5) END::text \
                   FROM generate_series(1, 6) g";
        let rows = tokio::time::timeout(common::tokio::LIMIT, c.query(sql, &[]))
            .await
            .expect("the result in time")
            .unwrap();
        let (wall, cpu) = (started.elapsed(), thread_cpu() - cpu);
        ticker.abort();
        let ticks = ticks.load(std::sync::atomic::Ordering::Relaxed);
        let got: Vec<(i32, usize)> = rows
            .iter()
            .map(|r| (r.get(0).unwrap(), r.get::<_, &str>(1).unwrap().len()))
            .collect();
        assert_eq!(got, (1..=6).map(|g| (g, 20000)).collect::<Vec<_>>());
        assert!(wall >= Duration::from_millis(500), "{wall:?}");
        assert!(
            cpu < wall / 2,
            "the reader spun: {cpu:?} of CPU in {wall:?}"
        );
        assert!(ticks >= 100, "the other task ran {ticks} times in {wall:?}");
        let n: i32 = c.query_one("SELECT 7", &[]).await.unwrap().get(0).unwrap();
        assert_eq!(n, 7);
    });
}
