//! What the blocking and the tokio client share that does no I/O: the text of the
//! transaction statements, the answers of a pipeline, the plan of a connection. Each front
//! end is a loop around these pieces that reads and writes in its own way.

pub(crate) mod connect_plan;
pub(crate) mod pipeline;
pub(crate) mod transaction;

/// The number at the end of a command tag (`INSERT 0 5`, `SELECT 3`), or 0.
pub(crate) fn rows_affected(tag: &str) -> u64 {
    tag.rsplit(' ')
        .next()
        .and_then(|n| n.parse().ok())
        .unwrap_or(0)
}
