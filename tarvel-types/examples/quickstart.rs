//! A tour of the four shapes that `#[derive(ToSql, FromSql)]` handles.
//!
//! Each derived type is paired with the database type that a client would learn from the
//! server's catalogs (built here by hand). For each one the tour prints the database type it
//! accepts, the bytes it writes in the server's binary format, and the value read back.
//!
//! Run it with `cargo run -p tarvel-types --example quickstart --features derive`.

use std::error::Error;
use std::fmt::Debug;

// Each of `ToSql` and `FromSql` names both the trait and its derive macro.
use tarvel_types::{BytesMut, Field, FromSql, FromSqlOwned, Kind, ToSql, Type};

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

/// A database composite `person (id int4, feeling mood, email email)`.
#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
struct Person {
    id: UserId,
    #[tarvel(name = "feeling")]
    mood: Mood,
    email: Option<Email>,
}

/// Writes `value` as `ty` (after checking that it accepts `ty`), reads the bytes back and
/// prints all three.
fn show<T>(value: &T, ty: &Type) -> Result<(), Box<dyn Error + Sync + Send>>
where
    T: ToSql + FromSqlOwned + Debug,
{
    let mut buf = BytesMut::new();
    value.to_sql_checked(ty, &mut buf)?;
    let back = T::from_sql(ty, &buf)?;

    let rust = std::any::type_name::<T>()
        .rsplit("::")
        .next()
        .unwrap_or("?");
    println!("{rust}");
    println!("  accepts   {} ({})", ty.name(), kind(ty));
    println!("  writes    {}", hex(&buf));
    println!("  reads     {back:?}");
    Ok(())
}

fn kind(ty: &Type) -> String {
    match ty.kind() {
        Kind::Enum(labels) => format!("enum: {}", labels.join(", ")),
        Kind::Domain(over) => format!("domain over {}", over.name()),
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

fn main() -> Result<(), Box<dyn Error + Sync + Send>> {
    // User-defined types get their oids from the server; these are made up.
    let mood = Type::new(
        "mood".into(),
        16_401,
        Kind::Enum(vec!["happy".into(), "very_sad".into()]),
        "public".into(),
    );
    let email = Type::new(
        "email".into(),
        16_402,
        Kind::Domain(Type::TEXT),
        "public".into(),
    );
    // The database's attribute order need not be the struct's.
    let person = Type::new(
        "person".into(),
        16_403,
        Kind::Composite(vec![
            Field::new("email".into(), email.clone()),
            Field::new("id".into(), Type::INT4),
            Field::new("feeling".into(), mood.clone()),
        ]),
        "public".into(),
    );

    show(&Mood::VerySad, &mood)?;
    show(&UserId(42), &Type::INT4)?;
    show(&Email("ann@example.com".into()), &email)?;
    show(
        &Person {
            id: UserId(42),
            mood: Mood::Happy,
            email: None,
        },
        &person,
    )?;

    // A type that a value does not accept is refused before anything is written.
    let err = Mood::Happy
        .to_sql_checked(&Type::TEXT, &mut BytesMut::new())
        .unwrap_err();
    println!("Mood as text\n  refused   {err}");
    Ok(())
}
