//! The two string forms of the settings, read as libpq reads them: `key=value` strings and
//! `postgresql://` URLs.

use super::{Config, ConfigError, Password};

/// Whether `s` is a URL rather than a `key=value` string.
pub(super) fn is_url(s: &str) -> bool {
    s.starts_with("postgresql://") || s.starts_with("postgres://")
}

/// Reads `key = value` pairs separated by whitespace. A value is a run of non-space characters
/// or a string in single quotes; in both, a backslash takes the next character as it is.
pub(super) fn parse_key_values(s: &str, config: &mut Config) -> Result<(), ConfigError> {
    let mut rest = s;
    let mut after_password = false;
    loop {
        rest = rest.trim_start_matches(|c: char| c.is_ascii_whitespace());
        if rest.is_empty() {
            return Ok(());
        }
        let key_end = rest
            .find(|c: char| c == '=' || c.is_ascii_whitespace())
            .unwrap_or(rest.len());
        let key = &rest[..key_end];
        rest = rest[key_end..].trim_start_matches(|c: char| c.is_ascii_whitespace());
        rest = match rest.strip_prefix('=') {
            Some(after) if !key.is_empty() => {
                after.trim_start_matches(|c: char| c.is_ascii_whitespace())
            }
            _ if key.is_empty() => {
                return Err(ConfigError::new(
                    None,
                    "missing key before \"=\" in the connection string".to_owned(),
                ))
            }
            _ if after_password => return Err(word_after_password()),
            _ => {
                return Err(ConfigError::new(
                    Some(key),
                    format!("missing \"=\" after {key:?} in the connection string"),
                ))
            }
        };
        let mut value = String::new();
        let mut chars = rest.char_indices();
        let quoted = rest.starts_with('\'');
        if quoted {
            chars.next();
        }
        let mut end = None;
        while let Some((i, c)) = chars.next() {
            match c {
                '\\' => match chars.next() {
                    Some((_, next)) => value.push(next),
                    None => break,
                },
                '\'' if quoted => {
                    end = Some(i + 1);
                    break;
                }
                c if !quoted && c.is_ascii_whitespace() => {
                    end = Some(i);
                    break;
                }
                c => value.push(c),
            }
        }
        if quoted && end.is_none() {
            return Err(ConfigError::new(
                Some(key),
                format!("unterminated quoted value for {key:?} in the connection string"),
            ));
        }
        rest = &rest[end.unwrap_or(rest.len())..];
        match config.set_inner(key, &value) {
            Err(e) if after_password && e.key() == Some(key) && super::is_unknown_key(key) => {
                return Err(word_after_password())
            }
            result => result?,
        }
        after_password = key == "password";
    }
}

/// The error for a malformed word after a password's value: most likely the rest of a password
/// with a space that was not quoted, so the word is not quoted in the message.
fn word_after_password() -> ConfigError {
    ConfigError::new(
        Some("password"),
        "malformed connection string after the password's value (a password with spaces must be \
         quoted: password='...')"
            .to_owned(),
    )
}

/// Reads `postgresql://[user[:password]@][host][:port][,...][/dbname][?key=value&...]`.
pub(super) fn parse_url(s: &str, config: &mut Config) -> Result<(), ConfigError> {
    let rest = s
        .strip_prefix("postgresql://")
        .or_else(|| s.strip_prefix("postgres://"));
    let mut rest = rest.unwrap_or(s);

    // The user part ends at the last `@` before the path; a `/` in it must be percent-encoded.
    let authority_end = rest.find(['/', '?']).unwrap_or(rest.len());
    let userinfo_suspect = !rest[..authority_end].contains('@') && rest.contains('@');
    if let Some(at) = rest[..authority_end].rfind('@') {
        let userinfo = &rest[..at];
        let (user, password) = match userinfo.find(':') {
            Some(colon) => (&userinfo[..colon], Some(&userinfo[colon + 1..])),
            None => (userinfo, None),
        };
        if !user.is_empty() {
            config.set_inner("user", &decode_text("user", user)?)?;
        }
        if let Some(password) = password {
            let bytes = percent_decode(password).map_err(|_| {
                ConfigError::new(
                    Some("password"),
                    "invalid percent-encoding in the URL's password".to_owned(),
                )
            })?;
            if !bytes.is_empty() {
                config.password = Some(Password::new(bytes));
                if !config.given.contains(&"password") {
                    config.given.push("password");
                }
            }
        }
        rest = &rest[at + 1..];
    }

    // Hosts and ports. Without a user part, an `@` further on means a user part with an
    // unencoded `/` or `?`, whose pieces were read as a host and port: then no piece is quoted.
    rest = parse_hosts(rest, config).map_err(|e| {
        if userinfo_suspect {
            ConfigError::new(
                None,
                "malformed URL: its hosts cannot be read (a \"/\" or \"?\" in a user name or \
                 password must be percent-encoded)"
                    .to_owned(),
            )
        } else {
            e
        }
    })?;

    if let Some(after) = rest.strip_prefix('/') {
        let end = after.find('?').unwrap_or(after.len());
        let dbname = decode_text("dbname", &after[..end])?;
        if !dbname.is_empty() {
            config.set_inner("dbname", &dbname)?;
        }
        rest = &after[end..];
    }

    if let Some(query) = rest.strip_prefix('?') {
        let mut after_password = false;
        for param in query.split('&').filter(|p| !p.is_empty()) {
            let Some((key, value)) = param.split_once('=') else {
                if after_password {
                    // Most likely the rest of a password with an unencoded `&`.
                    return Err(ConfigError::new(
                        Some("password"),
                        "malformed query parameter after the URL's password (a \"&\" in a \
                         password must be percent-encoded)"
                            .to_owned(),
                    ));
                }
                return Err(ConfigError::new(
                    None,
                    format!("missing \"=\" in the URL's query parameter {param:?}"),
                ));
            };
            let key = decode_text("a query parameter's name", key)?;
            if key == "password" {
                // Never echoed: the value is a password.
                let bytes = percent_decode(value).map_err(|_| {
                    ConfigError::new(
                        Some("password"),
                        "invalid percent-encoding in the URL's password".to_owned(),
                    )
                })?;
                config.password = Some(Password::new(bytes));
                if !config.given.contains(&"password") {
                    config.given.push("password");
                }
                after_password = true;
                continue;
            }
            let unknown_after_password = after_password && super::is_unknown_key(&key);
            after_password = false;
            if unknown_after_password {
                return Err(ConfigError::new(
                    Some("password"),
                    "unknown query parameter after the URL's password (a \"&\" in a password \
                     must be percent-encoded)"
                        .to_owned(),
                ));
            }
            if value.contains('=') {
                return Err(ConfigError::new(
                    Some(&key),
                    format!("extra \"=\" in the URL's query parameter {param:?}"),
                ));
            }
            let value = decode_text(&key, value)?;
            // `ssl=true`, as JDBC URLs write it, is `sslmode=require`.
            if key == "ssl" && value == "true" {
                config.set_inner("sslmode", "require")?;
            } else {
                config.set_inner(&key, &value)?;
            }
        }
    }
    Ok(())
}

/// Reads the hosts and ports, separated by commas (an IPv6 address in brackets), into `config`;
/// gives what follows them.
fn parse_hosts<'a>(mut rest: &'a str, config: &mut Config) -> Result<&'a str, ConfigError> {
    let mut hosts = Vec::new();
    let mut ports = Vec::new();
    loop {
        let host;
        if let Some(after) = rest.strip_prefix('[') {
            let close = after.find(']').ok_or_else(|| {
                ConfigError::new(
                    Some("host"),
                    "missing \"]\" after the IPv6 address in the URL".to_owned(),
                )
            })?;
            host = &after[..close];
            if host.is_empty() {
                return Err(ConfigError::new(
                    Some("host"),
                    "empty IPv6 address in brackets in the URL".to_owned(),
                ));
            }
            rest = &after[close + 1..];
            if !(rest.is_empty() || rest.starts_with([':', '/', '?', ','])) {
                return Err(ConfigError::new(
                    Some("host"),
                    format!(
                        "unexpected {:?} after the IPv6 address {host:?} in the URL",
                        first(rest)
                    ),
                ));
            }
        } else {
            let end = rest.find([':', '/', '?', ',']).unwrap_or(rest.len());
            host = &rest[..end];
            rest = &rest[end..];
        }
        hosts.push(decode_text("host", host)?);
        if let Some(after) = rest.strip_prefix(':') {
            let end = after.find(['/', '?', ',']).unwrap_or(after.len());
            ports.push(decode_text("port", &after[..end])?);
            rest = &after[end..];
        } else {
            ports.push(String::new());
        }
        match rest.strip_prefix(',') {
            Some(after) => rest = after,
            None => break,
        }
    }
    if hosts.iter().any(|h| !h.is_empty()) || hosts.len() > 1 {
        config.set_inner("host", &hosts.join(","))?;
    }
    if ports.iter().any(|p| !p.is_empty()) {
        config.set_inner("port", &ports.join(","))?;
    }

    Ok(rest)
}

fn first(s: &str) -> char {
    s.chars().next().unwrap_or(' ')
}

/// Percent-decodes a URL component that must be text.
fn decode_text(what: &str, s: &str) -> Result<String, ConfigError> {
    let key = Some(what).filter(|w| !w.contains(' '));
    let bytes = percent_decode(s).map_err(|problem| {
        ConfigError::new(
            key,
            format!("invalid percent-encoding in the URL's {what}: {problem}"),
        )
    })?;
    String::from_utf8(bytes).map_err(|_| {
        ConfigError::new(
            key,
            format!("the URL's {what} {s:?} is not UTF-8 once decoded"),
        )
    })
}

/// Percent-decodes `s`; `%00` is refused as libpq does, since no setting may hold a NUL.
fn percent_decode(s: &str) -> Result<Vec<u8>, String> {
    let bytes = s.as_bytes();
    let mut out = Vec::with_capacity(bytes.len());
    let mut i = 0;
    while i < bytes.len() {
        if bytes[i] != b'%' {
            out.push(bytes[i]);
            i += 1;
            continue;
        }
        let hex = |b: u8| (b as char).to_digit(16);
        let pair = bytes
            .get(i + 1)
            .copied()
            .and_then(hex)
            .zip(bytes.get(i + 2).copied().and_then(hex));
        match pair {
            Some((0, 0)) => return Err(format!("%00 is not allowed in {s:?}")),
            Some((hi, lo)) => out.push((hi * 16 + lo) as u8),
            None => return Err(format!("\"%\" not followed by two hex digits in {s:?}")),
        }
        i += 3;
    }
    Ok(out)
}

#[cfg(test)]
mod tests {
    use super::percent_decode;

    #[test]
    fn percent_decoding() {
        assert_eq!(percent_decode("a%20b%2Fc%2f").unwrap(), b"a b/c/");
        assert_eq!(percent_decode("%e2%82%ac").unwrap(), "\u{20ac}".as_bytes());
        for bad in ["%", "%2", "%zz", "a%g0", "%00"] {
            assert!(percent_decode(bad).is_err(), "{bad}");
        }
    }
}
