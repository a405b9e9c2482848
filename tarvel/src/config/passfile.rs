//! The password file (`~/.pgpass`), read as libpq reads it.
//!
//! Each line is `host:port:database:user:password`; `*` in one of the first four fields matches
//! anything, `\` takes the next character as it is (so `\:` and `\\` stand for `:` and `\`), and
//! lines that are empty or start with `#` are skipped. The first matching line wins.

use std::io::Read;
use std::path::Path;

use zeroize::Zeroizing;

/// The largest password file read; a longer one is read only this far.
const MAX_LEN: u64 = 1 << 20;

/// The file's text, or `None` when it is missing, not a plain file, or readable by the group or
/// others (libpq warns and ignores such a file; so does this, without the warning).
pub(super) fn read(path: &Path) -> Option<Zeroizing<Vec<u8>>> {
    let file = std::fs::File::open(path).ok()?;
    let meta = file.metadata().ok()?;
    if !meta.is_file() {
        return None;
    }
    #[cfg(unix)]
    {
        use std::os::unix::fs::PermissionsExt;
        if meta.permissions().mode() & 0o077 != 0 {
            return None;
        }
    }
    // The text holds passwords: read into room enough for it all, so that no copy is left
    // behind by a growing buffer, and wiped when dropped.
    let mut text = Zeroizing::new(Vec::with_capacity(meta.len().min(MAX_LEN) as usize + 1));
    file.take(MAX_LEN).read_to_end(&mut text).ok()?;
    Some(text)
}

/// The password of the first line of `text` matching the four values.
pub(super) fn find(
    text: &[u8],
    host: &str,
    port: &str,
    dbname: &str,
    user: &str,
) -> Option<Zeroizing<Vec<u8>>> {
    for line in text.split(|&b| b == b'\n') {
        let line = line.strip_suffix(b"\r").unwrap_or(line);
        if line.is_empty() || line[0] == b'#' {
            continue;
        }
        let mut rest = line;
        let matched = [host, port, dbname, user].iter().all(|value| {
            match field_matches(rest, value.as_bytes()) {
                Some(after) => {
                    rest = after;
                    true
                }
                None => false,
            }
        });
        if matched {
            return Some(unescape_password(rest));
        }
    }
    None
}

/// Whether the field at the start of `line` matches `value`; then the rest after its `:`.
fn field_matches<'a>(line: &'a [u8], value: &[u8]) -> Option<&'a [u8]> {
    if let [b'*', b':', rest @ ..] = line {
        return Some(rest);
    }
    let mut i = 0;
    let mut matched = 0;
    while i < line.len() {
        let mut c = line[i];
        let mut escaped = false;
        if c == b'\\' && i + 1 < line.len() {
            i += 1;
            c = line[i];
            escaped = true;
        }
        if c == b':' && !escaped {
            return (matched == value.len()).then(|| &line[i + 1..]);
        }
        if value.get(matched) != Some(&c) {
            return None;
        }
        matched += 1;
        i += 1;
    }
    None
}

/// The password field: up to an unescaped `:` or the end, backslashes removed.
fn unescape_password(field: &[u8]) -> Zeroizing<Vec<u8>> {
    let mut out = Zeroizing::new(Vec::with_capacity(field.len()));
    let mut i = 0;
    while i < field.len() && field[i] != b':' {
        if field[i] == b'\\' && i + 1 < field.len() {
            i += 1;
        }
        out.push(field[i]);
        i += 1;
    }
    out
}

#[cfg(test)]
mod tests {
    use super::find;

    #[test]
    fn lines_match_as_libpq_matches_them() {
        let text = b"# comment\n\
            \n\
            db1:5432:shop:alice:first\r\n\
            *:*:shop:alice:second\n\
            db\\:x:5432:*:bob:a\\:b\\\\c:ignored\n\
            *:*:*:*:last\n";
        let cases: &[(&str, &str, &str, &str, &[u8])] = &[
            ("db1", "5432", "shop", "alice", b"first"),
            ("db2", "5432", "shop", "alice", b"second"),
            ("db1", "5433", "shop", "alice", b"second"),
            ("db:x", "5432", "any", "bob", b"a:b\\c"),
            ("db", "5432", "any", "bob", b"last"),
            ("db1", "5432", "shop", "alic", b"last"),
            ("db1", "5432", "shop", "alicex", b"last"),
        ];
        for &(host, port, db, user, want) in cases {
            let got = find(text, host, port, db, user);
            assert_eq!(
                got.as_deref().map(Vec::as_slice),
                Some(want),
                "{host}:{port}:{db}:{user}"
            );
        }
        assert_eq!(find(b"h:1:d:u:p", "h", "1", "d", "x"), None);
        // A line with fewer fields matches nothing; a trailing backslash is kept.
        assert_eq!(find(b"h:1:d\n", "h", "1", "d", "u"), None);
        assert_eq!(
            find(b"h:1:d:u:p\\", "h", "1", "d", "u")
                .as_deref()
                .map(Vec::as_slice),
            Some(&b"p\\"[..])
        );
        assert_eq!(
            find(b"h:1:d:u:", "h", "1", "d", "u")
                .as_deref()
                .map(Vec::as_slice),
            Some(&b""[..])
        );
    }
}
