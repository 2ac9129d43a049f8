// SPDX-License-Identifier: LGPL-2.1-or-later
// main() of every test binary: enters the sandbox, then runs the tests.
//
// Discovery (--gtest_list_tests) stays on the host. The one suite HostIsolation runs on the host (it checks
// from outside what the sandbox keeps away from the host), and only when the filter selects nothing else
// (ctest runs one test per process); a sandboxed run filters it out. The name is matched whole: a suite
// whose name merely begins the same way runs in the sandbox like every other.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

constexpr char host_suite_prefix[] = "HostIsolation.";

// True when every positive pattern of the filter names a test of the host suite.
bool host_only(const std::string &filter) {
    std::string positive = filter.substr(0, filter.find('-'));
    if (positive.empty())
        return false;
    for (const auto &pattern : split(positive, ':'))
        if (pattern.rfind(host_suite_prefix, 0) != 0)
            return false;
    return true;
}

// The descriptors open in this process, each with what it refers to. The sandbox's /proc is a plain tmpfs;
// its own procfs lies under the state directory.
std::set<std::pair<int, std::string>> open_descriptors() {
    std::set<std::pair<int, std::string>> out;
    const std::string dir = std::string(kvtest::state_dir) + "/proc/self/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (e->d_name[0] == '.' || *end != '\0' || fd == own)
            continue;
        char target[512];
        ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
        out.emplace(int(fd), n < 0 ? std::string() : std::string(target, size_t(n)));
    }
    closedir(d);
    return out;
}

// The socket glibc's syslog keeps open between calls: a library function that opens syslog may leave it so.
bool is_syslog_socket(int fd) {
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) < 0 || peer.sun_family != AF_UNIX)
        return false;
    return strcmp(peer.sun_path, "/dev/log") == 0;
}

// Fails every test that leaves a descriptor open which was not open when it started: every descriptor the
// library opens is closed within its call, on failure paths too.
class DescriptorLeakCheck : public testing::EmptyTestEventListener {
    std::set<std::pair<int, std::string>> before_;

    void OnTestStart(const testing::TestInfo &) override { before_ = open_descriptors(); }

    void OnTestEnd(const testing::TestInfo &) override {
        std::string leaked;
        int signalfds = 0, eventfds = 0;
        for (const auto &d : open_descriptors()) {
            if (before_.count(d) || is_syslog_socket(d.first) || kvtest::is_attached_loop(d.first))
                continue;
            // The spool reaper started by init_spool_cb keeps one signalfd and one eventfd for the life of
            // the process; a second of either is a leak.
            if (d.second == "anon_inode:[signalfd]" && ++signalfds == 1)
                continue;
            if (d.second == "anon_inode:[eventfd]" && ++eventfds == 1)
                continue;
            // Appended piece by piece: " " + a temporary string makes GCC 12 at -O3 warn falsely (-Wrestrict)
            // inside std::string's operator+.
            leaked += ' ';
            leaked += std::to_string(d.first);
            leaked += " -> ";
            leaked += d.second;
        }
        if (!leaked.empty())
            ADD_FAILURE() << "descriptors left open by this test:" << leaked;
    }
};

} // namespace

int main(int argc, char **argv) {
    bool listing = false, death_test_child = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--gtest_list_tests") == 0)
            listing = true;
        if (strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0)
            death_test_child = true;
    }
    testing::InitGoogleTest(&argc, argv);
    if (listing)
        return RUN_ALL_TESTS();

    std::string filter = GTEST_FLAG_GET(filter);
    if (host_only(filter) && !kvtest::in_sandbox())
        return RUN_ALL_TESTS();

    // The host suite never runs inside the sandbox.
    filter += (filter.find('-') == std::string::npos ? "-" : ":") + std::string(host_suite_prefix) + "*";
    GTEST_FLAG_SET(filter, filter);
    if (!death_test_child)
        kvtest::enter_sandbox();
    if (!kvtest::in_sandbox()) {
        fprintf(stderr, "kvtest: refusing to run tests outside the sandbox\n");
        return 1;
    }
    testing::UnitTest::GetInstance()->listeners().Append(new DescriptorLeakCheck);
    int rc = RUN_ALL_TESTS();
    kvtest::leak_check_at_exit();
    return rc;
}
