use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(rename_all = concat!("snake", "_case"))]
enum Mood {
    Happy,
}

fn main() {}
