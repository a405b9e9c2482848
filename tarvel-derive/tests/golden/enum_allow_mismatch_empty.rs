// allow_mismatch on an enum without variants: the name alone decides acceptance.
// golden-2018: allow(unused_variables)
#[tarvel(allow_mismatch)]
enum Nothing {}
