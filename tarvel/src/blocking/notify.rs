//! LISTEN/NOTIFY: notifications taken as they arrive, or waited for.

use std::time::{Duration, Instant};

use super::Client;
use crate::error::Error;
use crate::proto::Notification;

impl Client {
    /// Sets how many notifications may wait to be taken (default 10,000; at least one).
    /// When one arrives at a full queue the oldest waiting is dropped and counted in
    /// [`dropped_notifications`](Client::dropped_notifications) (and a warning is logged),
    /// so that a program that never takes them does not grow without end, and never loses
    /// one without a trace. A smaller bound than what waits drops the oldest at once.
    pub fn set_notification_capacity(&mut self, capacity: usize) {
        self.notifications.set_capacity(capacity);
    }

    /// How many notifications were dropped so far because the queue was full (see
    /// [`set_notification_capacity`](Client::set_notification_capacity)); it only ever
    /// grows, so a reader compares it with what it saw last to learn that it missed some.
    pub fn dropped_notifications(&self) -> u64 {
        self.notifications.dropped()
    }

    /// Waits up to `timeout` for a notification (of `LISTEN`), giving `None` when none came
    /// in time. One that arrived earlier (during a query) is given at once. A lost
    /// connection is an error here, not a quiet `None`.
    ///
    /// ```no_run
    /// # fn main() -> Result<(), tarvel::Error> {
    /// # let mut client = tarvel::Client::connect("")?;
    /// use std::time::Duration;
    ///
    /// client.batch_execute("LISTEN jobs")?;
    /// while let Some(n) = client.wait_notification(Duration::from_secs(5))? {
    ///     println!("{}: {}", n.channel, n.payload);
    /// }
    /// # Ok(())
    /// # }
    /// ```
    pub fn wait_notification(&mut self, timeout: Duration) -> Result<Option<Notification>, Error> {
        // A timeout too long to reach (`Duration::MAX`) waits without end.
        let deadline = Instant::now().checked_add(timeout);
        loop {
            if let Some(n) = self.notifications.pop() {
                return Ok(Some(n));
            }
            if self.conn.has_pending() {
                return Err(Error::protocol(
                    "waiting for notifications inside a request",
                ));
            }
            // What is already buffered first, then the socket until the deadline.
            if let Some(event) = self.poll_async()? {
                return Err(self.unexpected(event));
            }
            if !self.notifications.is_empty() {
                continue;
            }
            let now = Instant::now();
            let Some(deadline) = deadline else {
                self.read_within(Duration::from_secs(3600))?;
                continue;
            };
            if now >= deadline {
                return Ok(None);
            }
            if !self.read_within(deadline - now)? {
                return Ok(None);
            }
        }
    }

    /// An iterator over notifications, each waited for up to `timeout`; it ends when one
    /// does not come in time, and gives the error when the connection is lost. Its
    /// [`dropped`](Notifications::dropped) tells how many were lost to a full queue.
    pub fn notifications_iter(&mut self, timeout: Duration) -> Notifications<'_> {
        Notifications {
            client: self,
            timeout,
            done: false,
        }
    }
}

/// Notifications as they arrive; see [`Client::notifications_iter`].
pub struct Notifications<'a> {
    client: &'a mut Client,
    timeout: Duration,
    done: bool,
}

impl Notifications<'_> {
    /// How many notifications were dropped so far because the queue was full; see
    /// [`Client::dropped_notifications`].
    pub fn dropped(&self) -> u64 {
        self.client.dropped_notifications()
    }
}

impl Iterator for Notifications<'_> {
    type Item = Result<Notification, Error>;

    fn next(&mut self) -> Option<Result<Notification, Error>> {
        if self.done {
            return None;
        }
        match self.client.wait_notification(self.timeout) {
            Ok(Some(n)) => Some(Ok(n)),
            Ok(None) => {
                self.done = true;
                None
            }
            Err(e) => {
                self.done = true;
                Some(Err(e))
            }
        }
    }
}
