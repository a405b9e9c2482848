//! Helpers of the real-server tests: `psql` runs against the server that `scripts/pg.sh` starts,
//! the binary COPY format that carries values to and from it, and database types described
//! from the server's own catalog.
//!
//! Every test makes its own schema, which every `psql` run of that test searches first, so the
//! tests of one binary can run side by side and a test can be run again against the same server.
//! Without `TARVEL_PG` in the environment, [`Server::connect`] prints a note and gives `None`,
//! and the tests pass without testing anything.

use std::cell::Cell;
use std::error::Error;
use std::io::Write;
use std::process::{Command, Stdio};
use std::sync::Once;

use tarvel_types::{BytesMut, Field, FromSqlOwned, IsNull, Kind, ToSql, Type};

/// The boxed error of every conversion.
pub type BoxError = Box<dyn Error + Sync + Send>;

/// One row of a binary COPY stream: each field's bytes, `None` for NULL.
pub type Row = Vec<Option<Vec<u8>>>;

/// What psql prints for NULL in [`Server::query`]: a character no test value holds.
const NULL_MARK: &str = "\u{1e}";
/// What separates the fields of a row in [`Server::query`].
const FIELD_SEP: &str = "\u{1f}";

/// A connection to the test server, in a schema of the test's own.
pub struct Server {
    schema: String,
    runs: Cell<usize>,
    values: Cell<usize>,
}

impl Server {
    /// Makes a fresh schema `schema` on the server that `TARVEL_PG` says is there, or prints a
    /// note once and gives `None` when there is none.
    pub fn connect(schema: &str) -> Option<Server> {
        if std::env::var_os("TARVEL_PG").is_none() {
            static NOTE: Once = Once::new();
            NOTE.call_once(|| {
                // Straight to stderr, past the test harness's capture, so the note is seen.
                let _ = writeln!(
                    std::io::stderr(),
                    "note: TARVEL_PG is not set, so the real-server tests test nothing; \
                     `bash scripts/pg.sh run cargo test` runs them against a throwaway server"
                );
            });
            return None;
        }
        assert!(
            schema.bytes().all(|b| b.is_ascii_lowercase() || b == b'_'),
            "schema names are plain lower-case identifiers: {schema}"
        );
        let server = Server {
            schema: schema.to_string(),
            runs: Cell::new(0),
            values: Cell::new(0),
        };
        server.exec(&format!(
            "DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema};"
        ));
        Some(server)
    }

    /// Runs psql with `args`, feeding it `input`, and gives what it printed, or the failure
    /// with what psql said on stderr.
    fn psql(&self, args: &[&str], input: &[u8]) -> Result<Vec<u8>, String> {
        self.runs.set(self.runs.get() + 1);
        let mut child = Command::new("psql")
            .args(["-X", "-q", "-v", "ON_ERROR_STOP=1"])
            .args(args)
            .env("PGOPTIONS", format!("-c search_path={}", self.schema))
            .env("PGCLIENTENCODING", "UTF8")
            .stdin(Stdio::piped())
            .stdout(Stdio::piped())
            .stderr(Stdio::piped())
            .spawn()
            .map_err(|e| format!("cannot run psql: {e}"))?;
        // Written from a thread of its own, so that a large input cannot block on a full pipe
        // while psql blocks on a full stdout.
        let mut stdin = child.stdin.take().expect("psql's stdin is piped");
        let input = input.to_vec();
        let writer = std::thread::spawn(move || stdin.write_all(&input));
        let out = child
            .wait_with_output()
            .map_err(|e| format!("psql did not finish: {e}"))?;
        let written = writer.join().expect("the writer thread does not panic");
        if !out.status.success() {
            return Err(format!(
                "psql {args:?} failed ({}): {}",
                out.status,
                String::from_utf8_lossy(&out.stderr).trim_end()
            ));
        }
        written.map_err(|e| format!("cannot write to psql: {e}"))?;
        Ok(out.stdout)
    }

    /// Runs SQL statements; any error fails the test.
    #[track_caller]
    pub fn exec(&self, sql: &str) {
        if let Err(e) = self.psql(&["-f", "-"], sql.as_bytes()) {
            panic!("{e}\nin:\n{sql}");
        }
    }

    /// The rows of a query, as the server writes each field as text; `None` for NULL.
    #[track_caller]
    pub fn query(&self, sql: &str) -> Vec<Vec<Option<String>>> {
        let out = self
            .psql(
                &[
                    "-A",
                    "-t",
                    "-F",
                    FIELD_SEP,
                    "-P",
                    &format!("null={NULL_MARK}"),
                    "-c",
                    sql,
                ],
                b"",
            )
            .unwrap_or_else(|e| panic!("{e}"));
        let out = String::from_utf8(out).expect("psql prints UTF-8");
        let Some(out) = out.strip_suffix('\n') else {
            assert!(out.is_empty(), "psql's output ends with a newline: {out:?}");
            return Vec::new();
        };
        out.split('\n')
            .map(|line| {
                line.split(FIELD_SEP)
                    .map(|field| (field != NULL_MARK).then(|| field.to_string()))
                    .collect()
            })
            .collect()
    }

    /// The rows of a query as the server sends them in binary COPY.
    #[track_caller]
    pub fn copy_out(&self, query: &str) -> Vec<Row> {
        let sql = format!("COPY ({query}) TO STDOUT (FORMAT binary)");
        let out = self
            .psql(&["-c", &sql], b"")
            .unwrap_or_else(|e| panic!("{e}"));
        parse_copy(&out).unwrap_or_else(|e| panic!("{e}: {sql}"))
    }

    /// Sends rows in binary COPY to `target` (a table with its column list); the server's
    /// refusal fails the test.
    #[track_caller]
    pub fn copy_in(&self, target: &str, rows: &[Row]) {
        if let Err(e) = self.try_copy_in(target, rows) {
            panic!("{e}");
        }
    }

    /// Sends rows in binary COPY to `target`, giving the server's refusal as an error.
    pub fn try_copy_in(&self, target: &str, rows: &[Row]) -> Result<(), String> {
        let sql = format!("COPY {target} FROM STDIN (FORMAT binary)");
        self.psql(&["-c", &sql], &build_copy(rows)).map(|_| ())
    }

    /// Describes the type that `name` (SQL, such as `int4`, `mood` or `"Direction"`) names, from
    /// the server's catalog, as a client would.
    #[track_caller]
    pub fn type_(&self, name: &str) -> Type {
        let rows = self.query(&format!("SELECT {}::regtype::oid", literal(name)));
        self.type_by_oid(
            only_field(only_row(rows))
                .parse()
                .expect("an oid is a number"),
        )
    }

    #[track_caller]
    fn type_by_oid(&self, oid: u32) -> Type {
        let rows = self.query(&format!(
            "SELECT t.typname, t.typtype, t.typbasetype, t.typrelid, n.nspname
             FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
             WHERE t.oid = {oid}"
        ));
        let [name, typtype, base, relid, schema] = <[_; 5]>::try_from(only_row(rows))
            .unwrap_or_else(|row| panic!("five columns: {row:?}"))
            .map(|field| field.expect("pg_type's columns are not NULL"));
        let kind = match typtype.as_str() {
            "b" => {
                let builtin = Type::from_oid(oid)
                    .unwrap_or_else(|| panic!("no built-in type for {name} ({oid})"));
                assert_eq!(builtin.name(), name, "the built-in type of oid {oid}");
                return builtin;
            }
            "e" => {
                let labels = self.query(&format!(
                    "SELECT enumlabel FROM pg_enum WHERE enumtypid = {oid} ORDER BY enumsortorder"
                ));
                Kind::Enum(labels.into_iter().map(only_field).collect())
            }
            "d" => Kind::Domain(self.type_by_oid(base.parse().expect("an oid"))),
            "c" => {
                let attributes = self.query(&format!(
                    "SELECT attname, atttypid FROM pg_attribute
                     WHERE attrelid = {relid} AND attnum > 0 AND NOT attisdropped
                     ORDER BY attnum"
                ));
                let fields = attributes.into_iter().map(|row| match &row[..] {
                    [Some(name), Some(type_oid)] => Field::new(
                        name.clone(),
                        self.type_by_oid(type_oid.parse().expect("an oid")),
                    ),
                    _ => panic!("an attribute's name and type: {row:?}"),
                });
                Kind::Composite(fields.collect())
            }
            _ => panic!("type {name} is of a kind the tests do not describe: {typtype}"),
        };
        Type::new(name, oid, kind, schema)
    }

    /// Reads a value that the server sent, after checking that `T` accepts its type.
    #[track_caller]
    pub fn read<T: FromSqlOwned>(&self, ty: &Type, raw: Option<&[u8]>) -> T {
        self.try_read(ty, raw)
            .unwrap_or_else(|e| panic!("reading {raw:?} as {ty:?}: {e}"))
    }

    /// Like [`read`](Server::read), giving the conversion's error back.
    #[track_caller]
    pub fn try_read<T: FromSqlOwned>(&self, ty: &Type, raw: Option<&[u8]>) -> Result<T, BoxError> {
        let rust = std::any::type_name::<T>();
        assert!(
            <T as tarvel_types::FromSql>::accepts(ty),
            "FromSql for {rust} refuses {ty:?}"
        );
        self.values.set(self.values.get() + 1);
        T::from_sql_nullable(ty, raw)
    }

    /// Writes a value through `to_sql_checked`, for sending: `None` is NULL.
    #[track_caller]
    pub fn write(&self, value: &dyn ToSql, ty: &Type) -> Option<Vec<u8>> {
        let mut buf = BytesMut::new();
        let is_null = value
            .to_sql_checked(ty, &mut buf)
            .unwrap_or_else(|e| panic!("writing as {ty:?}: {e}"));
        self.values.set(self.values.get() + 1);
        match is_null {
            IsNull::Yes => None,
            IsNull::No => Some(buf.to_vec()),
        }
    }
}

impl Drop for Server {
    fn drop(&mut self) {
        // Past the harness's capture, so that a run shows what the server really checked.
        let _ = writeln!(
            std::io::stderr(),
            "real-server test in schema {}: {} psql runs, {} values converted",
            self.schema,
            self.runs.get(),
            self.values.get()
        );
    }
}

/// `s` as an SQL string literal.
pub fn literal(s: &str) -> String {
    format!("'{}'", s.replace('\'', "''"))
}

/// The only row of a query's result.
#[track_caller]
fn only_row(rows: Vec<Vec<Option<String>>>) -> Vec<Option<String>> {
    match <[_; 1]>::try_from(rows) {
        Ok([row]) => row,
        Err(rows) => panic!("one row expected: {rows:?}"),
    }
}

/// The only field of a row, which is not NULL.
#[track_caller]
fn only_field(row: Vec<Option<String>>) -> String {
    match <[_; 1]>::try_from(row) {
        Ok([Some(field)]) => field,
        Ok([None]) => panic!("a field expected, not NULL"),
        Err(row) => panic!("one field expected: {row:?}"),
    }
}

/// The first bytes of every binary COPY stream.
const SIGNATURE: &[u8; 11] = b"PGCOPY\n\xff\r\n\0";

/// Reads a binary COPY stream: the signature, the flags (no oids), the header extension
/// (skipped), then rows of fields, each an int32 length (-1 for NULL) and that many bytes, up to
/// the trailer, an int16 field count of -1, after which nothing may follow.
pub fn parse_copy(data: &[u8]) -> Result<Vec<Row>, String> {
    let mut input = Reader(data);
    if input.take(SIGNATURE.len(), "the signature")? != SIGNATURE {
        return Err("not a binary COPY stream: wrong signature".into());
    }
    let flags = input.i32("the flags")?;
    if flags & (1 << 16) != 0 {
        return Err("binary COPY with oids".into());
    }
    let extension = input.i32("the header extension length")?;
    let extension = usize::try_from(extension)
        .map_err(|_| format!("negative header extension length {extension}"))?;
    input.take(extension, "the header extension")?;
    let mut rows = Vec::new();
    loop {
        let count = input.take(2, "a field count")?;
        let count = i16::from_be_bytes([count[0], count[1]]);
        if count == -1 {
            break;
        }
        let count = usize::try_from(count).map_err(|_| format!("negative field count {count}"))?;
        let mut row = Vec::with_capacity(count);
        for _ in 0..count {
            row.push(match input.i32("a field length")? {
                -1 => None,
                len if len < -1 => return Err(format!("field length {len}")),
                len => Some(input.take(len as usize, "a field")?.to_vec()),
            });
        }
        rows.push(row);
    }
    if !input.0.is_empty() {
        return Err(format!("{} bytes after the trailer", input.0.len()));
    }
    Ok(rows)
}

/// The unread rest of a binary COPY stream.
struct Reader<'a>(&'a [u8]);

impl<'a> Reader<'a> {
    fn take(&mut self, n: usize, what: &str) -> Result<&'a [u8], String> {
        if self.0.len() < n {
            return Err(format!(
                "binary COPY ends inside {what} ({} of {n} bytes)",
                self.0.len()
            ));
        }
        let (head, rest) = self.0.split_at(n);
        self.0 = rest;
        Ok(head)
    }

    fn i32(&mut self, what: &str) -> Result<i32, String> {
        let b = self.take(4, what)?;
        Ok(i32::from_be_bytes([b[0], b[1], b[2], b[3]]))
    }
}

/// Writes rows as a binary COPY stream, without oids or header extension.
pub fn build_copy(rows: &[Row]) -> Vec<u8> {
    let mut out = SIGNATURE.to_vec();
    out.extend_from_slice(&0i32.to_be_bytes());
    out.extend_from_slice(&0i32.to_be_bytes());
    for row in rows {
        let count = i16::try_from(row.len()).expect("a row has at most 32767 fields");
        out.extend_from_slice(&count.to_be_bytes());
        for field in row {
            match field {
                Some(bytes) => {
                    let len = i32::try_from(bytes.len()).expect("a field fits in 2 GiB");
                    out.extend_from_slice(&len.to_be_bytes());
                    out.extend_from_slice(bytes);
                }
                None => out.extend_from_slice(&(-1i32).to_be_bytes()),
            }
        }
    }
    out.extend_from_slice(&(-1i16).to_be_bytes());
    out
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn copy_streams_read_back_and_malformed_ones_are_refused() {
        let rows = vec![vec![Some(b"ab".to_vec()), None, Some(Vec::new())], vec![]];
        let stream = build_copy(&rows);
        assert_eq!(parse_copy(&stream).unwrap(), rows);

        // A header extension is skipped.
        let mut extended = SIGNATURE.to_vec();
        extended.extend_from_slice(&[0, 0, 0, 0, 0, 0, 0, 3, 9, 9, 9]);
        extended.extend_from_slice(&stream[19..]);
        assert_eq!(parse_copy(&extended).unwrap(), rows);

        for (bad, message) in [
            (&stream[..stream.len() - 1], "ends inside a field count"),
            (&stream[..25], "ends inside a field"),
            (&stream[1..], "wrong signature"),
        ] {
            let err = parse_copy(bad).unwrap_err();
            assert!(err.contains(message), "{err}");
        }
        let mut trailing = stream.clone();
        trailing.push(0);
        assert_eq!(
            parse_copy(&trailing).unwrap_err(),
            "1 bytes after the trailer"
        );
    }
}
