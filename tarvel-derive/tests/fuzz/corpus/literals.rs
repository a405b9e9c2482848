
struct r#Raw { r#type: r#async::X, s: [u8; b"\x00".len()], t: Tr<r##"a"b"##, 'c', 1.5e-3f32, 0o17, '\u{1F600}'> } // trailing
/* block /* nested */ */
