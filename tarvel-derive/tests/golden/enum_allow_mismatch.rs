// allow_mismatch accepts any enum of that name; a label override, a discriminant and a raw
// identifier (whose label keeps the `r#`).
#[allow(non_camel_case_types)]
#[tarvel(allow_mismatch)]
enum E {
    #[tarvel(name = "x")]
    A = 1,
    r#type,
}
