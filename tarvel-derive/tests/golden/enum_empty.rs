// No variants: ToSql's body is the empty match alone, FromSql refuses every label. Written out,
// the unused `buf` is linted (inside the derive's expansion it is not).
// golden-2018: allow(unused_variables)
enum Never {}
