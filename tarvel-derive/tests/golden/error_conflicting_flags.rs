// transparent with a name: refused before the shape is looked at, so even an enum with data.
#[tarvel(transparent, name = "x")]
enum E {
    A(i32),
}
