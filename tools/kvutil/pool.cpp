// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil pool create|delete|export|repair|wait|unmount-unit: making pools, taking them off the machine,
// repairing degraded ones, following their resyncs and rebuilds, and taking the pools of an expansion unit
// offline before the unit is removed.
#include "commands.hpp"
#include "grow.hpp"
#include "storage_ops.hpp"
#include "vocabulary.hpp"

#include "kavari.h"
#include "text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <optional>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace kvutil {
namespace {

constexpr char help[] =
    "Usage: kvutil pool create NAME LEVEL DISK... [--encrypt KEYFILE] [--no-fstab] [--datasum] [--json]\n"
    "       kvutil pool delete NAME\n"
    "       kvutil pool export NAME\n"
    "       kvutil pool repair [NAME] [--disk DISK]\n"
    "       kvutil pool wait NAME [--interval SECONDS] [--start]\n"
    "       kvutil pool unmount-unit UNIT\n\n"
    "  create   make a btrfs pool over md arrays of LEVEL (0, 1, 5, 6, 10, 50, 60) on the free disks\n"
    "           given, mounted at /NAME; RAID 0 takes 2 disks at least, 1 one, 5 three, 6 four, 10 four\n"
    "           in pairs, 50 and 60 two arrays of 3 and 4; --encrypt puts LUKS with KEYFILE under it,\n"
    "           --no-fstab leaves /etc/fstab, swap and spin-down alone, --datasum keeps data checksums;\n"
    "           --json prints the new pool as kvutil scan --json shows it\n"
    "  delete   destroy the pool: unmount it, wipe its file system, close its encryption, stop its\n"
    "           arrays, remove their partitions and the pool's fstab line\n"
    "  export   make the pool portable: unmount it, give its label and arrays the neutral host id\n"
    "           00000000, stop the arrays and remove the fstab line; another machine then takes it\n"
    "  repair   re-add stray array members, complete the root and swap arrays, and rebuild one\n"
    "           degraded pool (NAME, else the largest one) onto a hot spare or a free disk; with\n"
    "           --disk, onto DISK, which must be free (no pool, not the hot spare, nothing of it in\n"
    "           use) and large enough; members outside their arrays are then not taken back\n"
    "  wait     follow the pool's resync or rebuild until it is idle (a progress bar on a terminal, one\n"
    "           line per percent in a log); NAME may be root or swap for the system's arrays; --start\n"
    "           first starts the reshape, resync or rebuild an auto-read-only array holds back after a\n"
    "           power cut, and assembles an array whose reshape waits for its backup file with that file\n"
    "  unmount-unit\n"
    "           before expansion unit UNIT (1 to 64) is taken away: unmount every pool with a disk in\n"
    "           it and stop the pool's arrays; nothing on the disks changes, and the root and swap\n"
    "           arrays stay\n";

// The argument vector of a subcommand, named "pool SUB" in messages.
struct SubArgs {
    std::string name;
    std::vector<char *> argv;
    SubArgs(const char *sub, int argc, char **argv_in) : name(std::string("pool ") + sub) {
        argv.push_back(name.data());
        for (int i = 2; i < argc; ++i)
            argv.push_back(argv_in[i]);
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(argv.size()) - 1; }
};

// Why LEVEL over DISKS disks cannot be a pool, in the words of create_pool's refusal (which refuses the
// same requests): each level's fewest disks and the count they come in; "" when it can be.
std::string level_refusal(unsigned level, size_t disks) {
    const std::string given = " (" + std::to_string(disks) + " given)";
    const std::string name = std::string("RAID ") + raid_type_to_str(level);
    struct Rule {
        unsigned level;
        size_t least, multiple;
    };
    static constexpr Rule rules[] = {
        {KV_LEVEL_0, 2, 1}, {KV_LEVEL_1, 1, 1}, {KV_LEVEL_5, 3, 1}, {KV_LEVEL_6, 4, 1}, {KV_LEVEL_10, 4, 2},
    };
    for (const Rule &r : rules) {
        if (r.level != level)
            continue;
        if (disks < r.least)
            return name + " needs at least " + std::to_string(r.least) + (r.least == 1 ? " disk" : " disks") +
                   given;
        if (disks % r.multiple != 0)
            return name + " needs its disks in multiples of " + std::to_string(r.multiple) + given;
        return "";
    }
    if (level == KV_LEVEL_50 || level == KV_LEVEL_60) {
        // Two arrays at least, one per 5 (RAID 50) or 15 (RAID 60) disks, each of 3 or 4 members at least.
        const size_t per = level == KV_LEVEL_50 ? 3 : 4, every = level == KV_LEVEL_50 ? 5 : 15;
        const size_t groups = disks / every < 2 ? 2 : disks / every;
        if (disks < per * groups)
            return name + " of " + std::to_string(groups) + " arrays needs at least " +
                   std::to_string(per * groups) + " disks" + given;
        return "";
    }
    return "JBOD is no array level: a pool is made of RAID 0, 1, 5, 6, 10, 50 or 60 arrays";
}

// The data partition create_pool gives every member: each disk's free space less the reserve of a disk of
// large sectors, the running minimum over the disks; at least 256 MiB.
constexpr int64_t min_member_sectors = 524288;

int64_t member_free(const disk_entry *d) {
    if (d->flags & DISK_4K)
        return d->free;
    int64_t f = (d->free - 14) / 8 * 8;
    return f < 0 ? 0 : f;
}

// What a failed create_pool tells: a refusal (-1) by its errno, in words; a failed step (a tool's exit
// status) as such, its cause being in the system log: errno means nothing then.
std::string create_failure(int r, int err) {
    if (r != -1)
        return "failed: a step of the creation exited with status " + std::to_string(r) +
               " (the system log names it); the arrays made so far stay";
    switch (err) {
    case EINVAL:
        return "refused: the name, level or disks cannot make a pool";
    case EBUSY:
        return "refused: a disk belongs to another pool, is the hot spare, or a partition of it is held by "
               "another array or mapping";
    case ENODEV:
        return "refused: a disk is not present";
    case ENOSPC:
        return "refused: a disk has too little free space for the data partition";
    default:
        return "failed: " + failure_text(r, err);
    }
}

// What a fresh scan lacks of a pool just created: the pool itself, or its mount at /NAME; "" when it is
// there and mounted.
std::string pool_missing(const char *name, const char *mount) {
    Scan scan;
    volume *v = scan.get();
    if (!v)
        return std::string("pool ") + name + " could not be scanned afterwards";
    pool_entry *p = find_data_pool(v, name);
    if (!p)
        return std::string("a fresh scan shows no pool ") + name;
    const std::string at = p->mount[0] ? p->mount : mount && mount[0] ? mount : std::string("/") + name;
    if (is_mountpoint(at.c_str()) != 1)
        return std::string("pool ") + name + " is not mounted at " + at;
    return "";
}

int run_create(SubArgs &a) {
    const char *key_file = nullptr;
    bool no_fstab = false, datasum = false, json = false;
    std::vector<const char *> words;
    for (int i = 1; i < a.argc(); ++i) {
        const char *w = a.argv[i];
        if (std::strcmp(w, "--help") == 0 || std::strcmp(w, "-h") == 0) {
            std::fputs(help, stdout);
            return 0;
        }
        if (std::strcmp(w, "--json") == 0) {
            json = true;
        } else if (std::strcmp(w, "--no-fstab") == 0) {
            no_fstab = true;
        } else if (std::strcmp(w, "--datasum") == 0) {
            datasum = true;
        } else if (std::strcmp(w, "--encrypt") == 0) {
            if (++i >= a.argc())
                return usage_error("%s: --encrypt needs a key file", a.name.c_str());
            key_file = a.argv[i];
        } else if (w[0] == '-') {
            return usage_error("%s: unknown option '%s' (see kvutil pool --help)", a.name.c_str(), w);
        } else {
            words.push_back(w);
        }
    }
    if (words.size() < 3)
        return usage_error("%s: needs a name, a level and at least one disk (see kvutil pool --help)",
                           a.name.c_str());
    const char *name = words[0], *level_text = words[1];
    if (std::strlen(name) >= sizeof(pool_entry::name))
        return usage_error("%s: the pool name '%s' is too long", a.name.c_str(), name);
    if (!usable_pool_name(name))
        return usage_error("%s: the pool name '%s' may hold only letters, digits, '-', '_' and '.'",
                           a.name.c_str(), name);
    unsigned level = strcasecmp(level_text, "jbod") == 0 ? static_cast<unsigned>(KV_LEVEL_JBOD)
                                                         : raid_str_to_type(level_text);
    if (level == 0)
        return usage_error("%s: unknown level '%s' (levels: 0 1 5 6 10 50 60)", a.name.c_str(), level_text);
    if (std::string why = level_refusal(level, words.size() - 2); !why.empty())
        return usage_error("%s %s: %s", a.name.c_str(), name, why.c_str());
    if (key_file && access(key_file, R_OK) != 0) {
        std::fprintf(stderr, "kvutil: %s: cannot read the key file %s: %s\n", a.name.c_str(), key_file,
                     std::strerror(errno));
        return 1;
    }

    Scan scan;
    volume *v = scan.get();
    if (!v)
        return 1;
    if (find_data_pool(v, name)) {
        std::fprintf(stderr, "kvutil: %s: a pool named '%s' exists already\n", a.name.c_str(), name);
        return 1;
    }
    std::vector<disk_entry *> disks;
    for (size_t i = 2; i < words.size(); ++i) {
        disk_entry *d = find_disk(v, words[i]);
        if (!d) {
            std::fprintf(stderr, "kvutil: %s: no internal disk named '%s'\n", a.name.c_str(), words[i]);
            return invalid_operand;
        }
        if (!disk_is_available(d)) {
            std::fprintf(stderr, "kvutil: %s: disk %s is in use (a pool, an array or the hot spare)\n",
                         a.name.c_str(), d->name);
            return 1;
        }
        for (disk_entry *seen : disks)
            if (seen == d)
                return usage_error("%s: disk %s is named twice", a.name.c_str(), d->name);
        disks.push_back(d);
    }
    // Every disk that gets a data partition needs room for the common size (disks beyond the arrays of a
    // RAID 50 or 60 pool become hot spares and need none; the library tells those apart).
    int64_t size = 0;
    for (disk_entry *d : disks)
        size = size == 0 ? member_free(d) : std::min(size, member_free(d));
    if (level != KV_LEVEL_50 && level != KV_LEVEL_60)
        for (disk_entry *d : disks)
            if (size < min_member_sectors || member_free(d) < size) {
                std::fprintf(stderr,
                             "kvutil: %s %s: disk %s has too little free space (%lld MiB, at least %lld MiB "
                             "needed)\n",
                             a.name.c_str(), name, d->name, static_cast<long long>(member_free(d) / 2048),
                             static_cast<long long>(std::max(size, min_member_sectors) / 2048));
                return 1;
            }
    disks.push_back(nullptr);

    pool_entry pool{};
    std::snprintf(pool.name, sizeof pool.name, "%s", name); // fits: its length was checked first
    pool.level = level;
    pool_key key{key_file};
    if (key_file) {
        pool.flags |= POOL_CRYPT;
        pool.key = &key;
    }
    if (no_fstab)
        pool.flags |= POOL_NO_FSTAB;
    if (datasum)
        pool.flags |= POOL_DATASUM;
    pool.disks = disks.data();
    pool.vol = v;
    errno = 0;
    int r = create_pool(&pool);
    std::free(pool.raids);
    if (r != 0) {
        std::fprintf(stderr, "kvutil: %s %s: %s\n", a.name.c_str(), name, create_failure(r, errno).c_str());
        return 1;
    }
    // The outcome is what a fresh scan shows: the pool is there and mounted.
    if (std::string left = pool_missing(name, pool.mount); !left.empty()) {
        std::fprintf(stderr, "kvutil: %s %s: failed: %s\n", a.name.c_str(), name, left.c_str());
        return 1;
    }
    if (json) {
        // The new pool as the scan shows it.
        Scan after;
        pool_entry *made = find_data_pool(after.get(), name);
        if (!made) {
            std::fprintf(stderr, "kvutil: %s %s: created, but a fresh scan does not show the pool\n",
                         a.name.c_str(), name);
            return 1;
        }
        return print_document(pool_json(made));
    }
    std::printf("pool %s created (%s over %zu disks)%s%s\n", name, raid_type_to_str(level), disks.size() - 1,
                pool.mount[0] ? ", mounted at " : "", pool.mount);
    // Every disk of a pool also carries a member of the root array, and one of the swap array on the main
    // unit unless the system's files are left alone.
    bool main_unit = false;
    for (disk_entry *d : disks)
        main_unit = main_unit || (d && d->chassis == 0);
    std::printf("the root array md0%s grew onto %s\n", !no_fstab && main_unit ? " and the swap array" : "",
                disks.size() == 2 ? "its disk" : "its disks");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// What a fresh scan still shows of a pool that was deleted or exported: its mount, its running arrays and
// its fstab line (each is a reason the pool is not off the machine); empty when nothing is left.
std::string pool_leftovers(const std::string &name, const std::string &mount, unsigned long host_id,
                           const std::vector<std::string> &arrays) {
    std::vector<std::string> left;
    Scan scan;
    volume *v = scan.get();
    if (!v)
        return "pool " + name + " could not be scanned afterwards";
    std::string mounted_at;
    if (pool_entry *p = find_data_pool(v, name.c_str()); p && p->mount[0] && is_mountpoint(p->mount) == 1)
        mounted_at = p->mount;
    else if (!mount.empty() && is_mountpoint(mount.c_str()) == 1)
        mounted_at = mount;
    if (!mounted_at.empty())
        left.push_back("pool " + name + " is still mounted at " + mounted_at);
    std::vector<std::string> running;
    for (const std::string &md : arrays)
        for (raid_entry **r = v->raids; r && *r; ++r)
            if (md == (*r)->dev_name && ((*r)->flags & RAID_ACTIVE)) {
                running.push_back(md);
                break;
            }
    if (!running.empty()) {
        std::string text = running.size() == 1 ? "its array " : "its arrays ";
        for (size_t i = 0; i < running.size(); ++i)
            text += (i ? ", " : "") + running[i];
        left.push_back(text + " could not be stopped");
    }
    const std::string key = formatted("LABEL=%08lx:%s", host_id, name.c_str());
    if (FILE *f = setmntent("/etc/fstab", "re")) {
        bool listed = false;
        while (struct mntent *e = getmntent(f))
            listed = listed || std::strcmp(e->mnt_fsname, key.c_str()) == 0;
        endmntent(f);
        if (listed)
            left.push_back(std::string("its line ") + key + " stays in /etc/fstab");
    }
    std::string text;
    for (size_t i = 0; i < left.size(); ++i)
        text += (i ? "; " : "") + left[i];
    if (!text.empty() && left.front().rfind("pool ", 0) != 0)
        text = "pool " + name + ": " + text;
    return text;
}

int run_delete_or_export(SubArgs &a, bool del) {
    const char *name = nullptr;
    if (std::optional<int> done = parse_args(a.argc(), a.argv.data(), {}, help, &name))
        return *done;
    if (!name)
        return usage_error("%s: which pool? (see kvutil pool --help)", a.name.c_str());
    Scan scan;
    volume *v = scan.get();
    if (!v)
        return 1;
    pool_entry *p = find_data_pool(v, name);
    if (!p) {
        std::fprintf(stderr, "kvutil: %s: no data pool named '%s'\n", a.name.c_str(), name);
        return invalid_operand;
    }
    for (raid_entry **ra = p->raids; ra && *ra; ++ra)
        if ((*ra)->flags & RAID_SYSTEM) {
            std::fprintf(stderr, "kvutil: %s %s: refused: the pool is on the system array %s\n",
                         a.name.c_str(), name, (*ra)->dev_name);
            return 1;
        }
    // What has to be gone afterwards, taken before the library changes the record.
    const std::string mount = p->mount;
    const unsigned long host_id = p->host_id;
    std::vector<std::string> arrays;
    for (raid_entry **ra = p->raids; ra && *ra; ++ra)
        arrays.push_back((*ra)->dev_name);
    errno = 0;
    int r = del ? delete_pool(p) : export_pool(p);
    int err = errno;
    if (r != 0 && err == EINVAL) {
        std::fprintf(stderr, "kvutil: %s %s: failed: a name of the pool cannot be used safely\n",
                     a.name.c_str(), name);
        return 1;
    }
    // The outcome is what a fresh scan shows, whatever the library returned.
    std::string left = pool_leftovers(name, mount, host_id, arrays);
    if (r != 0 || !left.empty()) {
        // A busy result is what is left, which the scan names better than errno's words.
        const bool cause = r != 0 && !(err == EBUSY && !left.empty());
        std::fprintf(stderr, "kvutil: %s %s: failed%s%s%s%s\n", a.name.c_str(), name, cause ? ": " : "",
                     cause ? failure_text(r, err).c_str() : "", left.empty() ? "" : ": ", left.c_str());
        return 1;
    }
    std::printf(del ? "pool %s deleted\n" : "pool %s exported with host id 00000000\n", name);
    return 0;
}

// A data pool that repair_pool rebuilds onto a replacement disk: degraded, idle, with arrays and chassis.
bool rebuildable(const pool_entry *p) {
    return !(p->flags & POOL_SYSTEM) && p->raids && p->chassis && p->state == KV_STATE_DEGRADED &&
           p->sync_action == KV_SYNC_IDLE;
}

// Whether the disk is a member of one of the data arrays.
bool in_data_array(const volume *v, const disk_entry *disk) {
    for (raid_entry **r = v->raids; r && *r; ++r)
        if (!((*r)->flags & RAID_SYSTEM))
            for (disk_entry **d = (*r)->disks; d && *d; ++d)
                if (*d == disk)
                    return true;
    return false;
}

// Why repair_pool refused or failed, in words.
std::string repair_failure(int status, int err, const char *disk) {
    const std::string named = disk ? std::string("disk ") + disk : std::string("the disk found");
    switch (err) {
    case ENODEV:
        return "no usable disk for the degraded pool (a hot spare or a free disk of the pool's unit)";
    case ENOSPC:
        return named + " is too small for the pool's member partitions";
    case EBUSY:
        return named +
               " is in use (a pool, the hot spare, or a partition held by an array, mapping or mount)";
    case ENOENT:
        return "no such disk";
    case EINVAL:
        return "a name of the pool or disk cannot be used safely";
    default:
        return failure_text(status, err);
    }
}

int run_repair(SubArgs &a) {
    const char *name = nullptr, *disk = nullptr;
    if (std::optional<int> done =
            parse_args(a.argc(), a.argv.data(), {{"--disk", nullptr, &disk}}, help, &name))
        return *done;
    std::string target; // the pool being rebuilt, when it is known
    {
        Scan scan;
        volume *v = scan.get();
        if (!v)
            return 1;
        // Every refusal comes before the library is asked: nothing on the machine changes.
        if (name) {
            pool_entry *p = find_data_pool(v, name);
            if (!p) {
                std::fprintf(stderr, "kvutil: pool repair: no data pool named '%s'\n", name);
                return invalid_operand;
            }
            if (p->sync_action != KV_SYNC_IDLE) {
                std::fprintf(stderr,
                             "kvutil: pool repair: pool %s is rebuilding already; follow it with kvutil pool "
                             "wait %s\n",
                             name, name);
                return 1;
            }
            if (p->state != KV_STATE_DEGRADED) {
                std::fprintf(stderr, "kvutil: pool repair: pool %s is not degraded\n", name);
                return 1;
            }
            target = name;
        }
        disk_entry *d = nullptr;
        if (disk) {
            d = find_disk(v, disk);
            if (!d) {
                std::fprintf(stderr, "kvutil: pool repair: no internal disk named '%s'\n", disk);
                return invalid_operand;
            }
            disk = d->name;
            if (!disk_is_available(d)) {
                std::fprintf(stderr,
                             "kvutil: pool repair: disk %s is in use (a pool, an array or the hot spare)\n",
                             disk);
                return 1;
            }
            bool wanted = false;
            for (pool_entry **p = v->pools; p && *p; ++p)
                wanted = wanted || (rebuildable(*p) && (!name || std::strcmp((*p)->name, name) == 0));
            if (!wanted) {
                std::fprintf(stderr, "kvutil: pool repair: no degraded pool to rebuild onto %s\n", disk);
                return 1;
            }
        }
        errno = 0;
        int r = repair_pool(v, name, disk);
        if (r != 0) {
            // A positive status is a tool's exit status: errno then says nothing of it.
            std::fprintf(stderr, "kvutil: pool repair: failed: %s\n",
                         repair_failure(r, r < 0 ? errno : 0, disk).c_str());
            return 1;
        }
        // The library reports the disk's new memberships in the records it was given.
        if (d) {
            if (!in_data_array(v, d)) {
                std::fprintf(stderr, "kvutil: pool repair: disk %s was not used\n", disk);
                return 1;
            }
            for (pool_entry **p = v->pools; p && *p && target.empty(); ++p)
                for (raid_entry **r = (*p)->raids; r && *r && target.empty(); ++r)
                    for (disk_entry **m = (*r)->disks; m && *m; ++m)
                        if (*m == d && !((*p)->flags & POOL_SYSTEM))
                            target = (*p)->name;
        }
    }
    // What runs now: the rebuilds the kernel carries on with.
    Scan after;
    volume *v = after.get();
    if (!v)
        return 1;
    bool any = false;
    std::string syncing; // the first data pool that synchronises
    for (pool_entry **p = v->pools; p && *p; ++p)
        if ((*p)->sync_action != KV_SYNC_IDLE) {
            std::printf("pool %s: %s\n", (*p)->name, progress_bar(*p).c_str());
            any = true;
            if (syncing.empty() && !((*p)->flags & POOL_SYSTEM))
                syncing = (*p)->name;
        }
    if (target.empty())
        target = syncing;
    // The outcome is what the fresh scan shows: the pool repaired is rebuilding or clean.
    if (pool_entry *p = target.empty() ? nullptr : find_data_pool(v, target.c_str());
        p && p->state == KV_STATE_DEGRADED && p->sync_action == KV_SYNC_IDLE) {
        std::fprintf(stderr, "kvutil: pool repair: failed: pool %s is still degraded and no rebuild runs\n",
                     target.c_str());
        return 1;
    }
    std::printf("the root array md0 and the swap array now have a member on every disk that can carry one\n");
    if (!any)
        std::printf("nothing left to repair\n");
    else if (!target.empty())
        std::printf("repair started; follow it with kvutil pool wait %s\n", target.c_str());
    else
        std::printf("repair started; follow it with kvutil scan --watch\n");
    return 0;
}

int run_wait(SubArgs &a) {
    const char *name = nullptr, *interval = nullptr;
    bool start = false;
    if (std::optional<int> done =
            parse_args(a.argc(), a.argv.data(),
                       {{"--interval", nullptr, &interval}, {"--start", &start, nullptr}}, help, &name))
        return *done;
    if (!name)
        return usage_error("%s: which pool? (see kvutil pool --help)", a.name.c_str());
    unsigned seconds = 2;
    if (interval) {
        char *end = nullptr;
        unsigned long s = std::strtoul(interval, &end, 10);
        if (!*interval || *end || s == 0 || s > 3600)
            return usage_error("%s: --interval takes 1 to 3600 seconds, not '%s'", a.name.c_str(), interval);
        seconds = static_cast<unsigned>(s);
    }
    return wait_until_idle(name, seconds, start);
}

// The largest expansion unit number taken; the main unit is 0 and cannot be taken away.
constexpr long max_unit = 64;

int run_unmount_unit(SubArgs &a) {
    const char *word = nullptr;
    if (std::optional<int> done = parse_args(a.argc(), a.argv.data(), {}, help, &word))
        return *done;
    if (!word)
        return usage_error("%s: which expansion unit? (see kvutil pool --help)", a.name.c_str());
    char *end = nullptr;
    errno = 0;
    long unit = std::strtol(word, &end, 10);
    if (errno || end == word || *end || unit < 1 || unit > max_unit)
        return usage_error("%s: an expansion unit is numbered 1 to %ld, not '%s'", a.name.c_str(), max_unit,
                           word);

    // The pools jbod_umount takes offline: those with a disk in the unit, by the same rule as jbod_umount
    // (system pools, and names beginning with "root" or "swap", stay).
    std::vector<std::string> pools;
    {
        Scan scan;
        volume *v = scan.get();
        if (!v)
            return 1;
        bool present = false;
        for (disk_entry **d = v->disks; d && *d; ++d)
            present = present || (*d)->chassis == unit;
        if (!present) {
            std::fprintf(stderr, "kvutil: %s: no disk of the machine is in expansion unit %ld\n",
                         a.name.c_str(), unit);
            return 1;
        }
        for (pool_entry **p = v->pools; p && *p; ++p) {
            if (((*p)->flags & POOL_SYSTEM) || std::strncmp((*p)->name, "root", 4) == 0 ||
                std::strncmp((*p)->name, "swap", 4) == 0)
                continue;
            for (disk_entry **d = (*p)->disks; d && *d; ++d)
                if ((*d)->chassis == unit) {
                    pools.push_back((*p)->name);
                    break;
                }
        }
    }
    if (jbod_umount(static_cast<int>(unit)) != 0) {
        std::fprintf(stderr, "kvutil: %s: the disks could not be scanned\n", a.name.c_str());
        return 1;
    }
    for (const std::string &name : pools)
        std::printf("pool %s unmounted, its arrays stopped\n", name.c_str());
    std::printf("expansion unit %ld can be taken away\n", unit);
    return 0;
}

int run_pool(int argc, char **argv) {
    if (argc < 2)
        return usage_error("pool: which operation? (see kvutil pool --help)");
    const char *sub = argv[1];
    if (std::strcmp(sub, "--help") == 0 || std::strcmp(sub, "-h") == 0) {
        std::fputs(help, stdout);
        std::fputs(growth_help, stdout);
        return 0;
    }
    SubArgs a(sub, argc, argv);
    if (int r = run_pool_growth(sub, a.argc(), a.argv.data()); r >= 0)
        return r;
    if (std::strcmp(sub, "create") == 0)
        return run_create(a);
    if (std::strcmp(sub, "delete") == 0)
        return run_delete_or_export(a, true);
    if (std::strcmp(sub, "export") == 0)
        return run_delete_or_export(a, false);
    if (std::strcmp(sub, "repair") == 0)
        return run_repair(a);
    if (std::strcmp(sub, "wait") == 0)
        return run_wait(a);
    if (std::strcmp(sub, "unmount-unit") == 0)
        return run_unmount_unit(a);
    return usage_error("pool: unknown operation '%s' (see kvutil pool --help)", sub);
}

constexpr char create_help[] =
    "Usage: kvutil pool create NAME LEVEL DISK... [--encrypt KEYFILE] [--no-fstab] [--datasum] [--json]\n\n"
    "Makes a btrfs pool over md arrays of LEVEL (0, 1, 5, 6, 10, 50, 60) on the free disks given, mounted\n"
    "at /NAME. RAID 0 takes 2 disks at least, 1 one, 5 three, 6 four, 10 four in pairs, 50 and 60 two\n"
    "arrays of 3 and 4. Every disk also joins the system arrays: the root array md0 and the swap array\n"
    "grow onto the new disks (a partition of each).\n\n"
    "  --encrypt KEYFILE  put LUKS with the key in KEYFILE under the file system\n"
    "  --no-fstab         leave /etc/fstab, swap and spin-down alone\n"
    "  --datasum          keep data checksums\n"
    "  --json             print the new pool as kvutil scan --json shows it\n";
constexpr char delete_help[] =
    "Usage: kvutil pool delete NAME\n\n"
    "Destroys the pool: unmounts it, wipes its file system, closes its encryption, stops its arrays,\n"
    "removes their partitions and the pool's fstab line. A pool that a fresh scan still shows mounted,\n"
    "running or listed in /etc/fstab afterwards is a failure (exit 1, with what is left).\n";
constexpr char export_help[] =
    "Usage: kvutil pool export NAME\n\n"
    "Makes the pool portable: unmounts it, gives its label and arrays the neutral host id 00000000, stops\n"
    "the arrays and removes the fstab line; another machine then takes it.\n";
constexpr char repair_help[] =
    "Usage: kvutil pool repair [NAME] [--disk DISK]\n\n"
    "Re-adds stray array members, completes the system arrays (the root array md0 and the swap array\n"
    "grow onto every disk that lacks its member), and rebuilds one degraded pool (NAME, else the largest\n"
    "one) onto a hot spare or a free disk.\n\n"
    "  --disk DISK  rebuild onto DISK, which must be free (no pool, not the hot spare, nothing of it in\n"
    "               use) and large enough; members outside their arrays are then not taken back\n";
constexpr char wait_help[] =
    "Usage: kvutil pool wait NAME [--interval SECONDS] [--start]\n\n"
    "Shows the pool's resync or rebuild with a progress bar until it is idle.\n\n"
    "  --interval SECONDS  scan every SECONDS (1 to 3600, 2 unless given)\n"
    "  --start             first start the reshape or resync an auto-read-only array holds back after a\n"
    "                      power cut\n";
constexpr char unmount_unit_help[] =
    "Usage: kvutil pool unmount-unit UNIT\n\n"
    "Before expansion unit UNIT (1 to 64) is taken away: unmounts every pool with a disk in it and stops\n"
    "the pool's arrays; nothing on the disks changes, and the root and swap arrays stay.\n";

std::vector<Verb> pool_verbs() {
    std::vector<Verb> verbs = {
        {"create", "NAME LEVEL DISK... [--encrypt KEYFILE] [--no-fstab] [--datasum] [--json]", "make a pool",
         create_help},
        {"delete", "NAME", "destroy a pool", delete_help},
        {"export", "NAME", "make a pool portable for another machine", export_help},
        {"repair", "[NAME] [--disk DISK]", "rebuild a degraded pool, complete the system arrays",
         repair_help},
        {"wait", "NAME [--interval SECONDS] [--start]", "follow a resync or rebuild until it is idle",
         wait_help},
        {"unmount-unit", "UNIT", "take the pools of an expansion unit offline", unmount_unit_help},
    };
    for (const Verb &v : growth_verbs())
        verbs.push_back(v);
    return verbs;
}

const Register pool_cmd({"pool", "create|delete|export|repair|wait|unmount-unit ...",
                         "create, delete, export or repair pools; follow resyncs and rebuilds; take an "
                         "expansion unit's pools offline",
                         run_pool, pool_verbs()});

} // namespace
} // namespace kvutil
