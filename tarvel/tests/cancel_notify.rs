//! Cancellation, query timeouts and LISTEN/NOTIFY against the real server.

mod common;

use std::time::{Duration, Instant};

use tarvel::{Error, SqlState};

#[test]
fn a_cancel_token_cancels_from_another_thread() {
    let Some(mut c) = common::client("cancel_token") else {
        return;
    };
    let token = c.cancel_token().unwrap();
    let canceller = std::thread::spawn(move || {
        std::thread::sleep(Duration::from_millis(200));
        token.cancel()
    });
    let started = Instant::now();
    let err = c.execute("SELECT pg_sleep(20)", &[]).unwrap_err();
    canceller.join().unwrap().unwrap();
    assert_eq!(err.code(), Some(&SqlState::QUERY_CANCELED), "{err}");
    assert!(started.elapsed() < Duration::from_secs(10));
    assert_eq!(
        c.query_one("SELECT 1::int4", &[])
            .unwrap()
            .get::<_, i32>(0)
            .unwrap(),
        1
    );
    // A token whose connection is idle cancels nothing.
    c.cancel_token().unwrap().cancel().unwrap();
    assert_eq!(
        c.query_one("SELECT 2::int4", &[])
            .unwrap()
            .get::<_, i32>(0)
            .unwrap(),
        2
    );
}

#[test]
fn query_timeouts_never_leak_a_cancel_into_a_later_query() {
    let Some(mut c) = common::client("cancel_timeout") else {
        return;
    };
    c.set_query_timeout(Some(Duration::from_millis(300)));
    let err = c.execute("SELECT pg_sleep(20)", &[]).unwrap_err();
    assert!(matches!(err, Error::Timeout(_)), "{err:?}");
    assert!(!c.is_closed());
    // Statements that end right about when their limit passes, each followed at once by
    // another: a late cancel must never reach the second.
    c.set_query_timeout(Some(Duration::from_millis(40)));
    let mut timed_out = 0;
    for i in 0..40 {
        let sleep = 0.030 + f64::from(i % 5) * 0.005;
        match c.execute("SELECT pg_sleep($1)", &[&sleep]) {
            Ok(_) => {}
            Err(Error::Timeout(_)) => timed_out += 1,
            Err(e) => panic!("round {i}: {e}"),
        }
        let next = c.query_one("SELECT $1::int4", &[&i]);
        assert_eq!(next.unwrap().get::<_, i32>(0).unwrap(), i, "round {i}");
    }
    eprintln!("{timed_out} of 40 rounds timed out");
    c.set_query_timeout(None);
    assert!(c.execute("SELECT pg_sleep(0.5)", &[]).is_ok());
}

#[test]
fn notifications_are_delivered_and_a_lost_connection_is_reported() {
    let Some(mut listener) = common::client("notify_listen") else {
        return;
    };
    let mut notifier = common::another("notify_listen");
    listener.batch_execute("LISTEN jobs").unwrap();
    notifier
        .execute("SELECT pg_notify('jobs', $1)", &[&"first"])
        .unwrap();
    let n = listener
        .wait_notification(Duration::from_secs(5))
        .unwrap()
        .unwrap();
    assert_eq!((n.channel.as_str(), n.payload.as_str()), ("jobs", "first"));
    assert_eq!(n.process_id, notifier.cancel_key().unwrap().process_id);

    // Arriving during a query: kept for later.
    notifier
        .batch_execute("NOTIFY jobs, 'second'; NOTIFY jobs, 'third'")
        .unwrap();
    std::thread::sleep(Duration::from_millis(100));
    listener.query("SELECT 1", &[]).unwrap();
    let got: Vec<String> = listener
        .notifications()
        .into_iter()
        .map(|n| n.payload)
        .collect();
    assert_eq!(got, ["second", "third"]);

    // The iterator ends when none comes in time.
    let started = Instant::now();
    assert_eq!(
        listener
            .notifications_iter(Duration::from_millis(100))
            .count(),
        0
    );
    assert!(started.elapsed() >= Duration::from_millis(100));

    // A lost connection is an error, not a quiet end.
    let pid = listener.cancel_key().unwrap().process_id;
    notifier
        .execute("SELECT pg_terminate_backend($1)", &[&pid])
        .unwrap();
    let err = listener
        .wait_notification(Duration::from_secs(5))
        .unwrap_err();
    assert!(err.is_closed(), "{err:?}");
    assert_eq!(err.code(), Some(&SqlState::ADMIN_SHUTDOWN), "{err}");
    assert!(listener
        .wait_notification(Duration::from_millis(10))
        .is_err());
}

#[test]
fn a_full_notification_queue_drops_the_oldest_and_counts_them() {
    let Some(mut c) = common::client("notify_bound") else {
        return;
    };
    c.set_notification_capacity(3);
    // The session hears its own notifications, at the end of the batch.
    c.batch_execute("LISTEN bounded_jobs; SELECT pg_notify('bounded_jobs', g::text) FROM generate_series(1, 5) g")
        .unwrap();
    assert_eq!(c.dropped_notifications(), 2);
    let got: Vec<String> = c.notifications().into_iter().map(|n| n.payload).collect();
    assert_eq!(got, ["3", "4", "5"], "the newest are kept");
    c.batch_execute("SELECT pg_notify('bounded_jobs', g::text) FROM generate_series(6, 9) g")
        .unwrap();
    let mut iter = c.notifications_iter(Duration::from_millis(50));
    let got: Vec<String> = iter.by_ref().map(|n| n.unwrap().payload).collect();
    assert_eq!(got, ["7", "8", "9"]);
    assert_eq!(iter.dropped(), 3, "counted on, never reset");
}
