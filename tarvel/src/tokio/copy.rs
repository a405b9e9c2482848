//! Binary COPY through the async connection, both ways, with the column types from the
//! server, as the blocking client's: `COPY` runs as a simple query, with nothing pipelined
//! behind it while it runs (the server would take the requests behind a COPY FROM STDIN
//! for its data).

use std::io::{self, Read, Write};
use std::sync::{Arc, Mutex};

use bytes::{Buf, BytesMut};
use tarvel_types::copy::{CopyError, CopyReader, CopyRow, CopyWriter};
use tarvel_types::{ToSql, Type};

use super::cancel::limited;
use super::conn::{Queue, Response, Shared};
use super::Client;
use crate::client_shared::{copy_in_list, copy_in_statements, rows_affected, COPY_IN_COLUMNS};
use crate::error::Error;
use crate::proto::Event;

/// How many bytes of rows go in one CopyData message.
const COPY_CHUNK: usize = 64 * 1024;

fn copy_error(e: CopyError) -> Error {
    match e {
        CopyError::Io(e) => Error::Io(e),
        other => Error::Copy(Box::new(other)),
    }
}

/// A byte buffer the COPY writer and reader share with the async side.
#[derive(Clone, Default)]
struct Shelf(Arc<Mutex<BytesMut>>);

impl Shelf {
    fn with<T>(&self, f: impl FnOnce(&mut BytesMut) -> T) -> T {
        f(&mut self.0.lock().unwrap_or_else(|p| p.into_inner()))
    }
}

impl Write for Shelf {
    fn write(&mut self, data: &[u8]) -> io::Result<usize> {
        self.with(|b| b.extend_from_slice(data));
        Ok(data.len())
    }

    fn flush(&mut self) -> io::Result<()> {
        Ok(())
    }
}

impl Read for Shelf {
    fn read(&mut self, buf: &mut [u8]) -> io::Result<usize> {
        Ok(self.with(|b| {
            let n = buf.len().min(b.len());
            buf[..n].copy_from_slice(&b[..n]);
            b.advance(n);
            n
        }))
    }
}

impl Client {
    /// Starts `COPY table (columns) FROM STDIN (FORMAT binary)`, the column types described
    /// by the server first; see the blocking [`copy_in`](crate::Client::copy_in). Rows
    /// stream to the server as they are written. A row refused on the client's side aborts
    /// the COPY (CopyFail: the server lands none of it); so does dropping the writer
    /// unfinished, or dropping a future of it.
    ///
    /// ```no_run
    /// # async fn run(client: &tarvel::tokio::Client) -> Result<(), tarvel::Error> {
    /// let mut copy = client.copy_in("items", &["id", "name"]).await?;
    /// for i in 0..1000i32 {
    ///     copy.write_row(&[&i, &format!("item {i}")]).await?;
    /// }
    /// assert_eq!(copy.finish().await?, 1000);
    /// # Ok(())
    /// # }
    /// ```
    pub async fn copy_in(&self, table: &str, columns: &[&str]) -> Result<CopyIn, Error> {
        self.limited(self.start_copy_in(table, columns)).await
    }

    async fn start_copy_in(&self, table: &str, columns: &[&str]) -> Result<CopyIn, Error> {
        let list = if columns.is_empty() {
            copy_in_list(&self.query(COPY_IN_COLUMNS, &[&table]).await?)?
        } else {
            columns.join(", ")
        };
        let (describe, sql) = copy_in_statements(table, &list);
        let types = self.column_types(&describe).await?;
        let mut response = start_copy(&self.shared, &sql, true).await?;
        match response.next().await? {
            Event::CopyIn(_) => {}
            Event::Error(e) => return Err(response.after_error(e).await),
            other => {
                return Err(Error::protocol(format!(
                    "COPY FROM STDIN answered {other:?}"
                )))
            }
        }
        let shelf = Shelf::default();
        let writer = CopyWriter::new(shelf.clone(), types).map_err(copy_error)?;
        Ok(CopyIn {
            shared: self.shared.clone(),
            response,
            writer: Some(writer),
            shelf,
        })
    }

    /// Runs `COPY (query) TO STDOUT (FORMAT binary)` and reads its rows, the column types
    /// described by the server first; see the blocking [`copy_out`](crate::Client::copy_out).
    /// Dropped before its end, the rest of the stream is read and dropped in the background.
    ///
    /// ```no_run
    /// # async fn run(client: &tarvel::tokio::Client) -> Result<(), tarvel::Error> {
    /// let mut copy = client.copy_out("SELECT id, name FROM items").await?;
    /// while let Some(row) = copy.next_row().await? {
    ///     let (id, name): (i32, String) = (row.get(0)?, row.get(1)?);
    /// }
    /// # Ok(())
    /// # }
    /// ```
    pub async fn copy_out(&self, query: &str) -> Result<CopyOut, Error> {
        self.limited(self.start_copy_out(query)).await
    }

    async fn start_copy_out(&self, query: &str) -> Result<CopyOut, Error> {
        let types = self.column_types(query).await?;
        let sql = format!("COPY ({query}) TO STDOUT (FORMAT binary)");
        let mut response = start_copy(&self.shared, &sql, false).await?;
        match response.next().await? {
            Event::CopyOut(_) => {}
            Event::Error(e) => return Err(response.after_error(e).await),
            other => {
                return Err(Error::protocol(format!(
                    "COPY TO STDOUT answered {other:?}"
                )))
            }
        }
        let mut out = CopyOut {
            shared: self.shared.clone(),
            response,
            shelf: Shelf::default(),
            reader: None,
            data_done: false,
            ended: false,
            rows: None,
        };
        // The header first: the reader checks it when it is made.
        while !out.data_done && out.shelf.with(|b| header_len(b).is_none()) {
            out.more().await?;
        }
        out.reader = Some(CopyReader::new(out.shelf.clone(), types).map_err(copy_error)?);
        Ok(out)
    }

    async fn column_types(&self, query: &str) -> Result<Vec<Type>, Error> {
        let described = self.prepare(query).await?;
        Ok(described
            .columns()
            .iter()
            .map(|c| c.type_().clone())
            .collect())
    }
}

async fn start_copy(shared: &Arc<Shared>, sql: &str, copy_in: bool) -> Result<Response, Error> {
    let how = Queue {
        exclusive: true,
        simple: true,
        copy_in,
        unbounded: false,
    };
    shared
        .request(how, |state| state.conn.simple_query(sql))
        .await
}

/// The length of the binary COPY header at the front of `b`, once it is all there.
fn header_len(b: &[u8]) -> Option<usize> {
    let ext = i32::from_be_bytes(b.get(15..19)?.try_into().ok()?);
    let len = 19 + usize::try_from(ext).unwrap_or(0);
    (b.len() >= len).then_some(len)
}

/// Whether a whole tuple (or the trailer) is at the front of `b`.
fn whole_row(b: &[u8]) -> bool {
    let Some(count) = b.get(..2) else {
        return false;
    };
    let count = i16::from_be_bytes([count[0], count[1]]);
    if count < 0 {
        return true;
    }
    let mut at = 2usize;
    for _ in 0..count {
        let Some(len) = b.get(at..at + 4) else {
            return false;
        };
        let len = i32::from_be_bytes(len.try_into().expect("four bytes"));
        at += 4 + usize::try_from(len).unwrap_or(0);
        if at > b.len() {
            return false;
        }
    }
    true
}

/// A `COPY ... FROM STDIN (FORMAT binary)` in progress; see [`Client::copy_in`].
pub struct CopyIn {
    shared: Arc<Shared>,
    response: Response,
    writer: Option<CopyWriter<Shelf>>,
    shelf: Shelf,
}

impl std::fmt::Debug for CopyIn {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("CopyIn")
            .field("types", &self.types())
            .finish_non_exhaustive()
    }
}

impl CopyIn {
    /// The columns' types, as the server described them.
    pub fn types(&self) -> &[Type] {
        self.writer.as_ref().map_or(&[], |w| w.types())
    }

    /// Writes one row, a value per column, each through `to_sql_checked`. A value that is
    /// refused aborts the whole COPY: the server lands none of its rows and the error says
    /// which row, column and types.
    pub async fn write_row(&mut self, values: &[&(dyn ToSql + Sync)]) -> Result<(), Error> {
        let Some(writer) = self.writer.as_mut() else {
            return Err(Error::protocol("the COPY was already aborted"));
        };
        let written = {
            let values: Vec<&dyn ToSql> = values.iter().map(|&v| v as &dyn ToSql).collect();
            writer.write_row(&values)
        };
        match written {
            Ok(()) => {}
            Err(
                e @ (CopyError::Value { .. }
                | CopyError::FieldCount { .. }
                | CopyError::FieldTooLong { .. }),
            ) => {
                self.abort(&e.to_string()).await;
                return Err(Error::Copy(Box::new(e)));
            }
            Err(e) => {
                self.writer = None;
                return Err(copy_error(e));
            }
        }
        if self.shelf.with(|b| b.len()) >= COPY_CHUNK {
            let shared = self.shared.clone();
            if let Err(e) = limited(&shared, self.send_data()).await {
                // Timed out (the server cancelled the COPY) or the connection is lost:
                // the COPY cannot go on.
                self.writer = None;
                return Err(e);
            }
        }
        Ok(())
    }

    /// Moves the written bytes into CopyData messages and writes them.
    async fn send_data(&mut self) -> Result<(), Error> {
        let data = self.shelf.with(|b| b.split());
        if !data.is_empty() {
            self.shared.lock().conn.copy_data(&data)?;
        }
        self.shared.send().await
    }

    /// Ends the COPY and gives the number of rows the server took.
    pub async fn finish(mut self) -> Result<u64, Error> {
        let Some(writer) = self.writer.take() else {
            return Err(Error::protocol("the COPY was already aborted"));
        };
        writer.finish().map_err(copy_error)?;
        let data = self.shelf.with(|b| b.split());
        {
            let mut state = self.shared.lock();
            if state.conn.in_copy_in() {
                if !data.is_empty() {
                    state.conn.copy_data(&data)?;
                }
                state.conn.copy_done()?;
            }
        }
        let shared = self.shared.clone();
        limited(&shared, async {
            self.shared.send().await?;
            end_copy(&mut self.response).await
        })
        .await
    }

    /// Aborts with CopyFail and reads the server's answer (its error, expected).
    async fn abort(&mut self, reason: &str) {
        self.writer = None;
        self.shelf.with(|b| b.clear());
        let failed = {
            let mut state = self.shared.lock();
            state.conn.in_copy_in() && state.conn.copy_fail(reason).is_ok()
        };
        if failed && self.shared.send().await.is_ok() {
            let _ = end_copy(&mut self.response).await;
        }
    }
}

impl Drop for CopyIn {
    fn drop(&mut self) {
        if self.writer.is_some() {
            let mut state = self.shared.lock();
            if state.conn.in_copy_in() {
                let _ = state
                    .conn
                    .copy_fail("the COPY was dropped before it was finished");
            }
            drop(state);
            self.shared.flush_in_background();
        }
    }
}

/// Reads the end of a COPY: its CommandComplete and ReadyForQuery; the rows it counted.
async fn end_copy(response: &mut Response) -> Result<u64, Error> {
    let mut rows = 0;
    loop {
        match response.next().await? {
            Event::CommandComplete(tag) => rows = rows_affected(&tag),
            Event::ReadyForQuery(_) => return Ok(rows),
            Event::Error(e) => return Err(response.after_error(e).await),
            _ => {}
        }
    }
}

/// A `COPY ... TO STDOUT (FORMAT binary)` in progress; see [`Client::copy_out`].
pub struct CopyOut {
    shared: Arc<Shared>,
    response: Response,
    shelf: Shelf,
    reader: Option<CopyReader<Shelf>>,
    /// The server's CopyDone came.
    data_done: bool,
    /// The answer was read to its ReadyForQuery.
    ended: bool,
    rows: Option<u64>,
}

impl std::fmt::Debug for CopyOut {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("CopyOut")
            .field("types", &self.types())
            .finish_non_exhaustive()
    }
}

impl CopyOut {
    /// The columns' types, as the server described them.
    pub fn types(&self) -> &[Type] {
        self.reader.as_ref().map_or(&[], |r| r.types())
    }

    /// Reads the next piece of the answer.
    async fn more(&mut self) -> Result<(), Error> {
        if self.ended {
            return Ok(());
        }
        match self.response.next().await? {
            Event::CopyData(data) => self.shelf.with(|b| b.extend_from_slice(&data)),
            Event::CopyDone => self.data_done = true,
            Event::CommandComplete(tag) => self.rows = Some(rows_affected(&tag)),
            Event::ReadyForQuery(_) => {
                self.data_done = true;
                self.ended = true;
            }
            Event::Error(e) => {
                self.ended = true;
                return Err(self.response.after_error(e).await);
            }
            other => return Err(Error::protocol(format!("COPY TO STDOUT sent {other:?}"))),
        }
        Ok(())
    }

    /// The next row, or `None` at the end. Its values are read with
    /// [`CopyRow::get`](tarvel_types::copy::CopyRow::get).
    pub async fn next_row(&mut self) -> Result<Option<CopyRow<'_>>, Error> {
        // Only a wait for the server is under the query timeout; a row already read is not.
        if !self.row_ready() || self.data_done && !self.ended {
            let shared = self.shared.clone();
            limited(&shared, self.fill()).await?;
        }
        let reader = self
            .reader
            .as_mut()
            .ok_or_else(|| Error::protocol("the COPY stream has no header"))?;
        reader.next_row().map_err(copy_error)
    }

    /// Reads until a whole row (or the end of the answer) is on the shelf.
    async fn fill(&mut self) -> Result<(), Error> {
        while !(self.row_ready() || self.data_done) {
            self.more().await?;
        }
        if self.data_done {
            // The rest of the answer (the row count), so that the stream's end is the
            // request's end.
            while !self.ended {
                self.more().await?;
            }
        }
        Ok(())
    }

    /// Whether a whole row (or the trailer, with the end of the data) is on the shelf.
    fn row_ready(&self) -> bool {
        self.shelf.with(|b| {
            // The trailer is read to the end of the data, which must be there.
            whole_row(b) && (b.first() != Some(&0xff) || b.len() > 2 || self.data_done)
        })
    }

    /// The number of rows the server sent, once the last was read.
    pub fn rows(&self) -> Option<u64> {
        self.rows
    }
}
