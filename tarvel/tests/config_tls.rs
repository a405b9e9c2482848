//! TLS settings turned into rustls configurations, and the channel binding's certificate hash.

#![cfg(feature = "tls")]

use std::path::{Path, PathBuf};

use tarvel::config::Config;
use tarvel::tls;
use tarvel::tls::rustls;
use tarvel::tls::rustls::pki_types::pem::PemObject;
use tarvel::tls::rustls::pki_types::CertificateDer;

fn fixture(name: &str) -> PathBuf {
    Path::new(env!("CARGO_MANIFEST_DIR"))
        .join("tests/data/certs")
        .join(format!("{name}.pem"))
}

fn der(name: &str) -> Vec<u8> {
    CertificateDer::from_pem_file(fixture(name))
        .unwrap()
        .to_vec()
}

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{b:02x}")).collect()
}

#[test]
fn end_point_hash_uses_the_signature_hash() {
    // Fingerprints by openssl (tests/data/certs/make.sh), with SHA-256 in place of SHA-1.
    let cases = [
        ("rsa-sha256", "2ff1448fdd8b5c2842fb3c8dc414ddedc04d9bbc6b8102bbeba016463692ed0d"),
        ("rsa-sha1", "8235a5e2c89544008761b5095a6a5c333907fe7bea6915c2806ce49a8b1db9b4"),
        ("rsa-sha512", "b30588221b7b18c9a8973c2267d064f9bf88e4d8cdb52be11925c9a51dd5b5c7988daf3f707405342a0627d54d6db5d41f0466379dc3098d0986dbc021c3eb42"),
        ("rsa-sha224", "b5d122cb437173f42552943985f71a1589b8a537e328fc57322a7063"),
        ("ecdsa-sha384", "7ebee1948045a77ecd52c4f4cf43c7567352e51a0aa578b771e1f55a012abed1e3bbd2eb084f0f4ffeed147180f49cbc"),
        ("ecdsa-sha256", "41ae37d3f0fffcbef10dd3325fde6565e56d73d27dd896db5f0ac9bd33186c91"),
    ];
    for (name, want) in cases {
        assert_eq!(
            tls::end_point_hash(&der(name)).map(|h| hex(&h)).as_deref(),
            Some(want),
            "{name}"
        );
    }
    // No single hash: no binding, as the server has none either.
    for name in ["ed25519", "rsa-pss"] {
        assert_eq!(tls::end_point_hash(&der(name)), None, "{name}");
    }
}

#[test]
fn end_point_hash_is_total() {
    let cert = der("ecdsa-sha384");
    for len in 0..cert.len() {
        assert_eq!(
            tls::end_point_hash(&cert[..len]),
            None,
            "prefix of {len} bytes"
        );
    }
    let mut longer = cert.clone();
    longer.push(0);
    assert_eq!(
        tls::end_point_hash(&longer),
        None,
        "a byte after the certificate"
    );
    // Any single byte changed: an answer or none, never a panic.
    for i in 0..cert.len() {
        for flip in [0x01, 0x80, 0xff] {
            let mut bad = cert.clone();
            bad[i] ^= flip;
            let _ = tls::end_point_hash(&bad);
        }
    }
}

/// A directory of the test's own, removed at the end.
struct TempDir(PathBuf);

impl TempDir {
    fn new(name: &str) -> TempDir {
        let dir = std::env::temp_dir().join(format!("tarvel-{name}-{}", std::process::id()));
        let _ = std::fs::remove_dir_all(&dir);
        std::fs::create_dir_all(&dir).unwrap();
        TempDir(dir)
    }
}

impl Drop for TempDir {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

/// `client_config` for `s`, with `home` as the home directory.
fn client_config(s: &str, home: &Path) -> Result<std::sync::Arc<rustls::ClientConfig>, String> {
    let home = home.display().to_string();
    let config = Config::parse_with_env(s, |name| (name == "HOME").then(|| home.clone()))
        .map_err(|e| e.to_string())?;
    tls::client_config(&config, false).map_err(|e| format!("{:?}: {e}", e.key()))
}

#[test]
fn root_and_client_certificate_files() {
    let dir = TempDir::new("tls-files");
    let home = &dir.0;
    let root = fixture("rsa-sha256").display().to_string();
    let garbage = home.join("garbage.pem");
    std::fs::write(&garbage, "not PEM at all\n").unwrap();
    let garbage = garbage.display().to_string();

    // Nothing to verify against: fine where nothing is verified, an error where it must be.
    for mode in ["prefer", "require", "allow"] {
        client_config(&format!("sslmode={mode}"), home).unwrap();
    }
    for mode in ["verify-ca", "verify-full"] {
        let err = client_config(&format!("sslmode={mode}"), home).unwrap_err();
        assert!(
            err.starts_with("Some(\"sslrootcert\")") && err.contains("root.crt"),
            "{err}"
        );
        client_config(&format!("sslmode={mode} sslrootcert={root}"), home).unwrap();
        let err = client_config(&format!("sslmode={mode} sslrootcert={garbage}"), home);
        assert!(err.unwrap_err().contains("no certificate"), "{mode}");
    }
    // A missing explicit root file under require is no file at all, as libpq.
    client_config("sslmode=require sslrootcert=/nonexistent/root.crt", home).unwrap();

    // A client certificate needs its key, and the key must be private.
    let cert = fixture("ecdsa-sha256").display().to_string();
    let err = client_config(&format!("sslcert={cert} sslkey=/nonexistent/key"), home).unwrap_err();
    assert!(
        err.starts_with("Some(\"sslkey\")") && err.contains("no private key"),
        "{err}"
    );
    let key = home.join("client.key");
    std::fs::write(
        &key,
        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
    )
    .unwrap();
    use std::os::unix::fs::PermissionsExt;
    std::fs::set_permissions(&key, std::fs::Permissions::from_mode(0o644)).unwrap();
    let s = format!("sslcert={cert} sslkey={}", key.display());
    let err = client_config(&s, home).unwrap_err();
    assert!(err.contains("group or world access"), "{err}");
    std::fs::set_permissions(&key, std::fs::Permissions::from_mode(0o600)).unwrap();
    let err = client_config(&s, home).unwrap_err();
    assert!(
        err.starts_with("Some(\"sslkey\")") && !err.contains("AAAA"),
        "{err}"
    );
    // A missing certificate file means no client certificate, as libpq.
    client_config("sslcert=/nonexistent/cert sslkey=/nonexistent/key", home).unwrap();

    // The default files in ~/.postgresql are used when they are there.
    std::fs::create_dir(home.join(".postgresql")).unwrap();
    std::fs::copy(fixture("rsa-sha256"), home.join(".postgresql/root.crt")).unwrap();
    client_config("sslmode=verify-full", home).unwrap();
    std::fs::copy(
        fixture("ecdsa-sha256"),
        home.join(".postgresql/postgresql.crt"),
    )
    .unwrap();
    let err = client_config("sslmode=verify-full", home).unwrap_err();
    assert!(err.contains("no private key"), "{err}");
}

#[test]
fn direct_negotiation_offers_alpn() {
    let config: Config = "sslmode=require".parse().unwrap();
    assert!(tls::client_config(&config, false)
        .unwrap()
        .alpn_protocols
        .is_empty());
    assert_eq!(
        tls::client_config(&config, true).unwrap().alpn_protocols,
        [b"postgresql".to_vec()]
    );
}

#[test]
fn server_names() {
    let cases = [
        ("host=db.example.com", "db.example.com"),
        ("host=127.0.0.1", "127.0.0.1"),
        ("host=::1", "::1"),
        ("host=named hostaddr=10.0.0.1", "named"),
        ("hostaddr=10.0.0.1", "10.0.0.1"),
        ("host='bad name'", "invalid.invalid"),
    ];
    for (s, want) in cases {
        let config: Config = s.parse().unwrap();
        assert_eq!(tls::server_name(&config.targets()[0]).to_str(), want, "{s}");
    }
}
