//! Encoding the client's messages, each appended to a buffer.
//!
//! Strings that the protocol ends with a NUL byte (statement names, SQL text, parameter
//! names) must hold none: [`put_cstr`] refuses them instead of sending a cut message. A
//! message longer than its 32-bit length can say, and a list longer than its 16-bit count
//! can say, are refused as well.

use bytes::{BufMut, BytesMut};

/// The request code of an SSLRequest.
pub const SSL_REQUEST_CODE: i32 = 80877103;
/// The request code of a CancelRequest.
pub const CANCEL_REQUEST_CODE: i32 = 80877102;
/// The request code of a GSSENCRequest.
pub const GSSENC_REQUEST_CODE: i32 = 80877104;

/// Something that cannot be sent.
#[derive(Debug, Clone, PartialEq, Eq)]
pub enum EncodeError {
    /// This string holds a NUL byte.
    Nul(&'static str),
    /// The message is longer than its length field can say (about 2 GiB).
    TooLong,
    /// This list has more items than its 16-bit count can say.
    TooMany(&'static str),
}

impl std::fmt::Display for EncodeError {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        match self {
            EncodeError::Nul(what) => {
                write!(
                    f,
                    "the {what} holds a NUL byte, which the protocol cannot carry"
                )
            }
            EncodeError::TooLong => f.write_str("the message is longer than the protocol's 2 GiB"),
            EncodeError::TooMany(what) => {
                write!(f, "more {what} than the protocol's limit of 65535")
            }
        }
    }
}

impl std::error::Error for EncodeError {}

fn count(n: usize, what: &'static str) -> Result<u16, EncodeError> {
    // The server reads these counts unsigned.
    u16::try_from(n).map_err(|_| EncodeError::TooMany(what))
}

/// Appends a NUL-terminated string.
pub fn put_cstr(out: &mut BytesMut, s: &str, what: &'static str) -> Result<(), EncodeError> {
    if s.as_bytes().contains(&0) {
        return Err(EncodeError::Nul(what));
    }
    out.put_slice(s.as_bytes());
    out.put_u8(0);
    Ok(())
}

/// Writes a message: its tag, a length placeholder, the body `body` writes, then the length.
/// On error the buffer is left as it was.
pub fn message<E: From<EncodeError>>(
    out: &mut BytesMut,
    tag: Option<u8>,
    body: impl FnOnce(&mut BytesMut) -> Result<(), E>,
) -> Result<(), E> {
    let start = out.len();
    if let Some(tag) = tag {
        out.put_u8(tag);
    }
    let len_at = out.len();
    out.put_i32(0);
    if let Err(e) = body(out) {
        out.truncate(start);
        return Err(e);
    }
    let Ok(len) = i32::try_from(out.len() - len_at) else {
        out.truncate(start);
        return Err(EncodeError::TooLong.into());
    };
    out[len_at..len_at + 4].copy_from_slice(&len.to_be_bytes());
    Ok(())
}

/// The startup message: protocol version `3.minor` and the parameters (`user`,
/// `database`, ...).
pub fn startup(
    out: &mut BytesMut,
    minor: u16,
    params: &[(String, String)],
) -> Result<(), EncodeError> {
    message(out, None, |out| {
        out.put_i32((3 << 16) | i32::from(minor));
        for (name, value) in params {
            put_cstr(out, name, "name of a startup parameter")?;
            put_cstr(out, value, "value of a startup parameter")?;
        }
        out.put_u8(0);
        Ok(())
    })
}

/// An SSLRequest.
pub fn ssl_request(out: &mut BytesMut) {
    out.put_i32(8);
    out.put_i32(SSL_REQUEST_CODE);
}

/// A CancelRequest for the server process `process_id` with its secret key.
pub fn cancel_request(out: &mut BytesMut, process_id: i32, secret_key: &[u8]) {
    out.put_i32(12 + secret_key.len() as i32);
    out.put_i32(CANCEL_REQUEST_CODE);
    out.put_i32(process_id);
    out.put_slice(secret_key);
}

/// A password, SASL initial or SASL response message (`p`), whose body the authenticator made.
pub fn password_message(out: &mut BytesMut, body: &[u8]) {
    let _ = message::<EncodeError>(out, Some(b'p'), |out| {
        out.put_slice(body);
        Ok(())
    });
}

/// A simple query (`Q`).
pub fn query(out: &mut BytesMut, sql: &str) -> Result<(), EncodeError> {
    message(out, Some(b'Q'), |out| put_cstr(out, sql, "query text"))
}

/// Parse (`P`): statement `name` (empty for the unnamed one) of `sql`, with the parameter
/// types given (0 leaves a parameter's type to the server).
pub fn parse(
    out: &mut BytesMut,
    name: &str,
    sql: &str,
    param_types: &[u32],
) -> Result<(), EncodeError> {
    message(out, Some(b'P'), |out| {
        put_cstr(out, name, "statement name")?;
        put_cstr(out, sql, "query text")?;
        out.put_u16(count(param_types.len(), "parameter types")?);
        for &oid in param_types {
            out.put_u32(oid);
        }
        Ok(())
    })
}

/// Describe (`D`) of a statement (`S`) or portal (`P`).
pub fn describe(out: &mut BytesMut, kind: u8, name: &str) -> Result<(), EncodeError> {
    message(out, Some(b'D'), |out| {
        out.put_u8(kind);
        put_cstr(out, name, "statement or portal name")
    })
}

/// Close (`C`) of a statement (`S`) or portal (`P`).
pub fn close(out: &mut BytesMut, kind: u8, name: &str) -> Result<(), EncodeError> {
    message(out, Some(b'C'), |out| {
        out.put_u8(kind);
        put_cstr(out, name, "statement or portal name")
    })
}

/// The outcome of writing one parameter value into a Bind message.
pub enum BindValue {
    /// The value's bytes were appended.
    Value,
    /// The value is NULL; whatever was appended is dropped.
    Null,
}

/// Bind (`B`): portal `portal` of statement `statement`, every parameter and every result
/// column in binary. `value(i, out)` appends parameter `i`'s bytes; its error leaves the
/// buffer as it was and is returned.
pub fn bind<E>(
    out: &mut BytesMut,
    portal: &str,
    statement: &str,
    params: usize,
    mut value: impl FnMut(usize, &mut BytesMut) -> Result<BindValue, E>,
) -> Result<(), E>
where
    E: From<EncodeError>,
{
    message(out, Some(b'B'), |out| {
        put_cstr(out, portal, "portal name")?;
        put_cstr(out, statement, "statement name")?;
        // One format code for all parameters: binary.
        out.put_i16(1);
        out.put_i16(1);
        out.put_u16(count(params, "parameters")?);
        for i in 0..params {
            let len_at = out.len();
            out.put_i32(0);
            match value(i, out)? {
                BindValue::Null => {
                    out.truncate(len_at);
                    out.put_i32(-1);
                }
                BindValue::Value => {
                    let len = out.len() - len_at - 4;
                    out[len_at..len_at + 4].copy_from_slice(&(len as i32).to_be_bytes());
                }
            }
        }
        // One format code for all result columns: binary.
        out.put_i16(1);
        out.put_i16(1);
        Ok(())
    })
}

/// Execute (`E`) of `portal`, returning at most `max_rows` rows (0: all).
pub fn execute(out: &mut BytesMut, portal: &str, max_rows: u32) -> Result<(), EncodeError> {
    message(out, Some(b'E'), |out| {
        put_cstr(out, portal, "portal name")?;
        out.put_u32(max_rows);
        Ok(())
    })
}

/// Sync (`S`).
pub fn sync(out: &mut BytesMut) {
    out.put_slice(&[b'S', 0, 0, 0, 4]);
}

/// Flush (`H`).
pub fn flush(out: &mut BytesMut) {
    out.put_slice(&[b'H', 0, 0, 0, 4]);
}

/// Terminate (`X`).
pub fn terminate(out: &mut BytesMut) {
    out.put_slice(&[b'X', 0, 0, 0, 4]);
}

/// CopyData (`d`).
pub fn copy_data(out: &mut BytesMut, data: &[u8]) -> Result<(), EncodeError> {
    message(out, Some(b'd'), |out| {
        out.put_slice(data);
        Ok(())
    })
}

/// CopyDone (`c`).
pub fn copy_done(out: &mut BytesMut) {
    out.put_slice(&[b'c', 0, 0, 0, 4]);
}

/// CopyFail (`f`) with the reason the server will report.
pub fn copy_fail(out: &mut BytesMut, reason: &str) {
    let reason = reason.replace('\0', " ");
    let _ = message(out, Some(b'f'), |out| put_cstr(out, &reason, "reason"));
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn messages_have_their_exact_bytes() {
        let mut out = BytesMut::new();
        parse(&mut out, "s1", "SELECT $1", &[23]).unwrap();
        assert_eq!(&out[..], b"P\0\0\0\x17s1\0SELECT $1\0\0\x01\0\0\0\x17");
        out.clear();
        bind::<EncodeError>(&mut out, "", "s1", 2, |i, out| {
            Ok(if i == 0 {
                out.put_slice(b"ab");
                BindValue::Value
            } else {
                out.put_slice(b"dropped");
                BindValue::Null
            })
        })
        .unwrap();
        assert_eq!(
            &out[..],
            b"B\0\0\0\x1c\0s1\0\0\x01\0\x01\0\x02\0\0\0\x02ab\xff\xff\xff\xff\0\x01\0\x01"
        );
        out.clear();
        startup(&mut out, 0, &[("user".into(), "u".into())]).unwrap();
        assert_eq!(&out[..], b"\0\0\0\x10\0\x03\0\0user\0u\0\0");
    }

    #[test]
    fn a_failed_body_leaves_the_buffer_as_it_was() {
        let mut out = BytesMut::from(&b"before"[..]);
        assert!(parse(&mut out, "", "SELECT '\0'", &[]).is_err());
        let failed = bind(&mut out, "", "", 1, |_, out| {
            out.put_slice(b"half");
            Err(EncodeError::Nul("value"))
        });
        assert!(failed.is_err());
        assert_eq!(&out[..], b"before");
    }
}
