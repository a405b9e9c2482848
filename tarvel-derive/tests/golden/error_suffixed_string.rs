// A string literal with a suffix is another literal, not a string literal.
#[tarvel(name = "mood"bogus)]
enum Mood {
    Happy,
}
