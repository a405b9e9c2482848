//! The TCP settings of a connection string (`keepalives`, `keepalives_idle`,
//! `keepalives_interval`, `keepalives_count`, `tcp_user_timeout`) reach the socket of both
//! clients: read back from this process's own socket to the server (Linux). One test, so that
//! no other connection of this process is open to the server meanwhile.

mod common;

use std::time::Duration;

/// The settings of this process's TCP sockets connected to `port` on the loopback.
#[cfg(target_os = "linux")]
fn sockets_to(port: u16) -> Vec<(bool, Duration, Duration, u32, Option<Duration>)> {
    use std::os::fd::BorrowedFd;
    std::fs::read_dir("/proc/self/fd")
        .unwrap()
        .filter_map(|e| {
            let e = e.ok()?;
            let fd: i32 = e.file_name().to_str()?.parse().ok()?;
            let link = std::fs::read_link(e.path()).ok()?;
            link.to_str()?.starts_with("socket:").then_some(fd)
        })
        .filter_map(|fd| {
            // SAFETY: the descriptor is open (listed just now) and is only read from while
            // the connection that owns it is alive, in this single test.
            let fd = unsafe { BorrowedFd::borrow_raw(fd) };
            let socket = socket2::SockRef::from(&fd);
            let peer = socket.peer_addr().ok()?.as_socket()?;
            (peer.port() == port && peer.ip().is_loopback()).then(|| {
                (
                    socket.keepalive().unwrap(),
                    socket.tcp_keepalive_time().unwrap(),
                    socket.tcp_keepalive_interval().unwrap(),
                    socket.tcp_keepalive_retries().unwrap(),
                    socket.tcp_user_timeout().unwrap(),
                )
            })
        })
        .collect()
}

#[cfg(target_os = "linux")]
#[test]
fn tcp_settings_reach_the_socket() {
    if !common::server() {
        return;
    }
    let var = |n: &str| std::env::var(n).unwrap();
    let port: u16 = var("TARVEL_PG_TCP_PORT").parse().unwrap();
    let base = format!(
        "host={} port={port} user={} password={} sslmode=disable dbname=postgres",
        var("TARVEL_PG_TCP_HOST"),
        var("TARVEL_PG_SCRAM_USER"),
        var("TARVEL_PG_SCRAM_PASSWORD"),
    );
    let set = "keepalives_idle=7 keepalives_interval=3 keepalives_count=4 tcp_user_timeout=9000";
    let secs = Duration::from_secs;
    let tuned = (true, secs(7), secs(3), 4, Some(Duration::from_millis(9000)));
    {
        let mut c = tarvel::Client::connect(&format!("{base} {set}")).unwrap();
        c.batch_execute("SELECT 1").unwrap();
        assert_eq!(sockets_to(port), [tuned], "the blocking client's socket");
    }
    {
        let mut c = tarvel::Client::connect(&format!("{base} keepalives=0 {set}")).unwrap();
        c.batch_execute("SELECT 1").unwrap();
        let off = sockets_to(port);
        assert_eq!(off.len(), 1);
        assert!(!off[0].0, "keepalives=0 turns them off");
    }
    {
        // Durations given to the builder that the socket cannot hold (it counts whole
        // seconds): a fraction is rounded up, never down to zero, which the system refuses.
        let config = tarvel::config::Config::parse(&base)
            .unwrap()
            .with_keepalives_idle(Duration::from_millis(500))
            .with_keepalives_interval(Duration::from_millis(2500));
        let mut c = tarvel::Client::connect_config(&config).expect("sub-second keepalive times");
        c.batch_execute("SELECT 1").unwrap();
        let got = sockets_to(port);
        assert_eq!(got.len(), 1);
        assert_eq!((got[0].1, got[0].2), (secs(1), secs(3)));
    }
    #[cfg(feature = "tokio")]
    {
        let runtime = tokio::runtime::Builder::new_current_thread()
            .enable_all()
            .build()
            .unwrap();
        runtime.block_on(async {
            let c = tarvel::tokio::Client::connect(&format!("{base} {set}"))
                .await
                .unwrap();
            c.batch_execute("SELECT 1").await.unwrap();
            assert_eq!(sockets_to(port), [tuned], "the async client's socket");
        });
    }
}

/// A setting the system refuses (a value out of its range) is named, with its value, in the
/// error of both clients; the connection goes no further.
#[cfg(target_os = "linux")]
#[test]
fn a_refused_tcp_setting_is_named() {
    // The kernel queues connections to a listener that never accepts; none gets further
    // than the socket's setup.
    let listener = std::net::TcpListener::bind("127.0.0.1:0").unwrap();
    let port = listener.local_addr().unwrap().port();
    for setting in [
        "keepalives_idle=40000",
        "keepalives_interval=40000",
        "keepalives_count=200",
        "tcp_user_timeout=3000000000",
    ] {
        let params = format!(
            "host=localhost port={port} user=u password=not-shown sslmode=disable {setting}"
        );
        #[allow(unused_mut)]
        let mut errors = vec![tarvel::Client::connect(&params).unwrap_err()];
        #[cfg(feature = "tokio")]
        errors.push(
            tokio::runtime::Builder::new_current_thread()
                .enable_all()
                .build()
                .unwrap()
                .block_on(tarvel::tokio::Client::connect(&params))
                .unwrap_err(),
        );
        for e in errors {
            let text = e.to_string();
            assert!(matches!(e, tarvel::Error::Io(_)), "{e:?}");
            assert!(
                text.contains(&format!("localhost (127.0.0.1):{port}"))
                    && text.contains(&format!("refuses {setting}: ")),
                "{text}"
            );
            assert!(!text.contains("not-shown"), "{text}");
        }
    }
}
