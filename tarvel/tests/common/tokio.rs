//! The async client's test harness: a bounded runtime for each test, and connections in the
//! test's own schema, as the blocking ones above.

use std::future::Future;
use std::time::Duration;

use tarvel::tokio::Client;

/// Every test's bound: nothing may hang.
pub const LIMIT: Duration = Duration::from_secs(60);

/// Runs `test` as a task of a four-thread runtime; it must finish within [`LIMIT`] and not
/// panic.
pub fn run<F: Future<Output = ()> + Send + 'static>(test: F) {
    let runtime = tokio::runtime::Builder::new_multi_thread()
        .worker_threads(4)
        .enable_all()
        .build()
        .unwrap();
    runtime.block_on(async {
        tokio::time::timeout(LIMIT, tokio::spawn(test))
            .await
            .expect("the test finished in time")
            .expect("the test did not panic");
    });
}

/// A connection (from the `PG*` variables) whose search path is the fresh schema `schema`.
pub async fn client(schema: &str) -> Option<Client> {
    if !super::server() {
        return None;
    }
    let client = Client::connect("")
        .await
        .expect("connect to the test server");
    client
        .batch_execute(&format!(
            "DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}; \
             SET search_path TO {schema}, public"
        ))
        .await
        .expect("make the test's schema");
    Some(client)
}

/// Another connection in the same schema (which must exist).
pub async fn another(schema: &str) -> Client {
    let client = Client::connect("")
        .await
        .expect("connect to the test server");
    client
        .batch_execute(&format!("SET search_path TO {schema}, public"))
        .await
        .expect("set the search path");
    client
}
