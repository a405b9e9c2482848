// The item's own 'a is declared a second time in FromSql's impl: the compiler, not the derive,
// refuses it.
// golden-2018: skip fromsql
struct B<'a> {
    x: &'a str,
}
