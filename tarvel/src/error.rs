//! The client's errors: [`Error`], and the server's own error reports as [`DbError`].

use std::error::Error as StdError;
use std::fmt;
use std::io;

use tarvel_types::{Kind, Type};

/// The boxed error of a conversion.
pub(crate) type BoxError = Box<dyn StdError + Sync + Send>;

/// Everything that can go wrong talking to the server.
///
/// After an error the connection is either usable (the next call answers correctly) or
/// closed, which [`Error::is_closed`] tells and every later call reports again; it is never
/// left out of step with the server.
///
/// ```
/// use tarvel::Error;
///
/// fn explain(e: &Error) -> String {
///     match e {
///         Error::Db(db) if *db.code() == tarvel::SqlState::UNIQUE_VIOLATION => "duplicate".into(),
///         Error::Db(db) => format!("the server said: {}", db.message()),
///         other => other.to_string(),
///     }
/// }
/// # let _ = explain;
/// ```
#[derive(Debug)]
#[non_exhaustive]
pub enum Error {
    /// The server refused a statement (an `ErrorResponse`).
    Db(Box<DbError>),
    /// Reading from or writing to the connection failed; the connection is closed.
    Io(io::Error),
    /// The connection is closed: the server hung up, or an earlier error closed it.
    Closed,
    /// The server sent something the protocol does not allow here; the connection is closed.
    Protocol(String),
    /// An operation did not finish within its time limit. A query timeout cancels the
    /// statement and leaves the connection usable; when the cancel cannot be sent or goes
    /// unanswered, and for a connection attempt, the connection is closed
    /// ([`Client::is_closed`](crate::Client::is_closed) tells).
    Timeout(String),
    /// A parameter could not be written as its database type; nothing was sent.
    Param(Box<ParamError>),
    /// A column could not be read into the Rust type asked for.
    Column(Box<ColumnError>),
    /// A query meant for one row (or at most one) got another number of them.
    RowCount {
        /// What the call allows: `"exactly one"` or `"at most one"`.
        expected: &'static str,
        /// How many rows came (counting stops at two).
        actual: usize,
    },
    /// The parameters given do not match the statement's number of parameters; nothing was sent.
    ParamCount {
        /// The statement's parameter count.
        expected: usize,
        /// The number of values given.
        actual: usize,
    },
    /// The connection settings are wrong or incomplete.
    Config(String),
    /// The request cannot be sent as given (SQL text with a NUL byte, a message over the
    /// protocol's 2 GiB, ...); nothing was sent.
    Request(String),
    /// Authentication failed on the client's side (a method refused by `require_auth` or
    /// `channel_binding`, a server signature that does not verify, no password, ...).
    Auth(BoxError),
    /// The TLS layer failed (handshake, certificate, settings).
    Tls(BoxError),
    /// The server's answer used a type that could not be described from its catalog.
    TypeLookup(String),
    /// A pipelined statement was not run: an earlier one before the same Sync failed.
    Skipped,
    /// A binary COPY stream could not be written or read (a refused value, a row of the
    /// wrong width, a malformed stream); a refused row aborted the COPY.
    Copy(Box<tarvel_types::copy::CopyError>),
}

impl Error {
    /// Whether this kind of error closes the connection: every later call fails. (A
    /// timeout closes it only sometimes; the client's own `is_closed` is the final word.)
    pub fn is_closed(&self) -> bool {
        match self {
            Error::Io(_) | Error::Closed | Error::Protocol(_) | Error::Tls(_) => true,
            Error::Db(db) => db.is_fatal(),
            _ => false,
        }
    }

    /// What committing a transaction (or releasing a savepoint) in which a statement had
    /// failed gives, once it was rolled back: SQLSTATE `25P02`, saying that nothing of it
    /// was committed (the server answers such a `COMMIT` with `ROLLBACK` and no error).
    pub(crate) fn failed_commit() -> Error {
        DbError::parse(
            b"SERROR\0VERROR\0C25P02\0Mthe transaction had failed, so it was rolled back \
              instead of committed: nothing of it took effect\0HAn earlier statement of \
              the transaction failed; its error was reported then.\0\0",
        )
        .map_or_else(Error::Protocol, |e| Error::Db(Box::new(e)))
    }

    /// The server's error report, when this is one.
    pub fn as_db(&self) -> Option<&DbError> {
        match self {
            Error::Db(db) => Some(db),
            _ => None,
        }
    }

    /// The SQLSTATE of the server's error report, when this is one.
    pub fn code(&self) -> Option<&SqlState> {
        self.as_db().map(DbError::code)
    }

    pub(crate) fn protocol(why: impl Into<String>) -> Error {
        Error::Protocol(why.into())
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Error::Db(db) => db.fmt(f),
            Error::Io(e) => write!(f, "connection error: {e}"),
            Error::Closed => f.write_str("the connection is closed"),
            Error::Protocol(why) => write!(f, "protocol error (connection closed): {why}"),
            Error::Timeout(what) => write!(f, "timed out: {what}"),
            Error::Param(p) => p.fmt(f),
            Error::Column(c) => c.fmt(f),
            Error::RowCount { expected, actual } => {
                let got = match actual {
                    0 => "none".to_string(),
                    1 => "one".to_string(),
                    _ => "more than one".to_string(),
                };
                write!(
                    f,
                    "the query returned {got} row(s) where {expected} was expected"
                )
            }
            Error::ParamCount { expected, actual } => write!(
                f,
                "the statement has {expected} parameter(s), but {actual} value(s) were given"
            ),
            Error::Config(why) => write!(f, "invalid connection settings: {why}"),
            Error::Request(why) => write!(f, "the request cannot be sent: {why}"),
            Error::Auth(e) => write!(f, "authentication failed: {e}"),
            Error::Tls(e) => write!(f, "TLS error: {e}"),
            Error::TypeLookup(why) => write!(f, "cannot describe a type of the result: {why}"),
            Error::Copy(e) => write!(f, "COPY failed: {e}"),
            Error::Skipped => f.write_str(
                "not run: an earlier statement of the pipeline before the same Sync failed",
            ),
        }
    }
}

impl StdError for Error {
    fn source(&self) -> Option<&(dyn StdError + 'static)> {
        match self {
            Error::Io(e) => Some(e),
            Error::Param(p) => Some(&*p.source),
            Error::Column(c) => c.source.as_deref().map(|e| e as &(dyn StdError + 'static)),
            Error::Auth(e) | Error::Tls(e) => Some(&**e),
            Error::Copy(e) => Some(&**e),
            _ => None,
        }
    }
}

impl From<io::Error> for Error {
    fn from(e: io::Error) -> Error {
        Error::Io(e)
    }
}

impl From<tarvel_types::copy::CopyError> for Error {
    fn from(e: tarvel_types::copy::CopyError) -> Error {
        match e {
            tarvel_types::copy::CopyError::Io(e) => Error::Io(e),
            other => Error::Copy(Box::new(other)),
        }
    }
}

impl From<DbError> for Error {
    fn from(e: DbError) -> Error {
        Error::Db(Box::new(e))
    }
}

/// Every failed attempt of a connection that tried several hosts, as libpq lists them: one
/// line for each attempt, with where it went (`host:port` or the socket's path) and its
/// error, in the order tried.
#[derive(Clone, PartialEq, Eq)]
pub(crate) struct Attempts {
    lines: Vec<String>,
}

impl Attempts {
    /// The error of a connection whose every attempt failed: `failures`, each with where it
    /// went. With several, the last one's kind (its variant, its I/O error kind, the
    /// server's SQLSTATE) stays, its message lists every attempt, and its own error stays
    /// reachable as the source where it was one. Gives `None` for no failure at all.
    pub(crate) fn combine(mut failures: Vec<(String, Error)>) -> Option<Error> {
        let (place, last) = failures.pop()?;
        if failures.is_empty() {
            return Some(last);
        }
        let mut lines: Vec<String> = failures
            .iter()
            .map(|(place, e)| Attempts::line(place, e))
            .collect();
        lines.push(Attempts::line(&place, &last));
        let attempts = Attempts { lines };
        let wrap = |last: BoxError| {
            Box::new(AttemptsError {
                attempts: attempts.clone(),
                last,
            })
        };
        Some(match last {
            Error::Io(e) => Error::Io(io::Error::new(e.kind(), wrap(Box::new(e)))),
            Error::Tls(e) => Error::Tls(wrap(e)),
            Error::Auth(e) => Error::Auth(wrap(e)),
            Error::Db(mut db) => {
                db.attempts = Some(Box::new(attempts));
                Error::Db(db)
            }
            Error::Config(_) => Error::Config(attempts.to_string()),
            Error::Timeout(_) => Error::Timeout(attempts.to_string()),
            Error::Protocol(_) => Error::Protocol(attempts.to_string()),
            other => other,
        })
    }

    /// One attempt's line: where it went (unless its message says so already) and its error
    /// without the prefix of its kind where the kind says nothing of the cause.
    fn line(place: &str, e: &Error) -> String {
        let text = match e {
            Error::Io(e) => e.to_string(),
            Error::Config(why) => why.clone(),
            other => other.to_string(),
        };
        let text = text.replace('\n', "\n      ");
        if text.contains(place) {
            text
        } else {
            format!("{place}: {text}")
        }
    }
}

impl fmt::Display for Attempts {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "all {} connection attempts failed:", self.lines.len())?;
        for line in &self.lines {
            write!(f, "\n    {line}")?;
        }
        Ok(())
    }
}

impl fmt::Debug for Attempts {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_list().entries(&self.lines).finish()
    }
}

/// [`Attempts`] as the error of an I/O, TLS or authentication failure: the last attempt's
/// own error is its source.
#[derive(Debug)]
struct AttemptsError {
    attempts: Attempts,
    last: BoxError,
}

impl fmt::Display for AttemptsError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        self.attempts.fmt(f)
    }
}

impl StdError for AttemptsError {
    fn source(&self) -> Option<&(dyn StdError + 'static)> {
        Some(&*self.last)
    }
}

/// A parameter that could not be written as the statement's parameter type.
#[derive(Debug)]
pub struct ParamError {
    /// The parameter's position, from 1 (as `$1` counts).
    pub position: usize,
    /// In a pipeline, the statement's place among those queued, from 0.
    pub statement: Option<usize>,
    /// The Rust type, when the conversion told it.
    pub rust_type: Option<&'static str>,
    /// The statement's parameter type.
    pub db_type: Type,
    /// Why the conversion refused.
    pub source: BoxError,
}

impl fmt::Display for ParamError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        if let Some(n) = self.statement {
            write!(f, "pipelined statement {n}: ")?;
        }
        write!(f, "parameter ${}", self.position)?;
        if let Some(rust) = self.rust_type {
            write!(f, " of Rust type `{rust}`")?;
        }
        write!(
            f,
            " cannot be written as the database type `{}`: {}",
            self.db_type.name(),
            self.source
        )?;
        describe_type(f, &self.db_type)
    }
}

/// A column that could not be read into the Rust type asked for.
#[derive(Debug)]
pub struct ColumnError {
    /// The column's name, or the index or name asked for when there is no such column.
    pub column: String,
    /// The column's index, from 0, when it exists.
    pub index: Option<usize>,
    /// The Rust type asked for.
    pub rust_type: &'static str,
    /// The column's type, when the column exists.
    pub db_type: Option<Type>,
    /// What went wrong.
    pub kind: ColumnErrorKind,
    /// The conversion's own error, for [`ColumnErrorKind::Conversion`].
    pub source: Option<BoxError>,
}

/// What went wrong reading a column.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
#[non_exhaustive]
pub enum ColumnErrorKind {
    /// The row has no such column.
    NotFound,
    /// The Rust type does not accept the column's type.
    WrongType,
    /// The value is NULL and the Rust type cannot hold NULL (use an `Option`).
    WasNull,
    /// The value's bytes could not be decoded.
    Conversion,
}

impl fmt::Display for ColumnError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let ty = self.db_type.as_ref().map_or("?", Type::name);
        match self.kind {
            ColumnErrorKind::NotFound => write!(f, "the row has no column {}", self.column),
            ColumnErrorKind::WrongType => {
                write!(
                    f,
                    "column `{}` of database type `{ty}` cannot be read as the Rust type `{}`",
                    self.column, self.rust_type
                )?;
                match &self.db_type {
                    Some(db) => describe_type(f, db),
                    None => Ok(()),
                }
            }
            ColumnErrorKind::WasNull => write!(
                f,
                "column `{}` is NULL, which the Rust type `{}` cannot hold (read it as an Option)",
                self.column, self.rust_type
            ),
            ColumnErrorKind::Conversion => {
                write!(
                    f,
                    "column `{}` of database type `{ty}` could not be read as the Rust type `{}`",
                    self.column, self.rust_type
                )?;
                if let Some(e) = &self.source {
                    write!(f, ": {e}")?;
                }
                Ok(())
            }
        }
    }
}

/// Appends what a user-defined type is (an enum's labels, a composite's attributes, a
/// domain's base type), so that a refusal shows the database's side of a schema drift.
fn describe_type(f: &mut fmt::Formatter<'_>, ty: &Type) -> fmt::Result {
    let qualified = format!("{}.{}", ty.schema(), ty.name());
    match ty.kind() {
        Kind::Enum(labels) => {
            let labels: Vec<String> = labels.iter().map(|l| format!("'{l}'")).collect();
            write!(f, " (`{qualified}` is an enum of {})", labels.join(", "))
        }
        Kind::Composite(fields) => {
            let fields: Vec<String> = fields
                .iter()
                .map(|a| format!("{} {}", a.name(), a.type_().name()))
                .collect();
            write!(
                f,
                " (`{qualified}` is a composite of ({}))",
                fields.join(", ")
            )
        }
        Kind::Domain(base) => write!(f, " (`{qualified}` is a domain over `{}`)", base.name()),
        Kind::Array(elem) if !matches!(elem.kind(), Kind::Simple) => {
            write!(f, "; its elements are `{}`", elem.name())?;
            describe_type(f, elem)
        }
        _ => Ok(()),
    }
}

/// A SQLSTATE error code, with named constants for the common ones.
///
/// ```
/// use tarvel::SqlState;
///
/// let code = SqlState::from_code("23505");
/// assert_eq!(code, SqlState::UNIQUE_VIOLATION);
/// assert_eq!(code.class(), "23");
/// ```
#[derive(Clone, PartialEq, Eq, Hash)]
pub struct SqlState(std::borrow::Cow<'static, str>);

macro_rules! sqlstates {
    ($($(#[$doc:meta])* $name:ident = $code:literal;)*) => {
        impl SqlState {
            $($(#[$doc])* pub const $name: SqlState = SqlState(std::borrow::Cow::Borrowed($code));)*
        }
    };
}

sqlstates! {
    /// `00000`
    SUCCESSFUL_COMPLETION = "00000";
    /// `08000`
    CONNECTION_EXCEPTION = "08000";
    /// `08006`
    CONNECTION_FAILURE = "08006";
    /// `08P01`
    PROTOCOL_VIOLATION = "08P01";
    /// `0A000`: among others, "cached plan must not change result type".
    FEATURE_NOT_SUPPORTED = "0A000";
    /// `21000`
    CARDINALITY_VIOLATION = "21000";
    /// `22000`
    DATA_EXCEPTION = "22000";
    /// `22001`
    STRING_DATA_RIGHT_TRUNCATION = "22001";
    /// `22003`
    NUMERIC_VALUE_OUT_OF_RANGE = "22003";
    /// `22012`
    DIVISION_BY_ZERO = "22012";
    /// `22P02`
    INVALID_TEXT_REPRESENTATION = "22P02";
    /// `23000`
    INTEGRITY_CONSTRAINT_VIOLATION = "23000";
    /// `23502`
    NOT_NULL_VIOLATION = "23502";
    /// `23503`
    FOREIGN_KEY_VIOLATION = "23503";
    /// `23505`
    UNIQUE_VIOLATION = "23505";
    /// `23514`
    CHECK_VIOLATION = "23514";
    /// `23P01`
    EXCLUSION_VIOLATION = "23P01";
    /// `25001`
    ACTIVE_SQL_TRANSACTION = "25001";
    /// `25006`
    READ_ONLY_SQL_TRANSACTION = "25006";
    /// `25P02`: commands are ignored until the end of the failed transaction.
    IN_FAILED_SQL_TRANSACTION = "25P02";
    /// `26000`
    INVALID_SQL_STATEMENT_NAME = "26000";
    /// `28000`
    INVALID_AUTHORIZATION_SPECIFICATION = "28000";
    /// `28P01`: a wrong password.
    INVALID_PASSWORD = "28P01";
    /// `3D000`
    INVALID_CATALOG_NAME = "3D000";
    /// `3F000`
    INVALID_SCHEMA_NAME = "3F000";
    /// `40001`
    SERIALIZATION_FAILURE = "40001";
    /// `40P01`
    DEADLOCK_DETECTED = "40P01";
    /// `42000`
    SYNTAX_ERROR_OR_ACCESS_RULE_VIOLATION = "42000";
    /// `42501`
    INSUFFICIENT_PRIVILEGE = "42501";
    /// `42601`
    SYNTAX_ERROR = "42601";
    /// `42703`
    UNDEFINED_COLUMN = "42703";
    /// `42704`
    UNDEFINED_OBJECT = "42704";
    /// `42710`
    DUPLICATE_OBJECT = "42710";
    /// `42804`
    DATATYPE_MISMATCH = "42804";
    /// `42883`
    UNDEFINED_FUNCTION = "42883";
    /// `42P01`
    UNDEFINED_TABLE = "42P01";
    /// `42P07`
    DUPLICATE_TABLE = "42P07";
    /// `53300`
    TOO_MANY_CONNECTIONS = "53300";
    /// `55P03`
    LOCK_NOT_AVAILABLE = "55P03";
    /// `57014`: the statement was cancelled (a cancel request or `statement_timeout`).
    QUERY_CANCELED = "57014";
    /// `57P01`: the server is shutting down.
    ADMIN_SHUTDOWN = "57P01";
    /// `57P02`
    CRASH_SHUTDOWN = "57P02";
    /// `57P03`
    CANNOT_CONNECT_NOW = "57P03";
    /// `XX000`
    INTERNAL_ERROR = "XX000";
}

impl SqlState {
    /// The state of a five-character code.
    pub fn from_code(code: &str) -> SqlState {
        SqlState(std::borrow::Cow::Owned(code.to_string()))
    }

    /// The five-character code.
    pub fn code(&self) -> &str {
        &self.0
    }

    /// The class: the code's first two characters.
    pub fn class(&self) -> &str {
        self.0.get(..2).unwrap_or(&self.0)
    }
}

impl fmt::Debug for SqlState {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "SqlState({})", self.0)
    }
}

impl fmt::Display for SqlState {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(&self.0)
    }
}

/// An error (or notice) reported by the server, with every field it sent.
#[derive(Clone, PartialEq, Eq)]
pub struct DbError {
    pub(crate) severity: String,
    pub(crate) code: SqlState,
    pub(crate) message: String,
    pub(crate) detail: Option<String>,
    pub(crate) hint: Option<String>,
    pub(crate) position: Option<u32>,
    pub(crate) internal_position: Option<u32>,
    pub(crate) internal_query: Option<String>,
    pub(crate) where_: Option<String>,
    pub(crate) schema: Option<String>,
    pub(crate) table: Option<String>,
    pub(crate) column: Option<String>,
    pub(crate) data_type: Option<String>,
    pub(crate) constraint: Option<String>,
    pub(crate) file: Option<String>,
    pub(crate) line: Option<u32>,
    pub(crate) routine: Option<String>,
    /// When connecting tried several hosts and this report ended the last attempt: every
    /// attempt's failure, shown in place of the report alone.
    pub(crate) attempts: Option<Box<Attempts>>,
}

impl DbError {
    /// Reads the fields of an ErrorResponse or NoticeResponse body: each a type byte and a
    /// NUL-terminated string, ended by a zero byte. A report without a severity, code or
    /// message is refused.
    pub(crate) fn parse(body: &[u8]) -> Result<DbError, String> {
        let mut e = DbError {
            severity: String::new(),
            code: SqlState::INTERNAL_ERROR,
            message: String::new(),
            detail: None,
            hint: None,
            position: None,
            internal_position: None,
            internal_query: None,
            where_: None,
            schema: None,
            table: None,
            column: None,
            data_type: None,
            constraint: None,
            file: None,
            line: None,
            routine: None,
            attempts: None,
        };
        let (mut has_severity, mut has_code, mut has_message) = (false, false, false);
        let mut rest = body;
        loop {
            let Some((&kind, after)) = rest.split_first() else {
                return Err("an error report is not terminated".into());
            };
            if kind == 0 {
                if !after.is_empty() {
                    return Err("bytes follow an error report's terminator".into());
                }
                break;
            }
            let end = after
                .iter()
                .position(|&b| b == 0)
                .ok_or("an error report's field is not NUL-terminated")?;
            let value = String::from_utf8_lossy(&after[..end]).into_owned();
            rest = &after[end + 1..];
            let number = || value.parse::<u32>().ok();
            match kind {
                b'V' => {
                    e.severity = value;
                    has_severity = true;
                }
                b'S' if !has_severity => {
                    e.severity = value;
                    has_severity = true;
                }
                b'S' => {}
                b'C' => {
                    e.code = SqlState::from_code(&value);
                    has_code = true;
                }
                b'M' => {
                    e.message = value;
                    has_message = true;
                }
                b'D' => e.detail = Some(value),
                b'H' => e.hint = Some(value),
                b'P' => e.position = number(),
                b'p' => e.internal_position = number(),
                b'q' => e.internal_query = Some(value),
                b'W' => e.where_ = Some(value),
                b's' => e.schema = Some(value),
                b't' => e.table = Some(value),
                b'c' => e.column = Some(value),
                b'd' => e.data_type = Some(value),
                b'n' => e.constraint = Some(value),
                b'F' => e.file = Some(value),
                b'L' => e.line = number(),
                b'R' => e.routine = Some(value),
                // Fields added by later servers are to be ignored.
                _ => {}
            }
        }
        if !(has_severity && has_code && has_message) {
            return Err("an error report lacks its severity, code or message".into());
        }
        Ok(e)
    }

    /// `ERROR`, `FATAL`, `PANIC`, or for a notice `WARNING`, `NOTICE`, `DEBUG`, `INFO`, `LOG`.
    pub fn severity(&self) -> &str {
        &self.severity
    }
    /// The SQLSTATE code.
    pub fn code(&self) -> &SqlState {
        &self.code
    }
    /// The primary message.
    pub fn message(&self) -> &str {
        &self.message
    }
    /// A secondary message with more detail.
    pub fn detail(&self) -> Option<&str> {
        self.detail.as_deref()
    }
    /// A suggestion what to do.
    pub fn hint(&self) -> Option<&str> {
        self.hint.as_deref()
    }
    /// The position in the query text (in characters, from 1) the error points at.
    pub fn position(&self) -> Option<u32> {
        self.position
    }
    /// The position in an internally generated query, with [`internal_query`](Self::internal_query).
    pub fn internal_position(&self) -> Option<u32> {
        self.internal_position
    }
    /// The text of an internally generated query that failed.
    pub fn internal_query(&self) -> Option<&str> {
        self.internal_query.as_deref()
    }
    /// Where the error happened: a call stack of functions, for example.
    pub fn where_(&self) -> Option<&str> {
        self.where_.as_deref()
    }
    /// The schema of the object the error is about.
    pub fn schema(&self) -> Option<&str> {
        self.schema.as_deref()
    }
    /// The table the error is about.
    pub fn table(&self) -> Option<&str> {
        self.table.as_deref()
    }
    /// The column the error is about.
    pub fn column(&self) -> Option<&str> {
        self.column.as_deref()
    }
    /// The data type the error is about.
    pub fn data_type(&self) -> Option<&str> {
        self.data_type.as_deref()
    }
    /// The constraint the error is about.
    pub fn constraint(&self) -> Option<&str> {
        self.constraint.as_deref()
    }
    /// The server's source file that reported the error.
    pub fn file(&self) -> Option<&str> {
        self.file.as_deref()
    }
    /// The line in [`file`](Self::file).
    pub fn line(&self) -> Option<u32> {
        self.line
    }
    /// The server's routine that reported the error.
    pub fn routine(&self) -> Option<&str> {
        self.routine.as_deref()
    }

    /// Whether the server ends the session with this error (`FATAL` or `PANIC`).
    pub fn is_fatal(&self) -> bool {
        matches!(self.severity.as_str(), "FATAL" | "PANIC")
    }
}

impl fmt::Display for DbError {
    /// As psql shows a report in its verbose mode: `ERROR:  42P01: message`, then the
    /// `DETAIL`, `HINT`, `CONTEXT` and `SCHEMA NAME`... lines the server sent. When it ended
    /// the last of several failed connection attempts, every attempt's line, this one last.
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        if let Some(attempts) = &self.attempts {
            return attempts.fmt(f);
        }
        write!(f, "{}:  {}: {}", self.severity, self.code, self.message)?;
        let lines = [
            ("DETAIL", &self.detail),
            ("HINT", &self.hint),
            ("QUERY", &self.internal_query),
            ("CONTEXT", &self.where_),
            ("SCHEMA NAME", &self.schema),
            ("TABLE NAME", &self.table),
            ("COLUMN NAME", &self.column),
            ("DATATYPE NAME", &self.data_type),
            ("CONSTRAINT NAME", &self.constraint),
        ];
        for (label, value) in lines {
            if let Some(value) = value {
                write!(f, "\n{label}:  {value}")?;
            }
        }
        if let Some(position) = self.position {
            write!(f, "\nPOSITION:  {position}")?;
        }
        Ok(())
    }
}

impl fmt::Debug for DbError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let mut d = f.debug_struct("DbError");
        d.field("severity", &self.severity)
            .field("code", &self.code)
            .field("message", &self.message);
        let optional = [
            ("detail", &self.detail),
            ("hint", &self.hint),
            ("where", &self.where_),
            ("schema", &self.schema),
            ("table", &self.table),
            ("column", &self.column),
            ("data_type", &self.data_type),
            ("constraint", &self.constraint),
        ];
        for (name, value) in optional {
            if let Some(value) = value {
                d.field(name, value);
            }
        }
        if let Some(p) = self.position {
            d.field("position", &p);
        }
        if let Some(attempts) = &self.attempts {
            d.field("attempts", attempts);
        }
        d.finish_non_exhaustive()
    }
}

impl StdError for DbError {}

#[cfg(test)]
mod tests {
    use super::*;

    fn report(fields: &[(u8, &str)]) -> Vec<u8> {
        let mut body = Vec::new();
        for (kind, value) in fields {
            body.push(*kind);
            body.extend_from_slice(value.as_bytes());
            body.push(0);
        }
        body.push(0);
        body
    }

    #[test]
    fn reports_parse_and_display_like_psql() {
        let body = report(&[
            (b'S', "ERROR"),
            (b'V', "ERROR"),
            (b'C', "23505"),
            (
                b'M',
                "duplicate key value violates unique constraint \"t_pkey\"",
            ),
            (b'D', "Key (id)=(1) already exists."),
            (b's', "public"),
            (b't', "t"),
            (b'n', "t_pkey"),
            (b'Z', "a field of a later server"),
        ]);
        let e = DbError::parse(&body).unwrap();
        assert_eq!(e.code(), &SqlState::UNIQUE_VIOLATION);
        assert_eq!(e.constraint(), Some("t_pkey"));
        assert_eq!(
            e.to_string(),
            "ERROR:  23505: duplicate key value violates unique constraint \"t_pkey\"\n\
             DETAIL:  Key (id)=(1) already exists.\nSCHEMA NAME:  public\nTABLE NAME:  t\n\
             CONSTRAINT NAME:  t_pkey"
        );
    }

    #[test]
    fn malformed_reports_are_refused() {
        let cases: &[&[u8]] = &[
            b"",
            b"SERROR\0",
            b"SERROR\0C23505\0Mm\0\0x",
            b"SERROR\0C23505",
            b"SERROR\0C23505\0\0",
        ];
        for body in cases {
            assert!(DbError::parse(body).is_err(), "{body:?}");
        }
    }
}
