// Names holding the text-direction controls that the compiler refuses raw in a literal: written
// as `\u{...}` escapes, each literal's value exactly the name. Other invisible and control
// characters keep their usual form (NUL, CR and DEL escaped, the rest as they are).
#[tarvel(name = "mood\u{202E}")]
enum Mood {
    #[tarvel(name = "a\u{2066}b")]
    Isolated,
    #[tarvel(name = "\u{202A}\u{202B}\u{202C}\u{202D}\u{2067}\u{2068}\u{2069}")]
    Every,
    #[tarvel(name = "\0\r\u{FEFF}\u{2028}\u{85}\u{7F}\u{200F}")]
    Others,
}
