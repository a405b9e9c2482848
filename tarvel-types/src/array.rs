//! Arrays: `Vec<T>` and `&[T]` in the server's binary array format.
//!
//! The format: the dimension count (i32), a has-null flag (i32, 0 or 1), the element
//! type's oid (u32), per dimension its length and lower bound (i32 each), then every
//! element in row-major order, each as an i32 length and its bytes (-1 and no bytes for
//! NULL). An empty array has no dimensions.
//!
//! A `Vec` of `Vec`s is a multi-dimensional array of the innermost elements, as the
//! server has one array type per element type whatever the dimension count. Only
//! `Vec<u8>` and `&[u8]` are not arrays but byte strings (`bytea`); the traits' hidden
//! `__slice_as_bytes` / `__vec_from_bytes` items, which `u8` alone overrides, tell
//! the two apart without a second, overlapping implementation.
//!
//! This module builds on the two traits and is used by the conversions of `impls::arrays`;
//! the traits' own default element items (one element, one level read element by element)
//! live beside the traits, so that the traits' modules do not depend on this one.

use bytes::BytesMut;

use crate::error::{BoxError, WireError};
use crate::from_sql::FromSql;
use crate::to_sql::{shrunk, Dims, IsNull, ToSql, MAX_DIMS};
use crate::types::{Kind, Type};
use crate::wire::read_be_i32;

/// The element type of an array type, or an error for any other type.
#[inline]
fn element_of(ty: &Type) -> Result<&Type, BoxError> {
    match ty.kind() {
        Kind::Array(elem) => Ok(elem),
        _ => Err(not_an_array(ty).into()),
    }
}

#[cold]
#[inline(never)]
fn not_an_array(ty: &Type) -> String {
    format!("the database type `{}` is not an array type", ty.name())
}

/// `accepts` of a `Vec` or slice of `T` that is an array.
#[inline]
pub(crate) fn accepts<T: ToSql>(ty: &Type) -> bool {
    match ty.kind() {
        Kind::Array(elem) => T::__element_accepts(elem),
        _ => false,
    }
}

/// `accepts` of a `Vec<T>` that is read as an array.
#[inline]
pub(crate) fn accepts_read<'a, T: FromSql<'a>>(ty: &Type) -> bool {
    match ty.kind() {
        Kind::Array(elem) => T::__element_accepts(elem),
        _ => false,
    }
}

/// Writes `items` as an array of type `ty`.
pub(crate) fn write<T: ToSql>(
    items: &[T],
    ty: &Type,
    out: &mut BytesMut,
) -> Result<IsNull, BoxError> {
    let elem = element_of(ty)?;
    let mut dims = Dims::new();
    dims.push(items.len())?;
    if let Some(first) = items.first() {
        first.__element_dims(&mut dims)?;
    }
    let dims = dims.as_slice();
    let empty = dims.contains(&0);

    let start = out.len();
    out.reserve(12 + 8 * dims.len() + 8 * items.len());
    out.extend_from_slice(&(dims.len() as i32).to_be_bytes());
    out.extend_from_slice(&[0; 4]);
    out.extend_from_slice(&elem.oid().to_be_bytes());
    for len in dims {
        out.extend_from_slice(&len.to_be_bytes());
        out.extend_from_slice(&1i32.to_be_bytes());
    }
    // The elements are walked even when some dimension is empty, so that nested `Vec`s
    // of unequal lengths are refused rather than written as an empty array.
    let mut has_null = false;
    for item in items {
        item.__element_to_sql(elem, &dims[1..], out, &mut has_null)?;
    }
    if out.len() < start + 12 {
        return Err(shrunk().into());
    }
    if empty {
        out.truncate(start);
        out.extend_from_slice(&[0; 8]);
        out.extend_from_slice(&elem.oid().to_be_bytes());
    } else if has_null {
        out[start + 7] = 1;
    }
    Ok(IsNull::No)
}

/// Writes the elements of one array level of `items`, which must be `dims[0]` long.
#[inline]
pub(crate) fn write_level<T: ToSql>(
    items: &[T],
    elem: &Type,
    dims: &[i32],
    out: &mut BytesMut,
    has_null: &mut bool,
) -> Result<(), BoxError> {
    match dims.split_first() {
        Some((&len, below)) if len as usize == items.len() => {
            for item in items {
                item.__element_to_sql(elem, below, out, has_null)?;
            }
            Ok(())
        }
        _ => Err("the nested `Vec`s of a multi-dimensional array differ in length".into()),
    }
}

/// Reads an array of type `ty` into a `Vec<T>`, each `Vec` level holding one dimension.
pub(crate) fn read<'a, T: FromSql<'a>>(ty: &Type, raw: &'a [u8]) -> Result<Vec<T>, BoxError> {
    let elem = element_of(ty)?;
    let mut buf = raw;
    let ndim = read_be_i32(&mut buf)?;
    let flags = read_be_i32(&mut buf)?;
    let oid = read_be_i32(&mut buf)? as u32;
    if !(0..=MAX_DIMS as i32).contains(&ndim) {
        return Err(Box::new(WireError::ArrayDimensions(ndim)));
    }
    if flags != 0 && flags != 1 {
        return Err(Box::new(WireError::ArrayFlags(flags)));
    }
    if oid != elem.oid() {
        return Err(Box::new(WireError::ArrayElementOid {
            expected: elem.oid(),
            actual: oid,
        }));
    }
    let ndim = ndim as usize;
    let mut lens = [0i32; MAX_DIMS];
    // The number of elements, or `None` when it does not even fit a `usize`.
    let mut count = Some(usize::from(ndim > 0));
    for len in &mut lens[..ndim] {
        *len = read_be_i32(&mut buf)?;
        let _lower_bound = read_be_i32(&mut buf)?;
        if *len < 0 {
            return Err(Box::new(WireError::ArrayLength(*len)));
        }
        count = count.and_then(|c| c.checked_mul(*len as usize));
    }
    let dims = &lens[..ndim];
    // Every element takes at least its 4-byte length, so a count that the bytes cannot
    // hold is refused before anything is allocated for it.
    match count {
        Some(count) if count <= buf.len() / 4 => {}
        _ => {
            return Err(Box::new(WireError::UnexpectedEnd {
                needed: count.map_or(usize::MAX, |c| c.saturating_mul(4)),
                remaining: buf.len(),
            }))
        }
    }
    if ndim > 0 {
        let holds = 1 + T::__element_rank();
        if ndim != holds {
            return Err(Box::new(WireError::ArrayRank {
                dimensions: ndim,
                holds,
            }));
        }
    }
    // A dimension of length 0 makes the whole array empty, as the server reads it;
    // the other lengths are then not backed by any bytes and are not used.
    let items = match dims.split_first() {
        Some((&len, below)) if count != Some(0) => read_level(elem, len, below, &mut buf)?,
        _ => Vec::new(),
    };
    if !buf.is_empty() {
        return Err(Box::new(WireError::TrailingBytes(buf.len())));
    }
    Ok(items)
}

/// Reads `len` elements of one array level, each with the dimensions `below`.
#[inline]
pub(crate) fn read_level<'a, T: FromSql<'a>>(
    elem: &Type,
    len: i32,
    below: &[i32],
    buf: &mut &'a [u8],
) -> Result<Vec<T>, BoxError> {
    // `len` is not negative: `read` refused that.
    T::__read_level(elem, len as usize, below, buf)
}
