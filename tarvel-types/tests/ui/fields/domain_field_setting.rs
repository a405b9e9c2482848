use tarvel_types::ToSql;

#[derive(ToSql)]
struct PosInt(#[tarvel(transparent, allow_mismatch)] i32);

fn main() {}
