//! The plan of a connection, the same for both clients: which targets are tried in which
//! passes, which encryption each attempt uses and what it falls back to, how the server's
//! answer to an SSLRequest reads, and what `target_session_attrs` asks of a session. The
//! front ends open the sockets, shake hands and ask the server.

use std::time::Duration;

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

/// Where a target is, for messages.
pub(crate) fn describe(target: &Target) -> String {
    match &target.host {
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

/// Sets up a new TCP socket as the settings say: no Nagle delay (requests go out whole), and
/// TCP keepalives with libpq's meanings: on unless `keepalives=0`, with the idle time, the
/// interval and the count of probes given (else the operating system's), and
/// `tcp_user_timeout` where the system has it (Linux). Keepalives let a read on a connection
/// whose server vanished without a word (a host gone, a network that drops everything) end
/// with an error after the probes instead of never. Where a system lacks a setting, it is
/// left at its default, as libpq does.
pub(crate) fn tune_tcp(config: &Config, socket: socket2::SockRef<'_>) -> std::io::Result<()> {
    socket.set_tcp_nodelay(true)?;
    let tcp = config.tcp_settings();
    // As libpq: with keepalives off, neither their timings nor TCP_USER_TIMEOUT are set.
    if !tcp.keepalives {
        return socket.set_keepalive(false);
    }
    let mut keepalive = socket2::TcpKeepalive::new();
    if let Some(idle) = tcp.idle {
        keepalive = keepalive.with_time(whole_seconds(idle));
    }
    #[cfg(any(
        target_os = "linux",
        target_os = "android",
        target_os = "macos",
        target_os = "ios",
        target_os = "freebsd",
        target_os = "netbsd",
        target_os = "windows",
    ))]
    {
        if let Some(interval) = tcp.interval {
            keepalive = keepalive.with_interval(whole_seconds(interval));
        }
        if let Some(count) = tcp.count {
            keepalive = keepalive.with_retries(count);
        }
    }
    socket.set_tcp_keepalive(&keepalive)?;
    #[cfg(any(target_os = "linux", target_os = "android"))]
    if let Some(timeout) = tcp.user_timeout {
        socket.set_tcp_user_timeout(Some(timeout))?;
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
}
