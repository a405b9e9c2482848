// Every type parameter gets the derive's bound after its own; a default is dropped from the impl;
// the where clause comes out as written.
struct Pair<T: Clone, U = i32>
where
    U: Copy,
    Vec<T>: Clone,
{
    left: T,
    right: U,
}
