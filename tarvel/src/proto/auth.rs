//! The authentication exchange: cleartext, md5 and SCRAM-SHA-256(-PLUS).
