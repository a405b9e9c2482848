//! A stand-in for the settings of `config.rs` while they are written: `key=value` strings
//! and the `PG*` variables for host, port, user, dbname, password and application_name.

use std::net::IpAddr;
use std::path::PathBuf;
use std::time::Duration;

use crate::config::{ChannelBinding, Password, RequireAuth};

#[derive(Debug)]
pub struct ConfigError(pub String);

impl std::fmt::Display for ConfigError {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.write_str(&self.0)
    }
}

#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum SslMode {
    Disable,
    Prefer,
}

#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum TargetSessionAttrs {
    Any,
    ReadWrite,
}

#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum ProtocolVersion {
    V3_0,
    V3_2,
}

#[derive(Debug, Clone)]
pub enum TargetHost {
    Tcp { host: String, addr: Option<IpAddr> },
    Unix { dir: PathBuf },
}

#[derive(Debug, Clone)]
pub struct Target {
    pub host: TargetHost,
    pub port: u16,
}

impl Target {
    pub fn socket_path(&self) -> Option<PathBuf> {
        match &self.host {
            TargetHost::Unix { dir } => Some(dir.join(format!(".s.PGSQL.{}", self.port))),
            TargetHost::Tcp { .. } => None,
        }
    }
}

#[derive(Debug, Clone, Default)]
pub struct Config {
    pairs: Vec<(String, String)>,
    require_auth: RequireAuth,
}

impl Config {
    pub fn parse(s: &str) -> Result<Config, ConfigError> {
        let mut pairs = Vec::new();
        for item in s.split_whitespace() {
            let (k, v) = item
                .split_once('=')
                .ok_or_else(|| ConfigError(format!("`{item}` is not key=value")))?;
            pairs.push((k.to_string(), v.to_string()));
        }
        for (key, var) in [
            ("host", "PGHOST"),
            ("port", "PGPORT"),
            ("user", "PGUSER"),
            ("dbname", "PGDATABASE"),
            ("password", "PGPASSWORD"),
            ("target_session_attrs", "PGTARGETSESSIONATTRS"),
        ] {
            if !pairs.iter().any(|(k, _)| k == key) {
                if let Ok(v) = std::env::var(var) {
                    pairs.push((key.to_string(), v));
                }
            }
        }
        Ok(Config { pairs, require_auth: RequireAuth::default() })
    }

    fn get(&self, key: &str) -> Option<&str> {
        self.pairs.iter().rev().find(|(k, _)| k == key).map(|(_, v)| v.as_str())
    }

    pub fn targets(&self) -> Vec<Target> {
        let port = self.get("port").and_then(|p| p.parse().ok()).unwrap_or(5432);
        self.get("host")
            .unwrap_or("/var/run/postgresql")
            .split(',')
            .map(|h| Target {
                host: if h.starts_with('/') {
                    TargetHost::Unix { dir: h.into() }
                } else {
                    TargetHost::Tcp { host: h.to_string(), addr: h.parse().ok() }
                },
                port,
            })
            .collect()
    }

    pub fn user(&self) -> &str {
        self.get("user").unwrap_or("postgres")
    }

    pub fn dbname(&self) -> &str {
        self.get("dbname").unwrap_or_else(|| self.user())
    }

    pub fn password(&self, _target: &Target) -> Option<Password> {
        self.get("password").map(Password::new)
    }

    pub fn startup_params(&self) -> Vec<(String, String)> {
        let mut params = vec![
            ("user".to_string(), self.user().to_string()),
            ("database".to_string(), self.dbname().to_string()),
        ];
        if let Some(app) = self.get("application_name") {
            params.push(("application_name".into(), app.into()));
        }
        params
    }

    pub fn connect_timeout(&self) -> Option<Duration> {
        self.get("connect_timeout").and_then(|t| t.parse().ok()).map(Duration::from_secs)
    }

    pub fn sslmode(&self) -> SslMode {
        SslMode::Disable
    }

    pub fn channel_binding(&self) -> ChannelBinding {
        ChannelBinding::Prefer
    }

    pub fn require_auth(&self) -> &RequireAuth {
        &self.require_auth
    }

    pub fn target_session_attrs(&self) -> TargetSessionAttrs {
        match self.get("target_session_attrs") {
            Some("read-write") => TargetSessionAttrs::ReadWrite,
            _ => TargetSessionAttrs::Any,
        }
    }

    pub fn max_protocol_version(&self) -> ProtocolVersion {
        match self.get("max_protocol_version") {
            Some("3.2") => ProtocolVersion::V3_2,
            _ => ProtocolVersion::V3_0,
        }
    }
}
