//! The authentication exchange against the real server that `scripts/pg.sh` starts: its
//! scram-sha-256, md5 and password users over TCP, with and without TLS, driven by a minimal
//! startup loop around `Authenticator` (the protocol core alone, no client).
//!
//! Without `TARVEL_PG` these tests print a note and pass without testing anything, unless `CI` is
//! set: then a missing server fails them.

// Without TLS the attempts over TLS, and what only they use, are left out.
#![cfg_attr(not(feature = "tls"), allow(dead_code))]

use std::io::{Read, Write};
use std::net::TcpStream;
use std::sync::Once;
use std::time::Duration;

use tarvel::config::{AuthMethod, ChannelBinding, Password, RequireAuth};
use tarvel::proto::auth::{AuthError, AuthRequest, Authenticator};

fn in_ci() -> bool {
    std::env::var("CI").is_ok_and(|ci| !matches!(ci.as_str(), "" | "false" | "0"))
}

/// The server's TCP listener and its users, from the variables `pg.sh` exports.
struct Env {
    host: String,
    port: u16,
    ca: String,
    scram: (String, String),
    md5: (String, String),
    password: (String, String),
}

fn var(name: &str) -> String {
    std::env::var(name).unwrap_or_else(|_| {
        panic!("TARVEL_PG is set but {name} is not: start the server with scripts/pg.sh")
    })
}

fn env() -> Option<Env> {
    if std::env::var_os("TARVEL_PG").is_none() {
        assert!(
            !in_ci(),
            "CI is set but TARVEL_PG is not: run `bash scripts/pg.sh run cargo test`"
        );
        static NOTE: Once = Once::new();
        NOTE.call_once(|| {
            // Straight to stderr, past the test harness's capture, so the note is seen.
            let _ = writeln!(
                std::io::stderr(),
                "note: TARVEL_PG is not set, so the authentication tests against the server are \
                 SKIPPED; `bash scripts/pg.sh run cargo test` runs them"
            );
        });
        return None;
    }
    let user = |kind: &str| {
        (
            var(&format!("TARVEL_PG_{kind}_USER")),
            var(&format!("TARVEL_PG_{kind}_PASSWORD")),
        )
    };
    Some(Env {
        host: var("TARVEL_PG_TCP_HOST"),
        port: var("TARVEL_PG_TCP_PORT")
            .parse()
            .expect("TARVEL_PG_TCP_PORT is a port number"),
        ca: var("TARVEL_PG_CA"),
        scram: user("SCRAM"),
        md5: user("MD5"),
        password: user("PASSWORD"),
    })
}

/// How the test connection uses TLS.
#[derive(Clone, Copy, Debug, PartialEq)]
enum Tls {
    Off,
    On,
    /// On TLS, but the client binds to another certificate's hash (as a client talking to a
    /// man in the middle would).
    WrongBinding,
    /// On TLS, but SCRAM-SHA-256-PLUS is struck from the server's offer before the client sees
    /// it (a man in the middle downgrading the exchange).
    StripPlus,
}

/// How an attempt ended.
#[derive(Debug, PartialEq)]
enum Outcome {
    /// AuthenticationOk accepted, then ReadyForQuery.
    Authenticated,
    /// The server refused: its SQLSTATE and message.
    Server(String, String),
    /// The client refused.
    Client(AuthError),
}

/// An attempt's outcome, the SASL mechanism the client picked and the number of `'p'`
/// messages it sent.
#[derive(Debug)]
struct Attempt {
    outcome: Outcome,
    mechanism: Option<String>,
    sent: usize,
}

trait Stream: Read + Write {}
impl<T: Read + Write> Stream for T {}

fn message(kind: u8, body: &[u8]) -> Vec<u8> {
    let mut m = vec![kind];
    m.extend_from_slice(&(body.len() as u32 + 4).to_be_bytes());
    m.extend_from_slice(body);
    m
}

fn read_message(stream: &mut dyn Stream) -> (u8, Vec<u8>) {
    let mut head = [0u8; 5];
    stream.read_exact(&mut head).expect("a message header");
    let len = u32::from_be_bytes([head[1], head[2], head[3], head[4]]) as usize;
    assert!((4..=1 << 20).contains(&len), "message length {len}");
    let mut body = vec![0; len - 4];
    stream.read_exact(&mut body).expect("a message body");
    (head[0], body)
}

/// The SQLSTATE and message of an ErrorResponse body.
fn error_fields(body: &[u8]) -> (String, String) {
    let (mut code, mut text) = (String::new(), String::new());
    for field in body.split(|&b| b == 0) {
        match field.split_first() {
            Some((b'C', v)) => code = String::from_utf8_lossy(v).into_owned(),
            Some((b'M', v)) => text = String::from_utf8_lossy(v).into_owned(),
            _ => {}
        }
    }
    (code, text)
}

/// Connects over TCP (and TLS when asked); the stream and the certificate's binding hash.
fn connect(env: &Env, tls: Tls) -> (Box<dyn Stream>, Option<Vec<u8>>) {
    let tcp = TcpStream::connect((env.host.as_str(), env.port)).expect("connect to the server");
    tcp.set_read_timeout(Some(Duration::from_secs(30))).unwrap();
    tcp.set_write_timeout(Some(Duration::from_secs(30)))
        .unwrap();
    if tls == Tls::Off {
        return (Box::new(tcp), None);
    }
    tls_connect(env, tcp, tls)
}

#[cfg(feature = "tls")]
fn tls_connect(env: &Env, mut tcp: TcpStream, tls: Tls) -> (Box<dyn Stream>, Option<Vec<u8>>) {
    use rustls_pki_types::pem::PemObject;
    use rustls_pki_types::{CertificateDer, ServerName};
    use std::sync::Arc;

    let mut request = 8u32.to_be_bytes().to_vec();
    request.extend_from_slice(&80877103u32.to_be_bytes());
    tcp.write_all(&request).unwrap();
    let mut answer = [0u8];
    tcp.read_exact(&mut answer).unwrap();
    assert_eq!(answer[0], b'S', "the server accepts TLS");

    let mut roots = rustls::RootCertStore::empty();
    for cert in CertificateDer::pem_file_iter(&env.ca).expect("the CA file") {
        roots.add(cert.unwrap()).unwrap();
    }
    // The crate's own provider (ring); its deprecation is about post-quantum key exchange.
    #[allow(deprecated)]
    let provider = Arc::new(rustls::crypto::ring::default_provider());
    let config = rustls::ClientConfig::builder_with_provider(provider)
        .with_safe_default_protocol_versions()
        .unwrap()
        .with_root_certificates(roots)
        .with_no_client_auth();
    let name = ServerName::try_from("localhost").unwrap();
    let conn = rustls::ClientConnection::new(Arc::new(config), name).unwrap();
    let mut stream = rustls::StreamOwned::new(conn, tcp);
    while stream.conn.is_handshaking() {
        stream
            .conn
            .complete_io(&mut stream.sock)
            .expect("TLS handshake");
    }
    let cert = stream.conn.peer_certificates().unwrap()[0].clone();
    // pg.sh's CA signs with ECDSA and SHA-256: the binding data is the certificate's SHA-256.
    let mut hash = sha2_digest(cert.as_ref());
    if tls == Tls::WrongBinding {
        hash[0] ^= 1;
    }
    (Box::new(stream), Some(hash))
}

#[cfg(not(feature = "tls"))]
fn tls_connect(_: &Env, _: TcpStream, _: Tls) -> (Box<dyn Stream>, Option<Vec<u8>>) {
    unreachable!("TLS attempts run with the tls feature only")
}

#[cfg(feature = "tls")]
fn sha2_digest(bytes: &[u8]) -> Vec<u8> {
    use sha2::Digest;
    sha2::Sha256::digest(bytes).to_vec()
}

/// Starts up as `user` and runs the authentication exchange to its end.
fn attempt(
    env: &Env,
    user: &str,
    password: Option<&str>,
    require_auth: RequireAuth,
    channel_binding: ChannelBinding,
    tls: Tls,
) -> Attempt {
    let (mut stream, end_point) = connect(env, tls);
    let mut params = Vec::new();
    for (key, value) in [("user", user), ("database", "postgres")] {
        for s in [key, value] {
            params.extend_from_slice(s.as_bytes());
            params.push(0);
        }
    }
    params.push(0);
    let mut startup = (params.len() as u32 + 8).to_be_bytes().to_vec();
    startup.extend_from_slice(&196608u32.to_be_bytes());
    startup.extend_from_slice(&params);
    stream.write_all(&startup).unwrap();
    stream.flush().unwrap();

    let mut auth = Authenticator::new(
        user,
        password.map(Password::new),
        require_auth,
        channel_binding,
        end_point,
    );
    let (mut mechanism, mut sent) = (None, 0);
    // Startup ends within a few dozen messages; the bound keeps a lying server from looping us.
    for _ in 0..64 {
        let (kind, body) = read_message(&mut *stream);
        let outcome = match kind {
            b'R' => {
                let mut request = AuthRequest::parse(&body).expect("a well-formed request");
                if let AuthRequest::Sasl { mechanisms } = &mut request {
                    if tls == Tls::StripPlus {
                        mechanisms.retain(|m| *m != "SCRAM-SHA-256-PLUS");
                    }
                }
                let is_sasl = matches!(request, AuthRequest::Sasl { .. });
                match auth.step(request) {
                    Ok(Some(answer)) => {
                        if is_sasl {
                            let end = answer.iter().position(|&b| b == 0).unwrap();
                            mechanism = Some(String::from_utf8(answer[..end].to_vec()).unwrap());
                        }
                        stream.write_all(&message(b'p', &answer)).unwrap();
                        stream.flush().unwrap();
                        sent += 1;
                        continue;
                    }
                    Ok(None) => continue,
                    Err(e) => Outcome::Client(e),
                }
            }
            b'E' => {
                let (code, text) = error_fields(&body);
                Outcome::Server(code, text)
            }
            b'Z' => {
                assert!(auth.is_done(), "ReadyForQuery before authentication ended");
                let _ = stream.write_all(&message(b'X', b""));
                Outcome::Authenticated
            }
            _ => continue,
        };
        return Attempt {
            outcome,
            mechanism,
            sent,
        };
    }
    panic!("startup did not end within 64 messages");
}

#[test]
fn each_password_method_with_right_and_wrong_passwords() {
    let Some(env) = env() else { return };
    let any = RequireAuth::default;
    let wrong = "not-the-password";
    for (user, password) in [&env.scram, &env.md5, &env.password] {
        let run = attempt(
            &env,
            user,
            Some(password),
            any(),
            ChannelBinding::Prefer,
            Tls::Off,
        );
        assert_eq!(run.outcome, Outcome::Authenticated, "{user}: {run:?}");
        let run = attempt(
            &env,
            user,
            Some(wrong),
            any(),
            ChannelBinding::Prefer,
            Tls::Off,
        );
        match &run.outcome {
            Outcome::Server(code, text) => {
                assert_eq!(code, "28P01", "{user}: {text}");
                assert!(text.contains("password authentication failed"), "{text}");
            }
            other => panic!("{user}: a wrong password gave {other:?}"),
        }
        let run = attempt(&env, user, None, any(), ChannelBinding::Prefer, Tls::Off);
        assert!(
            matches!(run.outcome, Outcome::Client(AuthError::PasswordMissing(_))),
            "{user}: {run:?}"
        );
        assert_eq!(run.sent, 0, "{user}: nothing sent without a password");
    }
    let run = attempt(
        &env,
        &env.scram.0,
        Some(&env.scram.1),
        any(),
        ChannelBinding::Prefer,
        Tls::Off,
    );
    assert_eq!(run.mechanism.as_deref(), Some("SCRAM-SHA-256"));
}

#[test]
fn require_auth_and_channel_binding_refuse_before_a_password_is_sent() {
    let Some(env) = env() else { return };
    let scram_only = || RequireAuth::only(&[AuthMethod::ScramSha256]);
    for (user, password, method) in [
        (&env.md5.0, &env.md5.1, AuthMethod::Md5),
        (&env.password.0, &env.password.1, AuthMethod::Password),
    ] {
        let run = attempt(
            &env,
            user,
            Some(password),
            scram_only(),
            ChannelBinding::Prefer,
            Tls::Off,
        );
        assert_eq!(
            run.outcome,
            Outcome::Client(AuthError::MethodNotAllowed(method))
        );
        assert_eq!(run.sent, 0, "{user}: no password sent");
    }
    let run = attempt(
        &env,
        &env.scram.0,
        Some(&env.scram.1),
        scram_only(),
        ChannelBinding::Prefer,
        Tls::Off,
    );
    assert_eq!(run.outcome, Outcome::Authenticated);
    // channel_binding=require without TLS, and with an md5 user over TLS.
    let run = attempt(
        &env,
        &env.scram.0,
        Some(&env.scram.1),
        RequireAuth::default(),
        ChannelBinding::Require,
        Tls::Off,
    );
    assert!(
        matches!(
            run.outcome,
            Outcome::Client(AuthError::ChannelBindingRequired(_))
        ),
        "{run:?}"
    );
    assert_eq!(run.sent, 0);
    if cfg!(feature = "tls") {
        let run = attempt(
            &env,
            &env.md5.0,
            Some(&env.md5.1),
            RequireAuth::default(),
            ChannelBinding::Require,
            Tls::On,
        );
        assert!(
            matches!(
                run.outcome,
                Outcome::Client(AuthError::ChannelBindingRequired(_))
            ),
            "{run:?}"
        );
        assert_eq!(run.sent, 0);
    }
}

#[cfg(feature = "tls")]
#[test]
fn scram_channel_binding_over_tls() {
    let Some(env) = env() else { return };
    let (user, password) = (&env.scram.0, Some(env.scram.1.as_str()));
    let run = |cb, tls| attempt(&env, user, password, RequireAuth::default(), cb, tls);
    for (channel_binding, mechanism) in [
        (ChannelBinding::Prefer, "SCRAM-SHA-256-PLUS"),
        (ChannelBinding::Require, "SCRAM-SHA-256-PLUS"),
        (ChannelBinding::Disable, "SCRAM-SHA-256"),
    ] {
        let attempt = run(channel_binding, Tls::On);
        assert_eq!(
            attempt.outcome,
            Outcome::Authenticated,
            "{channel_binding:?}"
        );
        assert_eq!(attempt.mechanism.as_deref(), Some(mechanism));
    }
    // Bound to another certificate: the server sees a man in the middle.
    let attempt = run(ChannelBinding::Prefer, Tls::WrongBinding);
    assert_eq!(
        attempt.outcome,
        Outcome::Server(
            "28000".to_owned(),
            "SCRAM channel binding check failed".to_owned()
        )
    );
    // -PLUS struck from the offer: the client says "y" (it could bind), and the server, which
    // offered binding, sees the downgrade.
    let attempt = run(ChannelBinding::Prefer, Tls::StripPlus);
    match &attempt.outcome {
        Outcome::Server(code, text) => {
            assert_eq!(code, "28000", "{text}");
            assert!(text.contains("channel binding"), "{text}");
        }
        other => panic!("a downgraded exchange gave {other:?}"),
    }
    // With channel_binding=require the client refuses the downgraded offer itself.
    let attempt = run(ChannelBinding::Require, Tls::StripPlus);
    assert!(
        matches!(
            attempt.outcome,
            Outcome::Client(AuthError::ChannelBindingRequired(_))
        ),
        "{attempt:?}"
    );
    assert_eq!(attempt.sent, 0);
}
