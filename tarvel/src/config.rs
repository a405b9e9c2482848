//! Connection settings, with libpq's meanings.
//!
//! A [`Config`] is read from the two forms libpq users know, a `postgresql://` (or `postgres://`)
//! URL and a `key=value` string, and then, by [`Config::parse`], completed from the `PG*`
//! environment variables and libpq's defaults:
//!
//! ```
//! use tarvel::config::{Config, SslMode};
//!
//! let config: Config = "postgresql://alice@db1:5433,db2/shop?sslmode=require".parse()?;
//! assert_eq!(config.user(), "alice");
//! assert_eq!(config.dbname(), "shop");
//! assert_eq!(config.sslmode(), SslMode::Require);
//! let ports: Vec<u16> = config.targets().iter().map(|t| t.port).collect();
//! assert_eq!(ports, [5433, 5432]);
//!
//! let config: Config = "host=/tmp port=5433 user=bob options='-c search_path=app'".parse()?;
//! assert_eq!(config.targets()[0].socket_path().unwrap().to_str(), Some("/tmp/.s.PGSQL.5433"));
//! # Ok::<(), tarvel::config::ConfigError>(())
//! ```
//!
//! The default host is the Unix socket directory `/var/run/postgresql` on Unix, the directory
//! Debian's libpq (and that of most Linux distributions) is built with; upstream's own default
//! is `/tmp`, which a user of such a server writes as `host=/tmp`. Elsewhere it is `localhost`.

use std::fmt;
use std::net::IpAddr;
use std::path::{Path, PathBuf};
use std::str::FromStr;
use std::time::Duration;

mod passfile;
mod text;

/// The Unix socket directory used when no host is given.
#[cfg(unix)]
pub const DEFAULT_SOCKET_DIR: &str = "/var/run/postgresql";

/// The port used when no port is given.
pub const DEFAULT_PORT: u16 = 5432;

/// A password: its bytes never appear in `Debug` output, and are overwritten with zeros
/// when the last copy holding them is dropped.
#[derive(Clone, PartialEq, Eq)]
pub struct Password(zeroize::Zeroizing<Vec<u8>>);

impl Password {
    /// Wraps a password's bytes.
    pub fn new(bytes: impl Into<Vec<u8>>) -> Password {
        Password(zeroize::Zeroizing::new(bytes.into()))
    }

    /// The password's bytes.
    pub fn as_bytes(&self) -> &[u8] {
        &self.0
    }
}

impl fmt::Debug for Password {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("Password(..)")
    }
}

/// An authentication method, as `require_auth` names them.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum AuthMethod {
    /// `none`: the server asked for no authentication (trust).
    None,
    /// `password`: cleartext password.
    Password,
    /// `md5`.
    Md5,
    /// `gss`.
    Gss,
    /// `sspi`.
    Sspi,
    /// `scram-sha-256` (with or without channel binding).
    ScramSha256,
}

impl AuthMethod {
    const ALL: [(&'static str, AuthMethod); 6] = [
        ("password", AuthMethod::Password),
        ("md5", AuthMethod::Md5),
        ("gss", AuthMethod::Gss),
        ("sspi", AuthMethod::Sspi),
        ("scram-sha-256", AuthMethod::ScramSha256),
        ("none", AuthMethod::None),
    ];

    /// The method's name in `require_auth`.
    pub fn name(self) -> &'static str {
        AuthMethod::ALL
            .iter()
            .find(|(_, m)| *m == self)
            .map_or("none", |(name, _)| name)
    }
}

/// The methods `require_auth` lets the server use.
///
/// Parsed from libpq's form: a comma-separated list of `password`, `md5`, `gss`, `sspi`,
/// `scram-sha-256` and `none` (the server asks for no authentication), every one allowed; or
/// the same names each prefixed with `!`, every other one allowed.
///
/// ```
/// use tarvel::config::{AuthMethod, RequireAuth};
///
/// let only_scram: RequireAuth = "scram-sha-256".parse()?;
/// assert!(only_scram.allows(AuthMethod::ScramSha256));
/// assert!(!only_scram.allows(AuthMethod::None));
/// let not_cleartext: RequireAuth = "!password,!md5".parse()?;
/// assert!(not_cleartext.allows(AuthMethod::None));
/// assert!(!not_cleartext.allows(AuthMethod::Md5));
/// # Ok::<(), tarvel::config::ConfigError>(())
/// ```
#[derive(Clone, Debug, Default, PartialEq, Eq)]
pub struct RequireAuth {
    /// `None`: any method (the default).
    allowed: Option<Vec<AuthMethod>>,
}

impl RequireAuth {
    /// Whether the server may authenticate this connection with `method`.
    pub fn allows(&self, method: AuthMethod) -> bool {
        match &self.allowed {
            None => true,
            Some(allowed) => allowed.contains(&method),
        }
    }

    /// Lets the server use only the given methods.
    pub fn only(methods: &[AuthMethod]) -> RequireAuth {
        RequireAuth {
            allowed: Some(methods.to_vec()),
        }
    }
}

impl FromStr for RequireAuth {
    type Err = ConfigError;

    fn from_str(s: &str) -> Result<RequireAuth, ConfigError> {
        let invalid = |what: &str| ConfigError::new(Some("require_auth"), what.to_owned());
        let mut named = Vec::new();
        let mut negated = None;
        for item in s.split(',') {
            let (neg, name) = match item.strip_prefix('!') {
                Some(name) => (true, name),
                None => (false, item),
            };
            let Some(&(_, method)) = AuthMethod::ALL.iter().find(|(n, _)| *n == name) else {
                return Err(invalid(&format!(
                    "invalid value for require_auth: {:?} (expected a comma-separated list of \
                     password, md5, gss, sspi, scram-sha-256 and none, each optionally prefixed \
                     with \"!\")",
                    item
                )));
            };
            match negated {
                Some(before) if before != neg => {
                    return Err(invalid(&format!(
                        "invalid value for require_auth: {item:?} (negated and non-negated \
                         methods cannot be mixed)"
                    )))
                }
                _ => negated = Some(neg),
            }
            if named.contains(&method) {
                return Err(invalid(&format!(
                    "invalid value for require_auth: method {:?} is listed more than once",
                    name
                )));
            }
            named.push(method);
        }
        let allowed = if negated == Some(true) {
            AuthMethod::ALL
                .iter()
                .map(|&(_, m)| m)
                .filter(|m| !named.contains(m))
                .collect()
        } else {
            named
        };
        Ok(RequireAuth {
            allowed: Some(allowed),
        })
    }
}

/// `channel_binding`.
#[derive(Clone, Copy, Debug, Default, PartialEq, Eq)]
pub enum ChannelBinding {
    /// `disable`: never bind.
    Disable,
    /// `prefer` (the default): bind when the server offers SCRAM-SHA-256-PLUS over TLS.
    #[default]
    Prefer,
    /// `require`: refuse any method but SCRAM-SHA-256-PLUS.
    Require,
}

/// `sslmode`: whether and how the connection is encrypted.
#[derive(Clone, Copy, Debug, Default, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub enum SslMode {
    /// `disable`: never TLS.
    Disable,
    /// `allow`: plain first; TLS only when the server refuses a plain connection.
    Allow,
    /// `prefer` (the default): TLS when the server offers it, else plain; the certificate is not
    /// checked.
    #[default]
    Prefer,
    /// `require`: TLS or nothing; the certificate is not checked, unless a root certificate file
    /// is there (then it is `verify-ca`, as libpq does).
    Require,
    /// `verify-ca`: TLS, the server's certificate chain checked against the root certificates.
    VerifyCa,
    /// `verify-full`: as `verify-ca`, and the certificate must name the host.
    VerifyFull,
}

impl fmt::Display for SslMode {
    /// The mode's name in connection strings: `verify-full`, `prefer`, ...
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let name = SSLMODES
            .iter()
            .find(|(_, m)| m == self)
            .map_or("", |(name, _)| name);
        f.write_str(name)
    }
}

/// `sslnegotiation`: how TLS starts.
#[derive(Clone, Copy, Debug, Default, PartialEq, Eq)]
pub enum SslNegotiation {
    /// `postgres` (the default): an SSLRequest first, TLS after the server's `S`.
    #[default]
    Postgres,
    /// `direct`: the TLS handshake at once, with the ALPN protocol `postgresql` (PostgreSQL 17+).
    Direct,
}

/// `target_session_attrs`: which of several hosts is acceptable.
#[derive(Clone, Copy, Debug, Default, PartialEq, Eq)]
pub enum TargetSessionAttrs {
    /// `any` (the default).
    #[default]
    Any,
    /// `read-write`: a server that accepts writes by default.
    ReadWrite,
    /// `read-only`: a server that refuses writes by default.
    ReadOnly,
    /// `primary`: a server not in hot standby.
    Primary,
    /// `standby`: a server in hot standby.
    Standby,
    /// `prefer-standby`: a standby if any, else any server.
    PreferStandby,
}

/// A version of the frontend/backend protocol.
#[derive(Clone, Copy, Debug, Default, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub enum ProtocolVersion {
    /// 3.0, every server since 7.4 (libpq's default maximum).
    #[default]
    V3_0,
    /// 3.2, PostgreSQL 18: cancel keys of 4 to 256 bytes.
    V3_2,
}

impl ProtocolVersion {
    /// The version as the startup message's 32-bit code (major in the high 16 bits).
    pub fn code(self) -> u32 {
        match self {
            ProtocolVersion::V3_0 => 3 << 16,
            ProtocolVersion::V3_2 => (3 << 16) | 2,
        }
    }

    /// The minor version.
    pub fn minor(self) -> u16 {
        (self.code() & 0xffff) as u16
    }
}

/// `sslrootcert`: where the root certificates to check the server against come from.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum SslRootCert {
    /// A PEM file of certificates.
    File(PathBuf),
    /// `system`: the platform's trusted roots (and `verify-full` by default).
    System,
}

/// A malformed or contradictory setting.
///
/// Its message names the key and the problem, and never contains a password.
#[derive(Clone, PartialEq, Eq)]
pub struct ConfigError {
    key: Option<String>,
    message: String,
}

impl ConfigError {
    pub(crate) fn new(key: Option<&str>, message: String) -> ConfigError {
        ConfigError {
            key: key.map(str::to_owned),
            message,
        }
    }

    /// The setting the error is about, when it is about one.
    pub fn key(&self) -> Option<&str> {
        self.key.as_deref()
    }
}

impl fmt::Display for ConfigError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(&self.message)
    }
}

impl fmt::Debug for ConfigError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("ConfigError")
            .field("key", &self.key)
            .field("message", &self.message)
            .finish()
    }
}

impl std::error::Error for ConfigError {}

/// One server to try: a host (a name or address over TCP, or a Unix socket directory) and a port.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Target {
    /// Where the server is.
    pub host: TargetHost,
    /// The TCP port, or the number in the socket file's name.
    pub port: u16,
}

/// Where a server is.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum TargetHost {
    /// Over TCP.
    Tcp {
        /// The host name: what the certificate must name under `verify-full` and what the
        /// password file is matched against. With only a `hostaddr`, the address's text.
        host: String,
        /// The `hostaddr`: connect to this address without resolving `host`.
        addr: Option<IpAddr>,
    },
    /// Over the Unix socket `<dir>/.s.PGSQL.<port>`.
    Unix {
        /// The socket's directory.
        dir: PathBuf,
    },
}

impl Target {
    /// The socket file's path, for a Unix socket target.
    pub fn socket_path(&self) -> Option<PathBuf> {
        match &self.host {
            TargetHost::Unix { dir } => Some(dir.join(format!(".s.PGSQL.{}", self.port))),
            TargetHost::Tcp { .. } => None,
        }
    }

    /// The host as the password file matches it: the host name (or address) over TCP; for a
    /// Unix socket its directory, or `localhost` for the default directory, as libpq does.
    fn passfile_host(&self) -> String {
        match &self.host {
            TargetHost::Tcp { host, .. } => host.clone(),
            TargetHost::Unix { dir } => {
                #[cfg(unix)]
                if dir == Path::new(DEFAULT_SOCKET_DIR) {
                    return "localhost".to_owned();
                }
                dir.to_string_lossy().into_owned()
            }
        }
    }
}

impl fmt::Display for Target {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match &self.host {
            TargetHost::Tcp {
                host,
                addr: Some(addr),
            } if host != &addr.to_string() => {
                write!(f, "{host} ({addr}) port {}", self.port)
            }
            TargetHost::Tcp { host, .. } => write!(f, "{host} port {}", self.port),
            TargetHost::Unix { .. } => {
                let path = self.socket_path().unwrap_or_default();
                write!(f, "socket {}", path.display())
            }
        }
    }
}

/// Connection settings: what to connect to, as whom, and how.
///
/// Built from a string ([`str::parse`] for the string alone, [`Config::parse`] with the
/// environment as well) or with the setters:
///
/// ```
/// use std::time::Duration;
/// use tarvel::config::{Config, SslMode};
///
/// let config = Config::new()
///     .with_host("db.example.com")
///     .with_port(5433)
///     .with_user("app")
///     .with_dbname("shop")
///     .with_password("secret")
///     .with_sslmode(SslMode::VerifyFull)
///     .with_connect_timeout(Duration::from_secs(5));
/// assert_eq!(config.user(), "app");
/// assert_eq!(config.targets()[0].port, 5433);
/// assert!(!format!("{config:?}").contains("secret"));
/// ```
#[derive(Clone, Debug)]
pub struct Config {
    /// The hosts, in order; an empty one stands for the default host.
    hosts: Vec<String>,
    /// The `hostaddr`s, paired with the hosts by position; `None` for an empty item.
    hostaddrs: Vec<Option<IpAddr>>,
    /// The ports: one for every host, or one for each; `None` for an empty item (the default).
    ports: Vec<Option<u16>>,
    user: Option<String>,
    password: Option<Password>,
    passfile: Option<PathBuf>,
    dbname: Option<String>,
    application_name: Option<String>,
    fallback_application_name: Option<String>,
    options: Option<String>,
    connect_timeout: Option<Duration>,
    tcp: TcpSettings,
    sslmode: Option<SslMode>,
    sslrootcert: Option<SslRootCert>,
    sslcert: Option<PathBuf>,
    sslkey: Option<PathBuf>,
    sslnegotiation: SslNegotiation,
    sslsni: bool,
    channel_binding: ChannelBinding,
    require_auth: RequireAuth,
    target_session_attrs: TargetSessionAttrs,
    min_protocol_version: ProtocolVersion,
    max_protocol_version: ProtocolVersion,
    /// The operating system's name of the user running the program: the default user.
    os_user: String,
    /// The user's home directory, where `.pgpass` and `.postgresql/` are looked for.
    home: Option<PathBuf>,
    /// Which keys have been given, so that [`Config::parse`] fills in only the others.
    given: Vec<&'static str>,
}

/// The keys libpq reads from the environment, with their variables.
const ENV_KEYS: &[(&str, &str)] = &[
    ("host", "PGHOST"),
    ("hostaddr", "PGHOSTADDR"),
    ("port", "PGPORT"),
    ("user", "PGUSER"),
    ("password", "PGPASSWORD"),
    ("passfile", "PGPASSFILE"),
    ("dbname", "PGDATABASE"),
    ("application_name", "PGAPPNAME"),
    ("options", "PGOPTIONS"),
    ("connect_timeout", "PGCONNECT_TIMEOUT"),
    ("sslmode", "PGSSLMODE"),
    ("sslrootcert", "PGSSLROOTCERT"),
    ("sslcert", "PGSSLCERT"),
    ("sslkey", "PGSSLKEY"),
    ("sslnegotiation", "PGSSLNEGOTIATION"),
    ("channel_binding", "PGCHANNELBINDING"),
    ("require_auth", "PGREQUIREAUTH"),
    ("target_session_attrs", "PGTARGETSESSIONATTRS"),
    ("min_protocol_version", "PGMINPROTOCOLVERSION"),
    ("max_protocol_version", "PGMAXPROTOCOLVERSION"),
    ("gssencmode", "PGGSSENCMODE"),
    ("sslsni", "PGSSLSNI"),
    ("client_encoding", "PGCLIENTENCODING"),
];

/// libpq's keys of the TCP socket, which have no environment variables.
const TCP_KEYS: &[&str] = &[
    "keepalives",
    "keepalives_idle",
    "keepalives_interval",
    "keepalives_count",
    "tcp_user_timeout",
];

/// The TCP socket's settings, libpq's: keepalives on by default, with the operating system's
/// timings where none is given.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub(crate) struct TcpSettings {
    pub(crate) keepalives: bool,
    pub(crate) idle: Option<Duration>,
    pub(crate) interval: Option<Duration>,
    pub(crate) count: Option<u32>,
    pub(crate) user_timeout: Option<Duration>,
}

/// libpq's keys that change nothing here: settings of GSSAPI, which this client does not
/// speak, and of SSL compression, which no server offers any more. Accepted so that strings
/// written for libpq keep working.
const IGNORED_KEYS: &[&str] = &["sslcompression", "krbsrvname", "gsslib", "gssdelegation"];

/// libpq's keys whose meaning this client does not implement: refused rather than ignored,
/// since ignoring them would weaken what the user asked for.
const UNSUPPORTED_KEYS: &[&str] = &[
    "service",
    "sslpassword",
    "sslcertmode",
    "sslcrl",
    "sslcrldir",
    "ssl_min_protocol_version",
    "ssl_max_protocol_version",
    "requirepeer",
    "replication",
    "load_balance_hosts",
];

/// Whether `key` is no key of libpq's that this client knows.
fn is_unknown_key(key: &str) -> bool {
    !(ENV_KEYS.iter().any(|(k, _)| *k == key)
        || IGNORED_KEYS.contains(&key)
        || TCP_KEYS.contains(&key)
        || UNSUPPORTED_KEYS.contains(&key)
        || key == "fallback_application_name")
}

fn invalid_choice(key: &str, value: &str, choices: &[&str]) -> ConfigError {
    ConfigError::new(
        Some(key),
        format!(
            "invalid value for {key}: {value:?} (expected one of {})",
            choices.join(", ")
        ),
    )
}

fn choose<T: Copy>(key: &str, value: &str, table: &[(&str, T)]) -> Result<T, ConfigError> {
    match table.iter().find(|(name, _)| *name == value) {
        Some(&(_, v)) => Ok(v),
        None => {
            let names: Vec<&str> = table.iter().map(|(name, _)| *name).collect();
            Err(invalid_choice(key, value, &names))
        }
    }
}

const SSLMODES: &[(&str, SslMode)] = &[
    ("disable", SslMode::Disable),
    ("allow", SslMode::Allow),
    ("prefer", SslMode::Prefer),
    ("require", SslMode::Require),
    ("verify-ca", SslMode::VerifyCa),
    ("verify-full", SslMode::VerifyFull),
];

/// libpq's integer parsing: optional surrounding whitespace, a sign, decimal digits.
fn parse_int(key: &str, value: &str) -> Result<i64, ConfigError> {
    value
        .trim_matches(|c: char| c.is_ascii_whitespace())
        .parse::<i64>()
        .map_err(|_| {
            ConfigError::new(
                Some(key),
                format!("invalid integer value {value:?} for {key}"),
            )
        })
}

/// An empty value is no value (the default); any other error stands.
fn empty_ok(value: &str, e: ConfigError) -> Result<i64, ConfigError> {
    if value
        .trim_matches(|c: char| c.is_ascii_whitespace())
        .is_empty()
    {
        Ok(0)
    } else {
        Err(e)
    }
}

/// A time in the unit of `unit` (seconds or milliseconds); `None` for zero, a negative number
/// or nothing, which libpq takes as the operating system's default.
fn parse_duration(
    key: &str,
    value: &str,
    unit: fn(u64) -> Duration,
) -> Result<Option<Duration>, ConfigError> {
    Ok(
        match parse_int(key, value).or_else(|e| empty_ok(value, e))? {
            n @ 1.. => Some(unit(n as u64)),
            _ => None,
        },
    )
}

fn parse_port(value: &str) -> Result<Option<u16>, ConfigError> {
    if value.is_empty() {
        return Ok(None);
    }
    match parse_int("port", value)? {
        port @ 1..=65535 => Ok(Some(port as u16)),
        _ => Err(ConfigError::new(
            Some("port"),
            format!("invalid port number {value:?} (expected 1 to 65535)"),
        )),
    }
}

impl Default for Config {
    fn default() -> Config {
        Config::new()
    }
}

impl FromStr for Config {
    type Err = ConfigError;

    /// Reads a URL or a `key=value` string, without looking at the environment (libpq's
    /// defaults apply to what the string leaves out).
    fn from_str(s: &str) -> Result<Config, ConfigError> {
        Config::parse_with_env(s, |_| None)
    }
}

impl Config {
    /// Settings with nothing given: libpq's defaults.
    pub fn new() -> Config {
        Config {
            hosts: Vec::new(),
            hostaddrs: Vec::new(),
            ports: Vec::new(),
            user: None,
            password: None,
            passfile: None,
            dbname: None,
            application_name: None,
            fallback_application_name: None,
            options: None,
            connect_timeout: None,
            tcp: TcpSettings {
                keepalives: true,
                idle: None,
                interval: None,
                count: None,
                user_timeout: None,
            },
            sslmode: None,
            sslrootcert: None,
            sslcert: None,
            sslkey: None,
            sslnegotiation: SslNegotiation::Postgres,
            sslsni: true,
            channel_binding: ChannelBinding::Prefer,
            require_auth: RequireAuth::default(),
            target_session_attrs: TargetSessionAttrs::Any,
            min_protocol_version: ProtocolVersion::V3_0,
            max_protocol_version: ProtocolVersion::V3_0,
            os_user: os::user_name().unwrap_or_default(),
            home: os::home_dir(),
            given: Vec::new(),
        }
    }

    /// Reads a URL or a `key=value` string, then takes each key it leaves out from its `PG*`
    /// environment variable, as libpq does (`PGHOST`, `PGPORT`, `PGUSER`, `PGPASSWORD`,
    /// `PGDATABASE`, `PGSSLMODE`, ...), and libpq's defaults for the rest.
    ///
    /// ```
    /// let config = tarvel::config::Config::parse("postgres://localhost/app")?;
    /// assert_eq!(config.dbname(), "app");
    /// # Ok::<(), tarvel::config::ConfigError>(())
    /// ```
    pub fn parse(s: &str) -> Result<Config, ConfigError> {
        Config::parse_with_env(s, |name| std::env::var(name).ok())
    }

    /// As [`Config::parse`], with the environment variables read through `env` (`HOME` too).
    ///
    /// ```
    /// use tarvel::config::Config;
    ///
    /// let env = |name: &str| (name == "PGPORT").then(|| "6543".to_owned());
    /// let config = Config::parse_with_env("host=db", env)?;
    /// assert_eq!(config.targets()[0].port, 6543);
    /// # Ok::<(), tarvel::config::ConfigError>(())
    /// ```
    pub fn parse_with_env(
        s: &str,
        env: impl Fn(&str) -> Option<String>,
    ) -> Result<Config, ConfigError> {
        let mut config = Config::new();
        if let Some(home) = env("HOME").filter(|h| !h.is_empty()) {
            config.home = Some(PathBuf::from(home));
        }
        if text::is_url(s) {
            text::parse_url(s, &mut config)?;
        } else {
            text::parse_key_values(s, &mut config)?;
        }
        for (key, var) in ENV_KEYS {
            if config.given.contains(key) {
                continue;
            }
            // An empty variable counts as unset (libpq would refuse `PGSSLMODE=` as a bad mode;
            // for every other key empty and unset mean the same).
            if let Some(value) = env(var).filter(|v| !v.is_empty()) {
                config.set_inner(key, &value).map_err(|e| {
                    let problem = e.message;
                    ConfigError::new(Some(key), format!("{problem} (from the variable {var})"))
                })?;
            }
        }
        config.validate()?;
        Ok(config)
    }

    /// Sets one setting by its libpq key, from its text (`set("sslmode", "require")`); every key
    /// of the string forms is accepted.
    ///
    /// ```
    /// let mut config = tarvel::config::Config::new();
    /// config.set("port", "5433")?;
    /// assert_eq!(config.set("sslmode", "bogus").unwrap_err().key(), Some("sslmode"));
    /// # Ok::<(), tarvel::config::ConfigError>(())
    /// ```
    pub fn set(&mut self, key: &str, value: &str) -> Result<&mut Config, ConfigError> {
        let before = self.clone();
        match self.set_inner(key, value).and_then(|()| self.validate()) {
            Ok(()) => Ok(self),
            Err(e) => {
                *self = before;
                Err(e)
            }
        }
    }

    fn set_inner(&mut self, key: &str, value: &str) -> Result<(), ConfigError> {
        let known = ENV_KEYS
            .iter()
            .map(|(k, _)| *k)
            .chain(TCP_KEYS.iter().copied());
        let key_name = match known.into_iter().find(|k| *k == key) {
            Some(k) => k,
            None if key == "fallback_application_name" => "fallback_application_name",
            None if IGNORED_KEYS.contains(&key) => return Ok(()),
            None if UNSUPPORTED_KEYS.contains(&key) => {
                return Err(ConfigError::new(
                    Some(key),
                    format!("connection option {key:?} is not supported by this client"),
                ))
            }
            None => {
                return Err(ConfigError::new(
                    Some(key),
                    format!("invalid connection option {key:?}"),
                ))
            }
        };
        let opt = |v: &str| Some(v.to_owned());
        match key_name {
            "host" => {
                self.hosts = value.split(',').map(str::to_owned).collect();
                for host in &self.hosts {
                    if host.starts_with('@') {
                        return Err(ConfigError::new(
                            Some("host"),
                            format!(
                                "invalid value for host: {host:?} (abstract Unix sockets are not \
                                 supported)"
                            ),
                        ));
                    }
                }
            }
            "hostaddr" => {
                self.hostaddrs = value
                    .split(',')
                    .map(|a| match a.trim() {
                        "" => Ok(None),
                        a => a.parse::<IpAddr>().map(Some).map_err(|_| {
                            ConfigError::new(
                                Some("hostaddr"),
                                format!(
                                    "invalid value for hostaddr: {a:?} (expected a numeric IPv4 \
                                     or IPv6 address)"
                                ),
                            )
                        }),
                    })
                    .collect::<Result<_, _>>()?;
            }
            "port" => self.ports = value.split(',').map(parse_port).collect::<Result<_, _>>()?,
            "user" => self.user = opt(value),
            "password" => self.password = Some(Password::new(value)),
            "passfile" => self.passfile = Some(PathBuf::from(value)),
            "dbname" => self.dbname = opt(value),
            "application_name" => self.application_name = opt(value),
            "fallback_application_name" => self.fallback_application_name = opt(value),
            "options" => self.options = opt(value),
            "connect_timeout" => {
                let secs = if value.is_empty() {
                    0
                } else {
                    parse_int(key, value)?
                };
                self.connect_timeout = match secs {
                    i64::MIN..=0 => None,
                    // libpq waits at least two seconds: one could end at once on a clock tick.
                    1 => Some(Duration::from_secs(2)),
                    secs => Some(Duration::from_secs(secs as u64)),
                };
            }
            "keepalives" => self.tcp.keepalives = value.is_empty() || parse_int(key, value)? != 0,
            // Zero, a negative number and nothing all mean the operating system's default.
            "keepalives_idle" => self.tcp.idle = parse_duration(key, value, Duration::from_secs)?,
            "keepalives_interval" => {
                self.tcp.interval = parse_duration(key, value, Duration::from_secs)?
            }
            "keepalives_count" => {
                self.tcp.count = match parse_int(key, value).or_else(|e| empty_ok(value, e))? {
                    n @ 1.. => Some(u32::try_from(n).unwrap_or(u32::MAX)),
                    _ => None,
                }
            }
            "tcp_user_timeout" => {
                self.tcp.user_timeout = parse_duration(key, value, Duration::from_millis)?
            }
            "sslmode" => self.sslmode = Some(choose(key, value, SSLMODES)?),
            "sslrootcert" => {
                self.sslrootcert = match value {
                    "" => None,
                    "system" => Some(SslRootCert::System),
                    file => Some(SslRootCert::File(PathBuf::from(file))),
                }
            }
            "sslcert" => self.sslcert = (!value.is_empty()).then(|| PathBuf::from(value)),
            "sslkey" => self.sslkey = (!value.is_empty()).then(|| PathBuf::from(value)),
            "sslnegotiation" => {
                self.sslnegotiation = choose(
                    key,
                    value,
                    &[
                        ("postgres", SslNegotiation::Postgres),
                        ("direct", SslNegotiation::Direct),
                    ],
                )?
            }
            "channel_binding" => {
                self.channel_binding = choose(
                    key,
                    value,
                    &[
                        ("disable", ChannelBinding::Disable),
                        ("prefer", ChannelBinding::Prefer),
                        ("require", ChannelBinding::Require),
                    ],
                )?
            }
            "require_auth" => {
                self.require_auth = if value.is_empty() {
                    RequireAuth::default()
                } else {
                    value.parse()?
                }
            }
            "target_session_attrs" => {
                self.target_session_attrs = choose(
                    key,
                    value,
                    &[
                        ("any", TargetSessionAttrs::Any),
                        ("read-write", TargetSessionAttrs::ReadWrite),
                        ("read-only", TargetSessionAttrs::ReadOnly),
                        ("primary", TargetSessionAttrs::Primary),
                        ("standby", TargetSessionAttrs::Standby),
                        ("prefer-standby", TargetSessionAttrs::PreferStandby),
                    ],
                )?
            }
            "min_protocol_version" | "max_protocol_version" => {
                let version = choose(
                    key,
                    value,
                    &[
                        ("3.0", ProtocolVersion::V3_0),
                        ("3.2", ProtocolVersion::V3_2),
                        ("latest", ProtocolVersion::V3_2),
                    ],
                )?;
                if key_name == "min_protocol_version" {
                    self.min_protocol_version = version;
                } else {
                    self.max_protocol_version = version;
                }
            }
            "gssencmode" => {
                choose(
                    key,
                    value,
                    &[("disable", ()), ("prefer", ()), ("require", ())],
                )?;
                if value == "require" {
                    return Err(ConfigError::new(
                        Some(key),
                        "gssencmode=require is not supported: this client does not speak GSSAPI"
                            .to_owned(),
                    ));
                }
            }
            "sslsni" => self.sslsni = choose(key, value, &[("1", true), ("0", false)])?,
            "client_encoding" => {
                let name = value.to_ascii_lowercase().replace(['-', '_'], "");
                if !matches!(name.as_str(), "utf8" | "unicode" | "auto" | "") {
                    return Err(ConfigError::new(
                        Some(key),
                        format!(
                            "invalid value for client_encoding: {value:?} (this client reads and \
                             writes UTF8 only; expected UTF8 or auto)"
                        ),
                    ));
                }
            }
            _ => unreachable!("every key of ENV_KEYS has a case"),
        }
        if !self.given.contains(&key_name) {
            self.given.push(key_name);
        }
        Ok(())
    }

    /// Checks what no single key shows: hosts against ports and addresses, and the TLS and
    /// protocol settings against each other. The string forms and [`Config::set`] check this
    /// themselves; settings made with the `with_` setters are checked by connecting (or here).
    ///
    /// ```
    /// use tarvel::config::{Config, SslNegotiation};
    ///
    /// let config = Config::new().with_sslnegotiation(SslNegotiation::Direct);
    /// assert_eq!(config.validate().unwrap_err().key(), Some("sslnegotiation"));
    /// ```
    pub fn validate(&self) -> Result<(), ConfigError> {
        let hosts = self.hosts.len();
        let addrs = self.hostaddrs.len();
        if hosts > 0 && addrs > 0 && hosts != addrs {
            return Err(ConfigError::new(
                Some("hostaddr"),
                format!("could not match {hosts} host names to {addrs} hostaddr values"),
            ));
        }
        let targets = hosts.max(addrs).max(1);
        let ports = self.ports.len();
        if ports > 1 && ports != targets {
            return Err(ConfigError::new(
                Some("port"),
                format!("could not match {ports} port numbers to {targets} hosts"),
            ));
        }
        if self.sslnegotiation == SslNegotiation::Direct && self.sslmode() < SslMode::Require {
            return Err(ConfigError::new(
                Some("sslnegotiation"),
                format!(
                    "weak sslmode \"{}\" may not be used with sslnegotiation=direct (use \
                     \"require\", \"verify-ca\" or \"verify-full\")",
                    self.sslmode()
                ),
            ));
        }
        if self.sslrootcert == Some(SslRootCert::System) && self.sslmode() != SslMode::VerifyFull {
            return Err(ConfigError::new(
                Some("sslmode"),
                format!(
                    "weak sslmode {:?} may not be used with sslrootcert=system (use \
                     \"verify-full\")",
                    SSLMODES
                        .iter()
                        .find(|(_, m)| *m == self.sslmode())
                        .map_or("", |(n, _)| n)
                ),
            ));
        }
        if self.min_protocol_version > self.max_protocol_version {
            return Err(ConfigError::new(
                Some("min_protocol_version"),
                "min_protocol_version is greater than max_protocol_version".to_owned(),
            ));
        }
        Ok(())
    }

    fn give(mut self, key: &'static str) -> Config {
        if !self.given.contains(&key) {
            self.given.push(key);
        }
        self
    }

    /// Adds a host to try: a name, an IP address, or a Unix socket directory (starting with `/`).
    pub fn with_host(mut self, host: &str) -> Config {
        self.hosts.push(host.to_owned());
        self.give("host")
    }

    /// Adds a `hostaddr`: the address of the host at the same position, connected to without
    /// resolving its name.
    pub fn with_hostaddr(mut self, addr: IpAddr) -> Config {
        self.hostaddrs.push(Some(addr));
        self.give("hostaddr")
    }

    /// Adds a port: one port applies to every host; several pair with the hosts in order.
    pub fn with_port(mut self, port: u16) -> Config {
        self.ports.push(Some(port));
        self.give("port")
    }

    /// Sets the user name.
    pub fn with_user(mut self, user: &str) -> Config {
        self.user = Some(user.to_owned());
        self.give("user")
    }

    /// Sets the password.
    pub fn with_password(mut self, password: impl Into<Vec<u8>>) -> Config {
        self.password = Some(Password::new(password));
        self.give("password")
    }

    /// Sets the password file, read when no password is given (default `~/.pgpass`).
    pub fn with_passfile(mut self, path: impl Into<PathBuf>) -> Config {
        self.passfile = Some(path.into());
        self.give("passfile")
    }

    /// Sets the database name.
    pub fn with_dbname(mut self, dbname: &str) -> Config {
        self.dbname = Some(dbname.to_owned());
        self.give("dbname")
    }

    /// Sets `application_name`.
    pub fn with_application_name(mut self, name: &str) -> Config {
        self.application_name = Some(name.to_owned());
        self.give("application_name")
    }

    /// Sets `options`: command-line options for the server, such as `-c search_path=app`.
    pub fn with_options(mut self, options: &str) -> Config {
        self.options = Some(options.to_owned());
        self.give("options")
    }

    /// Sets how long connecting to one host may take (at least two seconds, as libpq; zero: no
    /// limit).
    pub fn with_connect_timeout(mut self, timeout: Duration) -> Config {
        self.connect_timeout = (!timeout.is_zero()).then(|| timeout.max(Duration::from_secs(2)));
        self.give("connect_timeout")
    }

    /// Sets `keepalives`: whether TCP keepalives are on (the default, as libpq's). They let
    /// the operating system find a server that vanished without a word, by probes on an idle
    /// connection, so that a read ends with an error instead of never.
    pub fn with_keepalives(mut self, on: bool) -> Config {
        self.tcp.keepalives = on;
        self.give("keepalives")
    }

    /// Sets `keepalives_idle`: how long a connection is idle before the first keepalive probe
    /// (whole seconds, a fraction rounded up; zero: the operating system's default).
    pub fn with_keepalives_idle(mut self, idle: Duration) -> Config {
        self.tcp.idle = (!idle.is_zero()).then_some(idle);
        self.give("keepalives_idle")
    }

    /// Sets `keepalives_interval`: the time between unanswered keepalive probes (whole
    /// seconds, a fraction rounded up; zero: the operating system's default).
    pub fn with_keepalives_interval(mut self, interval: Duration) -> Config {
        self.tcp.interval = (!interval.is_zero()).then_some(interval);
        self.give("keepalives_interval")
    }

    /// Sets `keepalives_count`: how many unanswered probes end the connection (zero: the
    /// operating system's default).
    pub fn with_keepalives_count(mut self, count: u32) -> Config {
        self.tcp.count = (count != 0).then_some(count);
        self.give("keepalives_count")
    }

    /// Sets `tcp_user_timeout`: how long sent data may stay unacknowledged before the
    /// connection is closed (`TCP_USER_TIMEOUT`, on Linux; zero: the operating system's
    /// default). In a connection string it is given in milliseconds. As with libpq, it is
    /// not set when `keepalives=0`.
    pub fn with_tcp_user_timeout(mut self, timeout: Duration) -> Config {
        self.tcp.user_timeout = (!timeout.is_zero()).then_some(timeout);
        self.give("tcp_user_timeout")
    }

    /// Sets `sslmode`.
    pub fn with_sslmode(mut self, mode: SslMode) -> Config {
        self.sslmode = Some(mode);
        self.give("sslmode")
    }

    /// Sets `sslrootcert`.
    pub fn with_sslrootcert(mut self, root: SslRootCert) -> Config {
        self.sslrootcert = Some(root);
        self.give("sslrootcert")
    }

    /// Sets `sslcert`, the client certificate's PEM file.
    pub fn with_sslcert(mut self, path: impl Into<PathBuf>) -> Config {
        self.sslcert = Some(path.into());
        self.give("sslcert")
    }

    /// Sets `sslkey`, the client certificate's private key (PEM).
    pub fn with_sslkey(mut self, path: impl Into<PathBuf>) -> Config {
        self.sslkey = Some(path.into());
        self.give("sslkey")
    }

    /// Sets `sslnegotiation` (`Direct` needs `sslmode` `require` or stricter when connecting).
    pub fn with_sslnegotiation(mut self, negotiation: SslNegotiation) -> Config {
        self.sslnegotiation = negotiation;
        self.give("sslnegotiation")
    }

    /// Sets `channel_binding`.
    pub fn with_channel_binding(mut self, binding: ChannelBinding) -> Config {
        self.channel_binding = binding;
        self.give("channel_binding")
    }

    /// Sets `require_auth`.
    pub fn with_require_auth(mut self, require: RequireAuth) -> Config {
        self.require_auth = require;
        self.give("require_auth")
    }

    /// Sets `target_session_attrs`.
    pub fn with_target_session_attrs(mut self, attrs: TargetSessionAttrs) -> Config {
        self.target_session_attrs = attrs;
        self.give("target_session_attrs")
    }

    /// Sets `max_protocol_version`.
    pub fn with_max_protocol_version(mut self, version: ProtocolVersion) -> Config {
        self.max_protocol_version = version;
        self.give("max_protocol_version")
    }

    /// Sets `min_protocol_version`.
    pub fn with_min_protocol_version(mut self, version: ProtocolVersion) -> Config {
        self.min_protocol_version = version;
        self.give("min_protocol_version")
    }
}

/// The getters: the settings as a connection uses them, defaults applied.
impl Config {
    /// The servers to try, in order: each host with its port (one port for all, or one each) and
    /// its `hostaddr`, as libpq pairs them. Without a host, the default socket directory.
    pub fn targets(&self) -> Vec<Target> {
        let count = self.hosts.len().max(self.hostaddrs.len()).max(1);
        (0..count)
            .map(|i| {
                let host = self.hosts.get(i).map_or("", String::as_str);
                let addr = self.hostaddrs.get(i).copied().flatten();
                let port = match self.ports.as_slice() {
                    [one] => *one,
                    ports => ports.get(i).copied().flatten(),
                };
                let host = match addr {
                    Some(addr) if host.is_empty() => TargetHost::Tcp {
                        host: addr.to_string(),
                        addr: Some(addr),
                    },
                    Some(addr) => TargetHost::Tcp {
                        host: host.to_owned(),
                        addr: Some(addr),
                    },
                    None if host.starts_with('/') => TargetHost::Unix {
                        dir: PathBuf::from(host),
                    },
                    None if !host.is_empty() => TargetHost::Tcp {
                        host: host.to_owned(),
                        addr,
                    },
                    None => default_host(),
                };
                Target {
                    host,
                    port: port.unwrap_or(DEFAULT_PORT),
                }
            })
            .collect()
    }

    /// The user name: as given, else the operating system's name of the user running the program.
    pub fn user(&self) -> &str {
        self.user
            .as_deref()
            .filter(|u| !u.is_empty())
            .unwrap_or(&self.os_user)
    }

    /// The database name: as given, else the user name.
    pub fn dbname(&self) -> &str {
        self.dbname
            .as_deref()
            .filter(|d| !d.is_empty())
            .unwrap_or_else(|| self.user())
    }

    /// The password for `target`: the one given, else the password file's line for the target's
    /// host and port, the database and the user (`passfile`, else `~/.pgpass`; ignored when it is
    /// not a plain file or when its group or others may read it, as libpq does).
    pub fn password(&self, target: &Target) -> Option<Password> {
        if let Some(password) = self.password.as_ref().filter(|p| !p.as_bytes().is_empty()) {
            return Some(password.clone());
        }
        let path = match &self.passfile {
            Some(path) => path.clone(),
            None => self.home.as_ref()?.join(".pgpass"),
        };
        let text = passfile::read(&path)?;
        let port = target.port.to_string();
        passfile::find(
            &text,
            &target.passfile_host(),
            &port,
            self.dbname(),
            self.user(),
        )
        .map(Password)
    }

    /// The parameters of the startup message, as libpq sends them: `user`, `database`, then
    /// `options` and `application_name` (or `fallback_application_name`) when not empty.
    pub fn startup_params(&self) -> Vec<(String, String)> {
        let mut params = vec![
            ("user".to_owned(), self.user().to_owned()),
            ("database".to_owned(), self.dbname().to_owned()),
        ];
        if let Some(options) = self.options.as_ref().filter(|o| !o.is_empty()) {
            params.push(("options".to_owned(), options.clone()));
        }
        let application_name = self
            .application_name
            .as_ref()
            .filter(|a| !a.is_empty())
            .or(self
                .fallback_application_name
                .as_ref()
                .filter(|a| !a.is_empty()));
        if let Some(name) = application_name {
            params.push(("application_name".to_owned(), name.clone()));
        }
        params
    }

    /// How long connecting to one host may take; `None`: no limit.
    pub fn connect_timeout(&self) -> Option<Duration> {
        self.connect_timeout
    }

    /// Whether TCP keepalives are on (`keepalives`, default on).
    pub fn keepalives(&self) -> bool {
        self.tcp.keepalives
    }

    /// The idle time before the first keepalive probe (`keepalives_idle`); `None`: the
    /// operating system's.
    pub fn keepalives_idle(&self) -> Option<Duration> {
        self.tcp.idle
    }

    /// The time between keepalive probes (`keepalives_interval`); `None`: the operating
    /// system's.
    pub fn keepalives_interval(&self) -> Option<Duration> {
        self.tcp.interval
    }

    /// How many unanswered keepalive probes end the connection (`keepalives_count`); `None`:
    /// the operating system's.
    pub fn keepalives_count(&self) -> Option<u32> {
        self.tcp.count
    }

    /// How long sent data may go unacknowledged (`tcp_user_timeout`); `None`: the operating
    /// system's.
    pub fn tcp_user_timeout(&self) -> Option<Duration> {
        self.tcp.user_timeout
    }

    pub(crate) fn tcp_settings(&self) -> TcpSettings {
        self.tcp
    }

    /// `sslmode`, `prefer` by default (`verify-full` by default with `sslrootcert=system`).
    pub fn sslmode(&self) -> SslMode {
        match (self.sslmode, &self.sslrootcert) {
            (Some(mode), _) => mode,
            (None, Some(SslRootCert::System)) => SslMode::VerifyFull,
            (None, _) => SslMode::Prefer,
        }
    }

    /// `sslrootcert` as given (`~/.postgresql/root.crt` is looked for when it is not).
    pub fn sslrootcert(&self) -> Option<&SslRootCert> {
        self.sslrootcert.as_ref()
    }

    /// `sslcert` as given (`~/.postgresql/postgresql.crt` is looked for when it is not).
    pub fn sslcert(&self) -> Option<&Path> {
        self.sslcert.as_deref()
    }

    /// `sslkey` as given (`~/.postgresql/postgresql.key` is looked for when it is not).
    pub fn sslkey(&self) -> Option<&Path> {
        self.sslkey.as_deref()
    }

    /// `sslnegotiation`.
    pub fn sslnegotiation(&self) -> SslNegotiation {
        self.sslnegotiation
    }

    /// `sslsni`: whether a TLS handshake names the host (Server Name Indication); on by default.
    pub fn sslsni(&self) -> bool {
        self.sslsni
    }

    /// `channel_binding`.
    pub fn channel_binding(&self) -> ChannelBinding {
        self.channel_binding
    }

    /// `require_auth`.
    pub fn require_auth(&self) -> &RequireAuth {
        &self.require_auth
    }

    /// `target_session_attrs`.
    pub fn target_session_attrs(&self) -> TargetSessionAttrs {
        self.target_session_attrs
    }

    /// `max_protocol_version`, 3.0 by default.
    pub fn max_protocol_version(&self) -> ProtocolVersion {
        self.max_protocol_version
    }

    /// `min_protocol_version`, 3.0 by default.
    pub fn min_protocol_version(&self) -> ProtocolVersion {
        self.min_protocol_version
    }

    /// The home directory, where `.pgpass` and `.postgresql/` are looked for.
    pub fn home_dir(&self) -> Option<&Path> {
        self.home.as_deref()
    }
}

fn default_host() -> TargetHost {
    #[cfg(unix)]
    return TargetHost::Unix {
        dir: PathBuf::from(DEFAULT_SOCKET_DIR),
    };
    #[cfg(not(unix))]
    return TargetHost::Tcp {
        host: "localhost".to_owned(),
        addr: None,
    };
}

/// What the operating system says about the user running the program.
mod os {
    use std::path::PathBuf;

    #[cfg(unix)]
    fn passwd_entry() -> Option<(String, PathBuf)> {
        use std::ffi::CStr;
        use std::os::unix::ffi::OsStrExt;
        let mut buf = vec![0u8; 4096];
        // SAFETY: `passwd` is plain data; getpwuid_r fills it with pointers into `buf`, which
        // outlives every read below, and returns non-zero or a null result when it cannot.
        unsafe {
            let mut pw: libc::passwd = std::mem::zeroed();
            let mut result: *mut libc::passwd = std::ptr::null_mut();
            let rc = libc::getpwuid_r(
                libc::getuid(),
                &mut pw,
                buf.as_mut_ptr().cast(),
                buf.len(),
                &mut result,
            );
            if rc != 0 || result.is_null() || pw.pw_name.is_null() {
                return None;
            }
            let name = CStr::from_ptr(pw.pw_name).to_str().ok()?.to_owned();
            let dir = if pw.pw_dir.is_null() {
                PathBuf::new()
            } else {
                PathBuf::from(std::ffi::OsStr::from_bytes(
                    CStr::from_ptr(pw.pw_dir).to_bytes(),
                ))
            };
            Some((name, dir))
        }
    }

    #[cfg(not(unix))]
    fn passwd_entry() -> Option<(String, PathBuf)> {
        None
    }

    /// The user's name, as libpq takes it (from the password database, not the environment).
    pub(super) fn user_name() -> Option<String> {
        #[cfg(unix)]
        return passwd_entry().map(|(name, _)| name);
        #[cfg(not(unix))]
        return std::env::var("USERNAME").ok();
    }

    /// The user's home directory from the password database (`HOME`, which libpq reads first, is
    /// looked at by the caller).
    pub(super) fn home_dir() -> Option<PathBuf> {
        passwd_entry()
            .map(|(_, dir)| dir)
            .filter(|d| !d.as_os_str().is_empty())
    }
}
