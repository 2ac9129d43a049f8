// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil pool expand|extend|add-parity|add-array|tier-expand and kvutil disk check-extend: growing pools in
// place, onto added or chosen disks, by parity, by new arrays and by tiers of leftover space.  Each prints
// what it started; reshapes go on in the kernel and kvutil pool wait follows them.
#include "grow.hpp"

#include "commands.hpp"
#include "storage_ops.hpp"
#include "vocabulary.hpp"

#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace kvutil {

const char growth_help[] =
    "\nGrowing pools:\n"
    "  kvutil pool expand NAME\n"
    "  kvutil pool extend NAME [DISK...]\n"
    "  kvutil pool add-parity NAME DISK...\n"
    "  kvutil pool add-array NAME LEVEL DISK...\n"
    "  kvutil pool tier-expand\n"
    "  kvutil disk check-extend DISK\n\n"
    "  expand       grow the pool in place onto the free space its member disks have after their data\n"
    "               partitions (disks replaced by larger ones): partitions, arrays, then the file system\n"
    "  extend       without disks: add the free disks of the pool's chassis to its arrays and reshape\n"
    "               them; with disks: add each given disk to the array that suits it best\n"
    "  add-parity   one more level of redundancy per array (RAID 0 -> 5, 5 -> 6, a lone mirror gets\n"
    "               its second disk), one given disk per array\n"
    "  add-array    a new array of LEVEL (0, 1, 5, 6, 10, JBOD, or \"pool\" for the pool's own) over the\n"
    "               given disks, added to the pool's file system\n"
    "  tier-expand  a new array over the leftover space of enlarged members, or a new pool on a free\n"
    "               expansion chassis\n"
    "  check-extend whether DISK could extend some pool, or is too small for every array it could join\n"
    "\nReshapes go on in the kernel after the command returns: follow them with kvutil pool wait NAME.\n";

namespace {

constexpr char expand_help[] =
    "Usage: kvutil pool expand NAME\n\n"
    "Grows the pool in place onto the free space its member disks have after their data partitions\n"
    "(disks replaced by larger ones): partitions, arrays, then the file system.\n";
constexpr char extend_help[] =
    "Usage: kvutil pool extend NAME [DISK...]\n\n"
    "Without disks: adds the free disks of the pool's chassis to its arrays and reshapes them; with\n"
    "disks: adds each given disk to the array that suits it best. Reshapes go on in the kernel after the\n"
    "command returns: follow them with kvutil pool wait NAME.\n";
constexpr char add_parity_help[] =
    "Usage: kvutil pool add-parity NAME DISK...\n\n"
    "One more level of redundancy per array (RAID 0 -> 5, 5 -> 6, a lone mirror gets its second disk),\n"
    "one given disk per array.\n";
constexpr char add_array_help[] =
    "Usage: kvutil pool add-array NAME LEVEL DISK...\n\n"
    "A new array of LEVEL (0, 1, 5, 6, 10, JBOD, or \"pool\" for the pool's own) over the given disks,\n"
    "added to the pool's file system.\n";
constexpr char tier_expand_help[] =
    "Usage: kvutil pool tier-expand\n\n"
    "A new array over the leftover space of enlarged members, or a new pool on a free expansion chassis.\n";
constexpr char check_extend_help[] =
    "Usage: kvutil disk check-extend DISK\n\n"
    "Whether DISK could extend some pool, or is too small for every array it could join.\n";
constexpr char format_help[] =
    "Usage: kvutil disk format DISK\n\n"
    "Takes DISK out of the system arrays and deletes its partitions and signatures, so that it is blank;\n"
    "refused while it holds a pool.\n";
constexpr char spare_help[] =
    "Usage: kvutil disk spare DISK [--json]\n\n"
    "Formats DISK (see kvutil disk format --help) and marks it as the global hot spare.\n\n"
    "  --json  print the spare as kvutil scan --json shows it in its list disks\n";

// The operation's words: the first is the pool (when the operation takes one), the rest disks or a level.
struct Words {
    std::vector<const char *> w;
    int status = -1; // an exit status to end with, else -1
};

Words words_of(int argc, char **argv, const char *name) {
    Words out;
    for (int i = 1; i < argc; ++i) {
        const char *w = argv[i];
        if (std::strcmp(w, "--help") == 0 || std::strcmp(w, "-h") == 0) {
            std::fputs(growth_help + 1, stdout);
            out.status = 0;
            return out;
        }
        if (w[0] == '-') {
            out.status = usage_error("%s: unknown option '%s' (see kvutil pool --help)", name, w);
            return out;
        }
        out.w.push_back(w);
    }
    return out;
}

// The disks named, each once; an empty list (and the reason printed) when one is not an internal disk.
bool disks_named(volume *v, const std::vector<const char *> &names, size_t from, const char *op,
                 std::vector<disk_entry *> &disks) {
    for (size_t i = from; i < names.size(); ++i) {
        disk_entry *d = find_disk(v, names[i]);
        if (!d) {
            std::fprintf(stderr, "kvutil: %s: no internal disk named '%s'\n", op, names[i]);
            return false;
        }
        for (disk_entry *seen : disks)
            if (seen == d) {
                std::fprintf(stderr, "kvutil: %s: disk %s is named twice\n", op, d->name);
                return false;
            }
        disks.push_back(d);
    }
    disks.push_back(nullptr);
    return true;
}

const char *why_failed(int err) {
    switch (err) {
    case EBUSY:
        return "the pool is not idle and healthy, or a disk is in use (a pool or the hot spare)";
    case ENOSPC:
        return "a disk is too small for the pool's arrays";
    case EOPNOTSUPP:
        return "the pool's encryption key file cannot be read";
    case EINVAL:
        return "the disks do not fit the pool's arrays or level";
    case ENODEV:
        return "a disk is not present";
    default:
        return nullptr;
    }
}

int report_failure(const char *op, const char *pool, int r, int err) {
    const char *why = why_failed(err);
    std::fprintf(stderr, "kvutil: %s %s: failed: %s\n", op, pool, why ? why : failure_text(r, err).c_str());
    return 1;
}

// What runs after the call: the pool's size, and its reshape when one is going on.
void report_started(const char *name, const char *what, int64_t before_kib) {
    Scan after;
    volume *v = after.get();
    pool_entry *p = v ? find_data_pool(v, name) : nullptr;
    if (!p) {
        std::printf("pool %s: %s\n", name, what);
        return;
    }
    std::printf("pool %s: %s; %lld KiB (was %lld KiB)\n", name, what, static_cast<long long>(p->size_kib),
                static_cast<long long>(before_kib));
    if (p->sync_action != KV_SYNC_IDLE)
        std::printf("pool %s: %s\nfollow it with kvutil pool wait %s\n", name, progress_bar(p).c_str(), name);
}

// Why the pool cannot grow now, in words, by the library's own tests (a pool to grow is mounted, healthy or
// without redundancy, no system pool, and for the reshaping operations idle); "" when it can.
std::string pool_refusal(const pool_entry *p, bool needs_idle) {
    if (p->flags & POOL_SYSTEM)
        return "it is a system pool";
    if (!p->mount[0])
        return "the pool is not mounted";
    if (p->state > KV_STATE_NOREDUND)
        return p->state == KV_STATE_DEGRADED ? "the pool is degraded: repair it first"
                                             : "the pool has failed";
    if (needs_idle && p->sync_action != KV_SYNC_IDLE)
        return "the pool's arrays are resyncing or reshaping: wait until they are idle (kvutil pool wait " +
               std::string(p->name) + ")";
    return "";
}

// Why the chosen disks cannot grow the pool, in words, by the rules the library applies before it
// partitions anything; "" when they can.  N counts the disks.
std::string disks_refusal(const char *sub, const pool_entry *p, disk_entry *const *disks, unsigned level) {
    size_t n = 0;
    for (disk_entry *const *d = disks; *d; ++d, ++n) {
        if (disk_is_available(*d))
            continue;
        for (pool_entry **q = (*d)->pools; q && *q; ++q)
            if (*q == p)
                return std::string("disk ") + (*d)->name + " is a member of " + p->name + " already";
        return std::string("disk ") + (*d)->name + " belongs to another pool or is the hot spare";
    }
    size_t arrays = 0;
    int widest = 0;
    for (raid_entry **r = p->raids; r && *r; ++r, ++arrays)
        widest = std::max(widest, (*r)->raid_disks);
    const std::string given = " (" + std::to_string(n) + " given)";
    if (std::strcmp(sub, "add-parity") == 0 && !(p->flags & POOL_LAYERED) && n != arrays)
        return "the pool has " + std::to_string(arrays) + (arrays == 1 ? " array" : " arrays") +
               ": give one disk for each" + given;
    if (std::strcmp(sub, "extend") == 0 && (p->flags & POOL_STRIPED) && arrays && (n % arrays || n < arrays))
        return "the pool's data is striped over " + std::to_string(arrays) +
               " arrays: give disks in multiples of " + std::to_string(arrays) + given;
    if (std::strcmp(sub, "add-array") == 0) {
        unsigned lvl = level ? level : p->level;
        bool striped = p->flags & POOL_STRIPED;
        if (lvl == KV_LEVEL_JBOD || (lvl == KV_LEVEL_0 && n == 1))
            lvl = KV_LEVEL_1;
        else if (lvl == KV_LEVEL_50 || lvl == KV_LEVEL_60) {
            lvl = lvl == KV_LEVEL_50 ? KV_LEVEL_5 : KV_LEVEL_6;
            striped = true;
        }
        size_t g = n;
        if (striped) {
            g = static_cast<size_t>(widest);
            if (n < g)
                return "the pool's arrays have " + std::to_string(g) +
                       " members: a new one needs as many disks" + given;
        }
        const size_t least = lvl == KV_LEVEL_6 ? 4 : (lvl == KV_LEVEL_10 || lvl == KV_LEVEL_5) ? 2 : 1;
        if (g < least)
            return std::string("a RAID ") + raid_type_to_str(lvl) + " array needs at least " +
                   std::to_string(least) + " disks" + given;
    }
    return "";
}

// Runs an entry that takes the whole volume on a view of it that holds only the named pool.
int with_only(volume *v, pool_entry *pool, int (*entry)(volume *)) {
    pool_entry *only[] = {pool, nullptr};
    pool_entry **all = v->pools;
    v->pools = only;
    int r = entry(v);
    v->pools = all;
    return r;
}

int run_growth(const char *sub, int argc, char **argv) {
    const std::string op = std::string("pool ") + sub;
    Words words = words_of(argc, argv, op.c_str());
    if (words.status >= 0)
        return words.status;
    const std::vector<const char *> &w = words.w;
    const bool tier = std::strcmp(sub, "tier-expand") == 0;
    const bool expand = std::strcmp(sub, "expand") == 0, extend = std::strcmp(sub, "extend") == 0;
    const bool parity = std::strcmp(sub, "add-parity") == 0, array = std::strcmp(sub, "add-array") == 0;
    if (tier && !w.empty())
        return usage_error("%s: unexpected argument '%s' (see kvutil pool --help)", op.c_str(), w[0]);
    if (!tier && w.empty())
        return usage_error("%s: which pool? (see kvutil pool --help)", op.c_str());
    if (expand && w.size() > 1)
        return usage_error("%s: unexpected argument '%s' (see kvutil pool --help)", op.c_str(), w[1]);
    if (parity && w.size() < 2)
        return usage_error("%s: needs the pool and at least one disk (see kvutil pool --help)", op.c_str());
    unsigned level = 0;
    if (array) {
        if (w.size() < 3)
            return usage_error("%s: needs the pool, a level and at least one disk (see kvutil pool --help)",
                               op.c_str());
        // "0" is RAID 0; the pool's own level is asked for by name.
        if (std::strcmp(w[1], "pool") != 0) {
            level =
                strcasecmp(w[1], "jbod") == 0 ? static_cast<unsigned>(KV_LEVEL_JBOD) : raid_str_to_type(w[1]);
            if (level == 0 || level == KV_LEVEL_50 || level == KV_LEVEL_60)
                return usage_error("%s: unknown level '%s' (levels: 0 1 5 6 10 jbod pool)", op.c_str(), w[1]);
        }
    }

    Scan scan;
    volume *v = scan.get();
    if (!v)
        return 1;
    if (tier) {
        errno = 0;
        int r = tessel_expand(v);
        if (r != 0) {
            const char *why = why_failed(errno);
            std::fprintf(stderr, "kvutil: %s: failed: %s\n", op.c_str(),
                         r == -1 && why ? why : failure_text(r, r == -1 ? errno : 0).c_str());
            return 1;
        }
        std::printf(
            "tiered expansion done: a new array or pool where leftover space or a free chassis allowed\n");
        return 0;
    }
    const char *name = w[0];
    pool_entry *pool = find_data_pool(v, name);
    if (!pool) {
        std::fprintf(stderr, "kvutil: %s: no data pool named '%s'\n", op.c_str(), name);
        return invalid_operand;
    }
    std::vector<disk_entry *> disks;
    if (!disks_named(v, w, array ? 2 : 1, op.c_str(), disks))
        return invalid_operand;
    const bool chosen = disks.size() > 1;
    // What the library would refuse is refused here, in words, before anything runs.
    if (chosen || parity || array) {
        std::string why = pool_refusal(pool, !array);
        if (why.empty() && chosen)
            why = disks_refusal(sub, pool, disks.data(), level);
        if (!why.empty()) {
            std::fprintf(stderr, "kvutil: %s %s: refused: %s\n", op.c_str(), name, why.c_str());
            return 1;
        }
    }
    const int64_t before_kib = pool->size_kib;
    errno = 0;
    int r;
    const char *started;
    if (expand) {
        r = with_only(v, pool, auto_expand);
        started = "in-place expansion done";
    } else if (extend && !chosen) {
        r = with_only(v, pool, auto_extend);
        if (r == 4) {
            std::fprintf(stderr, "kvutil: %s %s: every free disk is too small for the pool's arrays\n",
                         op.c_str(), name);
            return 1;
        }
        if (r == -1 && errno == ENODEV) {
            std::printf("pool %s: no free disk in its chassis to extend onto\n", name);
            return 0;
        }
        started = "extended onto the free disks of its chassis";
    } else if (extend) {
        r = pliant_extend(pool, disks.data());
        started = "extended onto the given disks";
    } else if (parity) {
        r = pliant_add_parity(pool, disks.data());
        started = "parity added";
    } else {
        r = vdev_expand(pool, disks.data(), static_cast<int>(level));
        started = "new array added";
    }
    if (r != 0)
        return report_failure(op.c_str(), name, r, errno);
    report_started(name, started, before_kib);
    return 0;
}

constexpr char disk_help[] =
    "Usage: kvutil disk check-extend DISK\n"
    "       kvutil disk format DISK\n"
    "       kvutil disk spare DISK [--json]\n\n"
    "  check-extend  whether DISK could extend some pool, or is too small for every array\n"
    "                it could join\n"
    "  format        take DISK out of the system arrays and delete its partitions and\n"
    "                signatures, so that it is blank; refused while it holds a pool\n"
    "  spare         format DISK and mark it as the global hot spare\n";

// kvutil disk format|spare DISK: the disk blanked, and for spare marked as the global hot spare.
int run_disk_format(const char *op, const char *name, bool json) {
    Scan scan;
    volume *v = scan.get();
    if (!v)
        return 1;
    disk_entry *d = find_disk(v, name);
    if (!d) {
        std::fprintf(stderr, "kvutil: disk %s: no internal disk named '%s'\n", op, name);
        return invalid_operand;
    }
    const bool spare = std::strcmp(op, "spare") == 0;
    // What format_disk refuses is named here before anything runs: a data pool on the disk that is present.
    for (pool_entry **p = d->pools; p && *p; ++p)
        if (!((*p)->flags & POOL_SYSTEM) && (*p)->state != KV_STATE_INACTIVE) {
            std::fprintf(stderr, "kvutil: disk %s %s: refused: pool %s on it is present (delete it first)\n",
                         op, d->name, (*p)->name);
            return 1;
        }
    errno = 0;
    int r = spare ? make_hot_spare(d) : format_disk(d);
    if (r == -EBUSY) {
        std::fprintf(stderr,
                     "kvutil: disk %s %s: refused: a partition of the disk is held by an array or mapping "
                     "that is no pool of it, or a system array would not let go of it\n",
                     op, d->name);
        return 1;
    }
    if (r != 0) {
        int e = errno;
        std::fprintf(stderr, "kvutil: disk %s %s: failed%s%s\n", op, d->name, e ? ": " : "",
                     e ? std::strerror(e) : "");
        return 1;
    }
    // The outcome of a spare mark is what a fresh scan shows.
    if (spare) {
        Scan after;
        disk_entry *now = after.get() ? find_disk(after.get(), d->name) : nullptr;
        if (!now || !(now->flags & DISK_GLOBAL_SPARE)) {
            std::fprintf(
                stderr,
                "kvutil: disk spare %s: failed: a fresh scan does not show the disk as the hot spare\n",
                d->name);
            return 1;
        }
        // The spare as kvutil scan --json lists it among its disks.
        if (json)
            return print_document(disk_json(now, false));
    }
    std::printf(spare ? "disk %s: formatted and marked as the global hot spare\n" : "disk %s: formatted\n",
                d->name);
    return 0;
}

int run_disk(int argc, char **argv) {
    if (argc < 2)
        return usage_error("disk: which operation? (see kvutil disk --help)");
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(disk_help, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "format") == 0 || std::strcmp(argv[1], "spare") == 0) {
        // disk spare --json prints the spare; a format makes nothing to print.
        const bool json =
            argc == 4 && std::strcmp(argv[1], "spare") == 0 && std::strcmp(argv[3], "--json") == 0;
        if ((argc != 3 && !json) || argv[2][0] == '-')
            return usage_error("disk %s: which disk? (see kvutil disk --help)", argv[1]);
        return run_disk_format(argv[1], argv[2], json);
    }
    if (std::strcmp(argv[1], "check-extend") != 0)
        return usage_error("disk: unknown operation '%s' (see kvutil disk --help)", argv[1]);
    if (argc != 3 || argv[2][0] == '-')
        return usage_error("disk check-extend: which disk? (see kvutil disk --help)");
    Scan scan;
    volume *v = scan.get();
    if (!v)
        return 1;
    disk_entry *d = find_disk(v, argv[2]);
    if (!d) {
        std::fprintf(stderr, "kvutil: disk check-extend: no internal disk named '%s'\n", argv[2]);
        return invalid_operand;
    }
    int r = check_disk_auto_extend(v, d);
    if (r == 4) {
        std::printf("disk %s: too small for every array it could join\n", d->name);
        return 0;
    }
    if (r != 0) {
        std::fprintf(stderr, "kvutil: disk check-extend: no pools to check\n");
        return 1;
    }
    std::printf("disk %s: not too small for the pools it could join\n", d->name);
    return 0;
}

const Register
    disk_cmd({"disk",
              "check-extend|format|spare DISK",
              "whether a disk could extend some pool; blank it, or make it the hot spare",
              run_disk,
              {{"check-extend", "DISK", "whether a disk could extend some pool", check_extend_help},
               {"format", "DISK", "blank a disk", format_help},
               {"spare", "DISK [--json]", "make a disk the global hot spare", spare_help}}});

} // namespace

std::vector<Verb> growth_verbs() {
    return {{"expand", "NAME", "grow a pool in place onto larger disks", expand_help},
            {"extend", "NAME [DISK...]", "grow a pool onto added disks", extend_help},
            {"add-parity", "NAME DISK...", "one more level of redundancy per array", add_parity_help},
            {"add-array", "NAME LEVEL DISK...", "a new array added to the pool", add_array_help},
            {"tier-expand", "", "grow by tiers of leftover space or a free chassis", tier_expand_help}};
}

int run_pool_growth(const char *sub, int argc, char **argv) {
    for (const char *s : {"expand", "extend", "add-parity", "add-array", "tier-expand"})
        if (std::strcmp(sub, s) == 0)
            return run_growth(sub, argc, argv);
    return -1;
}

} // namespace kvutil
