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
use crate::to_sql::{shrunk, write_element, Dims, IsNull, ToSql, MAX_DIMS};
use crate::types::{Kind, Type};
use crate::wire::read_be_i32;

/// The element type of an array type, or an error for any other type. A domain over an
/// array stands for its array: the bytes are the array's.
#[inline]
fn element_of(ty: &Type) -> Result<&Type, BoxError> {
    let mut at = ty;
    loop {
        match at.kind() {
            Kind::Array(elem) => return Ok(elem),
            Kind::Domain(base) => at = base,
            _ => return Err(not_an_array(ty).into()),
        }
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

/// The most elements an array may have: what the server allows (`MaxArraySize`, the
/// largest allocation divided by the size of a datum).
pub(crate) const MAX_ELEMENTS: usize = 0x3fff_ffff / 8;

// The number that `WireError::ArrayTooLarge` names.
const _: () = assert!(MAX_ELEMENTS == 134_217_727);

/// The header of an array on the wire: its element type, dimensions and lower bounds.
pub(crate) struct Header<'t> {
    pub(crate) elem: &'t Type,
    pub(crate) ndim: usize,
    pub(crate) lens: [i32; MAX_DIMS],
    pub(crate) lower_bounds: [i32; MAX_DIMS],
    /// The number of elements: 0 when any dimension is 0, as the server reads it.
    pub(crate) count: usize,
}

/// Reads and checks the header of an array of type `ty` from the front of `buf`, as the
/// server checks what it receives: at most 6 dimensions, the flag 0 or 1, the element
/// type's oid, no negative length, every lower bound plus its length within `i32`, the
/// running product of the lengths within `i32` and the element count at most
/// [`MAX_ELEMENTS`]. Every element takes at least its 4-byte length, so a count that the
/// remaining bytes cannot hold is refused before anything is allocated for it.
pub(crate) fn read_header<'t>(ty: &'t Type, buf: &mut &[u8]) -> Result<Header<'t>, BoxError> {
    let elem = element_of(ty)?;
    let ndim = read_be_i32(buf)?;
    let flags = read_be_i32(buf)?;
    let oid = read_be_i32(buf)? as u32;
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
    let mut header = Header {
        elem,
        ndim,
        lens: [0; MAX_DIMS],
        lower_bounds: [0; MAX_DIMS],
        count: usize::from(ndim > 0),
    };
    for i in 0..ndim {
        let len = read_be_i32(buf)?;
        let lower_bound = read_be_i32(buf)?;
        if len < 0 {
            return Err(Box::new(WireError::ArrayLength(len)));
        }
        if lower_bound.checked_add(len).is_none() {
            return Err(Box::new(WireError::ArrayBounds {
                length: len,
                lower_bound,
            }));
        }
        // The server's own rule: each partial product fits an `i32`, so a later 0 does not
        // excuse lengths whose product overflows.
        header.count = match i32::try_from(header.count as u64 * len as u64) {
            Ok(count) => count as usize,
            Err(_) => return Err(Box::new(WireError::ArrayTooLarge)),
        };
        header.lens[i] = len;
        header.lower_bounds[i] = lower_bound;
    }
    if header.count > MAX_ELEMENTS {
        return Err(Box::new(WireError::ArrayTooLarge));
    }
    if header.count > buf.len() / 4 {
        return Err(Box::new(WireError::UnexpectedEnd {
            needed: header.count * 4,
            remaining: buf.len(),
        }));
    }
    Ok(header)
}

/// Reads an array of type `ty` into a `Vec<T>`, each `Vec` level holding one dimension.
pub(crate) fn read<'a, T: FromSql<'a>>(ty: &Type, raw: &'a [u8]) -> Result<Vec<T>, BoxError> {
    let mut buf = raw;
    let header = read_header(ty, &mut buf)?;
    let dims = &header.lens[..header.ndim];
    // An array with no elements is empty whatever its dimensions, as the server reads it
    // (it sends none but the 0-dimensional form), so it fits any nesting; the lengths
    // are then not backed by any bytes and are not used.
    let items = if header.count == 0 {
        Vec::new()
    } else {
        let holds = 1 + T::__element_rank();
        if header.ndim != holds {
            return Err(Box::new(WireError::ArrayRank {
                dimensions: header.ndim,
                holds,
            }));
        }
        read_level(header.elem, dims[0], &dims[1..], &mut buf)?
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

/// A database array with its shape: its dimensions and their lower bounds beside the
/// elements, in row-major order.
///
/// A `Vec` reads and writes the elements alone: every dimension written starts at 1, and
/// the lower bounds of an array read into a `Vec` are dropped (`'[0:1]={1,2}'` reads as
/// `vec![1, 2]` and is written back as `{1,2}`). `Array` keeps them, and holds an array
/// of any dimension count in one flat list of elements. Elements are of a type that is
/// no array itself; `Array<Option<T>>` holds NULL elements.
///
/// An array without elements has no dimensions, as the server keeps every empty array.
///
/// ```
/// use tarvel_types::{Array, BytesMut, FromSql, ToSql, Type};
///
/// # fn main() -> Result<(), Box<dyn std::error::Error + Sync + Send>> {
/// // `'[0:1][-1:1]={{1,2,3},{4,5,6}}'::int4[]`
/// let array = Array::from_parts(vec![1, 2, 3, 4, 5, 6], vec![2, 3], vec![0, -1])?;
/// assert_eq!(array.get(&[1, -1]), Some(&4));
///
/// let mut out = BytesMut::new();
/// array.to_sql_checked(&Type::INT4_ARRAY, &mut out)?;
/// let back = Array::<i32>::from_sql(&Type::INT4_ARRAY, &out)?;
/// assert_eq!((back.dims(), back.lower_bounds()), (&[2, 3][..], &[0, -1][..]));
/// assert_eq!(back, array);
///
/// // The shape must match the elements.
/// assert!(Array::from_parts(vec![1, 2, 3], vec![2, 2], vec![1, 1]).is_err());
/// # Ok(())
/// # }
/// ```
#[derive(Debug, Clone, PartialEq, Eq, Hash)]
pub struct Array<T> {
    elements: Vec<T>,
    dims: Vec<usize>,
    lower_bounds: Vec<i32>,
}

impl<T> Array<T> {
    /// A one-dimensional array of `elements` whose lower bound is 1 (no dimensions when
    /// there are no elements).
    pub fn new(elements: Vec<T>) -> Array<T> {
        let (dims, lower_bounds) = if elements.is_empty() {
            (Vec::new(), Vec::new())
        } else {
            (vec![elements.len()], vec![1])
        };
        Array {
            elements,
            dims,
            lower_bounds,
        }
    }

    /// An array of `elements` in row-major order, with the length and the lower bound of
    /// each dimension, outermost first.
    ///
    /// Fails unless there are as many lower bounds as dimensions, at most 6, and the
    /// lengths multiply to the number of elements. Without elements the result has no
    /// dimensions, whatever was given.
    pub fn from_parts(
        elements: Vec<T>,
        dims: Vec<usize>,
        lower_bounds: Vec<i32>,
    ) -> Result<Array<T>, BoxError> {
        if dims.len() != lower_bounds.len() {
            return Err(format!(
                "an array of {} dimensions needs as many lower bounds, not {}",
                dims.len(),
                lower_bounds.len()
            )
            .into());
        }
        if dims.len() > MAX_DIMS {
            return Err("an array has at most 6 dimensions".into());
        }
        if elements.is_empty() {
            return Ok(Array::new(elements));
        }
        let count = dims.iter().try_fold(1usize, |n, &len| n.checked_mul(len));
        if count != Some(elements.len()) || dims.is_empty() {
            return Err(format!(
                "dimensions {dims:?} do not hold the array's {} elements",
                elements.len()
            )
            .into());
        }
        Ok(Array {
            elements,
            dims,
            lower_bounds,
        })
    }

    /// The length of each dimension, outermost first; empty for an empty array.
    pub fn dims(&self) -> &[usize] {
        &self.dims
    }

    /// The lower bound (the subscript of the first element) of each dimension, outermost
    /// first.
    pub fn lower_bounds(&self) -> &[i32] {
        &self.lower_bounds
    }

    /// The elements, in row-major order.
    pub fn elements(&self) -> &[T] {
        &self.elements
    }

    /// The elements, in row-major order, to change in place.
    pub fn elements_mut(&mut self) -> &mut [T] {
        &mut self.elements
    }

    /// The number of elements.
    pub fn len(&self) -> usize {
        self.elements.len()
    }

    /// Whether the array has no elements.
    pub fn is_empty(&self) -> bool {
        self.elements.is_empty()
    }

    /// The element at the subscripts `index`, one per dimension as SQL writes them (each
    /// counted from its dimension's lower bound), or `None` outside the array.
    pub fn get(&self, index: &[i32]) -> Option<&T> {
        if index.len() != self.dims.len() || self.dims.is_empty() {
            return None;
        }
        let mut at = 0usize;
        for ((&i, &len), &lower) in index.iter().zip(&self.dims).zip(&self.lower_bounds) {
            let offset = usize::try_from(i64::from(i) - i64::from(lower)).ok()?;
            if offset >= len {
                return None;
            }
            at = at * len + offset;
        }
        self.elements.get(at)
    }

    /// The elements, the dimensions and the lower bounds.
    pub fn into_parts(self) -> (Vec<T>, Vec<usize>, Vec<i32>) {
        (self.elements, self.dims, self.lower_bounds)
    }

    /// The elements, in row-major order.
    pub fn into_elements(self) -> Vec<T> {
        self.elements
    }
}

impl<T> From<Vec<T>> for Array<T> {
    fn from(elements: Vec<T>) -> Array<T> {
        Array::new(elements)
    }
}

/// `accepts` of an [`Array`] of `T`, for both traits.
#[inline]
pub(crate) fn accepts_shaped(ty: &Type, elem_accepts: impl FnOnce(&Type) -> bool) -> bool {
    match ty.kind() {
        Kind::Array(elem) => elem_accepts(elem),
        _ => false,
    }
}

/// Writes `array` as an array of type `ty`, with its dimensions and lower bounds.
pub(crate) fn write_shaped<T: ToSql>(
    array: &Array<T>,
    ty: &Type,
    out: &mut BytesMut,
) -> Result<IsNull, BoxError> {
    let elem = element_of(ty)?;
    if array.elements.len() > MAX_ELEMENTS {
        return Err(Box::new(WireError::ArrayTooLarge));
    }
    for (&len, &lower_bound) in array.dims.iter().zip(&array.lower_bounds) {
        // Below `MAX_ELEMENTS`: the lengths multiply to the element count.
        if lower_bound.checked_add(len as i32).is_none() {
            return Err(Box::new(WireError::ArrayBounds {
                length: len as i32,
                lower_bound,
            }));
        }
    }
    let start = out.len();
    out.reserve(12 + 8 * array.dims.len() + 8 * array.elements.len());
    out.extend_from_slice(&(array.dims.len() as i32).to_be_bytes());
    out.extend_from_slice(&[0; 4]);
    out.extend_from_slice(&elem.oid().to_be_bytes());
    for (&len, &lower_bound) in array.dims.iter().zip(&array.lower_bounds) {
        out.extend_from_slice(&(len as i32).to_be_bytes());
        out.extend_from_slice(&lower_bound.to_be_bytes());
    }
    let mut has_null = false;
    for item in &array.elements {
        write_element(item, elem, out, &mut has_null)?;
    }
    if out.len() < start + 12 {
        return Err(shrunk().into());
    }
    if has_null {
        out[start + 7] = 1;
    }
    Ok(IsNull::No)
}

/// Reads an array of type `ty` into an [`Array`].
pub(crate) fn read_shaped<'a, T: FromSql<'a>>(
    ty: &Type,
    raw: &'a [u8],
) -> Result<Array<T>, BoxError> {
    let mut buf = raw;
    let header = read_header(ty, &mut buf)?;
    let array = if header.count == 0 {
        Array::new(Vec::new())
    } else {
        Array {
            elements: T::__read_level(header.elem, header.count, &[], &mut buf)?,
            dims: header.lens[..header.ndim]
                .iter()
                .map(|&len| len as usize)
                .collect(),
            lower_bounds: header.lower_bounds[..header.ndim].to_vec(),
        }
    };
    if !buf.is_empty() {
        return Err(Box::new(WireError::TrailingBytes(buf.len())));
    }
    Ok(array)
}
