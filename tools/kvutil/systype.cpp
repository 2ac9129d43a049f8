// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil systype [--json]: the system type this machine was detected as, and its table row.
#include "commands.hpp"
#include "json.hpp"
#include "kavari.h"

#include <cstdio>
#include <optional>

namespace kvutil {
namespace {

// Searches the library's table, whose end is marked by a row with a null code. The result refers
// to a row of that table, so no copy is made.
const sys_type &row_of(unsigned id) {
    for (const sys_type *t = sys_types; t->code; ++t)
        if (t->id == id)
            return *t;
    // An id without a row falls back to the first one, so the caller has a row to print in every
    // case.
    return sys_types[0];
}

constexpr char help[] = "Usage: kvutil systype [--json]\n\n"
                        "Shows the system type of this machine (detected once per boot and cached in\n"
                        "/run/.systype): its id, code, whether it is a known model, its number of disk\n"
                        "bays, class and capability flags.  An unrecognised machine shows type 0, UNKNOWN.\n";

int run_systype(int argc, char **argv) {
    bool json = false;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &json}}, help))
        return *done;
    // The number shown is the detected id, not t.id. If an id such as 999 had no row, the output
    // would say type 999 with the code, bays, class and flags of the first row.
    unsigned id = get_systype();
    const sys_type &t = row_of(id);
    if (json)
        std::printf("{\"type\":%u,\"code\":%s,\"known\":%s,\"bays\":%d,\"class\":%d,\"flags\":%u}\n", id,
                    json_string(t.code).c_str(), t.known ? "true" : "false", t.bays, t.type_class, t.flags);
    else
        std::printf("type:  %u\ncode:  %s\nknown: %s\nbays:  %d\nclass: %d\nflags: 0x%04x\n", id, t.code,
                    t.known ? "yes" : "no", t.bays, t.type_class, t.flags);
    // Reports a failed write to stdout as status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

const Register systype_cmd({"systype", "[--json]", "show the detected system type", run_systype});

} // namespace kvutil
