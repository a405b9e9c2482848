use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(allow_mismatch)]
#[tarvel(transparent)]
enum Mood {
    Happy,
}

fn main() {}
