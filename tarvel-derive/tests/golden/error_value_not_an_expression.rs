// A value that is not an expression fails the whole list with the parse diagnostic, before `foo`
// is looked at.
#[tarvel(foo, name = 1 +)]
enum Mood {
    Happy,
}
