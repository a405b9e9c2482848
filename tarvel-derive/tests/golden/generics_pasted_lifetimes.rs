// Lifetimes as a macro_rules! pattern pastes them (`$l:lifetime`): each an invisible group holding
// the lifetime, read wherever a lifetime stands and copied whole.
// golden-2018: skip fromsql
struct Named<«'p», 'q: «'p»>
where
    «'p»: 'q,
    for<'x> &'x str: Clone,
{
    first: &«'p» str,
    second: &'q str,
}
