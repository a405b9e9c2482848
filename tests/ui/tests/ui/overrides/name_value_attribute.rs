use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel = "mood"]
enum Mood {
    Happy,
}

fn main() {}
