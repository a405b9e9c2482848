// An empty bound list, a trailing `+`, an empty where clause and attributes on a parameter.
struct S<#[cfg(all())] T: Clone +, U:>
where
{
    t: T,
    u: U,
}
