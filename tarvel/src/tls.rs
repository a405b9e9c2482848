//! TLS through rustls, configured from the settings as libpq configures OpenSSL.
//!
//! | `sslmode` | root certificates | what is checked |
//! |---|---|---|
//! | `allow`, `prefer`, `require` | none found | nothing but the handshake's own signatures |
//! | `allow`, `prefer`, `require` | a root file found | the chain, as `verify-ca` (libpq's rule) |
//! | `verify-ca` | required | the chain against the roots |
//! | `verify-full` | required | the chain and that the certificate names the host |
//!
//! The roots are `sslrootcert`'s PEM file, else `~/.postgresql/root.crt` when it exists;
//! `sslrootcert=system` takes the platform's trusted roots (and makes `verify-full` the default).
//! A client certificate is `sslcert` with its key `sslkey`, else `~/.postgresql/postgresql.crt`
//! and `~/.postgresql/postgresql.key` when they exist.
//!
//! ```
//! use tarvel::config::Config;
//!
//! let config: Config = "host=db.example.com sslmode=require".parse()?;
//! let tls = tarvel::tls::client_config(&config, false)?;
//! let name = tarvel::tls::server_name(&config.targets()[0]);
//! assert_eq!(name.to_str(), "db.example.com");
//! # let _ = tls;
//! # Ok::<(), tarvel::config::ConfigError>(())
//! ```

use std::path::{Path, PathBuf};
use std::sync::Arc;

use rustls::client::danger::{HandshakeSignatureValid, ServerCertVerified, ServerCertVerifier};
use rustls::client::WebPkiServerVerifier;
use rustls::crypto::{verify_tls12_signature, verify_tls13_signature, CryptoProvider};
use rustls::pki_types::pem::PemObject;
use rustls::pki_types::{CertificateDer, PrivateKeyDer, ServerName, UnixTime};
use rustls::{
    CertificateError, ClientConfig, DigitallySignedStruct, RootCertStore, SignatureScheme,
};

/// The rustls crate these configurations are made with.
pub use rustls;

use crate::config::{Config, ConfigError, SslMode, SslRootCert, Target, TargetHost};

/// The ALPN protocol a server requires of a direct TLS connection.
pub const ALPN_POSTGRESQL: &[u8] = b"postgresql";

/// The rustls configuration for a connection with these settings; `direct` (for
/// `sslnegotiation=direct`) offers the ALPN protocol `postgresql`.
///
/// Errors name the setting: a root or client certificate file that cannot be read or holds no
/// certificate, `verify-ca` or `verify-full` without any root certificate, a client certificate
/// without its key, or a key file others may read.
pub fn client_config(config: &Config, direct: bool) -> Result<Arc<ClientConfig>, ConfigError> {
    // ring rather than aws-lc: no C build system at build time, at the price of rustls's
    // post-quantum key exchange (which is what the deprecation note is about).
    #[allow(deprecated)]
    let provider = Arc::new(rustls::crypto::ring::default_provider());
    let mode = config.sslmode();
    let roots = root_certificates(config, mode)?;
    let verifier: Arc<dyn ServerCertVerifier> = match roots {
        None => Arc::new(NoCertificateCheck {
            provider: provider.clone(),
        }),
        Some(roots) => {
            let webpki =
                WebPkiServerVerifier::builder_with_provider(Arc::new(roots), provider.clone())
                    .build()
                    .map_err(|e| {
                        ConfigError::new(
                            Some("sslrootcert"),
                            format!("unusable root certificates: {e}"),
                        )
                    })?;
            if mode == SslMode::VerifyFull {
                webpki
            } else {
                Arc::new(ChainOnly { webpki })
            }
        }
    };
    let builder = ClientConfig::builder_with_provider(provider)
        .with_safe_default_protocol_versions()
        .map_err(|e| ConfigError::new(None, format!("TLS setup failed: {e}")))?
        .dangerous()
        .with_custom_certificate_verifier(verifier);
    let mut tls = match client_certificate(config)? {
        Some((chain, key)) => builder.with_client_auth_cert(chain, key).map_err(|e| {
            ConfigError::new(
                Some("sslkey"),
                format!("unusable client certificate or key: {e}"),
            )
        })?,
        None => builder.with_no_client_auth(),
    };
    tls.enable_sni = config.sslsni();
    if direct {
        tls.alpn_protocols = vec![ALPN_POSTGRESQL.to_vec()];
    }
    Ok(Arc::new(tls))
}

/// The name the server's certificate must carry under `verify-full`, also sent as SNI for a
/// host name: the host's name or IP address. A host that is no valid DNS name (which no
/// resolver would find either) gets the reserved name `invalid.invalid`, which no certificate
/// names, so that `verify-full` refuses it. For a Unix socket (over which libpq never starts
/// TLS), `localhost`.
pub fn server_name(target: &Target) -> ServerName<'static> {
    let host = match &target.host {
        TargetHost::Tcp { host, .. } => host.as_str(),
        TargetHost::Unix { .. } => "localhost",
    };
    let host = host
        .strip_prefix('[')
        .and_then(|h| h.strip_suffix(']'))
        .unwrap_or(host);
    match host.parse::<std::net::IpAddr>() {
        Ok(addr) => ServerName::IpAddress(addr.into()),
        Err(_) => ServerName::try_from(host.to_owned())
            .unwrap_or_else(|_| ServerName::try_from("invalid.invalid").expect("a valid name")),
    }
}

/// The root certificates to check the server against, or `None` for no check.
fn root_certificates(config: &Config, mode: SslMode) -> Result<Option<RootCertStore>, ConfigError> {
    let verify = matches!(mode, SslMode::VerifyCa | SslMode::VerifyFull);
    let file = match config.sslrootcert() {
        Some(SslRootCert::System) => {
            let found = rustls_native_certs::load_native_certs();
            let mut roots = RootCertStore::empty();
            let (_added, _ignored) = roots.add_parsable_certificates(found.certs);
            if roots.is_empty() {
                return Err(ConfigError::new(
                    Some("sslrootcert"),
                    "sslrootcert=system: no trusted root certificate found on this system"
                        .to_owned(),
                ));
            }
            return Ok(Some(roots));
        }
        Some(SslRootCert::File(file)) => file.clone(),
        None => match config.home_dir() {
            Some(home) => home.join(".postgresql/root.crt"),
            None if verify => return Err(missing_root(Path::new("~/.postgresql/root.crt"))),
            None => return Ok(None),
        },
    };
    if !file.exists() {
        // As libpq: a missing file is an error only where the chain must be checked.
        return if verify {
            Err(missing_root(&file))
        } else {
            Ok(None)
        };
    }
    let pem = read_file("sslrootcert", "root certificate", &file)?;
    let mut roots = RootCertStore::empty();
    for cert in CertificateDer::pem_slice_iter(&pem) {
        let cert = cert.map_err(|e| bad_file("sslrootcert", "root certificate", &file, &e))?;
        roots
            .add(cert)
            .map_err(|e| bad_file("sslrootcert", "root certificate", &file, &e))?;
    }
    if roots.is_empty() {
        return Err(bad_file(
            "sslrootcert",
            "root certificate",
            &file,
            &"no certificate in it",
        ));
    }
    Ok(Some(roots))
}

fn missing_root(file: &Path) -> ConfigError {
    ConfigError::new(
        Some("sslrootcert"),
        format!(
            "root certificate file {:?} does not exist: provide it, use the system's trusted roots \
             with sslrootcert=system, or choose an sslmode that does not verify the server \
             (require)",
            file.display().to_string()
        ),
    )
}

fn read_file(key: &str, what: &str, file: &Path) -> Result<Vec<u8>, ConfigError> {
    std::fs::read(file).map_err(|e| {
        ConfigError::new(
            Some(key),
            format!(
                "could not read {what} file {:?}: {e}",
                file.display().to_string()
            ),
        )
    })
}

fn bad_file(key: &str, what: &str, file: &Path, problem: &dyn std::fmt::Display) -> ConfigError {
    ConfigError::new(
        Some(key),
        format!(
            "invalid {what} file {:?}: {problem}",
            file.display().to_string()
        ),
    )
}

/// The client certificate chain and its key, when there is a certificate.
#[allow(clippy::type_complexity)]
fn client_certificate(
    config: &Config,
) -> Result<Option<(Vec<CertificateDer<'static>>, PrivateKeyDer<'static>)>, ConfigError> {
    let home_file = |name: &str| config.home_dir().map(|h| h.join(".postgresql").join(name));
    let Some(cert_file) = config
        .sslcert()
        .map(Path::to_path_buf)
        .or_else(|| home_file("postgresql.crt"))
    else {
        return Ok(None);
    };
    // As libpq: without the certificate file, no client certificate (the server may then refuse).
    if !cert_file.exists() {
        return Ok(None);
    }
    let pem = read_file("sslcert", "client certificate", &cert_file)?;
    let chain = CertificateDer::pem_slice_iter(&pem)
        .collect::<Result<Vec<_>, _>>()
        .map_err(|e| bad_file("sslcert", "client certificate", &cert_file, &e))?;
    if chain.is_empty() {
        return Err(bad_file(
            "sslcert",
            "client certificate",
            &cert_file,
            &"no certificate in it",
        ));
    }
    let key_file: PathBuf = match config
        .sslkey()
        .map(Path::to_path_buf)
        .or_else(|| home_file("postgresql.key"))
    {
        Some(file) if file.exists() => file,
        _ => {
            return Err(ConfigError::new(
                Some("sslkey"),
                format!(
                    "the client certificate {:?} has no private key file (set sslkey)",
                    cert_file.display().to_string()
                ),
            ))
        }
    };
    check_key_permissions(&key_file)?;
    let pem = read_file("sslkey", "private key", &key_file)?;
    // The key's bytes stay out of the message: only the file's name and the parser's verdict.
    let key = PrivateKeyDer::from_pem_slice(&pem)
        .map_err(|e| bad_file("sslkey", "private key", &key_file, &e))?;
    Ok(Some((chain, key)))
}

/// libpq refuses a key file that its owner's group or others may read: at most `0600`, or
/// `0640` when root owns it (a key managed by the system).
fn check_key_permissions(file: &Path) -> Result<(), ConfigError> {
    #[cfg(unix)]
    {
        use std::os::unix::fs::MetadataExt;
        let meta = std::fs::metadata(file).map_err(|e| {
            ConfigError::new(
                Some("sslkey"),
                format!(
                    "could not read private key file {:?}: {e}",
                    file.display().to_string()
                ),
            )
        })?;
        if !meta.is_file() {
            return Err(bad_file(
                "sslkey",
                "private key",
                file,
                &"not a regular file",
            ));
        }
        let mode = meta.mode() & 0o777;
        let allowed = if meta.uid() == 0 { 0o640 } else { 0o600 };
        if mode & !allowed != 0 {
            return Err(ConfigError::new(
                Some("sslkey"),
                format!(
                    "private key file {:?} has group or world access ({mode:o}); it must be u=rw \
                     (0600) or less if owned by the current user, or u=rw,g=r (0640) or less if \
                     owned by root",
                    file.display().to_string()
                ),
            ));
        }
    }
    Ok(())
}

/// For `verify-ca`: the chain checked as webpki checks it, the name not.
#[derive(Debug)]
struct ChainOnly {
    webpki: Arc<WebPkiServerVerifier>,
}

impl ServerCertVerifier for ChainOnly {
    fn verify_server_cert(
        &self,
        end_entity: &CertificateDer<'_>,
        intermediates: &[CertificateDer<'_>],
        server_name: &ServerName<'_>,
        ocsp_response: &[u8],
        now: UnixTime,
    ) -> Result<ServerCertVerified, rustls::Error> {
        // webpki checks the name last, after the chain: a name mismatch means the chain is good.
        match self.webpki.verify_server_cert(
            end_entity,
            intermediates,
            server_name,
            ocsp_response,
            now,
        ) {
            Err(rustls::Error::InvalidCertificate(
                CertificateError::NotValidForName | CertificateError::NotValidForNameContext { .. },
            )) => Ok(ServerCertVerified::assertion()),
            other => other,
        }
    }

    fn verify_tls12_signature(
        &self,
        message: &[u8],
        cert: &CertificateDer<'_>,
        dss: &DigitallySignedStruct,
    ) -> Result<HandshakeSignatureValid, rustls::Error> {
        self.webpki.verify_tls12_signature(message, cert, dss)
    }

    fn verify_tls13_signature(
        &self,
        message: &[u8],
        cert: &CertificateDer<'_>,
        dss: &DigitallySignedStruct,
    ) -> Result<HandshakeSignatureValid, rustls::Error> {
        self.webpki.verify_tls13_signature(message, cert, dss)
    }

    fn supported_verify_schemes(&self) -> Vec<SignatureScheme> {
        self.webpki.supported_verify_schemes()
    }
}

/// For `allow`, `prefer` and `require` without root certificates: any certificate, but the
/// handshake must still be signed by its key (so the channel binding's certificate is the one
/// the server holds the key of).
#[derive(Debug)]
struct NoCertificateCheck {
    provider: Arc<CryptoProvider>,
}

impl ServerCertVerifier for NoCertificateCheck {
    fn verify_server_cert(
        &self,
        _end_entity: &CertificateDer<'_>,
        _intermediates: &[CertificateDer<'_>],
        _server_name: &ServerName<'_>,
        _ocsp_response: &[u8],
        _now: UnixTime,
    ) -> Result<ServerCertVerified, rustls::Error> {
        Ok(ServerCertVerified::assertion())
    }

    fn verify_tls12_signature(
        &self,
        message: &[u8],
        cert: &CertificateDer<'_>,
        dss: &DigitallySignedStruct,
    ) -> Result<HandshakeSignatureValid, rustls::Error> {
        verify_tls12_signature(
            message,
            cert,
            dss,
            &self.provider.signature_verification_algorithms,
        )
    }

    fn verify_tls13_signature(
        &self,
        message: &[u8],
        cert: &CertificateDer<'_>,
        dss: &DigitallySignedStruct,
    ) -> Result<HandshakeSignatureValid, rustls::Error> {
        verify_tls13_signature(
            message,
            cert,
            dss,
            &self.provider.signature_verification_algorithms,
        )
    }

    fn supported_verify_schemes(&self) -> Vec<SignatureScheme> {
        self.provider
            .signature_verification_algorithms
            .supported_schemes()
    }
}

/// The `tls-server-end-point` channel binding data (RFC 5929) of the server's certificate: the
/// certificate hashed with its signature's hash algorithm, SHA-256 when that is MD5 or SHA-1.
/// `None` when the certificate cannot be read or its signature algorithm names no single hash
/// (RSASSA-PSS, Ed25519: PostgreSQL refuses channel binding with those too).
///
/// ```
/// assert_eq!(tarvel::tls::end_point_hash(b"not a certificate"), None);
/// ```
pub fn end_point_hash(cert_der: &[u8]) -> Option<Vec<u8>> {
    use sha2::Digest;
    let hash = signature_hash(cert_der)?;
    Some(match hash {
        Hash::Sha224 => sha2::Sha224::digest(cert_der).to_vec(),
        Hash::Sha256 => sha2::Sha256::digest(cert_der).to_vec(),
        Hash::Sha384 => sha2::Sha384::digest(cert_der).to_vec(),
        Hash::Sha512 => sha2::Sha512::digest(cert_der).to_vec(),
    })
}

#[derive(Clone, Copy, Debug, PartialEq, Eq)]
enum Hash {
    Sha224,
    Sha256,
    Sha384,
    Sha512,
}

/// Signature algorithm OIDs (their DER content bytes) and the hash channel binding uses for each.
const SIGNATURE_HASHES: &[(&[u8], Hash)] = &[
    // 1.2.840.113549.1.1.{4,5,11,12,13,14}: md5, sha1, sha256, sha384, sha512, sha224 WithRSAEncryption
    (
        &[0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04],
        Hash::Sha256,
    ),
    (
        &[0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05],
        Hash::Sha256,
    ),
    (
        &[0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b],
        Hash::Sha256,
    ),
    (
        &[0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0c],
        Hash::Sha384,
    ),
    (
        &[0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0d],
        Hash::Sha512,
    ),
    (
        &[0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0e],
        Hash::Sha224,
    ),
    // 1.2.840.10045.4.1 ecdsa-with-SHA1, 1.2.840.10045.4.3.{1,2,3,4} ecdsa-with-SHA224..512
    (&[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x01], Hash::Sha256),
    (
        &[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x01],
        Hash::Sha224,
    ),
    (
        &[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02],
        Hash::Sha256,
    ),
    (
        &[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03],
        Hash::Sha384,
    ),
    (
        &[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x04],
        Hash::Sha512,
    ),
    // 1.2.840.10040.4.3 dsa-with-sha1, 2.16.840.1.101.3.4.3.{1,2} dsa-with-sha224, -sha256
    (&[0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x03], Hash::Sha256),
    (
        &[0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x01],
        Hash::Sha224,
    ),
    (
        &[0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02],
        Hash::Sha256,
    ),
];

/// The hash of the certificate's `signatureAlgorithm`:
/// `Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm SEQUENCE { OID, ... }, signature }`.
fn signature_hash(cert: &[u8]) -> Option<Hash> {
    const SEQUENCE: u8 = 0x30;
    const OID: u8 = 0x06;
    let (outer, rest) = der::read(cert, SEQUENCE)?;
    if !rest.is_empty() {
        return None;
    }
    let (_tbs, after_tbs) = der::read(outer, SEQUENCE)?;
    let (algorithm, _signature) = der::read(after_tbs, SEQUENCE)?;
    let (oid, _params) = der::read(algorithm, OID)?;
    SIGNATURE_HASHES
        .iter()
        .find(|(o, _)| *o == oid)
        .map(|&(_, hash)| hash)
}

/// Just enough DER to walk a certificate's outer structure; total on any input.
mod der {
    /// Reads one element with tag `tag` from the start of `input`: its contents and what follows.
    /// Definite lengths only (DER has no other), in at most four length bytes.
    pub(super) fn read(input: &[u8], tag: u8) -> Option<(&[u8], &[u8])> {
        let (&first, rest) = input.split_first()?;
        if first != tag {
            return None;
        }
        let (&len0, mut rest) = rest.split_first()?;
        let len = if len0 < 0x80 {
            usize::from(len0)
        } else {
            let count = usize::from(len0 & 0x7f);
            if count == 0 || count > 4 || rest.len() < count {
                return None;
            }
            let (bytes, after) = rest.split_at(count);
            rest = after;
            let len = bytes
                .iter()
                .fold(0usize, |acc, &b| (acc << 8) | usize::from(b));
            // DER's shortest form: a long form must be needed and have no leading zero byte.
            if len < 0x80 || bytes[0] == 0 {
                return None;
            }
            len
        };
        if rest.len() < len {
            return None;
        }
        Some(rest.split_at(len))
    }

    #[cfg(test)]
    mod tests {
        use super::read;

        #[test]
        fn reads_elements_and_refuses_malformed_lengths() {
            assert_eq!(
                read(&[0x30, 0x02, 1, 2, 9], 0x30),
                Some((&[1, 2][..], &[9][..]))
            );
            assert_eq!(read(&[0x30, 0x00], 0x30), Some((&[][..], &[][..])));
            let mut long = vec![0x04, 0x81, 0x80];
            long.extend([7; 0x80]);
            assert_eq!(
                read(&long, 0x04).map(|(c, r)| (c.len(), r.len())),
                Some((0x80, 0))
            );
            let refused: &[&[u8]] = &[
                &[],
                &[0x30],
                &[0x31, 0x00],
                &[0x30, 0x03, 1, 2],
                &[0x30, 0x80, 0, 0],
                &[0x30, 0x81, 0x05, 1, 2, 3, 4, 5],
                &[0x30, 0x82, 0x00, 0x80],
                &[0x30, 0x85, 1, 1, 1, 1, 1],
                &[0x30, 0x84, 0xff, 0xff, 0xff, 0xff],
            ];
            for input in refused {
                assert_eq!(read(input, 0x30), None, "{input:x?}");
            }
        }
    }
}
