// A generic domain. Its FromSql asks the field type's ToSql too (the domain's acceptance), which
// the derive does not bound, so the item bounds it.
struct Wrapper<T: Iterator<Item = u8> + tarvel_types::ToSql>(Option<T>);
