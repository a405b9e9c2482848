//! Connection settings, with libpq's meanings.

use std::fmt;

/// A password: its bytes never appear in `Debug` output.
#[derive(Clone, PartialEq, Eq)]
pub struct Password(Vec<u8>);

impl Password {
    /// Wraps a password's bytes.
    pub fn new(bytes: impl Into<Vec<u8>>) -> Password {
        Password(bytes.into())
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

/// The methods `require_auth` lets the server use.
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
