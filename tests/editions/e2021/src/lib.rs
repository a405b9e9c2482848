//! A user crate of edition 2021.
#![deny(warnings)]

use tarvel_types::{FromSql, ToSql};

include!("../../shared.rs");
