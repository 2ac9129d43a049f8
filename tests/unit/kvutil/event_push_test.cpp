// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil event_push SRC DST VAL PRI DELAY, run as generated scripts run it: exit statuses, the error line,
// and the row it leaves in the queue.
#include "common/handle.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using kvtest::make_dirs;

namespace {

// Runs the kvutil program as a separate process, once per row of a case table, and checks its exit
// status, its printed text and what it left in the SQLite queue. A case first puts the files under
// /var/kavarid and /run/kavarid into a chosen state, then passes its arguments through shell
// quoting to the program, then reads the queue back over a fresh connection. The cases share these
// fixed paths, so the state must be wiped before each one. A second test checks the log lines of a
// failing run.
constexpr const char DB[] = "/var/kavarid/event.sq3";
constexpr const char FIFO[] = "/var/run/kavarid/event_fifo";

// Inside single quotes the shell changes nothing, so only the quote itself needs work: it ends the
// string, adds an escaped quote and starts a new string. The text it's becomes 'it'\''s'. An empty
// argument becomes '' and still counts as an argument.
std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

int exec_sql(const char *sql) {
    sqlite3 *db = nullptr;
    // SQLite creates a missing file here but not a missing directory, so callers make /var/kavarid
    // first.
    int rc = sqlite3_open_v2(DB, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    // Closing also after a failed open matters, because sqlite3_open_v2 usually hands back a
    // handle even then; closing a null handle does nothing.
    sqlite3_close(db);
    return rc;
}

// Returns void because ASSERT_EQ needs that; a failed assertion is recorded and leaves this
// helper, not the test that called it.
void create_queue() {
    make_dirs("/var/kavarid");
    ASSERT_EQ(exec_sql("CREATE TABLE queue (ts INTEGER, src TEXT, dst TEXT, val TEXT, pri INTEGER)"),
              SQLITE_OK);
}

struct Row {
    int64_t ts;
    std::string src, dst, val;
    int64_t pri;
};

// An open or prepare that fails gives an empty list rather than an error, so a missing file, a
// file that is no database and a missing table all read as "nothing queued". The read-only open
// also keeps this check from creating the database itself.
std::vector<Row> queue_rows() {
    std::vector<Row> rows;
    sqlite3 *db = nullptr;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_open_v2(DB, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT ts,src,dst,val,pri FROM queue ORDER BY rowid", -1, &s, nullptr) ==
            SQLITE_OK) {
        auto text = [&](int i) {
            return std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, i)));
        };
        while (sqlite3_step(s) == SQLITE_ROW)
            rows.push_back(
                {sqlite3_column_int64(s, 0), text(1), text(2), text(3), sqlite3_column_int64(s, 4)});
    }
    // The statement has to go before the connection, since sqlite3_close refuses while one is
    // still open. Finalizing null, after a failed prepare, is harmless.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

int run_kvutil(const std::vector<std::string> &args, std::string *out) {
    std::string cmd = shell_quote(kvtest::kvutil_program) + " event_push";
    for (const auto &a : args)
        cmd.append(" ").append(shell_quote(a));
    return kvtest::run_shell(cmd, out);
}

// With queue there is a table but no pipe at all, and good arguments are still expected to give
// status 0. That differs from pipe_without_reader, where the pipe exists and the expected status
// is 5.
enum class Setup { queue, nothing, not_a_database, no_table, pipe_without_reader, pipe_full };

// A case with queued set must have five arguments with numeric PRI and DELAY, because args[3] and
// args[4] are converted to check the row. The flag is independent of status: 4 and 5 report a pipe
// problem after the row was stored.
struct Case {
    const char *what;
    Setup setup;
    std::vector<std::string> args;
    int status;
    std::string output; // stdout and stderr together
    bool queued;        // a row with these arguments is in the queue afterwards
};

// Holds a single quote, a command substitution, backticks, a backslash and double quotes, so a
// lapse in shell or SQL quoting would change the stored text or break the command.
const std::string VAL =
    "<xs:add-s resource-type=\"Log\"><args usbtype=\"it's; $(reboot) `x` \\\"\"/></xs:add-s>";

TEST(KvutilEventPush, ExitStatusErrorLineAndRow) {
    const Case cases[] = {
        {"queued", Setup::queue, {"shell", "kavarid", VAL, "0", "0"}, 0, "", true},
        {"priority and delay", Setup::queue, {"shell", "kavarid", VAL, "7", "60"}, 0, "", true},
        {"negative delay", Setup::queue, {"shell", "kavarid", VAL, "-1", "-30"}, 0, "", true},
        {"no database",
         Setup::nothing,
         {"shell", "kavarid", VAL, "0", "0"},
         1,
         "kvutil: event_push: cannot open the event database /var/kavarid/event.sq3\n",
         false},
        {"not a database",
         Setup::not_a_database,
         {"shell", "kavarid", VAL, "0", "0"},
         2,
         "kvutil: event_push: cannot start a transaction on the event database\n",
         false},
        {"no queue table",
         Setup::no_table,
         {"shell", "kavarid", VAL, "0", "0"},
         3,
         "kvutil: event_push: cannot insert the event into the queue\n",
         false},
        {"pipe full",
         Setup::pipe_full,
         {"shell", "kavarid", VAL, "0", "0"},
         4,
         "kvutil: event_push: event queued, but writing to kavarid's pipe failed\n",
         true},
        {"pipe without reader",
         Setup::pipe_without_reader,
         {"shell", "kavarid", VAL, "0", "0"},
         5,
         "kvutil: event_push: event queued, but kavarid's pipe could not be opened (no reader)\n",
         true},
        {"too few arguments",
         Setup::queue,
         {"shell", "kavarid", VAL, "0"},
         2,
         "kvutil: event_push takes SRC DST VAL PRI DELAY (see kvutil event_push --help)\n",
         false},
        {"too many arguments",
         Setup::queue,
         {"shell", "kavarid", VAL, "0", "0", "0"},
         2,
         "kvutil: event_push takes SRC DST VAL PRI DELAY (see kvutil event_push --help)\n",
         false},
        {"priority not a number",
         Setup::queue,
         {"shell", "kavarid", VAL, "high", "0"},
         2,
         "kvutil: event_push: PRI is not a decimal integer: 'high'\n",
         false},
        {"delay with a fraction",
         Setup::queue,
         {"shell", "kavarid", VAL, "0", "1.5"},
         2,
         "kvutil: event_push: DELAY is not a decimal integer: '1.5'\n",
         false},
        {"delay out of range",
         Setup::queue,
         {"shell", "kavarid", VAL, "0", "2147483648"},
         2,
         "kvutil: event_push: DELAY is not a decimal integer: '2147483648'\n",
         false},
        {"empty delay",
         Setup::queue,
         {"shell", "kavarid", VAL, "0", ""},
         2,
         "kvutil: event_push: DELAY is not a decimal integer: ''\n",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::remove_path("/var/kavarid");
        kvtest::remove_path("/run/kavarid");
        kv::Fd reader, writer;
        switch (c.setup) {
        case Setup::queue:
            create_queue();
            break;
        case Setup::nothing:
            break;
        case Setup::not_a_database:
            kvtest::write_file(DB, std::string(4096, 'z'));
            break;
        case Setup::no_table:
            make_dirs("/var/kavarid");
            ASSERT_EQ(exec_sql("CREATE TABLE other (x)"), SQLITE_OK);
            break;
        case Setup::pipe_without_reader:
        case Setup::pipe_full:
            create_queue();
            make_dirs("/run/kavarid");
            ASSERT_EQ(mkfifo(FIFO, 0600), 0);
            if (c.setup == Setup::pipe_full) {
                reader = kv::Fd(open(FIFO, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                writer = kv::Fd(open(FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                ASSERT_TRUE(reader && writer);
                char block[4096] = {};
                for (size_t chunk : {sizeof block, size_t{1}})
                    while (write(writer.get(), block, chunk) > 0) {
                    }
            }
            break;
        }
        kvtest::syslog_clear();

        std::string out;
        int64_t before = time(nullptr);
        int status = run_kvutil(c.args, &out);
        int64_t after = time(nullptr);

        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.output);
        auto rows = queue_rows();
        if (!c.queued) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        int64_t delay = std::stoll(c.args[4]);
        EXPECT_EQ(rows[0].src, c.args[0]);
        EXPECT_EQ(rows[0].dst, c.args[1]);
        EXPECT_EQ(rows[0].val, c.args[2]);
        EXPECT_EQ(rows[0].pri, std::stoll(c.args[3]));
        EXPECT_GE(rows[0].ts, before + delay);
        EXPECT_LE(rows[0].ts, after + delay);
    }
}

// The library's log lines come from the kvutil process under the ident "event_push".
TEST(KvutilEventPush, LogsUnderItsOwnIdent) {
    std::string out;
    // Sets up no database and counts on none being there, so the run fails at the open with status
    // 1 and has something to log.
    EXPECT_EQ(run_kvutil({"shell", "kavarid", VAL, "0", "0"}, &out), 1);
    auto lines = kvtest::syslog_lines();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(lines.empty());
    for (const auto &l : lines) {
        EXPECT_EQ(l.ident, "event_push") << l.text;
        EXPECT_EQ(l.facility, LOG_LOCAL1) << l.text;
        EXPECT_EQ(l.level, LOG_ERR) << l.text;
        EXPECT_GT(l.pid, 0);
        // A pid other than the test's own shows that the line came from another process.
        EXPECT_NE(l.pid, getpid());
    }
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "Cannot open database"));
}

// kvutil loads SQLite only when it pushes an event; a machine without it gets the open failure, not a crash
// or a program that cannot start.
TEST(KvutilEventPush, WithoutSqliteTheQueueCannotBeOpened) {
    create_queue();
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&sqlite3_open_v2), &where), 0);
    ASSERT_NE(where.dli_fname, nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(where.dli_fname, real), nullptr) << where.dli_fname;
    kvtest::remove_path(where.dli_fname);
    kvtest::remove_path(real);
    ASSERT_FALSE(kvtest::path_exists(real));

    std::string out;
    EXPECT_EQ(run_kvutil({"shell", "kavarid", VAL, "0", "0"}, &out), 1);
    EXPECT_EQ(out, "kvutil: event_push: cannot open the event database /var/kavarid/event.sq3\n");
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "cannot load SQLite: "));
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "Failed to open db. (sq3rc=14)"));
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "Cannot open database"));
    // kvutil's other commands never needed it.
    EXPECT_EQ(kvtest::run_shell(shell_quote(kvtest::kvutil_program) + " --version >/dev/null"), 0);
}

} // namespace
