//! `uuid`: its 16 bytes as they are, in arrays too; any other length is refused.

use tarvel_types::{BytesMut, FromSql, ToSql, Type};
use uuid::Uuid;

#[test]
fn uuids_are_their_sixteen_bytes() {
    let ids = vec![
        Uuid::nil(),
        Uuid::max(),
        Uuid::from_u128(0x0123_4567_89ab_cdef_fedc_ba98_7654_3210),
    ];
    for id in &ids {
        let mut out = BytesMut::new();
        id.to_sql_checked(&Type::UUID, &mut out).unwrap();
        assert_eq!(&out[..], id.as_bytes());
        assert_eq!(Uuid::from_sql(&Type::UUID, &out).unwrap(), *id);
    }
    let mut out = BytesMut::new();
    ids.to_sql_checked(&Type::UUID_ARRAY, &mut out).unwrap();
    assert_eq!(Vec::<Uuid>::from_sql(&Type::UUID_ARRAY, &out).unwrap(), ids);
    for len in [0, 15, 17] {
        let err = Uuid::from_sql(&Type::UUID, &vec![0; len]).unwrap_err();
        assert!(err.to_string().contains("expected 16 bytes"), "{err}");
    }
    assert!(Uuid::nil().to_sql_checked(&Type::TEXT, &mut out).is_err());
}
