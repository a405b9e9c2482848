use tarvel_types::ToSql;

#[derive(ToSql)]
#[r#tarvel(junk)]
enum Mood {
    Happy,
}

fn main() {}
