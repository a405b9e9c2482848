use tarvel_types::ToSql;

// The compiler hands a derive the item without the derive line that names it and the derive lines
// before it, which it has expanded already: the message spans from the attribute after the first
// derive line to the semicolon.
#[derive(Debug)]
#[allow(dead_code)]
#[derive(ToSql)]
#[derive(Clone)]
pub struct Unit;

fn main() {}
