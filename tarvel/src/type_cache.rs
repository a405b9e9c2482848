//! The per-connection type cache: oid to [`Type`], filled on demand.
//!
//! The built-in types are the constants of [`Type`]. Any other oid a connection meets (in a
//! statement's parameters or columns) is described once with the query of
//! [`tarvel_types::catalog`], every type it refers to with it, and kept until the
//! connection's `clear_type_cache`. The query there takes type names; the connection knows
//! oids, so it first asks the server for their names ([`NAMES_SQL`]: `regtype` output,
//! schema-qualified when the schema is not on the search path), then runs the catalog query
//! over them. Two round trips, on a type's first meeting only: with the names as a constant
//! the server plans the catalog query in milliseconds, while the same query computing the
//! names itself ([`lookup_sql`]) takes the better part of a second.

use std::collections::HashMap;
use std::sync::{Arc, OnceLock};

use tarvel_types::catalog::{Catalog, TypeRow};
use tarvel_types::Type;

use crate::error::Error;
use crate::row::{Column, Row};

// The one-round-trip lookup stays for front ends written against it (the async one);
// the blocking client uses the faster two steps.

/// The text of the parameter in the catalog query, and what it becomes in [`lookup_sql`].
#[allow(dead_code)]
const NAMES_PARAM: &str = "unnest($1::text[])";
#[allow(dead_code)]
const OIDS_PARAM: &str = "unnest($1::pg_catalog.oid[]::pg_catalog.regtype[]::text[])";

/// The names of the oids `$1` (an `oid[]`), as one `text[]` (NULL for no oids).
pub(crate) const NAMES_SQL: &str = "SELECT pg_catalog.array_agg(o::pg_catalog.regtype::text) \
     FROM pg_catalog.unnest($1::pg_catalog.oid[]) AS o";

/// The parameter type of [`NAMES_SQL`].
pub(crate) fn names_param() -> Type {
    Type::OID_ARRAY
}

/// The one column of [`NAMES_SQL`].
pub(crate) fn names_columns() -> Arc<[Column]> {
    Arc::from(vec![Column {
        name: "names".to_string(),
        type_: Type::TEXT_ARRAY,
    }])
}

/// Turns JIT compilation off until the end of the current (implicit) transaction.
pub(crate) const JIT_OFF_SQL: &str = "SELECT pg_catalog.set_config('jit', 'off', true)";

/// The parameter type of the catalog query.
pub(crate) fn describe_param() -> Type {
    Type::TEXT_ARRAY
}

/// The catalog query with an `oid[]` parameter, in one round trip but slowly planned (see
/// the module documentation); [`NAMES_SQL`] and then the catalog query itself are faster.
#[allow(dead_code)]
pub(crate) fn lookup_sql() -> &'static str {
    static SQL: OnceLock<String> = OnceLock::new();
    SQL.get_or_init(|| tarvel_types::catalog::DESCRIBE_TYPES.replacen(NAMES_PARAM, OIDS_PARAM, 1))
}

/// The parameter type of [`lookup_sql`].
#[allow(dead_code)]
pub(crate) fn lookup_param() -> Type {
    Type::OID_ARRAY
}

/// The columns of the catalog query (and of [`lookup_sql`]), which are all of built-in
/// types, so that it needs no description round trip.
pub(crate) fn lookup_columns() -> Arc<[Column]> {
    let types = [
        Type::OID,
        Type::TEXT,
        Type::TEXT,
        Type::TEXT,
        Type::OID,
        Type::TEXT_ARRAY,
        Type::TEXT_ARRAY,
        Type::OID_ARRAY,
        Type::TEXT_ARRAY,
    ];
    tarvel_types::catalog::COLUMNS
        .iter()
        .zip(types)
        .map(|(name, type_)| Column {
            name: name.to_string(),
            type_,
        })
        .collect()
}

/// Turns the lookup's rows into a catalog.
pub(crate) fn catalog_from_rows(rows: &[Row]) -> Result<Catalog, Error> {
    let mut type_rows = Vec::with_capacity(rows.len());
    for row in rows {
        type_rows.push(TypeRow {
            oid: row.get(0)?,
            schema: row.get(1)?,
            name: row.get(2)?,
            kind: row.get(3)?,
            related: row.get(4)?,
            labels: row.get(5)?,
            attribute_names: row.get(6)?,
            attribute_types: row.get(7)?,
            requested: row.get(8)?,
        });
    }
    Catalog::from_rows(type_rows).map_err(|e| Error::TypeLookup(e.to_string()))
}

/// Oid to type, for one connection.
#[derive(Debug, Default)]
pub(crate) struct TypeCache {
    types: HashMap<u32, Type>,
}

impl TypeCache {
    /// The type of `oid`, if it is built in or cached.
    pub(crate) fn get(&self, oid: u32) -> Option<Type> {
        Type::from_oid(oid).or_else(|| self.types.get(&oid).cloned())
    }

    /// The oids among `oids` that are neither built in nor cached, each once.
    pub(crate) fn missing(&self, oids: impl IntoIterator<Item = u32>) -> Vec<u32> {
        let mut missing: Vec<u32> = oids
            .into_iter()
            .filter(|&oid| Type::from_oid(oid).is_none() && !self.types.contains_key(&oid))
            .collect();
        missing.sort_unstable();
        missing.dedup();
        missing
    }

    /// Keeps every type of `catalog`.
    pub(crate) fn insert(&mut self, catalog: &Catalog) {
        for ty in catalog.types() {
            if Type::from_oid(ty.oid()).is_none() {
                self.types.insert(ty.oid(), ty.clone());
            }
        }
    }

    /// Forgets every cached type.
    pub(crate) fn clear(&mut self) {
        self.types.clear();
    }

    /// The type of `oid`, or the error that it could not be described.
    pub(crate) fn require(&self, oid: u32) -> Result<Type, Error> {
        self.get(oid).ok_or_else(|| {
            Error::TypeLookup(format!(
                "the server's catalog describes no type of oid {oid} (was it dropped?)"
            ))
        })
    }
}

#[cfg(test)]
mod tests {
    #[test]
    fn the_lookup_takes_oids() {
        assert!(tarvel_types::catalog::DESCRIBE_TYPES.contains(super::NAMES_PARAM));
        assert!(super::lookup_sql().contains(super::OIDS_PARAM));
    }
}
