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
use crate::client_shared::connect_plan;
pub(crate) use crate::client_shared::connect_plan::Encryption;
use crate::client_shared::connect_plan::{
    attrs_name, connect_timeout, no_address, open_failed, passes, resolved, ssl_answer,
    startup_options, startup_params, tls_refused, tune_tcp, unfit, Addresses, EncryptionPlan,
    Failures, SessionFlag,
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

fn open(config: &Config, target: &Target, timeout: Option<Duration>) -> Result<Stream, Error> {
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
            let mut last = None;
            for addr in addrs {
                let stream = match timeout {
                    Some(t) => TcpStream::connect_timeout(&addr, t),
                    None => TcpStream::connect(addr),
                };
                match stream {
                    Ok(s) => {
                        tune_tcp(config, socket2::SockRef::from(&s)).map_err(fail)?;
                        return Ok(Stream::Tcp(s));
                    }
                    Err(e) => last = Some(e),
                }
            }
            Err(fail(last.unwrap_or_else(no_address)))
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
    let plan = EncryptionPlan::new(config, target);
    match attempt(config, target, attrs, plan.first) {
        Err(e) => match plan.retry(&e) {
            Some(encryption) => attempt(config, target, attrs, encryption),
            None => Err(e),
        },
        ok => ok,
    }
}

/// Asks for TLS with an SSLRequest: whether the server agreed (see [`ssl_answer`]).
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
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    let Stream::Tcp(tcp) = stream else {
        return Err(Error::Tls("TLS runs over TCP only".into()));
    };
    let tls_config = crate::client_shared::connect_plan::tls_config(config, direct)?;
    let conn = rustls::ClientConnection::new(tls_config, crate::tls::server_name(target))
        .map_err(|e| Error::Tls(Box::new(e)))?;
    let mut tls = rustls::StreamOwned::new(conn, tcp);
    while tls.conn.is_handshaking() {
        tls.conn.complete_io(&mut tls.sock).map_err(|e| {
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

#[cfg(not(feature = "tls"))]
fn handshake(
    _config: &Config,
    _target: &Target,
    _stream: Stream,
    _direct: bool,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    Err(connect_plan::no_tls())
}

/// Opens a socket to `target` and starts TLS on it as `encryption` says; gives the stream
/// and the TLS channel binding data. Timeouts apply to the socket until the caller lifts them.
pub(crate) fn open_encrypted(
    config: &Config,
    target: &Target,
    encryption: Encryption,
    timeout: Option<Duration>,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    let mut stream = open(config, target, timeout)?;
    stream.set_timeouts(timeout)?;
    match encryption {
        Encryption::Plain => Ok((stream, None)),
        Encryption::Direct => handshake(config, target, stream, true),
        Encryption::Request { required } => {
            if ssl_request(&mut stream)? {
                handshake(config, target, stream, false)
            } else if required {
                Err(tls_refused(target))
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
    let timeout = connect_timeout(config);
    let (stream, end_point) = open_encrypted(config, target, encryption, timeout)?;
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
    client.write_out()?;
    // The authenticator's answers are written by the loop as it reads; notices and
    // parameters go where they belong; the first other event ends startup.
    match client.next_event()? {
        Event::Connected => {}
        other => return Err(client.unexpected(other)),
    }
    client.stream.set_timeouts(None)?;
    if let Some((flag, wanted)) = SessionFlag::wanted(attrs) {
        if client.session_flag(flag)? != wanted {
            return Err(unfit(target, attrs_name(attrs)));
        }
    }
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
