// A composite whose type and attribute names hold text-direction controls: `\u{...}` escapes in
// every literal that holds one, the value exactly the name.
#[tarvel(name = "row\u{2069}")]
struct Row {
    #[tarvel(name = "x\u{202A}")]
    x: i32,
    #[tarvel(name = "\u{202E}y\u{2028}")]
    y: Option<String>,
}
