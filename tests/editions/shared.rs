// The user code of the edition matrix: each crate `tests/editions/e<year>` pulls this file into
// its `src/lib.rs` with `include!`, which parses it under that crate's edition, and brings in
// `ToSql` and `FromSql` in its own way before it.
//
// Every shape that the derives handle: an enum, a transparent wrapper, a domain and a generic
// composite that holds the other three. The crate denies warnings, so anything the emitted code
// trips under this edition fails the build.

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
pub enum Mood {
    Happy,
    VerySad,
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
pub struct Id(pub i32);

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "email")]
pub struct Email(pub String);

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
pub struct Person<T> {
    pub id: T,
    pub mood: Mood,
    pub email: Option<Email>,
}

#[cfg(test)]
mod tests {
    use super::*;
    use tarvel_types::{BytesMut, Field, Kind, Type};

    fn custom(name: &str, kind: Kind) -> Type {
        Type::new(name.to_string(), 90000, kind, "public".to_string())
    }

    fn write<T: ToSql>(value: &T, ty: &Type) -> Vec<u8> {
        let mut buf = BytesMut::new();
        value.to_sql_checked(ty, &mut buf).unwrap();
        buf.to_vec()
    }

    #[test]
    fn every_shape_round_trips() {
        let mood = custom(
            "mood",
            Kind::Enum(vec!["happy".to_string(), "very_sad".to_string()]),
        );
        let email = custom("email", Kind::Domain(Type::TEXT));
        let person = custom(
            "person",
            Kind::Composite(vec![
                Field::new("email".to_string(), email.clone()),
                Field::new("id".to_string(), Type::INT4),
                Field::new("mood".to_string(), mood.clone()),
            ]),
        );

        let bytes = write(&Mood::VerySad, &mood);
        assert_eq!(bytes, b"very_sad".to_vec());
        assert_eq!(Mood::from_sql(&mood, &bytes).unwrap(), Mood::VerySad);

        let bytes = write(&Id(7), &Type::INT4);
        assert_eq!(bytes, vec![0, 0, 0, 7]);
        assert_eq!(Id::from_sql(&Type::INT4, &bytes).unwrap(), Id(7));

        let value = Email("a@b".to_string());
        let bytes = write(&value, &email);
        assert_eq!(bytes, b"a@b".to_vec());
        assert_eq!(Email::from_sql(&email, &bytes).unwrap(), value);

        let value = Person {
            id: Id(7),
            mood: Mood::Happy,
            email: None,
        };
        let bytes = write(&value, &person);
        let expected: Vec<u8> = vec![
            0, 0, 0, 3, // three attributes, in the database's order
            0, 1, 0x5f, 0x90, 0xff, 0xff, 0xff, 0xff, // email: oid 90000, NULL
            0, 0, 0, 23, 0, 0, 0, 4, 0, 0, 0, 7, // id
            0, 1, 0x5f, 0x90, 0, 0, 0, 5, b'h', b'a', b'p', b'p', b'y', // mood
        ];
        assert_eq!(bytes, expected);
        assert_eq!(Person::<Id>::from_sql(&person, &bytes).unwrap(), value);
    }
}
