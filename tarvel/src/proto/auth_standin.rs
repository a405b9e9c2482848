//! A stand-in for the authenticator of `auth.rs` while it is written: trust and cleartext only.

use crate::config::{AuthMethod, ChannelBinding, Password, RequireAuth};

#[derive(Debug)]
pub struct AuthError(String);

impl std::fmt::Display for AuthError {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.write_str(&self.0)
    }
}

impl std::error::Error for AuthError {}

pub enum AuthRequest<'a> {
    Ok,
    Cleartext,
    Other(&'a [u8]),
}

impl AuthRequest<'_> {
    pub fn parse(body: &[u8]) -> Result<AuthRequest<'_>, AuthError> {
        match body.get(..4) {
            Some([0, 0, 0, 0]) if body.len() == 4 => Ok(AuthRequest::Ok),
            Some([0, 0, 0, 3]) if body.len() == 4 => Ok(AuthRequest::Cleartext),
            Some(_) => Ok(AuthRequest::Other(body)),
            None => Err(AuthError("a truncated authentication request".into())),
        }
    }
}

pub struct Authenticator {
    password: Option<Password>,
    require_auth: RequireAuth,
    used: Option<AuthMethod>,
}

impl Authenticator {
    pub fn new(
        _user: &str,
        password: Option<Password>,
        require_auth: RequireAuth,
        _channel_binding: ChannelBinding,
        _tls_end_point: Option<Vec<u8>>,
    ) -> Authenticator {
        Authenticator { password, require_auth, used: None }
    }

    pub fn step(&mut self, request: AuthRequest<'_>) -> Result<Option<Vec<u8>>, AuthError> {
        match request {
            AuthRequest::Ok => {
                let method = self.used.unwrap_or(AuthMethod::None);
                if !self.require_auth.allows(method) {
                    return Err(AuthError(format!("the server did not use a method require_auth allows ({method:?})")));
                }
                Ok(None)
            }
            AuthRequest::Cleartext => {
                if !self.require_auth.allows(AuthMethod::Password) {
                    return Err(AuthError("require_auth refuses the password method".into()));
                }
                self.used = Some(AuthMethod::Password);
                let password = self.password.as_ref().ok_or_else(|| AuthError("the server asks for a password, and none was given".into()))?;
                let mut body = password.as_bytes().to_vec();
                body.push(0);
                Ok(Some(body))
            }
            AuthRequest::Other(_) => Err(AuthError("this authentication method is not supported yet".into())),
        }
    }
}
