//! The checked entry points: a composite description with two attributes of the same
//! name is refused, and so is every type that holds it, with an `InvalidType` error
//! instead of reaching the derived code (which looks attributes up by name); and the
//! approvals they remember never change an answer.

mod common;

use tarvel_types::{from_sql_checked, FromSql, InvalidType, Kind, ToSql, Type};

use common::{composite, custom, domain, write, BoxError};

fn twice_left() -> Type {
    composite("pair", &[("left", Type::INT4), ("left", Type::INT4)])
}

#[track_caller]
fn assert_invalid(err: BoxError, ty: &Type) {
    let invalid = err
        .downcast_ref::<InvalidType>()
        .unwrap_or_else(|| panic!("not an InvalidType: {err}"));
    assert_eq!(invalid.db_type(), ty);
    assert!(
        err.to_string()
            .contains("the composite type `pair` has more than one attribute named `left`"),
        "{err}"
    );
}

#[test]
fn types_holding_a_duplicate_attribute_are_refused() {
    let pair = twice_left();
    let holders = [
        pair.clone(),
        custom("_pair", Kind::Array(pair.clone())),
        domain("pair_d", pair.clone()),
        composite("outer", &[("inner", pair.clone())]),
    ];
    for ty in &holders {
        let err = from_sql_checked::<Option<i32>>(ty, None).unwrap_err();
        assert_invalid(err, ty);
        let err = write(&7i32, ty).unwrap_err();
        assert_invalid(err, ty);
    }
    // The same names apart are fine: it is the duplicate that is refused.
    let fine = composite("pair", &[("left", Type::INT4), ("right", Type::INT4)]);
    let err = write(&7i32, &fine).unwrap_err();
    assert!(err.to_string().contains("cannot convert between"), "{err}");
}

#[test]
fn remembered_approvals_never_change_an_answer() {
    let score = domain("score", Type::INT4);
    let other = domain("score", Type::INT8);
    // Interleaved, so that each Rust type asks right after the other was approved.
    for _ in 0..3 {
        assert!(from_sql_checked::<Option<Score>>(&score, None).is_ok());
        assert!(from_sql_checked::<Option<i32>>(&score, None).is_err());
        assert!(write(&Score(1), &score).is_ok());
        assert!(write(&1i32, &score).is_err());
        assert!(write(&Score(1), &other).is_err());
        assert!(from_sql_checked::<Option<Score>>(&other, None).is_err());
    }
    // Many types and Rust types, more than the remembered approvals.
    let types: Vec<Type> = (0..40)
        .map(|i| domain(&format!("d{i}"), Type::INT4))
        .collect();
    for _ in 0..3 {
        for ty in &types {
            assert!(write(&Score(1), ty).is_ok());
            assert!(write(&1i32, ty).is_err());
            assert!(write(&1i64, ty).is_err());
        }
    }
}

/// Writes as `int4`, and as any domain over `int4` (by its kind alone).
#[derive(Debug)]
struct Score(i32);

impl ToSql for Score {
    fn to_sql(
        &self,
        ty: &Type,
        out: &mut tarvel_types::BytesMut,
    ) -> Result<tarvel_types::IsNull, BoxError> {
        self.0.to_sql(ty, out)
    }

    fn accepts(ty: &Type) -> bool {
        matches!(ty.kind(), Kind::Domain(inner) if inner == &Type::INT4)
    }

    tarvel_types::to_sql_checked!();
}

impl<'a> FromSql<'a> for Score {
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Score, BoxError> {
        i32::from_sql(ty, raw).map(Score)
    }

    fn from_sql_null(_: &Type) -> Result<Score, BoxError> {
        Ok(Score(0))
    }

    fn accepts(ty: &Type) -> bool {
        <Score as ToSql>::accepts(ty)
    }
}

#[cfg(feature = "derive")]
mod derived {
    use tarvel_types::{from_sql_checked, FromSql, Kind, ToSql};

    use super::{assert_invalid, twice_left};
    use crate::common::{custom, write};

    #[derive(ToSql, FromSql, Debug, PartialEq)]
    #[tarvel(name = "pair")]
    struct Pair {
        left: i32,
        right: i32,
    }

    #[test]
    fn derived_conversions_never_see_a_duplicate_attribute() {
        // Two attributes named `left` pass the derived acceptance (two attributes, each
        // name known), and the derived read would then find `right` missing.
        let pair = twice_left();
        assert!(<Pair as FromSql>::accepts(&pair));
        let mut raw = 2i32.to_be_bytes().to_vec();
        for v in [1i32, 2] {
            raw.extend_from_slice(&23u32.to_be_bytes());
            raw.extend_from_slice(&4i32.to_be_bytes());
            raw.extend_from_slice(&v.to_be_bytes());
        }
        let err = from_sql_checked::<Pair>(&pair, Some(&raw)).unwrap_err();
        assert_invalid(err, &pair);
        let value = Pair { left: 1, right: 2 };
        assert_invalid(write(&value, &pair).unwrap_err(), &pair);
        let pairs = custom("_pair", Kind::Array(pair.clone()));
        assert_invalid(write(&vec![value], &pairs).unwrap_err(), &pairs);
        let err = from_sql_checked::<Vec<Pair>>(&pairs, Some(&[0; 12])).unwrap_err();
        assert_invalid(err, &pairs);
        assert!(
            <Pair as ToSql>::accepts(&pair),
            "acceptance itself is unchanged"
        );
    }
}
