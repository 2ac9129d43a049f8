// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil event_push SRC DST VAL PRI DELAY: posts one event to kavarid's queue.  Generated scripts call it in
// exactly this form, so the arguments and exit statuses stay as they are.
#include "commands.hpp"
#include "kavari.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvutil {
namespace {

// A decimal integer that fits an int: an optional sign and at least one digit, nothing else.
bool parse_int(const char *s, int *out) {
    // Skips one sign at most, so "-5" leaves "5" to check, while "-" alone leaves nothing and
    // fails the next test, as the empty string does.
    const char *digits = (*s == '-' || *s == '+') ? s + 1 : s;
    if (*digits == '\0')
        return false;
    // This scan turns away what strtol would accept without complaint: leading blanks as in " 5",
    // trailing text as in "12x", and a second sign as in "--5".
    for (const char *p = digits; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number. Where long is wider than int, 3000000000 converts cleanly and is
    // stopped by the INT_MAX comparison; where both have the same width, ERANGE catches it.
    errno = 0;
    long v = std::strtol(s, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// A failed push exits with its negated result; statuses above 125 are the shell's.
constexpr int highest_result_status = 125;

const char *failure(int result) {
    switch (result) {
    case KV_EVENT_NO_DATABASE:
        return "cannot open the event database";
    case KV_EVENT_NO_TRANSACTION:
        return "cannot start a transaction on the event database";
    case KV_EVENT_INSERT_FAILED:
        return "cannot insert the event into the queue";
    case KV_EVENT_PIPE_WRITE_FAILED:
        return "event queued, but writing to kavarid's pipe failed";
    case KV_EVENT_PIPE_NOT_OPENED:
        return "event queued, but kavarid's pipe could not be opened (no reader)";
    default:
        return "unexpected result";
    }
}

void print_usage() {
    std::printf(
        "Usage: kvutil event_push SRC DST VAL PRI DELAY\n\n"
        "Posts the event VAL from SRC to DST into kavarid's queue (%s), due DELAY seconds from now,\n"
        "with priority PRI (PRI and DELAY are decimal integers), and wakes kavarid through its pipe.\n\n"
        "Exit status: 0 when the event is queued and kavarid was woken or has no pipe; otherwise N for\n"
        "the library's result -N:\n"
        "  1  the database could not be opened\n"
        "  2  no write transaction could be started (also the status of a usage error)\n"
        "  3  the insert failed\n"
        "  4  writing to the pipe failed (the event is queued)\n"
        "  5  the pipe could not be opened, no reader (the event is queued)\n",
        EVENT_SQ3);
}

int run_event_push(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_usage();
        return 0;
    }
    if (argc != 6)
        return usage_error("event_push takes SRC DST VAL PRI DELAY (see kvutil event_push --help)");
    int pri = 0, delay = 0;
    if (!parse_int(argv[4], &pri))
        return usage_error("event_push: PRI is not a decimal integer: '%s'", argv[4]);
    if (!parse_int(argv[5], &delay))
        return usage_error("event_push: DELAY is not a decimal integer: '%s'", argv[5]);

    int result = event_push(argv[1], argv[2], argv[3], pri, delay);
    if (result == 0)
        return 0;
    // The exit status tells the result apart for scripts; the message says it in words.
    if (result == KV_EVENT_NO_DATABASE)
        std::fprintf(stderr, "kvutil: event_push: %s %s\n", failure(result), EVENT_SQ3);
    else
        std::fprintf(stderr, "kvutil: event_push: %s\n", failure(result));
    return result < 0 && result >= -highest_result_status ? -result : 1;
}

} // namespace

const Register event_push_cmd({"event_push", "SRC DST VAL PRI DELAY",
                               "queue an event for kavarid; a result of -N exits with N", run_event_push});

} // namespace kvutil
