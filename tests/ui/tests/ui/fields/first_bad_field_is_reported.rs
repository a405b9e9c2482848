use tarvel_types::ToSql;

#[derive(ToSql)]
struct Row {
    /// Documented.
    #[tarvel(name = "a")]
    a: i32,
    #[tarvel(nmae = "b")]
    b: i32,
    #[tarvel(foo)]
    c: i32,
}

fn main() {}
