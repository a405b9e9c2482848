//! The authentication exchange: cleartext, md5 and SCRAM-SHA-256(-PLUS).
//!
//! Sans-IO: the caller reads each `AuthenticationRequest` (`'R'`) message, parses its body with
//! [`AuthRequest::parse`] and hands it to [`Authenticator::step`], which answers with the body of
//! the `'p'` message to send back, if any. The caller owns the socket; this module never blocks.
//!
//! What the authenticator enforces on the client side, whatever the server asks:
//! - `require_auth`: a method the user did not allow is refused before any password is sent;
//!   trust (AuthenticationOk without a challenge) counts as the method `none`.
//! - `channel_binding=require`: every method but SCRAM-SHA-256-PLUS is refused, trust included.
//! - SCRAM is mutual: the server's nonce must extend the client's, the server's final signature
//!   is verified, and an AuthenticationOk before that verification is refused (a server that
//!   skips it has not proven it knows the password).
//!
//! ```
//! use tarvel::config::{ChannelBinding, Password, RequireAuth};
//! use tarvel::proto::auth::{AuthRequest, Authenticator};
//!
//! let mut auth = Authenticator::new(
//!     "alice",
//!     Some(Password::new("secret")),
//!     RequireAuth::default(),
//!     ChannelBinding::Prefer,
//!     None,
//! );
//! // The body of an AuthenticationMD5Password message: code 5 and a 4-byte salt.
//! let body = [0, 0, 0, 5, 1, 2, 3, 4];
//! let answer = auth.step(AuthRequest::parse(&body)?)?.expect("md5 answers with a password");
//! assert!(answer.starts_with(b"md5"));
//! // AuthenticationOk ends the exchange.
//! assert_eq!(auth.step(AuthRequest::parse(&[0, 0, 0, 0])?)?, None);
//! # Ok::<(), tarvel::proto::auth::AuthError>(())
//! ```

use std::fmt;

use base64::engine::general_purpose::STANDARD as BASE64;
use base64::Engine as _;
use hmac::{Hmac, KeyInit, Mac};
use md5::Md5;
use sha2::{Digest, Sha256};
use zeroize::Zeroizing;

use crate::config::{AuthMethod, ChannelBinding, Password, RequireAuth};

type HmacSha256 = Hmac<Sha256>;

/// The highest SCRAM iteration count the client accepts.
///
/// PBKDF2 runs the count of HMAC-SHA-256 rounds on the client, so the count is how long a server
/// (or whoever answers in its place) can make the client compute before the server has proven
/// anything. PostgreSQL's default (`scram_iterations`) is 4096 and common hardening advice for
/// PBKDF2-HMAC-SHA-256 is around 600,000; 10,000,000 leaves a wide margin above both while
/// bounding the work to a couple of seconds of one core (0.15 us a round in a release build on
/// the development machine: 1.5 s; a debug build of the hash is about 80 times slower).
pub const MAX_SCRAM_ITERATIONS: u32 = 10_000_000;

/// The mechanism names of SASL.
const SCRAM_SHA_256: &str = "SCRAM-SHA-256";
const SCRAM_SHA_256_PLUS: &str = "SCRAM-SHA-256-PLUS";

/// Random bytes in the client nonce (as libpq: 18 bytes, 24 base64 characters).
const CLIENT_NONCE_BYTES: usize = 18;

/// Every method `require_auth` can name, for turning a [`RequireAuth`] into a plain list.
const ALL_METHODS: [AuthMethod; 6] = [
    AuthMethod::None,
    AuthMethod::Password,
    AuthMethod::Md5,
    AuthMethod::Gss,
    AuthMethod::Sspi,
    AuthMethod::ScramSha256,
];

/// The body of an `AuthenticationRequest` (`'R'`) message from the server.
///
/// ```
/// use tarvel::proto::auth::AuthRequest;
///
/// let body = b"\0\0\0\x0aSCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0";
/// assert_eq!(
///     AuthRequest::parse(body)?,
///     AuthRequest::Sasl { mechanisms: vec!["SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"] },
/// );
/// # Ok::<(), tarvel::proto::auth::AuthError>(())
/// ```
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum AuthRequest<'a> {
    /// Code 0: authentication succeeded (or was not needed).
    Ok,
    /// Code 3: send the password in clear text.
    CleartextPassword,
    /// Code 5: send the md5 hash of the password, salted.
    Md5Password {
        /// The salt to hash with.
        salt: [u8; 4],
    },
    /// Code 10: start a SASL exchange with one of these mechanisms.
    Sasl {
        /// The mechanisms the server offers, in its order.
        mechanisms: Vec<&'a str>,
    },
    /// Code 11: SASL data from the server (SCRAM's server-first-message).
    SaslContinue(&'a [u8]),
    /// Code 12: the server's last SASL data (SCRAM's server-final-message).
    SaslFinal(&'a [u8]),
    /// Any other code: Kerberos V5 (2), SCM credentials (6), GSSAPI (7, 8), SSPI (9), or unknown.
    Unsupported(u32),
}

impl<'a> AuthRequest<'a> {
    /// Parses the body of an `'R'` message (what follows its type byte and length).
    ///
    /// Total: any bytes give a request or an error, never a panic. Requests with a fixed shape
    /// must have exactly that many bytes; trailing bytes are an error.
    pub fn parse(body: &'a [u8]) -> Result<AuthRequest<'a>, AuthError> {
        let (code, rest) = match body {
            [a, b, c, d, rest @ ..] => (u32::from_be_bytes([*a, *b, *c, *d]), rest),
            _ => return Err(AuthError::MalformedRequest("shorter than its 4-byte code")),
        };
        let no_payload = |request| {
            if rest.is_empty() {
                Ok(request)
            } else {
                Err(AuthError::MalformedRequest(
                    "bytes after a request that carries none",
                ))
            }
        };
        match code {
            0 => no_payload(AuthRequest::Ok),
            3 => no_payload(AuthRequest::CleartextPassword),
            5 => match rest {
                [a, b, c, d] => Ok(AuthRequest::Md5Password {
                    salt: [*a, *b, *c, *d],
                }),
                _ => Err(AuthError::MalformedRequest(
                    "an md5 salt that is not 4 bytes",
                )),
            },
            10 => parse_mechanisms(rest).map(|mechanisms| AuthRequest::Sasl { mechanisms }),
            11 => Ok(AuthRequest::SaslContinue(rest)),
            12 => Ok(AuthRequest::SaslFinal(rest)),
            other => Ok(AuthRequest::Unsupported(other)),
        }
    }

    /// What the request is, for messages.
    fn name(&self) -> &'static str {
        match self {
            AuthRequest::Ok => "AuthenticationOk",
            AuthRequest::CleartextPassword => "AuthenticationCleartextPassword",
            AuthRequest::Md5Password { .. } => "AuthenticationMD5Password",
            AuthRequest::Sasl { .. } => "AuthenticationSASL",
            AuthRequest::SaslContinue(_) => "AuthenticationSASLContinue",
            AuthRequest::SaslFinal(_) => "AuthenticationSASLFinal",
            AuthRequest::Unsupported(_) => "an unsupported authentication request",
        }
    }
}

/// The mechanism list of AuthenticationSASL: NUL-terminated names, closed by an empty one.
fn parse_mechanisms(mut rest: &[u8]) -> Result<Vec<&str>, AuthError> {
    let mut mechanisms = Vec::new();
    loop {
        let Some(end) = rest.iter().position(|&b| b == 0) else {
            return Err(AuthError::MalformedRequest(
                "a SASL mechanism list without its terminator",
            ));
        };
        let name = &rest[..end];
        rest = &rest[end + 1..];
        if name.is_empty() {
            break;
        }
        let name = std::str::from_utf8(name)
            .map_err(|_| AuthError::MalformedRequest("a SASL mechanism name that is not UTF-8"))?;
        mechanisms.push(name);
    }
    if !rest.is_empty() {
        return Err(AuthError::MalformedRequest(
            "bytes after the SASL mechanism list",
        ));
    }
    if mechanisms.is_empty() {
        return Err(AuthError::MalformedRequest("an empty SASL mechanism list"));
    }
    Ok(mechanisms)
}

/// Why authentication failed on the client side.
///
/// No variant carries a password or key material; text that came from the server is shown
/// escaped and shortened.
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum AuthError {
    /// An `'R'` message body that is not a well-formed authentication request.
    MalformedRequest(&'static str),
    /// A request that does not fit the exchange so far (e.g. AuthenticationSASLFinal first).
    UnexpectedRequest {
        /// The request the server sent.
        request: &'static str,
        /// Where the exchange stood.
        state: &'static str,
    },
    /// The server asked for a method `require_auth` does not allow
    /// ([`AuthMethod::None`]: it asked for no authentication at all).
    MethodNotAllowed(AuthMethod),
    /// `channel_binding=require`, and the exchange would not be SCRAM-SHA-256-PLUS.
    ChannelBindingRequired(&'static str),
    /// The server asked for a password and none (or an empty one) was given.
    PasswordMissing(AuthMethod),
    /// A cleartext password cannot carry a NUL byte (the message ends at the first one).
    PasswordContainsNul,
    /// The server asked for a method this client does not implement.
    UnsupportedMethod(u32),
    /// The server offers no SASL mechanism this client implements; the offered names.
    NoCommonMechanism(Vec<String>),
    /// AuthenticationOk came before the server proved, with its final SCRAM signature, that it
    /// knows the password.
    ScramIncomplete,
    /// A SCRAM message from the server that is not well-formed.
    MalformedScram(&'static str),
    /// The server's nonce does not begin with the client's and add to it.
    NonceNotExtended,
    /// The SCRAM iteration count is 0 or above [`MAX_SCRAM_ITERATIONS`]; its digits.
    IterationCount(String),
    /// The server ended the SCRAM exchange with an error (`e=`); its text, escaped.
    ScramServerError(String),
    /// The server's final SCRAM signature is wrong: it does not know the password (or it is
    /// not the server it claims to be).
    BadServerSignature,
    /// The system's random number generator failed.
    Random,
}

impl fmt::Display for AuthError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            AuthError::MalformedRequest(what) => {
                write!(f, "malformed authentication request from the server: {what}")
            }
            AuthError::UnexpectedRequest { request, state } => {
                write!(f, "the server sent {request} {state}")
            }
            AuthError::MethodNotAllowed(AuthMethod::None) => f.write_str(
                "the server did not ask for authentication (trust), which require_auth does not allow",
            ),
            AuthError::MethodNotAllowed(method) => write!(
                f,
                "the server asked for {} authentication, which require_auth does not allow",
                method.name()
            ),
            AuthError::ChannelBindingRequired(why) => {
                write!(f, "channel_binding=require, but {why}")
            }
            AuthError::PasswordMissing(method) => write!(
                f,
                "the server asked for a password ({} authentication), but none was supplied",
                method.name()
            ),
            AuthError::PasswordContainsNul => {
                f.write_str("the password contains a NUL byte, which cleartext authentication cannot send")
            }
            AuthError::UnsupportedMethod(code) => match unsupported_name(*code) {
                Some(name) => write!(
                    f,
                    "the server asked for {name} authentication (code {code}), which tarvel does not support"
                ),
                None => write!(f, "the server asked for an unknown authentication method (code {code})"),
            },
            AuthError::NoCommonMechanism(offered) => write!(
                f,
                "the server offers no SASL mechanism tarvel supports (offered: {})",
                offered.join(", ")
            ),
            AuthError::ScramIncomplete => f.write_str(
                "the server reported success before completing the SCRAM exchange (it did not prove it knows the password)",
            ),
            AuthError::MalformedScram(what) => {
                write!(f, "malformed SCRAM message from the server: {what}")
            }
            AuthError::NonceNotExtended => {
                f.write_str("the server's SCRAM nonce does not extend the client's")
            }
            AuthError::IterationCount(count) => write!(
                f,
                "the server's SCRAM iteration count {count} is outside 1..={MAX_SCRAM_ITERATIONS}"
            ),
            AuthError::ScramServerError(text) => {
                write!(f, "the server ended the SCRAM exchange with an error: {text}")
            }
            AuthError::BadServerSignature => f.write_str(
                "the server's SCRAM signature is wrong: it does not know the password (is it the server you meant?)",
            ),
            AuthError::Random => {
                f.write_str("the system's random number generator failed to make a SCRAM nonce")
            }
        }
    }
}

impl std::error::Error for AuthError {}

/// The names of the request codes this client knows but does not implement.
fn unsupported_name(code: u32) -> Option<&'static str> {
    match code {
        2 => Some("Kerberos V5"),
        6 => Some("SCM credential"),
        7 | 8 => Some("GSSAPI"),
        9 => Some("SSPI"),
        _ => None,
    }
}

/// The method `require_auth` names for an unsupported request code, if it names one.
fn unsupported_method(code: u32) -> Option<AuthMethod> {
    match code {
        7 | 8 => Some(AuthMethod::Gss),
        9 => Some(AuthMethod::Sspi),
        _ => None,
    }
}

/// Server text for a message: printable ASCII kept, the rest escaped, at most 200 characters.
fn server_text(bytes: &[u8]) -> String {
    const LIMIT: usize = 200;
    let mut text: String = bytes
        .iter()
        .take(LIMIT)
        .flat_map(|&b| std::ascii::escape_default(b))
        .map(char::from)
        .collect();
    if bytes.len() > LIMIT {
        text.push_str("...");
    }
    text
}

/// The client side of the authentication exchange, one request at a time.
///
/// Build it with the connection's settings, then pass it each authentication request the
/// server sends, in order, until [`step`](Authenticator::step) has accepted AuthenticationOk.
/// After an error the exchange is over: every later step fails.
pub struct Authenticator {
    user: String,
    password: Option<Password>,
    allowed: Vec<AuthMethod>,
    channel_binding: ChannelBinding,
    tls_end_point: Option<Vec<u8>>,
    /// The name sent in SCRAM's `n=`: empty, as libpq sends it (the server takes the startup
    /// packet's user and ignores this one, and an empty name needs no SASLprep or escaping).
    scram_name: String,
    /// A fixed client nonce for known-answer tests; `None`: a fresh random one.
    fixed_nonce: Option<String>,
    state: State,
}

enum State {
    /// No request seen yet.
    Start,
    /// A cleartext or md5 password was sent; AuthenticationOk (or an error) comes next.
    PasswordSent,
    /// SCRAM's client-first-message was sent.
    ScramFirstSent(ScramFirst),
    /// SCRAM's client-final-message was sent.
    ScramFinalSent(ScramFinal),
    /// The server's final signature was verified; AuthenticationOk comes next.
    ScramVerified,
    /// AuthenticationOk was accepted.
    Done,
    /// An error ended the exchange.
    Failed,
}

impl State {
    fn describe(&self) -> &'static str {
        match self {
            State::Start => "as its first authentication request",
            State::PasswordSent => "after the client sent its password",
            State::ScramFirstSent(_) => "after the client's first SCRAM message",
            State::ScramFinalSent(_) => "after the client's final SCRAM message",
            State::ScramVerified => "after the SCRAM exchange completed",
            State::Done => "after authentication completed",
            State::Failed => "after authentication failed",
        }
    }
}

/// What the client keeps between its first SCRAM message and the server's answer.
struct ScramFirst {
    /// The SASLprep'd password (or its raw bytes).
    password: Zeroizing<Vec<u8>>,
    client_nonce: String,
    client_first_bare: String,
    /// The GS2 header followed by the channel binding data: what `c=` carries, in base64.
    cbind_input: Vec<u8>,
}

/// What the client keeps to check the server's final signature.
struct ScramFinal {
    server_key: Zeroizing<[u8; 32]>,
    auth_message: Vec<u8>,
}

impl fmt::Debug for Authenticator {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let state = match self.state {
            State::Start => "start",
            State::PasswordSent => "password sent",
            State::ScramFirstSent(_) => "SCRAM first message sent",
            State::ScramFinalSent(_) => "SCRAM final message sent",
            State::ScramVerified => "SCRAM verified",
            State::Done => "done",
            State::Failed => "failed",
        };
        f.debug_struct("Authenticator")
            .field("user", &self.user)
            .field("password", &self.password)
            .field("allowed", &self.allowed)
            .field("channel_binding", &self.channel_binding)
            .field("tls", &self.tls_end_point.is_some())
            .field("state", &state)
            .finish()
    }
}

impl Authenticator {
    /// An authenticator for `user` with the connection's settings.
    ///
    /// `tls_end_point` is `Some(hash of the server's certificate)` when the connection is on
    /// TLS: the `tls-server-end-point` channel binding data, hashed with the certificate
    /// signature's hash algorithm (SHA-256 when that is MD5 or SHA-1). `None` means no TLS.
    pub fn new(
        user: &str,
        password: Option<Password>,
        require_auth: RequireAuth,
        channel_binding: ChannelBinding,
        tls_end_point: Option<Vec<u8>>,
    ) -> Authenticator {
        let allowed = ALL_METHODS
            .into_iter()
            .filter(|&method| require_auth.allows(method))
            .collect();
        Authenticator {
            user: user.to_owned(),
            password,
            allowed,
            channel_binding,
            tls_end_point,
            scram_name: String::new(),
            fixed_nonce: None,
            state: State::Start,
        }
    }

    /// The same authenticator with a fixed SCRAM name and client nonce, for known answers.
    #[cfg(test)]
    fn with_scram_nonce(mut self, scram_name: &str, nonce: &str) -> Authenticator {
        self.scram_name = scram_name.to_owned();
        self.fixed_nonce = Some(nonce.to_owned());
        self
    }

    /// Whether AuthenticationOk has been accepted: the connection is authenticated.
    pub fn is_done(&self) -> bool {
        matches!(self.state, State::Done)
    }

    /// Answers one authentication request.
    ///
    /// `Some(body)`: send a `'p'` message with this body (a PasswordMessage, SASLInitialResponse
    /// or SASLResponse body, fully formed); it may hold the password in clear text, so it is
    /// for the socket only, never for a log. `None`: nothing to send; after AuthenticationOk,
    /// authentication is complete. An error ends the exchange: close the connection.
    pub fn step(&mut self, req: AuthRequest<'_>) -> Result<Option<Vec<u8>>, AuthError> {
        let state = std::mem::replace(&mut self.state, State::Failed);
        let (next, answer) = self.advance(state, req)?;
        self.state = next;
        Ok(answer)
    }

    fn advance(
        &mut self,
        state: State,
        req: AuthRequest<'_>,
    ) -> Result<(State, Option<Vec<u8>>), AuthError> {
        match (state, req) {
            (State::Start, AuthRequest::Ok) => {
                self.check_allowed(AuthMethod::None)?;
                self.check_not_bound_required("the server did not ask for authentication")?;
                Ok((State::Done, None))
            }
            (State::PasswordSent | State::ScramVerified, AuthRequest::Ok) => {
                Ok((State::Done, None))
            }
            (State::ScramFirstSent(_) | State::ScramFinalSent(_), AuthRequest::Ok) => {
                Err(AuthError::ScramIncomplete)
            }
            (State::Start, AuthRequest::CleartextPassword) => {
                let password = self.password_for(AuthMethod::Password)?;
                if password.as_bytes().contains(&0) {
                    return Err(AuthError::PasswordContainsNul);
                }
                let mut body = Vec::with_capacity(password.as_bytes().len() + 1);
                body.extend_from_slice(password.as_bytes());
                body.push(0);
                Ok((State::PasswordSent, Some(body)))
            }
            (State::Start, AuthRequest::Md5Password { salt }) => {
                let password = self.password_for(AuthMethod::Md5)?;
                let mut body = md5_response(password.as_bytes(), self.user.as_bytes(), salt);
                body.push(0);
                Ok((State::PasswordSent, Some(body)))
            }
            (State::Start, AuthRequest::Sasl { mechanisms }) => self
                .scram_first(&mechanisms)
                .map(|(first, body)| (State::ScramFirstSent(first), Some(body))),
            (State::ScramFirstSent(first), AuthRequest::SaslContinue(data)) => {
                let (last, body) = scram_final(first, data)?;
                Ok((State::ScramFinalSent(last), Some(body)))
            }
            (State::ScramFinalSent(last), AuthRequest::SaslFinal(data)) => {
                verify_server_final(&last, data)?;
                Ok((State::ScramVerified, None))
            }
            (State::Start, AuthRequest::Unsupported(code)) => {
                if let Some(method) = unsupported_method(code) {
                    self.check_allowed(method)?;
                }
                Err(AuthError::UnsupportedMethod(code))
            }
            (state, req) => Err(AuthError::UnexpectedRequest {
                request: req.name(),
                state: state.describe(),
            }),
        }
    }

    fn check_allowed(&self, method: AuthMethod) -> Result<(), AuthError> {
        if self.allowed.contains(&method) {
            Ok(())
        } else {
            Err(AuthError::MethodNotAllowed(method))
        }
    }

    fn check_not_bound_required(&self, why: &'static str) -> Result<(), AuthError> {
        if self.channel_binding == ChannelBinding::Require {
            Err(AuthError::ChannelBindingRequired(why))
        } else {
            Ok(())
        }
    }

    /// The policy checks of a cleartext or md5 request, then the password.
    fn password_for(&mut self, method: AuthMethod) -> Result<Password, AuthError> {
        self.check_allowed(method)?;
        let why = match method {
            AuthMethod::Md5 => "the server asked for md5 authentication",
            _ => "the server asked for a cleartext password",
        };
        self.check_not_bound_required(why)?;
        take_password(&mut self.password, method)
    }

    /// Picks the mechanism and builds SASLInitialResponse.
    fn scram_first(&mut self, mechanisms: &[&str]) -> Result<(ScramFirst, Vec<u8>), AuthError> {
        self.check_allowed(AuthMethod::ScramSha256)?;
        let offers = |name: &str| mechanisms.contains(&name);
        let binding = match &self.tls_end_point {
            Some(hash) if self.channel_binding != ChannelBinding::Disable => Some(hash.as_slice()),
            _ => None,
        };
        let (mechanism, gs2_header, cbind_data): (&str, &str, &[u8]) = match binding {
            Some(hash) if offers(SCRAM_SHA_256_PLUS) => {
                (SCRAM_SHA_256_PLUS, "p=tls-server-end-point,,", hash)
            }
            _ if self.channel_binding == ChannelBinding::Require => {
                return Err(AuthError::ChannelBindingRequired(if binding.is_none() {
                    "the connection is not on TLS"
                } else {
                    "the server does not offer SCRAM-SHA-256-PLUS"
                }));
            }
            // On TLS, supporting binding while the server offers none: "y" lets a server that
            // does support it detect a downgrade by a man in the middle.
            Some(_) if offers(SCRAM_SHA_256) => (SCRAM_SHA_256, "y,,", &[]),
            None if offers(SCRAM_SHA_256) => (SCRAM_SHA_256, "n,,", &[]),
            _ => {
                return Err(AuthError::NoCommonMechanism(
                    mechanisms
                        .iter()
                        .take(16)
                        .map(|m| server_text(m.as_bytes()))
                        .collect(),
                ))
            }
        };
        let password = take_password(&mut self.password, AuthMethod::ScramSha256)?;
        let client_nonce = match self.fixed_nonce.take() {
            Some(nonce) => nonce,
            None => {
                let mut raw = [0u8; CLIENT_NONCE_BYTES];
                getrandom::fill(&mut raw).map_err(|_| AuthError::Random)?;
                BASE64.encode(raw)
            }
        };
        let client_first_bare = format!("n={},r={}", self.scram_name, client_nonce);
        let mut cbind_input = gs2_header.as_bytes().to_vec();
        cbind_input.extend_from_slice(cbind_data);

        let first_message = format!("{gs2_header}{client_first_bare}");
        let mut body = Vec::with_capacity(mechanism.len() + 5 + first_message.len());
        body.extend_from_slice(mechanism.as_bytes());
        body.push(0);
        // The message is a few dozen bytes: the length always fits.
        body.extend_from_slice(&(first_message.len() as i32).to_be_bytes());
        body.extend_from_slice(first_message.as_bytes());
        let first = ScramFirst {
            password: sasl_prepare(password.as_bytes()),
            client_nonce,
            client_first_bare,
            cbind_input,
        };
        Ok((first, body))
    }
}

/// The password, which leaves the authenticator: it is used once at most.
fn take_password(
    password: &mut Option<Password>,
    method: AuthMethod,
) -> Result<Password, AuthError> {
    match password.take() {
        // libpq treats an empty password as none supplied; the server refuses it anyway.
        Some(password) if !password.as_bytes().is_empty() => Ok(password),
        _ => Err(AuthError::PasswordMissing(method)),
    }
}

/// `"md5" + hex(md5(hex(md5(password + user)) + salt))`.
fn md5_response(password: &[u8], user: &[u8], salt: [u8; 4]) -> Vec<u8> {
    // The inner hash is what the server stores: as good as the password.
    let inner = Zeroizing::new(hex(&Md5::new()
        .chain_update(password)
        .chain_update(user)
        .finalize()));
    let outer = hex(&Md5::new()
        .chain_update(inner.as_bytes())
        .chain_update(salt)
        .finalize());
    format!("md5{outer}").into_bytes()
}

fn hex(bytes: &[u8]) -> String {
    const DIGITS: &[u8; 16] = b"0123456789abcdef";
    bytes
        .iter()
        .flat_map(|&b| [DIGITS[usize::from(b >> 4)], DIGITS[usize::from(b & 15)]])
        .map(char::from)
        .collect()
}

/// The password as SCRAM hashes it: SASLprep'd when it is valid UTF-8 and SASLprep accepts it,
/// else its raw bytes (as libpq and the server, so both sides derive the same key).
fn sasl_prepare(password: &[u8]) -> Zeroizing<Vec<u8>> {
    Zeroizing::new(
        match std::str::from_utf8(password).map(stringprep::saslprep) {
            Ok(Ok(prepared)) if !prepared.is_empty() => prepared.into_owned().into_bytes(),
            _ => password.to_vec(),
        },
    )
}

fn hmac_sha256(key: &[u8], data: &[u8]) -> Result<[u8; 32], AuthError> {
    Ok(mac(key)?.chain_update(data).finalize().into_bytes().into())
}

fn mac(key: &[u8]) -> Result<HmacSha256, AuthError> {
    // HMAC takes keys of any length; the error cannot happen, but stays an error, not a panic.
    HmacSha256::new_from_slice(key).map_err(|_| AuthError::MalformedScram("an unusable HMAC key"))
}

/// The parts of SCRAM's server-first-message.
struct ServerFirst<'a> {
    nonce: &'a str,
    salt: Vec<u8>,
    iterations: u32,
}

/// Parses `r=<nonce>,s=<salt>,i=<count>[,<extensions>]`.
fn parse_server_first(data: &[u8]) -> Result<ServerFirst<'_>, AuthError> {
    let text = std::str::from_utf8(data)
        .map_err(|_| AuthError::MalformedScram("a server-first-message that is not UTF-8"))?;
    if text.starts_with("m=") {
        return Err(AuthError::MalformedScram(
            "a mandatory extension (m=) the client does not know",
        ));
    }
    let mut attributes = text.split(',');
    let nonce = attribute(
        attributes.next(),
        "r=",
        "a server-first-message without its nonce (r=)",
    )?;
    let salt = attribute(
        attributes.next(),
        "s=",
        "a server-first-message without its salt (s=)",
    )?;
    let count = attribute(
        attributes.next(),
        "i=",
        "a server-first-message without its iteration count (i=)",
    )?;
    if nonce.is_empty() || !nonce.bytes().all(|b| (0x21..=0x7e).contains(&b)) {
        return Err(AuthError::MalformedScram(
            "a nonce that is empty or not printable ASCII",
        ));
    }
    let salt = BASE64
        .decode(salt)
        .map_err(|_| AuthError::MalformedScram("a salt that is not base64"))?;
    if salt.is_empty() {
        return Err(AuthError::MalformedScram("an empty salt"));
    }
    if count.is_empty() || !count.bytes().all(|b| b.is_ascii_digit()) {
        return Err(AuthError::MalformedScram(
            "an iteration count that is not a decimal number",
        ));
    }
    let iterations = match count.parse::<u32>() {
        Ok(n) if (1..=MAX_SCRAM_ITERATIONS).contains(&n) => n,
        _ => return Err(AuthError::IterationCount(server_text(count.as_bytes()))),
    };
    Ok(ServerFirst {
        nonce,
        salt,
        iterations,
    })
}

/// The value of an attribute `<prefix><value>`, or the error `missing`.
fn attribute<'a>(
    attribute: Option<&'a str>,
    prefix: &str,
    missing: &'static str,
) -> Result<&'a str, AuthError> {
    attribute
        .and_then(|a| a.strip_prefix(prefix))
        .ok_or(AuthError::MalformedScram(missing))
}

/// Checks the server-first-message and builds the client-final-message (SASLResponse's body).
fn scram_final(first: ScramFirst, data: &[u8]) -> Result<(ScramFinal, Vec<u8>), AuthError> {
    let server = parse_server_first(data)?;
    match server.nonce.strip_prefix(first.client_nonce.as_str()) {
        Some(added) if !added.is_empty() => {}
        _ => return Err(AuthError::NonceNotExtended),
    }
    // The keys derived from the password are wiped when dropped, as the password is.
    let mut salted = Zeroizing::new([0u8; 32]);
    pbkdf2::pbkdf2_hmac::<Sha256>(
        &first.password,
        &server.salt,
        server.iterations,
        &mut *salted,
    );
    let client_key = Zeroizing::new(hmac_sha256(&*salted, b"Client Key")?);
    let stored_key: Zeroizing<[u8; 32]> = Zeroizing::new(Sha256::digest(*client_key).into());
    let server_key = Zeroizing::new(hmac_sha256(&*salted, b"Server Key")?);

    let without_proof = format!("c={},r={}", BASE64.encode(&first.cbind_input), server.nonce);
    let mut auth_message =
        Vec::with_capacity(first.client_first_bare.len() + data.len() + without_proof.len() + 2);
    auth_message.extend_from_slice(first.client_first_bare.as_bytes());
    auth_message.push(b',');
    auth_message.extend_from_slice(data);
    auth_message.push(b',');
    auth_message.extend_from_slice(without_proof.as_bytes());

    let client_signature = hmac_sha256(&*stored_key, &auth_message)?;
    let mut proof = *client_key;
    for (p, s) in proof.iter_mut().zip(client_signature) {
        *p ^= s;
    }
    let body = format!("{without_proof},p={}", BASE64.encode(proof)).into_bytes();
    Ok((
        ScramFinal {
            server_key,
            auth_message,
        },
        body,
    ))
}

/// Checks `v=<signature>[,<extensions>]`, or reports `e=<error>`.
fn verify_server_final(last: &ScramFinal, data: &[u8]) -> Result<(), AuthError> {
    if let Some(error) = data.strip_prefix(b"e=") {
        let end = error.iter().position(|&b| b == b',').unwrap_or(error.len());
        return Err(AuthError::ScramServerError(server_text(&error[..end])));
    }
    let Some(rest) = data.strip_prefix(b"v=") else {
        return Err(AuthError::MalformedScram(
            "a server-final-message without its signature (v=)",
        ));
    };
    let end = rest.iter().position(|&b| b == b',').unwrap_or(rest.len());
    let signature = BASE64
        .decode(&rest[..end])
        .map_err(|_| AuthError::MalformedScram("a server signature that is not base64"))?;
    mac(&*last.server_key)?
        .chain_update(&last.auth_message)
        .verify_slice(&signature)
        .map_err(|_| AuthError::BadServerSignature)
}

#[cfg(test)]
mod tests {
    use super::*;

    /// What a step answers.
    type Answer = Result<Option<Vec<u8>>, AuthError>;
    /// (verifier, password, channel_binding, on TLS, offered, mechanism, GS2 header)
    type ScramCase<'a> = (
        &'a str,
        &'a str,
        ChannelBinding,
        bool,
        &'a [&'a str],
        &'a str,
        &'a str,
    );
    /// (allowed, channel_binding, on TLS, password given, request, outcome)
    type PolicyCase<'a> = (
        &'a [AuthMethod],
        ChannelBinding,
        bool,
        bool,
        &'a [u8],
        Outcome,
    );

    /// An `'R'` message body: the code, then the payload.
    fn body(code: u32, payload: &[u8]) -> Vec<u8> {
        let mut body = code.to_be_bytes().to_vec();
        body.extend_from_slice(payload);
        body
    }

    fn sasl_body(mechanisms: &[&str]) -> Vec<u8> {
        let mut payload = Vec::new();
        for m in mechanisms {
            payload.extend_from_slice(m.as_bytes());
            payload.push(0);
        }
        payload.push(0);
        body(10, &payload)
    }

    fn step(auth: &mut Authenticator, body: &[u8]) -> Result<Option<Vec<u8>>, AuthError> {
        auth.step(AuthRequest::parse(body)?)
    }

    fn authenticator(
        allowed: &[AuthMethod],
        channel_binding: ChannelBinding,
        tls: bool,
        password: Option<&str>,
    ) -> Authenticator {
        Authenticator::new(
            "alice",
            password.map(Password::new),
            RequireAuth::only(allowed),
            channel_binding,
            tls.then(|| vec![0xAB; 32]),
        )
    }

    /// Splits a SASLInitialResponse body into its mechanism and its data.
    fn split_initial(body: &[u8]) -> (String, Vec<u8>) {
        let nul = body.iter().position(|&b| b == 0).unwrap();
        let mechanism = String::from_utf8(body[..nul].to_vec()).unwrap();
        let len = i32::from_be_bytes(body[nul + 1..nul + 5].try_into().unwrap());
        let data = body[nul + 5..].to_vec();
        assert_eq!(len as usize, data.len(), "the initial response's length");
        (mechanism, data)
    }

    /// A SCRAM server made from a verifier as PostgreSQL stores it
    /// (`SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>`): it checks the client's
    /// proof and channel binding and answers the server's signature.
    struct FakeServer {
        salt: String,
        iterations: u32,
        stored_key: Vec<u8>,
        server_key: Vec<u8>,
        /// The tls-server-end-point data the server sees.
        end_point: Vec<u8>,
        gs2_header: String,
        client_first_bare: String,
        server_first: String,
    }

    impl FakeServer {
        fn from_verifier(verifier: &str, end_point: &[u8]) -> FakeServer {
            let rest = verifier.strip_prefix("SCRAM-SHA-256$").unwrap();
            let (iterations, rest) = rest.split_once(':').unwrap();
            let (salt, keys) = rest.split_once('$').unwrap();
            let (stored, server) = keys.split_once(':').unwrap();
            FakeServer {
                salt: salt.to_owned(),
                iterations: iterations.parse().unwrap(),
                stored_key: BASE64.decode(stored).unwrap(),
                server_key: BASE64.decode(server).unwrap(),
                end_point: end_point.to_vec(),
                gs2_header: String::new(),
                client_first_bare: String::new(),
                server_first: String::new(),
            }
        }

        /// Takes the client-first-message; answers the server-first-message.
        fn first(&mut self, data: &[u8]) -> Vec<u8> {
            let text = std::str::from_utf8(data).unwrap();
            let (flag, rest) = text.split_once(',').unwrap();
            let (authzid, bare) = rest.split_once(',').unwrap();
            assert_eq!(authzid, "", "no authorization identity");
            self.gs2_header = format!("{flag},{authzid},");
            self.client_first_bare = bare.to_owned();
            let nonce = bare.split_once(",r=").unwrap().1;
            self.server_first = format!(
                "r={nonce}3rfcNHYJY1ZVvWVs7j,s={},i={}",
                self.salt, self.iterations
            );
            self.server_first.clone().into_bytes()
        }

        /// Takes the client-final-message; answers the server-final-message, or says what is
        /// wrong with the client's.
        fn last(&self, data: &[u8]) -> Result<Vec<u8>, &'static str> {
            let text = std::str::from_utf8(data).unwrap();
            let (without_proof, proof) = text.rsplit_once(",p=").unwrap();
            let mut cbind = self.gs2_header.clone().into_bytes();
            if self.gs2_header.starts_with("p=") {
                cbind.extend_from_slice(&self.end_point);
            }
            let expected_c = format!("c={},", BASE64.encode(&cbind));
            if !without_proof.starts_with(&expected_c) {
                return Err("channel binding");
            }
            let auth_message = format!(
                "{},{},{}",
                self.client_first_bare, self.server_first, without_proof
            );
            let signature = hmac_sha256(&self.stored_key, auth_message.as_bytes()).unwrap();
            let client_key: Vec<u8> = BASE64
                .decode(proof)
                .unwrap()
                .iter()
                .zip(signature)
                .map(|(p, s)| p ^ s)
                .collect();
            if Sha256::digest(&client_key).as_slice() != self.stored_key {
                return Err("proof");
            }
            let v = hmac_sha256(&self.server_key, auth_message.as_bytes()).unwrap();
            Ok(format!("v={}", BASE64.encode(v)).into_bytes())
        }
    }

    /// Runs a whole SCRAM exchange of `auth` against `server`; the mechanism the client chose.
    fn scram_exchange(
        auth: &mut Authenticator,
        server: &mut FakeServer,
        mechanisms: &[&str],
    ) -> Result<String, String> {
        let initial = step(auth, &sasl_body(mechanisms)).map_err(|e| e.to_string())?;
        let (mechanism, data) = split_initial(&initial.unwrap());
        let server_first = server.first(&data);
        let last = step(auth, &body(11, &server_first)).map_err(|e| e.to_string())?;
        let server_final = server.last(&last.unwrap())?;
        assert_eq!(step(auth, &body(12, &server_final)), Ok(None));
        assert!(!auth.is_done(), "done only after AuthenticationOk");
        assert_eq!(step(auth, &body(0, b"")), Ok(None));
        assert!(auth.is_done());
        Ok(mechanism)
    }

    #[test]
    fn parse_accepts_each_request_and_refuses_malformed_bodies() {
        let ok = [
            (body(0, b""), AuthRequest::Ok),
            (body(3, b""), AuthRequest::CleartextPassword),
            (
                body(5, &[9, 8, 7, 6]),
                AuthRequest::Md5Password { salt: [9, 8, 7, 6] },
            ),
            (
                sasl_body(&["SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"]),
                AuthRequest::Sasl {
                    mechanisms: vec!["SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"],
                },
            ),
            (body(11, b"r=abc"), AuthRequest::SaslContinue(b"r=abc")),
            (body(12, b""), AuthRequest::SaslFinal(b"")),
            (body(7, b""), AuthRequest::Unsupported(7)),
            (body(8, b"gss data"), AuthRequest::Unsupported(8)),
            (
                body(0xFFFF_FFFF, b""),
                AuthRequest::Unsupported(0xFFFF_FFFF),
            ),
        ];
        for (bytes, expected) in &ok {
            assert_eq!(
                AuthRequest::parse(bytes).as_ref(),
                Ok(expected),
                "{bytes:?}"
            );
        }
        let malformed: [&[u8]; 11] = [
            b"",
            b"\0\0\0",
            b"\0\0\0\0\0",
            b"\0\0\0\x03x",
            b"\0\0\0\x05\x01\x02\x03",
            b"\0\0\0\x05\x01\x02\x03\x04\x05",
            b"\0\0\0\x0a",
            b"\0\0\0\x0aSCRAM-SHA-256",
            b"\0\0\0\x0aSCRAM-SHA-256\0",
            b"\0\0\0\x0a\0",
            b"\0\0\0\x0a\xff\0\0",
        ];
        for bytes in malformed {
            assert!(
                matches!(
                    AuthRequest::parse(bytes),
                    Err(AuthError::MalformedRequest(_))
                ),
                "{bytes:?}"
            );
        }
        assert!(matches!(
            AuthRequest::parse(b"\0\0\0\x0aSCRAM-SHA-256\0\0extra"),
            Err(AuthError::MalformedRequest(_))
        ));
    }

    #[test]
    fn cleartext_and_md5_answers() {
        let mut auth = authenticator(&ALL_METHODS, ChannelBinding::Prefer, false, Some("pencil"));
        assert_eq!(
            step(&mut auth, &body(3, b"")),
            Ok(Some(b"pencil\0".to_vec()))
        );
        assert_eq!(step(&mut auth, &body(0, b"")), Ok(None));
        assert!(auth.is_done());

        // PostgreSQL stores alice's password "pencil" as md5ee69efad287c7423caf0b3229d71f567
        // (read from pg_authid), md5(password || user); the answer hashes that hex with the salt.
        let mut auth = authenticator(&ALL_METHODS, ChannelBinding::Prefer, false, Some("pencil"));
        let answer = step(&mut auth, &body(5, &[1, 2, 3, 4])).unwrap().unwrap();
        assert_eq!(answer, b"md537cba386e8b90f1e3941a0e792722253\0");
        assert_eq!(
            hex(&Md5::new().chain_update("pencilalice").finalize()),
            "ee69efad287c7423caf0b3229d71f567"
        );
        assert_eq!(step(&mut auth, &body(0, b"")), Ok(None));

        let mut auth = authenticator(&ALL_METHODS, ChannelBinding::Prefer, false, Some("a\0b"));
        assert_eq!(
            step(&mut auth, &body(3, b"")),
            Err(AuthError::PasswordContainsNul)
        );
    }

    /// The example exchange of RFC 7677 (user "user", password "pencil").
    #[test]
    fn scram_sha_256_known_answer() {
        let mut auth = authenticator(&ALL_METHODS, ChannelBinding::Prefer, false, Some("pencil"))
            .with_scram_nonce("user", "rOprNGfwEbeRWgbNEkqO");
        let initial = step(&mut auth, &sasl_body(&["SCRAM-SHA-256"]))
            .unwrap()
            .unwrap();
        assert_eq!(
            split_initial(&initial),
            (
                "SCRAM-SHA-256".to_owned(),
                b"n,,n=user,r=rOprNGfwEbeRWgbNEkqO".to_vec()
            )
        );
        let server_first = b"r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,\
                             s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
        let last = step(&mut auth, &body(11, server_first)).unwrap().unwrap();
        assert_eq!(
            String::from_utf8(last).unwrap(),
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,\
             p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="
        );
        let server_final = b"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
        assert_eq!(step(&mut auth, &body(12, server_final)), Ok(None));
        assert_eq!(step(&mut auth, &body(0, b"")), Ok(None));
        assert!(auth.is_done());
    }

    /// Verifiers PostgreSQL 15 stored for passwords that SASLprep changes ("I\u{AD}X\u{2168}",
    /// the soft hyphen dropped and the Roman numeral nine folded: "IXIX") and refuses (a private-use
    /// character: both sides then hash the raw bytes), against the fake server.
    #[test]
    fn scram_against_postgresql_verifiers_with_each_channel_binding() {
        use ChannelBinding::{Disable, Prefer, Require};
        let bob = "SCRAM-SHA-256$4096:Yq28gR7y1pRlaGCGU/oVDw==$\
                   N8W8l2XfJSC6/EKupHGCCplDq/ZAJ4rxx/JvB+AVzrk=:\
                   qI+cB7pbW1KQ8UU71x8Ecf/O4gyZ8if3ylXfpXftB+Q=";
        let carol = "SCRAM-SHA-256$4096:likajEPHaQTRqXoye8TqsQ==$\
                     SxTE4M2JZLk5nDT9Ze0ybGl5xD7z685c6prlSgtV7/M=:\
                     NDecYGOrOM30yPuKxgMLnPcUwoPYgr18vFtjfeEYUvQ=";
        let both = [SCRAM_SHA_256_PLUS, SCRAM_SHA_256];
        let plain = [SCRAM_SHA_256];
        let bound = "p=tls-server-end-point,,";
        // (verifier, password, channel_binding, on TLS, offered, mechanism, GS2 header)
        #[rustfmt::skip]
        let cases: [ScramCase; 7] = [
            (bob, "I\u{AD}X\u{2168}", Prefer, false, &plain, SCRAM_SHA_256, "n,,"),
            (bob, "IXIX", Prefer, false, &plain, SCRAM_SHA_256, "n,,"),
            (carol, "p\u{E000}w", Prefer, false, &plain, SCRAM_SHA_256, "n,,"),
            (bob, "IXIX", Prefer, true, &both, SCRAM_SHA_256_PLUS, bound),
            (bob, "IXIX", Require, true, &both, SCRAM_SHA_256_PLUS, bound),
            (bob, "IXIX", Prefer, true, &plain, SCRAM_SHA_256, "y,,"),
            (bob, "IXIX", Disable, true, &both, SCRAM_SHA_256, "n,,"),
        ];
        for (verifier, password, channel_binding, tls, offered, mechanism, gs2) in cases {
            let mut auth = authenticator(&ALL_METHODS, channel_binding, tls, Some(password));
            let mut server = FakeServer::from_verifier(verifier, &[0xAB; 32]);
            let what = format!("{password:?} {channel_binding:?} tls={tls} {offered:?}");
            assert_eq!(
                scram_exchange(&mut auth, &mut server, offered).as_deref(),
                Ok(mechanism),
                "{what}"
            );
            assert_eq!(server.gs2_header, gs2, "{what}");
        }

        // A wrong password: the server refuses the proof; a server bound to another
        // certificate (a man in the middle) refuses the binding.
        let mut auth = authenticator(&ALL_METHODS, ChannelBinding::Prefer, false, Some("IXI"));
        let mut server = FakeServer::from_verifier(bob, &[]);
        assert_eq!(
            scram_exchange(&mut auth, &mut server, &plain),
            Err("proof".to_owned())
        );
        let mut auth = authenticator(&ALL_METHODS, ChannelBinding::Prefer, true, Some("IXIX"));
        let mut server = FakeServer::from_verifier(bob, &[0xCD; 32]);
        assert_eq!(
            scram_exchange(&mut auth, &mut server, &both),
            Err("channel binding".to_owned())
        );
    }

    #[test]
    fn saslprep_maps_and_falls_back_to_raw_bytes() {
        let cases: [(&[u8], &[u8]); 6] = [
            ("I\u{AD}X".as_bytes(), b"IX"),
            ("\u{2168}".as_bytes(), b"IX"),
            ("a\u{A0}b".as_bytes(), b"a b"),
            // Prohibited (private use, control character): the raw bytes.
            ("p\u{E000}w".as_bytes(), "p\u{E000}w".as_bytes()),
            (b"tab\there", b"tab\there"),
            // Not UTF-8: the raw bytes.
            (b"\xff\xfe", b"\xff\xfe"),
        ];
        for (password, expected) in cases {
            assert_eq!(sasl_prepare(password).as_slice(), expected, "{password:?}");
        }
    }

    /// What the first step answers: sent a password, started SASL (mechanism, GS2 header),
    /// finished (trust), or an error.
    #[derive(Clone, Debug, PartialEq)]
    enum Outcome {
        SentPassword,
        Sasl(&'static str, &'static str),
        Done,
        Refused(AuthError),
    }

    fn first_outcome(auth: &mut Authenticator, request: &[u8]) -> Outcome {
        match step(auth, request) {
            Ok(None) => Outcome::Done,
            Ok(Some(answer)) if request[3] == 10 => {
                let (mechanism, data) = split_initial(&answer);
                let gs2 = ["n,,", "y,,", "p=tls-server-end-point,,"]
                    .into_iter()
                    .find(|h| data.starts_with(h.as_bytes()))
                    .unwrap();
                let mechanism = [SCRAM_SHA_256, SCRAM_SHA_256_PLUS]
                    .into_iter()
                    .find(|m| *m == mechanism)
                    .unwrap();
                Outcome::Sasl(mechanism, gs2)
            }
            Ok(Some(_)) => Outcome::SentPassword,
            Err(e) => Outcome::Refused(e),
        }
    }

    #[test]
    fn require_auth_and_channel_binding_policy() {
        use AuthMethod::*;
        use ChannelBinding::{Disable, Prefer, Require};
        use Outcome::*;
        let trust = body(0, b"");
        let cleartext = body(3, b"");
        let md5 = body(5, b"salt");
        let scram = sasl_body(&[SCRAM_SHA_256]);
        let both = sasl_body(&[SCRAM_SHA_256_PLUS, SCRAM_SHA_256]);
        let plus_only = sasl_body(&[SCRAM_SHA_256_PLUS]);
        let gss = body(7, b"");
        let sspi = body(9, b"");
        let not_tls = "the connection is not on TLS";
        let no_plus = "the server does not offer SCRAM-SHA-256-PLUS";
        let cbr = |why| Refused(AuthError::ChannelBindingRequired(why));
        let refused = |m| Refused(AuthError::MethodNotAllowed(m));
        let scram_only: &[AuthMethod] = &[ScramSha256];
        let none_only: &[AuthMethod] = &[None];
        let weak: &[AuthMethod] = &[Password, Md5];
        // (allowed, channel_binding, on TLS, password given, request, outcome)
        let all = &ALL_METHODS[..];
        let plain = |gs2| Sasl(SCRAM_SHA_256, gs2);
        let bound = Sasl(SCRAM_SHA_256_PLUS, "p=tls-server-end-point,,");
        let no_common = || {
            Refused(AuthError::NoCommonMechanism(
                vec![SCRAM_SHA_256_PLUS.into()],
            ))
        };
        let missing = |m| Refused(AuthError::PasswordMissing(m));
        // (allowed, channel_binding, on TLS, password given, request, outcome)
        #[rustfmt::skip]
        let cases: Vec<PolicyCase> = vec![
            (all, Prefer, false, true, &trust, Done),
            (all, Prefer, false, true, &cleartext, SentPassword),
            (all, Prefer, false, true, &md5, SentPassword),
            (all, Prefer, false, true, &scram, plain("n,,")),
            (all, Prefer, false, true, &both, plain("n,,")),
            (all, Prefer, true, true, &scram, plain("y,,")),
            (all, Prefer, true, true, &both, bound.clone()),
            (all, Disable, true, true, &both, plain("n,,")),
            (all, Disable, true, true, &plus_only, no_common()),
            (all, Prefer, false, true, &plus_only, no_common()),
            (all, Prefer, false, true, &gss, Refused(AuthError::UnsupportedMethod(7))),
            (all, Prefer, false, true, &sspi, Refused(AuthError::UnsupportedMethod(9))),
            // require_auth=scram-sha-256: everything else refused, before a password is sent.
            (scram_only, Prefer, false, true, &trust, refused(None)),
            (scram_only, Prefer, false, true, &cleartext, refused(Password)),
            (scram_only, Prefer, false, true, &md5, refused(Md5)),
            (scram_only, Prefer, false, false, &md5, refused(Md5)),
            (scram_only, Prefer, false, true, &gss, refused(Gss)),
            (scram_only, Prefer, false, true, &sspi, refused(Sspi)),
            (scram_only, Prefer, true, true, &both, bound.clone()),
            (none_only, Prefer, false, true, &trust, Done),
            (none_only, Prefer, false, true, &scram, refused(ScramSha256)),
            (weak, Prefer, false, true, &scram, refused(ScramSha256)),
            (weak, Prefer, false, true, &trust, refused(None)),
            (weak, Prefer, false, true, &md5, SentPassword),
            // channel_binding=require: only SCRAM-SHA-256-PLUS.
            (all, Require, true, true, &trust, cbr("the server did not ask for authentication")),
            (all, Require, true, true, &cleartext, cbr("the server asked for a cleartext password")),
            (all, Require, true, true, &md5, cbr("the server asked for md5 authentication")),
            (all, Require, true, true, &scram, cbr(no_plus)),
            (all, Require, false, true, &both, cbr(not_tls)),
            (all, Require, true, true, &both, bound.clone()),
            (weak, Require, true, true, &md5, cbr("the server asked for md5 authentication")),
            (weak, Require, true, true, &both, refused(ScramSha256)),
            // A missing password, once the policy allowed the method.
            (all, Prefer, false, false, &cleartext, missing(Password)),
            (all, Prefer, false, false, &md5, missing(Md5)),
            (all, Prefer, false, false, &scram, missing(ScramSha256)),
            (all, Prefer, false, false, &trust, Done),
        ];
        for (allowed, channel_binding, tls, has_password, request, expected) in cases {
            let mut auth =
                authenticator(allowed, channel_binding, tls, has_password.then_some("pw"));
            let what = format!(
                "allowed {allowed:?}, {channel_binding:?}, tls={tls}, password={has_password}, request {request:?}"
            );
            assert_eq!(first_outcome(&mut auth, request), expected, "{what}");
        }
        let mut auth = authenticator(&ALL_METHODS, Prefer, false, Some(""));
        assert_eq!(
            first_outcome(&mut auth, &md5),
            Refused(AuthError::PasswordMissing(Md5))
        );
    }

    /// An authenticator that sent its client-first-message with the nonce "cnonce".
    fn scram_started() -> Authenticator {
        let mut auth = authenticator(&ALL_METHODS, ChannelBinding::Prefer, false, Some("pencil"))
            .with_scram_nonce("", "cnonce");
        step(&mut auth, &sasl_body(&[SCRAM_SHA_256])).unwrap();
        auth
    }

    #[test]
    fn malformed_or_dishonest_server_first_messages() {
        let malformed = |what| Err(AuthError::MalformedScram(what));
        let no_count = "a server-first-message without its iteration count (i=)";
        let not_decimal = "an iteration count that is not a decimal number";
        let count = |digits: &str| Err(AuthError::IterationCount(digits.to_owned()));
        #[rustfmt::skip]
        let cases: Vec<(&[u8], Answer)> = vec![
            (b"", malformed("a server-first-message without its nonce (r=)")),
            (b"\xff", malformed("a server-first-message that is not UTF-8")),
            (b"m=ext,r=cnonceS,s=c2FsdA==,i=1",
                malformed("a mandatory extension (m=) the client does not know")),
            (b"s=c2FsdA==,r=cnonceS,i=1", malformed("a server-first-message without its nonce (r=)")),
            (b"r=cnonceS", malformed("a server-first-message without its salt (s=)")),
            (b"r=cnonceS,s=c2FsdA==", malformed(no_count)),
            (b"r=cnonceS,s=c2FsdA==,j=1", malformed(no_count)),
            (b"r=cnonce\x7fS,s=c2FsdA==,i=1", malformed("a nonce that is empty or not printable ASCII")),
            (b"r=cnonceS,s=c2FsdA=,i=1", malformed("a salt that is not base64")),
            (b"r=cnonceS,s=,i=1", malformed("an empty salt")),
            (b"r=cnonceS,s=c2FsdA==,i=", malformed(not_decimal)),
            (b"r=cnonceS,s=c2FsdA==,i=+1", malformed(not_decimal)),
            (b"r=cnonceS,s=c2FsdA==,i=0", count("0")),
            (b"r=cnonceS,s=c2FsdA==,i=000", count("000")),
            (b"r=cnonceS,s=c2FsdA==,i=10000001", count("10000001")),
            (b"r=cnonceS,s=c2FsdA==,i=4294967296", count("4294967296")),
            (b"r=cnonceS,s=c2FsdA==,i=99999999999999999999999", count("99999999999999999999999")),
            // The server's nonce must begin with the client's and add to it.
            (b"r=cnonce,s=c2FsdA==,i=1", Err(AuthError::NonceNotExtended)),
            (b"r=Xcnonce,s=c2FsdA==,i=1", Err(AuthError::NonceNotExtended)),
            (b"r=cnonc,s=c2FsdA==,i=1", Err(AuthError::NonceNotExtended)),
            (b"r=other,s=c2FsdA==,i=1", Err(AuthError::NonceNotExtended)),
        ];
        for (message, expected) in cases {
            let mut auth = scram_started();
            assert_eq!(step(&mut auth, &body(11, message)), expected, "{message:?}");
            // The exchange is over after an error.
            assert!(matches!(
                step(&mut auth, &body(12, b"v=")),
                Err(AuthError::UnexpectedRequest { .. })
            ));
        }
        // Extensions after the count are allowed and kept in the signed message.
        let mut auth = scram_started();
        assert!(matches!(
            step(&mut auth, &body(11, b"r=cnonceS,s=c2FsdA==,i=1,x=ext")),
            Ok(Some(_))
        ));
    }

    #[test]
    fn malformed_wrong_or_missing_server_final_messages() {
        // The signature the server that knows "pencil" sends for this exchange, and a prefix of
        // the exchange up to the client-final-message.
        let server_first = b"r=cnonceS,s=c2FsdA==,i=1";
        let signature = {
            let mut auth = scram_started();
            let last = step(&mut auth, &body(11, server_first)).unwrap().unwrap();
            let salted = {
                let mut out = [0u8; 32];
                pbkdf2::pbkdf2_hmac::<Sha256>(b"pencil", b"salt", 1, &mut out);
                out
            };
            let server_key = hmac_sha256(&salted, b"Server Key").unwrap();
            let without_proof = std::str::from_utf8(&last)
                .unwrap()
                .rsplit_once(",p=")
                .unwrap()
                .0;
            let auth_message = format!("n=,r=cnonce,r=cnonceS,s=c2FsdA==,i=1,{without_proof}");
            BASE64.encode(hmac_sha256(&server_key, auth_message.as_bytes()).unwrap())
        };
        let good = format!("v={signature}");
        let mut wrong = BASE64.decode(&signature).unwrap();
        wrong[0] ^= 1;
        let wrong = format!("v={}", BASE64.encode(wrong));
        let with_extension = format!("v={signature},x=1");
        let truncated = format!("v={}", &signature[..signature.len() - 4]);
        let no_v = "a server-final-message without its signature (v=)";
        #[rustfmt::skip]
        let cases: Vec<(&[u8], Answer)> = vec![
            (good.as_bytes(), Ok(None)),
            (with_extension.as_bytes(), Ok(None)),
            (wrong.as_bytes(), Err(AuthError::BadServerSignature)),
            (truncated.as_bytes(), Err(AuthError::BadServerSignature)),
            (b"v=", Err(AuthError::BadServerSignature)),
            (b"v=!!!!", Err(AuthError::MalformedScram("a server signature that is not base64"))),
            (b"", Err(AuthError::MalformedScram(no_v))),
            (b"x=1", Err(AuthError::MalformedScram(no_v))),
            (b"e=invalid-proof", Err(AuthError::ScramServerError("invalid-proof".to_owned()))),
            (b"e=bad\x01\xff,x=1", Err(AuthError::ScramServerError("bad\\x01\\xff".to_owned()))),
        ];
        for (message, expected) in cases {
            let mut auth = scram_started();
            step(&mut auth, &body(11, server_first)).unwrap();
            let verified = expected.is_ok();
            assert_eq!(step(&mut auth, &body(12, message)), expected, "{message:?}");
            let after = step(&mut auth, &body(0, b""));
            assert_eq!(
                after.is_ok(),
                verified,
                "{message:?}: AuthenticationOk after it"
            );
        }
    }

    #[test]
    fn requests_out_of_order_are_refused() {
        let scram_incomplete = Err(AuthError::ScramIncomplete);
        // AuthenticationOk while SCRAM is unfinished: the server skipped mutual authentication.
        let mut auth = scram_started();
        assert_eq!(step(&mut auth, &body(0, b"")), scram_incomplete);
        let mut auth = scram_started();
        step(&mut auth, &body(11, b"r=cnonceS,s=c2FsdA==,i=1")).unwrap();
        assert_eq!(step(&mut auth, &body(0, b"")), scram_incomplete);

        let unexpected = |request, state| Err(AuthError::UnexpectedRequest { request, state });
        let fresh = || authenticator(&ALL_METHODS, ChannelBinding::Prefer, false, Some("pw"));
        let mut auth = fresh();
        assert_eq!(
            step(&mut auth, &body(11, b"r=x")),
            unexpected(
                "AuthenticationSASLContinue",
                "as its first authentication request"
            )
        );
        let mut auth = fresh();
        assert_eq!(
            step(&mut auth, &body(12, b"v=x")),
            unexpected(
                "AuthenticationSASLFinal",
                "as its first authentication request"
            )
        );
        // A second challenge after the password was sent: the password is not sent twice.
        let mut auth = fresh();
        step(&mut auth, &body(3, b"")).unwrap();
        assert_eq!(
            step(&mut auth, &body(5, b"salt")),
            unexpected(
                "AuthenticationMD5Password",
                "after the client sent its password"
            )
        );
        let mut auth = scram_started();
        assert_eq!(
            step(&mut auth, &sasl_body(&[SCRAM_SHA_256])),
            unexpected(
                "AuthenticationSASL",
                "after the client's first SCRAM message"
            )
        );
        let mut auth = fresh();
        step(&mut auth, &body(0, b"")).unwrap();
        assert_eq!(
            step(&mut auth, &body(0, b"")),
            unexpected("AuthenticationOk", "after authentication completed")
        );
    }

    #[test]
    fn no_secret_in_debug_or_errors() {
        let password = "hunter2-secret";
        let mut auth = authenticator(&ALL_METHODS, ChannelBinding::Prefer, false, Some(password))
            .with_scram_nonce("", "cnonce");
        let mut shown = vec![format!("{auth:?}")];
        step(&mut auth, &sasl_body(&[SCRAM_SHA_256])).unwrap();
        shown.push(format!("{auth:?}"));
        let bad = step(
            &mut auth,
            &body(11, b"r=cnonceS,s=aHVudGVyMi1zZWNyZXQ=,i=0"),
        );
        shown.push(format!("{bad:?}"));
        shown.push(bad.unwrap_err().to_string());
        for text in &shown {
            assert!(!text.contains(password), "{text}");
            assert!(!text.contains("aHVudGVy"), "{text}");
        }
        assert!(shown[0].contains("Password(..)"), "{}", shown[0]);
    }

    /// A small deterministic generator (xorshift64*) for the randomized runs.
    struct Rng(u64);

    impl Rng {
        fn next(&mut self) -> u64 {
            self.0 ^= self.0 >> 12;
            self.0 ^= self.0 << 25;
            self.0 ^= self.0 >> 27;
            self.0.wrapping_mul(0x2545_F491_4F6C_DD1D)
        }

        fn below(&mut self, n: usize) -> usize {
            (self.next() % n as u64) as usize
        }

        /// `seed` mutated: bytes flipped, replaced, inserted, removed or the end cut.
        fn mutate(&mut self, seed: &[u8]) -> Vec<u8> {
            const INTERESTING: &[u8] = b",=rsivep0019\0\xff";
            let mut bytes = seed.to_vec();
            for _ in 0..1 + self.below(4) {
                let at = if bytes.is_empty() {
                    0
                } else {
                    self.below(bytes.len())
                };
                match self.below(5) {
                    0 if !bytes.is_empty() => bytes[at] ^= 1 << self.below(8),
                    1 if !bytes.is_empty() => {
                        bytes[at] = INTERESTING[self.below(INTERESTING.len())]
                    }
                    2 => bytes.insert(at, INTERESTING[self.below(INTERESTING.len())]),
                    3 if !bytes.is_empty() => drop(bytes.remove(at)),
                    _ => bytes.truncate(at),
                }
            }
            bytes
        }

        fn bytes(&mut self, max: usize) -> Vec<u8> {
            let len = self.below(max + 1);
            (0..len).map(|_| self.next() as u8).collect()
        }
    }

    /// The iteration count a mutated server-first-message asks for, if it is large: the run
    /// skips those to stay fast in debug builds (the count's bound is tested above).
    fn asks_for_many_iterations(message: &[u8]) -> bool {
        message.windows(2).enumerate().any(|(i, w)| {
            w == b"i="
                && message[i + 2..]
                    .iter()
                    .take_while(|b| b.is_ascii_digit())
                    .count()
                    > 2
        })
    }

    /// Random and mutated server messages, at each point of each exchange: never a panic, and
    /// no error that shows the password.
    #[test]
    fn randomized_server_messages_never_panic() {
        const PASSWORD: &str = "hunter2-secret";
        let mut rng = Rng(0x7461_7276_656c_0009);
        let server_first = b"r=cnonceS,s=c2FsdA==,i=1".to_vec();
        let seeds: Vec<Vec<u8>> = vec![
            body(0, b""),
            body(3, b""),
            body(5, b"salt"),
            sasl_body(&[SCRAM_SHA_256_PLUS, SCRAM_SHA_256]),
            body(11, &server_first),
            body(12, b"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="),
            body(12, b"e=invalid-proof"),
            body(9, b""),
        ];
        for round in 0..20_000 {
            let message = match round % 3 {
                0 => rng.bytes(48),
                _ => {
                    let seed = rng.below(seeds.len());
                    rng.mutate(&seeds[seed])
                }
            };
            let Ok(request) = AuthRequest::parse(&message) else {
                continue;
            };
            if asks_for_many_iterations(&message) {
                continue;
            }
            let tls = rng.below(2) == 0;
            let channel_binding = [
                ChannelBinding::Disable,
                ChannelBinding::Prefer,
                ChannelBinding::Require,
            ][rng.below(3)];
            let mut fresh = authenticator(&ALL_METHODS, channel_binding, tls, Some(PASSWORD))
                .with_scram_nonce("", "cnonce");
            let mut after_password =
                authenticator(&ALL_METHODS, ChannelBinding::Prefer, tls, Some(PASSWORD));
            let _ = step(&mut after_password, &body(3, b""));
            let mut after_first = scram_started();
            let mut after_last = scram_started();
            let _ = step(&mut after_last, &body(11, &server_first));
            for auth in [
                &mut fresh,
                &mut after_password,
                &mut after_first,
                &mut after_last,
            ] {
                for answer in [auth.step(request.clone()), auth.step(AuthRequest::Ok)] {
                    if let Err(e) = answer {
                        let shown = format!("{e} {e:?} {auth:?}");
                        assert!(!shown.contains(PASSWORD), "{shown}");
                    }
                }
            }
        }
    }
}
