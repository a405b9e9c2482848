// Labels are string literals with exactly their text: quotes, backslashes, line breaks and
// non-ASCII characters escaped or kept as the literal needs; empty and repeated labels as they are.
// golden-2018: allow(unreachable_patterns)
#[tarvel(name = "a\"b\\c \u{e9}")]
enum Odd {
    #[tarvel(name = "\"q\"\n")]
    Quoted,
    #[tarvel(name = "")]
    Empty,
    #[tarvel(name = "Same")]
    First,
    Same,
}
