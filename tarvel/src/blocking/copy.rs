//! Binary COPY through the connection, both ways, with the column types from the server.
//!
//! Both run `COPY` with the simple query protocol, whose rules suit a stream: the server
//! ignores COPY data that follows an error, so the client may write until it looks.

use std::cell::RefCell;
use std::io::{self, Read, Write};
use std::rc::Rc;
use std::sync::{Arc, Mutex};

use bytes::{Buf, Bytes};
use tarvel_types::copy::{CopyError, CopyReader, CopyRow, CopyWriter};
use tarvel_types::{ToSql, Type};

use super::Client;
use crate::client_shared::{copy_in_list, copy_in_statements, COPY_IN_COLUMNS};
use crate::error::Error;
use crate::proto::Event;

/// How many bytes of rows go in one CopyData message.
const COPY_CHUNK: usize = 32 * 1024;

impl Client {
    /// Starts `COPY table (columns) FROM STDIN (FORMAT binary)`, the column types described
    /// by the server first. `table` and `columns` are SQL as written in a query (quote them
    /// there if they need it); no columns means those the server takes without a list (all
    /// but the generated ones). They go into the
    /// statement as they are, so a name from outside the program must be quoted as an
    /// identifier first (in `"`s, each `"` in it doubled), never passed as it came.
    ///
    /// Rows stream to the server as they are written (memory stays constant).
    /// [`CopyIn::finish`] ends the COPY and gives the number of rows; a row that a value
    /// refuses on the client's side aborts the COPY (with CopyFail), and the server lands
    /// none of its rows. Dropping the writer unfinished aborts too.
    ///
    /// ```no_run
    /// # fn main() -> Result<(), tarvel::Error> {
    /// # let mut client = tarvel::Client::connect("")?;
    /// let mut copy = client.copy_in("items", &["id", "name"])?;
    /// for i in 0..1000i32 {
    ///     copy.write_row(&[&i, &format!("item {i}")])?;
    /// }
    /// assert_eq!(copy.finish()?, 1000);
    /// # Ok(())
    /// # }
    /// ```
    pub fn copy_in(&mut self, table: &str, columns: &[&str]) -> Result<CopyIn<'_>, Error> {
        let list = if columns.is_empty() {
            copy_in_list(&self.query(COPY_IN_COLUMNS, &[&table])?)?
        } else {
            columns.join(", ")
        };
        let (describe, copy) = copy_in_statements(table, &list);
        let types = self.describe_column_types(&describe)?;
        self.start_copy(&copy, false)?;
        let failed = Arc::new(Mutex::new(None));
        let sink = Sink {
            client: self,
            buf: Vec::with_capacity(COPY_CHUNK),
            failed: failed.clone(),
        };
        let writer = CopyWriter::new(sink, types).map_err(copy_error)?;
        Ok(CopyIn {
            writer: Some(writer),
            failed,
        })
    }

    /// Runs `COPY (query) TO STDOUT (FORMAT binary)` and reads its rows, the column types
    /// described by the server first. The query takes no parameters (COPY has none).
    ///
    /// ```no_run
    /// # fn main() -> Result<(), tarvel::Error> {
    /// # let mut client = tarvel::Client::connect("")?;
    /// let mut copy = client.copy_out("SELECT id, name FROM items")?;
    /// while let Some(row) = copy.next_row()? {
    ///     let (id, name): (i32, String) = (row.get(0)?, row.get(1)?);
    /// }
    /// # Ok(())
    /// # }
    /// ```
    pub fn copy_out(&mut self, query: &str) -> Result<CopyOut<'_>, Error> {
        let types = self.describe_column_types(query)?;
        self.start_copy(&format!("COPY ({query}) TO STDOUT (FORMAT binary)"), true)?;
        let outcome = Rc::new(RefCell::new(Outcome::default()));
        let source = Source {
            client: self,
            chunk: Bytes::new(),
            ended: false,
            outcome: outcome.clone(),
        };
        match CopyReader::new(source, types) {
            Ok(reader) => Ok(CopyOut { reader, outcome }),
            Err(e) => Err(outcome
                .borrow_mut()
                .error
                .take()
                .unwrap_or_else(|| copy_error(e))),
        }
    }

    /// Sends the COPY statement and reads up to the server's CopyIn or CopyOut answer.
    fn start_copy(&mut self, sql: &str, out: bool) -> Result<(), Error> {
        self.batch_prelude()?;
        self.conn.simple_query(sql)?;
        self.write_out()?;
        match self.next_event()? {
            Event::CopyIn(_) if !out => Ok(()),
            Event::CopyOut(_) if out => Ok(()),
            Event::Error(e) => Err(self.after_error(e)),
            other => Err(self.unexpected(other)),
        }
    }

    /// Reads the end of a COPY: its CommandComplete and ReadyForQuery; the rows it counted.
    fn end_copy(&mut self) -> Result<u64, Error> {
        let mut rows = 0;
        loop {
            match self.next_event()? {
                Event::CommandComplete(tag) => rows = super::query::rows_affected(&tag),
                Event::CopyData(_) | Event::CopyDone => {}
                Event::ReadyForQuery(_) => return Ok(rows),
                Event::Error(e) => return Err(self.after_error(e)),
                other => return Err(self.unexpected(other)),
            }
        }
    }
}

fn copy_error(e: CopyError) -> Error {
    Error::from(e)
}

/// Where the COPY writer's bytes go: CopyData messages of up to [`COPY_CHUNK`] bytes.
struct Sink<'a> {
    client: &'a mut Client,
    buf: Vec<u8>,
    /// The client's error when sending failed, which the writer only sees as I/O: the
    /// caller gets it as it was (a timeout stays a timeout).
    failed: Arc<Mutex<Option<Error>>>,
}

impl Sink<'_> {
    fn send(&mut self) -> io::Result<()> {
        if self.buf.is_empty() {
            return Ok(());
        }
        let sent = self.client.conn.copy_data(&self.buf);
        self.buf.clear();
        sent.and_then(|()| self.client.write_out()).map_err(|e| {
            let text = e.to_string();
            if let Ok(mut failed) = self.failed.lock() {
                failed.get_or_insert(e);
            }
            io::Error::other(text)
        })
    }
}

impl Write for Sink<'_> {
    fn write(&mut self, data: &[u8]) -> io::Result<usize> {
        self.buf.extend_from_slice(data);
        if self.buf.len() >= COPY_CHUNK {
            self.send()?;
        }
        Ok(data.len())
    }

    fn flush(&mut self) -> io::Result<()> {
        self.send()
    }
}

/// A `COPY ... FROM STDIN (FORMAT binary)` in progress; see [`Client::copy_in`].
pub struct CopyIn<'a> {
    writer: Option<CopyWriter<Sink<'a>>>,
    failed: Arc<Mutex<Option<Error>>>,
}

impl CopyIn<'_> {
    /// The columns' types, as the server described them.
    pub fn types(&self) -> &[Type] {
        self.writer.as_ref().map_or(&[], |w| w.types())
    }

    /// Writes one row, a value per column, each through `to_sql_checked`. A value that is
    /// refused aborts the whole COPY: the server lands none of its rows, the connection
    /// stays usable, and the error says which row, column and types.
    pub fn write_row(&mut self, values: &[&dyn ToSql]) -> Result<(), Error> {
        let Some(writer) = self.writer.as_mut() else {
            return Err(Error::protocol("the COPY was already aborted"));
        };
        match writer.write_row(values) {
            Ok(()) => Ok(()),
            Err(
                e @ (CopyError::Value { .. }
                | CopyError::FieldCount { .. }
                | CopyError::FieldTooLong { .. }),
            ) => {
                let reason = e.to_string();
                self.abort(&reason);
                Err(Error::Copy(Box::new(e)))
            }
            Err(e) => {
                self.writer = None;
                Err(self.failure(e))
            }
        }
    }

    /// Ends the COPY and gives the number of rows the server took.
    pub fn finish(mut self) -> Result<u64, Error> {
        let Some(writer) = self.writer.take() else {
            return Err(Error::protocol("the COPY was already aborted"));
        };
        let mut sink = writer.finish().map_err(|e| self.failure(e))?;
        if let Err(e) = sink.send() {
            return Err(self.failure(CopyError::from(e)));
        }
        let client = sink.client;
        if client.conn.in_copy_in() {
            client.conn.copy_done()?;
            client.write_out()?;
        }
        client.end_copy()
    }

    /// Aborts with CopyFail and reads the server's answer (its error, expected).
    /// The error to report for `e`: the client's own when sending failed.
    fn failure(&self, e: CopyError) -> Error {
        let failed = self.failed.lock().ok().and_then(|mut f| f.take());
        failed.unwrap_or_else(|| copy_error(e))
    }

    fn abort(&mut self, reason: &str) {
        let Some(writer) = self.writer.take() else {
            return;
        };
        // The trailer `finish` adds is not sent: the unsent bytes are dropped.
        let Ok(mut sink) = writer.finish() else {
            return;
        };
        sink.buf.clear();
        let client = sink.client;
        if client.conn.in_copy_in()
            && client.conn.copy_fail(reason).is_ok()
            && client.write_out().is_ok()
        {
            let _ = client.end_copy();
        }
    }
}

impl Drop for CopyIn<'_> {
    fn drop(&mut self) {
        self.abort("the COPY was dropped before it was finished");
    }
}

/// What the COPY reader's source tells the [`CopyOut`] around it.
#[derive(Default)]
struct Outcome {
    /// The error that ended the stream, reported in place of the I/O error the reader sees.
    error: Option<Error>,
    /// The rows the server counted, once the COPY ended.
    rows: Option<u64>,
}

/// Where the COPY reader's bytes come from: the CopyData messages. At the server's
/// CopyDone it reads the rest of the answer, so that the stream's end is the request's end.
struct Source<'a> {
    client: &'a mut Client,
    chunk: Bytes,
    /// Whether the request's answer was read to its ReadyForQuery.
    ended: bool,
    outcome: Rc<RefCell<Outcome>>,
}

impl Source<'_> {
    fn failed(&mut self, e: Error) -> io::Error {
        self.ended = true;
        let text = e.to_string();
        self.outcome.borrow_mut().error = Some(e);
        io::Error::other(text)
    }
}

impl Read for Source<'_> {
    fn read(&mut self, buf: &mut [u8]) -> io::Result<usize> {
        while self.chunk.is_empty() {
            if self.ended {
                return Ok(0);
            }
            match self.client.next_event() {
                Ok(Event::CopyData(data)) => self.chunk = data,
                Ok(Event::CopyDone) => match self.client.end_copy() {
                    Ok(rows) => {
                        self.ended = true;
                        self.outcome.borrow_mut().rows = Some(rows);
                    }
                    Err(e) => return Err(self.failed(e)),
                },
                Ok(Event::Error(e)) => {
                    let e = self.client.after_error(e);
                    return Err(self.failed(e));
                }
                Ok(other) => {
                    let e = self.client.unexpected(other);
                    return Err(self.failed(e));
                }
                Err(e) => return Err(self.failed(e)),
            }
        }
        let n = buf.len().min(self.chunk.len());
        buf[..n].copy_from_slice(&self.chunk[..n]);
        self.chunk.advance(n);
        Ok(n)
    }
}

impl Drop for Source<'_> {
    fn drop(&mut self) {
        // Dropped early, or the client refused the stream: the rest of the answer is read
        // (and dropped) so that the connection stays in step.
        while !self.ended {
            match self.client.next_event() {
                Ok(Event::ReadyForQuery(_)) | Err(_) => self.ended = true,
                Ok(_) => {}
            }
        }
    }
}

/// A `COPY ... TO STDOUT (FORMAT binary)` in progress; see [`Client::copy_out`]. Dropped
/// before its end, it reads the rest of the stream.
pub struct CopyOut<'a> {
    reader: CopyReader<Source<'a>>,
    outcome: Rc<RefCell<Outcome>>,
}

impl CopyOut<'_> {
    /// The columns' types, as the server described them.
    pub fn types(&self) -> &[Type] {
        self.reader.types()
    }

    /// The next row, or `None` at the end. Its values are read with
    /// [`CopyRow::get`](tarvel_types::copy::CopyRow::get).
    pub fn next_row(&mut self) -> Result<Option<CopyRow<'_>>, Error> {
        let outcome = &self.outcome;
        match self.reader.next_row() {
            Ok(row) => Ok(row),
            Err(e) => Err(outcome
                .borrow_mut()
                .error
                .take()
                .unwrap_or_else(|| copy_error(e))),
        }
    }

    /// The number of rows the server sent, once the last was read.
    pub fn rows(&self) -> Option<u64> {
        self.outcome.borrow().rows
    }
}
