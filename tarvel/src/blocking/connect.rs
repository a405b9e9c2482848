//! Connecting: the targets of the settings tried in order, each over TCP or a Unix-domain
//! socket, the startup exchange, and the `target_session_attrs` check.

use std::net::{SocketAddr, TcpStream, ToSocketAddrs};
#[cfg(unix)]
use std::os::unix::net::UnixStream;
use std::time::Duration;

use std::sync::Arc;

use super::cancel::CancelTarget;
use super::stream::Stream;
use super::Client;
use crate::config::{Config, SslMode, SslNegotiation, Target, TargetHost, TargetSessionAttrs};
use crate::error::Error;
use crate::proto::{Connection, Event, StartupOptions};

impl Client {
    /// Connects with a connection string: a `postgresql://` URL or `key=value` pairs, with
    /// libpq's meanings, completed from the `PG*` environment variables and the password
    /// file. Several hosts are tried in order; the first that accepts (and, with
    /// `target_session_attrs=read-write`, is writable) is used.
    ///
    /// ```no_run
    /// let client = tarvel::Client::connect("postgresql://alice@db.example.com/shop?sslmode=require");
    /// ```
    pub fn connect(params: &str) -> Result<Client, Error> {
        let config = Config::parse(params).map_err(|e| Error::Config(e.to_string()))?;
        Client::connect_config(&config)
    }

    /// Connects with settings made or parsed beforehand, as [`connect`](Client::connect)
    /// does.
    pub fn connect_config(config: &Config) -> Result<Client, Error> {
        let targets = config.targets();
        let wanted = config.target_session_attrs();
        let mut last = Error::Config("no host to connect to".into());
        // `prefer-standby` takes a standby in a first pass and any server in a second.
        let passes: &[TargetSessionAttrs] = match wanted {
            TargetSessionAttrs::PreferStandby => {
                &[TargetSessionAttrs::Standby, TargetSessionAttrs::Any]
            }
            _ => std::slice::from_ref(&wanted),
        };
        for &attrs in passes {
            for target in &targets {
                match connect_target(config, target, attrs) {
                    Ok(client) => return Ok(client),
                    Err(e) => last = e,
                }
            }
        }
        Err(last)
    }
}

/// Where a target is, for messages.
fn describe(target: &Target) -> String {
    match &target.host {
        TargetHost::Tcp { host, .. } => format!("{host}:{}", target.port),
        TargetHost::Unix { .. } => target
            .socket_path()
            .map_or_else(|| "a Unix socket".to_string(), |p| p.display().to_string()),
    }
}

fn open(target: &Target, timeout: Option<Duration>) -> Result<Stream, Error> {
    let fail = |e: std::io::Error| {
        Error::Io(std::io::Error::new(
            e.kind(),
            format!("cannot connect to {}: {e}", describe(target)),
        ))
    };
    match &target.host {
        TargetHost::Tcp { host, addr } => {
            let addrs: Vec<SocketAddr> = match addr {
                Some(ip) => vec![SocketAddr::new(*ip, target.port)],
                None => (host.as_str(), target.port)
                    .to_socket_addrs()
                    .map_err(fail)?
                    .collect(),
            };
            let mut last = None;
            for addr in addrs {
                let stream = match timeout {
                    Some(t) => TcpStream::connect_timeout(&addr, t),
                    None => TcpStream::connect(addr),
                };
                match stream {
                    Ok(s) => {
                        s.set_nodelay(true).map_err(fail)?;
                        keep_alive(&s).map_err(fail)?;
                        return Ok(Stream::Tcp(s));
                    }
                    Err(e) => last = Some(e),
                }
            }
            Err(fail(last.unwrap_or_else(|| {
                std::io::Error::new(std::io::ErrorKind::NotFound, "the name has no address")
            })))
        }
        #[cfg(unix)]
        TargetHost::Unix { .. } => {
            let path = target
                .socket_path()
                .ok_or_else(|| Error::Config("no socket path".into()))?;
            UnixStream::connect(path).map(Stream::Unix).map_err(fail)
        }
        #[cfg(not(unix))]
        TargetHost::Unix { .. } => Err(Error::Config(
            "Unix-domain sockets are not available on this platform".into(),
        )),
    }
}

/// Turns TCP keepalives on, as libpq does by default (`keepalives=1`), with the operating
/// system's timings: a server that vanishes without a word (a host gone, a network that
/// drops everything) ends a read with an error after the probes instead of never.
#[cfg(unix)]
fn keep_alive(socket: &TcpStream) -> std::io::Result<()> {
    use std::os::fd::AsRawFd;
    let on: libc::c_int = 1;
    // SAFETY: the descriptor is the open socket's, and the option's value is a c_int that
    // lives across the call, with its size given.
    let rc = unsafe {
        libc::setsockopt(
            socket.as_raw_fd(),
            libc::SOL_SOCKET,
            libc::SO_KEEPALIVE,
            (&on as *const libc::c_int).cast(),
            std::mem::size_of::<libc::c_int>() as libc::socklen_t,
        )
    };
    if rc == 0 {
        Ok(())
    } else {
        Err(std::io::Error::last_os_error())
    }
}

#[cfg(not(unix))]
fn keep_alive(_: &TcpStream) -> std::io::Result<()> {
    Ok(())
}

/// How one attempt starts TLS.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub(crate) enum Encryption {
    /// No TLS.
    Plain,
    /// An SSLRequest first; with `required`, the server's refusal fails the attempt, else
    /// the connection goes on in plain text.
    Request { required: bool },
    /// The TLS handshake at once, with the ALPN protocol `postgresql`.
    Direct,
}

/// Connects to one target, with `sslmode`'s fallbacks: `allow` tries plain text first and
/// TLS when the server refuses it; `prefer` tries TLS and, when the handshake fails, plain
/// text on a new connection. Over a Unix-domain socket, TLS is never attempted (as libpq).
fn connect_target(
    config: &Config,
    target: &Target,
    attrs: TargetSessionAttrs,
) -> Result<Client, Error> {
    if matches!(target.host, TargetHost::Unix { .. }) {
        return attempt(config, target, attrs, Encryption::Plain);
    }
    match config.sslmode() {
        SslMode::Disable => attempt(config, target, attrs, Encryption::Plain),
        SslMode::Allow => match attempt(config, target, attrs, Encryption::Plain) {
            Err(Error::Db(_)) => attempt(
                config,
                target,
                attrs,
                Encryption::Request { required: true },
            ),
            other => other,
        },
        SslMode::Prefer => {
            match attempt(
                config,
                target,
                attrs,
                Encryption::Request { required: false },
            ) {
                Err(Error::Tls(_)) => attempt(config, target, attrs, Encryption::Plain),
                other => other,
            }
        }
        _ if config.sslnegotiation() == SslNegotiation::Direct => {
            attempt(config, target, attrs, Encryption::Direct)
        }
        _ => attempt(
            config,
            target,
            attrs,
            Encryption::Request { required: true },
        ),
    }
}

/// Asks for TLS with an SSLRequest: whether the server agreed. Its answer is one byte, and
/// any byte after it (before the handshake) is refused: whoever sent it is not the server
/// speaking TLS, and reading it as the server's would let a man in the middle inject
/// messages.
fn ssl_request(stream: &mut Stream) -> Result<bool, Error> {
    use std::io::{Read, Write};
    let mut request = tarvel_types::BytesMut::new();
    crate::proto::frontend::ssl_request(&mut request);
    stream.write_all(&request)?;
    let mut answer = [0u8; 64];
    let n = loop {
        match stream.read(&mut answer) {
            Err(e) if e.kind() == std::io::ErrorKind::Interrupted => continue,
            other => break other?,
        }
    };
    if n > 1 {
        return Err(Error::protocol(format!(
            "the server sent {} bytes after its answer to the SSLRequest, before any TLS \
             handshake",
            n - 1
        )));
    }
    match answer[..n] {
        [b'S'] => Ok(true),
        [b'N'] => Ok(false),
        [] => Err(Error::Io(std::io::Error::new(
            std::io::ErrorKind::UnexpectedEof,
            "the server closed the connection after the SSLRequest",
        ))),
        // A server before 7.0 answers with an error report.
        [b'E'] => Err(Error::protocol(
            "the server answered the SSLRequest with an error",
        )),
        [other] => Err(Error::protocol(format!(
            "the server answered the SSLRequest with the byte 0x{other:02x}"
        ))),
        _ => unreachable!("at most one byte here"),
    }
}

/// Shakes hands over `stream` (a TCP socket) and gives the TLS stream with its channel
/// binding data.
#[cfg(feature = "tls")]
fn handshake(
    config: &Config,
    target: &Target,
    stream: Stream,
    direct: bool,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    let Stream::Tcp(tcp) = stream else {
        return Err(Error::Tls("TLS runs over TCP only".into()));
    };
    let tls_config =
        crate::tls::client_config(config, direct).map_err(|e| Error::Config(e.to_string()))?;
    let conn = rustls::ClientConnection::new(tls_config, crate::tls::server_name(target))
        .map_err(|e| Error::Tls(Box::new(e)))?;
    let mut tls = rustls::StreamOwned::new(conn, tcp);
    while tls.conn.is_handshaking() {
        tls.conn.complete_io(&mut tls.sock).map_err(|e| {
            Error::Tls(format!("TLS handshake with {}: {e}", describe(target)).into())
        })?;
    }
    if direct && tls.conn.alpn_protocol() != Some(crate::tls::ALPN_POSTGRESQL) {
        return Err(Error::Tls(
            "the server did not agree to the ALPN protocol `postgresql` of a direct TLS \
             connection"
                .into(),
        ));
    }
    let end_point = tls
        .conn
        .peer_certificates()
        .and_then(|certs| certs.first())
        .and_then(|cert| crate::tls::end_point_hash(cert));
    Ok((Stream::Tls(Box::new(tls)), end_point))
}

#[cfg(not(feature = "tls"))]
fn handshake(
    _config: &Config,
    _target: &Target,
    _stream: Stream,
    _direct: bool,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    Err(Error::Tls(
        "the server offers TLS, but this build has no TLS (the `tls` feature)".into(),
    ))
}

/// Opens a socket to `target` and starts TLS on it as `encryption` says; gives the stream
/// and the TLS channel binding data. Timeouts apply to the socket until the caller lifts them.
pub(crate) fn open_encrypted(
    config: &Config,
    target: &Target,
    encryption: Encryption,
    timeout: Option<Duration>,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    let mut stream = open(target, timeout)?;
    stream.set_timeouts(timeout)?;
    match encryption {
        Encryption::Plain => Ok((stream, None)),
        Encryption::Direct => handshake(config, target, stream, true),
        Encryption::Request { required } => {
            if ssl_request(&mut stream)? {
                handshake(config, target, stream, false)
            } else if required {
                Err(Error::Tls(
                    format!(
                        "the server at {} does not accept TLS, which the sslmode requires",
                        describe(target)
                    )
                    .into(),
                ))
            } else {
                Ok((stream, None))
            }
        }
    }
}

fn attempt(
    config: &Config,
    target: &Target,
    attrs: TargetSessionAttrs,
    encryption: Encryption,
) -> Result<Client, Error> {
    // libpq's minimum: a connect_timeout below 2 seconds counts as 2.
    let timeout = config
        .connect_timeout()
        .filter(|t| !t.is_zero())
        .map(|t| t.max(Duration::from_secs(2)));
    let (stream, end_point) = open_encrypted(config, target, encryption, timeout)?;
    let end_point_known = stream.is_tls();
    let options = StartupOptions {
        user: config.user().to_string(),
        params: startup_params(config),
        password: config.password(target),
        require_auth: config.require_auth().clone(),
        channel_binding: config.channel_binding(),
        max_minor: config.max_protocol_version().minor(),
        min_minor: config.min_protocol_version().minor(),
        tls_end_point: end_point,
    };
    let mut conn = Connection::new(options);
    conn.start()?;
    let mut client = Client::from_parts(conn, stream);
    client.cancel_target = Some(CancelTarget {
        config: Arc::new(config.clone()),
        target: target.clone(),
        // The cancel goes as the connection went: over TLS if it is on TLS.
        encryption: match (encryption, end_point_known) {
            (Encryption::Request { .. }, false) => Encryption::Plain,
            (Encryption::Request { .. }, true) => Encryption::Request { required: true },
            (other, _) => other,
        },
    });
    client.write_out()?;
    // The authenticator's answers are written by the loop as it reads; notices and
    // parameters go where they belong; the first other event ends startup.
    match client.next_event()? {
        Event::Connected => {}
        other => return Err(client.unexpected(other)),
    }
    client.stream.set_timeouts(None)?;
    let fits = match attrs {
        TargetSessionAttrs::Any | TargetSessionAttrs::PreferStandby => true,
        TargetSessionAttrs::ReadWrite => !client.session_flag(ReadOnly)?,
        TargetSessionAttrs::ReadOnly => client.session_flag(ReadOnly)?,
        TargetSessionAttrs::Primary => !client.session_flag(Standby)?,
        TargetSessionAttrs::Standby => client.session_flag(Standby)?,
    };
    if !fits {
        return Err(Error::Config(format!(
            "the server at {} does not fit target_session_attrs={}",
            describe(target),
            attrs_name(attrs)
        )));
    }
    Ok(client)
}

/// The startup parameters: the settings', and `client_encoding=UTF8`, the only encoding
/// this client reads and writes (without it, a session takes its database's encoding, and
/// text in a LATIN1 database would be garbled both ways).
fn startup_params(config: &Config) -> Vec<(String, String)> {
    let mut params = config.startup_params();
    params.push(("client_encoding".to_owned(), "UTF8".to_owned()));
    params
}

fn attrs_name(attrs: TargetSessionAttrs) -> &'static str {
    match attrs {
        TargetSessionAttrs::Any => "any",
        TargetSessionAttrs::ReadWrite => "read-write",
        TargetSessionAttrs::ReadOnly => "read-only",
        TargetSessionAttrs::Primary => "primary",
        TargetSessionAttrs::Standby => "standby",
        TargetSessionAttrs::PreferStandby => "prefer-standby",
    }
}

/// What `target_session_attrs` asks of a session.
#[derive(Clone, Copy)]
enum SessionFlag {
    /// Writes are refused by default (a standby, or `default_transaction_read_only`).
    ReadOnly,
    /// The server is in hot standby.
    Standby,
}
use SessionFlag::{ReadOnly, Standby};

impl Client {
    /// Whether the session has `flag`: from the parameters the server reports (14 and
    /// later), else by asking it, as libpq does.
    fn session_flag(&mut self, flag: SessionFlag) -> Result<bool, Error> {
        let standby = self.parameter("in_hot_standby").map(|v| v == "on");
        let read_only = self
            .parameter("default_transaction_read_only")
            .map(|v| v == "on");
        match (flag, standby, read_only) {
            (Standby, Some(standby), _) => Ok(standby),
            (ReadOnly, Some(standby), Some(read_only)) => Ok(standby || read_only),
            (Standby, None, _) => {
                let row = self.query_one("SELECT pg_catalog.pg_is_in_recovery()", &[])?;
                row.get(0)
            }
            (ReadOnly, _, _) => {
                let row = self.query_one("SHOW transaction_read_only", &[])?;
                Ok(row.get::<_, &str>(0)? == "on")
            }
        }
    }
}
