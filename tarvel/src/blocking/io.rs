//! The loop around the protocol core: write its bytes, read into its buffer, hand out events.

use std::io::{ErrorKind, Read, Write};

use super::Client;
use crate::error::{DbError, Error};
use crate::proto::Event;

/// The fewest and the most bytes asked for in one read.
const MIN_READ: usize = 8 * 1024;
const MAX_READ: usize = 1024 * 1024;

impl Client {
    /// Writes everything the core has queued.
    pub(crate) fn write_out(&mut self) -> Result<(), Error> {
        while !self.conn.send_buf().is_empty() {
            match self.stream.write(self.conn.send_buf()) {
                Ok(0) => return Err(self.lost(ErrorKind::WriteZero.into())),
                Ok(n) => self.conn.consume_sent(n),
                Err(e) if e.kind() == ErrorKind::Interrupted => {}
                Err(e) => return Err(self.lost(e)),
            }
        }
        Ok(())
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

    /// Reads more bytes from the server into the core's buffer.
    fn read_more(&mut self) -> Result<(), Error> {
        let wanted = self.conn.recv_wanted();
        let buf = self.conn.recv_buf();
        let start = buf.len();
        // Room for the rest of the message at the front, within bounds: large messages
        // arrive over several reads.
        let chunk = wanted.saturating_sub(start).clamp(MIN_READ, MAX_READ);
        buf.resize(start + chunk, 0);
        let result = loop {
            match self.stream.read(&mut self.conn.recv_buf()[start..]) {
                Err(e) if e.kind() == ErrorKind::Interrupted => continue,
                other => break other,
            }
        };
        match result {
            Ok(0) => {
                self.conn.recv_buf().truncate(start);
                self.conn.close("the server closed the connection");
                Err(Error::Io(std::io::Error::new(
                    ErrorKind::UnexpectedEof,
                    "the server closed the connection",
                )))
            }
            Ok(n) => {
                self.conn.recv_buf().truncate(start + n);
                Ok(())
            }
            Err(e) => {
                self.conn.recv_buf().truncate(start);
                Err(self.lost(e))
            }
        }
    }

    /// The next event of a request's answer. Notices go to the notice handler,
    /// notifications to their queue, parameter changes to the core's table.
    pub(crate) fn next_event(&mut self) -> Result<Event, Error> {
        loop {
            match self.conn.poll()? {
                Some(Event::Notice(notice)) => (self.notice_handler)(&notice),
                Some(Event::Notification(n)) => self.notifications.push_back(n),
                Some(Event::ParameterStatus { .. }) => {}
                Some(event) => return Ok(event),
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

    /// Reads the rest of a request's answer after the server's error `e`, up to its
    /// ReadyForQuery, and gives the error to report. A fatal error closed the connection.
    pub(crate) fn after_error(&mut self, e: Box<DbError>) -> Error {
        if self.conn.is_closed() {
            return Error::Db(e);
        }
        loop {
            match self.next_event() {
                Ok(Event::ReadyForQuery(_)) => return Error::Db(e),
                Ok(_) => {}
                Err(other) => {
                    // The connection is gone; the server's report says more than the hang-up.
                    let _ = other;
                    return Error::Db(e);
                }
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
