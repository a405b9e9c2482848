//! Connection strings, both forms, read into settings: hosts paired with ports and addresses,
//! percent-encoding, quoting, the environment's fallbacks and the errors.

use std::collections::HashMap;
use std::time::Duration;

use tarvel::config::{
    AuthMethod, ChannelBinding, Config, ProtocolVersion, SslMode, SslNegotiation, Target,
    TargetHost, TargetSessionAttrs,
};

/// A target in a short form: `tcp:host:port`, `tcp:host(addr):port` or `unix:dir:port`.
fn short(target: &Target) -> String {
    match &target.host {
        TargetHost::Tcp { host, addr: None } => format!("tcp:{host}:{}", target.port),
        TargetHost::Tcp {
            host,
            addr: Some(addr),
        } => format!("tcp:{host}({addr}):{}", target.port),
        TargetHost::Unix { dir } => format!("unix:{}:{}", dir.display(), target.port),
    }
}

fn targets(config: &Config) -> Vec<String> {
    config.targets().iter().map(short).collect()
}

fn parse(s: &str) -> Config {
    s.parse().unwrap_or_else(|e| panic!("{s:?}: {e}"))
}

#[test]
fn hosts_pair_with_ports_and_addresses() {
    let cases: &[(&str, &[&str])] = &[
        ("", &["unix:/var/run/postgresql:5432"]),
        ("host=db", &["tcp:db:5432"]),
        ("host=db port=5433", &["tcp:db:5433"]),
        (
            "host=a,b,c port=5433",
            &["tcp:a:5433", "tcp:b:5433", "tcp:c:5433"],
        ),
        ("host=a,b port=1,2", &["tcp:a:1", "tcp:b:2"]),
        ("host=a,b port=,2", &["tcp:a:5432", "tcp:b:2"]),
        ("host=/tmp,db port=6000", &["unix:/tmp:6000", "tcp:db:6000"]),
        (
            "host=a,,b",
            &["tcp:a:5432", "unix:/var/run/postgresql:5432", "tcp:b:5432"],
        ),
        ("hostaddr=127.0.0.1", &["tcp:127.0.0.1(127.0.0.1):5432"]),
        ("host=db hostaddr=10.0.0.1", &["tcp:db(10.0.0.1):5432"]),
        (
            "host=a,b hostaddr=10.0.0.1,",
            &["tcp:a(10.0.0.1):5432", "tcp:b:5432"],
        ),
        ("hostaddr=::1 port=7", &["tcp:::1(::1):7"]),
        ("postgresql://", &["unix:/var/run/postgresql:5432"]),
        ("postgresql://db", &["tcp:db:5432"]),
        ("postgres://db:5433/x", &["tcp:db:5433"]),
        (
            "postgresql://a:1,b:2,c",
            &["tcp:a:1", "tcp:b:2", "tcp:c:5432"],
        ),
        (
            "postgresql://[::1]:5433,[fe80::1]/x",
            &["tcp:::1:5433", "tcp:fe80::1:5432"],
        ),
        (
            "postgresql://%2Ftmp%2Fsock:5433/db",
            &["unix:/tmp/sock:5433"],
        ),
        ("postgresql:///db?host=/tmp&port=5", &["unix:/tmp:5"]),
        ("postgresql://u@/db", &["unix:/var/run/postgresql:5432"]),
    ];
    for &(s, want) in cases {
        assert_eq!(targets(&parse(s)), want, "{s:?}");
    }
    let config = parse("host=/tmp port=5433");
    assert_eq!(
        config.targets()[0].socket_path().unwrap().to_str(),
        Some("/tmp/.s.PGSQL.5433")
    );
    assert_eq!(parse("host=db").targets()[0].socket_path(), None);
}

#[test]
fn values_are_read_with_libpq_quoting_and_percent_decoding() {
    // (string, user, dbname, options, application_name)
    let cases: &[(&str, &str, &str, &str, &str)] = &[
        ("user=bob dbname=shop", "bob", "shop", "", ""),
        ("  user = bob   dbname =shop  ", "bob", "shop", "", ""),
        ("user='' dbname='my db'", "", "my db", "", ""),
        (r"user='o\'neil' dbname=a\ b", "o'neil", "a b", "", ""),
        (r"dbname='back\\slash'", "", r"back\slash", "", ""),
        (
            "options='-c search_path=app' user=x",
            "x",
            "x",
            "-c search_path=app",
            "",
        ),
        ("user=a user=b", "b", "b", "", ""),
        (
            "application_name=tool fallback_application_name=other",
            "",
            "",
            "",
            "tool",
        ),
        ("fallback_application_name=other", "", "", "", "other"),
        ("postgresql://bob@db/shop", "bob", "shop", "", ""),
        ("postgresql://b%40b@db/sh%2Fop", "b@b", "sh/op", "", ""),
        ("postgresql://db/%E2%82%AC", "", "\u{20ac}", "", ""),
        (
            "postgresql://db?options=-c%20a%3Db&application_name=x",
            "",
            "",
            "-c a=b",
            "x",
        ),
        ("postgresql://db?user=q&dbname=r", "q", "r", "", ""),
    ];
    let os_user = Config::new().user().to_owned();
    for &(s, user, dbname, options, app) in cases {
        let config = parse(s);
        let user = if user.is_empty() {
            os_user.as_str()
        } else {
            user
        };
        let dbname = if dbname.is_empty() { user } else { dbname };
        assert_eq!(config.user(), user, "{s:?}");
        assert_eq!(config.dbname(), dbname, "{s:?}");
        let params: HashMap<String, String> = config.startup_params().into_iter().collect();
        assert_eq!(params["user"], user, "{s:?}");
        assert_eq!(params["database"], dbname, "{s:?}");
        assert_eq!(
            params.get("options").map_or("", String::as_str),
            options,
            "{s:?}"
        );
        assert_eq!(
            params.get("application_name").map_or("", String::as_str),
            app,
            "{s:?}"
        );
    }
    let params = parse("user=u dbname=d options=-cx application_name=a").startup_params();
    let names: Vec<&str> = params.iter().map(|(k, _)| k.as_str()).collect();
    assert_eq!(names, ["user", "database", "options", "application_name"]);
}

#[test]
fn passwords_from_both_forms() {
    let target = parse("host=db").targets().remove(0);
    let cases: &[(&str, &[u8])] = &[
        ("password=s3cret", b"s3cret"),
        ("password='with space'", b"with space"),
        ("postgresql://u:p%3Aw%40d@db", b"p:w@d"),
        ("postgresql://u:p@ss@db", b"p@ss"),
        ("postgresql://u:%FF%FE@db", b"\xff\xfe"),
        ("postgresql://u@db?password=q%26", b"q&"),
    ];
    for &(s, want) in cases {
        let config = parse(s);
        let password = config
            .password(&target)
            .unwrap_or_else(|| panic!("{s:?}: no password"));
        assert_eq!(password.as_bytes(), want, "{s:?}");
    }
}

#[test]
fn settings_and_their_defaults() {
    let config = parse("");
    assert_eq!(config.sslmode(), SslMode::Prefer);
    assert_eq!(config.sslnegotiation(), SslNegotiation::Postgres);
    assert_eq!(config.channel_binding(), ChannelBinding::Prefer);
    assert_eq!(config.target_session_attrs(), TargetSessionAttrs::Any);
    assert_eq!(config.max_protocol_version(), ProtocolVersion::V3_0);
    assert_eq!(config.min_protocol_version(), ProtocolVersion::V3_0);
    assert_eq!(config.connect_timeout(), None);
    assert!(config.require_auth().allows(AuthMethod::Password));
    assert!(config.sslrootcert().is_none() && config.sslcert().is_none());

    let timeouts = [
        ("0", None),
        ("-5", None),
        ("1", Some(2)),
        ("2", Some(2)),
        (" 10 ", Some(10)),
    ];
    for (value, want) in timeouts {
        let config = parse(&format!("connect_timeout='{value}'"));
        assert_eq!(
            config.connect_timeout(),
            want.map(Duration::from_secs),
            "{value:?}"
        );
    }

    let modes = [
        ("disable", SslMode::Disable),
        ("allow", SslMode::Allow),
        ("prefer", SslMode::Prefer),
        ("require", SslMode::Require),
        ("verify-ca", SslMode::VerifyCa),
        ("verify-full", SslMode::VerifyFull),
    ];
    for (name, mode) in modes {
        assert_eq!(parse(&format!("sslmode={name}")).sslmode(), mode);
        assert_eq!(mode.to_string(), name);
    }
    assert_eq!(
        parse("postgresql://db?ssl=true").sslmode(),
        SslMode::Require
    );
    assert_eq!(parse("sslrootcert=system").sslmode(), SslMode::VerifyFull);

    let config = parse(
        "sslmode=require sslnegotiation=direct channel_binding=require \
         target_session_attrs=read-write max_protocol_version=3.2 sslcert=/c sslkey=/k \
         sslrootcert=/r",
    );
    assert_eq!(config.sslnegotiation(), SslNegotiation::Direct);
    assert_eq!(config.channel_binding(), ChannelBinding::Require);
    assert_eq!(config.target_session_attrs(), TargetSessionAttrs::ReadWrite);
    assert_eq!(config.max_protocol_version(), ProtocolVersion::V3_2);
    assert_eq!(config.sslcert().and_then(|p| p.to_str()), Some("/c"));
    assert_eq!(config.sslkey().and_then(|p| p.to_str()), Some("/k"));
    assert_eq!(
        parse("max_protocol_version=latest").max_protocol_version(),
        ProtocolVersion::V3_2
    );
    assert_eq!(ProtocolVersion::V3_2.code(), 196610);

    // Keys of libpq that change nothing here are accepted.
    parse("gssencmode=disable client_encoding=UTF8");
    parse("client_encoding=auto");
    assert!(parse("").sslsni());
    assert!(!parse("sslsni=0").sslsni());
}

#[test]
fn require_auth_lists() {
    use AuthMethod::*;
    let all = [None, Password, Md5, Gss, Sspi, ScramSha256];
    let cases: &[(&str, &[AuthMethod])] = &[
        ("scram-sha-256", &[ScramSha256]),
        ("md5,scram-sha-256", &[Md5, ScramSha256]),
        ("none", &[None]),
        ("!password", &[None, Md5, Gss, Sspi, ScramSha256]),
        ("!password,!md5,!none", &[Gss, Sspi, ScramSha256]),
    ];
    for &(s, allowed) in cases {
        let config = parse(&format!("require_auth={s}"));
        for method in all {
            let want = allowed.contains(&method);
            assert_eq!(
                config.require_auth().allows(method),
                want,
                "{s:?} {method:?}"
            );
        }
    }
}

#[test]
fn errors_name_the_key_and_the_problem() {
    let cases: &[(&str, Option<&str>, &str)] = &[
        ("sslmode=bogus", Some("sslmode"), "invalid value for sslmode: \"bogus\" (expected one of disable, allow, prefer, require, verify-ca, verify-full)"),
        ("bogus=1", Some("bogus"), "invalid connection option \"bogus\""),
        ("postgresql://db?bogus=1", Some("bogus"), "invalid connection option \"bogus\""),
        ("service=x", Some("service"), "not supported"),
        ("user", Some("user"), "missing \"=\" after \"user\""),
        ("=x", None, "missing key"),
        ("user='bob", Some("user"), "unterminated quoted value"),
        ("port=abc", Some("port"), "invalid integer value \"abc\" for port"),
        ("port=0", Some("port"), "invalid port number \"0\""),
        ("port=65536", Some("port"), "invalid port number"),
        ("postgresql://db:x", Some("port"), "invalid integer value \"x\""),
        ("host=a,b port=1,2,3", Some("port"), "could not match 3 port numbers to 2 hosts"),
        ("host=a,b hostaddr=1.2.3.4", Some("hostaddr"), "could not match 2 host names to 1 hostaddr values"),
        ("hostaddr=db.example", Some("hostaddr"), "invalid value for hostaddr: \"db.example\""),
        ("host=@abstract", Some("host"), "abstract Unix sockets"),
        ("connect_timeout=soon", Some("connect_timeout"), "invalid integer value"),
        ("sslnegotiation=direct", Some("sslnegotiation"), "weak sslmode \"prefer\" may not be used with sslnegotiation=direct"),
        ("sslnegotiation=direct sslmode=allow", Some("sslnegotiation"), "weak sslmode \"allow\""),
        ("sslnegotiation=fast", Some("sslnegotiation"), "expected one of postgres, direct"),
        ("sslrootcert=system sslmode=require", Some("sslmode"), "sslrootcert=system"),
        ("channel_binding=maybe", Some("channel_binding"), "expected one of disable, prefer, require"),
        ("require_auth=kerberos", Some("require_auth"), "\"kerberos\""),
        ("require_auth=md5,!password", Some("require_auth"), "cannot be mixed"),
        ("require_auth=md5,md5", Some("require_auth"), "more than once"),
        ("target_session_attrs=primary-ish", Some("target_session_attrs"), "expected one of any, read-write"),
        ("max_protocol_version=3.1", Some("max_protocol_version"), "expected one of 3.0, 3.2, latest"),
        ("min_protocol_version=3.2", Some("min_protocol_version"), "greater than max_protocol_version"),
        ("gssencmode=require", Some("gssencmode"), "GSSAPI"),
        ("client_encoding=LATIN1", Some("client_encoding"), "UTF8 only"),
        ("sslsni=yes", Some("sslsni"), "expected one of 1, 0"),
        ("postgresql://[::1", Some("host"), "missing \"]\""),
        ("postgresql://[]:5432", Some("host"), "empty IPv6"),
        ("postgresql://[::1]x", Some("host"), "unexpected 'x'"),
        ("postgresql://db/%zz", Some("dbname"), "invalid percent-encoding"),
        ("postgresql://db/%00", Some("dbname"), "%00"),
        ("postgresql://db/%FF", Some("dbname"), "not UTF-8"),
        ("postgresql://db?sslmode", None, "missing \"=\""),
        ("postgresql://db?sslmode=a=b", Some("sslmode"), "extra \"=\""),
    ];
    for &(s, key, message) in cases {
        let err = s
            .parse::<Config>()
            .err()
            .unwrap_or_else(|| panic!("{s:?} was accepted"));
        assert_eq!(err.key(), key, "{s:?}: {err}");
        assert!(err.to_string().contains(message), "{s:?}: {err}");
    }
}

#[test]
fn no_password_in_debug_or_errors() {
    let secret = "Zq8secretZq8";
    let configs = [
        format!("password={secret}"),
        format!("postgresql://u:{secret}@db/x"),
        format!("postgresql://db?password={secret}"),
    ];
    for s in &configs {
        let config = parse(s);
        assert!(!format!("{config:?}").contains(secret), "{s}");
    }
    assert!(!format!("{:?}", Config::new().with_password(secret)).contains(secret));
    // Malformed URLs and strings around a password: no message quotes it.
    let bad = [
        format!("postgresql://u:{secret}%zz@db/x"),
        format!("postgresql://u:{secret}%00@db"),
        format!("postgresql://u:{secret}@db:x"),
        // A `/` or `?` in the password, unencoded: its pieces are no host and port to quote.
        format!("postgresql://u:{secret}/x@db"),
        format!("postgresql://u:{secret}?x@db"),
        format!("postgresql://u:[{secret}/x@db"),
        format!("postgresql://u:{secret}@[::1"),
        format!("postgresql://u:{secret}@db/%zz"),
        format!("postgresql://db?password={secret}%zz"),
        format!("postgresql://db?password={secret}=x&sslmode=bogus"),
        format!("password='{secret}"),
        format!("password={secret} sslmode=bogus"),
        // A password with an unquoted space, or an unencoded `&`: the rest is no key to quote.
        format!("password=pw {secret}"),
        format!("password=pw {secret}=x"),
        format!("postgresql://db?password=pw&{secret}"),
        format!("postgresql://db?password=pw&{secret}=x"),
    ];
    for s in &bad {
        let err = s
            .parse::<Config>()
            .err()
            .unwrap_or_else(|| panic!("{s:?} was accepted"));
        assert!(!err.to_string().contains("secret"), "{s}: {err}");
        assert!(!format!("{err:?}").contains("secret"), "{s}: {err:?}");
    }
}

#[test]
fn the_environment_fills_what_the_string_leaves_out() {
    let vars: HashMap<&str, &str> = [
        ("PGHOST", "envhost"),
        ("PGPORT", "6000"),
        ("PGUSER", "envuser"),
        ("PGPASSWORD", "envpass"),
        ("PGDATABASE", "envdb"),
        ("PGAPPNAME", "envapp"),
        ("PGOPTIONS", "-c x=y"),
        ("PGCONNECT_TIMEOUT", "7"),
        ("PGSSLMODE", "require"),
        ("PGSSLNEGOTIATION", "direct"),
        ("PGCHANNELBINDING", "disable"),
        ("PGREQUIREAUTH", "scram-sha-256"),
        ("PGTARGETSESSIONATTRS", "read-write"),
        ("PGMAXPROTOCOLVERSION", "3.2"),
        ("PGSSLCERT", "/env/cert"),
        ("PGSSLKEY", "/env/key"),
        ("PGSSLROOTCERT", "/env/root"),
    ]
    .into_iter()
    .collect();
    let env = |name: &str| vars.get(name).map(|v| v.to_string());

    let config = Config::parse_with_env("", env).unwrap();
    assert_eq!(targets(&config), ["tcp:envhost:6000"]);
    assert_eq!(config.user(), "envuser");
    assert_eq!(config.dbname(), "envdb");
    let target = config.targets().remove(0);
    assert_eq!(config.password(&target).unwrap().as_bytes(), b"envpass");
    assert_eq!(config.connect_timeout(), Some(Duration::from_secs(7)));
    assert_eq!(config.sslmode(), SslMode::Require);
    assert_eq!(config.sslnegotiation(), SslNegotiation::Direct);
    assert_eq!(config.channel_binding(), ChannelBinding::Disable);
    assert!(!config.require_auth().allows(AuthMethod::Md5));
    assert_eq!(config.target_session_attrs(), TargetSessionAttrs::ReadWrite);
    assert_eq!(config.max_protocol_version(), ProtocolVersion::V3_2);
    assert_eq!(config.sslcert().and_then(|p| p.to_str()), Some("/env/cert"));
    let params: HashMap<String, String> = config.startup_params().into_iter().collect();
    assert_eq!(params["application_name"], "envapp");
    assert_eq!(params["options"], "-c x=y");

    // What the string gives wins, key by key; an explicitly empty value still counts as given.
    let config = Config::parse_with_env(
        "postgresql://me@h:1/d?sslmode=verify-full&application_name=",
        env,
    )
    .unwrap();
    assert_eq!(targets(&config), ["tcp:h:1"]);
    assert_eq!((config.user(), config.dbname()), ("me", "d"));
    assert_eq!(config.sslmode(), SslMode::VerifyFull);
    assert!(!config
        .startup_params()
        .iter()
        .any(|(k, _)| k == "application_name"));

    // A bad variable is an error naming the key and the variable.
    let err = Config::parse_with_env("", |n| (n == "PGSSLMODE").then(|| "x".into())).unwrap_err();
    assert_eq!(err.key(), Some("sslmode"));
    assert!(err.to_string().contains("PGSSLMODE"), "{err}");
    let config = Config::parse_with_env("", |n| (n == "PGPASSWORD").then(|| "pw".into())).unwrap();
    assert!(!format!("{config:?}").contains("pw"));

    // An empty variable is an unset one.
    let config = Config::parse_with_env("", |n| n.starts_with("PG").then(String::new)).unwrap();
    assert_eq!(config.sslmode(), SslMode::Prefer);
    assert_eq!(targets(&config), ["unix:/var/run/postgresql:5432"]);

    // A `PGHOSTADDR` pairs with the string's host.
    let env = |n: &str| (n == "PGHOSTADDR").then(|| "127.0.0.1".to_owned());
    let config = Config::parse_with_env("host=localhost", env).unwrap();
    assert_eq!(targets(&config), ["tcp:localhost(127.0.0.1):5432"]);
    // The string alone reads no variable.
    assert_eq!(
        targets(&"".parse::<Config>().unwrap()),
        ["unix:/var/run/postgresql:5432"]
    );
}

#[test]
fn builder() {
    let config = Config::new()
        .with_host("a")
        .with_host("/tmp")
        .with_port(1)
        .with_port(2)
        .with_user("u")
        .with_dbname("d")
        .with_options("-c a=b")
        .with_application_name("app")
        .with_connect_timeout(Duration::from_secs(1))
        .with_sslmode(SslMode::Disable);
    assert_eq!(targets(&config), ["tcp:a:1", "unix:/tmp:2"]);
    assert_eq!(config.connect_timeout(), Some(Duration::from_secs(2)));
    assert_eq!(config.sslmode(), SslMode::Disable);
    let mut config = config;
    config.set("port", "9").unwrap();
    assert_eq!(targets(&config), ["tcp:a:9", "unix:/tmp:9"]);
    assert!(config.set("port", "1,2,3").is_err());
    assert_eq!(
        targets(&config),
        ["tcp:a:9", "unix:/tmp:9"],
        "a refused setting changes nothing"
    );
}

/// A fixed-seed generator (xorshift), so that a failure repeats.
struct Rng(u64);

impl Rng {
    fn next(&mut self) -> u64 {
        self.0 ^= self.0 << 13;
        self.0 ^= self.0 >> 7;
        self.0 ^= self.0 << 17;
        self.0
    }

    fn pick<'a>(&mut self, items: &[&'a str]) -> &'a str {
        items[(self.next() % items.len() as u64) as usize]
    }
}

#[test]
fn random_strings_never_panic_and_quoting_round_trips() {
    let pieces = [
        "=",
        "'",
        "\\",
        " ",
        "\t",
        "/",
        "@",
        ":",
        "[",
        "]",
        "%",
        "%2",
        "%41",
        "%zz",
        "%00",
        "?",
        "&",
        ",",
        "host",
        "port",
        "user",
        "password",
        "dbname",
        "sslmode",
        "5432",
        "::1",
        "a",
        "\u{e9}",
        "\u{20ac}",
        "postgresql://",
        "postgres://",
    ];
    let mut rng = Rng(0x9e37_79b9_7f4a_7c15);
    for _ in 0..20_000 {
        let len = rng.next() % 12;
        let s: String = (0..len).map(|_| rng.pick(&pieces)).collect();
        let _ = s
            .parse::<Config>()
            .map(|c| (c.targets(), c.startup_params()));
        let url = format!("postgresql://{s}");
        let _ = url
            .parse::<Config>()
            .map(|c| (c.targets(), c.startup_params()));

        // Any value survives libpq's quoting: in single quotes, with `\` before `'` and `\`.
        let value: String = (0..len).map(|_| rng.pick(&pieces)).collect();
        let quoted = value.replace('\\', "\\\\").replace('\'', "\\'");
        let config = parse(&format!("application_name='{quoted}' user=u"));
        let params = config.startup_params();
        let app = params
            .iter()
            .find(|(k, _)| k == "application_name")
            .map(|(_, v)| v.as_str());
        assert_eq!(app.unwrap_or(""), value, "{quoted}");
    }
}

#[test]
fn tcp_settings() {
    let secs = Duration::from_secs;
    let c = parse("");
    assert!(c.keepalives());
    assert_eq!(
        (
            c.keepalives_idle(),
            c.keepalives_interval(),
            c.keepalives_count()
        ),
        (None, None, None)
    );
    assert_eq!(c.tcp_user_timeout(), None);
    let c = parse(
        "keepalives=1 keepalives_idle=30 keepalives_interval=5 keepalives_count=3 \
         tcp_user_timeout=1500",
    );
    assert!(c.keepalives());
    assert_eq!(c.keepalives_idle(), Some(secs(30)));
    assert_eq!(c.keepalives_interval(), Some(secs(5)));
    assert_eq!(c.keepalives_count(), Some(3));
    assert_eq!(c.tcp_user_timeout(), Some(Duration::from_millis(1500)));
    // Any number but zero turns them on; zero, a negative number or nothing is the system's
    // default for the timings, as libpq.
    assert!(!parse("keepalives=0").keepalives());
    assert!(parse("keepalives=7").keepalives());
    assert!(parse("keepalives=").keepalives());
    let c =
        parse("keepalives_idle=0 keepalives_interval=-4 keepalives_count='' tcp_user_timeout=0");
    assert_eq!(
        (
            c.keepalives_idle(),
            c.keepalives_interval(),
            c.keepalives_count()
        ),
        (None, None, None)
    );
    assert_eq!(c.tcp_user_timeout(), None);
    let url = Config::parse_with_env("postgresql:///db?keepalives_idle=%2010", |_| None).unwrap();
    assert_eq!(url.keepalives_idle(), Some(secs(10)));

    for key in [
        "keepalives",
        "keepalives_idle",
        "keepalives_interval",
        "keepalives_count",
        "tcp_user_timeout",
    ] {
        for bad in ["yes", "1.5", "10s", "99999999999999999999"] {
            let e = Config::parse_with_env(&format!("{key}={bad}"), |_| None).unwrap_err();
            assert_eq!(e.key(), Some(key), "{key}={bad}");
            assert!(e.to_string().contains(key), "{key}={bad}: {e}");
        }
    }

    let c = Config::new()
        .with_keepalives(false)
        .with_keepalives_idle(secs(9))
        .with_keepalives_count(0)
        .with_tcp_user_timeout(Duration::from_millis(250));
    assert!(!c.keepalives());
    assert_eq!(c.keepalives_idle(), Some(secs(9)));
    assert_eq!(c.keepalives_count(), None);
    assert_eq!(c.tcp_user_timeout(), Some(Duration::from_millis(250)));
}
