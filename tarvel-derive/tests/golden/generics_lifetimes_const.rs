// Lifetimes and const parameters get no bound; a const default is dropped from the impl, and the
// type's own lifetimes stand beside FromSql's 'a.
// golden-2018: allow(clippy::needless_maybe_sized)
struct G<'b: 'c, 'c, T: 'b + ?Sized + Clone, const N: usize = 3>
where
    Option<T>: Clone,
{
    x: Borrowed<'b>,
    y: Borrowed<'c>,
    t: Option<T>,
    n: Fixed<N>,
}
