//! Helpers of the real-server tests: `psql` runs against the server that `scripts/pg.sh` starts,
//! values travel to and from it in binary COPY streams (`tarvel_types::copy`), and database types
//! are described from the server's own catalog (`tarvel_types::catalog`).
//!
//! Every test makes its own schema, which every `psql` run of that test searches first, so the
//! tests of one binary can run side by side and a test can be run again against the same server.
//! Without `TARVEL_PG` in the environment, [`Server::connect`] prints a note and gives `None`, and
//! the tests pass without testing anything, unless `CI` is set (and not `false` or `0`): then a
//! missing server fails every test.

use std::cell::Cell;
use std::io::{BufReader, BufWriter, Read, Write};
use std::process::{Child, Command, ExitStatus, Stdio};
use std::sync::Once;

use tarvel_types::catalog::{self, Catalog};
use tarvel_types::copy::{CopyError, CopyReader, CopyRow, CopyWriter};
use tarvel_types::{BytesMut, IsNull, ToSql, Type};

/// What psql prints for NULL in [`Server::query`]: a character no test value holds.
const NULL_MARK: &str = "\u{1e}";
/// What separates the fields of a row in [`Server::query`].
const FIELD_SEP: &str = "\u{1f}";

/// Whether the environment says this is a CI run, where a missing server is a failure.
fn in_ci() -> bool {
    std::env::var("CI").is_ok_and(|ci| !matches!(ci.as_str(), "" | "false" | "0"))
}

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
            assert!(
                !in_ci(),
                "CI is set but TARVEL_PG is not: the real-server tests must run in CI; \
                 run them as `bash scripts/pg.sh run cargo test -p tarvel-server-tests`"
            );
            static NOTE: Once = Once::new();
            NOTE.call_once(|| {
                // Straight to stderr, past the test harness's capture, so the note is seen.
                let _ = writeln!(
                    std::io::stderr(),
                    "note: TARVEL_PG is not set, so the real-server tests are SKIPPED and test \
                     nothing; `bash scripts/pg.sh run cargo test` runs them against a throwaway \
                     server"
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

    /// Starts psql with `args`, every stream piped.
    fn spawn(&self, args: &[&str]) -> Result<Child, String> {
        self.runs.set(self.runs.get() + 1);
        Command::new("psql")
            .args(["-X", "-q", "-v", "ON_ERROR_STOP=1"])
            .args(args)
            .env("PGOPTIONS", format!("-c search_path={}", self.schema))
            .env("PGCLIENTENCODING", "UTF8")
            .stdin(Stdio::piped())
            .stdout(Stdio::piped())
            .stderr(Stdio::piped())
            .spawn()
            .map_err(|e| format!("cannot run psql: {e}"))
    }

    /// Runs psql with `args`, feeding it `input`, and gives what it printed, or the failure
    /// with what psql said on stderr.
    fn psql(&self, args: &[&str], input: &[u8]) -> Result<Vec<u8>, String> {
        let mut child = self.spawn(args)?;
        // Written from a thread of its own, so that a large input cannot block on a full pipe
        // while psql blocks on a full stdout.
        let mut stdin = child.stdin.take().expect("psql's stdin is piped");
        let input = input.to_vec();
        let writer = std::thread::spawn(move || stdin.write_all(&input));
        let out = child
            .wait_with_output()
            .map_err(|e| format!("psql did not finish: {e}"))?;
        let written = writer.join().expect("the writer thread does not panic");
        check_status(args, out.status, &out.stderr)?;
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

    /// Runs `query` as `COPY (query) TO STDOUT (FORMAT binary)` and hands each row, read with
    /// the columns `types` straight from psql's output as it arrives, to `each`; any error
    /// fails the test.
    #[track_caller]
    pub fn copy_out<R>(
        &self,
        query: &str,
        types: &[&Type],
        mut each: impl FnMut(CopyRow<'_>) -> R,
    ) -> Vec<R> {
        let sql = format!("COPY ({query}) TO STDOUT (FORMAT binary)");
        let args = ["-c", sql.as_str()];
        let mut child = self.spawn(&args).unwrap_or_else(|e| panic!("{e}"));
        drop(child.stdin.take());
        let stdout = child.stdout.take().expect("psql's stdout is piped");
        let mut stderr = child.stderr.take().expect("psql's stderr is piped");
        let said = std::thread::spawn(move || {
            let mut said = Vec::new();
            let _ = stderr.read_to_end(&mut said);
            said
        });
        let mut results = Vec::new();
        let read = (|| -> Result<(), CopyError> {
            let mut reader = CopyReader::new(BufReader::new(stdout), owned(types))?;
            while let Some(row) = reader.next_row()? {
                self.values.set(self.values.get() + row.len());
                results.push(each(row));
            }
            Ok(())
        })();
        let status = child
            .wait()
            .unwrap_or_else(|e| panic!("psql did not finish: {e}"));
        let said = said.join().expect("the stderr thread does not panic");
        check_status(&args, status, &said).unwrap_or_else(|e| panic!("{e}"));
        read.unwrap_or_else(|e| panic!("{e}: {sql}"));
        results
    }

    /// The bytes of every field of `query`'s rows in binary COPY, `None` for NULL.
    #[track_caller]
    pub fn copy_out_raw(&self, query: &str, types: &[&Type]) -> Vec<Vec<Option<Vec<u8>>>> {
        self.copy_out(query, types, |row| {
            (0..row.len())
                .map(|i| row.raw(i).expect("a column of the row").map(<[u8]>::to_vec))
                .collect()
        })
    }

    /// Sends `rows` in binary COPY to `target` (a table with its column list, of the types
    /// `types`); the server's refusal fails the test.
    #[track_caller]
    pub fn copy_in(&self, target: &str, types: &[&Type], rows: &[Vec<&dyn ToSql>]) {
        if let Err(e) = self.try_copy_in(target, types, rows) {
            panic!("{e}");
        }
    }

    /// Sends `rows` in binary COPY to `target`, written straight into psql's input, giving the
    /// server's refusal as an error; rows that do not convert fail the test.
    #[track_caller]
    pub fn try_copy_in(
        &self,
        target: &str,
        types: &[&Type],
        rows: &[Vec<&dyn ToSql>],
    ) -> Result<(), String> {
        let sql = format!("COPY {target} FROM STDIN (FORMAT binary)");
        let args = ["-c", sql.as_str()];
        let mut child = self.spawn(&args)?;
        let stdin = child.stdin.take().expect("psql's stdin is piped");
        let written = (|| -> Result<(), CopyError> {
            let mut writer = CopyWriter::new(BufWriter::new(stdin), owned(types))?;
            for row in rows {
                writer.write_row(row)?;
                self.values.set(self.values.get() + row.len());
            }
            writer.finish()?;
            Ok(())
        })();
        // psql, told nothing on stdout and little on stderr, cannot block on them meanwhile.
        let out = child
            .wait_with_output()
            .map_err(|e| format!("psql did not finish: {e}"))?;
        check_status(&args, out.status, &out.stderr)?;
        written.unwrap_or_else(|e| panic!("{e}"));
        Ok(())
    }

    /// Sends the bytes `stream`, a whole binary COPY stream made by hand, to `target` (a table
    /// with its column list), giving the server's refusal as an error.
    pub fn try_copy_in_stream(&self, target: &str, stream: &[u8]) -> Result<(), String> {
        let sql = format!("COPY {target} FROM STDIN (FORMAT binary)");
        self.psql(&["-c", &sql], stream).map(drop)
    }

    /// Describes the types that `names` (SQL, such as `int4`, `mood[]` or `"Direction"`) name,
    /// and every type they refer to, with the catalog query, as a client would.
    #[track_caller]
    pub fn describe(&self, names: &[&str]) -> Catalog {
        let input = format!(
            "PREPARE describe_types(text[]) AS\n{};\nEXECUTE describe_types(:'names');\n",
            catalog::DESCRIBE_TYPES
        );
        let names_value = format!("names={}", catalog::names_parameter(names));
        let out = self
            .psql(
                &["-A", "-t", "-z", "-0", "-v", &names_value, "-f", "-"],
                input.as_bytes(),
            )
            .unwrap_or_else(|e| panic!("{e}"));
        let out = String::from_utf8(out).expect("psql prints UTF-8");
        let rows = catalog::rows_from_psql(&out).unwrap_or_else(|e| panic!("{e}"));
        Catalog::from_rows(rows).unwrap_or_else(|e| panic!("{e}"))
    }

    /// Describes the type that `name` names, as [`describe`](Server::describe) does.
    #[track_caller]
    pub fn type_(&self, name: &str) -> Type {
        let catalog = self.describe(&[name]);
        catalog.get(name).unwrap_or_else(|e| panic!("{e}")).clone()
    }

    /// Writes a value through `to_sql_checked`, for comparing with the server's bytes: `None`
    /// is NULL.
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

/// Turns a failed psql run into its error, with what psql said.
fn check_status(args: &[&str], status: ExitStatus, said: &[u8]) -> Result<(), String> {
    if status.success() {
        return Ok(());
    }
    Err(format!(
        "psql {args:?} failed ({status}): {}",
        String::from_utf8_lossy(said).trim_end()
    ))
}

fn owned(types: &[&Type]) -> Vec<Type> {
    types.iter().map(|&ty| ty.clone()).collect()
}
