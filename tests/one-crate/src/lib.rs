//! A crate that depends on `tarvel` alone: the derived code names the runtime `tarvel_types`,
//! which this one line provides.
#![deny(warnings)]

extern crate tarvel as tarvel_types;

use tarvel::{FromSql, ToSql};

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
pub enum Mood {
    Happy,
    VerySad,
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
pub struct UserId(pub i32);

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "email")]
pub struct Email(pub String);

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
pub struct Person {
    pub id: UserId,
    pub mood: Mood,
    pub email: Option<Email>,
}

#[cfg(test)]
mod tests {
    use super::*;
    use tarvel::{from_sql_checked, BytesMut, Field, Kind, Type};

    #[test]
    fn derived_values_travel_through_tarvel_alone() {
        let mood = Type::new(
            "mood".into(),
            100,
            Kind::Enum(vec!["happy".into(), "very_sad".into()]),
            "public".into(),
        );
        let email = Type::new(
            "email".into(),
            101,
            Kind::Domain(Type::TEXT),
            "public".into(),
        );
        let person = Type::new(
            "person".into(),
            102,
            Kind::Composite(vec![
                Field::new("id".into(), Type::INT4),
                Field::new("mood".into(), mood),
                Field::new("email".into(), email),
            ]),
            "public".into(),
        );
        let value = Person {
            id: UserId(7),
            mood: Mood::VerySad,
            email: Some(Email("a@b.c".into())),
        };
        let mut out = BytesMut::new();
        value.to_sql_checked(&person, &mut out).unwrap();
        let back: Person = from_sql_checked(&person, Some(&out[..])).unwrap();
        assert_eq!(back, value);
    }
}
