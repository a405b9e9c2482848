//! The shared connection: the protocol core behind a short lock, the queue of answer slots,
//! the write half that any task may hold to write what is queued, and the reader task.

use std::collections::{HashMap, VecDeque};
use std::future::Future;
use std::io::{self, ErrorKind};
use std::panic::{catch_unwind, resume_unwind, AssertUnwindSafe};
use std::pin::Pin;
use std::sync::{Arc, Mutex, MutexGuard};
use std::task::{Context, Poll};

use bytes::{Buf, BytesMut};
use tokio::io::{AsyncReadExt, AsyncWriteExt};
use tokio::sync::{mpsc, Notify};

use super::stream::{ReadHalf, WriteHalf};
use crate::client_shared::notify::{NotificationQueue, DEFAULT_CAPACITY};
use crate::error::{DbError, Error};
use crate::proto::{Connection, Event, Notification, TransactionStatus};
use crate::statement::Statement;
use crate::type_cache::TypeCache;

/// The fewest and the most bytes asked for in one read.
const MIN_READ: usize = 16 * 1024;
const MAX_READ: usize = 1024 * 1024;
/// The room made in the receive buffer when it has too little for a read.
const RECV_ROOM: usize = 64 * 1024;
/// How many batches of events may wait for a slow reader of one answer before the reader
/// task waits for it (a streamed result's memory bound: this many reads' worth).
const SLOT_DEPTH: usize = 4;
/// How long the reader keeps looking at the socket, in the middle of a result of which a
/// read brought at least `STREAM_READ` bytes, before it waits for the socket to wake it.
const STREAM_LOOKS: std::time::Duration = std::time::Duration::from_micros(50);
const STREAM_READ: usize = 4096;
/// As good as no bound, for answers kept whole anyway.
const UNBOUNDED: usize = 1 << 28;

/// What the reader hands to a waiting request: the events of one read that belong to it.
pub(crate) type Batch = Vec<Event>;

/// One request's place in the queue of answers, ended by the ReadyForQuery of its Sync.
struct Slot {
    /// Where its events go; `None` (or a closed channel) when nobody waits for them.
    tx: Option<mpsc::Sender<Batch>>,
    /// The events of the current read, not yet handed over.
    batch: Batch,
    /// The gate opens again when this answer ends.
    releases_gate: bool,
    /// The request is a COPY FROM STDIN whose data its caller writes; any other request
    /// meeting COPY FROM STDIN has it refused.
    copy_in: bool,
    /// A simple query (else an extended one, whose Sync a COPY FROM STDIN swallows).
    simple: bool,
    /// A group of a pipeline.
    pipeline: bool,
}

/// The statement cache: SQL text to statement, bounded, the least recently used dropped.
#[derive(Default)]
pub(crate) struct StatementCache {
    map: HashMap<String, (Statement, u64)>,
    capacity: usize,
    tick: u64,
}

impl StatementCache {
    pub(crate) fn get(&mut self, sql: &str) -> Option<Statement> {
        self.tick += 1;
        let tick = self.tick;
        self.map.get_mut(sql).map(|(s, used)| {
            *used = tick;
            s.clone()
        })
    }

    pub(crate) fn insert(&mut self, sql: &str, statement: Statement) {
        if self.capacity == 0 {
            return;
        }
        while self.map.len() >= self.capacity && self.evict() {}
        self.tick += 1;
        self.map.insert(sql.to_string(), (statement, self.tick));
    }

    fn evict(&mut self) -> bool {
        let oldest = self
            .map
            .iter()
            .min_by_key(|(_, (_, used))| *used)
            .map(|(k, _)| k.clone());
        match oldest {
            Some(k) => self.map.remove(&k).is_some(),
            None => false,
        }
    }

    pub(crate) fn remove(&mut self, sql: &str) {
        self.map.remove(sql);
    }

    pub(crate) fn clear(&mut self) {
        self.map.clear();
    }

    pub(crate) fn set_capacity(&mut self, capacity: usize) {
        self.capacity = capacity;
        while self.map.len() > capacity && self.evict() {}
    }
}

/// Everything the lock guards.
pub(crate) struct State {
    pub(crate) conn: Connection,
    slots: VecDeque<Slot>,
    /// How many bytes writers have taken from the core so far.
    taken: u64,
    /// No new request may be queued: an answer that must not have requests behind it
    /// (a simple query, a COPY) is under way.
    exclusive: bool,
    /// Cancel requests under way: new requests wait until they have landed.
    cancelling: u32,
    /// Simple queries (rollbacks of dropped transactions) queued while the gate was
    /// closed; they go before any later request.
    deferred: Vec<String>,
    pub(crate) types: TypeCache,
    pub(crate) statements: StatementCache,
    /// SQL texts being prepared for the cache, each shared by the tasks that need it.
    pub(crate) preparing: HashMap<String, Arc<tokio::sync::OnceCell<Statement>>>,
    pub(crate) next_name: u64,
    pub(crate) unnamed_only: bool,
    pub(crate) notice_handler: Arc<dyn Fn(&DbError) + Send + Sync>,
    listeners: Vec<Listener>,
    /// The bound of each notification stream's queue.
    notification_capacity: usize,
    notice_listeners: Vec<mpsc::UnboundedSender<Result<DbError, Error>>>,
}

/// How a request is queued.
#[derive(Clone, Copy, Default)]
pub(crate) struct Queue {
    /// Nothing may be queued behind it until its answer ended.
    pub(crate) exclusive: bool,
    /// It is a simple query: statements to close get a Sync of their own before it.
    pub(crate) simple: bool,
    /// It is a COPY FROM STDIN that its caller feeds.
    pub(crate) copy_in: bool,
    /// Its answers are kept whole anyway (a pipeline's): the reader never waits for its
    /// caller, who may still be writing the requests behind them.
    pub(crate) unbounded: bool,
}

/// The connection, shared by the client, its streams and guards, and the reader task.
pub(crate) struct Shared {
    state: Mutex<State>,
    writer: tokio::sync::Mutex<Writer>,
    /// How many bytes have been written to the socket so far.
    written: std::sync::atomic::AtomicU64,
    /// Woken when bytes were written or the write half was let go.
    progress: Notify,
    /// Woken when the gate opens.
    gate: Notify,
    /// Woken when the queue of answers runs empty.
    drained: Notify,
    /// Names of dropped statements, closed with the next request.
    pub(crate) to_close: Arc<Mutex<Vec<String>>>,
    runtime: tokio::runtime::Handle,
    /// Where cancel requests go.
    pub(crate) cancel_target: Option<super::cancel::CancelTarget>,
    /// Dropped with the last handle: tells the reader task to end.
    _stop: tokio::sync::oneshot::Sender<()>,
    /// The limit of each query method's wait, if any.
    pub(crate) query_timeout: Mutex<Option<std::time::Duration>>,
}

struct Writer {
    io: WriteHalf,
    /// Bytes taken from the core and not yet written: a write cut short by a dropped
    /// future is finished by the next writer, so that no message is ever cut in half.
    pending: BytesMut,
}

fn log_notice(notice: &DbError) {
    match notice.severity() {
        "WARNING" => log::warn!("{notice}"),
        "DEBUG" | "LOG" => log::debug!("{notice}"),
        _ => log::info!("{notice}"),
    }
}

/// The error a request gets when the connection went away under it.
pub(crate) fn lost(reason: &str) -> Error {
    Error::Io(io::Error::new(
        ErrorKind::ConnectionAborted,
        reason.to_string(),
    ))
}

impl Shared {
    /// Wraps a connection that has finished startup and starts its reader task.
    pub(crate) fn start(
        conn: Connection,
        read: ReadHalf,
        write: WriteHalf,
        cancel_target: Option<super::cancel::CancelTarget>,
    ) -> Arc<Shared> {
        let (stop, stopped) = tokio::sync::oneshot::channel();
        let shared = Arc::new(Shared {
            state: Mutex::new(State {
                conn,
                slots: VecDeque::new(),
                taken: 0,
                exclusive: false,
                cancelling: 0,
                deferred: Vec::new(),
                types: TypeCache::default(),
                statements: StatementCache {
                    capacity: super::DEFAULT_STATEMENT_CACHE,
                    ..StatementCache::default()
                },
                preparing: HashMap::new(),
                next_name: 0,
                unnamed_only: false,
                notice_handler: Arc::new(log_notice),
                listeners: Vec::new(),
                notification_capacity: DEFAULT_CAPACITY,
                notice_listeners: Vec::new(),
            }),
            writer: tokio::sync::Mutex::new(Writer {
                io: write,
                pending: BytesMut::new(),
            }),
            written: std::sync::atomic::AtomicU64::new(0),
            progress: Notify::new(),
            gate: Notify::new(),
            drained: Notify::new(),
            to_close: Arc::new(Mutex::new(Vec::new())),
            runtime: tokio::runtime::Handle::current(),
            cancel_target,
            _stop: stop,
            query_timeout: Mutex::new(None),
        });
        // The reader holds the connection only weakly between reads, so that dropping the
        // last client ends it; it ends by itself when the socket closes.
        tokio::spawn(read_loop(Arc::downgrade(&shared), read, stopped));
        shared
    }

    pub(crate) fn lock(&self) -> MutexGuard<'_, State> {
        // A panic while holding the lock (a user's ToSql) leaves the state as consistent as
        // any early return would: a half-built request was rolled back by its mark.
        self.state.lock().unwrap_or_else(|p| p.into_inner())
    }

    /// Queues a request built by `encode` (inside the lock, with the statements to close
    /// first), then writes it, and gives the receiver of its answer.
    pub(crate) async fn request(
        self: &Arc<Self>,
        how: Queue,
        encode: impl FnOnce(&mut State) -> Result<(), Error>,
    ) -> Result<Response, Error> {
        let response = self.enqueue(how, encode).await?;
        self.send_upto(response.end).await?;
        Ok(response)
    }

    /// Writes what is queued now; dropped midway, the writing goes on in the background.
    pub(crate) async fn send(self: &Arc<Self>) -> Result<(), Error> {
        let end = {
            let state = self.lock();
            state.taken + state.conn.send_buf().len() as u64
        };
        self.send_upto(end).await
    }

    /// Waits until the first `end` bytes ever queued have been written, writing them itself
    /// when nobody else holds the write half. A request whose bytes another task wrote does
    /// not wait for that task to let go of the write half: its answer may be arriving, and
    /// the reader must be able to hand it over while the other task's long write goes on
    /// (the server reads that write only as fast as it gets its answers read).
    pub(crate) async fn send_upto(self: &Arc<Self>, end: u64) -> Result<(), Error> {
        use std::sync::atomic::Ordering;
        let guard = FlushGuard(Some(self.clone()));
        loop {
            let progress = self.progress.notified();
            if self.written.load(Ordering::Acquire) >= end {
                break;
            }
            if self.lock().conn.is_closed() && self.writer.try_lock().is_ok() {
                guard.disarm();
                return Err(self.closed_error());
            }
            match self.writer.try_lock() {
                Ok(writer) => {
                    let hold = Hold {
                        writer: Some(writer),
                        shared: self,
                    };
                    self.write_out(hold).await?;
                }
                Err(_) => progress.await,
            }
        }
        guard.disarm();
        Ok(())
    }

    /// Queues a request as [`request`](Shared::request) does, without writing it: the
    /// request is queued in the same poll that gives its receiver, so a caller can arm what
    /// must undo it before anything can drop it.
    pub(crate) async fn enqueue(
        self: &Arc<Self>,
        how: Queue,
        encode: impl FnOnce(&mut State) -> Result<(), Error>,
    ) -> Result<Response, Error> {
        let mut responses = self
            .enqueue_groups(how, |state| encode(state).map(|()| 1))
            .await?;
        Ok(responses.pop().expect("one answer"))
    }

    /// Queues requests of several Syncs at once (`encode` gives how many), each with its
    /// answer slot, in one critical section: a pipeline.
    pub(crate) async fn enqueue_groups(
        self: &Arc<Self>,
        how: Queue,
        encode: impl FnOnce(&mut State) -> Result<usize, Error>,
    ) -> Result<Vec<Response>, Error> {
        let mut encode = Some(encode);
        let (rxs, end) = loop {
            let notified = self.gate.notified();
            {
                let mut state = self.lock();
                if !state.exclusive && state.cancelling == 0 {
                    let encode = encode.take().expect("encoded once");
                    break self.queue(&mut state, how, encode)?;
                }
            }
            notified.await;
        };
        Ok(rxs
            .into_iter()
            .map(|rx| Response::new(rx, self.clone(), end))
            .collect())
    }

    fn queue(
        &self,
        state: &mut State,
        how: Queue,
        encode: impl FnOnce(&mut State) -> Result<usize, Error>,
    ) -> Result<(Vec<mpsc::Receiver<Batch>>, u64), Error> {
        state.queue_deferred();
        let mark = state.conn.mark();
        let slots = state.slots.len();
        let closes: Vec<String> = match self.to_close.lock() {
            Ok(mut names) => names.drain(..).filter(|n| !n.is_empty()).collect(),
            Err(_) => Vec::new(),
        };
        // `encode` runs the caller's code (a parameter's `to_sql`): should it panic, what
        // this request queued is undone as for a refused one before the panic goes on, so
        // that no later request (a dropped guard's ROLLBACK) sends half of it.
        let queued = catch_unwind(AssertUnwindSafe(|| {
            if !closes.is_empty() {
                for name in &closes {
                    state.conn.close_statement(name)?;
                }
                if how.simple {
                    state.conn.sync()?;
                    state.push_slot(None, Queue::default());
                }
            }
            encode(state)
        }));
        let undo = |state: &mut State, closes: Vec<String>| {
            state.conn.rollback(mark);
            state.slots.truncate(slots);
            // Their Close went with the rest: they are closed with the next request.
            if let Ok(mut names) = self.to_close.lock() {
                names.extend(closes);
            }
        };
        let groups = match queued {
            Ok(Ok(groups)) => groups,
            Ok(Err(e)) => {
                undo(state, closes);
                return Err(e);
            }
            Err(panic) => {
                undo(state, closes);
                resume_unwind(panic);
            }
        };
        let mut rxs = Vec::with_capacity(groups);
        for _ in 0..groups {
            let depth = if how.unbounded { UNBOUNDED } else { SLOT_DEPTH };
            let (tx, rx) = mpsc::channel(depth);
            state.push_slot(Some(tx), how);
            rxs.push(rx);
        }
        if how.exclusive {
            state.exclusive = true;
        }
        let end = state.taken + state.conn.send_buf().len() as u64;
        Ok((rxs, end))
    }

    /// Queues a simple query whose answer nobody waits for (a dropped transaction's
    /// rollback), before any later request, and writes it in the background.
    pub(crate) fn queue_in_background(self: &Arc<Self>, sql: String) {
        {
            let mut state = self.lock();
            if state.conn.is_closed() {
                return;
            }
            if state.exclusive || state.cancelling > 0 {
                state.deferred.push(sql);
                return;
            }
            state.deferred.push(sql);
            state.queue_deferred();
        }
        self.flush_in_background();
    }

    /// Writes everything queued, in order; whoever holds the write half writes what the
    /// other tasks queued meanwhile too.
    pub(crate) async fn flush(self: &Arc<Self>) -> Result<(), Error> {
        let writer = self.writer.lock().await;
        self.write_out(Hold {
            writer: Some(writer),
            shared: self,
        })
        .await
    }

    /// Writes everything queued, with the write half held.
    async fn write_out(&self, mut hold: Hold<'_>) -> Result<(), Error> {
        use std::sync::atomic::Ordering;
        let writer = &mut **hold.writer.as_mut().expect("held");
        loop {
            if writer.pending.is_empty() {
                let taken = {
                    let mut state = self.lock();
                    let n = state.conn.send_buf().len();
                    writer.pending.extend_from_slice(state.conn.send_buf());
                    state.conn.consume_sent(n);
                    state.taken += n as u64;
                    n
                };
                if taken == 0 {
                    return match writer.io.flush().await {
                        Ok(()) => Ok(()),
                        Err(e) => Err(self.fail(e)),
                    };
                }
            }
            match writer.io.write(&writer.pending).await {
                Ok(0) => return Err(self.fail(ErrorKind::WriteZero.into())),
                Ok(n) => {
                    writer.pending.advance(n);
                    self.written.fetch_add(n as u64, Ordering::Release);
                    self.progress.notify_waiters();
                }
                Err(e) if e.kind() == ErrorKind::Interrupted => {}
                Err(e) => return Err(self.fail(e)),
            }
        }
    }

    /// Writes what is queued on a task of its own (from a destructor).
    pub(crate) fn flush_in_background(self: &Arc<Self>) {
        let shared = self.clone();
        self.runtime.spawn(async move {
            let _ = shared.flush().await;
        });
    }

    /// Closes the connection after a write failed, and gives the error to report.
    fn fail(&self, e: io::Error) -> Error {
        let reason = format!("connection error: {e}");
        self.close_all(&reason);
        Error::Io(e)
    }

    /// Closes the connection: every waiting request and notification stream gets the error.
    pub(crate) fn close_all(&self, reason: &str) {
        let mut state = self.lock();
        state.conn.close(reason.to_string());
        state.slots.clear();
        for listener in state.listeners.drain(..) {
            let _ = listener.send(Err(lost(reason)));
        }
        for listener in state.notice_listeners.drain(..) {
            let _ = listener.send(Err(lost(reason)));
        }
        state.exclusive = false;
        drop(state);
        self.gate.notify_waiters();
        self.drained.notify_waiters();
        self.progress.notify_waiters();
    }

    /// Why the connection closed, as the error a request gets.
    pub(crate) fn closed_error(&self) -> Error {
        match self.lock().conn.closed_reason() {
            Some(reason) => lost(reason),
            None => Error::Closed,
        }
    }

    /// Queues a Terminate (when still open).
    pub(crate) fn terminate(&self) {
        let mut state = self.lock();
        if !state.conn.is_closed() {
            state.conn.terminate();
            for listener in state.listeners.drain(..) {
                let _ = listener.send(Err(Error::Closed));
            }
            for listener in state.notice_listeners.drain(..) {
                let _ = listener.send(Err(Error::Closed));
            }
        }
    }

    pub(crate) fn notices(&self) -> Notices {
        let (tx, rx) = mpsc::unbounded_channel();
        let mut state = self.lock();
        if let Some(reason) = state.conn.closed_reason() {
            let _ = tx.send(Err(lost(reason)));
        } else {
            state.notice_listeners.push(tx);
        }
        Notices { rx }
    }

    /// The transaction status when no answer is outstanding (then the last ReadyForQuery's
    /// status is the session's now), else `None`.
    #[cfg_attr(not(feature = "deadpool"), allow(dead_code))]
    pub(crate) fn settled_status(&self) -> Option<TransactionStatus> {
        let state = self.lock();
        let quiet =
            state.slots.is_empty() && state.deferred.is_empty() && !state.conn.has_pending();
        (quiet && !state.conn.is_closed()).then(|| state.conn.transaction_status())
    }

    pub(crate) fn notifications(&self) -> Notifications {
        let mut state = self.lock();
        let queue = Arc::new(Mutex::new(ListenerQueue {
            queue: NotificationQueue::new(state.notification_capacity),
            end: None,
            ended: false,
            waker: None,
        }));
        let listener = Listener(queue.clone());
        if let Some(reason) = state.conn.closed_reason() {
            listener.send(Err(lost(reason)));
        } else {
            state.listeners.push(listener);
        }
        Notifications { queue }
    }

    /// Sets the bound of every notification stream's queue, those made before too.
    pub(crate) fn set_notification_capacity(&self, capacity: usize) {
        let mut state = self.lock();
        state.notification_capacity = capacity.max(1);
        for listener in &state.listeners {
            listener.lock().queue.set_capacity(capacity);
        }
    }

    pub(crate) async fn ping(self: &Arc<Self>) -> Result<TransactionStatus, Error> {
        let mut response = self
            .request(Queue::default(), |state| state.conn.sync())
            .await?;
        loop {
            if let Event::ReadyForQuery(status) = response.next().await? {
                return Ok(status);
            }
        }
    }

    /// Closes the gate for a cancel request: new requests wait until
    /// [`end_cancel`](Shared::end_cancel).
    pub(crate) fn begin_cancel(&self) {
        self.lock().cancelling += 1;
    }

    /// Waits until every request queued before the gate closed has its answer.
    pub(crate) async fn drained(&self) {
        loop {
            let notified = self.drained.notified();
            {
                let state = self.lock();
                if state.slots.is_empty() || state.conn.is_closed() {
                    return;
                }
            }
            notified.await;
        }
    }

    pub(crate) fn end_cancel(self: &Arc<Self>) {
        let flush = {
            let mut state = self.lock();
            state.cancelling = state.cancelling.saturating_sub(1);
            state.cancelling == 0 && !state.exclusive && state.queue_deferred()
        };
        self.gate.notify_waiters();
        if flush {
            self.flush_in_background();
        }
    }
}

impl State {
    fn push_slot(&mut self, tx: Option<mpsc::Sender<Batch>>, how: Queue) {
        self.slots.push_back(Slot {
            tx,
            batch: Vec::new(),
            releases_gate: how.exclusive,
            copy_in: how.copy_in,
            simple: how.simple,
            pipeline: how.unbounded,
        });
    }

    /// Queues the deferred simple queries, each with a slot nobody waits on; whether any.
    fn queue_deferred(&mut self) -> bool {
        if self.deferred.is_empty() || self.conn.is_closed() {
            return false;
        }
        for sql in std::mem::take(&mut self.deferred) {
            if self.conn.simple_query(&sql).is_ok() {
                let how = Queue {
                    simple: true,
                    ..Queue::default()
                };
                self.push_slot(None, how);
            }
        }
        true
    }

    /// Hands one event to where it belongs. Gives whether the core queued bytes to write
    /// (a refused COPY) and whether the gate opened.
    fn route(
        &mut self,
        event: Event,
        out: &mut Vec<(mpsc::Sender<Batch>, Batch)>,
        notices: &mut Vec<DbError>,
    ) -> (bool, bool) {
        match event {
            Event::Notice(notice) => {
                self.notice_listeners
                    .retain(|l| l.send(Ok((*notice).clone())).is_ok());
                // Handled after the lock is released: the handler may call the client.
                notices.push(*notice);
                (false, false)
            }
            Event::Notification(n) => {
                self.listeners.retain(|l| l.send(Ok(n.clone())));
                (false, false)
            }
            Event::ParameterStatus { .. } | Event::Connected => (false, false),
            Event::CopyIn(_) if self.slots.front().is_some_and(|s| !s.simple) => {
                // A statement of a pipeline or of a query method: nobody feeds it. It fails,
                // and the answers stay in step (see `Connection::refuse_copy_in`); the core
                // may have queued a CopyFail.
                let reason = if self.slots.front().is_some_and(|s| s.pipeline) {
                    crate::client_shared::pipeline::COPY_IN_REFUSED
                } else {
                    "COPY FROM STDIN runs through copy_in, not as a query"
                };
                let _ = self.conn.refuse_copy_in(reason);
                (true, false)
            }
            Event::CopyIn(_)
                if self.slots.front().map_or(true, |s| {
                    !s.copy_in || s.tx.as_ref().map_or(true, |t| t.is_closed())
                }) =>
            {
                // A COPY FROM STDIN nobody feeds: a batch's statement, or the writer of an
                // abandoned COPY is gone. The server gets CopyFail and lands nothing.
                let _ = self.conn.copy_fail(
                    "COPY FROM STDIN is only run by copy_in, which was not used or was dropped",
                );
                (true, false)
            }
            event => {
                let Some(slot) = self.slots.front_mut() else {
                    // A report outside any request: the server ends the session.
                    if let Event::Error(e) = event {
                        let reason = e.to_string();
                        for listener in self.listeners.drain(..) {
                            let _ = listener.send(Err(Error::Db(e.clone())));
                        }
                        self.conn.close(reason);
                    }
                    return (false, false);
                };
                let end = matches!(event, Event::ReadyForQuery(_));
                if slot.tx.is_some() {
                    slot.batch.push(event);
                }
                if !end {
                    return (false, false);
                }
                let slot = self.slots.pop_front().expect("a slot at the front");
                if let Some(tx) = slot.tx {
                    out.push((tx, slot.batch));
                }
                let opened = slot.releases_gate;
                if opened {
                    self.exclusive = false;
                }
                let flush = opened && self.cancelling == 0 && self.queue_deferred();
                (flush, opened)
            }
        }
    }

    /// Hands over the front slot's events of this read (a result streaming in); whether
    /// there were any.
    fn hand_over(&mut self, out: &mut Vec<(mpsc::Sender<Batch>, Batch)>) -> bool {
        if let Some(slot) = self.slots.front_mut() {
            if !slot.batch.is_empty() {
                if let Some(tx) = &slot.tx {
                    out.push((tx.clone(), std::mem::take(&mut slot.batch)));
                    return true;
                }
            }
        }
        false
    }
}

/// The reader task: reads, feeds the core, routes its events; on the socket's end, every
/// waiting request and every notification stream gets the error.
async fn read_loop(
    shared: std::sync::Weak<Shared>,
    mut read: ReadHalf,
    mut stopped: tokio::sync::oneshot::Receiver<()>,
) {
    let mut out = Vec::new();
    let mut notices = Vec::new();
    // The last read brought a part of a large answer still coming in.
    let mut streaming = false;
    let reason = loop {
        let Some(strong) = shared.upgrade() else {
            return;
        };
        let mut buf = {
            let mut state = strong.lock();
            if state.conn.is_closed() {
                break None;
            }
            let wanted = state.conn.recv_wanted();
            let mut buf = std::mem::take(state.conn.recv_buf());
            let room = wanted.saturating_sub(buf.len()).clamp(MIN_READ, MAX_READ);
            if buf.capacity() - buf.len() < room {
                // Rows kept by the caller may still share the buffer, which then cannot be
                // reused: the new one has room for several reads, so that each kept row
                // holds its share of `RECV_ROOM` bytes rather than a read's worth of its own.
                buf.reserve(room.max(RECV_ROOM));
            }
            buf
        };
        drop(strong);
        let result = {
            let mut reading = std::pin::pin!(read.read_buf(&mut buf));
            // In the middle of a large result, the socket is looked at again for a short
            // while (yielding to the other tasks between looks) before this task waits for
            // it: the server's next write then finds the reader awake, where waking a
            // sleeping one would cost the server more than the reading costs here.
            let looks_until = streaming.then(|| std::time::Instant::now() + STREAM_LOOKS);
            loop {
                let step = std::future::poll_fn(|cx| {
                    if Pin::new(&mut stopped).poll(cx).is_ready() {
                        return Poll::Ready(None);
                    }
                    match reading.as_mut().poll(cx) {
                        Poll::Ready(result) => Poll::Ready(Some(Some(result))),
                        Poll::Pending
                            if looks_until.is_some_and(|t| std::time::Instant::now() < t) =>
                        {
                            Poll::Ready(Some(None))
                        }
                        Poll::Pending => Poll::Pending,
                    }
                })
                .await;
                match step {
                    Some(None) => tokio::task::yield_now().await,
                    Some(Some(result)) => break Some(result),
                    None => break None,
                }
            }
        };
        let Some(result) = result else {
            return;
        };
        let Some(strong) = shared.upgrade() else {
            return;
        };
        let read_len = match result {
            Ok(0) => break Some("the server closed the connection".to_string()),
            Err(e) if e.kind() == ErrorKind::Interrupted => {
                *strong.lock().conn.recv_buf() = buf;
                continue;
            }
            Err(e) => break Some(format!("connection error: {e}")),
            Ok(n) => n,
        };
        let (mut flush, mut opened) = (false, false);
        let closed = {
            let mut state = strong.lock();
            *state.conn.recv_buf() = buf;
            let closed = loop {
                match state.conn.poll() {
                    Ok(Some(event)) => {
                        let (f, o) = state.route(event, &mut out, &mut notices);
                        flush |= f;
                        opened |= o;
                    }
                    Ok(None) => break None,
                    Err(e) => break Some(e.to_string()),
                }
                if let Some(reason) = state.conn.closed_reason() {
                    break Some(reason.to_string());
                }
            };
            streaming = state.hand_over(&mut out) && read_len >= STREAM_READ;
            let handler = (!notices.is_empty()).then(|| state.notice_handler.clone());
            (closed, state.slots.is_empty(), handler)
        };
        let (closed, drained, handler) = closed;
        if let Some(handler) = handler {
            for notice in notices.drain(..) {
                // The handler is the caller's code. The answers are routed already, so a
                // panic there leaves the connection in step; were it to end this task,
                // every request would wait for ever. It is reported and the reading goes on.
                if catch_unwind(AssertUnwindSafe(|| handler(&notice))).is_err() {
                    log::error!("the notice handler panicked; the notice is dropped");
                }
            }
        }
        if opened {
            strong.gate.notify_waiters();
        }
        if drained {
            strong.drained.notify_waiters();
        }
        if flush {
            strong.flush_in_background();
        }
        for (tx, batch) in out.drain(..) {
            // A receiver gone (a dropped future) simply does not get it.
            let _ = tx.send(batch).await;
        }
        if let Some(reason) = closed {
            break Some(reason);
        }
    };
    if let (Some(strong), Some(reason)) = (shared.upgrade(), reason) {
        strong.close_all(&reason);
    }
}

/// The write half, held; let go (however the holder ends), the tasks waiting for their
/// bytes to be written look again.
struct Hold<'a> {
    writer: Option<tokio::sync::MutexGuard<'a, Writer>>,
    shared: &'a Shared,
}

impl Drop for Hold<'_> {
    fn drop(&mut self) {
        drop(self.writer.take());
        self.shared.progress.notify_waiters();
    }
}

/// Writes the queued bytes in the background if the future that queued them is dropped
/// before it wrote them.
struct FlushGuard(Option<Arc<Shared>>);

impl FlushGuard {
    fn disarm(mut self) {
        self.0 = None;
    }
}

impl Drop for FlushGuard {
    fn drop(&mut self) {
        if let Some(shared) = self.0.take() {
            shared.flush_in_background();
        }
    }
}

/// The receiving end of one request's answer.
pub(crate) struct Response {
    /// How many bytes ever queued end with this request's (for [`Shared::send_upto`]).
    pub(crate) end: u64,
    rx: mpsc::Receiver<Batch>,
    batch: std::vec::IntoIter<Event>,
    shared: Arc<Shared>,
    done: bool,
}

impl Response {
    fn new(rx: mpsc::Receiver<Batch>, shared: Arc<Shared>, end: u64) -> Response {
        Response {
            end,
            rx,
            batch: Vec::new().into_iter(),
            shared,
            done: false,
        }
    }

    pub(crate) fn shared(&self) -> &Arc<Shared> {
        &self.shared
    }

    /// The next event of the answer; after its ReadyForQuery there is none.
    pub(crate) fn poll_event(&mut self, cx: &mut Context<'_>) -> Poll<Result<Event, Error>> {
        loop {
            if let Some(event) = self.batch.next() {
                if matches!(event, Event::ReadyForQuery(_)) {
                    self.done = true;
                }
                return Poll::Ready(Ok(event));
            }
            if self.done {
                return Poll::Ready(Err(Error::protocol("an answer read past its end")));
            }
            match self.rx.poll_recv(cx) {
                Poll::Ready(Some(batch)) => self.batch = batch.into_iter(),
                Poll::Ready(None) => {
                    self.done = true;
                    return Poll::Ready(Err(self.shared.closed_error()));
                }
                Poll::Pending => return Poll::Pending,
            }
        }
    }

    pub(crate) fn next(&mut self) -> impl Future<Output = Result<Event, Error>> + '_ {
        std::future::poll_fn(move |cx| self.poll_event(cx))
    }

    /// Reads the rest of the answer after the server's error `e` and gives the error.
    pub(crate) async fn after_error(&mut self, e: Box<DbError>) -> Error {
        while !self.done {
            if self.next().await.is_err() {
                break;
            }
        }
        Error::Db(e)
    }
}

/// One notification stream's queue, filled by the reader task, emptied by the stream.
struct ListenerQueue {
    queue: NotificationQueue,
    /// The connection's loss, given once everything before it was taken.
    end: Option<Error>,
    /// The loss was given: the stream has ended.
    ended: bool,
    /// The stream's task waiting for the next item.
    waker: Option<std::task::Waker>,
}

/// The reader's side of a notification stream.
#[derive(Clone)]
struct Listener(Arc<Mutex<ListenerQueue>>);

impl Listener {
    fn lock(&self) -> MutexGuard<'_, ListenerQueue> {
        self.0
            .lock()
            .unwrap_or_else(std::sync::PoisonError::into_inner)
    }

    /// Queues a notification or the connection's loss; `false` when the stream is gone
    /// (then the listener is dropped).
    fn send(&self, item: Result<Notification, Error>) -> bool {
        if Arc::strong_count(&self.0) < 2 {
            return false;
        }
        let mut q = self.lock();
        match item {
            Ok(n) => q.queue.push(n),
            Err(e) => {
                if q.end.is_none() && !q.ended {
                    q.end = Some(e);
                }
            }
        }
        if let Some(waker) = q.waker.take() {
            waker.wake();
        }
        true
    }
}

/// The notifications of `LISTEN`, from [`Client::notifications`](super::Client::notifications):
/// a stream of `Result<Notification, Error>`; the connection's loss is its last item.
///
/// Each stream keeps at most 10,000 notifications that it has not given yet (see
/// [`Client::set_notification_capacity`](super::Client::set_notification_capacity)): when
/// one arrives at a full stream, the oldest waiting is dropped and counted in
/// [`dropped`](Notifications::dropped), and a warning is logged, so that a stream nobody
/// reads does not grow without end, and none is lost without a trace.
pub struct Notifications {
    queue: Arc<Mutex<ListenerQueue>>,
}

impl std::fmt::Debug for Notifications {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("Notifications").finish_non_exhaustive()
    }
}

impl Notifications {
    fn lock(&self) -> MutexGuard<'_, ListenerQueue> {
        self.queue
            .lock()
            .unwrap_or_else(std::sync::PoisonError::into_inner)
    }

    /// The next notification, or the error that the connection was lost; `None` after that.
    pub async fn recv(&mut self) -> Option<Result<Notification, Error>> {
        std::future::poll_fn(|cx| self.poll_item(Some(cx))).await
    }

    /// The next notification that has already arrived, without waiting.
    pub fn try_recv(&mut self) -> Option<Result<Notification, Error>> {
        match self.poll_item(None) {
            Poll::Ready(item) => item,
            Poll::Pending => None,
        }
    }

    /// How many notifications this stream dropped so far because its queue was full; it
    /// only ever grows, so a reader compares it with what it saw last to learn that it
    /// missed some.
    pub fn dropped(&self) -> u64 {
        self.lock().queue.dropped()
    }

    /// The next item, if any: the notifications first, then the loss; with `cx`, the task
    /// is woken when one comes.
    fn poll_item(
        &mut self,
        cx: Option<&mut Context<'_>>,
    ) -> Poll<Option<Result<Notification, Error>>> {
        let mut q = self.lock();
        if let Some(n) = q.queue.pop() {
            return Poll::Ready(Some(Ok(n)));
        }
        if let Some(e) = q.end.take() {
            q.ended = true;
            return Poll::Ready(Some(Err(e)));
        }
        if q.ended {
            return Poll::Ready(None);
        }
        if let Some(cx) = cx {
            q.waker = Some(cx.waker().clone());
        }
        Poll::Pending
    }
}

impl futures_core::Stream for Notifications {
    type Item = Result<Notification, Error>;

    fn poll_next(mut self: Pin<&mut Self>, cx: &mut Context<'_>) -> Poll<Option<Self::Item>> {
        self.poll_item(Some(cx))
    }
}

/// The server's notices, from [`Client::notices`](super::Client::notices): a stream of
/// `Result<DbError, Error>`; the connection's loss is its last item.
pub struct Notices {
    rx: mpsc::UnboundedReceiver<Result<DbError, Error>>,
}

impl std::fmt::Debug for Notices {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("Notices").finish_non_exhaustive()
    }
}

impl Notices {
    /// The next notice, or the error that the connection was lost; `None` after that.
    pub async fn recv(&mut self) -> Option<Result<DbError, Error>> {
        self.rx.recv().await
    }

    /// The next notice that has already arrived, without waiting.
    pub fn try_recv(&mut self) -> Option<Result<DbError, Error>> {
        self.rx.try_recv().ok()
    }
}

impl futures_core::Stream for Notices {
    type Item = Result<DbError, Error>;

    fn poll_next(mut self: Pin<&mut Self>, cx: &mut Context<'_>) -> Poll<Option<Self::Item>> {
        self.rx.poll_recv(cx)
    }
}
