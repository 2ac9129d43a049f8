// SPDX-License-Identifier: LGPL-2.1-or-later
// The event queue: one row per event in kavarid's SQLite database, then a poke on kavarid's pipe.  These are
// the steps event_push is made of; only event_db_open opens anything.
#pragma once

#include <memory>
#include <source_location>
#include <sqlite3.h>

namespace kv {

// Closes a database handle.  Every statement prepared on it must be finalised first.
struct EventDbClose {
    void operator()(sqlite3 *db) const noexcept;
};
using EventDb = std::unique_ptr<sqlite3, EventDbClose>;

// Opens the existing queue database EVENT_SQ3 read-write in serialized mode (never creates it) and has it
// wait up to 3 s for a busy database.  An empty handle, logged, when it cannot be opened.
EventDb event_db_open() noexcept;

// Runs one statement.  SQLITE_OK, SQLITE_BUSY and SQLITE_LOCKED come back silently; any other result is
// logged with the statement.  The result is SQLite's.
int event_db_exec(sqlite3 *db, const char *sql) noexcept;

// Starts the write transaction ("BEGIN IMMEDIATE"), retrying while the database is busy: a pause of n x 10 ms
// before the n-th retry for n = 1..99, none after, 1002 attempts in all; once started, switches the
// connection to an in-memory journal, no syncing and in-memory temporary tables.  SQLITE_OK once started,
// otherwise the last result.
int event_db_begin(sqlite3 *db) noexcept;

// Commits the open transaction, retrying while readers keep the database busy, on the same schedule as
// event_db_begin.  SQLITE_OK once committed; otherwise the transaction is still open.
int event_db_commit(sqlite3 *db) noexcept;

// Formats a statement with SQLite's own formatter (%Q quotes a text value) and runs it with event_db_exec.  A
// result other than SQLITE_OK is also logged with the statement and WHERE, the source line of the call.
// SQLite's result; SQLITE_NOMEM when the statement could not be formatted.
int event_db_execf(sqlite3 *db, std::source_location where, const char *fmt, ...) noexcept;

// The whole push, as event_push: 0, or one of the KV_EVENT_ failures.
int push_event(const char *src, const char *dst, const char *val, int pri, int delay) noexcept;

} // namespace kv
