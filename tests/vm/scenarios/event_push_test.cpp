// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM: "kvutil event_push", as generated scripts call it, appends the event to kavarid's
// queue and wakes kavarid through its pipe; with the pipe present but nobody reading, the event is still
// queued and the exit status says the pipe could not be opened.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the built kvutil as a separate process and judges event_push by its exit status, the row in
// the SQLite queue and the bytes in the pipe. SetUp skips the test if the tool cannot run;
// otherwise it replaces the database and the pipe, so each test starts with an empty queue. Both
// live at fixed system paths, and whatever was there before is deleted.
extern char **environ;

namespace {

const char *const kDb = "/var/kavarid/event.sq3";
const char *const kFifo = "/var/run/kavarid/event_fifo";

// Arguments are taken by value because argv points into these strings and needs them writable.
// posix_spawn does not search PATH, so the first one must be a path. A failed spawn or death by
// signal gives -1, which no exit status can equal.
int run(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string kvutil() {
    const char *build = std::getenv("KV_BUILD");
    return std::string(build ? build : ".") + "/tools/kvutil/kvutil";
}

struct Row {
    long long ts;
    std::string src, dst, val;
    int pri;
};

// A database that cannot be opened or queried gives no rows, so the tests fail on the row count.
std::vector<Row> queue_rows() {
    std::vector<Row> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(kDb, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually allocates a handle even when opening fails, so it has to be closed here
        // too.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ts,src,dst,val,pri FROM queue ORDER BY rowid", -1, &st, nullptr) ==
        SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.push_back(
                {sqlite3_column_int64(st, 0), reinterpret_cast<const char *>(sqlite3_column_text(st, 1)),
                 reinterpret_cast<const char *>(sqlite3_column_text(st, 2)),
                 reinterpret_cast<const char *>(sqlite3_column_text(st, 3)), sqlite3_column_int(st, 4)});
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

class EventPush : public testing::Test {
  protected:
    void SetUp() override {
        if (access(kvutil().c_str(), X_OK) != 0 || run({kvutil(), "event_push", "--help"}) != 0)
            GTEST_SKIP() << "kvutil event_push is not built yet";
        // The daemon creates the queue; here the scenario stands in for it.
        mkdir("/var/kavarid", 0755);
        mkdir("/var/run/kavarid", 0755);
        unlink(kDb);
        unlink(kFifo);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(kDb, &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE queue (ts INTEGER, src TEXT, dst TEXT, val TEXT, pri INTEGER)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        ASSERT_EQ(mkfifo(kFifo, 0600), 0);
    }
};

TEST_F(EventPush, QueuesTheEventAndWakesTheReader) {
    // O_NONBLOCK lets the open succeed before there is a writer, and keeps the later read from
    // hanging if nothing was sent.
    int reader = open(kFifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string val = "<xs:add-s resource-type=\"Log\"><Log message-tag='VM_TEST'/></xs:add-s>";
    const long long before = std::time(nullptr);
    EXPECT_EQ(run({kvutil(), "event_push", "shell", "kavarid", val, "0", "60"}), 0);
    char buf[64] = {};
    ssize_t n = read(reader, buf, sizeof buf - 1);
    close(reader);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "event_push");

    std::vector<Row> rows = queue_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].src, "shell");
    EXPECT_EQ(rows[0].dst, "kavarid");
    EXPECT_EQ(rows[0].val, val);
    EXPECT_EQ(rows[0].pri, 0);
    // The last argument, 60, is added to the time of the call, which lies between the two clock
    // readings.
    EXPECT_GE(rows[0].ts, before + 60);
    EXPECT_LE(rows[0].ts, std::time(nullptr) + 60);
}

TEST_F(EventPush, WithoutAReaderTheEventIsQueuedAndTheStatusSaysSo) {
    EXPECT_EQ(run({kvutil(), "event_push", "shell", "kavarid", "<e/>", "0", "0"}), 5);
    std::vector<Row> rows = queue_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].val, "<e/>");
}

} // namespace
