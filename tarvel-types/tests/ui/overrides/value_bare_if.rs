use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(foo, name = if)]
enum Mood {
    Happy,
}

fn main() {}
