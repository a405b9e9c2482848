use tarvel_types::FromSql;

// A blamed range of many lines: the compiler shows its first four lines and its last two.
#[derive(FromSql)]
union Wide {
    a: i32,
    b: i32,
    c: i32,
    d: i32,
    e: i32,
    f: i32,
    g: i32,
    h: i32,
}

fn main() {}
