//! Connecting: the targets of the settings tried in order, each over TCP or a Unix-domain
//! socket, the startup exchange, and the `target_session_attrs` check.

use std::net::{SocketAddr, TcpStream, ToSocketAddrs};
#[cfg(unix)]
use std::os::unix::net::UnixStream;
use std::time::{Duration, Instant};

use std::sync::Arc;

use super::cancel::CancelTarget;
use super::stream::Stream;
use super::Client;
use crate::client_shared::connect_plan;
pub(crate) use crate::client_shared::connect_plan::Encryption;
use crate::client_shared::connect_plan::{
    attrs_name, connect_deadline, connect_timed_out, no_address, open_failed, passes, resolved,
    ssl_answer, startup_options, startup_params, tls_refused, tune_tcp, unfit, Addresses,
    EncryptionPlan, Failures, SessionFlag,
};
use crate::config::{Config, Target, TargetHost, TargetSessionAttrs};
use crate::error::Error;
use crate::proto::{Connection, Event};

impl Client {
    /// Connects with a connection string: a `postgresql://` URL or `key=value` pairs, with
    /// libpq's meanings, completed from the `PG*` environment variables and the password
    /// file. Several hosts are tried in order, and a host name that resolves to several
    /// addresses is tried at each in turn (without a `hostaddr`), each its own attempt with
    /// its own `connect_timeout`, as libpq does; the first that accepts (and, with
    /// `target_session_attrs=read-write`, is writable) is used. When every attempt fails,
    /// the error is the last attempt's kind (the same variant, I/O error kind or SQLSTATE,
    /// its own error as the source where it has one) and its message lists every attempt:
    /// where it went (`host:port`, `host (address):port`, or the socket's path) and why it
    /// failed, as libpq does.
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
        let mut failures = Failures::new();
        for &attrs in passes(&wanted) {
            for target in &targets {
                let addresses = match Addresses::of(target) {
                    Addresses::Known(at) => at,
                    Addresses::Lookup(host, port) => {
                        match resolved(target, (host, port).to_socket_addrs()) {
                            Ok(at) => at,
                            Err(e) => {
                                failures.push(target, e);
                                continue;
                            }
                        }
                    }
                };
                for address in &addresses {
                    match connect_target(config, address, attrs) {
                        Ok(client) => return Ok(client),
                        Err(e) => failures.push(address, e),
                    }
                }
            }
        }
        Err(failures.into_error())
    }
}

/// Opens the socket to `target`: at its address (an attempt is at one address, see
/// [`Addresses`]), at each address of its name in turn when it has none (a name with a
/// link-local address, whose zone only the lookup's answer holds), or its Unix-domain
/// socket; a TCP connect waits until `deadline` at most.
fn open(config: &Config, target: &Target, deadline: Option<Instant>) -> Result<Stream, Error> {
    let fail = |e| open_failed(target, e);
    match &target.host {
        TargetHost::Tcp { host, addr } => {
            let addrs: Vec<SocketAddr> = match addr {
                Some(ip) => vec![SocketAddr::new(*ip, target.port)],
                None => (host.as_str(), target.port)
                    .to_socket_addrs()
                    .map_err(fail)?
                    .collect(),
            };
            let mut last = no_address();
            for addr in addrs {
                let connected = match time_left(deadline).map_err(fail)? {
                    Some(t) => TcpStream::connect_timeout(&addr, t),
                    None => TcpStream::connect(addr),
                };
                match connected {
                    Ok(s) => {
                        tune_tcp(config, socket2::SockRef::from(&s)).map_err(fail)?;
                        return Ok(Stream::Tcp(s));
                    }
                    Err(e) => last = e,
                }
            }
            Err(fail(last))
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

/// Connects to one target, with `sslmode`'s fallbacks (see [`EncryptionPlan`]).
fn connect_target(
    config: &Config,
    target: &Target,
    attrs: TargetSessionAttrs,
) -> Result<Client, Error> {
    // One deadline for the address, its second try with other encryption included.
    let deadline = connect_deadline(config);
    let attempt = |encryption| {
        attempt(config, target, attrs, encryption, deadline).map_err(|e| {
            // Whatever failed once the time was up failed for it (a socket's wait ends at
            // the deadline with an error of its own).
            if deadline.is_some_and(|at| Instant::now() >= at) {
                connect_timed_out(target)
            } else {
                e
            }
        })
    };
    let plan = EncryptionPlan::new(config, target);
    match attempt(plan.first) {
        Err(e) => match plan.retry(&e) {
            Some(encryption) => attempt(encryption),
            None => Err(e),
        },
        ok => ok,
    }
}

/// The time left before `deadline`, if there is one; a timeout error once it passed.
fn time_left(deadline: Option<Instant>) -> std::io::Result<Option<Duration>> {
    let Some(at) = deadline else {
        return Ok(None);
    };
    match at.checked_duration_since(Instant::now()) {
        Some(left) if !left.is_zero() => Ok(Some(left)),
        _ => Err(std::io::ErrorKind::TimedOut.into()),
    }
}

/// Asks for TLS with an SSLRequest: whether the server agreed (see [`ssl_answer`]).
fn ssl_request(stream: &mut Stream, deadline: Option<Instant>) -> Result<bool, Error> {
    use std::io::{Read, Write};
    let mut request = tarvel_types::BytesMut::new();
    crate::proto::frontend::ssl_request(&mut request);
    stream.set_timeouts(time_left(deadline)?)?;
    stream.write_all(&request)?;
    let mut answer = [0u8; 64];
    let n = loop {
        stream.set_timeouts(time_left(deadline)?)?;
        match stream.read(&mut answer) {
            Err(e) if e.kind() == std::io::ErrorKind::Interrupted => continue,
            other => break other?,
        }
    };
    ssl_answer(&answer[..n])
}

/// Shakes hands over `stream` (a TCP socket) and gives the TLS stream with its channel
/// binding data.
#[cfg(feature = "tls")]
fn handshake(
    config: &Config,
    target: &Target,
    stream: Stream,
    direct: bool,
    deadline: Option<Instant>,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    let Stream::Tcp(tcp) = stream else {
        return Err(Error::Tls("TLS runs over TCP only".into()));
    };
    let tls_config = crate::client_shared::connect_plan::tls_config(config, direct)?;
    let conn = rustls::ClientConnection::new(tls_config, crate::tls::server_name(target))
        .map_err(|e| Error::Tls(Box::new(e)))?;
    let mut tls = rustls::StreamOwned::new(conn, tcp);
    while tls.conn.is_handshaking() {
        let mut sock = Bounded {
            sock: &mut tls.sock,
            deadline,
        };
        tls.conn.complete_io(&mut sock).map_err(|e| {
            Error::Tls(format!("TLS handshake with {}: {e}", connect_plan::describe(target)).into())
        })?;
    }
    let end_point = connect_plan::after_handshake(
        direct,
        tls.conn.alpn_protocol(),
        tls.conn.peer_certificates(),
    )?;
    Ok((Stream::Tls(Box::new(tls)), end_point))
}

/// A socket whose every read and write waits until `deadline` at most (the TLS library
/// reads as often as it needs within one step of the handshake).
#[cfg(feature = "tls")]
struct Bounded<'a> {
    sock: &'a mut TcpStream,
    deadline: Option<Instant>,
}

#[cfg(feature = "tls")]
impl Bounded<'_> {
    fn bound(&self) -> std::io::Result<()> {
        let left = time_left(self.deadline)?;
        self.sock.set_read_timeout(left)?;
        self.sock.set_write_timeout(left)
    }
}

#[cfg(feature = "tls")]
impl std::io::Read for Bounded<'_> {
    fn read(&mut self, buf: &mut [u8]) -> std::io::Result<usize> {
        self.bound()?;
        self.sock.read(buf)
    }
}

#[cfg(feature = "tls")]
impl std::io::Write for Bounded<'_> {
    fn write(&mut self, buf: &[u8]) -> std::io::Result<usize> {
        self.bound()?;
        self.sock.write(buf)
    }

    fn flush(&mut self) -> std::io::Result<()> {
        self.sock.flush()
    }
}

#[cfg(not(feature = "tls"))]
fn handshake(
    _config: &Config,
    _target: &Target,
    _stream: Stream,
    _direct: bool,
    _deadline: Option<Instant>,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    Err(connect_plan::no_tls())
}

/// Opens a socket to `target` and starts TLS on it as `encryption` says, by `deadline`;
/// gives the stream, with no timeouts, and the TLS channel binding data.
pub(crate) fn open_encrypted(
    config: &Config,
    target: &Target,
    encryption: Encryption,
    deadline: Option<Instant>,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    let mut stream = open(config, target, deadline)?;
    let (stream, end_point) = match encryption {
        Encryption::Plain => (stream, None),
        Encryption::Direct => handshake(config, target, stream, true, deadline)?,
        Encryption::Request { required } => {
            if ssl_request(&mut stream, deadline)? {
                handshake(config, target, stream, false, deadline)?
            } else if required {
                return Err(tls_refused(target));
            } else {
                (stream, None)
            }
        }
    };
    stream.set_timeouts(None)?;
    Ok((stream, end_point))
}

/// One attempt at `target` with `encryption`, done by `deadline`: the I/O of startup, and
/// of the `target_session_attrs` check, minds it as a request minds its query timeout,
/// except that its passing ends the attempt (see [`Client::on_deadline`]).
fn attempt(
    config: &Config,
    target: &Target,
    attrs: TargetSessionAttrs,
    encryption: Encryption,
    deadline: Option<Instant>,
) -> Result<Client, Error> {
    let (stream, end_point) = open_encrypted(config, target, encryption, deadline)?;
    let end_point_known = stream.is_tls();
    let options = startup_options(config, target, startup_params(config), end_point);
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
    client.connecting = true;
    client.deadline = deadline;
    client.write_out()?;
    // The authenticator's answers are written by the loop as it reads; notices and
    // parameters go where they belong; the first other event ends startup.
    match client.next_event()? {
        Event::Connected => {}
        other => return Err(client.unexpected(other)),
    }
    if let Some((flag, wanted)) = SessionFlag::wanted(attrs) {
        if client.session_flag(flag)? != wanted {
            return Err(unfit(target, attrs_name(attrs)));
        }
    }
    client.connecting = false;
    client.deadline = None;
    Ok(client)
}

impl Client {
    /// Whether the session has `flag`: from the parameters the server reports (14 and
    /// later), else by asking it, as libpq does.
    fn session_flag(&mut self, flag: SessionFlag) -> Result<bool, Error> {
        let known = flag.reported(
            self.parameter("in_hot_standby"),
            self.parameter("default_transaction_read_only"),
        );
        match known {
            Some(has) => Ok(has),
            None => {
                let row = self.query_one(flag.query(), &[])?;
                flag.answered(&row)
            }
        }
    }
}
