use tarvel_types::ToSql; #[derive(ToSql)] pub struct Unit;

// A byte order mark before the first line: the compiler drops it, so it is no column.
fn main() {}
