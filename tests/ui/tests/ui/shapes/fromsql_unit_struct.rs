use tarvel_types::FromSql;

#[derive(FromSql)]
/// A unit struct: the message spans from this comment to the semicolon.
pub struct Unit;

fn main() {}
