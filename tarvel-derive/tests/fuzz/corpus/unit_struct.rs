
#[derive(ToSql, FromSql)]
struct Unit;
