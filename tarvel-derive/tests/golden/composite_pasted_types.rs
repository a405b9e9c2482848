// Field types as a macro_rules! pattern pastes them: each an invisible group, copied whole.
struct Pasted<T> {
    a: «Option<i32>»,
    b: «T»,
}
