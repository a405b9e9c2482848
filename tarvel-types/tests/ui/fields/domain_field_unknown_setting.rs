use tarvel_types::ToSql;

#[derive(ToSql)]
struct PosInt(#[tarvel(junk)] i32);

fn main() {}
