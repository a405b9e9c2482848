// transparent on a struct that is not a one-field tuple struct.
#[tarvel(transparent)]
struct S {
    x: i32,
}
