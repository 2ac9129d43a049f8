// SPDX-License-Identifier: LGPL-2.1-or-later
// Cost of the event queue under contention: 1, 8 and 32 processes push events into kavarid's queue database
// at once while a reader takes the rows out as the daemon does, first with event_push, then with a plain
// SQLite loop doing the same work for every event (open, busy timeout, BEGIN IMMEDIATE, INSERT, COMMIT,
// close) in the same run.  For each: events per second, the median and 99th percentile of a push, the ratio
// library/raw of the events per second, and a check that every event arrived exactly once.
//
// The queue lives in the test sandbox at its real path, made as the daemon makes it; the reader holds the
// daemon's end of the pipe open and every millisecond drains it, then takes every row there is in one
// transaction (select, delete) and remembers what it took.  The writers start together and push a share of
// the run's events each, each event with a text of its own.
//
// Usage: event_bench [rounds] [events]   (defaults: 5 rounds of 1600 events per writer count)
#include "bench.hpp"
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char fifo_path[] = "/var/run/kavarid/event_fifo";
constexpr const char taken_path[] = "/tmp/event_bench.taken";

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "event_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string event_text(int writer, int seq) {
    return "<BenchEvent Writer=\"" + std::to_string(writer) + "\" Seq=\"" + std::to_string(seq) +
           "\" Note='x'/>";
}

int exec(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// A statement run again while the database is busy; its last result.
int exec_until_free(sqlite3 *db, const char *sql) {
    int rc;
    while ((rc = exec(db, sql)) == SQLITE_BUSY) {
    }
    return rc;
}

// A fresh queue database, as the daemon creates it.
void make_queue() {
    for (const char *f : {EVENT_SQ3, "/var/kavarid/event.sq3-journal"})
        ::unlink(f);
    kvtest::make_dirs("/var/kavarid");
    sqlite3 *db = nullptr;
    if (sqlite3_open(EVENT_SQ3, &db) != SQLITE_OK ||
        exec(db, "CREATE TABLE queue (ts INTEGER, src TEXT, dst TEXT, val TEXT, pri INTEGER)") != SQLITE_OK)
        fail(std::string("cannot create the queue: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
}

// ---------------------------------------------------------------------------------------------------------------
// The reader: the daemon's side of the queue

volatile sig_atomic_t stop_reading = 0;

void on_stop(int) {
    stop_reading = 1;
}

// Takes every row of the queue in one transaction; appends their texts to TAKEN.  False when the database
// refused.
bool take_rows(sqlite3 *db, std::vector<std::string> &taken) {
    if (exec_until_free(db, "BEGIN IMMEDIATE") != SQLITE_OK)
        return false;
    sqlite3_stmt *st = nullptr;
    sqlite3_int64 last = 0;
    bool ok =
        sqlite3_prepare_v2(db, "SELECT rowid, val FROM queue ORDER BY rowid", -1, &st, nullptr) == SQLITE_OK;
    int rc;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        last = sqlite3_column_int64(st, 0);
        taken.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    if (ok && last > 0) {
        char *sql = sqlite3_mprintf("DELETE FROM queue WHERE rowid <= %lld", static_cast<long long>(last));
        ok = exec_until_free(db, sql) == SQLITE_OK;
        sqlite3_free(sql);
    }
    return exec_until_free(db, ok ? "COMMIT" : "ROLLBACK") == SQLITE_OK && ok;
}

[[noreturn]] void reader(int ready_fd) {
    std::signal(SIGTERM, on_stop);
    int fifo = ::open(fifo_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    sqlite3 *db = nullptr;
    if (fifo < 0 || sqlite3_open_v2(EVENT_SQ3, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        _exit(2);
    sqlite3_busy_timeout(db, 3000);
    (void)!::write(ready_fd, "r", 1);
    ::close(ready_fd);
    std::vector<std::string> taken;
    char buf[4096];
    for (bool last = false; !last;) {
        last = stop_reading; // one more pass after the writers are done
        while (::read(fifo, buf, sizeof buf) > 0) {
        }
        if (!take_rows(db, taken))
            _exit(3);
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    sqlite3_close(db);
    ::close(fifo);
    FILE *out = std::fopen(taken_path, "w");
    if (!out)
        _exit(4);
    for (const std::string &t : taken)
        std::fprintf(out, "%s\n", t.c_str());
    _exit(std::fclose(out) == 0 ? 0 : 4);
}

// ---------------------------------------------------------------------------------------------------------------
// The writers

// The raw loop's work for one event: what event_push does, without its settings, its log or the pipe.
int raw_push(const char *src, const char *dst, const char *val, int pri, int delay) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(EVENT_SQ3, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 3000);
    int result = 0;
    if (exec_until_free(db, "BEGIN IMMEDIATE") != SQLITE_OK) {
        result = -2;
    } else {
        char *sql = sqlite3_mprintf("INSERT INTO queue (ts,src,dst,val,pri) VALUES(%lld,%Q,%Q,%Q,%d)",
                                    static_cast<long long>(time(nullptr)) + delay, src, dst, val, pri);
        if (exec(db, sql) != SQLITE_OK || exec_until_free(db, "COMMIT") != SQLITE_OK) {
            exec(db, "ROLLBACK");
            result = -3;
        }
        sqlite3_free(sql);
    }
    sqlite3_close(db);
    return result;
}

using Push = int (*)(const char *, const char *, const char *, int, int);

std::string latencies_path(int writer) {
    return "/tmp/event_bench.w" + std::to_string(writer);
}

// Waits for the start, pushes EVENTS events and writes the microseconds of each push to its file.
[[noreturn]] void writer(int id, int events, Push push, int start_fd) {
    char go;
    if (::read(start_fd, &go, 1) < 0)
        _exit(2);
    ::close(start_fd);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(events));
    for (int seq = 0; seq < events; ++seq) {
        std::string val = event_text(id, seq);
        auto t0 = bench::Clock::now();
        int rc = push("bench", "kavarid", val.c_str(), 0, 0);
        us.push_back(bench::us_since(t0));
        if (rc != 0) {
            std::fprintf(stderr, "event_bench: writer %d event %d: result %d\n", id, seq, rc);
            _exit(3);
        }
    }
    FILE *out = std::fopen(latencies_path(id).c_str(), "w");
    if (!out)
        _exit(4);
    for (double v : us)
        std::fprintf(out, "%.3f\n", v);
    _exit(std::fclose(out) == 0 ? 0 : 4);
}

struct Run {
    double events_per_s = 0;
    std::vector<double> latencies;
};

int wait_status(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> lines;
    std::string text = kvtest::read_file(path), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// One run: a fresh queue, the reader, WRITERS writers pushing EVENTS events between them with PUSH.  Fails
// the benchmark unless every event arrived exactly once.
Run run(int writers, int events, Push push, const char *what) {
    make_queue();
    int ready[2], start[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe(start) != 0)
        fail("pipe");
    pid_t reader_pid = ::fork();
    if (reader_pid == 0) {
        ::close(ready[0]);
        ::close(start[0]);
        ::close(start[1]);
        reader(ready[1]);
    }
    ::close(ready[1]);
    char r;
    if (::read(ready[0], &r, 1) != 1)
        fail("the reader did not start");
    ::close(ready[0]);

    std::vector<pid_t> pids;
    std::vector<int> share;
    for (int w = 0; w < writers; ++w) {
        share.push_back(events / writers + (w < events % writers));
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            writer(w, share.back(), push, start[0]);
        }
        pids.push_back(pid);
    }
    ::close(start[0]);
    auto t0 = bench::Clock::now();
    ::close(start[1]); // every writer's read returns: go
    for (pid_t pid : pids)
        if (int st = wait_status(pid); st != 0)
            fail(std::string(what) + ": a writer failed with status " + std::to_string(st));
    double seconds = bench::us_since(t0) / 1e6;
    ::kill(reader_pid, SIGTERM);
    if (int st = wait_status(reader_pid); st != 0)
        fail(std::string(what) + ": the reader failed with status " + std::to_string(st));

    // Exactly once: every text taken by the reader once, nothing left in the queue, nothing else.
    std::map<std::string, int> seen;
    for (const std::string &t : lines_of(taken_path))
        ++seen[t];
    sqlite3 *db = nullptr;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_open_v2(EVENT_SQ3, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT val FROM queue", -1, &st, nullptr) != SQLITE_OK)
        fail("cannot read the queue back");
    while (sqlite3_step(st) == SQLITE_ROW)
        ++seen[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))];
    sqlite3_finalize(st);
    sqlite3_close(db);
    int missing = 0, repeated = 0;
    for (int w = 0; w < writers; ++w)
        for (int seq = 0; seq < share[static_cast<size_t>(w)]; ++seq) {
            auto it = seen.find(event_text(w, seq));
            if (it == seen.end()) {
                ++missing;
                continue;
            }
            repeated += it->second > 1;
            seen.erase(it);
        }
    if (missing || repeated || !seen.empty())
        fail(std::string(what) + ": " + std::to_string(missing) + " events lost, " +
             std::to_string(repeated) + " arrived more than once, " + std::to_string(seen.size()) +
             " unknown rows");

    Run result;
    result.events_per_s = events / seconds;
    for (int w = 0; w < writers; ++w) {
        for (const std::string &l : lines_of(latencies_path(w)))
            result.latencies.push_back(std::atof(l.c_str()));
        ::unlink(latencies_path(w).c_str());
    }
    if (result.latencies.size() != static_cast<size_t>(events))
        fail(std::string(what) + ": latencies missing");
    return result;
}

struct Side {
    std::vector<double> rates, latencies;
};

void show(const char *what, const Side &s) {
    std::printf("  %-22s %9.0f events/s (min %.0f, max %.0f)   p50 %8.1f us   p99 %8.1f us\n", what,
                bench::median(s.rates), bench::min(s.rates), bench::max(s.rates),
                bench::quantile(s.latencies, 0.5), bench::quantile(s.latencies, 0.99));
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    int events = argc > 2 ? std::atoi(argv[2]) : 1600;
    if (rounds <= 0)
        rounds = 5;
    if (events < 32)
        events = 1600;
    kvtest::enter_sandbox();
    kvtest::make_dirs("/var/run/kavarid");
    if (::mkfifo(fifo_path, 0600) != 0)
        fail(std::string("mkfifo: ") + std::strerror(errno));

    std::printf("event queue in the sandbox (%s); %d rounds of %d events per writer count, "
                "a reader taking rows every millisecond\n",
                EVENT_SQ3, rounds, events);
    for (int writers : {1, 8, 32}) {
        Side lib, raw;
        for (int r = 0; r < rounds; ++r) {
            // Alternating order, so that neither side alone meets a busy moment of the machine.
            for (int k = 0; k < 2; ++k) {
                bool library = (r + k) % 2 == 0;
                Run one = library ? run(writers, events, event_push, "event_push")
                                  : run(writers, events, raw_push, "raw SQLite loop");
                Side &s = library ? lib : raw;
                s.rates.push_back(one.events_per_s);
                s.latencies.insert(s.latencies.end(), one.latencies.begin(), one.latencies.end());
            }
        }
        std::printf("\n%d writer%s, every event arrived exactly once\n", writers, writers == 1 ? "" : "s");
        show("event_push", lib);
        show("raw SQLite loop", raw);
        std::string figure = "event_push, " + std::to_string(writers) + " writer" + (writers == 1 ? "" : "s");
        bench::ratio(figure.c_str(), "raw SQLite loop", bench::median(lib.rates) / bench::median(raw.rates),
                     writers == 32 ? ">= 1.5" : ">= 1.0");
        // The push times beside the ratio, each against the raw loop's of the same run.
        for (double q : {0.5, 0.99}) {
            char what[96], anchor[64];
            std::snprintf(what, sizeof what, "  push time p%.0f (us), %d writer%s", q * 100, writers,
                          writers == 1 ? "" : "s");
            std::snprintf(anchor, sizeof anchor, "(not a ratio; raw loop %.0f us)",
                          bench::quantile(raw.latencies, q));
            bench::ratio(what, anchor, bench::quantile(lib.latencies, q), "-");
        }
    }
    return 0;
}
