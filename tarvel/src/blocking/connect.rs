//! Connecting: the targets of the settings tried in order, each over TCP or a Unix-domain
//! socket, the startup exchange, and the `target_session_attrs` check.

use std::net::{SocketAddr, TcpStream, ToSocketAddrs};
#[cfg(unix)]
use std::os::unix::net::UnixStream;
use std::time::Duration;

use super::stream::Stream;
use super::Client;
use crate::config_standin::{Config, ProtocolVersion, Target, TargetHost, TargetSessionAttrs};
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

    /// Connects with parsed settings, as [`connect`](Client::connect) does.
    pub(crate) fn connect_config(config: &Config) -> Result<Client, Error> {
        let targets = config.targets();
        let mut last = Error::Config("no host to connect to".into());
        for target in &targets {
            match connect_target(config, target) {
                Ok(client) => return Ok(client),
                Err(e) => last = e,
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
            let path = target.socket_path().ok_or_else(|| Error::Config("no socket path".into()))?;
            UnixStream::connect(path).map(Stream::Unix).map_err(fail)
        }
        #[cfg(not(unix))]
        TargetHost::Unix { .. } => Err(Error::Config(
            "Unix-domain sockets are not available on this platform".into(),
        )),
    }
}

fn connect_target(config: &Config, target: &Target) -> Result<Client, Error> {
    // libpq's minimum: a connect_timeout below 2 seconds counts as 2.
    let timeout = config
        .connect_timeout()
        .filter(|t| !t.is_zero())
        .map(|t| t.max(Duration::from_secs(2)));
    let stream = open(target, timeout)?;
    stream.set_timeouts(timeout)?;
    let options = StartupOptions {
        user: config.user().to_string(),
        params: config.startup_params(),
        password: config.password(target),
        require_auth: config.require_auth().clone(),
        channel_binding: config.channel_binding(),
        max_minor: match config.max_protocol_version() {
            ProtocolVersion::V3_0 => 0,
            ProtocolVersion::V3_2 => 2,
        },
        tls_end_point: None,
    };
    let mut conn = Connection::new(options);
    conn.start()?;
    let mut client = Client::from_parts(conn, stream);
    client.write_out()?;
    loop {
        // The authenticator's answers are queued by the core as it reads.
        client.write_out()?;
        match client.next_event()? {
            Event::Connected => break,
            other => return Err(client.unexpected(other)),
        }
    }
    client.stream.set_timeouts(None)?;
    if config.target_session_attrs() == TargetSessionAttrs::ReadWrite && client.is_read_only()? {
        return Err(Error::Config(format!(
            "the server at {} is read-only, and target_session_attrs=read-write asks for one \
             that is not",
            describe(target)
        )));
    }
    Ok(client)
}

impl Client {
    /// Whether the session is read-only: from the parameters the server reports (14 and
    /// later), else by asking it.
    fn is_read_only(&mut self) -> Result<bool, Error> {
        if let (Some(standby), Some(read_only)) = (
            self.parameter("in_hot_standby"),
            self.parameter("default_transaction_read_only"),
        ) {
            return Ok(standby == "on" || read_only == "on");
        }
        let row = self.query_one("SHOW transaction_read_only", &[])?;
        Ok(row.get::<_, &str>(0)? == "on")
    }
}
