//! A user crate of edition 2024.
#![deny(warnings)]

use tarvel_types::{FromSql, ToSql};

include!("../../shared.rs");
