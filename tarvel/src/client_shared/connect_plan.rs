//! The plan of a connection, the same for both clients: which targets are tried in which
//! passes, which encryption each attempt uses and what it falls back to, how the server's
//! answer to an SSLRequest reads, and what `target_session_attrs` asks of a session. The
//! front ends open the sockets, shake hands and ask the server.

use std::net::SocketAddr;
use std::time::{Duration, Instant};

use crate::config::{Config, SslMode, SslNegotiation, Target, TargetHost, TargetSessionAttrs};
use crate::error::Error;
use crate::proto::StartupOptions;
use crate::row::Row;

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

/// The passes over the targets: `prefer-standby` takes a standby in a first pass and any
/// server in a second; every other setting is one pass.
pub(crate) fn passes(wanted: &TargetSessionAttrs) -> &[TargetSessionAttrs] {
    match wanted {
        TargetSessionAttrs::PreferStandby => {
            &[TargetSessionAttrs::Standby, TargetSessionAttrs::Any]
        }
        _ => std::slice::from_ref(wanted),
    }
}

/// The error when there is no target at all (it stays the answer when no attempt is made).
pub(crate) fn no_target() -> Error {
    Error::Config("no host to connect to".into())
}

/// The failed attempts of one connection, in order, for its error when none succeeds.
pub(crate) struct Failures(Vec<(String, Error)>);

impl Failures {
    pub(crate) fn new() -> Failures {
        Failures(Vec::new())
    }

    pub(crate) fn push(&mut self, target: &Target, error: Error) {
        self.0.push((describe(target), error));
    }

    /// The connection's error: the one attempt's as it is, or every attempt's in one (see
    /// [`Attempts::combine`](crate::error::Attempts::combine)).
    pub(crate) fn into_error(self) -> Error {
        crate::error::Attempts::combine(self.0).unwrap_or_else(no_target)
    }
}

/// Where a target is, for messages: `host:port`, with the address between parentheses when
/// the host is a name connected at an address (`localhost (127.0.0.1):5432`), or the socket's
/// path.
pub(crate) fn describe(target: &Target) -> String {
    match &target.host {
        TargetHost::Tcp {
            host,
            addr: Some(addr),
        } if *host != addr.to_string() => format!("{host} ({addr}):{}", target.port),
        TargetHost::Tcp { host, .. } => format!("{host}:{}", target.port),
        TargetHost::Unix { .. } => target
            .socket_path()
            .map_or_else(|| "a Unix socket".to_string(), |p| p.display().to_string()),
    }
}

/// An I/O error of opening the socket, with the target it was for.
pub(crate) fn open_failed(target: &Target, e: std::io::Error) -> Error {
    Error::Io(std::io::Error::new(
        e.kind(),
        format!("cannot connect to {}: {e}", describe(target)),
    ))
}

/// The error when a host name resolves to no address.
pub(crate) fn no_address() -> std::io::Error {
    std::io::Error::new(std::io::ErrorKind::NotFound, "the name has no address")
}

/// The addresses a target is tried at, as libpq tries them: a TCP host given by name (no
/// `hostaddr`) is one attempt at each address the name resolves to, in the resolver's
/// order, so that a failure at one address (refused, timed out, or after connecting: TLS,
/// authentication, `target_session_attrs`) moves on to the next address before the next
/// host. Each attempt connects at its address without another lookup; the name stays what
/// the certificate and the password file are matched against. A target with a `hostaddr`,
/// or a Unix socket, is one attempt and no lookup; so is a name with a link-local address,
/// whose zone an address alone cannot hold.
pub(crate) enum Addresses<'a> {
    /// The attempts, known without a lookup.
    Known(Vec<Target>),
    /// The name to look up (with the port), whose answer [`resolved`] turns into attempts.
    Lookup(&'a str, u16),
}

impl Addresses<'_> {
    pub(crate) fn of(target: &Target) -> Addresses<'_> {
        match &target.host {
            TargetHost::Tcp { host, addr: None } => {
                #[cfg(test)]
                if let Some(ips) = fake_lookup::addresses(host) {
                    let addrs = ips.into_iter().map(|ip| SocketAddr::new(ip, target.port));
                    return Addresses::Known(at_addresses(target, addrs));
                }
                Addresses::Lookup(host, target.port)
            }
            _ => Addresses::Known(vec![target.clone()]),
        }
    }
}

/// The attempts of `target` from the lookup of its name (see [`Addresses`]): one for each
/// address; the lookup's failure, or no address at all, is the target's error.
pub(crate) fn resolved(
    target: &Target,
    lookup: std::io::Result<impl IntoIterator<Item = SocketAddr>>,
) -> Result<Vec<Target>, Error> {
    let at = at_addresses(target, lookup.map_err(|e| open_failed(target, e))?);
    if at.is_empty() {
        return Err(open_failed(target, no_address()));
    }
    Ok(at)
}

fn at_addresses(target: &Target, addrs: impl IntoIterator<Item = SocketAddr>) -> Vec<Target> {
    let TargetHost::Tcp { host, .. } = &target.host else {
        return vec![target.clone()];
    };
    let addrs: Vec<SocketAddr> = addrs.into_iter().collect();
    // A link-local IPv6 address needs its zone (`fe80::1%eth0`), which only the resolver's
    // answer holds: such a name stays one attempt, connected at the addresses of its lookup
    // in turn (the zone kept), as before addresses were attempts of their own.
    if addrs
        .iter()
        .any(|a| matches!(a, SocketAddr::V6(v6) if v6.scope_id() != 0))
    {
        return vec![target.clone()];
    }
    let mut at: Vec<Target> = Vec::new();
    for addr in addrs {
        let one = Target {
            host: TargetHost::Tcp {
                host: host.clone(),
                addr: Some(addr.ip()),
            },
            port: target.port,
        };
        // A resolver may give an address once for each socket type; it is one attempt.
        if !at.contains(&one) {
            at.push(one);
        }
    }
    at
}

/// Host names with made-up addresses for the tests, which need a name that resolves to
/// several addresses where the system's resolver may have none: set on the thread that
/// connects, looked at before any real lookup.
#[cfg(test)]
pub(crate) mod fake_lookup {
    use std::cell::RefCell;
    use std::net::IpAddr;

    thread_local! {
        static NAMES: RefCell<Vec<(String, Vec<IpAddr>)>> = const { RefCell::new(Vec::new()) };
    }

    /// Makes `name` resolve to `ips` on this thread.
    pub(crate) fn set(name: &str, ips: &[IpAddr]) {
        NAMES.with(|n| n.borrow_mut().push((name.to_owned(), ips.to_vec())));
    }

    pub(super) fn addresses(name: &str) -> Option<Vec<IpAddr>> {
        NAMES.with(|n| {
            n.borrow()
                .iter()
                .rev()
                .find(|(n, _)| n == name)
                .map(|(_, ips)| ips.clone())
        })
    }
}

/// Sets up a new TCP socket as the settings say: no Nagle delay (requests go out whole), and
/// TCP keepalives with libpq's meanings: on unless `keepalives=0`, with the idle time, the
/// interval and the count of probes given (else the operating system's), and
/// `tcp_user_timeout` where the system has it (Linux). Keepalives let a read on a connection
/// whose server vanished without a word (a host gone, a network that drops everything) end
/// with an error after the probes instead of never. Where a system lacks a setting, it is
/// left at its default, as libpq does. A setting the system refuses (a value out of its
/// range) is named, with its value, in the error.
pub(crate) fn tune_tcp(config: &Config, socket: socket2::SockRef<'_>) -> std::io::Result<()> {
    use socket2::TcpKeepalive;
    let refused = |setting: String| {
        move |e: std::io::Error| {
            std::io::Error::new(e.kind(), format!("the system refuses {setting}: {e}"))
        }
    };
    socket
        .set_tcp_nodelay(true)
        .map_err(refused("TCP_NODELAY".into()))?;
    let tcp = config.tcp_settings();
    // As libpq: with keepalives off, neither their timings nor TCP_USER_TIMEOUT are set.
    if !tcp.keepalives {
        return socket
            .set_keepalive(false)
            .map_err(refused("keepalives=0".into()));
    }
    socket
        .set_keepalive(true)
        .map_err(refused("keepalives=1".into()))?;
    let idle = tcp.idle.map(whole_seconds);
    let interval = tcp.interval.map(whole_seconds);
    let named = [
        idle.map(|t| format!("keepalives_idle={}", t.as_secs())),
        interval.map(|t| format!("keepalives_interval={}", t.as_secs())),
        tcp.count.map(|n| format!("keepalives_count={n}")),
    ];
    // Each setting on its own, so that the one refused is the one named.
    #[cfg(not(windows))]
    {
        let [idle_name, interval_name, count_name] = named;
        let mut steps: Vec<(Option<String>, TcpKeepalive)> = Vec::new();
        if let Some(t) = idle {
            steps.push((idle_name, TcpKeepalive::new().with_time(t)));
        }
        #[cfg(any(
            target_os = "linux",
            target_os = "android",
            target_os = "macos",
            target_os = "ios",
            target_os = "freebsd",
            target_os = "netbsd",
        ))]
        {
            if let Some(t) = interval {
                steps.push((interval_name, TcpKeepalive::new().with_interval(t)));
            }
            if let Some(n) = tcp.count {
                steps.push((count_name, TcpKeepalive::new().with_retries(n)));
            }
        }
        #[cfg(not(any(
            target_os = "linux",
            target_os = "android",
            target_os = "macos",
            target_os = "ios",
            target_os = "freebsd",
            target_os = "netbsd",
        )))]
        let _ = (interval, interval_name, count_name);
        for (name, keepalive) in steps {
            socket
                .set_tcp_keepalive(&keepalive)
                .map_err(refused(name.unwrap_or_default()))?;
        }
    }
    // Windows sets the idle time and the interval in one call (one left out at its
    // default), so they go together and a refusal names every one given.
    #[cfg(windows)]
    {
        let mut keepalive = TcpKeepalive::new();
        if let Some(t) = idle {
            keepalive = keepalive.with_time(t);
        }
        if let Some(t) = interval {
            keepalive = keepalive.with_interval(t);
        }
        if let Some(n) = tcp.count {
            keepalive = keepalive.with_retries(n);
        }
        let names: Vec<String> = named.into_iter().flatten().collect();
        if !names.is_empty() {
            socket
                .set_tcp_keepalive(&keepalive)
                .map_err(refused(names.join(", ")))?;
        }
    }
    #[cfg(any(target_os = "linux", target_os = "android"))]
    if let Some(timeout) = tcp.user_timeout {
        socket
            .set_tcp_user_timeout(Some(timeout))
            .map_err(refused(format!("tcp_user_timeout={}", timeout.as_millis())))?;
    }
    Ok(())
}

/// A keepalive time as the socket takes it, in whole seconds: a fraction rounds up, so
/// that a time under a second set through the builder becomes one second and not zero,
/// which the system refuses.
fn whole_seconds(time: Duration) -> Duration {
    Duration::from_secs(
        time.as_secs()
            .saturating_add(u64::from(time.subsec_nanos() > 0)),
    )
}

/// The connect timeout: libpq's minimum, a connect_timeout below 2 seconds counts as 2;
/// zero is none.
pub(crate) fn connect_timeout(config: &Config) -> Option<Duration> {
    config
        .connect_timeout()
        .filter(|t| !t.is_zero())
        .map(|t| t.max(Duration::from_secs(2)))
}

/// When an attempt at one address that starts now must have connected: `connect_timeout`
/// bounds the whole attempt (the socket, TLS, startup, authentication and the
/// `target_session_attrs` check, with `sslmode`'s second try on a new socket), as libpq's
/// does. None without a timeout, or with one too long for the clock to reach.
pub(crate) fn connect_deadline(config: &Config) -> Option<Instant> {
    connect_timeout(config).and_then(|t| Instant::now().checked_add(t))
}

/// The error of an attempt that did not connect within `connect_timeout`.
pub(crate) fn connect_timed_out(target: &Target) -> Error {
    Error::Timeout(format!(
        "connecting to {} took longer than connect_timeout",
        describe(target)
    ))
}

/// The encryption of one target's first attempt and, with `sslmode`'s fallbacks, of its
/// second: `allow` tries plain text first and TLS when the server refuses it; `prefer`
/// tries TLS and, when the handshake fails, plain text on a new connection. Over a
/// Unix-domain socket, TLS is never attempted (as libpq).
#[derive(Clone, Copy, Debug)]
pub(crate) struct EncryptionPlan {
    pub(crate) first: Encryption,
    fallback: Option<Fallback>,
}

/// A second attempt, with `then`, when the first failed with an error that `when` accepts.
#[derive(Clone, Copy, Debug)]
struct Fallback {
    when: fn(&Error) -> bool,
    then: Encryption,
}

impl EncryptionPlan {
    pub(crate) fn new(config: &Config, target: &Target) -> EncryptionPlan {
        let only = |first| EncryptionPlan {
            first,
            fallback: None,
        };
        if matches!(target.host, TargetHost::Unix { .. }) {
            return only(Encryption::Plain);
        }
        match config.sslmode() {
            SslMode::Disable => only(Encryption::Plain),
            SslMode::Allow => EncryptionPlan {
                first: Encryption::Plain,
                fallback: Some(Fallback {
                    when: |e| matches!(e, Error::Db(_)),
                    then: Encryption::Request { required: true },
                }),
            },
            SslMode::Prefer => EncryptionPlan {
                first: Encryption::Request { required: false },
                fallback: Some(Fallback {
                    when: |e| matches!(e, Error::Tls(_)),
                    then: Encryption::Plain,
                }),
            },
            _ if config.sslnegotiation() == SslNegotiation::Direct => only(Encryption::Direct),
            _ => only(Encryption::Request { required: true }),
        }
    }

    /// The encryption of a second attempt after the first failed with `error`, if any.
    pub(crate) fn retry(&self, error: &Error) -> Option<Encryption> {
        self.fallback
            .and_then(|f| (f.when)(error).then_some(f.then))
    }
}

/// The server's answer to an SSLRequest (all that was read after sending it): whether it
/// agreed to TLS. The answer is one byte, and any byte after it (before the handshake) is
/// refused: whoever sent it is not the server speaking TLS, and reading it as the server's
/// would let a man in the middle inject messages.
pub(crate) fn ssl_answer(answer: &[u8]) -> Result<bool, Error> {
    if answer.len() > 1 {
        return Err(Error::protocol(format!(
            "the server sent {} bytes after its answer to the SSLRequest, before any TLS \
             handshake",
            answer.len() - 1
        )));
    }
    match answer {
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
        _ => Err(Error::protocol(
            "more than one byte answered the SSLRequest",
        )),
    }
}

/// The error when the server refuses the TLS that the sslmode requires.
pub(crate) fn tls_refused(target: &Target) -> Error {
    Error::Tls(
        format!(
            "the server at {} does not accept TLS, which the sslmode requires",
            describe(target)
        )
        .into(),
    )
}

/// The rustls configuration of a handshake, from the settings (direct: with ALPN).
#[cfg(feature = "tls")]
pub(crate) fn tls_config(
    config: &Config,
    direct: bool,
) -> Result<std::sync::Arc<rustls::ClientConfig>, Error> {
    crate::tls::client_config(config, direct).map_err(|e| Error::Config(e.to_string()))
}

/// The checks after a TLS handshake: a direct connection needs the ALPN protocol
/// `postgresql`; gives the channel binding data of the server's certificate.
#[cfg(feature = "tls")]
pub(crate) fn after_handshake(
    direct: bool,
    alpn: Option<&[u8]>,
    certificates: Option<&[rustls::pki_types::CertificateDer<'_>]>,
) -> Result<Option<Vec<u8>>, Error> {
    if direct && alpn != Some(crate::tls::ALPN_POSTGRESQL) {
        return Err(Error::Tls(
            "the server did not agree to the ALPN protocol `postgresql` of a direct TLS \
             connection"
                .into(),
        ));
    }
    Ok(certificates
        .and_then(|certs| certs.first())
        .and_then(|cert| crate::tls::end_point_hash(cert)))
}

/// The error of a build without TLS when the server offers it.
#[cfg(not(feature = "tls"))]
pub(crate) fn no_tls() -> Error {
    Error::Tls("the server offers TLS, but this build has no TLS (the `tls` feature)".into())
}

/// The startup parameters: the settings', and `client_encoding=UTF8`, the only encoding
/// this client reads and writes (without it, a session takes its database's encoding, and
/// text in a LATIN1 database would be garbled both ways).
pub(crate) fn startup_params(config: &Config) -> Vec<(String, String)> {
    let mut params = config.startup_params();
    params.push(("client_encoding".to_owned(), "UTF8".to_owned()));
    params
}

/// What the core's startup needs for `target`: the settings' user, password and
/// authentication rules, the protocol versions, the startup `params`, and the TLS channel
/// binding data when on TLS.
pub(crate) fn startup_options(
    config: &Config,
    target: &Target,
    params: Vec<(String, String)>,
    tls_end_point: Option<Vec<u8>>,
) -> StartupOptions {
    StartupOptions {
        user: config.user().to_string(),
        params,
        password: config.password(target),
        require_auth: config.require_auth().clone(),
        channel_binding: config.channel_binding(),
        max_minor: config.max_protocol_version().minor(),
        min_minor: config.min_protocol_version().minor(),
        tls_end_point,
    }
}

/// What `target_session_attrs` asks of a session.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub(crate) enum SessionFlag {
    /// Writes are refused by default (a standby, or `default_transaction_read_only`).
    ReadOnly,
    /// The server is in hot standby.
    Standby,
}

impl SessionFlag {
    /// The flag and whether the session must have it, for `attrs`; `None` when any session
    /// fits.
    pub(crate) fn wanted(attrs: TargetSessionAttrs) -> Option<(SessionFlag, bool)> {
        match attrs {
            TargetSessionAttrs::Any | TargetSessionAttrs::PreferStandby => None,
            TargetSessionAttrs::ReadWrite => Some((SessionFlag::ReadOnly, false)),
            TargetSessionAttrs::ReadOnly => Some((SessionFlag::ReadOnly, true)),
            TargetSessionAttrs::Primary => Some((SessionFlag::Standby, false)),
            TargetSessionAttrs::Standby => Some((SessionFlag::Standby, true)),
        }
    }

    /// The flag from the parameters the server reports (14 and later: `in_hot_standby`,
    /// `default_transaction_read_only`), or `None` when the server must be asked.
    pub(crate) fn reported(
        self,
        in_hot_standby: Option<&str>,
        default_read_only: Option<&str>,
    ) -> Option<bool> {
        let standby = in_hot_standby.map(|v| v == "on");
        let read_only = default_read_only.map(|v| v == "on");
        match (self, standby, read_only) {
            (SessionFlag::Standby, Some(standby), _) => Some(standby),
            (SessionFlag::ReadOnly, Some(standby), Some(read_only)) => Some(standby || read_only),
            _ => None,
        }
    }

    /// The query that asks the server for the flag, as libpq does.
    pub(crate) fn query(self) -> &'static str {
        match self {
            SessionFlag::Standby => "SELECT pg_catalog.pg_is_in_recovery()",
            SessionFlag::ReadOnly => "SHOW transaction_read_only",
        }
    }

    /// The flag from the row of [`query`](SessionFlag::query).
    pub(crate) fn answered(self, row: &Row) -> Result<bool, Error> {
        match self {
            SessionFlag::Standby => row.get(0),
            SessionFlag::ReadOnly => Ok(row.get::<_, &str>(0)? == "on"),
        }
    }
}

/// The error when the session at `target` does not have what `attrs` (as named) asks.
pub(crate) fn unfit(target: &Target, attrs: impl std::fmt::Display) -> Error {
    Error::Config(format!(
        "the server at {} does not fit target_session_attrs={attrs}",
        describe(target),
    ))
}

/// `target_session_attrs`'s value as written in a connection string.
pub(crate) fn attrs_name(attrs: TargetSessionAttrs) -> &'static str {
    match attrs {
        TargetSessionAttrs::Any => "any",
        TargetSessionAttrs::ReadWrite => "read-write",
        TargetSessionAttrs::ReadOnly => "read-only",
        TargetSessionAttrs::Primary => "primary",
        TargetSessionAttrs::Standby => "standby",
        TargetSessionAttrs::PreferStandby => "prefer-standby",
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    /// The TCP port of the test server `scripts/pg.sh` starts, or `None` (the test passes
    /// untested) without one; on CI a missing server fails the test.
    fn server_port() -> Option<u16> {
        if std::env::var_os("TARVEL_PG").is_none() {
            assert!(
                std::env::var("CI").is_err(),
                "CI is set but TARVEL_PG is not"
            );
            return None;
        }
        Some(
            std::env::var("TARVEL_PG_TCP_PORT")
                .unwrap()
                .parse()
                .unwrap(),
        )
    }

    #[test]
    fn ssl_answers() {
        assert!(ssl_answer(b"S").unwrap());
        assert!(!ssl_answer(b"N").unwrap());
        for bad in [&b""[..], b"E", b"x", b"SE"] {
            assert!(ssl_answer(bad).is_err(), "{bad:?}");
        }
    }

    #[test]
    fn session_flags_reported() {
        use SessionFlag::{ReadOnly, Standby};
        let cases = [
            (Standby, Some("on"), None, Some(true)),
            (Standby, Some("off"), Some("on"), Some(false)),
            (Standby, None, Some("on"), None),
            (ReadOnly, Some("off"), Some("on"), Some(true)),
            (ReadOnly, Some("on"), Some("off"), Some(true)),
            (ReadOnly, Some("off"), Some("off"), Some(false)),
            (ReadOnly, Some("off"), None, None),
            (ReadOnly, None, Some("off"), None),
        ];
        for (flag, standby, read_only, want) in cases {
            assert_eq!(
                flag.reported(standby, read_only),
                want,
                "{flag:?} {standby:?} {read_only:?}"
            );
        }
    }

    /// A name that resolves to several addresses, through [`fake_lookup`], against the real
    /// server (127.0.0.1) and stand-ins at its port on other loopback addresses: one that
    /// closes every connection it accepts (a failure after the TCP connect), one that holds
    /// them without a word (a timeout), and one where nothing listens. Each address is its
    /// own attempt, with its own connect_timeout, in both clients.
    #[test]
    fn every_address_of_a_name_is_an_attempt() {
        use std::net::{IpAddr, Ipv4Addr, Ipv6Addr, TcpListener};
        let Some(port) = server_port() else {
            return;
        };
        let var = |n: &str| std::env::var(n).unwrap();
        let real = IpAddr::V4(Ipv4Addr::LOCALHOST);
        let stand_in = |ip: IpAddr, hold: bool| {
            let listener = TcpListener::bind((ip, port)).unwrap();
            std::thread::spawn(move || {
                let mut held = Vec::new();
                for _ in 0..16 {
                    let Ok((mut stream, _)) = listener.accept() else {
                        return;
                    };
                    if hold {
                        held.push(stream);
                    } else {
                        // The startup message read, so that the close is an end of stream
                        // and not a reset of unread data.
                        let _ = std::io::Read::read(&mut stream, &mut [0; 512]);
                    }
                }
            });
            ip
        };
        let closes = stand_in(IpAddr::V6(Ipv6Addr::LOCALHOST), false);
        let holds = stand_in(IpAddr::V4(Ipv4Addr::new(127, 0, 0, 2)), true);
        let nothing = IpAddr::V4(Ipv4Addr::new(127, 0, 0, 3));
        let secret = var("TARVEL_PG_SCRAM_PASSWORD");
        let params = |host: &str, more: &str| {
            format!(
                "host={host} port={port} user={} password={secret} sslmode=disable \
                 dbname=postgres connect_timeout=2 {more}",
                var("TARVEL_PG_SCRAM_USER"),
            )
        };
        // Both clients' answers to `params`, on this thread (where the names are set).
        let connect = |params: &str| {
            let blocking =
                crate::Client::connect(params).and_then(|mut c| c.batch_execute("SELECT 1"));
            #[cfg(feature = "tokio")]
            let tokio = tokio::runtime::Builder::new_current_thread()
                .enable_all()
                .build()
                .unwrap()
                .block_on(async {
                    let c = crate::tokio::Client::connect(params).await?;
                    c.batch_execute("SELECT 1").await
                });
            #[cfg(feature = "tokio")]
            return [blocking, tokio];
            #[cfg(not(feature = "tokio"))]
            [blocking]
        };

        // A failure after connecting, then a timeout: the next address, then the server.
        fake_lookup::set("closes-holds-real.test", &[closes, holds, real]);
        for got in connect(&params("closes-holds-real.test", "")) {
            got.expect("the third address is the server");
        }

        // Every address fails: each is named, with its own error, in order. The server's
        // own failure (a primary, not read-only) is after the startup, and still moves on.
        fake_lookup::set("real-closes-nothing.test", &[real, closes, nothing]);
        let host = "real-closes-nothing.test";
        for got in connect(&params(host, "target_session_attrs=read-only")) {
            let e = got.expect_err("no address fits");
            let text = e.to_string();
            assert!(text.contains("all 3 connection attempts failed"), "{text}");
            let lines: Vec<&str> = text.lines().skip(1).collect();
            assert_eq!(lines.len(), 3, "{text}");
            for (line, (ip, why)) in lines.iter().zip([
                ("127.0.0.1", "target_session_attrs"),
                ("::1", "closed"),
                ("127.0.0.3", "refused"),
            ]) {
                let place = format!("{host} ({ip}):{port}");
                assert!(line.contains(&place), "{line} / {place}");
                assert!(line.to_lowercase().contains(why), "{line} / {why}");
            }
            assert!(!text.contains(&secret) && !format!("{e:?}").contains(&secret));
        }

        // A host whose addresses all fail, then the next host.
        fake_lookup::set("closes-nothing.test", &[closes, nothing]);
        for got in connect(&params("closes-nothing.test,127.0.0.1", "")) {
            got.expect("the second host");
        }

        // With a hostaddr, the name is not looked up: the one address given is the attempt.
        for got in connect(&params("closes-nothing.test", "hostaddr=127.0.0.1")) {
            got.expect("the hostaddr");
        }
    }

    /// A name whose first address is a stand-in that takes the connection and closes it,
    /// and whose second is the real server: at the second address the certificate is still
    /// checked against the name (the server's certificate names `localhost` and 127.0.0.1, so
    /// a check against the address would pass for any name), the password file is still
    /// matched by the name (a line for the address, with a wrong password, comes first), and
    /// the cancel request goes to the address connected, without another lookup.
    #[test]
    #[cfg(unix)]
    fn every_address_of_a_name_keeps_the_name_and_cancels_where_it_connected() {
        use std::net::{IpAddr, Ipv4Addr, TcpListener};
        use std::os::unix::fs::PermissionsExt;
        let Some(port) = server_port() else {
            return;
        };
        let var = |n: &str| std::env::var(n).unwrap();
        let real = IpAddr::V4(Ipv4Addr::LOCALHOST);
        let closes = IpAddr::V4(Ipv4Addr::new(127, 0, 0, 4));
        let listener = TcpListener::bind((closes, port)).unwrap();
        std::thread::spawn(move || {
            for _ in 0..32 {
                let Ok((mut stream, _)) = listener.accept() else {
                    return;
                };
                let _ = std::io::Read::read(&mut stream, &mut [0; 512]);
            }
        });
        let (user, secret) = (var("TARVEL_PG_SCRAM_USER"), var("TARVEL_PG_SCRAM_PASSWORD"));
        let dir = std::env::temp_dir().join(format!("tarvel-names-{}", std::process::id()));
        std::fs::create_dir_all(&dir).unwrap();
        let passfile = dir.join("pgpass");
        std::fs::write(
            &passfile,
            format!(
                "127.0.0.1:{port}:*:{user}:wrong\nlocalhost:{port}:*:{user}:{secret}\n\
                 another-name.test:{port}:*:{user}:{secret}\n"
            ),
        )
        .unwrap();
        std::fs::set_permissions(&passfile, std::fs::Permissions::from_mode(0o600)).unwrap();
        let params = |host: &str, tls: &str| {
            format!(
                "host={host} port={port} user={user} dbname=postgres connect_timeout=5 \
                 passfile={} {tls}",
                passfile.display()
            )
        };
        let verify = format!("sslmode=verify-full sslrootcert={}", var("TARVEL_PG_CA"));
        fake_lookup::set("localhost", &[closes, real]);
        fake_lookup::set("another-name.test", &[closes, real]);

        // The name the certificate does not have: refused at the real server too.
        let e = crate::Client::connect(&params("another-name.test", &verify))
            .expect_err("the certificate does not name another-name.test");
        assert!(matches!(e, Error::Tls(_)), "{e}");
        assert!(
            e.to_string().contains("another-name.test (127.0.0.1)"),
            "{e}"
        );
        #[cfg(feature = "tokio")]
        let runtime = tokio::runtime::Builder::new_current_thread()
            .enable_all()
            .build()
            .unwrap();
        #[cfg(feature = "tokio")]
        {
            let e = runtime
                .block_on(crate::tokio::Client::connect(&params(
                    "another-name.test",
                    &verify,
                )))
                .expect_err("the certificate does not name another-name.test");
            assert!(matches!(e, Error::Tls(_)), "{e}");
        }

        // A cancel request that looked the name up again would find no address for
        // another-name.test (the system's resolver does not know it).
        for (host, tls) in [
            ("localhost", verify.as_str()),
            ("another-name.test", "sslmode=prefer"),
            ("another-name.test", "sslmode=disable"),
        ] {
            let mut client =
                crate::Client::connect(&params(host, tls)).unwrap_or_else(|e| panic!("{tls}: {e}"));
            let token = client.cancel_token().expect("a cancel key");
            let canceller = std::thread::spawn(move || {
                std::thread::sleep(std::time::Duration::from_millis(300));
                token.cancel()
            });
            let e = client
                .batch_execute("SELECT pg_sleep(5)")
                .expect_err("cancelled");
            assert_eq!(
                e.code(),
                Some(&crate::SqlState::QUERY_CANCELED),
                "{tls}: {e}"
            );
            canceller.join().unwrap().unwrap();

            #[cfg(feature = "tokio")]
            runtime.block_on(async {
                let client = crate::tokio::Client::connect(&params(host, tls))
                    .await
                    .unwrap_or_else(|e| panic!("{tls}: {e}"));
                let token = client.cancel_token().expect("a cancel key");
                let (run, cancel) =
                    tokio::join!(client.batch_execute("SELECT pg_sleep(5)"), async {
                        tokio::time::sleep(std::time::Duration::from_millis(300)).await;
                        token.cancel().await
                    });
                cancel.unwrap();
                let e = run.expect_err("cancelled");
                assert_eq!(
                    e.code(),
                    Some(&crate::SqlState::QUERY_CANCELED),
                    "{tls}: {e}"
                );
            });
        }
        let _ = std::fs::remove_dir_all(&dir);
    }

    /// A link-local IPv6 address is only reachable with its zone (`fe80::1%lo`: the
    /// interface), which the resolver gives in its answer and an IP address alone cannot
    /// hold: without it, every such connect failed with EINVAL ('Invalid argument'), where
    /// libpq connects. `lo` has no link-local address, so the system refuses at once and
    /// nothing is sent; the refusal must be about the network, not about the address.
    #[test]
    #[cfg(target_os = "linux")]
    fn a_link_local_address_keeps_its_zone() {
        let params = "host=fe80::1%lo port=5432 user=u sslmode=disable connect_timeout=2 \
                      passfile=/nonexistent";
        let blocking = crate::Client::connect(params).map(drop);
        #[cfg(feature = "tokio")]
        let tokio = tokio::runtime::Builder::new_current_thread()
            .enable_all()
            .build()
            .unwrap()
            .block_on(crate::tokio::Client::connect(params))
            .map(drop);
        #[cfg(feature = "tokio")]
        let got = [blocking, tokio];
        #[cfg(not(feature = "tokio"))]
        let got = [blocking];
        for got in got {
            let e = got.expect_err("nothing at fe80::1 on lo");
            let text = e.to_string();
            assert!(!text.contains("Invalid argument"), "{text}");
            // Tried at the address its lookup gave, zone and all, not given up on for want
            // of an address an attempt could hold.
            assert!(!text.contains("has no address"), "{text}");
            assert!(text.contains("fe80::1%lo"), "{text}");
        }
    }
}
