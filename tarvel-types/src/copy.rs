//! The server's binary COPY stream, written by [`CopyWriter`] and read by [`CopyReader`].
//!
//! A stream is the 11-byte signature `PGCOPY\n\xff\r\n\0`, a 32-bit flags word, a 32-bit
//! header extension length and that many bytes, then one tuple per row (a 16-bit field count,
//! then per field a 32-bit length, -1 for NULL, and that many bytes), and the trailer, a field
//! count of -1. Every number is big-endian. It is what `COPY ... TO STDOUT (FORMAT binary)`
//! sends and `COPY ... FROM STDIN (FORMAT binary)` takes.
//!
//! Both sides are told the [`Type`] of each column: every value is written through
//! [`ToSql::to_sql_checked`] and read through [`from_sql_checked`], so a Rust type that does
//! not accept its column's type is an error before any byte of it is written or read. Both
//! stream: they hold one row at a time.
//!
//! ```
//! use tarvel_types::copy::{CopyReader, CopyWriter};
//! use tarvel_types::Type;
//!
//! # fn main() -> Result<(), Box<dyn std::error::Error>> {
//! let columns = vec![Type::INT4, Type::TEXT];
//! let mut writer = CopyWriter::new(Vec::new(), columns.clone())?;
//! writer.write_row(&[&1i32, &"one"])?;
//! writer.write_row(&[&2i32, &None::<&str>])?;
//! // Ready for `psql -c "COPY numbers (n, name) FROM STDIN (FORMAT binary)" < file`.
//! let stream: Vec<u8> = writer.finish()?;
//!
//! let mut reader = CopyReader::new(&stream[..], columns)?;
//! let mut read = Vec::new();
//! while let Some(row) = reader.next_row()? {
//!     read.push((row.get::<i32>(0)?, row.get::<Option<String>>(1)?));
//! }
//! assert_eq!(read, [(1, Some("one".to_string())), (2, None)]);
//!
//! // A value of the wrong type, or a row of the wrong width, is refused.
//! let mut writer = CopyWriter::new(Vec::new(), vec![Type::INT4])?;
//! let err = writer.write_row(&[&"one"]).unwrap_err();
//! assert!(err.to_string().contains("row 1, column 1 (int4)"), "{err}");
//! let err = writer.write_row(&[&1i32, &2i32]).unwrap_err();
//! assert_eq!(err.to_string(), "binary COPY: row 1 has 2 fields, but there are 1 columns");
//! # Ok(())
//! # }
//! ```

use std::error::Error;
use std::fmt;
use std::io::{self, Read, Write};

use bytes::BytesMut;

use crate::error::BoxError;
use crate::from_sql::{from_sql_checked, FromSql};
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;

/// The first bytes of every binary COPY stream.
pub const SIGNATURE: &[u8; 11] = b"PGCOPY\n\xff\r\n\0";

/// The flag that says each tuple carries an oid.
const HAS_OIDS: u32 = 1 << 16;

/// The critical flags, bits 16 to 31: a reader must refuse a stream with one it does not
/// know. Bits 0 to 15 are not critical and are ignored.
const CRITICAL: u32 = 0xffff_0000;

/// What a field's length holds while its value is written: a length no field has.
const PLACEHOLDER: [u8; 4] = (-2i32).to_be_bytes();

/// The most bytes a field's reading reserves ahead of what has arrived.
const CHUNK: usize = 64 * 1024;

/// Writes rows as a binary COPY stream to `W`.
///
/// The header is written by [`new`](CopyWriter::new), the trailer by
/// [`finish`](CopyWriter::finish); a writer dropped without `finish` leaves a stream that the
/// server refuses. Each row is encoded whole before any of it is written, so a value that
/// fails to convert leaves the stream as it was and the writer usable. Each row is one
/// `write_all`; many short rows go faster through a [`std::io::BufWriter`].
///
/// ```
/// use std::io::BufWriter;
///
/// use tarvel_types::copy::{CopyWriter, SIGNATURE};
/// use tarvel_types::Type;
///
/// # fn main() -> Result<(), Box<dyn std::error::Error>> {
/// let mut writer = CopyWriter::new(BufWriter::new(Vec::new()), vec![Type::INT8, Type::BYTEA])?;
/// assert_eq!(writer.types(), [Type::INT8, Type::BYTEA]);
/// for n in 0..3i64 {
///     writer.write_row(&[&n, &vec![n as u8; 2]])?;
/// }
/// // A failed row writes nothing; the writer goes on.
/// assert!(writer.write_row(&[&"three", &None::<Vec<u8>>]).is_err());
/// let stream = writer.finish()?.into_inner()?;
/// assert!(stream.starts_with(SIGNATURE));
/// // Header (19 bytes), three rows of 2 + (4 + 8) + (4 + 2) bytes, the trailer (2 bytes).
/// assert_eq!(stream.len(), 19 + 3 * 20 + 2);
/// # Ok(())
/// # }
/// ```
pub struct CopyWriter<W: Write> {
    out: W,
    types: Vec<Type>,
    row: BytesMut,
    rows: u64,
}

impl<W: Write> CopyWriter<W> {
    /// Writes the header (no flags, no extension) for rows of the columns `types`.
    pub fn new(mut out: W, types: Vec<Type>) -> Result<CopyWriter<W>, CopyError> {
        check_width(types.len())?;
        let mut header = [0u8; 19];
        header[..11].copy_from_slice(SIGNATURE);
        out.write_all(&header)?;
        Ok(CopyWriter {
            out,
            types,
            row: BytesMut::new(),
            rows: 0,
        })
    }

    /// The columns' types.
    pub fn types(&self) -> &[Type] {
        &self.types
    }

    /// Writes one row, one value per column; `None` of an `Option` is NULL.
    pub fn write_row(&mut self, values: &[&dyn ToSql]) -> Result<(), CopyError> {
        let row = self.rows + 1;
        if values.len() != self.types.len() {
            return Err(CopyError::FieldCount {
                row,
                expected: self.types.len(),
                actual: values.len() as i64,
            });
        }
        self.row.clear();
        // The width fits: `new` checked it.
        self.row
            .extend_from_slice(&(values.len() as i16).to_be_bytes());
        for (column, (value, ty)) in values.iter().zip(&self.types).enumerate() {
            let start = self.row.len();
            self.row.extend_from_slice(&PLACEHOLDER);
            let value_error = |source| CopyError::Value {
                row,
                column,
                type_: ty.clone(),
                source,
            };
            let is_null = value
                .to_sql_checked(ty, &mut self.row)
                .map_err(value_error)?;
            // A `to_sql` may only append: one that took bytes away, or put another buffer in
            // the row's place, would leave a malformed stream. The field count and the
            // placeholder must be where they were written.
            let intact = self.row.len() >= start + 4
                && self.row[..2] == (values.len() as i16).to_be_bytes()
                && self.row[start..start + 4] == PLACEHOLDER;
            if !intact {
                return Err(value_error(
                    "the value's to_sql removed or replaced bytes that it had not written".into(),
                ));
            }
            match is_null {
                IsNull::Yes => {
                    self.row.truncate(start);
                    self.row.extend_from_slice(&(-1i32).to_be_bytes());
                }
                IsNull::No => {
                    let length = self.row.len() - start - 4;
                    let length = i32::try_from(length).map_err(|_| CopyError::FieldTooLong {
                        row,
                        column,
                        length,
                    })?;
                    self.row[start..start + 4].copy_from_slice(&length.to_be_bytes());
                }
            }
        }
        self.out.write_all(&self.row)?;
        self.rows = row;
        Ok(())
    }

    /// Writes the trailer, flushes, and gives the output back.
    pub fn finish(mut self) -> Result<W, CopyError> {
        self.out.write_all(&(-1i16).to_be_bytes())?;
        self.out.flush()?;
        Ok(self.out)
    }
}

/// Reads the rows of a binary COPY stream from `R`.
///
/// [`next_row`](CopyReader::next_row) reads one row into a buffer that the next row reuses;
/// a field's bytes are reserved only as they arrive, so a length prefix larger than the stream
/// costs no more memory than the stream holds. After the trailer the stream must end. Once an
/// error is found, the reader gives only errors.
///
/// The reader asks `R` for a few bytes at a time (a count, a length): give it a buffered reader
/// ([`std::io::BufReader`]) over a file, a pipe or a socket.
///
/// ```
/// use std::io::BufReader;
///
/// use tarvel_types::copy::{CopyError, CopyReader, CopyWriter};
/// use tarvel_types::Type;
///
/// # fn main() -> Result<(), Box<dyn std::error::Error>> {
/// let mut writer = CopyWriter::new(Vec::new(), vec![Type::TEXT])?;
/// writer.write_row(&[&"a"])?;
/// writer.write_row(&[&None::<&str>])?;
/// let stream = writer.finish()?;
///
/// let mut reader = CopyReader::new(BufReader::new(&stream[..]), vec![Type::TEXT])?;
/// let mut texts = Vec::new();
/// while let Some(row) = reader.next_row()? {
///     texts.push(row.get::<Option<String>>(0)?);
/// }
/// assert_eq!(texts, [Some("a".to_string()), None]);
///
/// // A stream cut short is an error that says where, and the reader stops there.
/// let mut reader = CopyReader::new(&stream[..stream.len() - 3], vec![Type::TEXT])?;
/// assert!(reader.next_row()?.is_some());
/// let err = reader.next_row().unwrap_err();
/// assert!(matches!(err, CopyError::Truncated { row: Some(2), .. }), "{err}");
/// assert!(matches!(reader.next_row(), Err(CopyError::AfterError)));
/// # Ok(())
/// # }
/// ```
pub struct CopyReader<R: Read> {
    input: R,
    types: Vec<Type>,
    data: Vec<u8>,
    fields: Vec<Option<(usize, usize)>>,
    rows: u64,
    state: State,
}

#[derive(Clone, Copy, PartialEq, Eq)]
enum State {
    Rows,
    Ended,
    Failed,
}

impl<R: Read> CopyReader<R> {
    /// Reads and checks the header, for rows of the columns `types`.
    ///
    /// A header with rows that carry oids (flag bit 16), or with any other critical flag (bits
    /// 17 to 31, which a reader must know), is refused; the flags of bits 0 to 15, which a
    /// reader may ignore, are ignored, and so is the header extension.
    pub fn new(mut input: R, types: Vec<Type>) -> Result<CopyReader<R>, CopyError> {
        check_width(types.len())?;
        let mut signature = [0u8; 11];
        read_exact(&mut input, &mut signature, None, "the signature")?;
        if &signature != SIGNATURE {
            return Err(CopyError::Signature);
        }
        let mut word = [0u8; 4];
        read_exact(&mut input, &mut word, None, "the flags")?;
        let flags = u32::from_be_bytes(word);
        if flags & CRITICAL != 0 {
            return Err(CopyError::Flags(flags));
        }
        read_exact(&mut input, &mut word, None, "the header extension length")?;
        let extension = i32::from_be_bytes(word);
        let extension =
            u64::try_from(extension).map_err(|_| CopyError::HeaderExtension(extension))?;
        let skipped = io::copy(&mut (&mut input).take(extension), &mut io::sink())?;
        if skipped < extension {
            return Err(CopyError::Truncated {
                row: None,
                what: "the header extension",
            });
        }
        Ok(CopyReader {
            input,
            fields: Vec::with_capacity(types.len()),
            types,
            data: Vec::new(),
            rows: 0,
            state: State::Rows,
        })
    }

    /// The columns' types.
    pub fn types(&self) -> &[Type] {
        &self.types
    }

    /// Reads the next row, or `None` after the trailer.
    pub fn next_row(&mut self) -> Result<Option<CopyRow<'_>>, CopyError> {
        match self.state {
            State::Ended => return Ok(None),
            State::Failed => return Err(CopyError::AfterError),
            State::Rows => {}
        }
        match self.read_row() {
            Ok(true) => Ok(Some(CopyRow {
                number: self.rows,
                types: &self.types,
                data: &self.data,
                fields: &self.fields,
            })),
            Ok(false) => {
                self.state = State::Ended;
                Ok(None)
            }
            Err(e) => {
                self.state = State::Failed;
                Err(e)
            }
        }
    }

    /// Reads a tuple into `data` and `fields` (true), or the trailer and the end (false).
    fn read_row(&mut self) -> Result<bool, CopyError> {
        let row = self.rows + 1;
        let mut count = [0u8; 2];
        read_exact(
            &mut self.input,
            &mut count,
            Some(row),
            "a field count (or the trailer)",
        )?;
        let count = i16::from_be_bytes(count);
        if count == -1 {
            let mut byte = [0u8; 1];
            loop {
                match self.input.read(&mut byte) {
                    Ok(0) => return Ok(false),
                    Ok(_) => return Err(CopyError::TrailingData),
                    Err(e) if e.kind() == io::ErrorKind::Interrupted => {}
                    Err(e) => return Err(e.into()),
                }
            }
        }
        if count < 0 || count as usize != self.types.len() {
            return Err(CopyError::FieldCount {
                row,
                expected: self.types.len(),
                actual: count.into(),
            });
        }
        self.data.clear();
        self.fields.clear();
        for column in 0..self.types.len() {
            let mut length = [0u8; 4];
            read_exact(&mut self.input, &mut length, Some(row), "a field length")?;
            let field = match i32::from_be_bytes(length) {
                -1 => None,
                length if length < -1 => {
                    return Err(CopyError::FieldLength {
                        row,
                        column,
                        length,
                    })
                }
                length => {
                    let start = self.data.len();
                    let mut left = length as usize;
                    while left > 0 {
                        let chunk = left.min(CHUNK);
                        let at = self.data.len();
                        self.data.resize(at + chunk, 0);
                        read_exact(
                            &mut self.input,
                            &mut self.data[at..],
                            Some(row),
                            "a field's bytes",
                        )?;
                        left -= chunk;
                    }
                    Some((start, self.data.len()))
                }
            };
            self.fields.push(field);
        }
        self.rows = row;
        Ok(true)
    }
}

/// One row that [`CopyReader::next_row`] read; it borrows the reader until the next row.
///
/// ```
/// use tarvel_types::copy::{CopyReader, CopyWriter};
/// use tarvel_types::Type;
///
/// # fn main() -> Result<(), Box<dyn std::error::Error>> {
/// let mut writer = CopyWriter::new(Vec::new(), vec![Type::INT2, Type::TEXT])?;
/// writer.write_row(&[&5i16, &"five"])?;
/// let stream = writer.finish()?;
///
/// let mut reader = CopyReader::new(&stream[..], vec![Type::INT2, Type::TEXT])?;
/// let row = reader.next_row()?.unwrap();
/// assert_eq!((row.number(), row.len()), (1, 2));
/// assert_eq!(row.raw(0)?, Some(&[0, 5][..]));
/// // A borrowed read points into the reader's buffer.
/// let text: &str = row.get(1)?;
/// assert_eq!(text, "five");
/// // The wrong Rust type, or a column past the end, is an error naming the place.
/// let err = row.get::<i32>(0).unwrap_err();
/// assert!(err.to_string().starts_with("binary COPY: row 1, column 1 (int2): "), "{err}");
/// assert!(row.get::<i16>(2).is_err());
/// # Ok(())
/// # }
/// ```
#[derive(Clone, Copy)]
pub struct CopyRow<'r> {
    number: u64,
    types: &'r [Type],
    data: &'r [u8],
    fields: &'r [Option<(usize, usize)>],
}

impl<'r> CopyRow<'r> {
    /// The row's number in the stream, from 1.
    pub fn number(&self) -> u64 {
        self.number
    }

    /// The number of fields, which is the number of columns.
    pub fn len(&self) -> usize {
        self.fields.len()
    }

    /// Whether the row has no fields.
    pub fn is_empty(&self) -> bool {
        self.fields.is_empty()
    }

    /// The bytes of the field in `column` (from 0), `None` for NULL.
    pub fn raw(&self, column: usize) -> Result<Option<&'r [u8]>, CopyError> {
        let field = self.fields.get(column).ok_or(CopyError::NoColumn {
            column,
            columns: self.fields.len(),
        })?;
        Ok(field.map(|(start, end)| &self.data[start..end]))
    }

    /// Decodes the field in `column` (from 0) as `T`, after checking that `T` accepts the
    /// column's type; NULL is read through [`FromSql::from_sql_null`] (`None` for an
    /// `Option`).
    pub fn get<T: FromSql<'r>>(&self, column: usize) -> Result<T, CopyError> {
        let raw = self.raw(column)?;
        let ty = &self.types[column];
        from_sql_checked(ty, raw).map_err(|source| CopyError::Value {
            row: self.number,
            column,
            type_: ty.clone(),
            source,
        })
    }
}

impl fmt::Debug for CopyRow<'_> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let fields: Vec<Option<&[u8]>> = (0..self.len())
            .map(|column| self.raw(column).ok().flatten())
            .collect();
        f.debug_struct("CopyRow")
            .field("number", &self.number)
            .field("fields", &fields)
            .finish()
    }
}

fn check_width(columns: usize) -> Result<(), CopyError> {
    if columns > i16::MAX as usize {
        return Err(CopyError::TooManyColumns(columns));
    }
    Ok(())
}

/// Fills `buf`, or says that the stream ended inside `what`.
fn read_exact<R: Read>(
    input: &mut R,
    buf: &mut [u8],
    row: Option<u64>,
    what: &'static str,
) -> Result<(), CopyError> {
    input.read_exact(buf).map_err(|e| match e.kind() {
        io::ErrorKind::UnexpectedEof => CopyError::Truncated { row, what },
        _ => CopyError::Io(e),
    })
}

/// What went wrong writing or reading a binary COPY stream.
///
/// ```
/// use std::error::Error;
///
/// use tarvel_types::copy::{CopyError, CopyReader, CopyWriter};
/// use tarvel_types::{Type, WrongType};
///
/// let mut writer = CopyWriter::new(Vec::new(), vec![Type::INT4]).unwrap();
/// let err = writer.write_row(&[&"seven"]).unwrap_err();
/// // Where it happened, and the conversion's own error as the source.
/// assert!(matches!(err, CopyError::Value { row: 1, column: 0, .. }));
/// assert!(err.source().unwrap().is::<WrongType>());
///
/// let err = CopyReader::new(&b"PGCOPY\n"[..], vec![Type::INT4]).err().unwrap();
/// let message = "binary COPY: the stream ends inside the signature of the header";
/// assert_eq!(err.to_string(), message);
/// ```
#[derive(Debug)]
#[non_exhaustive]
pub enum CopyError {
    /// The output or input failed.
    Io(io::Error),
    /// The stream does not start with [`SIGNATURE`].
    Signature,
    /// The header's flags ask for rows with oids, or hold another critical flag (bits 16 to
    /// 31), which this reader does not know and must not ignore.
    Flags(u32),
    /// The header extension's length is negative.
    HeaderExtension(i32),
    /// The stream ended inside a part of it.
    Truncated {
        /// The row being read, from 1; `None` inside the header.
        row: Option<u64>,
        /// The part that was cut short.
        what: &'static str,
    },
    /// A row's field count is not the number of columns.
    FieldCount {
        /// The row, from 1.
        row: u64,
        /// The number of columns.
        expected: usize,
        /// The row's field count.
        actual: i64,
    },
    /// A field's length is negative but not -1, the NULL marker.
    FieldLength {
        /// The row, from 1.
        row: u64,
        /// The column, from 0.
        column: usize,
        /// The length read.
        length: i32,
    },
    /// Bytes follow the trailer.
    TrailingData,
    /// More columns than a row can hold (32767).
    TooManyColumns(usize),
    /// A value's bytes do not fit a field's 32-bit length.
    FieldTooLong {
        /// The row, from 1.
        row: u64,
        /// The column, from 0.
        column: usize,
        /// The value's length in bytes.
        length: usize,
    },
    /// A value did not convert: its Rust type does not accept the column's type, or the
    /// conversion itself failed.
    Value {
        /// The row, from 1.
        row: u64,
        /// The column, from 0.
        column: usize,
        /// The column's type.
        type_: Type,
        /// The conversion's error.
        source: BoxError,
    },
    /// A column past the row's end was asked for.
    NoColumn {
        /// The column asked for, from 0.
        column: usize,
        /// The number of columns.
        columns: usize,
    },
    /// The reader found an error before; where the stream stands is unknown.
    AfterError,
}

impl fmt::Display for CopyError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("binary COPY: ")?;
        match self {
            CopyError::Io(e) => write!(f, "{e}"),
            CopyError::Signature => f.write_str("the stream does not start with the signature"),
            CopyError::Flags(flags) if flags & HAS_OIDS != 0 => {
                f.write_str("the rows carry oids, which this reader does not read")
            }
            CopyError::Flags(flags) => write!(
                f,
                "unknown critical header flags {:#010x}",
                flags & CRITICAL
            ),
            CopyError::HeaderExtension(length) => {
                write!(f, "negative header extension length {length}")
            }
            CopyError::Truncated { row: None, what } => {
                write!(f, "the stream ends inside {what} of the header")
            }
            CopyError::Truncated {
                row: Some(row),
                what,
            } => write!(f, "the stream ends inside {what} of row {row}"),
            CopyError::FieldCount {
                row,
                expected,
                actual,
            } => write!(
                f,
                "row {row} has {actual} fields, but there are {expected} columns"
            ),
            CopyError::FieldLength {
                row,
                column,
                length,
            } => write!(
                f,
                "row {row}, column {}: invalid field length {length}",
                column + 1
            ),
            CopyError::TrailingData => f.write_str("bytes follow the trailer"),
            CopyError::TooManyColumns(columns) => {
                write!(f, "{columns} columns, more than a row can hold (32767)")
            }
            CopyError::FieldTooLong {
                row,
                column,
                length,
            } => write!(
                f,
                "row {row}, column {}: a value of {length} bytes does not fit a field",
                column + 1
            ),
            CopyError::Value {
                row,
                column,
                type_,
                source,
            } => write!(
                f,
                "row {row}, column {} ({}): {source}",
                column + 1,
                type_.name()
            ),
            CopyError::NoColumn { column, columns } => {
                write!(f, "no column {} in a row of {columns} columns", column + 1)
            }
            CopyError::AfterError => {
                f.write_str("the stream was found broken before; nothing more is read")
            }
        }
    }
}

impl Error for CopyError {
    fn source(&self) -> Option<&(dyn Error + 'static)> {
        match self {
            CopyError::Io(e) => Some(e),
            CopyError::Value { source, .. } => Some(&**source),
            _ => None,
        }
    }
}

impl From<io::Error> for CopyError {
    fn from(e: io::Error) -> CopyError {
        CopyError::Io(e)
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    /// A stream of the columns int4 and text: (7, "ab"), (NULL, ""), then the trailer.
    fn stream() -> Vec<u8> {
        let mut writer = CopyWriter::new(Vec::new(), vec![Type::INT4, Type::TEXT]).unwrap();
        writer.write_row(&[&7i32, &"ab"]).unwrap();
        writer.write_row(&[&None::<i32>, &""]).unwrap();
        writer.finish().unwrap()
    }

    type Pair = (Option<i32>, Option<String>);

    /// Reads every row of `data` as (int4, text) pairs.
    fn read_all(data: &[u8]) -> Result<Vec<Pair>, CopyError> {
        let mut reader = CopyReader::new(data, vec![Type::INT4, Type::TEXT])?;
        let mut rows = Vec::new();
        while let Some(row) = reader.next_row()? {
            rows.push((row.get(0)?, row.get(1)?));
        }
        Ok(rows)
    }

    #[test]
    fn the_writer_writes_the_servers_framing() {
        #[rustfmt::skip]
        let expected: &[u8] = &[
            b'P', b'G', b'C', b'O', b'P', b'Y', b'\n', 0xff, b'\r', b'\n', 0,
            0, 0, 0, 0, // flags
            0, 0, 0, 0, // header extension length
            0, 2, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 2, b'a', b'b',
            0, 2, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0,
            0xff, 0xff,
        ];
        assert_eq!(stream(), expected);
        assert_eq!(
            read_all(&stream()).unwrap(),
            [
                (Some(7), Some("ab".to_string())),
                (None, Some(String::new()))
            ]
        );
    }

    #[test]
    fn malformed_streams_are_refused_with_what_is_wrong() {
        let good = stream();
        let with = |at: usize, bytes: &[u8]| {
            let mut data = good.clone();
            data[at..at + bytes.len()].copy_from_slice(bytes);
            data
        };
        let mut extended = good[..15].to_vec();
        extended.extend_from_slice(&[0, 0, 0, 3, 9, 9, 9]);
        extended.extend_from_slice(&good[19..]);
        assert_eq!(read_all(&extended).unwrap(), read_all(&good).unwrap());
        // The flags of bits 0 to 15 are not critical: a reader ignores them.
        for flags in [[0, 0, 0, 1], [0, 0, 0x80, 0], [0, 0, 0xff, 0xff]] {
            assert_eq!(
                read_all(&with(11, &flags)).unwrap(),
                read_all(&good).unwrap()
            );
        }

        let mut writer = CopyWriter::new(Vec::new(), vec![Type::BYTEA, Type::TEXT]).unwrap();
        writer.write_row(&[&&[1u8, 2, 3][..], &"x"]).unwrap();
        let three_byte_int4 = writer.finish().unwrap();

        #[rustfmt::skip]
        let cases: Vec<(Vec<u8>, &str)> = vec![
            (Vec::new(), "ends inside the signature of the header"),
            (good[1..].to_vec(), "does not start with the signature"),
            (good[..13].to_vec(), "ends inside the flags of the header"),
            (good[..17].to_vec(), "ends inside the header extension length of the header"),
            (with(11, &[0, 1, 0, 0]), "the rows carry oids"),
            (with(11, &[0x80, 0, 0, 0]), "unknown critical header flags 0x80000000"),
            (with(11, &[0, 2, 0, 0x41]), "unknown critical header flags 0x00020000"),
            (with(15, &[0xff, 0xff, 0xff, 0xfe]), "negative header extension length -2"),
            (with(15, &[0, 0, 1, 0]), "ends inside the header extension of the header"),
            (good[..19].to_vec(), "ends inside a field count (or the trailer) of row 1"),
            (good[..20].to_vec(), "ends inside a field count (or the trailer) of row 1"),
            (good[..23].to_vec(), "ends inside a field length of row 1"),
            (good[..27].to_vec(), "ends inside a field's bytes of row 1"),
            (good[..good.len() - 2].to_vec(), "(or the trailer) of row 3"),
            (with(19, &[0, 3]), "row 1 has 3 fields, but there are 2 columns"),
            (with(19, &[0xff, 0xfe]), "row 1 has -2 fields, but there are 2 columns"),
            (with(29, &[0xff, 0xff, 0xff, 0xfe]), "row 1, column 2: invalid field length -2"),
            (with(29, &[0x7f, 0xff, 0xff, 0xff]), "ends inside a field's bytes of row 1"),
            (three_byte_int4, "row 1, column 1 (int4): invalid buffer size"),
            ([&good[..], &[0]].concat(), "bytes follow the trailer"),
        ];
        for (data, message) in cases {
            let err = read_all(&data).unwrap_err().to_string();
            assert!(err.contains(message), "{data:?}:\n{err}");
        }
    }

    /// A value whose `to_sql` does something to the buffer other than appending.
    struct Meddler(fn(&mut BytesMut));

    impl ToSql for Meddler {
        fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
            (self.0)(out);
            Ok(IsNull::No)
        }

        fn accepts(_: &Type) -> bool {
            true
        }

        crate::to_sql_checked!();
    }

    #[test]
    fn a_to_sql_that_takes_or_replaces_bytes_is_refused() {
        type Meddle = fn(&mut BytesMut);
        let meddlers: [(&str, Meddle); 5] = [
            ("clears", |out| out.clear()),
            ("shrinks", |out| out.truncate(out.len() - 3)),
            ("replaces with more", |out| {
                *out = BytesMut::from(&[7u8; 64][..]);
            }),
            ("replaces with zeros", |out| {
                *out = BytesMut::from(&vec![0u8; out.len() + 4][..]);
            }),
            ("overwrites the length", |out| {
                let at = out.len() - 4;
                out[at..].copy_from_slice(&[0, 0, 0, 1]);
                out.extend_from_slice(&[1]);
            }),
        ];
        for (what, meddle) in meddlers {
            let mut writer = CopyWriter::new(Vec::new(), vec![Type::INT4, Type::TEXT]).unwrap();
            writer.write_row(&[&7i32, &"ab"]).unwrap();
            let err = writer.write_row(&[&1i32, &Meddler(meddle)]).unwrap_err();
            assert!(
                err.to_string()
                    .contains("row 2, column 2 (text): the value's to_sql removed or replaced"),
                "{what}: {err}"
            );
            // The refused row left nothing behind, and the writer goes on.
            writer.write_row(&[&None::<i32>, &""]).unwrap();
            assert_eq!(writer.finish().unwrap(), stream(), "{what}");
        }
    }

    #[test]
    fn a_reader_gives_only_errors_after_one() {
        let data = stream()[..27].to_vec();
        let mut reader = CopyReader::new(&data[..], vec![Type::INT4, Type::TEXT]).unwrap();
        assert!(matches!(
            reader.next_row(),
            Err(CopyError::Truncated { row: Some(1), .. })
        ));
        assert!(matches!(reader.next_row(), Err(CopyError::AfterError)));
    }

    #[test]
    fn values_are_checked_against_their_columns() {
        let mut writer = CopyWriter::new(Vec::new(), vec![Type::INT4, Type::TEXT]).unwrap();
        let err = writer.write_row(&[&1i32, &2i32]).unwrap_err();
        assert_eq!(
            err.to_string(),
            "binary COPY: row 1, column 2 (text): cannot convert between the Rust type `i32` \
             and the database type `text`"
        );
        // The refused row left nothing behind: the stream holds only the good row.
        writer.write_row(&[&7i32, &"ab"]).unwrap();
        writer.write_row(&[&None::<i32>, &""]).unwrap();
        assert_eq!(writer.finish().unwrap(), stream());

        let data = stream();
        let mut reader = CopyReader::new(&data[..], vec![Type::INT4, Type::TEXT]).unwrap();
        let row = reader.next_row().unwrap().unwrap();
        assert_eq!(row.number(), 1);
        assert_eq!(row.get::<&str>(1).unwrap(), "ab");
        assert_eq!(row.raw(0).unwrap(), Some(&[0, 0, 0, 7][..]));
        for (err, message) in [
            (
                row.get::<String>(0).unwrap_err(),
                "row 1, column 1 (int4): cannot convert",
            ),
            (
                row.get::<i32>(2).unwrap_err(),
                "no column 3 in a row of 2 columns",
            ),
        ] {
            assert!(err.to_string().contains(message), "{err}");
        }
        let row = reader.next_row().unwrap().unwrap();
        assert!(row
            .get::<i32>(0)
            .unwrap_err()
            .to_string()
            .contains("row 2, column 1 (int4): a NULL value"));
        assert!(reader.next_row().unwrap().is_none());
        assert!(reader.next_row().unwrap().is_none());

        let too_wide = vec![Type::INT4; 32768];
        assert!(matches!(
            CopyWriter::new(Vec::new(), too_wide.clone()),
            Err(CopyError::TooManyColumns(32768))
        ));
        assert!(matches!(
            CopyReader::new(&data[..], too_wide),
            Err(CopyError::TooManyColumns(32768))
        ));
    }

    #[test]
    fn a_huge_length_prefix_costs_only_the_bytes_that_arrive() {
        // A field that claims 2 GiB in a stream that ends after a few bytes.
        let mut data = stream()[..19].to_vec();
        data.extend_from_slice(&[0, 1, 0x7f, 0xff, 0xff, 0xff, 1, 2, 3]);
        let mut reader = CopyReader::new(&data[..], vec![Type::BYTEA]).unwrap();
        assert!(matches!(
            reader.next_row(),
            Err(CopyError::Truncated { row: Some(1), .. })
        ));
        assert!(reader.data.capacity() <= 2 * CHUNK);
    }

    #[test]
    fn an_empty_row_and_no_rows_are_streams_too() {
        let writer = CopyWriter::new(Vec::new(), vec![]).unwrap();
        let empty = writer.finish().unwrap();
        assert_eq!(empty.len(), 21);
        let mut reader = CopyReader::new(&empty[..], vec![]).unwrap();
        assert!(reader.next_row().unwrap().is_none());

        let mut writer = CopyWriter::new(Vec::new(), vec![]).unwrap();
        writer.write_row(&[]).unwrap();
        let data = writer.finish().unwrap();
        let mut reader = CopyReader::new(&data[..], vec![]).unwrap();
        assert!(reader.next_row().unwrap().unwrap().is_empty());
        assert!(reader.next_row().unwrap().is_none());
    }
}
