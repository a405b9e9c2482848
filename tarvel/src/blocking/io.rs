//! The loop around the protocol core: write its bytes, read into its buffer, hand out events.

use std::io::{ErrorKind, Read, Write};
use std::panic::{catch_unwind, resume_unwind, AssertUnwindSafe};
use std::time::{Duration, Instant};

use super::Client;
use crate::error::{DbError, Error, SqlState};
use crate::proto::Event;

/// The fewest and the most bytes asked for in one read.
const MIN_READ: usize = 8 * 1024;
const MAX_READ: usize = 1024 * 1024;

/// The room made in the receive buffer when it has too little for a read.
const RECV_ROOM: usize = 64 * 1024;

/// Past this many bytes, a write goes out in pieces without blocking, the server's answers
/// read in between, so that a long pipeline cannot block both sides on full socket buffers.
const WRITE_PIECE: usize = 64 * 1024;

impl Client {
    /// Writes everything the core has queued. A request that begins here starts its
    /// query timeout.
    pub(crate) fn write_out(&mut self) -> Result<(), Error> {
        if let (Some(limit), None) = (self.query_timeout, self.deadline) {
            if self.conn.has_pending() {
                // A limit too long to reach (`Duration::MAX`) is none.
                self.deadline = Instant::now().checked_add(limit);
                self.timed_out = false;
            }
        }
        if self.conn.send_buf().len() > WRITE_PIECE {
            self.write_interleaved()?;
        }
        while !self.conn.send_buf().is_empty() {
            // A server that stops reading blocks the write: the request's deadline bounds
            // it as it bounds a read (a cancel, then the connection closed).
            // The last words (a Terminate) wait for no answer and have no deadline.
            let limit = if self.conn.has_pending() || self.connecting {
                self.time_left()?
            } else {
                None
            };
            if limit.is_some() {
                if let Err(e) = self.stream.set_timeouts(limit) {
                    return Err(self.lost(e));
                }
            }
            let written = self.stream.write(self.conn.send_buf());
            if limit.is_some() {
                if let Err(e) = self.stream.set_timeouts(None) {
                    return Err(self.lost(e));
                }
            }
            match written {
                Ok(0) => return Err(self.lost(ErrorKind::WriteZero.into())),
                Ok(n) => self.conn.consume_sent(n),
                Err(e) if e.kind() == ErrorKind::Interrupted => {}
                Err(e)
                    if limit.is_some()
                        && matches!(e.kind(), ErrorKind::WouldBlock | ErrorKind::TimedOut) => {}
                Err(e) => return Err(self.lost(e)),
            }
        }
        if let Err(e) = self.stream.flush() {
            return Err(self.lost(e));
        }
        Ok(())
    }

    /// The time left before the request's deadline, if it has one; past it the request is
    /// cancelled (and the deadline moved to the wait for the cancel's answer), or, when that
    /// wait passed too, the connection closed with a timeout.
    fn time_left(&mut self) -> Result<Option<Duration>, Error> {
        loop {
            let Some(deadline) = self.deadline else {
                return Ok(None);
            };
            match deadline.checked_duration_since(Instant::now()) {
                Some(left) if !left.is_zero() => return Ok(Some(left)),
                _ => self.on_deadline()?,
            }
        }
    }

    /// Writes a long send buffer without blocking, reading the server's answers into the
    /// core's buffer whenever the socket takes no more: the server stops reading while its
    /// own writes are blocked, so a client that only wrote would wait for it forever.
    fn write_interleaved(&mut self) -> Result<(), Error> {
        if let Err(e) = self.stream.set_nonblocking(true) {
            return Err(self.lost(e));
        }
        let mut idle = Duration::from_micros(20);
        let result = loop {
            if self.conn.send_buf().is_empty() {
                break Ok(());
            }
            let piece = self.conn.send_buf().len().min(WRITE_PIECE);
            match self.stream.write(&self.conn.send_buf()[..piece]) {
                Ok(0) => break Err(ErrorKind::WriteZero.into()),
                Ok(n) => {
                    self.conn.consume_sent(n);
                    idle = Duration::from_micros(20);
                }
                Err(e) if e.kind() == ErrorKind::WouldBlock => match self.read_available() {
                    Ok(0) => {
                        // Neither side can move: the server is busy; wait a little, within
                        // the request's deadline.
                        if let Err(e) = self.time_left() {
                            let _ = self.stream.set_nonblocking(false);
                            return Err(e);
                        }
                        std::thread::sleep(idle);
                        idle = (idle * 2).min(Duration::from_millis(5));
                    }
                    Ok(_) => idle = Duration::from_micros(20),
                    Err(e) => break Err(e),
                },
                Err(e) if e.kind() == ErrorKind::Interrupted => {}
                Err(e) => break Err(e),
            }
        };
        let restored = self.stream.set_nonblocking(false);
        match result.and(restored) {
            Ok(()) => Ok(()),
            Err(e) if e.kind() == ErrorKind::UnexpectedEof => Err(self.hung_up()),
            Err(e) => Err(self.lost(e)),
        }
    }

    /// Reads, on a non-blocking socket, whatever the server has sent: how many bytes.
    fn read_available(&mut self) -> std::io::Result<usize> {
        let mut total = 0;
        loop {
            match self.read_once() {
                Ok(0) => return Err(ErrorKind::UnexpectedEof.into()),
                Ok(n) => total += n,
                Err(e) if e.kind() == ErrorKind::WouldBlock => return Ok(total),
                Err(e) if e.kind() == ErrorKind::Interrupted => {}
                Err(e) => return Err(e),
            }
        }
    }

    /// One read into the core's buffer: the number of bytes, 0 at the end of the stream.
    fn read_once(&mut self) -> std::io::Result<usize> {
        let wanted = self.conn.recv_wanted();
        let buf = self.conn.recv_buf();
        let start = buf.len();
        // Room for the rest of the message at the front, within bounds: large messages
        // arrive over several reads.
        let chunk = wanted.saturating_sub(start).clamp(MIN_READ, MAX_READ);
        if buf.capacity() - start < chunk {
            // Rows kept by the caller (a result read whole) still share the buffer, which
            // then cannot be reused: the new one has room for several reads, so that such a
            // result costs one allocation per `RECV_ROOM` bytes rather than one per read.
            buf.reserve(chunk.max(RECV_ROOM));
        }
        buf.resize(start + chunk, 0);
        let result = self.stream.read(&mut self.conn.recv_buf()[start..]);
        let n = *result.as_ref().unwrap_or(&0);
        self.conn.recv_buf().truncate(start + n);
        result
    }

    /// Closes the connection after an I/O error and gives the error to report.
    pub(crate) fn lost(&mut self, e: std::io::Error) -> Error {
        self.conn.close(format!("connection error: {e}"));
        match e.kind() {
            ErrorKind::WouldBlock | ErrorKind::TimedOut => {
                Error::Timeout(format!("the server did not answer in time ({e})"))
            }
            _ => Error::Io(e),
        }
    }

    fn hung_up(&mut self) -> Error {
        self.conn.close("the server closed the connection");
        Error::Io(std::io::Error::new(
            ErrorKind::UnexpectedEof,
            "the server closed the connection",
        ))
    }

    /// Reads more bytes from the server into the core's buffer, minding the request's
    /// deadline: past it the request is cancelled, and the wait goes on for its answer.
    fn read_more(&mut self) -> Result<(), Error> {
        loop {
            let limit = match self.deadline {
                None => None,
                Some(deadline) => match deadline.checked_duration_since(Instant::now()) {
                    Some(left) if !left.is_zero() => Some(left),
                    _ => {
                        self.on_deadline()?;
                        continue;
                    }
                },
            };
            if limit.is_some() {
                if let Err(e) = self.stream.set_timeouts(limit) {
                    return Err(self.lost(e));
                }
            }
            let result = self.read_once();
            if limit.is_some() {
                if let Err(e) = self.stream.set_timeouts(None) {
                    return Err(self.lost(e));
                }
            }
            return match result {
                Ok(0) => Err(self.hung_up()),
                Ok(_) => Ok(()),
                Err(e) if e.kind() == ErrorKind::Interrupted => continue,
                Err(e)
                    if limit.is_some()
                        && matches!(e.kind(), ErrorKind::WouldBlock | ErrorKind::TimedOut) =>
                {
                    continue
                }
                Err(e) => Err(self.lost(e)),
            };
        }
    }

    /// Waits up to `timeout` for bytes from the server, outside any request: whether some
    /// came. The end of the stream is an error.
    pub(crate) fn read_within(&mut self, timeout: Duration) -> Result<bool, Error> {
        if let Err(e) = self
            .stream
            .set_timeouts(Some(timeout.max(Duration::from_millis(1))))
        {
            return Err(self.lost(e));
        }
        let result = self.read_once();
        if let Err(e) = self.stream.set_timeouts(None) {
            return Err(self.lost(e));
        }
        match result {
            Ok(0) => Err(self.hung_up()),
            Ok(_) => Ok(true),
            Err(e) if matches!(e.kind(), ErrorKind::WouldBlock | ErrorKind::TimedOut) => Ok(false),
            Err(e) if e.kind() == ErrorKind::Interrupted => Ok(true),
            Err(e) => Err(self.lost(e)),
        }
    }

    /// Hands the buffered asynchronous messages to their places, without reading: the
    /// first other event, if one is buffered.
    pub(crate) fn poll_async(&mut self) -> Result<Option<Event>, Error> {
        loop {
            match self.conn.poll()? {
                Some(Event::Notice(notice)) => self.on_notice(&notice),
                Some(Event::Notification(n)) => self.notifications.push(n),
                Some(Event::ParameterStatus { .. }) => {}
                Some(Event::Error(e)) => {
                    // A report outside any request: the server ends the session.
                    return Err(Error::Db(e));
                }
                Some(event) => return Ok(Some(event)),
                None => return Ok(None),
            }
        }
    }

    /// Hands a notice to the handler. A panic there leaves the rest of the request's answer
    /// unread: the connection is closed before the panic goes on, so that no later request
    /// reads that answer as its own.
    fn on_notice(&mut self, notice: &DbError) {
        let handler = &mut self.notice_handler;
        if let Err(panic) = catch_unwind(AssertUnwindSafe(|| handler(notice))) {
            if self.conn.has_pending() {
                self.conn
                    .close("the notice handler panicked in the middle of an answer");
            }
            resume_unwind(panic);
        }
    }

    /// The next event of a request's answer. Notices go to the notice handler,
    /// notifications to their queue, parameter changes to the core's table.
    pub(crate) fn next_event(&mut self) -> Result<Event, Error> {
        loop {
            match self.conn.poll()? {
                Some(Event::Notice(notice)) => self.on_notice(&notice),
                Some(Event::Notification(n)) => self.notifications.push(n),
                Some(Event::ParameterStatus { .. }) => {}
                Some(event) => {
                    if matches!(event, Event::ReadyForQuery(_))
                        && !self.conn.has_pending()
                        && !self.connecting
                    {
                        // The request ended: its limit, and whether it was cancelled for it,
                        // concern no later one.
                        self.deadline = None;
                        self.timed_out = false;
                    }
                    return Ok(event);
                }
                None => {
                    // Answers the core queued while reading (authentication) go out first.
                    if !self.conn.send_buf().is_empty() {
                        self.write_out()?;
                    }
                    self.read_more()?
                }
            }
        }
    }

    /// The error to report for the server's error `e`: a cancellation the client made for a
    /// timeout is reported as the timeout.
    pub(crate) fn server_error(&self, e: Box<DbError>) -> Error {
        if self.timed_out && e.code() == &SqlState::QUERY_CANCELED {
            let limit = self.query_timeout.unwrap_or_default();
            Error::Timeout(format!(
                "the query ran longer than its limit of {limit:?} and was cancelled"
            ))
        } else {
            Error::Db(e)
        }
    }

    /// Reads the rest of a request's answer after the server's error `e`, up to its
    /// ReadyForQuery, and gives the error to report: a cancellation the client made for a
    /// timeout is reported as the timeout. A fatal error closed the connection.
    pub(crate) fn after_error(&mut self, e: Box<DbError>) -> Error {
        let error = self.server_error(e);
        if self.conn.is_closed() {
            return error;
        }
        loop {
            match self.next_event() {
                Ok(Event::ReadyForQuery(_)) => return error,
                Ok(_) => {}
                // The connection is gone; the server's report says more than the hang-up.
                Err(_) => return error,
            }
        }
    }

    /// Reads up to the ReadyForQuery that ends the current request, ignoring what comes
    /// before it, and reports the first server error among it.
    pub(crate) fn finish_request(&mut self) -> Result<(), Error> {
        loop {
            match self.next_event()? {
                Event::ReadyForQuery(_) => return Ok(()),
                Event::Error(e) => return Err(self.after_error(e)),
                _ => {}
            }
        }
    }

    /// An event that the request did not expect: the core only hands out events that fit
    /// its queue, so this is a mismatch between the request and the answer it was read for.
    pub(crate) fn unexpected(&mut self, event: Event) -> Error {
        let why = format!("an answer the request did not expect: {event:?}");
        self.conn.close(why.clone());
        Error::Protocol(why)
    }
}
