//! What the blocking and the tokio client share that does no I/O: the text of the
//! transaction statements, the answers of a pipeline, the plan of a connection. Each front
//! end is a loop around these pieces that reads and writes in its own way.

pub(crate) mod transaction;
