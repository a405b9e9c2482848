//! A tour of the four shapes that `#[derive(ToSql, FromSql)]` handles, of arrays, of types
//! described by the server's catalog and of binary COPY.
//!
//! The database types come from a catalog description: the rows that the query
//! `tarvel_types::catalog::DESCRIBE_TYPES` answers, as psql prints them. The tour carries the
//! description of a fresh PostgreSQL 15 database that ran [`SETUP`]; give it your own server's
//! (the tour prints the command that makes one) and everything it writes fits that server. For
//! each derived type it prints the database type it accepts, the bytes it writes in the server's
//! binary format, and the value read back; then it writes a few rows as a binary COPY stream to
//! a file in a fresh temporary directory of its own and prints the psql command that loads them.
//!
//! Run it with `cargo run -p tarvel-types --example quickstart --features derive [-- TYPES]`,
//! where TYPES is a file of psql's output for the catalog query.

use std::error::Error;
use std::fmt::Debug;
use std::fs::{self, File};
use std::io::{BufReader, BufWriter};
use std::path::{Path, PathBuf};

use tarvel_types::catalog::{self, Catalog};
use tarvel_types::copy::{CopyReader, CopyWriter};
// Each of `ToSql` and `FromSql` names both the trait and its derive macro.
use tarvel_types::{BytesMut, FromSql, FromSqlOwned, Kind, ToSql, Type};

type BoxError = Box<dyn Error + Sync + Send>;

/// A database enum `mood` with the labels `happy` and `very_sad`.
#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    VerySad,
}

/// Converts exactly as an `int4`.
#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
struct UserId(i32);

/// A database domain `email` over `text`.
#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "email")]
struct Email(String);

/// A database composite `person (email email, id int4, feeling mood)`: the database's attribute
/// order need not be the struct's.
#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
struct Person {
    id: UserId,
    #[tarvel(name = "feeling")]
    mood: Mood,
    email: Option<Email>,
}

/// The types and the table of the tour, as SQL.
const SETUP: &str = "\
CREATE TYPE mood AS ENUM ('happy', 'very_sad');
CREATE DOMAIN email AS text;
CREATE TYPE person AS (email email, id int4, feeling mood);
CREATE TABLE people (member person, moods mood[]);";

/// The type names the tour asks the catalog query about, as its parameter.
const NAMES: [&str; 4] = ["mood", "mood[]", "email", "person"];

/// What psql printed for the catalog query and [`NAMES`] on a fresh database that ran
/// [`SETUP`]: one row per type (the named ones and those they refer to), every field ended by a
/// NUL byte, written `|` here. The columns are `catalog::COLUMNS`: oid, schema, name, kind, the
/// related type (an array's element, a domain's base type), enum labels, attribute names,
/// attribute types, and the names that were resolved to the row.
const DESCRIPTION: &str = "\
23|pg_catalog|int4|base|0|{}|{}|{}|{}|\
25|pg_catalog|text|base|0|{}|{}|{}|{}|\
16384|public|_mood|array|16385|{}|{}|{}|{mood[]}|\
16385|public|mood|enum|0|{happy,very_sad}|{}|{}|{mood}|\
16390|public|email|domain|25|{}|{}|{}|{email}|\
16393|public|person|composite|0|{}|{email,id,feeling}|{16390,23,16385}|{person}|";

/// Writes `value` as `ty` (after checking that it accepts `ty`), reads the bytes back and
/// prints all three.
fn show<T>(value: &T, ty: &Type) -> Result<(), BoxError>
where
    T: ToSql + FromSqlOwned + Debug,
{
    let mut buf = BytesMut::new();
    value.to_sql_checked(ty, &mut buf)?;
    let back = T::from_sql(ty, &buf)?;

    println!("{}", rust_name::<T>());
    println!("  accepts   {} ({})", ty.name(), kind(ty));
    println!("  writes    {}", hex(&buf));
    println!("  reads     {back:?}");
    Ok(())
}

/// `Vec<Mood>` for `alloc::vec::Vec<quickstart::Mood>`.
fn rust_name<T>() -> String {
    let full = std::any::type_name::<T>();
    let mut short = String::new();
    for (i, part) in full.split('<').enumerate() {
        if i > 0 {
            short.push('<');
        }
        short.push_str(part.rsplit("::").next().unwrap_or(part));
    }
    short
}

fn kind(ty: &Type) -> String {
    match ty.kind() {
        Kind::Enum(labels) => format!("enum: {}", labels.join(", ")),
        Kind::Domain(over) => format!("domain over {}", over.name()),
        Kind::Array(element) => format!("array of {}", element.name()),
        Kind::Composite(fields) => {
            let fields: Vec<_> = fields
                .iter()
                .map(|f| format!("{} {}", f.name(), f.type_().name()))
                .collect();
            format!("composite: {}", fields.join(", "))
        }
        _ => "base type".into(),
    }
}

fn hex(bytes: &[u8]) -> String {
    let pairs: Vec<_> = bytes.iter().map(|b| format!("{b:02x}")).collect();
    pairs.join(" ")
}

/// The psql command that describes [`NAMES`] on the server psql reaches, into `out`, given
/// the catalog query in the file `query`.
fn describe_command(query: &Path, out: &Path) -> String {
    format!(
        "{{ printf 'PREPARE describe_types(text[]) AS\\n'; cat {}\n  \
         printf \";\\nEXECUTE describe_types(:'names');\\n\"; }} |\n  \
         psql -X -q -A -t -z -0 -v ON_ERROR_STOP=1 -v names='{}' -f - > {}",
        query.display(),
        catalog::names_parameter(&NAMES),
        out.display()
    )
}

fn main() -> Result<(), BoxError> {
    let description = match std::env::args_os().nth(1) {
        Some(file) => fs::read_to_string(file)?,
        None => DESCRIPTION.replace('|', "\0"),
    };
    let types = Catalog::from_rows(catalog::rows_from_psql(&description)?)?;
    let mood = types.get("mood")?;
    let moods = types.get("mood[]")?;
    let email = types.get("email")?;
    let person = types.get("person")?;

    show(&Mood::VerySad, mood)?;
    show(&UserId(42), &Type::INT4)?;
    show(&Email("ann@example.com".into()), email)?;
    show(
        &Person {
            id: UserId(42),
            mood: Mood::Happy,
            email: None,
        },
        person,
    )?;
    show(&vec![Mood::Happy, Mood::VerySad], moods)?;

    // A type that a value does not accept is refused before anything is written.
    let err = Mood::Happy
        .to_sql_checked(&Type::TEXT, &mut BytesMut::new())
        .unwrap_err();
    println!("Mood as text\n  refused   {err}");

    // Rows for `people (member person, moods mood[])`, as one binary COPY stream: each value is
    // checked against its column's type, one row at a time.
    let dir = fresh_dir()?;
    let path = dir.join("people.copy");
    let columns = vec![person.clone(), moods.clone()];
    let rows = [
        (
            Person {
                id: UserId(1),
                mood: Mood::Happy,
                email: Some(Email("ann@example.com".into())),
            },
            vec![Mood::Happy, Mood::Happy],
        ),
        (
            Person {
                id: UserId(2),
                mood: Mood::VerySad,
                email: None,
            },
            vec![Mood::VerySad],
        ),
        (
            Person {
                id: UserId(3),
                mood: Mood::Happy,
                email: Some(Email("cy@example.com".into())),
            },
            vec![],
        ),
    ];
    let mut writer = CopyWriter::new(BufWriter::new(File::create(&path)?), columns.clone())?;
    for (member, moods) in &rows {
        let values: [&dyn ToSql; 2] = [member, moods];
        writer.write_row(&values)?;
    }
    writer.finish()?.into_inner().map_err(|e| e.into_error())?;

    let mut reader = CopyReader::new(BufReader::new(File::open(&path)?), columns)?;
    println!("binary COPY of people (member person, moods mood[])");
    println!(
        "  wrote     {} ({} bytes)",
        path.display(),
        fs::metadata(&path)?.len()
    );
    while let Some(row) = reader.next_row()? {
        let member: Person = row.get(0)?;
        let moods: Vec<Mood> = row.get(1)?;
        println!("  row {}     {member:?}, {moods:?}", row.number());
    }

    // The stream carries the oids of the description it was written against.
    let query = dir.join("describe-types.sql");
    fs::write(&query, catalog::DESCRIBE_TYPES)?;
    let described = dir.join("types.out");
    println!();
    println!("To load the rows into a database of your own, create the types and the table:");
    println!("{SETUP}");
    println!("then describe its types (the stream carries the oids of the description it was");
    println!("written against), write the rows again against that description, and copy them in:");
    println!("{}", describe_command(&query, &described));
    println!(
        "cargo run -p tarvel-types --example quickstart --features derive -- {}",
        described.display()
    );
    println!(
        "psql -c \"\\copy people FROM '{}' (FORMAT binary)\"",
        path.display()
    );
    Ok(())
}

/// Makes a directory of the tour's own under the system's temporary directory: a name no other
/// run has (the process id and a counter), made only if nothing has that name yet, and, on Unix,
/// open to this user alone. The tour leaves it in place for the commands it prints.
fn fresh_dir() -> Result<PathBuf, BoxError> {
    let base = std::env::temp_dir();
    for attempt in 0..1000 {
        let dir = base.join(format!("tarvel-tour-{}-{attempt}", std::process::id()));
        let mut builder = fs::DirBuilder::new();
        #[cfg(unix)]
        std::os::unix::fs::DirBuilderExt::mode(&mut builder, 0o700);
        match builder.create(&dir) {
            Ok(()) => return Ok(dir),
            Err(e) if e.kind() == std::io::ErrorKind::AlreadyExists => continue,
            Err(e) => return Err(format!("cannot create {}: {e}", dir.display()).into()),
        }
    }
    Err(format!("no fresh directory could be made in {}", base.display()).into())
}
