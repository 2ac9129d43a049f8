// SPDX-License-Identifier: LGPL-2.1-or-later
// event_push: appends one event to kavarid's queue database in a transaction of its own, then wakes kavarid
// through its pipe.  Every call opens the database and closes it again; nothing is kept between calls.
#include "common/event.hpp"

#include "common/handle.hpp"
#include "common/spawn.hpp"
#include "kavari.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

extern "C" {
const char EVENT_SQ3[] = "/var/kavarid/event.sq3";
}

namespace {

constexpr const char EVENT_FIFO[] = "/var/run/kavarid/event_fifo";
constexpr const char EVENT_POKE[] = "event_push";
// %Q is SQLite's quoting of a text value (apostrophes doubled, a null text as NULL).  The due time is
// formatted as a 64-bit value: the time in seconds no longer fits an int from 2038 on.
constexpr const char INSERT_EVENT[] = "INSERT INTO queue (ts,src,dst,val,pri) VALUES(%lld,%Q,%Q,%Q,%d)";
constexpr int BUSY_ATTEMPTS = 1002;
constexpr int BUSY_PAUSED_RETRIES = 99;

const char *text_or_null(const char *s) {
    return s ? s : "(null)";
}

void pause_ms(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// SQLite, loaded on the first use of the queue instead of with the library: most programs that link the
// library never push an event (kvutil, started by the device manager for every disk at boot, among them), and
// loading SQLite is a good part of their start-up.  Loaded once and kept for the life of the process.
struct Sqlite {
    decltype(&sqlite3_config) config;
    decltype(&sqlite3_open_v2) open_v2;
    decltype(&sqlite3_close) close;
    decltype(&sqlite3_busy_timeout) busy_timeout;
    decltype(&sqlite3_exec) exec;
    decltype(&sqlite3_vmprintf) vmprintf;
    decltype(&sqlite3_free) free;
    decltype(&sqlite3_get_autocommit) get_autocommit;
};

template <typename F>
bool resolve(void *lib, const char *name, F &f) noexcept {
    f = reinterpret_cast<F>(::dlsym(lib, name));
    return f != nullptr;
}

// The SQLite functions the queue uses; nullptr when the library cannot be loaded (logged).
const Sqlite *sqlite() noexcept {
    static const Sqlite *loaded = []() -> const Sqlite * {
        // The run-time name of SQLite 3's shared library.
        void *lib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
        static Sqlite s;
        if (!lib || !resolve(lib, "sqlite3_config", s.config) ||
            !resolve(lib, "sqlite3_open_v2", s.open_v2) || !resolve(lib, "sqlite3_close", s.close) ||
            !resolve(lib, "sqlite3_busy_timeout", s.busy_timeout) || !resolve(lib, "sqlite3_exec", s.exec) ||
            !resolve(lib, "sqlite3_vmprintf", s.vmprintf) || !resolve(lib, "sqlite3_free", s.free) ||
            !resolve(lib, "sqlite3_get_autocommit", s.get_autocommit)) {
            const char *why = ::dlerror();
            syslog(LOG_ERR, "cannot load SQLite: %s\n", why ? why : "a function is missing");
            return nullptr;
        }
        return &s;
    }();
    return loaded;
}

// Runs SQL until it is no longer refused as busy: a pause of n x 10 ms before the n-th retry for n = 1..99,
// none after, BUSY_ATTEMPTS attempts in all.  Each attempt itself waits out the busy timeout first.  Still
// SQLITE_BUSY when the attempts ran out.
int exec_while_busy(sqlite3 *db, const char *sql) {
    int rc = kv::event_db_exec(db, sql);
    for (int retry = 1; rc == SQLITE_BUSY && retry < BUSY_ATTEMPTS; ++retry) {
        if (retry <= BUSY_PAUSED_RETRIES)
            pause_ms(retry * 10L);
        rc = kv::event_db_exec(db, sql);
    }
    return rc;
}

// Closes syslog when event_push returns, on every path.
struct SyslogSession {
    SyslogSession() { openlog("event_push", LOG_PID, LOG_LOCAL1); }
    ~SyslogSession() { closelog(); }
    SyslogSession(const SyslogSession &) = delete;
    SyslogSession &operator=(const SyslogSession &) = delete;
};

// Pokes kavarid's pipe if it exists, without ever waiting for a reader: 0 when poked or when there is no
// pipe, KV_EVENT_PIPE_NOT_OPENED when it cannot be opened (no reader), KV_EVENT_PIPE_WRITE_FAILED when the
// write fails (also when the pipe is full).
int poke_daemon() {
    if (!exists(EVENT_FIFO, 'p'))
        return 0;
    kv::Fd fifo(::open(EVENT_FIFO, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC));
    if (!fifo)
        return KV_EVENT_PIPE_NOT_OPENED;
    // SIGPIPE held back: a reader that goes away between the open and the write costs an error result, not
    // the process.
    if (kv::write_quietly(fifo.get(), EVENT_POKE, sizeof EVENT_POKE - 1) !=
        static_cast<ssize_t>(sizeof EVENT_POKE - 1)) {
        syslog(LOG_ERR, "cannot write to fifo. errno=%d\n", errno);
        return KV_EVENT_PIPE_WRITE_FAILED;
    }
    return 0;
}

} // namespace

namespace kv {

void EventDbClose::operator()(sqlite3 *db) const noexcept {
    if (const Sqlite *sq = sqlite())
        sq->close(db);
}

EventDb event_db_open() noexcept {
    const Sqlite *sq = sqlite();
    if (!sq) {
        syslog(LOG_ERR, "Failed to open db. (sq3rc=%d)\n", SQLITE_CANTOPEN);
        return {};
    }
    // Serialized mode can only be chosen before SQLite is first initialised; later calls fail harmlessly.
    // Doing it once keeps the library's own threads from racing on SQLite's global configuration.
    static std::once_flag serialized;
    std::call_once(serialized, [sq] { sq->config(SQLITE_CONFIG_SERIALIZED); });

    sqlite3 *raw = nullptr;
    int rc = sq->open_v2(EVENT_SQ3, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    EventDb db(raw);
    if (rc != SQLITE_OK) {
        syslog(LOG_ERR, "Failed to open db. (sq3rc=%d)\n", rc);
        return {};
    }
    // The busy timeout only: the settings are made by event_db_begin, once the write lock is held.
    sq->busy_timeout(db.get(), 3000);
    return db;
}

int event_db_exec(sqlite3 *db, const char *sql) noexcept {
    const Sqlite *sq = sqlite();
    int rc = sq ? sq->exec(db, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
    // Busy and locked are the normal lot of a shared queue and pass silently.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
        syslog(LOG_ERR, "Error (sq3rc=%d) on sql=%s\n", rc, sql);
    return rc;
}

// Runs "BEGIN IMMEDIATE" until it is no longer busy; SQLITE_BUSY (logged) when the attempts ran out.
int begin_immediate(sqlite3 *db) noexcept {
    int rc = exec_while_busy(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_BUSY)
        syslog(LOG_ERR, "Retry over 1000 times for 'BEGIN'.\n");
    return rc;
}

// The connection's settings (journal in memory, no sync, temporary tables in memory) are made under the
// write lock.  The first statement that needs the schema reads it, and made before the write transaction,
// that read takes a read lock of its own: a lock that meets the daemon's commit, which then pauses for it
// (SQLite's busy wait sleeps a millisecond and more) while holding off every writer, this one included.
// Under the write lock the read meets nothing.  The journal mode and the temporary store are set inside
// the transaction, before its first change (nothing is journalled yet); SQLite takes the sync setting only
// outside a transaction, so that first transaction, which has changed nothing, is rolled back (a commit
// after the journal mode changed would wait for every reader, a rollback waits for nobody and keeps the
// settings), the sync setting is made with the schema already read (no lock at all), and the write
// transaction starts again, a few microseconds later.  Their results are ignored: each takes effect or leaves
// SQLite's default.
int event_db_begin(sqlite3 *db) noexcept {
    if (int rc = begin_immediate(db); rc != SQLITE_OK)
        return rc;
    event_db_exec(db, "PRAGMA journal_mode=MEMORY");
    event_db_exec(db, "PRAGMA temp_store=2");
    event_db_exec(db, "ROLLBACK");
    event_db_exec(db, "PRAGMA synchronous=OFF");
    return begin_immediate(db);
}

int event_db_commit(sqlite3 *db) noexcept {
    int rc = exec_while_busy(db, "COMMIT");
    if (rc == SQLITE_BUSY)
        syslog(LOG_ERR, "Retry over 1000 times for 'COMMIT'.\n");
    return rc;
}

int event_db_execf(sqlite3 *db, std::source_location where, const char *fmt, ...) noexcept {
    const Sqlite *sq = sqlite();
    if (!sq)
        return SQLITE_MISUSE;
    va_list ap;
    va_start(ap, fmt);
    char *sql = sq->vmprintf(fmt, ap);
    va_end(ap);
    int rc = sql ? event_db_exec(db, sql) : SQLITE_NOMEM;
    if (rc != SQLITE_OK) {
        const char *file = where.file_name();
        const char *slash = std::strrchr(file, '/');
        syslog(LOG_ERR, "%s:%d: SQL=%s ==> %d\n", slash ? slash + 1 : file, static_cast<int>(where.line()),
               sql ? sql : fmt, rc);
    }
    sq->free(sql);
    return rc;
}

int push_event(const char *src, const char *dst, const char *val, int pri, int delay) noexcept {
    SyslogSession log;
    EventDb db = event_db_open();
    if (!db) {
        syslog(LOG_ERR, "Cannot open database\n");
        return KV_EVENT_NO_DATABASE;
    }
    long long ts = static_cast<long long>(time(nullptr)) + delay;
    if (event_db_begin(db.get()) != SQLITE_OK) {
        syslog(LOG_ERR, "Cannot start transaction\n");
        return KV_EVENT_NO_TRANSACTION;
    }
    // A commit that never gets through loses the row just like a failed insert, and is reported the same way.
    if (event_db_execf(db.get(), std::source_location::current(), INSERT_EVENT, ts, src, dst, val, pri) !=
            SQLITE_OK ||
        event_db_commit(db.get()) != SQLITE_OK) {
        syslog(LOG_ERR, "%s %s %s %d %d: ec=%d\n", text_or_null(src), text_or_null(dst), text_or_null(val),
               pri, delay, KV_EVENT_INSERT_FAILED);
        // Some failures end the transaction by themselves; roll back only one that is still open.
        if (!sqlite()->get_autocommit(db.get()))
            event_db_exec(db.get(), "ROLLBACK");
        return KV_EVENT_INSERT_FAILED;
    }
    return poke_daemon();
}

} // namespace kv

extern "C" {

int event_push(const char *src, const char *dst, const char *val, int pri, int delay) {
    return kv::push_event(src, dst, val, pri, delay);
}

} // extern "C"
