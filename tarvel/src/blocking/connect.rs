//! Connecting: the targets of the settings tried in order, each over TCP or a Unix-domain
//! socket, the startup exchange, and the `target_session_attrs` check.

use std::net::{SocketAddr, TcpStream, ToSocketAddrs};
#[cfg(unix)]
use std::os::unix::net::UnixStream;
use std::time::Duration;

use super::stream::Stream;
use super::Client;
use crate::config::{Config, SslMode, Target, TargetHost, TargetSessionAttrs};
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

fn connect_target(
    config: &Config,
    target: &Target,
    attrs: TargetSessionAttrs,
) -> Result<Client, Error> {
    if config.sslmode() >= SslMode::Require {
        return Err(Error::Tls(
            "TLS is not available in this build, and the sslmode requires it".into(),
        ));
    }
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
        max_minor: config.max_protocol_version().minor(),
        tls_end_point: None,
    };
    let mut conn = Connection::new(options);
    conn.start()?;
    let mut client = Client::from_parts(conn, stream);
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
