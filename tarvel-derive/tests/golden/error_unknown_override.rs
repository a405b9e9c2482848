// The first field whose attribute is wrong, blamed at the unknown key.
struct S {
    a: i32,
    #[tarvel(nmae = "b")]
    b: i32,
    #[tarvel(foo)]
    c: i32,
}
