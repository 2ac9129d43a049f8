// main() of every test binary: enters the sandbox, then runs the tests.
//
// Discovery (--gtest_list_tests) stays on the host. Suites named Host* run on the host, and only when the
// filter selects nothing else (ctest runs one test per process); a sandboxed run filters them out.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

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

// True when every positive pattern of the filter names a Host* suite.
bool host_only(const std::string &filter) {
    std::string positive = filter.substr(0, filter.find('-'));
    if (positive.empty())
        return false;
    for (const auto &pattern : split(positive, ':'))
        if (pattern.rfind("Host", 0) != 0)
            return false;
    return true;
}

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

    // Host suites never run inside the sandbox.
    filter += filter.find('-') == std::string::npos ? "-Host*" : ":Host*";
    GTEST_FLAG_SET(filter, filter);
    if (!death_test_child)
        kvtest::enter_sandbox();
    if (!kvtest::in_sandbox()) {
        fprintf(stderr, "kvtest: refusing to run tests outside the sandbox\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
