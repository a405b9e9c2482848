// A helper attribute whose list does not parse: the whole group is blamed, from its `(` to its `)`.
#[tarvel(foo, name = )]
enum Mood {
    Happy,
}
