//! Decoding the server's messages.
//!
//! [`decode`] is total: for any bytes it gives a message, "need more bytes", or an error,
//! and never panics. A message's declared length is checked against the limit of its kind
//! ([`max_len`]) before anything is buffered for it, so a hostile length reserves nothing.

use bytes::{Buf, Bytes, BytesMut};

use crate::error::DbError;

/// The most bytes a data-bearing message (`DataRow`, `CopyData`) may declare: 1 GiB, the
/// server's own limit for a field value.
pub const MAX_DATA_LEN: usize = 1 << 30;

/// The most bytes a descriptive message (a row description, an error report, a
/// notification, an authentication request) may declare: 16 MiB, far above what a server
/// sends (a row description of the 1,664 columns a row may have stays below 200 KiB).
pub const MAX_DESCRIPTIVE_LEN: usize = 16 << 20;

/// The most bytes of a message with a fixed or small body (`BackendKeyData` under protocol
/// 3.2 is the largest, 4 + 4 + 256 bytes).
pub const MAX_SMALL_LEN: usize = 1024;

/// The limit on the length (the 4 length bytes included, the tag not) that a message of
/// `tag` may declare, or `None` for a tag the protocol does not have.
pub fn max_len(tag: u8) -> Option<usize> {
    Some(match tag {
        b'D' | b'd' => MAX_DATA_LEN,
        b'T' | b't' | b'E' | b'N' | b'A' | b'R' | b'C' | b'v' | b'G' | b'H' | b'W' | b'V' => {
            MAX_DESCRIPTIVE_LEN
        }
        b'S' | b'K' | b'Z' | b'1' | b'2' | b'3' | b'n' | b's' | b'I' | b'c' => MAX_SMALL_LEN,
        _ => return None,
    })
}

/// A transaction status, as ReadyForQuery reports it.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum TransactionStatus {
    /// `I`: not in a transaction block.
    Idle,
    /// `T`: in a transaction block.
    InTransaction,
    /// `E`: in a failed transaction block; statements are refused until it ends.
    Failed,
}

/// The format of a COPY stream or column.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct CopyResponse {
    /// Whether the overall format is binary (else text).
    pub binary: bool,
    /// Each column's format code (0 text, 1 binary).
    pub column_formats: Vec<u16>,
}

/// One column of a row description.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct FieldDescription {
    /// The column's name.
    pub name: String,
    /// The oid of the table it comes from, or 0.
    pub table_oid: u32,
    /// The column's attribute number in that table, or 0.
    pub column_id: i16,
    /// The oid of the column's type.
    pub type_oid: u32,
    /// The type's size (negative for variable width).
    pub type_size: i16,
    /// The type modifier.
    pub type_modifier: i32,
    /// The format code the values come in (0 text, 1 binary).
    pub format: u16,
}

/// The values of one row: the message body, whose field lengths were checked when it was
/// decoded, and where each field lies in it.
#[derive(Clone, Debug)]
pub struct DataRow {
    body: Bytes,
    starts: Starts,
}

/// How many fields a row keeps the starts of in itself; a wider row keeps them on the heap.
/// A row read whole into a `Vec` of a hundred thousand rows then costs no allocation and no
/// free of its own: only its share of the read buffer.
const INLINE_FIELDS: usize = 10;

/// Where each field begins in a row's body. The 4 bytes before a field's start are its
/// length, -1 for NULL: the starts are all a row needs besides its body.
#[derive(Clone, Debug)]
enum Starts {
    Inline { len: u8, at: [u32; INLINE_FIELDS] },
    Heap(Box<[u32]>),
}

impl Starts {
    fn as_slice(&self) -> &[u32] {
        match self {
            Starts::Inline { len, at } => &at[..usize::from(*len)],
            Starts::Heap(at) => at,
        }
    }
}

impl DataRow {
    /// The number of fields.
    pub fn len(&self) -> usize {
        self.starts.as_slice().len()
    }

    /// Whether the row has no fields.
    pub fn is_empty(&self) -> bool {
        self.len() == 0
    }

    /// Field `i`'s start and its length (negative for NULL), `None` past the last field.
    fn locate(&self, i: usize) -> Option<(usize, i32)> {
        let start = *self.starts.as_slice().get(i)? as usize;
        // The lengths were checked against the body when the row was decoded.
        let head = self.body.get(start.checked_sub(4)?..start)?;
        Some((
            start,
            i32::from_be_bytes([head[0], head[1], head[2], head[3]]),
        ))
    }

    /// The bytes of field `i`, `None` for NULL; `None` as well past the last field.
    pub fn field(&self, i: usize) -> Option<&[u8]> {
        let (start, len) = self.locate(i)?;
        let len = usize::try_from(len).ok()?;
        self.body.get(start..start + len)
    }

    /// Whether field `i` is NULL (or missing).
    pub fn is_null(&self, i: usize) -> bool {
        !matches!(self.locate(i), Some((_, len)) if len >= 0)
    }

    /// The whole message body: a 16-bit count, then per field a 32-bit length and its bytes.
    pub fn body(&self) -> &Bytes {
        &self.body
    }
}

/// A server message.
#[derive(Clone, Debug)]
#[non_exhaustive]
pub enum Message {
    /// `R`: an authentication request; its body is read by the authenticator.
    Authentication(Bytes),
    /// `K`: the key for cancel requests.
    BackendKeyData {
        /// The server process.
        process_id: i32,
        /// The secret key (4 bytes under protocol 3.0, up to 256 under 3.2).
        secret_key: Bytes,
    },
    /// `2`
    BindComplete,
    /// `3`
    CloseComplete,
    /// `C`: a statement finished; its command tag (`INSERT 0 5`, `SELECT 3`, ...).
    CommandComplete(String),
    /// `d`
    CopyData(Bytes),
    /// `c`
    CopyDone,
    /// `G`
    CopyInResponse(CopyResponse),
    /// `H`
    CopyOutResponse(CopyResponse),
    /// `W`
    CopyBothResponse(CopyResponse),
    /// `D`
    DataRow(DataRow),
    /// `I`
    EmptyQueryResponse,
    /// `E`
    ErrorResponse(Box<DbError>),
    /// `n`
    NoData,
    /// `N`
    NoticeResponse(Box<DbError>),
    /// `A`: a notification of `NOTIFY`.
    NotificationResponse(Notification),
    /// `v`: the server supports an older protocol minor version, and not these options.
    NegotiateProtocolVersion {
        /// The newest minor version the server supports.
        newest_minor: u32,
        /// The protocol options the server did not recognise.
        unrecognized: Vec<String>,
    },
    /// `t`: the oids of a statement's parameters.
    ParameterDescription(Vec<u32>),
    /// `S`: a run-time parameter's value.
    ParameterStatus {
        /// The parameter's name.
        name: String,
        /// Its value.
        value: String,
    },
    /// `1`
    ParseComplete,
    /// `s`
    PortalSuspended,
    /// `Z`
    ReadyForQuery(TransactionStatus),
    /// `T`: the columns a statement returns.
    RowDescription(Vec<FieldDescription>),
}

/// A notification sent by `NOTIFY` (or `pg_notify`).
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Notification {
    /// The notifying server process.
    pub process_id: i32,
    /// The channel.
    pub channel: String,
    /// The payload, empty when none was given.
    pub payload: String,
}

/// A malformed or disallowed message.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct DecodeError(pub String);

impl std::fmt::Display for DecodeError {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.write_str(&self.0)
    }
}

impl std::error::Error for DecodeError {}

fn fail<T>(why: impl Into<String>) -> Result<T, DecodeError> {
    Err(DecodeError(why.into()))
}

/// What [`decode`] found at the front of the buffer.
#[derive(Debug)]
pub enum Decoded {
    /// A whole message, taken off the buffer.
    Message(Message),
    /// The buffer holds part of a message; it needs at least this many bytes in all (for the
    /// front end to reserve). Nothing was taken.
    NeedMore(usize),
}

/// Checks the header at the front of `buf`: the message's whole size (tag included) once
/// its five header bytes are there and its length is within its kind's limit.
pub fn frame_len(buf: &[u8]) -> Result<Option<usize>, DecodeError> {
    if buf.len() < 5 {
        return Ok(None);
    }
    let tag = buf[0];
    let len = u32::from_be_bytes([buf[1], buf[2], buf[3], buf[4]]) as usize;
    let Some(limit) = max_len(tag) else {
        return fail(format!("unknown message type {}", show_tag(tag)));
    };
    if len < 4 {
        return fail(format!(
            "message {} declares the length {len}, below its own 4 bytes",
            show_tag(tag)
        ));
    }
    if len > limit {
        return fail(format!(
            "message {} declares {len} bytes, over its limit of {limit}",
            show_tag(tag)
        ));
    }
    Ok(Some(len + 1))
}

/// Decodes the message at the front of `buf`, taking its bytes off the buffer.
pub fn decode(buf: &mut BytesMut) -> Result<Decoded, DecodeError> {
    let Some(total) = frame_len(buf)? else {
        return Ok(Decoded::NeedMore(5));
    };
    if buf.len() < total {
        return Ok(Decoded::NeedMore(total));
    }
    let tag = buf[0];
    let mut frame = buf.split_to(total);
    frame.advance(5);
    parse(tag, frame.freeze()).map(Decoded::Message)
}

/// A tag for messages: the character when it is printable, else its number.
pub(crate) fn show_tag(tag: u8) -> String {
    if tag.is_ascii_graphic() {
        format!("'{}'", tag as char)
    } else {
        format!("0x{tag:02x}")
    }
}

/// A checked reader over a message body.
struct Reader<'a> {
    buf: &'a [u8],
    what: &'static str,
}

impl<'a> Reader<'a> {
    fn take(&mut self, n: usize) -> Result<&'a [u8], DecodeError> {
        if self.buf.len() < n {
            return fail(format!("{} message is truncated", self.what));
        }
        let (head, rest) = self.buf.split_at(n);
        self.buf = rest;
        Ok(head)
    }
    fn u8(&mut self) -> Result<u8, DecodeError> {
        Ok(self.take(1)?[0])
    }
    fn i16(&mut self) -> Result<i16, DecodeError> {
        let b = self.take(2)?;
        Ok(i16::from_be_bytes([b[0], b[1]]))
    }
    fn i32(&mut self) -> Result<i32, DecodeError> {
        let b = self.take(4)?;
        Ok(i32::from_be_bytes([b[0], b[1], b[2], b[3]]))
    }
    fn count(&mut self) -> Result<usize, DecodeError> {
        let n = self.i16()?;
        if n < 0 {
            return fail(format!("{} message has a negative count {n}", self.what));
        }
        Ok(n as usize)
    }
    fn cstr(&mut self) -> Result<String, DecodeError> {
        let Some(end) = self.buf.iter().position(|&b| b == 0) else {
            return fail(format!(
                "{} message has a string without its terminator",
                self.what
            ));
        };
        let s = std::str::from_utf8(&self.buf[..end])
            .map_err(|_| {
                DecodeError(format!(
                    "{} message has a string that is not UTF-8",
                    self.what
                ))
            })?
            .to_string();
        self.buf = &self.buf[end + 1..];
        Ok(s)
    }
    fn end(&self) -> Result<(), DecodeError> {
        if !self.buf.is_empty() {
            return fail(format!(
                "{} message has {} bytes past its end",
                self.what,
                self.buf.len()
            ));
        }
        Ok(())
    }
}

fn parse(tag: u8, body: Bytes) -> Result<Message, DecodeError> {
    let what = match tag {
        b'D' => return parse_data_row(body).map(Message::DataRow),
        b'd' => return Ok(Message::CopyData(body)),
        b'R' => {
            if body.len() < 4 {
                return fail("authentication request is truncated");
            }
            return Ok(Message::Authentication(body));
        }
        b'E' | b'N' => {
            let e = DbError::parse(&body).map_err(DecodeError)?;
            return Ok(if tag == b'E' {
                Message::ErrorResponse(Box::new(e))
            } else {
                Message::NoticeResponse(Box::new(e))
            });
        }
        b'K' => "BackendKeyData",
        b'C' => "CommandComplete",
        b'G' | b'H' | b'W' => "CopyResponse",
        b'A' => "NotificationResponse",
        b'v' => "NegotiateProtocolVersion",
        b't' => "ParameterDescription",
        b'S' => "ParameterStatus",
        b'Z' => "ReadyForQuery",
        b'T' => "RowDescription",
        _ => "empty",
    };
    let mut r = Reader { buf: &body, what };
    let message = match tag {
        b'K' => {
            let process_id = r.i32()?;
            let key_len = r.buf.len();
            if !(4..=256).contains(&key_len) {
                return fail(format!(
                    "BackendKeyData has a key of {key_len} bytes, not 4 to 256"
                ));
            }
            r.buf = &[];
            Message::BackendKeyData {
                process_id,
                secret_key: body.slice(4..),
            }
        }
        b'C' => Message::CommandComplete(r.cstr()?),
        b'G' | b'H' | b'W' => {
            let binary = match r.u8()? {
                0 => false,
                1 => true,
                f => return fail(format!("CopyResponse has the format {f}")),
            };
            let n = r.count()?;
            let mut column_formats = Vec::with_capacity(n.min(r.buf.len() / 2));
            for _ in 0..n {
                match r.i16()? {
                    f @ (0 | 1) => column_formats.push(f as u16),
                    f => return fail(format!("CopyResponse has the column format {f}")),
                }
            }
            let copy = CopyResponse {
                binary,
                column_formats,
            };
            match tag {
                b'G' => Message::CopyInResponse(copy),
                b'H' => Message::CopyOutResponse(copy),
                _ => Message::CopyBothResponse(copy),
            }
        }
        b'A' => Message::NotificationResponse(Notification {
            process_id: r.i32()?,
            channel: r.cstr()?,
            payload: r.cstr()?,
        }),
        b'v' => {
            let newest_minor = r.i32()?;
            let n = r.i32()?;
            if newest_minor < 0 || n < 0 {
                return fail("NegotiateProtocolVersion has a negative number");
            }
            let mut unrecognized = Vec::new();
            for _ in 0..n {
                unrecognized.push(r.cstr()?);
            }
            Message::NegotiateProtocolVersion {
                newest_minor: newest_minor as u32,
                unrecognized,
            }
        }
        b't' => {
            // Unsigned: a statement may have up to 65,535 parameters.
            let b = r.take(2)?;
            let n = usize::from(u16::from_be_bytes([b[0], b[1]]));
            if r.buf.len() != n * 4 {
                return fail("ParameterDescription's length does not match its count");
            }
            let mut oids = Vec::with_capacity(n);
            for _ in 0..n {
                oids.push(r.i32()? as u32);
            }
            Message::ParameterDescription(oids)
        }
        b'S' => Message::ParameterStatus {
            name: r.cstr()?,
            value: r.cstr()?,
        },
        b'Z' => Message::ReadyForQuery(match r.u8()? {
            b'I' => TransactionStatus::Idle,
            b'T' => TransactionStatus::InTransaction,
            b'E' => TransactionStatus::Failed,
            s => return fail(format!("ReadyForQuery has the status {}", show_tag(s))),
        }),
        b'T' => {
            let n = r.count()?;
            // Each column takes at least 19 bytes, so the count is backed by the body.
            if n > r.buf.len() / 19 {
                return fail("RowDescription's count is larger than its body");
            }
            let mut fields = Vec::with_capacity(n);
            for _ in 0..n {
                let name = r.cstr()?;
                let table_oid = r.i32()? as u32;
                let column_id = r.i16()?;
                let type_oid = r.i32()? as u32;
                let type_size = r.i16()?;
                let type_modifier = r.i32()?;
                let format = match r.i16()? {
                    f @ (0 | 1) => f as u16,
                    f => return fail(format!("RowDescription has the format {f}")),
                };
                fields.push(FieldDescription {
                    name,
                    table_oid,
                    column_id,
                    type_oid,
                    type_size,
                    type_modifier,
                    format,
                });
            }
            Message::RowDescription(fields)
        }
        b'1' => Message::ParseComplete,
        b'2' => Message::BindComplete,
        b'3' => Message::CloseComplete,
        b'c' => Message::CopyDone,
        b'I' => Message::EmptyQueryResponse,
        b'n' => Message::NoData,
        b's' => Message::PortalSuspended,
        _ => return fail(format!("unknown message type {}", show_tag(tag))),
    };
    r.end()?;
    Ok(message)
}

fn parse_data_row(body: Bytes) -> Result<DataRow, DecodeError> {
    let mut r = Reader {
        buf: &body,
        what: "DataRow",
    };
    let n = r.count()?;
    // Each field takes at least its 4 length bytes, so the count is backed by the body.
    if n > r.buf.len() / 4 {
        return fail("DataRow's field count is larger than its body");
    }
    let mut inline = [0u32; INLINE_FIELDS];
    let mut heap = Vec::new();
    if n > INLINE_FIELDS {
        heap.reserve_exact(n);
    }
    for i in 0..n {
        let len = r.i32()?;
        // The body is at most 1 GiB (`MAX_DATA_LEN`): every offset fits.
        let start = (body.len() - r.buf.len()) as u32;
        if len < -1 {
            return fail(format!("DataRow has a field of length {len}"));
        }
        if len > 0 {
            r.take(len as usize)?;
        }
        match inline.get_mut(i) {
            Some(slot) if n <= INLINE_FIELDS => *slot = start,
            _ => heap.push(start),
        }
    }
    r.end()?;
    let starts = if n <= INLINE_FIELDS {
        Starts::Inline {
            len: n as u8,
            at: inline,
        }
    } else {
        Starts::Heap(heap.into_boxed_slice())
    };
    Ok(DataRow { body, starts })
}

#[cfg(test)]
mod tests {
    use super::*;

    fn frame(tag: u8, body: &[u8]) -> Vec<u8> {
        let mut out = vec![tag];
        out.extend_from_slice(&(body.len() as u32 + 4).to_be_bytes());
        out.extend_from_slice(body);
        out
    }

    fn decode_all(bytes: &[u8]) -> Result<Decoded, DecodeError> {
        decode(&mut BytesMut::from(bytes))
    }

    #[test]
    fn every_prefix_of_a_message_asks_for_more() {
        let row = frame(b'D', &[0, 2, 0, 0, 0, 1, b'x', 0xff, 0xff, 0xff, 0xff]);
        for end in 0..row.len() {
            assert!(
                matches!(decode_all(&row[..end]), Ok(Decoded::NeedMore(_))),
                "prefix {end}"
            );
        }
        let Ok(Decoded::Message(Message::DataRow(row))) = decode_all(&row) else {
            panic!("a row")
        };
        assert_eq!(
            (row.field(0), row.field(1), row.len()),
            (Some(&b"x"[..]), None, 2)
        );
    }

    #[test]
    fn fields_of_narrow_and_wide_rows() {
        // Widths about the number of starts a row keeps in itself; every third field NULL,
        // every fifth empty, the others their index as one byte.
        for width in [0, 1, INLINE_FIELDS, INLINE_FIELDS + 1, 300] {
            let want: Vec<Option<Vec<u8>>> = (0..width)
                .map(|i| {
                    if i % 3 == 2 {
                        None
                    } else if i % 5 == 4 {
                        Some(Vec::new())
                    } else {
                        Some(vec![i as u8])
                    }
                })
                .collect();
            let mut body = (width as u16).to_be_bytes().to_vec();
            for value in &want {
                match value {
                    None => body.extend_from_slice(&(-1i32).to_be_bytes()),
                    Some(v) => {
                        body.extend_from_slice(&(v.len() as i32).to_be_bytes());
                        body.extend_from_slice(v);
                    }
                }
            }
            let Ok(Decoded::Message(Message::DataRow(row))) = decode_all(&frame(b'D', &body))
            else {
                panic!("a row of {width}")
            };
            assert_eq!(row.len(), width);
            let got: Vec<Option<Vec<u8>>> = (0..width)
                .map(|i| row.field(i).map(<[u8]>::to_vec))
                .collect();
            assert_eq!(got, want, "width {width}");
            for (i, value) in want.iter().enumerate() {
                assert_eq!(row.is_null(i), value.is_none(), "width {width}, field {i}");
            }
            assert_eq!((row.field(width), row.is_null(width)), (None, true));
        }
    }

    #[test]
    fn lengths_over_the_limit_are_refused_from_the_header() {
        // Only the header: nothing of the body needs to be there to refuse it.
        let cases: &[(&[u8], &str)] = &[
            (&[b'Z', 0, 0, 8, 0], "over its limit"),
            (&[b'D', 0x40, 0, 0, 1], "over its limit"),
            (&[b'T', 0x7f, 0, 0, 0], "over its limit"),
            (&[b'Z', 0, 0, 0, 3], "below its own 4 bytes"),
            (&[b'q', 0, 0, 0, 4], "unknown message type 'q'"),
            (&[0, 0, 0, 0, 4], "unknown message type 0x00"),
        ];
        for (bytes, want) in cases {
            let err = decode_all(bytes).unwrap_err();
            assert!(err.0.contains(want), "{bytes:?}: {err}");
        }
    }

    #[test]
    fn malformed_bodies_are_errors() {
        let cases: &[(u8, &[u8], &str)] = &[
            (b'Z', b"X", "status"),
            (b'Z', b"", "truncated"),
            (b'Z', b"II", "past its end"),
            (b'D', &[0, 1, 0, 0, 0, 5, 1], "truncated"),
            (b'D', &[0, 1, 0xff, 0xff, 0xff, 0xfe], "length -2"),
            (b'D', &[0xff, 0xff], "negative count"),
            (b'D', &[0x7f, 0xff, 0, 0], "larger than its body"),
            (b'T', &[0x7f, 0xff], "larger than its body"),
            (b't', &[0, 2, 0, 0, 0, 23], "does not match"),
            (b'K', &[0, 0, 0, 1, 9, 9], "key of 2 bytes"),
            (b'C', b"SELECT 1", "terminator"),
            (b'S', b"a\0\xff\0", "UTF-8"),
            (b'1', b"x", "past its end"),
            (b'R', b"\0\0", "truncated"),
            (b'G', &[2, 0, 0], "format 2"),
        ];
        for (tag, body, want) in cases {
            let err = decode_all(&frame(*tag, body)).unwrap_err();
            assert!(err.0.contains(want), "{}: {err}", *tag as char);
        }
    }
}
