// A blamed range over many lines: its first lines and its last two, the rest elided.
union Wide {
    a: i32,
    b: i32,
    c: i32,
    d: i32,
    e: i32,
    f: i32,
    g: i32,
    h: i32,
}
