//! The connection state machine; see the [`proto`](crate::proto) documentation.

use std::collections::VecDeque;

use bytes::{Bytes, BytesMut};
use tarvel_types::{IsNull, ToSql, Type, WrongType};

use super::auth::{AuthRequest, Authenticator};
use super::backend::{
    self, CopyResponse, DataRow, Decoded, FieldDescription, Message, Notification,
    TransactionStatus,
};
use super::frontend::{self, BindValue, EncodeError};
use crate::config::{ChannelBinding, Password, RequireAuth};
use crate::error::{DbError, Error, ParamError};

/// What the connection needs to start up.
#[derive(Debug, Clone)]
pub struct StartupOptions {
    /// The user name (for the authenticator; the server takes it from `params`).
    pub user: String,
    /// The startup parameters: `user`, `database`, `application_name`, `options`, ...
    pub params: Vec<(String, String)>,
    /// The password, if one is known.
    pub password: Option<Password>,
    /// The authentication methods the client allows.
    pub require_auth: RequireAuth,
    /// The channel binding policy.
    pub channel_binding: ChannelBinding,
    /// The newest protocol minor version to ask for: 0 (3.0) or 2 (3.2).
    pub max_minor: u16,
    /// The oldest protocol minor version accepted when the server negotiates down.
    pub min_minor: u16,
    /// The `tls-server-end-point` channel binding data, on a TLS connection.
    pub tls_end_point: Option<Vec<u8>>,
}

impl StartupOptions {
    /// Options for `user` with the given startup parameters, no password, every method
    /// allowed, channel binding preferred, protocol 3.0.
    pub fn new(user: &str, params: Vec<(String, String)>) -> StartupOptions {
        StartupOptions {
            user: user.to_string(),
            params,
            password: None,
            require_auth: RequireAuth::default(),
            channel_binding: ChannelBinding::default(),
            max_minor: 0,
            min_minor: 0,
            tls_end_point: None,
        }
    }
}

/// The key that cancels the connection's running statement, sent on a new connection.
#[derive(Clone, PartialEq, Eq)]
pub struct CancelKey {
    /// The server process.
    pub process_id: i32,
    /// The secret key.
    pub secret_key: Bytes,
}

impl std::fmt::Debug for CancelKey {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        // The key is a secret: whoever has it can cancel this session's statements.
        f.debug_struct("CancelKey")
            .field("process_id", &self.process_id)
            .finish_non_exhaustive()
    }
}

impl CancelKey {
    /// The CancelRequest message that carries this key.
    pub fn request(&self) -> Vec<u8> {
        let mut out = BytesMut::new();
        frontend::cancel_request(&mut out, self.process_id, &self.secret_key);
        out.to_vec()
    }
}

/// What the server's answer brought, in the order of the requests.
#[derive(Debug)]
#[non_exhaustive]
pub enum Event {
    /// Startup finished: the connection is ready for requests.
    Connected,
    /// A Parse was done.
    ParseComplete,
    /// A Bind was done.
    BindComplete,
    /// A Close was done.
    CloseComplete,
    /// The parameter types of a described statement.
    ParameterDescription(Vec<u32>),
    /// The columns of a described statement or portal, or of a simple query's result.
    RowDescription(Vec<FieldDescription>),
    /// A described statement or portal returns no rows.
    NoData,
    /// A row.
    DataRow(DataRow),
    /// A statement finished, with its command tag.
    CommandComplete(String),
    /// The query was empty.
    EmptyQuery,
    /// An Execute reached its row limit; the portal can go on.
    PortalSuspended,
    /// The server waits for COPY data.
    CopyIn(CopyResponse),
    /// The server sends COPY data.
    CopyOut(CopyResponse),
    /// A piece of COPY data.
    CopyData(Bytes),
    /// The COPY data ended.
    CopyDone,
    /// The server refused a request; the requests up to the next Sync are skipped.
    Error(Box<DbError>),
    /// A Sync (or simple query) was answered; the transaction status it reports.
    ReadyForQuery(TransactionStatus),
    /// A notice, at any time.
    Notice(Box<DbError>),
    /// A notification, at any time.
    Notification(Notification),
    /// A run-time parameter changed, at any time.
    ParameterStatus {
        /// Its name.
        name: String,
        /// Its new value.
        value: String,
    },
}

/// One expected answer.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
enum Expect {
    Parse,
    Bind,
    Close,
    /// ParameterDescription, then RowDescription or NoData.
    DescribeStatement,
    /// RowDescription or NoData.
    DescribeRows,
    /// Rows, then CommandComplete, EmptyQuery, PortalSuspended or a COPY.
    Execute,
    /// COPY data from the server, CopyDone, then CommandComplete.
    CopyOut,
    /// COPY data from the client; then CommandComplete.
    CopyIn,
    /// ReadyForQuery.
    Sync,
    /// Anything a simple query answers, up to ReadyForQuery.
    Simple,
}

#[derive(Debug)]
enum State {
    /// Not started yet.
    New,
    /// Startup sent; authenticating.
    Authenticating,
    /// Authenticated; reading the key and parameters up to the first ReadyForQuery.
    Initializing,
    /// Serving requests.
    Ready,
    /// Closed; why.
    Closed(String),
}

/// What was queued at one moment; see [`Connection::mark`].
#[derive(Clone, Copy, Debug)]
pub struct Mark {
    /// The position in everything ever queued for sending.
    send: u64,
    expect: usize,
}

/// The protocol state of one connection, without I/O; see the [`proto`](crate::proto)
/// documentation.
pub struct Connection {
    state: State,
    recv: BytesMut,
    send: BytesMut,
    expect: VecDeque<Expect>,
    status: TransactionStatus,
    params: Vec<(String, String)>,
    cancel_key: Option<CancelKey>,
    minor: u16,
    options: StartupOptions,
    auth: Option<Authenticator>,
    /// Whether a simple query's COPY FROM STDIN waits for data.
    simple_copy_in: bool,
    /// How many bytes were written (and dropped from `send`) so far.
    sent: u64,
}

impl std::fmt::Debug for Connection {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("Connection")
            .field("state", &self.state)
            .field("status", &self.status)
            .field("pending", &self.expect.len())
            .finish_non_exhaustive()
    }
}

impl Connection {
    /// A connection that has not started.
    pub fn new(options: StartupOptions) -> Connection {
        Connection {
            state: State::New,
            recv: BytesMut::with_capacity(8192),
            send: BytesMut::with_capacity(8192),
            expect: VecDeque::new(),
            status: TransactionStatus::Idle,
            params: Vec::new(),
            cancel_key: None,
            minor: options.max_minor,
            options,
            auth: None,
            simple_copy_in: false,
            sent: 0,
        }
    }

    /// Queues the startup message. Call it once, after any TLS handshake (whose channel
    /// binding data goes in [`set_tls_end_point`](Connection::set_tls_end_point) first).
    pub fn start(&mut self) -> Result<(), Error> {
        if !matches!(self.state, State::New) {
            return Err(Error::protocol("the connection was started twice"));
        }
        frontend::startup(&mut self.send, self.options.max_minor, &self.options.params)
            .map_err(|e| Error::Config(e.to_string()))?;
        self.auth = Some(Authenticator::new(
            &self.options.user,
            self.options.password.take(),
            self.options.require_auth.clone(),
            self.options.channel_binding,
            self.options.tls_end_point.take(),
        ));
        self.state = State::Authenticating;
        Ok(())
    }

    /// Sets the TLS channel binding data, before [`start`](Connection::start).
    pub fn set_tls_end_point(&mut self, data: Option<Vec<u8>>) {
        self.options.tls_end_point = data;
    }

    /// The bytes waiting to be written.
    pub fn send_buf(&self) -> &[u8] {
        &self.send
    }

    /// Drops the first `n` bytes of [`send_buf`](Connection::send_buf), which were written.
    pub fn consume_sent(&mut self, n: usize) {
        let n = n.min(self.send.len());
        self.sent += n as u64;
        let _ = self.send.split_to(n);
        if self.send.is_empty() {
            self.send.clear();
        }
    }

    /// The buffer the front end appends what it reads to.
    pub fn recv_buf(&mut self) -> &mut BytesMut {
        &mut self.recv
    }

    /// How many bytes the message at the front of the receive buffer needs in all, once its
    /// header is there: for a front end that reserves ahead.
    pub fn recv_wanted(&self) -> usize {
        match backend::frame_len(&self.recv) {
            Ok(Some(n)) => n,
            _ => 5,
        }
    }

    /// The transaction status of the last ReadyForQuery.
    pub fn transaction_status(&self) -> TransactionStatus {
        self.status
    }

    /// The key for cancel requests, once the server sent it.
    pub fn cancel_key(&self) -> Option<&CancelKey> {
        self.cancel_key.as_ref()
    }

    /// The protocol minor version in use (0 or 2).
    pub fn protocol_minor(&self) -> u16 {
        self.minor
    }

    /// A run-time parameter's value as the server last reported it.
    pub fn parameter(&self, name: &str) -> Option<&str> {
        self.params
            .iter()
            .find(|(n, _)| n == name)
            .map(|(_, v)| v.as_str())
    }

    /// Whether startup finished and the connection is open.
    pub fn is_ready(&self) -> bool {
        matches!(self.state, State::Ready)
    }

    /// Whether the connection is closed (by the server, an error, or the front end).
    pub fn is_closed(&self) -> bool {
        matches!(self.state, State::Closed(_))
    }

    /// Whether answers are still expected.
    pub fn has_pending(&self) -> bool {
        !self.expect.is_empty()
    }

    /// Closes the connection for `why`: every later request fails with [`Error::Closed`].
    pub fn close(&mut self, why: impl Into<String>) {
        if !self.is_closed() {
            self.state = State::Closed(why.into());
            self.expect.clear();
        }
    }

    /// Why the connection closed, if it did.
    pub fn closed_reason(&self) -> Option<&str> {
        match &self.state {
            State::Closed(why) => Some(why),
            _ => None,
        }
    }

    fn check_open(&self) -> Result<(), Error> {
        match self.state {
            State::Ready => Ok(()),
            State::Closed(_) => Err(Error::Closed),
            _ => Err(Error::protocol("a request before startup finished")),
        }
    }

    fn nul(e: EncodeError) -> Error {
        Error::Request(e.to_string())
    }

    /// A point to [`rollback`](Connection::rollback) to: what is queued now.
    pub fn mark(&self) -> Mark {
        Mark {
            send: self.sent + self.send.len() as u64,
            expect: self.expect.len(),
        }
    }

    /// Drops what was queued since `mark`, so that a request that fails half-built sends
    /// nothing. Whether that was possible: not when some of it was written already (then
    /// nothing is dropped, and the connection must be closed by the caller).
    pub fn rollback(&mut self, mark: Mark) -> bool {
        let Some(keep) = mark.send.checked_sub(self.sent) else {
            return false;
        };
        if keep > self.send.len() as u64 || mark.expect > self.expect.len() {
            return false;
        }
        self.send.truncate(keep as usize);
        self.expect.truncate(mark.expect);
        true
    }

    /// Queues a simple query: its answers up to ReadyForQuery.
    pub fn simple_query(&mut self, sql: &str) -> Result<(), Error> {
        self.check_open()?;
        frontend::query(&mut self.send, sql).map_err(Self::nul)?;
        self.expect.push_back(Expect::Simple);
        Ok(())
    }

    /// Queues a Parse of `sql` as statement `name` ("" for the unnamed one).
    pub fn parse(&mut self, name: &str, sql: &str, param_types: &[u32]) -> Result<(), Error> {
        self.check_open()?;
        frontend::parse(&mut self.send, name, sql, param_types).map_err(Self::nul)?;
        self.expect.push_back(Expect::Parse);
        Ok(())
    }

    /// Queues a Describe of statement `name`: its parameter types, then its columns.
    pub fn describe_statement(&mut self, name: &str) -> Result<(), Error> {
        self.check_open()?;
        frontend::describe(&mut self.send, b'S', name).map_err(Self::nul)?;
        self.expect.push_back(Expect::DescribeStatement);
        Ok(())
    }

    /// Queues a Describe of `portal`: its columns.
    pub fn describe_portal(&mut self, portal: &str) -> Result<(), Error> {
        self.check_open()?;
        frontend::describe(&mut self.send, b'P', portal).map_err(Self::nul)?;
        self.expect.push_back(Expect::DescribeRows);
        Ok(())
    }

    /// Queues a Bind of `statement` into `portal`, every value written through
    /// [`ToSql::to_sql_checked`] against its parameter type, in binary. A value that is
    /// refused queues nothing and is an [`Error::Param`] naming its position, its Rust type
    /// (when the conversion tells it) and the database type.
    pub fn bind(
        &mut self,
        portal: &str,
        statement: &str,
        params: &[&dyn ToSql],
        types: &[Type],
    ) -> Result<(), Error> {
        self.check_open()?;
        if params.len() != types.len() {
            return Err(Error::ParamCount {
                expected: types.len(),
                actual: params.len(),
            });
        }
        if params.len() > usize::from(u16::MAX) {
            return Err(Error::ParamCount {
                expected: usize::from(u16::MAX),
                actual: params.len(),
            });
        }
        let start = self.send.len();
        frontend::bind(&mut self.send, portal, statement, params.len(), |i, out| {
            let before = out.len();
            let written = params[i]
                .to_sql_checked(&types[i], out)
                .map_err(|source| param_error(i, &types[i], source))?;
            if out.len() - before > i32::MAX as usize {
                return Err(param_error(
                    i,
                    &types[i],
                    "the value is longer than the protocol's 2 GiB limit".into(),
                ));
            }
            Ok(match written {
                IsNull::Yes => BindValue::Null,
                IsNull::No => BindValue::Value,
            })
        })
        .inspect_err(|_| self.send.truncate(start))?;
        self.expect.push_back(Expect::Bind);
        Ok(())
    }

    /// Queues an Execute of `portal` returning at most `max_rows` rows (0: all).
    pub fn execute(&mut self, portal: &str, max_rows: u32) -> Result<(), Error> {
        self.check_open()?;
        frontend::execute(&mut self.send, portal, max_rows).map_err(Self::nul)?;
        self.expect.push_back(Expect::Execute);
        Ok(())
    }

    /// Queues a Close of statement `name`.
    pub fn close_statement(&mut self, name: &str) -> Result<(), Error> {
        self.check_open()?;
        frontend::close(&mut self.send, b'S', name).map_err(Self::nul)?;
        self.expect.push_back(Expect::Close);
        Ok(())
    }

    /// Queues a Sync: the end of a request, answered by one ReadyForQuery.
    pub fn sync(&mut self) -> Result<(), Error> {
        self.check_open()?;
        frontend::sync(&mut self.send);
        self.expect.push_back(Expect::Sync);
        Ok(())
    }

    /// Queues a Flush: the server sends what it has without waiting for a Sync.
    pub fn flush(&mut self) -> Result<(), Error> {
        self.check_open()?;
        frontend::flush(&mut self.send);
        Ok(())
    }

    /// Whether the server waits for COPY data from the client.
    pub fn in_copy_in(&self) -> bool {
        self.expect.front() == Some(&Expect::CopyIn)
            || (self.expect.front() == Some(&Expect::Simple) && self.simple_copy_in)
    }

    /// Queues a piece of COPY data; only while the server waits for it.
    pub fn copy_data(&mut self, data: &[u8]) -> Result<(), Error> {
        self.check_copy_in()?;
        frontend::copy_data(&mut self.send, data).map_err(Self::nul)
    }

    /// Queues the end of the COPY data. After an Execute that a Sync followed, a Sync goes
    /// with it: the server drops Syncs during COPY FROM STDIN, so the first one was lost.
    pub fn copy_done(&mut self) -> Result<(), Error> {
        self.check_copy_in()?;
        frontend::copy_done(&mut self.send);
        self.end_copy_in();
        Ok(())
    }

    /// Queues the abort of a COPY, with the reason the server will report back (with a
    /// Sync after an Execute, as [`copy_done`](Connection::copy_done)).
    pub fn copy_fail(&mut self, reason: &str) -> Result<(), Error> {
        self.check_copy_in()?;
        frontend::copy_fail(&mut self.send, reason);
        self.end_copy_in();
        Ok(())
    }

    /// Refuses the COPY FROM STDIN that an Execute started when nobody feeds it (a
    /// statement run as a query, or the last one a pipeline sent so far): queues a CopyFail
    /// with `reason`, which the server answers with its error, the COPY's, and then one Sync
    /// for each Sync queued right behind the Execute. While it waits for COPY data the server
    /// ignores Syncs, so each of those comes again, and their ReadyForQuery come as expected.
    ///
    /// Any other request already sent behind the Execute ends the session: the server takes
    /// a message that is neither COPY data nor a Sync during COPY FROM STDIN as a loss of
    /// protocol synchronisation. A pipeline holds back what follows a COPY FROM STDIN until
    /// it is refused.
    pub fn refuse_copy_in(&mut self, reason: &str) -> Result<(), Error> {
        self.check_open()?;
        if self.expect.front() != Some(&Expect::CopyIn) {
            return Err(Error::protocol(
                "no COPY FROM STDIN of an Execute waits for data",
            ));
        }
        let syncs = self
            .expect
            .iter()
            .skip(1)
            .take_while(|e| **e == Expect::Sync)
            .count();
        frontend::copy_fail(&mut self.send, reason);
        for _ in 0..syncs {
            frontend::sync(&mut self.send);
        }
        self.expect[0] = Expect::Execute;
        Ok(())
    }

    fn check_copy_in(&self) -> Result<(), Error> {
        self.check_open()?;
        if !self.in_copy_in() {
            return Err(Error::protocol(
                "COPY data sent while no COPY FROM STDIN runs",
            ));
        }
        Ok(())
    }

    fn end_copy_in(&mut self) {
        if self.expect.front() == Some(&Expect::CopyIn) {
            // The answer to the data is CommandComplete (or an error), as an Execute's.
            self.expect[0] = Expect::Execute;
            // The server takes no Sync during COPY FROM STDIN: the one sent right after the
            // Execute was dropped by it, and without another the answer would never end.
            // One more goes with the end of the data; the first one's ReadyForQuery is still
            // expected, and comes for this one.
            if self.expect.get(1) == Some(&Expect::Sync) {
                frontend::sync(&mut self.send);
            }
        } else {
            self.simple_copy_in = false;
        }
    }

    /// Queues a Terminate and closes the connection.
    pub fn terminate(&mut self) {
        if !self.is_closed() {
            frontend::terminate(&mut self.send);
            self.close("the client closed the connection");
        }
    }

    /// The next event, `Ok(None)` when more bytes are needed. An error closes the
    /// connection (a protocol violation, an authentication failure, a fatal server error
    /// during startup); after it every call gives [`Error::Closed`].
    pub fn poll(&mut self) -> Result<Option<Event>, Error> {
        // Messages the state machine takes without an event (startup's) are consumed in
        // this loop, never by recursion: a flood of them costs no stack.
        loop {
            if let State::Closed(_) = self.state {
                return Err(Error::Closed);
            }
            let message = match backend::decode(&mut self.recv) {
                Ok(Decoded::NeedMore(_)) => return Ok(None),
                Ok(Decoded::Message(m)) => m,
                Err(e) => return Err(self.violation(e.0)),
            };
            let event = match self.state {
                State::Authenticating => self.on_auth(message),
                State::Initializing => self.on_init(message),
                State::Ready => self.on_ready(message),
                State::New => Err(self.violation("the server spoke before the startup message")),
                State::Closed(_) => Err(Error::Closed),
            };
            match event {
                // Text goes both ways in UTF-8 only: once the session's encoding is another,
                // every string would be garbled, so the connection stops here.
                Ok(Some(Event::ParameterStatus { name, value }))
                    if name == "client_encoding" && !value.eq_ignore_ascii_case("UTF8") =>
                {
                    return Err(self.violation(format!(
                        "the session's client_encoding became {value:?}: this client reads and \
                         writes UTF8 only, so the connection is closed"
                    )));
                }
                Ok(Some(event)) => return Ok(Some(event)),
                Ok(None) => {}
                Err(e) => {
                    if !self.is_closed() && e.is_closed() {
                        self.close(e.to_string());
                    }
                    return Err(e);
                }
            }
        }
    }

    fn violation(&mut self, why: impl Into<String>) -> Error {
        let why = why.into();
        self.close(why.clone());
        Error::Protocol(why)
    }

    fn unexpected(&mut self, message: &Message) -> Error {
        let expected = match self.state {
            State::Ready => match self.expect.front() {
                Some(e) => format!("while waiting for the answer to {e:?}"),
                None => "while no request was pending".to_string(),
            },
            _ => format!("during startup ({:?})", self.state),
        };
        let name = format!("{message:?}");
        let name = name.split(['(', ' ', '{']).next().unwrap_or("a message");
        self.violation(format!("the server sent {name} {expected}"))
    }

    /// The messages that may arrive at any time.
    fn asynchronous(&mut self, message: Message) -> Result<Event, Message> {
        match message {
            Message::NoticeResponse(n) => Ok(Event::Notice(n)),
            Message::NotificationResponse(n) => Ok(Event::Notification(n)),
            Message::ParameterStatus { name, value } => {
                match self.params.iter_mut().find(|(n, _)| *n == name) {
                    Some((_, v)) => v.clone_from(&value),
                    None => self.params.push((name.clone(), value.clone())),
                }
                Ok(Event::ParameterStatus { name, value })
            }
            other => Err(other),
        }
    }

    // The handlers of each state: `Ok(None)` means the message was taken without an event.

    fn on_auth(&mut self, message: Message) -> Result<Option<Event>, Error> {
        match message {
            Message::Authentication(body) => {
                let request = AuthRequest::parse(&body).map_err(|e| {
                    self.close(e.to_string());
                    Error::Auth(Box::new(e))
                })?;
                let is_ok = matches!(request, AuthRequest::Ok);
                let auth = self
                    .auth
                    .as_mut()
                    .ok_or_else(|| Error::protocol("authentication without an authenticator"))?;
                match auth.step(request) {
                    Ok(Some(mut response)) => {
                        frontend::password_message(&mut self.send, &response);
                        // A cleartext password's answer is the password itself.
                        zeroize::Zeroize::zeroize(&mut response);
                    }
                    Ok(None) => {}
                    Err(e) => {
                        self.close(e.to_string());
                        return Err(Error::Auth(Box::new(e)));
                    }
                }
                if is_ok {
                    self.auth = None;
                    self.state = State::Initializing;
                }
                Ok(None)
            }
            Message::NegotiateProtocolVersion { newest_minor, .. } => {
                // Servers send the whole version code (3.0 is 196608) where the protocol's
                // documentation says the minor version: both are read.
                let newest_minor = match newest_minor >> 16 {
                    0 | 3 => newest_minor & 0xffff,
                    major => {
                        return Err(self.violation(format!(
                            "the server offers protocol {major}.{}, not 3",
                            newest_minor & 0xffff
                        )))
                    }
                };
                if newest_minor >= u32::from(self.minor) {
                    return Err(self.violation(format!(
                        "the server offers protocol 3.{newest_minor}, which is not older \
                         than the 3.{} asked for",
                        self.minor
                    )));
                }
                if newest_minor < u32::from(self.options.min_minor) {
                    return Err(self.violation(format!(
                        "the server supports protocol 3.{newest_minor} at most, below \
                         min_protocol_version=3.{}",
                        self.options.min_minor
                    )));
                }
                self.minor = newest_minor as u16;
                Ok(None)
            }
            Message::ErrorResponse(e) => {
                self.close(e.to_string());
                Err(Error::Db(e))
            }
            Message::NoticeResponse(n) => Ok(Some(Event::Notice(n))),
            other => Err(self.unexpected(&other)),
        }
    }

    fn on_init(&mut self, message: Message) -> Result<Option<Event>, Error> {
        let message = match self.asynchronous(message) {
            Ok(event) => return Ok(Some(event)),
            Err(m) => m,
        };
        match message {
            Message::BackendKeyData {
                process_id,
                secret_key,
            } => {
                if self.cancel_key.is_some() {
                    return Err(self.violation("the server sent a second BackendKeyData"));
                }
                if self.minor == 0 && secret_key.len() != 4 {
                    return Err(self.violation(format!(
                        "a cancel key of {} bytes under protocol 3.0, which has 4",
                        secret_key.len()
                    )));
                }
                self.cancel_key = Some(CancelKey {
                    process_id,
                    secret_key,
                });
                Ok(None)
            }
            Message::ReadyForQuery(status) => {
                self.status = status;
                self.state = State::Ready;
                Ok(Some(Event::Connected))
            }
            Message::ErrorResponse(e) => {
                self.close(e.to_string());
                Err(Error::Db(e))
            }
            other => Err(self.unexpected(&other)),
        }
    }

    fn on_ready(&mut self, message: Message) -> Result<Option<Event>, Error> {
        let message = match self.asynchronous(message) {
            Ok(event) => return Ok(Some(event)),
            Err(m) => m,
        };
        let Some(&head) = self.expect.front() else {
            return match message {
                // A report outside any request: the server ends the session (a shutdown,
                // an idle timeout, a terminated backend).
                Message::ErrorResponse(e) => {
                    self.close(e.to_string());
                    Ok(Some(Event::Error(e)))
                }
                other => Err(self.unexpected(&other)),
            };
        };
        if let Message::ErrorResponse(e) = message {
            if e.is_fatal() {
                self.close(e.to_string());
                return Ok(Some(Event::Error(e)));
            }
            match head {
                Expect::Simple | Expect::Sync => {
                    self.simple_copy_in = false;
                }
                // The server skips everything up to the next Sync.
                _ => {
                    while matches!(self.expect.front(), Some(e) if *e != Expect::Sync && *e != Expect::Simple)
                    {
                        self.expect.pop_front();
                    }
                }
            }
            return Ok(Some(Event::Error(e)));
        }
        let event = match (head, message) {
            (Expect::Parse, Message::ParseComplete) => self.done(Event::ParseComplete),
            (Expect::Bind, Message::BindComplete) => self.done(Event::BindComplete),
            (Expect::Close, Message::CloseComplete) => self.done(Event::CloseComplete),
            (Expect::DescribeStatement, Message::ParameterDescription(oids)) => {
                self.expect[0] = Expect::DescribeRows;
                Event::ParameterDescription(oids)
            }
            (Expect::DescribeRows, Message::RowDescription(fields)) => {
                self.done(Event::RowDescription(fields))
            }
            (Expect::DescribeRows, Message::NoData) => self.done(Event::NoData),
            (Expect::Execute, Message::DataRow(row)) => Event::DataRow(row),
            (Expect::Execute, Message::CommandComplete(tag)) => {
                self.done(Event::CommandComplete(tag))
            }
            (Expect::Execute, Message::EmptyQueryResponse) => self.done(Event::EmptyQuery),
            (Expect::Execute, Message::PortalSuspended) => self.done(Event::PortalSuspended),
            (Expect::Execute, Message::CopyInResponse(c)) => {
                self.expect[0] = Expect::CopyIn;
                Event::CopyIn(c)
            }
            (Expect::Execute, Message::CopyOutResponse(c)) => {
                self.expect[0] = Expect::CopyOut;
                Event::CopyOut(c)
            }
            (Expect::CopyOut, Message::CopyData(d)) => Event::CopyData(d),
            (Expect::CopyOut, Message::CopyDone) => {
                self.expect[0] = Expect::Execute;
                Event::CopyDone
            }
            (Expect::Sync, Message::ReadyForQuery(status)) => {
                self.status = status;
                self.done(Event::ReadyForQuery(status))
            }
            (Expect::Simple, message) => match message {
                Message::RowDescription(f) => Event::RowDescription(f),
                Message::DataRow(row) => Event::DataRow(row),
                Message::CommandComplete(tag) => Event::CommandComplete(tag),
                Message::EmptyQueryResponse => Event::EmptyQuery,
                Message::CopyInResponse(c) => {
                    self.simple_copy_in = true;
                    Event::CopyIn(c)
                }
                Message::CopyOutResponse(c) => Event::CopyOut(c),
                Message::CopyData(d) => Event::CopyData(d),
                Message::CopyDone => Event::CopyDone,
                Message::ReadyForQuery(status) => {
                    self.status = status;
                    self.done(Event::ReadyForQuery(status))
                }
                other => return Err(self.unexpected(&other)),
            },
            (_, other) => return Err(self.unexpected(&other)),
        };
        Ok(Some(event))
    }

    fn done(&mut self, event: Event) -> Event {
        self.expect.pop_front();
        event
    }
}

/// The error of a refused parameter, with the Rust type when the conversion told it.
fn param_error(i: usize, ty: &Type, source: Box<dyn std::error::Error + Sync + Send>) -> Error {
    let rust_type = source.downcast_ref::<WrongType>().map(WrongType::rust_type);
    Error::Param(Box::new(ParamError {
        position: i + 1,
        statement: None,
        rust_type,
        db_type: ty.clone(),
        source,
    }))
}

impl From<EncodeError> for Error {
    fn from(e: EncodeError) -> Error {
        Error::Request(e.to_string())
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn frame(tag: u8, body: &[u8]) -> Vec<u8> {
        let mut out = vec![tag];
        out.extend_from_slice(&(body.len() as u32 + 4).to_be_bytes());
        out.extend_from_slice(body);
        out
    }

    fn ready() -> Connection {
        let mut conn = Connection::new(StartupOptions::new("u", vec![("user".into(), "u".into())]));
        conn.start().unwrap();
        for m in [
            frame(b'R', &[0, 0, 0, 0]),
            frame(b'K', &[0, 0, 0, 1, 9, 9, 9, 9]),
            frame(b'Z', b"I"),
        ] {
            conn.recv_buf().extend_from_slice(&m);
        }
        assert!(matches!(conn.poll().unwrap(), Some(Event::Connected)));
        conn
    }

    fn events(conn: &mut Connection) -> Vec<String> {
        let mut out = Vec::new();
        while let Some(e) = conn.poll().unwrap() {
            let name = format!("{e:?}");
            out.push(name.split(['(', ' ']).next().unwrap().to_string());
        }
        out
    }

    #[test]
    fn pipelined_requests_are_answered_in_order_and_an_error_skips_to_its_sync() {
        let mut conn = ready();
        // Two requests in flight: the first fails at its Bind, the second is untouched.
        for _ in 0..2 {
            conn.bind("", "s", &[&1i32], &[Type::INT4]).unwrap();
            conn.execute("", 0).unwrap();
            conn.sync().unwrap();
        }
        let answers = [
            frame(b'E', b"SERROR\0VERROR\0C22012\0Mdivision by zero\0\0"),
            frame(b'Z', b"I"),
            frame(b'N', b"SNOTICE\0VNOTICE\0C00000\0Manywhere\0\0"),
            frame(b'2', b""),
            frame(b'D', &[0, 1, 0, 0, 0, 1, 7]),
            frame(b'C', b"SELECT 1\0"),
            frame(b'Z', b"T"),
        ];
        for a in &answers {
            conn.recv_buf().extend_from_slice(a);
        }
        assert_eq!(
            events(&mut conn),
            [
                "Error",
                "ReadyForQuery",
                "Notice",
                "BindComplete",
                "DataRow",
                "CommandComplete",
                "ReadyForQuery"
            ]
        );
        assert_eq!(conn.transaction_status(), TransactionStatus::InTransaction);
        assert!(!conn.has_pending());
        // An answer nobody asked for closes the connection.
        conn.recv_buf().extend_from_slice(&frame(b'2', b""));
        assert!(matches!(conn.poll(), Err(Error::Protocol(_))));
        assert!(conn.is_closed());
        assert!(matches!(conn.sync(), Err(Error::Closed)));
    }

    #[test]
    fn a_flood_of_startup_messages_costs_no_stack() {
        let mut options = StartupOptions::new("u", vec![("user".into(), "u".into())]);
        options.password = Some(Password::new("pw"));
        let mut conn = Connection::new(options);
        conn.start().unwrap();
        let request = frame(b'R', &[0, 0, 0, 3]);
        for _ in 0..200_000 {
            conn.recv_buf().extend_from_slice(&request);
        }
        // Whatever the authenticator makes of repeated requests, the answer is not a crash.
        let _ = conn.poll();
        let mut conn = ready();
        conn.recv_buf()
            .extend_from_slice(&frame(b'K', &[0, 0, 0, 1, 9, 9, 9, 9]));
        assert!(
            matches!(conn.poll(), Err(Error::Protocol(_))),
            "a key after startup"
        );
    }

    #[test]
    fn a_rollback_drops_only_what_was_not_written() {
        let mut conn = ready();
        conn.sync().unwrap();
        let written = conn.send_buf().len();
        conn.consume_sent(written);
        let mark = conn.mark();
        conn.parse("", "SELECT 1", &[]).unwrap();
        conn.sync().unwrap();
        assert!(conn.rollback(mark));
        assert!(conn.send_buf().is_empty());
        let mark = conn.mark();
        conn.parse("", "SELECT 1", &[]).unwrap();
        conn.consume_sent(3);
        assert!(!conn.rollback(mark), "half of it left already");
        assert_eq!(conn.send_buf().len(), 1 + 4 + 1 + 9 + 2 - 3);
    }

    #[test]
    fn a_refused_parameter_queues_nothing() {
        let mut conn = ready();
        let sent = conn.send_buf().len();
        let err = conn.bind("", "s", &[&"text"], &[Type::INT4]).unwrap_err();
        let Error::Param(p) = &err else {
            panic!("{err:?}")
        };
        assert_eq!((p.position, p.rust_type), (1, Some("&str")));
        assert_eq!(conn.send_buf().len(), sent);
        assert!(!conn.has_pending());
    }

    #[test]
    fn shared_types_can_cross_threads() {
        fn send_sync<T: Send + Sync>() {}
        send_sync::<Error>();
        send_sync::<Connection>();
        send_sync::<crate::Row>();
        send_sync::<crate::Statement>();
        fn send<T: Send>() {}
        send::<crate::Client>();
    }
}
