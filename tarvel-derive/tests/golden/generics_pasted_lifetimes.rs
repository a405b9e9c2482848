// Lifetimes as a macro_rules! pattern pastes them (`$l:lifetime`): each an invisible group holding
// the lifetime, read wherever a lifetime stands and copied whole.
// golden-2018: skip fromsql
struct Named<«'a», 'b: «'a»>
where
    «'a»: 'b,
    for<'x> &'x str: Clone,
{
    first: &«'a» str,
    second: &'b str,
}
