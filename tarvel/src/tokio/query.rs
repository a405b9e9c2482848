//! Statements and rows: preparing (with the shared type and statement caches), binding,
//! executing, reading, each request pipelined with the other tasks'.

use std::collections::VecDeque;
use std::pin::Pin;
use std::sync::Arc;
use std::task::{Context, Poll};

use tarvel_types::{ToSql, Type};

use super::conn::{Queue, Response, Shared};
use super::Client;
use crate::client_shared::Description;
use crate::error::{DbError, Error};
use crate::proto::{Event, FieldDescription, TransactionStatus};
use crate::row::{Column, Row};
use crate::statement::{Source, Statement, ToStatement};
use crate::type_cache;

pub(crate) use crate::client_shared::{columns, is_stale_statement, rows_affected};

pub(crate) fn unexpected(shared: &Shared, event: Event) -> Error {
    let why = format!("an answer the request did not expect: {event:?}");
    shared.close_all(&why);
    Error::Protocol(why)
}

impl Client {
    /// Prepares a statement: the server parses it and describes its parameter and column
    /// types, each resolved through the type cache.
    ///
    /// ```no_run
    /// # async fn run(client: &tarvel::tokio::Client) -> Result<(), tarvel::Error> {
    /// let statement = client.prepare("SELECT $1::int4 + 1 AS next").await?;
    /// assert_eq!(statement.params(), [tarvel::Type::INT4]);
    /// let next: i32 = client.query_one(&statement, &[&41i32]).await?.get(0)?;
    /// # Ok(())
    /// # }
    /// ```
    pub async fn prepare(&self, sql: &str) -> Result<Statement, Error> {
        self.prepare_typed(sql, &[]).await
    }

    /// Prepares a statement with the types of its first parameters given (the server
    /// infers the others).
    pub async fn prepare_typed(&self, sql: &str, types: &[Type]) -> Result<Statement, Error> {
        let oids: Vec<u32> = types.iter().map(Type::oid).collect();
        self.limited(describe_sql(&self.shared, sql, &oids, true))
            .await
    }

    /// Runs a statement and gives the number of rows it affected (inserted, updated,
    /// deleted, or returned).
    pub async fn execute<S>(
        &self,
        statement: &S,
        params: &[&(dyn ToSql + Sync)],
    ) -> Result<u64, Error>
    where
        S: ?Sized + ToStatement + Sync,
    {
        self.limited(async {
            let mut rows = rows(&self.shared, statement.as_source(), params).await?;
            while let Some(row) = rows.next().await {
                row?;
            }
            Ok(rows.rows_affected().unwrap_or(0))
        })
        .await
    }

    /// Runs a statement and gives all its rows.
    pub async fn query<S>(
        &self,
        statement: &S,
        params: &[&(dyn ToSql + Sync)],
    ) -> Result<Vec<Row>, Error>
    where
        S: ?Sized + ToStatement + Sync,
    {
        self.limited(async {
            let mut rows = rows(&self.shared, statement.as_source(), params).await?;
            let mut all = Vec::new();
            while let Some(row) = rows.next().await {
                all.push(row?);
            }
            Ok(all)
        })
        .await
    }

    /// Runs a statement that returns exactly one row, and gives it; any other number of
    /// rows is an [`Error::RowCount`].
    pub async fn query_one<S>(
        &self,
        statement: &S,
        params: &[&(dyn ToSql + Sync)],
    ) -> Result<Row, Error>
    where
        S: ?Sized + ToStatement + Sync,
    {
        self.limited(single(
            &self.shared,
            statement.as_source(),
            params,
            "exactly one",
        ))
        .await?
        .ok_or(Error::RowCount {
            expected: "exactly one",
            actual: 0,
        })
    }

    /// Runs a statement that returns at most one row, and gives it; more rows are an
    /// [`Error::RowCount`].
    pub async fn query_opt<S>(
        &self,
        statement: &S,
        params: &[&(dyn ToSql + Sync)],
    ) -> Result<Option<Row>, Error>
    where
        S: ?Sized + ToStatement + Sync,
    {
        self.limited(single(
            &self.shared,
            statement.as_source(),
            params,
            "at most one",
        ))
        .await
    }

    /// Runs a statement and gives its rows as a stream, as they arrive: memory stays
    /// constant whatever the size of the result (the connection's reader waits for the
    /// stream to be read, so the other requests on this connection wait for it too; do not
    /// wait for another query of this connection while holding the stream unread).
    /// Dropping the stream early has the rest of the result read and dropped in the
    /// background.
    ///
    /// ```no_run
    /// # async fn run(client: &tarvel::tokio::Client) -> Result<(), tarvel::Error> {
    /// let mut rows = client.query_iter("SELECT generate_series(1, 1000000)::int8", &[]).await?;
    /// let mut sum = 0i64;
    /// while let Some(row) = rows.next().await {
    ///     sum += row?.get::<_, i64>(0)?;
    /// }
    /// # Ok(())
    /// # }
    /// ```
    pub async fn query_iter<S>(
        &self,
        statement: &S,
        params: &[&(dyn ToSql + Sync)],
    ) -> Result<RowStream, Error>
    where
        S: ?Sized + ToStatement + Sync,
    {
        self.limited(rows(&self.shared, statement.as_source(), params))
            .await
    }

    /// Runs one or more statements separated by semicolons, with the simple query protocol
    /// (text, no parameters; their rows are dropped). The first error stops the batch.
    /// Nothing is pipelined behind a batch (a `COPY FROM STDIN` in it, which is refused,
    /// would take the requests behind it for its data).
    pub async fn batch_execute(&self, sql: &str) -> Result<(), Error> {
        self.limited(simple(&self.shared, sql, true)).await
    }
}

/// Runs a simple query; `exclusive` when its text is not known to hold no COPY.
pub(crate) async fn simple(shared: &Arc<Shared>, sql: &str, exclusive: bool) -> Result<(), Error> {
    let how = Queue {
        exclusive,
        simple: true,
        ..Queue::default()
    };
    let mut response = shared
        .request(how, |state| state.conn.simple_query(sql))
        .await?;
    finish_simple(&mut response).await
}

/// Reads a simple query's answer to its ReadyForQuery; the first error among it (the
/// server skips the rest of the text after it). The answer is read past the error to its
/// end, so that an error that ends the session is reported as the server's reason.
pub(crate) async fn finish_simple(response: &mut Response) -> Result<(), Error> {
    loop {
        match response.next().await? {
            Event::ReadyForQuery(_) => return Ok(()),
            Event::Error(e) => return Err(response.after_error(e).await),
            _ => {}
        }
    }
}

/// Parses and describes `sql` (named, unless only unnamed statements are used).
async fn describe_sql(
    shared: &Arc<Shared>,
    sql: &str,
    oids: &[u32],
    named: bool,
) -> Result<Statement, Error> {
    if crate::client_shared::pipeline::is_copy_from_stdin(sql) {
        return Err(Error::Config(
            "COPY FROM STDIN runs through copy_in, not as a statement".into(),
        ));
    }
    let mut name = String::new();
    let mut response = shared
        .request(Queue::default(), |state| {
            if named && !state.unnamed_only {
                state.next_name += 1;
                name = format!("tarvel_s{}", state.next_name);
            }
            state.conn.parse(&name, sql, oids)?;
            state.conn.describe_statement(&name)?;
            state.conn.sync()
        })
        .await?;
    let mut description = Description::new();
    loop {
        match description.read(response.next().await?) {
            None => {}
            Some(Event::ReadyForQuery(_)) => break,
            Some(Event::Error(e)) => return Err(response.after_error(e).await),
            Some(other) => return Err(unexpected(shared, other)),
        }
    }
    resolve_types(shared, description.oids()).await?;
    let closer = (!name.is_empty()).then(|| shared.to_close.clone());
    description.statement(&shared.lock().types, name, sql, closer)
}

/// Describes the oids the cache does not know with the catalog query, and caches them: the
/// oids' names first, then the catalog query over the names (as the blocking client: given
/// as a constant, the names let the server plan the catalog query well).
pub(crate) async fn resolve_types(
    shared: &Arc<Shared>,
    oids: impl IntoIterator<Item = u32>,
) -> Result<(), Error> {
    let missing = shared.lock().types.missing(oids);
    if missing.is_empty() {
        return Ok(());
    }
    let names = run_unnamed(
        shared,
        false,
        type_cache::NAMES_SQL,
        &type_cache::names_param(),
        &missing,
        type_cache::names_columns(),
    )
    .await?;
    let names: Vec<String> = match names.first() {
        Some(row) => row.get::<_, Option<Vec<String>>>(0)?.unwrap_or_default(),
        None => Vec::new(),
    };
    // JIT compilation off for the catalog query's own implicit transaction, as the blocking
    // client does (its estimated cost passes the server's JIT thresholds, and compiling it
    // costs far more than running it); not inside a transaction, where it would last.
    let rows = run_unnamed(
        shared,
        true,
        tarvel_types::catalog::DESCRIBE_TYPES,
        &type_cache::describe_param(),
        &names,
        type_cache::lookup_columns(),
    )
    .await?;
    let catalog = type_cache::catalog_from_rows(&rows)?;
    let mut state = shared.lock();
    state.types.insert(&catalog);
    if let Some(oid) = missing.iter().find(|&&oid| state.types.get(oid).is_none()) {
        return Err(state.types.require(*oid).unwrap_err());
    }
    Ok(())
}

/// Runs `sql` as the unnamed statement with its one parameter and its columns known
/// beforehand: one round trip, no description; with `jit_off` (outside a transaction) after
/// turning JIT off for its implicit transaction.
async fn run_unnamed(
    shared: &Arc<Shared>,
    jit_off: bool,
    sql: &str,
    param_type: &Type,
    param: &(dyn ToSql + Sync),
    columns: Arc<[Column]>,
) -> Result<Vec<Row>, Error> {
    let mut prelude = false;
    let mut response = shared
        .request(Queue::default(), |state| {
            prelude = jit_off && state.conn.transaction_status() == TransactionStatus::Idle;
            if prelude {
                state.conn.parse("", type_cache::JIT_OFF_SQL, &[])?;
                state.conn.bind("", "", &[], &[])?;
                state.conn.execute("", 0)?;
            }
            state.conn.parse("", sql, &[param_type.oid()])?;
            state.conn.bind(
                "",
                "",
                &[param as &dyn ToSql],
                std::slice::from_ref(param_type),
            )?;
            state.conn.execute("", 0)?;
            state.conn.sync()
        })
        .await?;
    let mut rows = Vec::new();
    let mut error = None;
    loop {
        match response.next().await? {
            Event::ParseComplete | Event::BindComplete => {}
            // The prelude's answer ends with its CommandComplete.
            Event::DataRow(_) if prelude => {}
            Event::CommandComplete(_) => prelude = false,
            Event::DataRow(data) => rows.push(Row::new(columns.clone(), data)?),
            Event::Error(e) => error = error.or(Some(e)),
            Event::ReadyForQuery(_) => break,
            other => return Err(unexpected(shared, other)),
        }
    }
    match error {
        Some(e) => Err(Error::Db(e)),
        None => Ok(rows),
    }
}

/// The statement for `source`: the given one, or the cached one of the SQL text
/// (prepared on a miss). Also tells whether it came from the cache.
pub(crate) async fn statement_for(
    shared: &Arc<Shared>,
    source: &Source<'_>,
) -> Result<(Statement, bool), Error> {
    match source {
        Source::Statement(s) => {
            s.check_owner(&shared.to_close)?;
            Ok(((*s).clone(), false))
        }
        Source::Sql(sql) => {
            // Tasks meeting the same new text at once share one preparation: the first
            // prepares (another takes over if its future is dropped), the others wait.
            let cell = {
                let mut state = shared.lock();
                if let Some(s) = state.statements.get(sql) {
                    return Ok((s, true));
                }
                state.preparing.entry(sql.to_string()).or_default().clone()
            };
            let prepared = cell
                .get_or_try_init(|| describe_sql(shared, sql, &[], true))
                .await
                .cloned();
            let mut state = shared.lock();
            if state
                .preparing
                .get(*sql)
                .is_some_and(|c| Arc::ptr_eq(c, &cell))
            {
                state.preparing.remove(*sql);
            }
            let s = prepared?;
            state.statements.insert(sql, s.clone());
            Ok((s, true))
        }
    }
}

/// Sends a statement's Bind, Execute and Sync (with its Parse, when it is unnamed) and
/// reads up to the first row: what [`RowStream`] goes on from. A cached statement whose
/// result type changed under it, or that the session deallocated (`DEALLOCATE ALL`,
/// `DISCARD ALL`), is prepared again and tried once more outside a transaction; inside one
/// it is dropped from the cache and the error returned.
async fn rows(
    shared: &Arc<Shared>,
    source: Source<'_>,
    params: &[&(dyn ToSql + Sync)],
) -> Result<RowStream, Error> {
    let mut retried = false;
    loop {
        let (statement, cached) = statement_for(shared, &source).await?;
        match start_statement(shared, &statement, params).await {
            Err(Error::Db(e)) if is_stale_statement(&e) && cached => {
                if let Source::Sql(sql) = source {
                    shared.lock().statements.remove(sql);
                }
                let idle = shared.lock().conn.transaction_status() == TransactionStatus::Idle;
                if retried || !idle {
                    return Err(Error::Db(e));
                }
                retried = true;
            }
            other => return other,
        }
    }
}

async fn start_statement(
    shared: &Arc<Shared>,
    statement: &Statement,
    params: &[&(dyn ToSql + Sync)],
) -> Result<RowStream, Error> {
    if params.len() != statement.params().len() {
        return Err(Error::ParamCount {
            expected: statement.params().len(),
            actual: params.len(),
        });
    }
    let unnamed = statement.name().is_empty();
    let mut response = shared
        .request(Queue::default(), |state| {
            if unnamed {
                let oids: Vec<u32> = statement.params().iter().map(Type::oid).collect();
                state.conn.parse("", statement.sql(), &oids)?;
            }
            let values: Vec<&dyn ToSql> = params.iter().map(|&p| p as &dyn ToSql).collect();
            state
                .conn
                .bind("", statement.name(), &values, statement.params())?;
            if unnamed {
                // The unnamed statement is parsed anew each time, so its columns are
                // described anew too: the text's result may have changed since.
                state.conn.describe_portal("")?;
            }
            state.conn.execute("", 0)?;
            state.conn.sync()
        })
        .await?;
    loop {
        match response.next().await? {
            Event::ParseComplete | Event::CloseComplete => {}
            Event::BindComplete if !unnamed => {
                return Ok(RowStream::new(response, statement.columns_arc().clone()))
            }
            Event::BindComplete => {}
            Event::NoData => return Ok(RowStream::new(response, Arc::from(Vec::new()))),
            Event::RowDescription(fields) => {
                let same = fields.len() == statement.columns().len()
                    && fields
                        .iter()
                        .zip(statement.columns())
                        .all(|(f, c)| f.type_oid == c.type_().oid() && f.name == c.name());
                if same {
                    return Ok(RowStream::new(response, statement.columns_arc().clone()));
                }
                let known = {
                    let state = shared.lock();
                    state
                        .types
                        .missing(fields.iter().map(|f| f.type_oid))
                        .is_empty()
                        .then(|| columns(&state.types, &fields))
                };
                if let Some(columns) = known {
                    return Ok(RowStream::new(response, columns?));
                }
                // Types to describe first: the rows are read whole, then the types
                // looked up, then the rows made.
                return buffered(shared, response, &fields).await;
            }
            Event::Error(e) => return Err(response.after_error(e).await),
            other => return Err(unexpected(shared, other)),
        }
    }
}

/// Reads a result whose column types are still to be described, describes them, and
/// gives a stream over the rows read.
async fn buffered(
    shared: &Arc<Shared>,
    mut response: Response,
    fields: &[FieldDescription],
) -> Result<RowStream, Error> {
    let mut raw = Vec::new();
    let mut tag = None;
    loop {
        match response.next().await? {
            Event::DataRow(row) => raw.push(row),
            Event::CommandComplete(t) => tag = Some(t),
            Event::EmptyQuery | Event::PortalSuspended => {}
            Event::CopyOut(_) | Event::CopyData(_) | Event::CopyDone => {}
            Event::ReadyForQuery(_) => break,
            Event::Error(e) => return Err(response.after_error(e).await),
            other => return Err(unexpected(shared, other)),
        }
    }
    resolve_types(shared, fields.iter().map(|f| f.type_oid)).await?;
    let columns = columns(&shared.lock().types, fields)?;
    let rows = raw
        .into_iter()
        .map(|data| Row::new(columns.clone(), data))
        .collect::<Result<VecDeque<_>, _>>()?;
    let mut stream = RowStream::new(response, columns);
    stream.buffered = rows;
    stream.tag = tag;
    stream.done = true;
    Ok(stream)
}

async fn single(
    shared: &Arc<Shared>,
    source: Source<'_>,
    params: &[&(dyn ToSql + Sync)],
    expected: &'static str,
) -> Result<Option<Row>, Error> {
    let mut rows = rows(shared, source, params).await?;
    let first = rows.next().await.transpose()?;
    let mut more = false;
    while let Some(row) = rows.next().await {
        row?;
        more = true;
    }
    if more {
        return Err(Error::RowCount {
            expected,
            actual: 2,
        });
    }
    Ok(first)
}

/// The rows of a statement as a stream of `Result<Row, Error>`, read as they arrive; see
/// [`Client::query_iter`].
pub struct RowStream {
    response: Response,
    columns: Arc<[Column]>,
    done: bool,
    buffered: VecDeque<Row>,
    tag: Option<String>,
    /// A server error met, reported once the answer has ended.
    failed: Option<Box<DbError>>,
}

impl std::fmt::Debug for RowStream {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("RowStream")
            .field("columns", &self.columns)
            .field("done", &self.done)
            .finish_non_exhaustive()
    }
}

impl RowStream {
    fn new(response: Response, columns: Arc<[Column]>) -> RowStream {
        RowStream {
            response,
            columns,
            done: false,
            buffered: VecDeque::new(),
            tag: None,
            failed: None,
        }
    }

    /// The columns of the rows.
    pub fn columns(&self) -> &[Column] {
        &self.columns
    }

    /// The number of rows the statement affected, once the stream has ended.
    pub fn rows_affected(&self) -> Option<u64> {
        self.tag.as_deref().map(rows_affected)
    }

    /// The next row, `None` at the end.
    pub async fn next(&mut self) -> Option<Result<Row, Error>> {
        std::future::poll_fn(|cx| self.poll_row(cx)).await
    }

    fn poll_row(&mut self, cx: &mut Context<'_>) -> Poll<Option<Result<Row, Error>>> {
        if let Some(row) = self.buffered.pop_front() {
            return Poll::Ready(Some(Ok(row)));
        }
        if self.done {
            return Poll::Ready(None);
        }
        loop {
            let event = match self.response.poll_event(cx) {
                Poll::Pending => return Poll::Pending,
                Poll::Ready(Ok(event)) => event,
                Poll::Ready(Err(e)) => {
                    self.done = true;
                    // The server's report (a FATAL one that closed the connection) says
                    // more than the hang-up after it.
                    let e = self.failed.take().map_or(e, Error::Db);
                    return Poll::Ready(Some(Err(e)));
                }
            };
            match event {
                Event::DataRow(data) if self.failed.is_none() => {
                    let row = Row::new(self.columns.clone(), data);
                    if let Err(e) = &row {
                        // A row that does not fit its description: the server is not to be
                        // trusted with the rest.
                        self.response.shared().close_all(&e.to_string());
                        self.done = true;
                    }
                    return Poll::Ready(Some(row));
                }
                Event::CommandComplete(tag) => self.tag = Some(tag),
                Event::ReadyForQuery(_) => {
                    self.done = true;
                    return Poll::Ready(self.failed.take().map(|e| Err(Error::Db(e))));
                }
                Event::Error(e) => {
                    self.failed = self.failed.take().or(Some(e));
                }
                Event::DataRow(_) | Event::EmptyQuery | Event::PortalSuspended => {}
                // A COPY TO STDOUT run as a query: its data are dropped (`copy_out` reads
                // them), its tag counts its rows.
                Event::CopyOut(_) | Event::CopyData(_) | Event::CopyDone => {}
                other => {
                    self.done = true;
                    return Poll::Ready(Some(Err(unexpected(self.response.shared(), other))));
                }
            }
        }
    }
}

impl futures_core::Stream for RowStream {
    type Item = Result<Row, Error>;

    fn poll_next(self: Pin<&mut Self>, cx: &mut Context<'_>) -> Poll<Option<Self::Item>> {
        self.get_mut().poll_row(cx)
    }
}
