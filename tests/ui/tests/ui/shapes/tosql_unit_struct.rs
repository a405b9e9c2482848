use tarvel_types::ToSql;

#[derive(ToSql)]
/// A unit struct: the message spans from this comment to the semicolon.
pub struct Unit;

fn main() {}
