//! What the blocking and the tokio client share that does no I/O: the text of the
//! transaction statements, the answers of a pipeline, the plan of a connection. Each front
//! end is a loop around these pieces that reads and writes in its own way.

pub(crate) mod connect_plan;
pub(crate) mod notify;
pub(crate) mod pipeline;
pub(crate) mod transaction;

use std::sync::{Arc, Mutex};

use crate::error::{DbError, Error, SqlState};
use crate::proto::{Event, FieldDescription};
use crate::row::{Column, Row};
use crate::statement::{Statement, StatementInner};
use crate::type_cache::TypeCache;

/// The message of the error a cached statement gets after its result type changed.
const CACHED_PLAN_CHANGED: &str = "cached plan must not change result type";

/// Whether `e` says that a cached statement's result type changed (SQLSTATE 0A000).
fn is_plan_change(e: &DbError) -> bool {
    e.code() == &SqlState::FEATURE_NOT_SUPPORTED && e.message().contains(CACHED_PLAN_CHANGED)
}

/// Whether `e` says that a cached statement no longer fits the session: its result type
/// changed, or the session dropped it (`DEALLOCATE ALL`, `DISCARD ALL`, a pooler's reset).
pub(crate) fn is_stale_statement(e: &DbError) -> bool {
    is_plan_change(e) || e.code() == &SqlState::INVALID_SQL_STATEMENT_NAME
}

/// The columns that `COPY table FROM STDIN` takes without a column list: every column but the
/// dropped and the generated ones, in their order, each quoted as an identifier. `$1` is the
/// table as written in a query, which `regclass` reads as the server reads a table's name.
pub(crate) const COPY_IN_COLUMNS: &str = "SELECT pg_catalog.quote_ident(attname) \
     FROM pg_catalog.pg_attribute \
     WHERE attrelid = $1::text::pg_catalog.regclass AND attnum > 0 AND NOT attisdropped \
     AND attgenerated = '' ORDER BY attnum";

/// The column list of a `copy_in` without one: the names [`COPY_IN_COLUMNS`] gave, quoted,
/// in order.
pub(crate) fn copy_in_list(names: &[Row]) -> Result<String, Error> {
    let names = names
        .iter()
        .map(|row| row.get::<_, &str>(0))
        .collect::<Result<Vec<_>, _>>()?;
    Ok(names.join(", "))
}

/// The statements of a `copy_in` of `columns` (a list as written in a query; empty for a
/// table without a column the COPY can write) of `table`: the query whose columns give the
/// rows' types, and the COPY.
pub(crate) fn copy_in_statements(table: &str, columns: &str) -> (String, String) {
    if columns.is_empty() {
        return (
            format!("SELECT FROM {table}"),
            format!("COPY {table} FROM STDIN (FORMAT binary)"),
        );
    }
    (
        format!("SELECT {columns} FROM {table}"),
        format!("COPY {table} ({columns}) FROM STDIN (FORMAT binary)"),
    )
}

/// The rows affected, from a command tag (`INSERT 0 5`, `UPDATE 3`, `SELECT 2`, ...).
pub(crate) fn rows_affected(tag: &str) -> u64 {
    tag.rsplit(' ')
        .next()
        .and_then(|n| n.parse().ok())
        .unwrap_or(0)
}

/// The columns of a row description, each type resolved through the cache (which must
/// know it by now).
pub(crate) fn columns(
    types: &TypeCache,
    fields: &[FieldDescription],
) -> Result<Arc<[Column]>, Error> {
    fields
        .iter()
        .map(|f| {
            Ok(Column {
                name: f.name.clone(),
                type_: types.require(f.type_oid)?,
            })
        })
        .collect()
}

/// The server's description of a statement being prepared (the answer to Parse, Describe
/// and Sync), gathered event by event.
pub(crate) struct Description {
    params: Vec<u32>,
    fields: Vec<FieldDescription>,
}

impl Description {
    pub(crate) fn new() -> Description {
        Description {
            params: Vec::new(),
            fields: Vec::new(),
        }
    }

    /// Takes an event of the answer; gives back one that is not part of the description
    /// (ReadyForQuery that ends it, an error, anything unexpected).
    pub(crate) fn read(&mut self, event: Event) -> Option<Event> {
        match event {
            Event::ParseComplete | Event::CloseComplete | Event::NoData => {}
            Event::ParameterDescription(p) => self.params = p,
            Event::RowDescription(f) => self.fields = f,
            other => return Some(other),
        }
        None
    }

    /// The type oids of the parameters and the columns, for the type cache to resolve.
    pub(crate) fn oids(&self) -> impl Iterator<Item = u32> + '_ {
        self.params
            .iter()
            .copied()
            .chain(self.fields.iter().map(|f| f.type_oid))
    }

    /// The statement, once the cache knows every type; a named one is closed through
    /// `closer` when dropped.
    pub(crate) fn statement(
        &self,
        types: &TypeCache,
        name: String,
        sql: &str,
        closer: Option<Arc<Mutex<Vec<String>>>>,
    ) -> Result<Statement, Error> {
        let params = self
            .params
            .iter()
            .map(|&oid| types.require(oid))
            .collect::<Result<Vec<_>, _>>()?;
        let columns = columns(types, &self.fields)?;
        Ok(Statement(Arc::new(StatementInner {
            name,
            sql: sql.to_string(),
            params,
            columns,
            closer,
        })))
    }
}
