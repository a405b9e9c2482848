//! Statements and rows: preparing (with the type cache), binding, executing, reading.

use std::collections::VecDeque;
use std::panic::{catch_unwind, resume_unwind, AssertUnwindSafe};
use std::sync::Arc;

use tarvel_types::{ToSql, Type};

use super::Client;
use crate::client_shared::Description;
use crate::error::Error;
use crate::proto::{Event, FieldDescription};
use crate::row::{Column, Row};
use crate::statement::{Source, Statement, StatementInner, ToStatement};
use crate::type_cache;

pub(crate) use crate::client_shared::{is_stale_statement, rows_affected};

impl Client {
    /// Prepares a statement: the server parses it and describes its parameter and column
    /// types, each resolved through the type cache.
    ///
    /// ```no_run
    /// # fn main() -> Result<(), tarvel::Error> {
    /// # let mut client = tarvel::Client::connect("")?;
    /// let statement = client.prepare("SELECT $1::int4 + 1 AS next")?;
    /// assert_eq!(statement.params(), [tarvel::Type::INT4]);
    /// assert_eq!(statement.columns()[0].name(), "next");
    /// let next: i32 = client.query_one(&statement, &[&41i32])?.get(0)?;
    /// # Ok(())
    /// # }
    /// ```
    pub fn prepare(&mut self, sql: &str) -> Result<Statement, Error> {
        self.prepare_typed(sql, &[])
    }

    /// Prepares a statement with the types of its first parameters given (the server
    /// infers the others).
    pub fn prepare_typed(&mut self, sql: &str, types: &[Type]) -> Result<Statement, Error> {
        let oids: Vec<u32> = types.iter().map(Type::oid).collect();
        self.describe_sql(sql, &oids, true)
    }

    /// The column types `sql` would return, described as the unnamed statement: one round
    /// trip, and no statement left to close afterwards (COPY's setup needs only the types).
    pub(super) fn describe_column_types(&mut self, sql: &str) -> Result<Vec<Type>, Error> {
        let described = self.describe_sql(sql, &[], false)?;
        Ok(described
            .columns()
            .iter()
            .map(|c| c.type_().clone())
            .collect())
    }

    /// Queues a Close for each statement dropped since the last request.
    ///
    /// The names stay on their list until [`closes_sent`](Client::closes_sent) says the
    /// request holding the Closes was queued whole: a request rolled back keeps them for the
    /// next one.
    pub(crate) fn queue_closes(&mut self) -> Result<(), Error> {
        let names: Vec<String> = match self.to_close.lock() {
            Ok(names) => names.clone(),
            Err(_) => Vec::new(),
        };
        for name in names.iter().filter(|n| !n.is_empty()) {
            self.conn.close_statement(name)?;
        }
        self.closes_queued = names.len();
        Ok(())
    }

    /// The Closes [`queue_closes`](Client::queue_closes) queued are part of a request that
    /// goes out: their names leave the list.
    pub(crate) fn closes_sent(&mut self) {
        let n = std::mem::take(&mut self.closes_queued);
        if let Ok(mut names) = self.to_close.lock() {
            let n = n.min(names.len());
            names.drain(..n);
        }
    }

    fn new_name(&mut self) -> String {
        self.next_name += 1;
        format!("tarvel_s{}", self.next_name)
    }

    /// Parses and describes `sql` (named, unless only unnamed statements are used).
    fn describe_sql(&mut self, sql: &str, oids: &[u32], named: bool) -> Result<Statement, Error> {
        let name = if named && !self.unnamed_only {
            self.new_name()
        } else {
            String::new()
        };
        let mark = self.conn.mark();
        let queued = (|| {
            self.queue_closes()?;
            self.conn.parse(&name, sql, oids)?;
            self.conn.describe_statement(&name)?;
            self.conn.sync()
        })();
        if let Err(e) = queued {
            self.conn.rollback(mark);
            self.closes_queued = 0;
            return Err(e);
        }
        self.closes_sent();
        self.write_out()?;
        let mut description = Description::new();
        loop {
            match description.read(self.next_event()?) {
                None => {}
                Some(Event::ReadyForQuery(_)) => break,
                Some(Event::Error(e)) => return Err(self.after_error(e)),
                Some(other) => return Err(self.unexpected(other)),
            }
        }
        self.resolve_types(description.oids())?;
        let closer = (!name.is_empty()).then(|| self.to_close.clone());
        description.statement(&self.types, name, sql, closer)
    }

    pub(crate) fn columns(&self, fields: &[FieldDescription]) -> Result<Arc<[Column]>, Error> {
        crate::client_shared::columns(&self.types, fields)
    }

    /// Describes the oids the cache does not know with the catalog query, and caches them.
    pub(crate) fn resolve_types(
        &mut self,
        oids: impl IntoIterator<Item = u32>,
    ) -> Result<(), Error> {
        let missing = self.types.missing(oids);
        if missing.is_empty() {
            return Ok(());
        }
        // The oids' names first, then the catalog query over the names: given as a
        // constant, the names let the server plan the catalog query well.
        let names = self.run_unnamed(
            type_cache::NAMES_SQL,
            &type_cache::names_param(),
            &missing,
            type_cache::names_columns(),
        )?;
        let names: Vec<String> = match names.first() {
            Some(row) => row.get::<_, Option<Vec<String>>>(0)?.unwrap_or_default(),
            None => Vec::new(),
        };
        // Outside a transaction, JIT compilation is turned off for this one implicit
        // transaction: the catalog query's estimated cost passes the server's JIT
        // thresholds, and compiling it costs far more than running it.
        let jit_off = self.conn.transaction_status() == crate::TransactionStatus::Idle;
        let rows = self.run_unnamed_with(
            jit_off.then_some(type_cache::JIT_OFF_SQL),
            tarvel_types::catalog::DESCRIBE_TYPES,
            &type_cache::describe_param(),
            &names,
            type_cache::lookup_columns(),
        )?;
        let catalog = type_cache::catalog_from_rows(&rows)?;
        self.types.insert(&catalog);
        if let Some(oid) = missing.iter().find(|&&oid| self.types.get(oid).is_none()) {
            return Err(self.types.require(*oid).unwrap_err());
        }
        Ok(())
    }

    /// Runs `sql` as the unnamed statement with its one parameter of type `param_type` and
    /// its columns known beforehand: one round trip, no description.
    fn run_unnamed(
        &mut self,
        sql: &str,
        param_type: &Type,
        param: &dyn ToSql,
        columns: Arc<[Column]>,
    ) -> Result<Vec<Row>, Error> {
        self.run_unnamed_with(None, sql, param_type, param, columns)
    }

    /// As [`run_unnamed`](Client::run_unnamed), after the statement `prelude` (no
    /// parameters, its rows dropped) in the same implicit transaction.
    fn run_unnamed_with(
        &mut self,
        prelude: Option<&str>,
        sql: &str,
        param_type: &Type,
        param: &dyn ToSql,
        columns: Arc<[Column]>,
    ) -> Result<Vec<Row>, Error> {
        let mark = self.conn.mark();
        let queued = (|| {
            if let Some(prelude) = prelude {
                self.conn.parse("", prelude, &[])?;
                self.conn.bind("", "", &[], &[])?;
                self.conn.execute("", 0)?;
            }
            self.conn.parse("", sql, &[param_type.oid()])?;
            self.conn
                .bind("", "", &[param], std::slice::from_ref(param_type))?;
            self.conn.execute("", 0)?;
            self.conn.sync()
        })();
        if let Err(e) = queued {
            self.conn.rollback(mark);
            return Err(e);
        }
        self.write_out()?;
        if prelude.is_some() {
            loop {
                match self.next_event()? {
                    Event::ParseComplete | Event::BindComplete | Event::DataRow(_) => {}
                    Event::CommandComplete(_) => break,
                    Event::Error(e) => return Err(self.after_error(e)),
                    other => return Err(self.unexpected(other)),
                }
            }
        }
        loop {
            match self.next_event()? {
                Event::ParseComplete => {}
                Event::BindComplete => break,
                Event::Error(e) => return Err(self.after_error(e)),
                other => return Err(self.unexpected(other)),
            }
        }
        RowIter::new(self, columns).collect()
    }

    /// The statement for `source`: the given one, or the cached one of the SQL text
    /// (prepared on a miss). Also tells whether it came from the cache.
    pub(crate) fn statement_for(
        &mut self,
        source: &Source<'_>,
    ) -> Result<(Statement, bool), Error> {
        match source {
            Source::Statement(s) => {
                s.check_owner(&self.to_close)?;
                Ok(((*s).clone(), false))
            }
            Source::Sql(sql) => {
                if let Some(s) = self.statements.get(sql) {
                    return Ok((s, true));
                }
                let s = self.describe_sql(sql, &[], true)?;
                self.statements.insert(sql, s.clone());
                Ok((s, true))
            }
        }
    }

    /// Sends a statement's Bind, Execute and Sync (with its Parse, when it is unnamed) and
    /// reads up to the first row: what [`RowIter`] goes on from. A cached statement whose
    /// result type changed under it, or that the session deallocated, is prepared again and
    /// tried once more outside a transaction; inside one it is dropped from the cache and
    /// the error returned.
    fn start(
        &mut self,
        source: &Source<'_>,
        params: &[&dyn ToSql],
    ) -> Result<(Arc<[Column]>, bool), Error> {
        let mut retried = false;
        loop {
            let (statement, cached) = self.statement_for(source)?;
            match self.start_statement(&statement, params) {
                Err(Error::Db(e)) if is_stale_statement(&e) && cached => {
                    if let Source::Sql(sql) = source {
                        self.statements.remove(sql);
                    }
                    let in_transaction =
                        self.conn.transaction_status() != crate::TransactionStatus::Idle;
                    if retried || in_transaction {
                        return Err(Error::Db(e));
                    }
                    retried = true;
                }
                other => return other,
            }
        }
    }

    /// Returns the columns, and whether they are of types still to be described (then the
    /// rows are read whole first).
    fn start_statement(
        &mut self,
        statement: &Statement,
        params: &[&dyn ToSql],
    ) -> Result<(Arc<[Column]>, bool), Error> {
        if params.len() != statement.params().len() {
            return Err(Error::ParamCount {
                expected: statement.params().len(),
                actual: params.len(),
            });
        }
        let unnamed = statement.name().is_empty();
        let mark = self.conn.mark();
        // A parameter's `to_sql` is the caller's code: should it panic, what this request
        // queued is dropped before the panic goes on, so that no later request sends it.
        let queued = catch_unwind(AssertUnwindSafe(|| {
            self.queue_closes()?;
            if unnamed {
                let oids: Vec<u32> = statement.params().iter().map(Type::oid).collect();
                self.conn.parse("", statement.sql(), &oids)?;
            }
            self.conn
                .bind("", statement.name(), params, statement.params())?;
            if unnamed {
                // The unnamed statement is parsed anew each time, so its columns are
                // described anew too: the text's result may have changed since.
                self.conn.describe_portal("")?;
            }
            self.conn.execute("", 0)?;
            self.conn.sync()
        }))
        .unwrap_or_else(|panic| {
            self.conn.rollback(mark);
            self.closes_queued = 0;
            resume_unwind(panic)
        });
        if let Err(e) = queued {
            self.conn.rollback(mark);
            self.closes_queued = 0;
            return Err(e);
        }
        self.closes_sent();
        self.write_out()?;
        loop {
            match self.next_event()? {
                Event::ParseComplete | Event::CloseComplete => {}
                Event::BindComplete if !unnamed => {
                    return Ok((statement.columns_arc().clone(), false))
                }
                Event::BindComplete => {}
                Event::NoData => return Ok((Arc::from(Vec::new()), false)),
                Event::RowDescription(fields) => {
                    let same = fields.len() == statement.columns().len()
                        && fields
                            .iter()
                            .zip(statement.columns())
                            .all(|(f, c)| f.type_oid == c.type_().oid() && f.name == c.name());
                    if same {
                        return Ok((statement.columns_arc().clone(), false));
                    }
                    if self
                        .types
                        .missing(fields.iter().map(|f| f.type_oid))
                        .is_empty()
                    {
                        let columns = self.columns(&fields)?;
                        self.recache(statement, &columns);
                        return Ok((columns, false));
                    }
                    // Types to describe, which needs the connection: the rows are read
                    // first, the columns made after.
                    let columns = fields
                        .iter()
                        .map(|f| Column {
                            name: f.name.clone(),
                            type_: Type::from_oid(f.type_oid).unwrap_or_else(|| {
                                Type::new(
                                    String::new(),
                                    f.type_oid,
                                    tarvel_types::Kind::Pseudo,
                                    String::new(),
                                )
                            }),
                        })
                        .collect();
                    return Ok((columns, true));
                }
                Event::Error(e) => return Err(self.after_error(e)),
                other => return Err(self.unexpected(other)),
            }
        }
    }

    /// Keeps the columns an unnamed statement's text was found to have now in the cache
    /// entry of that text, so that the next run compares against them.
    fn recache(&mut self, statement: &Statement, columns: &Arc<[Column]>) {
        let sql = statement.sql();
        if let Some(cached) = self.statements.get(sql) {
            if Arc::ptr_eq(&cached.0, &statement.0) {
                let fresh = Statement(Arc::new(StatementInner {
                    name: String::new(),
                    sql: sql.to_string(),
                    params: statement.params().to_vec(),
                    columns: columns.clone(),
                    closer: None,
                }));
                self.statements.insert(sql, fresh);
            }
        }
    }

    fn rows(&mut self, source: Source<'_>, params: &[&dyn ToSql]) -> Result<RowIter<'_>, Error> {
        let (columns, unresolved) = self.start(&source, params)?;
        if !unresolved {
            return Ok(RowIter::new(self, columns));
        }
        let mut raw = Vec::new();
        let mut tag = None;
        {
            let mut iter = RowIter::new(self, columns.clone());
            while let Some(row) = iter.next_raw() {
                raw.push(row?);
            }
            tag = tag.or(iter.tag.take());
        }
        self.resolve_types(columns.iter().map(|c| c.type_().oid()))?;
        let fixed: Arc<[Column]> = columns
            .iter()
            .map(|c| {
                Ok(Column {
                    name: c.name.clone(),
                    type_: self.types.require(c.type_().oid())?,
                })
            })
            .collect::<Result<_, Error>>()?;
        let buffered = raw
            .into_iter()
            .map(|data| self.make_row(&fixed, data))
            .collect::<Result<VecDeque<_>, _>>()?;
        Ok(RowIter {
            client: self,
            columns: fixed,
            done: true,
            buffered,
            tag,
        })
    }

    /// A row of `data` under `columns`; a row of another width is the server contradicting
    /// its own description, which closes the connection.
    pub(crate) fn make_row(
        &mut self,
        columns: &Arc<[Column]>,
        data: crate::proto::DataRow,
    ) -> Result<Row, Error> {
        Row::new(columns.clone(), data).inspect_err(|e| self.conn.close(e.to_string()))
    }

    /// Runs a statement and gives the number of rows it affected (inserted, updated,
    /// deleted, or returned).
    pub fn execute<S>(&mut self, statement: &S, params: &[&dyn ToSql]) -> Result<u64, Error>
    where
        S: ?Sized + ToStatement,
    {
        let mut rows = self.rows(statement.as_source(), params)?;
        // The rows are counted, not made.
        while let Some(row) = rows.next_raw() {
            row?;
        }
        Ok(rows.rows_affected().unwrap_or(0))
    }

    /// Runs a statement and gives all its rows.
    pub fn query<S>(&mut self, statement: &S, params: &[&dyn ToSql]) -> Result<Vec<Row>, Error>
    where
        S: ?Sized + ToStatement,
    {
        self.rows(statement.as_source(), params)?.collect()
    }

    /// Runs a statement that returns exactly one row, and gives it; any other number of
    /// rows is an [`Error::RowCount`].
    pub fn query_one<S>(&mut self, statement: &S, params: &[&dyn ToSql]) -> Result<Row, Error>
    where
        S: ?Sized + ToStatement,
    {
        self.single(statement.as_source(), params, "exactly one")?
            .ok_or(Error::RowCount {
                expected: "exactly one",
                actual: 0,
            })
    }

    /// Runs a statement that returns at most one row, and gives it; more rows are an
    /// [`Error::RowCount`].
    pub fn query_opt<S>(
        &mut self,
        statement: &S,
        params: &[&dyn ToSql],
    ) -> Result<Option<Row>, Error>
    where
        S: ?Sized + ToStatement,
    {
        self.single(statement.as_source(), params, "at most one")
    }

    fn single(
        &mut self,
        source: Source<'_>,
        params: &[&dyn ToSql],
        expected: &'static str,
    ) -> Result<Option<Row>, Error> {
        let mut rows = self.rows(source, params)?;
        let first = rows.next().transpose()?;
        let mut more = false;
        for row in rows.by_ref() {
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

    /// Runs a statement and gives its rows one at a time, as they arrive: memory stays
    /// constant whatever the size of the result. Dropping the iterator early reads (and
    /// drops) the rest of the result, so that the connection stays in step.
    ///
    /// ```no_run
    /// # fn main() -> Result<(), tarvel::Error> {
    /// # let mut client = tarvel::Client::connect("")?;
    /// let mut sum = 0i64;
    /// for row in client.query_iter("SELECT generate_series(1, 1000000)::int8", &[])? {
    ///     sum += row?.get::<_, i64>(0)?;
    /// }
    /// # Ok(())
    /// # }
    /// ```
    pub fn query_iter<S>(
        &mut self,
        statement: &S,
        params: &[&dyn ToSql],
    ) -> Result<RowIter<'_>, Error>
    where
        S: ?Sized + ToStatement,
    {
        self.rows(statement.as_source(), params)
    }

    /// Closes the statements dropped since the last request, before a simple query: those
    /// Closes need a Sync of their own, which a simple query does not give them.
    pub(crate) fn batch_prelude(&mut self) -> Result<(), Error> {
        self.queue_closes()?;
        self.closes_sent();
        if self.conn.has_pending() {
            self.conn.sync()?;
            self.write_out()?;
            self.finish_request()?;
        }
        Ok(())
    }

    /// Runs one or more statements separated by semicolons, with the simple query protocol
    /// (text, no parameters; their rows are dropped). The first error stops the batch; the
    /// statements before it keep their effect unless the batch ran in one transaction.
    pub fn batch_execute(&mut self, sql: &str) -> Result<(), Error> {
        self.batch_prelude()?;
        self.conn.simple_query(sql)?;
        self.write_out()?;
        loop {
            match self.next_event()? {
                Event::ReadyForQuery(_) => return Ok(()),
                // The rest of the batch is skipped; `after_error` reads up to its end, and
                // reports a cancelled timeout as such and a fatal error as the reason.
                Event::Error(e) => return Err(self.after_error(e)),
                Event::CopyIn(_) => {
                    self.conn
                        .copy_fail("COPY FROM STDIN is not supported by batch_execute")?;
                    self.write_out()?;
                }
                _ => {}
            }
        }
    }
}

/// The rows of a statement, read as they arrive; see [`Client::query_iter`].
pub struct RowIter<'a> {
    client: &'a mut Client,
    columns: Arc<[Column]>,
    done: bool,
    buffered: VecDeque<Row>,
    tag: Option<String>,
}

impl<'a> RowIter<'a> {
    fn new(client: &'a mut Client, columns: Arc<[Column]>) -> RowIter<'a> {
        RowIter {
            client,
            columns,
            done: false,
            buffered: VecDeque::new(),
            tag: None,
        }
    }

    /// The columns of the rows.
    pub fn columns(&self) -> &[Column] {
        &self.columns
    }

    /// The number of rows the statement affected, once the iterator has ended.
    pub fn rows_affected(&self) -> Option<u64> {
        self.tag.as_deref().map(rows_affected)
    }

    fn next_raw(&mut self) -> Option<Result<crate::proto::DataRow, Error>> {
        if self.done {
            return None;
        }
        loop {
            let event = match self.client.next_event() {
                Ok(event) => event,
                Err(e) => {
                    self.done = true;
                    return Some(Err(e));
                }
            };
            match event {
                Event::DataRow(row) => return Some(Ok(row)),
                Event::CommandComplete(tag) => self.tag = Some(tag),
                Event::EmptyQuery | Event::PortalSuspended => {}
                // A COPY run as a query: its data are dropped, and a COPY FROM STDIN is
                // refused (the server reports the reason as its error).
                Event::CopyOut(_) | Event::CopyData(_) | Event::CopyDone => {}
                Event::CopyIn(_) => {
                    let refused = self
                        .client
                        .conn
                        .copy_fail("COPY FROM STDIN runs through Client::copy_in, not as a query")
                        .and_then(|()| self.client.write_out());
                    if let Err(e) = refused {
                        self.done = true;
                        return Some(Err(e));
                    }
                }
                Event::ReadyForQuery(_) => {
                    self.done = true;
                    return None;
                }
                Event::Error(e) => {
                    self.done = true;
                    return Some(Err(self.client.after_error(e)));
                }
                other => {
                    self.done = true;
                    return Some(Err(self.client.unexpected(other)));
                }
            }
        }
    }
}

impl Iterator for RowIter<'_> {
    type Item = Result<Row, Error>;

    fn next(&mut self) -> Option<Result<Row, Error>> {
        if let Some(row) = self.buffered.pop_front() {
            return Some(Ok(row));
        }
        match self.next_raw()? {
            Ok(data) => Some(self.client.make_row(&self.columns, data)),
            Err(e) => Some(Err(e)),
        }
    }
}

impl Drop for RowIter<'_> {
    fn drop(&mut self) {
        while let Some(row) = self.next_raw() {
            if row.is_err() {
                break;
            }
        }
    }
}
