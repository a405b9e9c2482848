use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(foo, name = ;)]
enum Mood {
    Happy,
}

fn main() {}
