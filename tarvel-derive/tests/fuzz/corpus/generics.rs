
struct Wrap<'a, 'b: 'a, T: ?Sized + Clone + 'a, const N: usize = 3, U = i32>
where
    T: for<'c> Fn(&'c T) -> U,
    [u8; N]: Sized,
{
    r: &'a T,
    v: [U; N],
    p: ::core::marker::PhantomData<&'b ()>,
}
