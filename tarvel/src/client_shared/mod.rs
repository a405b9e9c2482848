//! What the blocking and the tokio client share that does no I/O: the text of the
//! transaction statements, the answers of a pipeline, the plan of a connection. Each front
//! end is a loop around these pieces that reads and writes in its own way.

pub(crate) mod connect_plan;
pub(crate) mod pipeline;
pub(crate) mod transaction;

use std::sync::Arc;

use crate::error::{DbError, Error, SqlState};
use crate::proto::FieldDescription;
use crate::row::Column;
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
