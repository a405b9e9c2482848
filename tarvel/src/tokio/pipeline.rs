//! Explicit pipelines, as the blocking client's: several statements queued in one critical
//! section and sent in one write, their answers read in order. The pipeline is made from
//! `&self`, so other tasks' requests go on around it (before it or after it, never inside).

use std::sync::Arc;

use tarvel_types::{ToSql, Type};

use super::conn::Queue;
use super::query::{resolve_types, statement_for, unexpected};
use super::Client;
use crate::error::Error;
use crate::proto::{DataRow, Event, FieldDescription};
use crate::row::{Column, Row};
use crate::statement::{Source, Statement, ToStatement};

/// What one pipelined statement gave.
#[derive(Debug)]
pub struct PipelineResult {
    rows: Vec<Row>,
    rows_affected: u64,
}

impl PipelineResult {
    /// The rows the statement returned.
    pub fn rows(&self) -> &[Row] {
        &self.rows
    }

    /// Takes the rows.
    pub fn into_rows(self) -> Vec<Row> {
        self.rows
    }

    /// The number of rows the statement affected (or returned).
    pub fn rows_affected(&self) -> u64 {
        self.rows_affected
    }
}

enum Item<'p> {
    Statement {
        statement: Statement,
        /// The SQL text the statement was cached under, if it was.
        cached: Option<String>,
        params: Vec<&'p (dyn ToSql + Sync)>,
    },
    Sync,
}

/// Statements queued to be sent together; see [`Client::pipeline`]. The server's rules for
/// errors are the blocking [`Pipeline`](crate::blocking::Pipeline)'s: a failing statement
/// fails, the statements after it up to the next [`sync`](Pipeline::sync) are skipped
/// ([`Error::Skipped`]) and, without BEGIN, those before it in the same group are rolled
/// back; statements after the Sync run as usual.
pub struct Pipeline<'c, 'p> {
    client: &'c Client,
    items: Vec<Item<'p>>,
}

impl Client {
    /// Starts a pipeline: statements (with parameters) queued, then sent in one write by
    /// [`Pipeline::run`], which reads the answers in order.
    ///
    /// ```no_run
    /// # async fn run(client: &tarvel::tokio::Client) -> Result<(), tarvel::Error> {
    /// let ids: Vec<i32> = (0..100).collect();
    /// let mut pipeline = client.pipeline();
    /// for id in &ids {
    ///     pipeline.push("INSERT INTO t VALUES ($1)", &[id]).await?;
    /// }
    /// pipeline.push("SELECT count(*) FROM t", &[]).await?;
    /// let results = pipeline.run().await?;
    /// let count: i64 = results[100].as_ref().unwrap().rows()[0].get(0)?;
    /// # Ok(())
    /// # }
    /// ```
    pub fn pipeline<'p>(&self) -> Pipeline<'_, 'p> {
        Pipeline {
            client: self,
            items: Vec::new(),
        }
    }
}

struct Answer {
    fields: Option<Vec<FieldDescription>>,
    rows: Vec<DataRow>,
    tag: Option<String>,
}

impl<'p> Pipeline<'_, 'p> {
    /// Queues a statement (SQL text, prepared and cached on first use, or a [`Statement`])
    /// with its parameters; the number of parameters is checked now, the values when the
    /// pipeline runs.
    pub async fn push<S>(
        &mut self,
        statement: &S,
        params: &[&'p (dyn ToSql + Sync)],
    ) -> Result<(), Error>
    where
        S: ?Sized + ToStatement + Sync,
    {
        let source = statement.as_source();
        let (statement, cached) = statement_for(&self.client.shared, &source).await?;
        if params.len() != statement.params().len() {
            return Err(Error::ParamCount {
                expected: statement.params().len(),
                actual: params.len(),
            });
        }
        let cached = match (cached, source) {
            (true, Source::Sql(sql)) => Some(sql.to_string()),
            _ => None,
        };
        self.items.push(Item::Statement {
            statement,
            cached,
            params: params.to_vec(),
        });
        Ok(())
    }

    /// Ends a group: an error in a statement before it skips no statement after it.
    pub fn sync(&mut self) {
        if !matches!(self.items.last(), None | Some(Item::Sync)) {
            self.items.push(Item::Sync);
        }
    }

    /// The number of statements queued.
    pub fn len(&self) -> usize {
        self.items
            .iter()
            .filter(|i| matches!(i, Item::Statement { .. }))
            .count()
    }

    /// Whether no statement is queued.
    pub fn is_empty(&self) -> bool {
        self.len() == 0
    }

    /// Sends every statement in one write (a Sync at the end) and reads the answers: one
    /// result per statement, in order. The outer error is for the pipeline as a whole (a
    /// refused parameter, which sends nothing; a lost connection).
    pub async fn run(mut self) -> Result<Vec<Result<PipelineResult, Error>>, Error> {
        self.sync();
        let shared = self.client.shared.clone();
        let items = &self.items;
        let mut responses = shared
            .enqueue_groups(
                Queue {
                    unbounded: true,
                    ..Queue::default()
                },
                |state| {
                    let mut groups = 0;
                    let mut n = 0;
                    for item in items {
                        match item {
                            Item::Sync => {
                                state.conn.sync()?;
                                groups += 1;
                            }
                            Item::Statement {
                                statement, params, ..
                            } => {
                                let unnamed = statement.name().is_empty();
                                if unnamed {
                                    let oids: Vec<u32> =
                                        statement.params().iter().map(Type::oid).collect();
                                    state.conn.parse("", statement.sql(), &oids)?;
                                }
                                let values: Vec<&dyn ToSql> =
                                    params.iter().map(|&p| p as &dyn ToSql).collect();
                                state
                                    .conn
                                    .bind("", statement.name(), &values, statement.params())
                                    .map_err(|e| in_pipeline(e, n))?;
                                if unnamed {
                                    state.conn.describe_portal("")?;
                                }
                                state.conn.execute("", 0)?;
                                n += 1;
                            }
                        }
                    }
                    Ok(groups)
                },
            )
            .await?
            .into_iter();
        let end = responses.as_slice().last().map_or(0, |r| r.end);
        shared.send_upto(end).await?;

        let mut answers: Vec<Result<Answer, Error>> = Vec::new();
        let mut response = responses.next().expect("one answer per group");
        let mut failed = false;
        for item in items {
            let Item::Statement { cached, .. } = item else {
                // The group's ReadyForQuery (past an error, the skipped statements' answers
                // never come).
                loop {
                    match response.next().await? {
                        Event::ReadyForQuery(_) => break,
                        Event::CloseComplete => {}
                        other => return Err(unexpected(&shared, other)),
                    }
                }
                if let Some(next) = responses.next() {
                    response = next;
                }
                failed = false;
                continue;
            };
            if failed {
                answers.push(Err(Error::Skipped));
                continue;
            }
            let mut answer = Answer {
                fields: None,
                rows: Vec::new(),
                tag: None,
            };
            loop {
                match response.next().await? {
                    Event::ParseComplete
                    | Event::BindComplete
                    | Event::CloseComplete
                    | Event::NoData => {}
                    Event::RowDescription(fields) => answer.fields = Some(fields),
                    Event::DataRow(row) => answer.rows.push(row),
                    Event::CommandComplete(tag) => {
                        answer.tag = Some(tag);
                        answers.push(Ok(answer));
                        break;
                    }
                    Event::EmptyQuery => {
                        answers.push(Ok(answer));
                        break;
                    }
                    Event::Error(e) => {
                        if super::query::is_plan_change(&e) {
                            if let Some(sql) = cached {
                                shared.lock().statements.remove(sql);
                            }
                        }
                        answers.push(Err(Error::Db(e)));
                        failed = true;
                        break;
                    }
                    other => return Err(unexpected(&shared, other)),
                }
            }
        }

        // Columns: the statement's, or those the server described afresh (unnamed
        // statements), with any type met for the first time described now.
        let fresh: Vec<u32> = answers
            .iter()
            .filter_map(|a| a.as_ref().ok()?.fields.as_ref())
            .flatten()
            .map(|f| f.type_oid)
            .collect();
        resolve_types(&shared, fresh).await?;
        let statements = items.iter().filter_map(|i| match i {
            Item::Statement { statement, .. } => Some(statement),
            Item::Sync => None,
        });
        let mut results = Vec::with_capacity(answers.len());
        for (answer, statement) in answers.into_iter().zip(statements) {
            results.push(answer.and_then(|a| {
                let columns: Arc<[Column]> = match &a.fields {
                    Some(fields) => super::query::columns(&shared.lock().types, fields)?,
                    None => statement.columns_arc().clone(),
                };
                let rows = a
                    .rows
                    .into_iter()
                    .map(|data| Row::new(columns.clone(), data))
                    .collect::<Result<Vec<_>, _>>()?;
                Ok(PipelineResult {
                    rows,
                    rows_affected: a.tag.as_deref().map_or(0, super::query::rows_affected),
                })
            }));
        }
        Ok(results)
    }
}

/// A refused parameter, with the statement's place in the pipeline.
fn in_pipeline(e: Error, item: usize) -> Error {
    match e {
        Error::Param(mut p) => {
            p.statement = Some(item);
            Error::Param(p)
        }
        other => other,
    }
}
