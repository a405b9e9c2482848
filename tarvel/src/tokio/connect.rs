//! Connecting: the targets of the settings tried in order, each over TCP or a Unix-domain
//! socket (TLS through tokio-rustls with the blocking client's rustls configuration), the
//! startup exchange driven through the core, and the `target_session_attrs` check.

use std::net::SocketAddr;

use tokio::io::{AsyncReadExt, AsyncWriteExt};
use tokio::net::TcpStream;
#[cfg(unix)]
use tokio::net::UnixStream;

use super::cancel::CancelTarget;
use super::conn::Shared;
use super::stream::Stream;
use super::Client;
pub(crate) use crate::client_shared::connect_plan::Encryption;
use crate::client_shared::connect_plan::{
    connect_deadline, connect_timed_out, connect_timeout, describe, no_address, open_failed,
    passes, resolved, ssl_answer, startup_options, startup_params, tls_refused, tune_tcp, unfit,
    Addresses, EncryptionPlan, Failures, SessionFlag,
};
use crate::config::{Config, Target, TargetHost, TargetSessionAttrs};
use crate::error::Error;
use crate::proto::{Connection, Event};

impl Client {
    /// Connects with a connection string: a `postgresql://` URL or `key=value` pairs, with
    /// libpq's meanings, completed from the `PG*` environment variables and the password
    /// file, exactly as the blocking [`Client::connect`](crate::Client::connect) does (each
    /// address of each host is an attempt; when all fail, the error of the last one lists
    /// every failed attempt).
    ///
    /// ```no_run
    /// # async fn run() -> Result<(), tarvel::Error> {
    /// let client = tarvel::tokio::Client::connect("postgresql://alice@db.example.com/shop?sslmode=require").await?;
    /// # Ok(())
    /// # }
    /// ```
    pub async fn connect(params: &str) -> Result<Client, Error> {
        let config = Config::parse(params).map_err(|e| Error::Config(e.to_string()))?;
        Client::connect_config(&config).await
    }

    /// Connects with settings made or parsed beforehand, as [`connect`](Client::connect)
    /// does.
    pub async fn connect_config(config: &Config) -> Result<Client, Error> {
        let targets = config.targets();
        let wanted = config.target_session_attrs();
        let mut failures = Failures::new();
        for &attrs in passes(&wanted) {
            for target in &targets {
                let addresses = match addresses(config, target).await {
                    Ok(at) => at,
                    Err(e) => {
                        failures.push(target, e);
                        continue;
                    }
                };
                for address in &addresses {
                    match connect_target(config, address, attrs).await {
                        Ok(client) => return Ok(client),
                        Err(e) => failures.push(address, e),
                    }
                }
            }
        }
        Err(failures.into_error())
    }
}

/// The attempts of `target`, one for each address of its name (see [`Addresses`]); the
/// lookup is bounded by `connect_timeout`.
async fn addresses(config: &Config, target: &Target) -> Result<Vec<Target>, Error> {
    let (host, port) = match Addresses::of(target) {
        Addresses::Known(at) => return Ok(at),
        Addresses::Lookup(host, port) => (host, port),
    };
    let lookup = tokio::net::lookup_host((host, port));
    let lookup = match connect_timeout(config) {
        Some(t) => tokio::time::timeout(t, lookup).await.map_err(|_| {
            Error::Timeout(format!(
                "looking up {} took longer than connect_timeout",
                describe(target)
            ))
        })?,
        None => lookup.await,
    };
    resolved(target, lookup)
}

/// Opens the socket to `target`: at its address (an attempt is at one address, see
/// [`Addresses`]), at each address of its name in turn when it has none (a name with a
/// link-local address, whose zone only the lookup's answer holds), or its Unix-domain
/// socket.
pub(crate) async fn open(config: &Config, target: &Target) -> Result<Stream, Error> {
    let fail = |e| open_failed(target, e);
    match &target.host {
        TargetHost::Tcp { host, addr } => {
            let addrs: Vec<SocketAddr> = match addr {
                Some(ip) => vec![SocketAddr::new(*ip, target.port)],
                None => tokio::net::lookup_host((host.as_str(), target.port))
                    .await
                    .map_err(fail)?
                    .collect(),
            };
            let mut last = no_address();
            for addr in addrs {
                match TcpStream::connect(addr).await {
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
            UnixStream::connect(path)
                .await
                .map(Stream::Unix)
                .map_err(fail)
        }
        #[cfg(not(unix))]
        TargetHost::Unix { .. } => Err(Error::Config(
            "Unix-domain sockets are not available on this platform".into(),
        )),
    }
}

async fn connect_target(
    config: &Config,
    target: &Target,
    attrs: TargetSessionAttrs,
) -> Result<Client, Error> {
    // One deadline for the address, its second try with other encryption included.
    let deadline = connect_deadline(config).map(tokio::time::Instant::from_std);
    let attempt = |encryption| async move {
        match deadline {
            Some(at) => tokio::time::timeout_at(at, attempt(config, target, attrs, encryption))
                .await
                .unwrap_or_else(|_| Err(connect_timed_out(target))),
            None => attempt(config, target, attrs, encryption).await,
        }
    };
    let plan = EncryptionPlan::new(config, target);
    match attempt(plan.first).await {
        Err(e) => match plan.retry(&e) {
            Some(encryption) => attempt(encryption).await,
            None => Err(e),
        },
        ok => ok,
    }
}

/// Sends the SSLRequest and reads the server's one-byte answer; any byte after it, before
/// the handshake, is refused (it would be read as the server's when it may be an intruder's).
async fn ssl_request(stream: &mut Stream) -> Result<bool, Error> {
    let mut request = tarvel_types::BytesMut::new();
    crate::proto::frontend::ssl_request(&mut request);
    stream.write_all(&request).await?;
    let mut answer = [0u8; 64];
    let n = stream.read(&mut answer).await?;
    ssl_answer(&answer[..n])
}

#[cfg(feature = "tls")]
async fn handshake(
    config: &Config,
    target: &Target,
    stream: Stream,
    direct: bool,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    let Stream::Tcp(tcp) = stream else {
        return Err(Error::Tls("TLS runs over TCP only".into()));
    };
    let tls_config = crate::client_shared::connect_plan::tls_config(config, direct)?;
    let connector = tokio_rustls::TlsConnector::from(tls_config);
    let tls = connector
        .connect(crate::tls::server_name(target), tcp)
        .await
        .map_err(|e| Error::Tls(format!("TLS handshake with {}: {e}", describe(target)).into()))?;
    let (_, session) = tls.get_ref();
    let end_point = crate::client_shared::connect_plan::after_handshake(
        direct,
        session.alpn_protocol(),
        session.peer_certificates(),
    )?;
    Ok((Stream::Tls(Box::new(tls)), end_point))
}

#[cfg(not(feature = "tls"))]
async fn handshake(
    _config: &Config,
    _target: &Target,
    _stream: Stream,
    _direct: bool,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    Err(crate::client_shared::connect_plan::no_tls())
}

/// Drives the core through startup on the whole stream: its bytes out, the server's in,
/// up to the first ReadyForQuery.
async fn startup(conn: &mut Connection, stream: &mut Stream) -> Result<(), Error> {
    conn.start()?;
    loop {
        match conn.poll()? {
            Some(Event::Connected) => return Ok(()),
            Some(Event::Notice(notice)) => log::info!("{notice}"),
            Some(_) => {}
            // The authenticator's answers (and the startup message) go out before reading.
            None if !conn.send_buf().is_empty() => {
                stream.write_all(conn.send_buf()).await?;
                let n = conn.send_buf().len();
                conn.consume_sent(n);
                stream.flush().await?;
            }
            None => {
                let wanted = conn.recv_wanted();
                let buf = conn.recv_buf();
                buf.reserve(wanted.saturating_sub(buf.len()).max(8192));
                if stream.read_buf(buf).await? == 0 {
                    conn.close("the server closed the connection");
                    return Err(Error::Io(std::io::Error::new(
                        std::io::ErrorKind::UnexpectedEof,
                        "the server closed the connection during startup",
                    )));
                }
            }
        }
    }
}

/// Opens the socket to `target` and sets up the encryption `encryption` asks for; the TLS
/// channel binding data, when on TLS. Cancel requests go the same way as the connection.
pub(crate) async fn open_encrypted(
    config: &Config,
    target: &Target,
    encryption: Encryption,
) -> Result<(Stream, Option<Vec<u8>>), Error> {
    let mut stream = open(config, target).await?;
    let mut end_point = None;
    match encryption {
        Encryption::Plain => {}
        Encryption::Direct => {
            (stream, end_point) = handshake(config, target, stream, true).await?;
        }
        Encryption::Request { required } => {
            if ssl_request(&mut stream).await? {
                (stream, end_point) = handshake(config, target, stream, false).await?;
            } else if required {
                return Err(tls_refused(target));
            }
        }
    }
    Ok((stream, end_point))
}

async fn attempt(
    config: &Config,
    target: &Target,
    attrs: TargetSessionAttrs,
    encryption: Encryption,
) -> Result<Client, Error> {
    let (mut stream, end_point) = open_encrypted(config, target, encryption).await?;
    // TLS was asked for and refused (sslmode prefer): the cancel requests go in plain too.
    let encryption = match (&stream, encryption) {
        (Stream::Tcp(_), Encryption::Request { .. }) => Encryption::Plain,
        _ => encryption,
    };
    let options = startup_options(config, target, startup_params(config), end_point);
    let mut conn = Connection::new(options);
    startup(&mut conn, &mut stream).await?;
    let cancel = conn.cancel_key().cloned().map(|key| CancelTarget {
        config: std::sync::Arc::new(config.clone()),
        target: target.clone(),
        encryption,
        key,
    });
    let (read, write) = stream.split();
    let client = Client {
        shared: Shared::start(conn, read, write, cancel),
        depth: 0,
    };
    if let Some((flag, wanted)) = SessionFlag::wanted(attrs) {
        if client.session_flag(flag).await? != wanted {
            return Err(unfit(target, format_args!("{attrs:?}")));
        }
    }
    Ok(client)
}

impl Client {
    /// Whether the session has `flag`: from the parameters the server reports (14 and
    /// later), else by asking it, as libpq does.
    async fn session_flag(&self, flag: SessionFlag) -> Result<bool, Error> {
        let known = flag.reported(
            self.parameter("in_hot_standby").as_deref(),
            self.parameter("default_transaction_read_only").as_deref(),
        );
        match known {
            Some(has) => Ok(has),
            None => {
                let row = self.query_one(flag.query(), &[]).await?;
                flag.answered(&row)
            }
        }
    }
}
