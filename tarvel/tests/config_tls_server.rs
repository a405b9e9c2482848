//! TLS handshakes with the test server's TCP listener, configured by `tls::client_config` for
//! each sslmode: SSLRequest by hand, the server's `S`, then rustls; a client certificate that
//! logs its user in; and the test server's TCP users, each asked for its method. Skipped (with a note) without `TARVEL_PG`, failed in CI without it.

#![cfg(feature = "tls")]

use std::io::{Read, Write};
use std::net::TcpStream;
use std::path::{Path, PathBuf};
use std::time::Duration;

use tarvel::config::Config;
use tarvel::tls;
use tarvel::tls::rustls;

/// The test server's variables, or `None` (with a note) when there is no server.
fn server() -> Option<impl Fn(&str) -> String> {
    if std::env::var_os("TARVEL_PG").is_none() {
        let ci = std::env::var("CI").is_ok_and(|ci| !matches!(ci.as_str(), "" | "false" | "0"));
        assert!(
            !ci,
            "CI is set but TARVEL_PG is not: run the tests under scripts/pg.sh"
        );
        eprintln!("note: TARVEL_PG is not set; the TLS server tests are SKIPPED");
        return None;
    }
    Some(|name: &str| std::env::var(name).unwrap_or_else(|_| panic!("{name} is not set")))
}

/// A home directory with nothing in it, so that no `~/.postgresql` file of the machine's user
/// takes part; removed at the end.
struct Home(PathBuf);

impl Home {
    fn new(name: &str) -> Home {
        let dir = std::env::temp_dir().join(format!("tarvel-{name}-{}", std::process::id()));
        let _ = std::fs::remove_dir_all(&dir);
        std::fs::create_dir_all(&dir).unwrap();
        Home(dir)
    }
}

impl Drop for Home {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

type Tls = rustls::StreamOwned<rustls::ClientConnection, TcpStream>;

/// Connects to the first target of `s`, asks for TLS and shakes hands as `client_config` says.
fn handshake(s: &str, home: &Path) -> Result<Tls, String> {
    let home = home.display().to_string();
    let config = Config::parse_with_env(s, |n| (n == "HOME").then(|| home.clone()))
        .map_err(|e| format!("config: {e}"))?;
    let target = config.targets().remove(0);
    let tls_config = tls::client_config(&config, false).map_err(|e| format!("tls: {e}"))?;
    let tarvel::config::TargetHost::Tcp { host, addr } = &target.host else {
        panic!("a TCP target: {s}");
    };
    let mut tcp = match addr {
        Some(addr) => TcpStream::connect((*addr, target.port)),
        None => TcpStream::connect((host.as_str(), target.port)),
    }
    .map_err(|e| format!("connect: {e}"))?;
    tcp.set_read_timeout(Some(Duration::from_secs(20))).unwrap();
    tcp.set_write_timeout(Some(Duration::from_secs(20)))
        .unwrap();
    // SSLRequest: length 8, code 80877103.
    tcp.write_all(&[0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f])
        .unwrap();
    let mut answer = [0u8];
    tcp.read_exact(&mut answer).unwrap();
    assert_eq!(answer[0], b'S', "the server offers TLS");
    let conn = rustls::ClientConnection::new(tls_config, tls::server_name(&target)).unwrap();
    let mut stream = rustls::StreamOwned::new(conn, tcp);
    while stream.conn.is_handshaking() {
        stream
            .conn
            .complete_io(&mut stream.sock)
            .map_err(|e| format!("handshake: {e}"))?;
    }
    Ok(stream)
}

/// Sends a startup message for `user` and gives the first message's type and its first field.
fn startup(stream: &mut (impl Read + Write), user: &str) -> (u8, u32) {
    let mut body = 196608u32.to_be_bytes().to_vec();
    for (k, v) in [("user", user), ("database", "postgres")] {
        body.extend_from_slice(k.as_bytes());
        body.push(0);
        body.extend_from_slice(v.as_bytes());
        body.push(0);
    }
    body.push(0);
    let mut message = ((body.len() + 4) as u32).to_be_bytes().to_vec();
    message.extend(body);
    stream.write_all(&message).unwrap();
    stream.flush().unwrap();
    let mut head = [0u8; 9];
    stream.read_exact(&mut head).unwrap();
    (head[0], u32::from_be_bytes(head[5..9].try_into().unwrap()))
}

#[test]
fn each_sslmode_against_the_server() {
    let Some(var) = server() else { return };
    let home = Home::new("tls-server");
    let port = var("TARVEL_PG_TCP_PORT");
    let ca = var("TARVEL_PG_CA");
    let other_ca = Path::new(env!("CARGO_MANIFEST_DIR")).join("tests/data/certs/rsa-sha256.pem");
    let other_ca = other_ca.display();
    let wrong_name = format!("host=wrong.name hostaddr=127.0.0.1 port={port}");
    // (settings, whether the handshake succeeds, what the failure says)
    let cases: Vec<(String, bool, &str)> = vec![
        (
            format!("host=127.0.0.1 port={port} sslmode=prefer"),
            true,
            "",
        ),
        (
            format!("host=localhost port={port} sslmode=require"),
            true,
            "",
        ),
        (format!("{wrong_name} sslmode=require"), true, ""),
        (
            format!("host=localhost port={port} sslmode=verify-ca sslrootcert={ca}"),
            true,
            "",
        ),
        (
            format!("{wrong_name} sslmode=verify-ca sslrootcert={ca}"),
            true,
            "",
        ),
        (
            format!("host=localhost port={port} sslmode=verify-full sslrootcert={ca}"),
            true,
            "",
        ),
        (
            format!("host=127.0.0.1 port={port} sslmode=verify-full sslrootcert={ca}"),
            true,
            "",
        ),
        (
            format!("{wrong_name} sslmode=verify-full sslrootcert={ca}"),
            false,
            "not valid for",
        ),
        (
            format!("host=localhost port={port} sslmode=verify-ca sslrootcert={other_ca}"),
            false,
            "UnknownIssuer",
        ),
        (
            format!("host=localhost port={port} sslmode=verify-full sslrootcert={other_ca}"),
            false,
            "UnknownIssuer",
        ),
        // A root file makes require check the chain, as libpq.
        (
            format!("host=localhost port={port} sslmode=require sslrootcert={other_ca}"),
            false,
            "UnknownIssuer",
        ),
    ];
    for (s, ok, message) in &cases {
        match handshake(s, &home.0) {
            Ok(stream) => {
                assert!(ok, "{s}: the handshake succeeded");
                let cert = &stream.conn.peer_certificates().unwrap()[0];
                let hash = tls::end_point_hash(cert).expect("an ECDSA P-256 SHA-256 certificate");
                assert_eq!(hash.len(), 32, "{s}");
            }
            Err(e) => {
                assert!(!ok, "{s}: {e}");
                assert!(e.contains(message), "{s}: {e}");
            }
        }
    }

    // The default root file ~/.postgresql/root.crt is read: the right CA lets verify-full in,
    // a wrong one keeps even require out.
    std::fs::create_dir(home.0.join(".postgresql")).unwrap();
    let root = home.0.join(".postgresql/root.crt");
    std::fs::copy(&ca, &root).unwrap();
    handshake(
        &format!("host=localhost port={port} sslmode=verify-full"),
        &home.0,
    )
    .unwrap();
    std::fs::copy(
        Path::new(env!("CARGO_MANIFEST_DIR")).join("tests/data/certs/rsa-sha256.pem"),
        &root,
    )
    .unwrap();
    let err = handshake(
        &format!("host=localhost port={port} sslmode=require"),
        &home.0,
    )
    .unwrap_err();
    assert!(err.contains("UnknownIssuer"), "{err}");
}

#[test]
fn a_client_certificate_logs_its_user_in() {
    let Some(var) = server() else { return };
    let home = Home::new("tls-client-cert");
    let (port, ca, user) = (
        var("TARVEL_PG_TCP_PORT"),
        var("TARVEL_PG_CA"),
        var("TARVEL_PG_CERT_USER"),
    );
    let (cert, key) = (var("TARVEL_PG_CLIENT_CERT"), var("TARVEL_PG_CLIENT_KEY"));
    let base = format!("host=localhost port={port} sslmode=verify-full sslrootcert={ca}");

    let mut stream = handshake(&format!("{base} sslcert={cert} sslkey={key}"), &home.0).unwrap();
    // AuthenticationOk: 'R' with the code 0.
    assert_eq!(startup(&mut stream, &user), (b'R', 0));

    // Without the certificate the server refuses the user ('E', an ErrorResponse).
    let mut stream = handshake(&base, &home.0).unwrap();
    assert_eq!(startup(&mut stream, &user).0, b'E');

    // The default files in ~/.postgresql serve as well.
    let dir = home.0.join(".postgresql");
    std::fs::create_dir(&dir).unwrap();
    std::fs::copy(&cert, dir.join("postgresql.crt")).unwrap();
    std::fs::copy(&key, dir.join("postgresql.key")).unwrap();
    let mut stream = handshake(&base, &home.0).unwrap();
    assert_eq!(startup(&mut stream, &user), (b'R', 0));
}

#[test]
fn tcp_asks_every_user_for_a_password_or_a_certificate() {
    let Some(var) = server() else { return };
    let port: u16 = var("TARVEL_PG_TCP_PORT").parse().unwrap();
    // AuthenticationRequest codes: 3 cleartext, 5 md5, 10 SASL; 'E' for a refusal.
    let cases = [
        (var("TARVEL_PG_SCRAM_USER"), (b'R', 10)),
        (var("TARVEL_PG_MD5_USER"), (b'R', 5)),
        (var("TARVEL_PG_PASSWORD_USER"), (b'R', 3)),
        ("postgres".to_owned(), (b'R', 10)),
    ];
    for (user, want) in &cases {
        let mut tcp = TcpStream::connect(("127.0.0.1", port)).unwrap();
        tcp.set_read_timeout(Some(Duration::from_secs(20))).unwrap();
        assert_eq!(startup(&mut tcp, user), *want, "{user}");
    }
    // The certificate user only over TLS; nobody else at all.
    for user in [var("TARVEL_PG_CERT_USER"), "nobody_else".to_owned()] {
        let mut tcp = TcpStream::connect(("127.0.0.1", port)).unwrap();
        tcp.set_read_timeout(Some(Duration::from_secs(20))).unwrap();
        assert_eq!(startup(&mut tcp, &user).0, b'E', "{user}");
    }
}
