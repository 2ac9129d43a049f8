// SPDX-License-Identifier: LGPL-2.1-or-later
// The event queue: rows stored exactly, failure results and their log lines, the wake-up pipe, waiting for a
// busy database, and many writers against one queue while a reader empties it.
#include "common/event.hpp"
#include "common/handle.hpp"
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kvtest::make_dirs;
using kvtest::path_exists;
using kvtest::remove_path;

namespace {

constexpr const char DB[] = "/var/kavarid/event.sq3";
// The pipe test makes its directory under /run and reaches it by this path, so /var/run has to
// lead to /run in the sandbox.
constexpr const char FIFO[] = "/var/run/kavarid/event_fifo";

// open hands out the lowest unused number, so the same result before and after a call shows that
// the call left no descriptor open at that number.
int lowest_free_fd() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

// A connection of the test's own, standing in for kavarid.  No busy timeout unless asked for.
struct Conn {
    sqlite3 *db = nullptr;
    // With 0 no busy handler is set, and a locked database gives SQLITE_BUSY at once instead of
    // after a wait.
    explicit Conn(int busy_ms = 0) {
        // SQLITE_OPEN_CREATE means that a Conn makes the file when it is missing, so a test that
        // expects no database must not open one before it has checked.
        int rc = sqlite3_open_v2(DB, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
        if (busy_ms)
            sqlite3_busy_timeout(db, busy_ms);
    }
    ~Conn() { sqlite3_close_v2(db); }
    // A copy would close the same handle a second time.
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    int exec(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

// What kavarid does before anyone pushes: the database and its queue table.
void create_queue() {
    make_dirs("/var/kavarid");
    // Closed again on return, so no lock or open handle of the set-up is left when the test
    // starts.
    Conn c;
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(c.exec("CREATE TABLE queue (id INTEGER PRIMARY KEY, ts INTEGER, src TEXT, dst TEXT, val TEXT, "
                     "pri INTEGER)"),
              SQLITE_OK);
}

struct Row {
    int64_t ts;
    // Optional, so that a NULL column can be told from an empty text.
    std::optional<std::string> src, dst, val;
    int64_t pri;
};

std::optional<std::string> text_column(sqlite3_stmt *s, int i) {
    // For NULL the text pointer below would be null, which a std::string cannot be built from.
    if (sqlite3_column_type(s, i) == SQLITE_NULL)
        return std::nullopt;
    const char *p = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
    // The length comes from SQLite and not from a terminator, and is asked for after the text so
    // that it counts the bytes of that form.
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

std::vector<Row> queue_rows() {
    std::vector<Row> rows;
    Conn c;
    sqlite3_stmt *s = nullptr;
    // id is the INTEGER PRIMARY KEY and grows with each insert into this queue, so ordering by it
    // gives the order of the pushes.
    EXPECT_EQ(sqlite3_prepare_v2(c.db, "SELECT ts,src,dst,val,pri FROM queue ORDER BY id", -1, &s, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(c.db);
    // A failed prepare leaves s null and EXPECT does not return, hence the test of s. Finalizing a
    // null statement does nothing.
    while (s && sqlite3_step(s) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(s, 0), text_column(s, 1), text_column(s, 2), text_column(s, 3),
                        sqlite3_column_int64(s, 4)});
    sqlite3_finalize(s);
    return rows;
}

// Every line event_push logged went out at LOG_ERR on LOG_LOCAL1 as "event_push" with this process's id.
void expect_event_push_identity() {
    // An empty log passes too, so callers check separately that the lines they want are there.
    for (const auto &l : kvtest::syslog_lines()) {
        EXPECT_EQ(l.ident, "event_push") << l.text;
        EXPECT_EQ(l.pid, getpid()) << l.text;
        EXPECT_EQ(l.facility, LOG_LOCAL1) << l.text;
        EXPECT_EQ(l.level, LOG_ERR) << l.text;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Rows

struct Event {
    const char *src, *dst;
    // Without a value, event_push is given a null pointer, and the column has to come back as
    // NULL.
    std::optional<std::string> val;
    int pri, delay;
};

TEST(EventQueue, StoresEveryValueExactly) {
    create_queue();
    const std::string big(70000, 'x');
    // Quotes, printf conversions, SQL parameter marks, empty texts, UTF-8 and a 70000 byte value:
    // each would come back changed if it were treated as part of the statement or cut to a fixed
    // size.
    const Event events[] = {
        {"kv-expand", "kavarid",
         "<xs:add-s resource-type=\"Volume\"><VolumeEvent EventName=\"NewVolume\" "
         "DevName=\"xpn1\"/></xs:add-s>",
         0, 0},
        {"shell", "kavarid",
         "<xs:add-s resource-type=\"Log\" resource-id=\"Log\"><Log severity=\"notice\" "
         "message-tag=\"LOGMSG_USB_UMOUNT_FAIL\" category=\"system\"><args "
         "usbtype=\"disk\"/></Log></xs:add-s>",
         0, 0},
        {"it's", "a;b", "x'); DROP TABLE queue; --", 0, 0},
        {"'", "''", "\"'\\;", 0, 0},
        {"%s%d%Q", "?1 :a @b", "%n%s%Q ?", 0, 0},
        {"", "", "", 0, 0},
        {"gr\xc3\xbc\xc3\x9f"
         "e",
         "\xe6\x97\xa5\xe6\x9c\xac", "\xe2\x9c\x93 \xf0\x9f\x98\x80", 0, 0},
        {"src", "dst", "two\nlines\tand a tab", 5, 60},
        {"src", "dst", "overdue", -1, -3600},
        {"src", "dst", "due after 2038", 0, INT_MAX}, // a due time beyond an int
        {"src", "dst", big, 0, 0},
        {nullptr, "kavarid", std::nullopt, 0, 0},
    };
    int fd_before = lowest_free_fd();
    // event_push reads the clock itself, somewhere between the two readings taken around it, so ts
    // can only be held to a range. The sums are made in 64 bits: at a clock of 1700000000 a delay
    // of INT_MAX is due at 3847483647, above what an int holds.
    std::vector<std::pair<int64_t, int64_t>> due; // earliest and latest possible ts of each push
    for (const Event &e : events) {
        int64_t before = time(nullptr);
        EXPECT_EQ(event_push(e.src, e.dst, e.val ? e.val->c_str() : nullptr, e.pri, e.delay), 0) << e.dst;
        int64_t after = time(nullptr);
        due.emplace_back(before + e.delay, after + e.delay);
    }
    EXPECT_EQ(lowest_free_fd(), fd_before);

    auto rows = queue_rows();
    // An ASSERT, because the loop uses the row number as an index into events and due.
    ASSERT_EQ(rows.size(), std::size(events));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Event &e = events[i];
        SCOPED_TRACE("event " + std::to_string(i));
        // A null source must be stored as NULL, while the event with "" must give an empty text.
        EXPECT_EQ(rows[i].src, e.src ? std::optional<std::string>(e.src) : std::nullopt);
        EXPECT_EQ(rows[i].dst, std::optional<std::string>(e.dst));
        EXPECT_EQ(rows[i].val, e.val);
        EXPECT_EQ(rows[i].pri, e.pri);
        EXPECT_GE(rows[i].ts, due[i].first);
        EXPECT_LE(rows[i].ts, due[i].second);
    }
    // The database was used in place: no journal file was left beside it, and nothing else was created.
    EXPECT_FALSE(path_exists(std::string(DB) + "-journal"));
    EXPECT_TRUE(kvtest::syslog_lines().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Failures

struct FailureCase {
    const char *what;
    std::function<void()> setup;
    int result;
    // Each search starts at the line where the last one matched, so several substrings may be
    // found in the same line but none in an earlier one.
    std::vector<std::string> logged; // substrings of lines, in order
};

// The result tells which step failed: -1 opening the database, -2 starting the transaction, -3 the
// insert. The cases are arranged so that later ones get further before they fail.
TEST(EventQueue, FailuresAreReportedAndLogged) {
    // SQLite does not look at the header when it opens a file, so these bytes pass the open and
    // are refused by the first statement with 26, SQLITE_NOTADB.
    const std::string not_a_db(4096, 'z');
    const FailureCase cases[] = {
        {"no directory", [] {}, -1, {"Failed to open db. (sq3rc=14)", "Cannot open database"}},
        {"no database file",
         [] { make_dirs("/var/kavarid"); },
         -1,
         {"Failed to open db. (sq3rc=14)", "Cannot open database"}},
        {"not a database",
         [&] { kvtest::write_file(DB, not_a_db); },
         -2,
         {"Error (sq3rc=26) on sql=BEGIN IMMEDIATE", "Cannot start transaction"}},
        {"no queue table",
         [] {
             // The other table makes this a valid database, so the open and the BEGIN succeed and
             // only the insert finds nothing to write to.
             make_dirs("/var/kavarid");
             Conn c;
             ASSERT_EQ(c.exec("CREATE TABLE other (x)"), SQLITE_OK);
         },
         -3,
         // The statement as it was run, its texts quoted by SQLite (the apostrophe doubled).
         {"Error (sq3rc=1) on sql=INSERT INTO queue (ts,src,dst,val,pri) VALUES(", ",'it''s','a;b','<x/>',0)",
          "event.cpp:", "SQL=INSERT INTO queue (ts,src,dst,val,pri) VALUES(",
          ",'it''s','a;b','<x/>',0) ==> 1", "it's a;b <x/> 0 7: ec=-3"}},
        {"read-only file system",
         [] {
             create_queue();
             // Two steps are needed because Linux ignores MS_RDONLY on the call that creates a
             // bind mount; the remount below applies it. The queue must exist before that, as
             // nothing can be created afterwards.
             ASSERT_EQ(mount("/var/kavarid", "/var/kavarid", nullptr, MS_BIND, nullptr), 0)
                 << strerror(errno);
             ASSERT_EQ(mount(nullptr, "/var/kavarid", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                 << strerror(errno);
         },
         -3,
         {"Error (sq3rc=8) on sql=INSERT INTO queue", "it's a;b <x/> 0 7: ec=-3"}},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before the removal, since nothing can be deleted through a read-only mount.
        // When nothing is mounted it fails, and that result is ignored on purpose.
        umount2("/var/kavarid", MNT_DETACH);
        remove_path("/var/kavarid");
        c.setup();
        // After the set-up, so that only lines from the push itself are examined.
        kvtest::syslog_clear();
        int fd_before = lowest_free_fd();

        // The same arguments in every case, as the expected log texts contain them: "it's a;b <x/>
        // 0 7" is source, destination, value, priority and delay.
        EXPECT_EQ(event_push("it's", "a;b", "<x/>", 0, 7), c.result);

        EXPECT_EQ(lowest_free_fd(), fd_before);
        auto lines = kvtest::syslog_lines();
        size_t next = 0;
        for (const auto &want : c.logged) {
            while (next < lines.size() && lines[next].text.find(want) == std::string::npos)
                ++next;
            EXPECT_LT(next, lines.size()) << "not logged (in this order): " << want;
        }
        expect_event_push_identity();
        if (c.result == -1) {
            EXPECT_FALSE(path_exists(DB)) << "event_push must never create the database";
        }
        if (std::string(c.what) == "not a database") {
            EXPECT_EQ(kvtest::read_file(DB), not_a_db);
        }
        if (std::string(c.what) == "read-only file system") {
            // Conn asks for write access, but SQLite falls back to reading when the file cannot be
            // written, so the rows can still be counted here.
            EXPECT_TRUE(queue_rows().empty());
        }
    }
    EXPECT_FALSE(path_exists("/var/kavarid/event.sq3-journal"));

    // event_push closes its log: the caller's next line no longer goes out as "event_push".
    kvtest::syslog_clear();
    syslog(LOG_INFO, "after the push");
    auto lines = kvtest::syslog_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].ident, "event_push");
}

// ---------------------------------------------------------------------------------------------------------------
// The wake-up pipe

enum class Pipe { absent, regular_file, with_reader, without_reader, full };

struct PipeCase {
    Pipe pipe;
    int result;
    const char *logged; // nullptr: nothing logged
};

// Fills the pipe through WRITER until not one more byte fits; returns how many bytes went in.
size_t fill_pipe(int writer) {
    // The writer must be non-blocking, or the write that finds the pipe full would wait for ever.
    size_t total = 0;
    char block[4096] = {};
    // Writes of up to 4096 bytes go into a pipe whole or not at all, so up to 4095 bytes can still
    // be free when the blocks stop fitting. The single bytes then use up that rest.
    for (size_t chunk : {sizeof block, size_t{1}}) {
        ssize_t n;
        while ((n = write(writer, block, chunk)) > 0)
            total += static_cast<size_t>(n);
        EXPECT_EQ(errno, EAGAIN);
    }
    return total;
}

// Without a reader a non-blocking open for writing fails, giving -5 with no log line. A full pipe
// opens but refuses the write with EAGAIN, the 11 in the log, giving -4. A missing pipe or an
// ordinary file in its place counts as success.
TEST(EventQueue, PokesThePipeWithoutWaitingForAReader) {
    const PipeCase cases[] = {
        {Pipe::absent, 0, nullptr},
        {Pipe::regular_file, 0, nullptr},
        {Pipe::with_reader, 0, nullptr},
        {Pipe::without_reader, -5, nullptr},
        {Pipe::full, -4, "cannot write to fifo. errno=11"},
    };
    // Made once for all cases, so the rows add up and must equal the number of pushes so far.
    create_queue();
    size_t pushed = 0;
    for (const PipeCase &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.pipe));
        remove_path("/run/kavarid");
        make_dirs("/run/kavarid");
        kv::Fd reader, writer;
        if (c.pipe == Pipe::regular_file)
            kvtest::write_file(FIFO, "not a pipe");
        if (c.pipe == Pipe::with_reader || c.pipe == Pipe::without_reader || c.pipe == Pipe::full) {
            ASSERT_EQ(mkfifo(FIFO, 0600), 0) << strerror(errno);
        }
        // The reading end goes first: it opens without a partner, whereas the non-blocking writer
        // below needs a reader to be there already.
        if (c.pipe == Pipe::with_reader || c.pipe == Pipe::full)
            reader = kv::Fd(open(FIFO, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        size_t filled = 0;
        if (c.pipe == Pipe::full) {
            writer = kv::Fd(open(FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            ASSERT_TRUE(writer);
            filled = fill_pipe(writer.get());
        }
        kvtest::syslog_clear();

        alarm(20); // a push that waits for a reader ends the test instead of hanging it
        EXPECT_EQ(event_push("shell", "kavarid", "poke", 0, 0), c.result);
        alarm(0);
        ++pushed;

        EXPECT_EQ(queue_rows().size(), pushed) << "the row is committed whatever happens with the pipe";
        if (c.logged) {
            EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, c.logged));
        } else {
            EXPECT_TRUE(kvtest::syslog_lines().empty());
        }
        expect_event_push_identity();
        if (c.pipe == Pipe::regular_file) {
            EXPECT_EQ(kvtest::read_file(FIFO), "not a pipe");
        }
        if (c.pipe == Pipe::with_reader || c.pipe == Pipe::full) {
            std::string got;
            char buf[8192];
            ssize_t n;
            // Ends in either case: with no writer left read returns 0, and while this test's own
            // writer is open an empty pipe gives -1 because the reader is non-blocking.
            while ((n = read(reader.get(), buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
            // 10 is the length of "event_push". In the full case only the filler may come out, so
            // not even part of the poke was written.
            EXPECT_EQ(got.size(), filled + (c.pipe == Pipe::with_reader ? 10 : 0));
            if (c.pipe == Pipe::with_reader) {
                EXPECT_EQ(got, "event_push");
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Waiting for a busy database

// Opens the queue as event_db_open does but without its busy timeout, so that only the retry loops wait.
kv::EventDb open_without_timeout() {
    sqlite3 *raw = nullptr;
    // Without SQLITE_OPEN_CREATE, so the queue must have been created first.
    EXPECT_EQ(sqlite3_open_v2(DB, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr), SQLITE_OK);
    return kv::EventDb(raw);
}

// Both halves hold a lock for 300 ms from a second connection and require that the call succeeds,
// and not before the lock is gone.
TEST(EventQueue, BeginAndCommitWaitForOtherConnections) {
    create_queue();
    using clock = std::chrono::steady_clock;
    const auto hold = std::chrono::milliseconds(300);

    // Another writer holds the write lock for a while: the transaction starts once it is released.
    {
        Conn other;
        // IMMEDIATE takes the write lock right away, where a plain BEGIN would take none until the
        // first statement.
        ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
        auto db = open_without_timeout();
        // Taken before the thread starts, so its sleep lies wholly inside the measured time and
        // the comparison with hold cannot fail through late scheduling.
        auto start = clock::now();
        std::thread release([&] {
            std::this_thread::sleep_for(hold);
            EXPECT_EQ(other.exec("COMMIT"), SQLITE_OK);
        });
        EXPECT_EQ(kv::event_db_begin(db.get()), SQLITE_OK);
        release.join();
        EXPECT_GE(clock::now() - start, hold);
        // Gives the write lock back and leaves the queue empty, so the single row expected at the
        // end is the one from the second half.
        EXPECT_EQ(kv::event_db_exec(db.get(), "ROLLBACK"), SQLITE_OK);
    }

    // A reader is in the middle of a read transaction: the commit goes through once it has finished.
    {
        Conn reader;
        ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
        // The SELECT is what takes the shared lock; it is kept until the COMMIT because of the
        // open transaction. Another connection may still begin and insert beside it, but its
        // commit needs the readers gone.
        ASSERT_EQ(reader.exec("SELECT count(*) FROM queue"), SQLITE_OK);
        auto db = open_without_timeout();
        ASSERT_EQ(kv::event_db_begin(db.get()), SQLITE_OK);
        ASSERT_EQ(kv::event_db_execf(db.get(), std::source_location::current(),
                                     "INSERT INTO queue (ts,src,dst,val,pri) VALUES(%d,%Q,%Q,%Q,%d)", 1,
                                     "src", "dst", "val", 0),
                  SQLITE_OK);
        auto start = clock::now();
        std::thread release([&] {
            std::this_thread::sleep_for(hold);
            EXPECT_EQ(reader.exec("COMMIT"), SQLITE_OK);
        });
        EXPECT_EQ(kv::event_db_commit(db.get()), SQLITE_OK);
        release.join();
        EXPECT_GE(clock::now() - start, hold);
    }
    auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].val, "val");
}

// The first result of a statement as text ("" when it has none).
std::string first_value(sqlite3 *db, const char *sql) {
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
    std::string v;
    if (s && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
        v = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return v;
}

// Opening takes no lock of the database, so it does not wait for the daemon's transaction; the write
// transaction then runs with the queue's settings: journal in memory (no journal file even with a change
// made), no syncing, temporary tables in memory.
TEST(EventQueue, OpeningTakesNoLockAndTheTransactionRunsWithTheSettings) {
    create_queue();
    using clock = std::chrono::steady_clock;
    const auto hold = std::chrono::milliseconds(300);
    Conn daemon;
    ASSERT_EQ(daemon.exec("BEGIN EXCLUSIVE"), SQLITE_OK);

    auto start = clock::now();
    kv::EventDb db = kv::event_db_open();
    ASSERT_TRUE(db);
    EXPECT_LT(clock::now() - start, hold) << "opening waited for the daemon's lock";

    std::thread release([&] {
        std::this_thread::sleep_for(hold);
        EXPECT_EQ(daemon.exec("COMMIT"), SQLITE_OK);
    });
    EXPECT_EQ(kv::event_db_begin(db.get()), SQLITE_OK);
    release.join();
    EXPECT_GE(clock::now() - start, hold);

    EXPECT_EQ(first_value(db.get(), "PRAGMA journal_mode"), "memory");
    EXPECT_EQ(first_value(db.get(), "PRAGMA synchronous"), "0");
    EXPECT_EQ(first_value(db.get(), "PRAGMA temp_store"), "2");
    ASSERT_EQ(kv::event_db_exec(db.get(), "INSERT INTO queue (ts,src,dst,val,pri) VALUES(1,'s','d','v',0)"),
              SQLITE_OK);
    EXPECT_FALSE(path_exists(std::string(DB) + "-journal"));
    EXPECT_EQ(kv::event_db_commit(db.get()), SQLITE_OK);
    ASSERT_EQ(queue_rows().size(), 1u);
    EXPECT_TRUE(kvtest::syslog_lines().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Many writers, one reader

constexpr int WRITERS = 8;
// Together 8 * 200 = 1600 events, all with different values, so that a lost one and a doubled one
// can both be named.
constexpr int PUSHES = 200;

// The value of the Nth event of writer W.
std::string writer_value(int w, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "w%d:%d", w, n);
    return buf;
}

// One writer process: PUSHES events "w<writer>:<n>"; exits with the first result other than 0, negated.
[[noreturn]] void writer_process(int writer) {
    for (int n = 0; n < PUSHES; ++n) {
        std::string val = writer_value(writer, n);
        int r = event_push("test", "kavarid", val.c_str(), 0, 0);
        if (r != 0)
            _exit(-r);
    }
    _exit(0);
}

// kavarid's side: takes every queued row and deletes it in one write transaction.  Alternates with plain
// read transactions that make the writers' commits wait for a reader.
void drain(Conn &c, std::map<std::string, int> &seen, int round) {
    // The results are ignored in odd rounds: nothing is taken from the queue, so a busy database
    // costs no more than the round.
    if (round % 2) {
        c.exec("BEGIN");
        c.exec("SELECT count(*) FROM queue");
        c.exec("COMMIT");
        return;
    }
    // The write lock must be held before the SELECT. The DELETE has no condition, so a row added
    // between the two would be removed without having been seen.
    if (c.exec("BEGIN IMMEDIATE") != SQLITE_OK)
        return;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(c.db, "SELECT val FROM queue", -1, &s, nullptr) == SQLITE_OK) {
        std::vector<std::string> got;
        while (sqlite3_step(s) == SQLITE_ROW)
            got.push_back(text_column(s, 0).value_or("(null)"));
        sqlite3_finalize(s);
        if (c.exec("DELETE FROM queue") == SQLITE_OK && c.exec("COMMIT") == SQLITE_OK) {
            // Counted only after the COMMIT. After a rollback the same rows are still queued and
            // would be counted again in a later round.
            for (const auto &v : got)
                ++seen[v];
            return;
        }
    }
    // Reached when the prepare, the DELETE or the COMMIT fails. A COMMIT refused as busy leaves
    // the transaction open, and it would block every writer until it is ended.
    c.exec("ROLLBACK");
}

TEST(EventQueue, ConcurrentWritersAllArriveExactlyOnce) {
    create_queue();
    std::vector<pid_t> writers;
    fflush(nullptr);
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            writer_process(w);
        writers.push_back(pid);
    }

    std::map<std::string, int> seen;
    Conn reader(3000);
    std::map<pid_t, int> status;
    for (int round = 0; status.size() < writers.size(); ++round) {
        drain(reader, seen, round);
        for (pid_t pid : writers) {
            int st;
            if (!status.count(pid) && waitpid(pid, &st, WNOHANG) == pid)
                status[pid] = st;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int round = 0; round < 2; ++round)
        drain(reader, seen, 0);

    for (auto [pid, st] : status) {
        EXPECT_TRUE(WIFEXITED(st)) << "writer " << pid << " status " << st;
        EXPECT_EQ(WEXITSTATUS(st), 0) << "writer " << pid << " got the result -" << WEXITSTATUS(st);
    }
    EXPECT_EQ(seen.size(), size_t{WRITERS * PUSHES});
    for (int w = 0; w < WRITERS; ++w)
        for (int n = 0; n < PUSHES; ++n) {
            std::string val = writer_value(w, n);
            auto it = seen.find(val);
            EXPECT_TRUE(it != seen.end() && it->second == 1)
                << val << " arrived " << (it == seen.end() ? 0 : it->second) << " times";
        }
    EXPECT_TRUE(queue_rows().empty());
}

} // namespace
